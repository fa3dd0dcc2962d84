/*
 * Builds the desktop files that start this program and stores them, with the scheme's default in
 * mimeapps.list, under the user's config and data directories. desktop_dirs finds those
 * directories and running_executable the command to store. The entry builders and
 * with_default_application turn strings into strings; register_scheme_handler and set_autostart
 * connect them to the disk through write_file. Nothing is kept between calls, and failures come
 * back as a Status or Result.
 */
#include "shell/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace nelta {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // Relative values are invalid under the base-directory rules and are ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// Writes beside the target and renames over it, so a program reading the file meanwhile does not
// see it half written. The temporary file shares the directory because a rename cannot cross file
// systems.
Status write_file(const std::filesystem::path& path, const std::string& content) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail("cannot create " + path.parent_path().string() + ": " + error.message());
    const auto temp = std::filesystem::path(path.string() + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) return fail("cannot write " + temp.string());
    }
    std::filesystem::rename(temp, path, error);
    if (error) return fail("cannot write " + path.string() + ": " + error.message());
    return {};
}

// A file that is absent or cannot be opened reads as empty text; callers take that as no marker or
// no existing list.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

}  // namespace

// Works upwards from the path: /home/u/.local/lib/nelta/versions/V/bin/nelta has its root at
// /home/u/.local/lib/nelta and its launcher at /home/u/.local/bin/nelta. The marker and the
// directory name versions must both fit, else the path is returned unchanged.
std::string launcher_for(const std::filesystem::path& executable) {
    namespace fs = std::filesystem;
    const fs::path version = executable.parent_path().parent_path();
    const std::string kind = read_file(version / "share" / "nelta" / "install-kind");
    if (trim(kind.substr(0, kind.find('\n'))) != "user") return executable.string();
    if (version.parent_path().filename() != "versions") return executable.string();
    const fs::path root = version.parent_path().parent_path();
    const fs::path current = root / "current" / "bin" / executable.filename();
    const fs::path launcher = root.parent_path().parent_path() / "bin" / executable.filename();
    std::error_code error;
    // The launcher counts only if it leads to the same file as current, so a different program of
    // that name in bin is passed over. A missing file compares as false, which leads on to the
    // next choice.
    if (fs::equivalent(launcher, current, error)) return launcher.string();
    if (fs::exists(current, error)) return current.string();
    return executable.string();
}

std::string running_executable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : launcher_for(path);
}

Result<DesktopDirs> desktop_dirs() {
    const auto home = env_path("HOME");
    auto config = env_path("XDG_CONFIG_HOME");
    auto data = env_path("XDG_DATA_HOME");
    // HOME matters only for a variable that is unset or ignored: with both XDG paths absolute, an
    // absent HOME is no failure.
    if (!config && home) config = *home / ".config";
    if (!data && home) data = *home / ".local" / "share";
    if (!config || !data) return fail("no home directory");
    return DesktopDirs{*config, *data};
}

// Escapes in two rounds: /opt/a$b first becomes "/opt/a\$b", then the backslash is doubled to give
// "/opt/a\\$b". A backslash in the path itself ends up as four, and a percent sign as two.
std::string quote_exec_path(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    // Inside a desktop file's string value a backslash is itself escaped once more.
    std::string escaped;
    for (const char c : out + "\"") {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string scheme_handler_entry(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Nelta\n"
           "Comment=Reads selected text aloud\n"
           "Exec=" +
           quote_exec_path(executable) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(kSchemeMimeType) + ";\n";
}

std::string autostart_entry(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Nelta\n"
           "Exec=" +
           quote_exec_path(executable) +
           " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Copies line by line and puts the entry where the key's first line stood under [Default
// Applications]; further lines for the same key there are dropped. If the section lacks the key,
// the entry goes in at its end, and if the section is missing, both are appended. Empty input
// gives just the heading and the entry.
std::string with_default_application(const std::string& mimeapps, const std::string& mime_type,
                                     const std::string& desktop_file) {
    const std::string entry = mime_type + "=" + desktop_file + ";";
    std::istringstream in(mimeapps);
    std::string line, out;
    bool in_defaults = false, found_section = false, written = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (!t.empty() && t.front() == '[') {
            if (in_defaults && !written) {
                out += entry + "\n";
                written = true;
            }
            in_defaults = t == "[Default Applications]";
            found_section = found_section || in_defaults;
        } else if (in_defaults) {
            const auto eq = t.find('=');
            if (eq != std::string::npos && trim(t.substr(0, eq)) == mime_type) {
                if (!written) out += entry + "\n";
                written = true;
                continue;
            }
        }
        out += line + "\n";
    }
    if (in_defaults && !written) {
        out += entry + "\n";
        written = true;
    }
    if (!found_section) {
        if (!out.empty() && out.back() != '\n') out += "\n";
        out += "[Default Applications]\n" + entry + "\n";
    }
    return out;
}

Status register_scheme_handler(const DesktopDirs& dirs, const std::string& executable) {
    // The desktop file comes first: if it fails, mimeapps.list is left alone and does not name a
    // handler that was not written.
    if (auto written = write_file(dirs.data_home / "applications" / kDesktopFileName,
                                  scheme_handler_entry(executable));
        !written) {
        return written;
    }
    const auto mimeapps = dirs.config_home / "mimeapps.list";
    return write_file(
        mimeapps, with_default_application(read_file(mimeapps), kSchemeMimeType, kDesktopFileName));
}

Status set_autostart(const DesktopDirs& dirs, const std::string& executable, bool enabled) {
    const auto entry = dirs.config_home / "autostart" / kDesktopFileName;
    if (enabled) return write_file(entry, autostart_entry(executable));
    std::error_code error;
    // Removing an entry that is not there sets no error, so switching off twice succeeds.
    std::filesystem::remove(entry, error);
    if (error) return fail("cannot remove " + entry.string() + ": " + error.message());
    return {};
}

std::optional<std::vector<std::string>> accessibility_settings_command(std::string_view current_desktop) {
    // Each desktop's own settings program, opened on its accessibility page.
    static const std::pair<std::string_view, std::vector<std::string>> kKnown[] = {
        {"GNOME", {"gnome-control-center", "universal-access"}},
        {"KDE", {"systemsettings", "kcm_access"}},
        {"X-Cinnamon", {"cinnamon-settings", "universal-access"}},
        {"XFCE", {"xfce4-accessibility-settings"}},
        {"MATE", {"mate-at-properties"}},
    };
    size_t start = 0;
    // ubuntu:GNOME is tried as ubuntu, then from start 7 as GNOME, which matches. The last name
    // has no colon, so end is capped at the size; start then passes it and the loop stops before
    // substr could throw.
    while (start <= current_desktop.size()) {
        const size_t end = std::min(current_desktop.find(':', start), current_desktop.size());
        const std::string_view name = current_desktop.substr(start, end - start);
        for (const auto& [desktop, command] : kKnown) {
            if (name == desktop) return command;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace nelta
