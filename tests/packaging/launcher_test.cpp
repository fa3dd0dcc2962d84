// What the program's own desktop entries (the nelta:// handler, the login item) and a restart
// start, for each kind of install, over real folders and links: a user-level install must name
// its version-independent launcher, or switching versions would leave the entries on the old one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/desktop_entries.h"

namespace nelta {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        path = fs::temp_directory_path() /
               ("packaging-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A version folder as the tarball lays it out: bin/nelta and share/nelta/install-kind.
fs::path lay_version(const fs::path& folder, const std::string& kind) {
    write(folder / "bin" / "nelta", "#!/bin/sh\n");
    if (!kind.empty()) write(folder / "share" / "nelta" / "install-kind", kind);
    return folder / "bin" / "nelta";
}

// <prefix>/lib/nelta with the given versions, `current` pointing at the first.
fs::path lay_user_install(const fs::path& prefix, const std::vector<std::string>& versions) {
    const fs::path root = prefix / "lib" / "nelta";
    for (const auto& v : versions) lay_version(root / "versions" / v, "user\n");
    fs::create_directory_symlink("versions/" + versions.front(), root / "current");
    return root;
}

TEST(Launcher, BuildTreesAndPackagesStartTheExecutableItself) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string kind;  // install-kind content; empty: no file (a build tree)
    };
    for (const Case& c : {Case{"build tree", ""}, Case{"debian package", "deb\n"},
                          Case{"unknown kind", "portable\n"}}) {
        const auto exe = lay_version(dir.path / c.name / "usr", c.kind);
        EXPECT_EQ(launcher_for(exe), exe.string()) << c.name;
    }
}

TEST(Launcher, UserInstallStartsThePrefixLauncherThatFollowsCurrent) {
    TempDir dir;
    const fs::path prefix = dir.path / "home" / ".local";
    const fs::path root = lay_user_install(prefix, {"0.3.18", "0.3.17"});
    fs::create_directories(prefix / "bin");
    fs::create_symlink(root / "current" / "bin" / "nelta", prefix / "bin" / "nelta");

    const fs::path running = root / "versions" / "0.3.18" / "bin" / "nelta";
    EXPECT_EQ(launcher_for(running), (prefix / "bin" / "nelta").string());
    // The version just switched away from (an update installed while it runs) names the same one.
    EXPECT_EQ(launcher_for(root / "versions" / "0.3.17" / "bin" / "nelta"),
              (prefix / "bin" / "nelta").string());
}

TEST(Launcher, UserInstallWithoutThePrefixLauncherStartsCurrent) {
    TempDir dir;
    const fs::path prefix = dir.path / "opt";
    const fs::path root = lay_user_install(prefix, {"0.3.18"});
    const fs::path running = root / "versions" / "0.3.18" / "bin" / "nelta";
    const fs::path current = root / "current" / "bin" / "nelta";

    EXPECT_EQ(launcher_for(running), current.string()) << "no bin/nelta at all";

    // A bin/nelta of something else (another install's copy) is not ours to name.
    write(prefix / "bin" / "nelta", "#!/bin/sh\n");
    EXPECT_EQ(launcher_for(running), current.string()) << "bin/nelta is another program";
}

TEST(Launcher, UserKindOutsideTheVersionsLayoutStartsTheExecutable) {
    TempDir dir;
    // Unpacked by hand somewhere: nothing switches it, so it starts itself.
    const auto loose = lay_version(dir.path / "nelta-0.3.18", "user\n");
    EXPECT_EQ(launcher_for(loose), loose.string());
    // In the layout but with no current link yet.
    const auto orphan = lay_version(dir.path / "lib" / "nelta" / "versions" / "0.3.18", "user\n");
    EXPECT_EQ(launcher_for(orphan), orphan.string());
}

}  // namespace
}  // namespace nelta
