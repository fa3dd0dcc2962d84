/*
 * Lists process ids with their parents by reading the `stat` file in each numerically named
 * directory under root_. processes() takes the id from the directory name and the parent from
 * parent_in_stat(), and leaves out entries where either cannot be read. Nothing is kept between
 * calls but the root, so each call reads the list anew.
 */
#include "platform/linux/proc_process_tree.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nelta {

namespace {

std::optional<uint32_t> number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits: "12" passes, while "", "12a", "-1" and
    // "4294967296" give none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The parent id in a stat line: "pid (name) state ppid ...". The name is the program's own and
// may hold spaces and parentheses, so the fields after it start at the last ')'.
std::optional<uint32_t> parent_in_stat(std::string_view stat) {
    // For "42 (a) b) S 7 1" the last ')' leaves " S 7 1": S is skipped as the state and 7 is the
    // parent.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(name_end + 1);
    const auto next_field = [&]() -> std::string_view {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return {};
        rest.remove_prefix(start);
        const auto field = rest.substr(0, rest.find(' '));
        rest.remove_prefix(field.size());
        return field;
    };
    if (next_field().empty()) return std::nullopt;  // the state
    return number(next_field());
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Read to the end rather than by size, since files under /proc report a size of 0.
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

ProcProcessTree::ProcProcessTree(std::filesystem::path root) : root_(std::move(root)) {}

uint32_t ProcProcessTree::current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

Result<std::vector<ProcessEntry>> ProcProcessTree::processes() {
    std::error_code error;
    std::filesystem::directory_iterator entries(root_, error);
    if (error) return fail("the process list cannot be read: " + error.message());
    std::vector<ProcessEntry> found;
    // A failure partway ends the walk without throwing, and the entries found so far are still
    // returned.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const auto id = number(entries->path().filename().native());
        if (!id) continue;  // not a process: self, sys, ...
        const auto stat = read_file(entries->path() / "stat");
        if (!stat) continue;  // ended since it was listed
        const auto parent = parent_in_stat(*stat);
        if (!parent) continue;
        found.push_back({*id, *parent});
    }
    // A readable /proc holds at least the calling process, so an empty list is reported as a
    // failure, with the walk's error if there was one.
    if (found.empty()) {
        return fail("the process list cannot be read" +
                    (error ? ": " + error.message() : std::string()));
    }
    return found;
}

}  // namespace nelta
