// The process list read from /proc: real children of the test, and stat lines of every shape the
// kernel writes, in a directory laid out as /proc is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/proc_process_tree.h"
#include "tests/platform/child_process.h"
#include "tests/util/temp_dir.h"

namespace nelta {

// Failures name the processes, not their bytes.
static void PrintTo(const ProcessEntry& entry, std::ostream* out) {
    *out << "{" << entry.process_id << ", parent " << entry.parent_id << "}";
}

namespace testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<ProcessEntry>& list, ProcessEntry wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

uint32_t id(pid_t pid) {
    return static_cast<uint32_t>(pid);
}

TEST(ProcProcessTree, ListsOurChildAndGrandchildWithTheirParents) {
    ProcProcessTree tree;
    EXPECT_EQ(tree.current_process_id(), id(::getpid()));

    // The shell takes its child with it when it is stopped.
    ChildProcess shell({"sh", "-c", "sleep 30 & trap \"kill $!; exit\" TERM; echo $!; wait"});
    const auto line = shell.read_line(5s);
    ASSERT_TRUE(line) << "the shell did not start its child";
    const uint32_t grandchild = static_cast<uint32_t>(std::stoul(*line));

    const auto listed = tree.processes();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(has(*listed, {id(::getpid()), id(::getppid())}));
    EXPECT_TRUE(has(*listed, {id(shell.pid()), id(::getpid())}));
    EXPECT_TRUE(has(*listed, {grandchild, id(shell.pid())}));
}

// A program's name is its file's name, spaces and parentheses included.
TEST(ProcProcessTree, ReadsTheParentOfAProgramWhoseNameHoldsParentheses) {
    TempDir dir;
    const auto odd = dir.path() / "x) 1 (2) 3";
    std::filesystem::create_symlink("/usr/bin/sleep", odd);
    ChildProcess child({odd.string(), "30"});

    ProcProcessTree tree;
    const auto listed = tree.processes();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(has(*listed, {id(child.pid()), id(::getpid())}));
}

TEST(ProcProcessTree, ReadsEachStatLineFromTheLastParenthesisAndSkipsWhatIsNoProcess) {
    struct Entry {
        std::string directory;
        std::string stat;  // none: the process ended after it was listed
    };
    const std::vector<Entry> entries = {
        {"1", "1 (init) S 0 1 1 0 -1 4194560\n"},
        {"42", "42 (a b) c) R 7 42 42 0 -1\n"},
        {"43", "43 ((sd-pam)) S 1 43 43 0 -1\n"},
        {"44", ""},
        {"45", "45 (cut off"},
        {"46", "46 (no parent) S\n"},
        {"47", "47 (odd) S x1 47\n"},
        {"self", "99 (self) S 1 99\n"},
        {"48x", "48 (named) S 1 48\n"},
    };
    TempDir root;
    for (const auto& entry : entries) {
        const auto directory = root.path() / entry.directory;
        std::filesystem::create_directories(directory);
        if (!entry.stat.empty()) std::ofstream(directory / "stat") << entry.stat;
    }

    ProcProcessTree tree(root.path());
    auto listed = tree.processes();
    ASSERT_TRUE(listed) << listed.error();
    std::sort(listed->begin(), listed->end(), [](const ProcessEntry& a, const ProcessEntry& b) {
        return a.process_id < b.process_id;
    });
    EXPECT_EQ(*listed, (std::vector<ProcessEntry>{{1, 0}, {42, 7}, {43, 1}}));
}

TEST(ProcProcessTree, FailsWhenNoProcessCanBeRead) {
    TempDir empty;
    for (const auto& root : {empty.path(), empty.path() / "absent"}) {
        ProcProcessTree tree(root);
        const auto listed = tree.processes();
        ASSERT_FALSE(listed) << root;
        EXPECT_FALSE(listed.error().empty());
        EXPECT_EQ(tree.current_process_id(), id(::getpid()));
    }
}

}  // namespace
}  // namespace testing
}  // namespace nelta
