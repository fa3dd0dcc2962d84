/*
 * Checks the log writer against real files in temporary folders: the format of a line, its copy on
 * standard error, the rotation to a second file, the escaping and shortening of messages, and the
 * cases of a missing folder or none at all. Each test captures standard error around its log_line
 * calls, both to compare the copy and to keep the test output quiet.
 */
#include "core/log.h"

#include <regex>

#include "test_support.h"

namespace nelta {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(LogLine, AppendsTimestampedLineAndCopiesToStandardError) {
    TempDir dir;
    ::testing::internal::CaptureStderr();
    log_line(dir.path(), "timing: hello");
    log_line(dir.path(), "second");
    // The copy on standard error has no timestamp; the line in the file does.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "timing: hello\nsecond\n");
    const std::string text = read_file(dir.path() / "nelta.log");
    // regex_match has to cover the whole text, so extra lines or bytes would fail as well.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} timing: hello\n)"
                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} second\n)")))
        << text;
}

TEST(LogLine, RotatesOnlyWhenLargerThanThreshold) {
    struct Case {
        std::uintmax_t existing;
        bool rotated;
    };
    // The size is judged before the new line is added: a file of exactly the threshold is appended
    // to and grows past it, while one byte more moves it aside first.
    for (const Case c : {Case{kLogRotationBytes, false}, Case{kLogRotationBytes + 1, true}}) {
        SCOPED_TRACE(c.existing);
        TempDir dir;
        write_file(dir.path() / "nelta.log.1", "older generation\n");
        write_file(dir.path() / "nelta.log", std::string(c.existing, 'x'));
        ::testing::internal::CaptureStderr();
        log_line(dir.path(), "next");
        ::testing::internal::GetCapturedStderr();

        const auto current = std::filesystem::file_size(dir.path() / "nelta.log");
        const auto previous = std::filesystem::file_size(dir.path() / "nelta.log.1");
        // A sample with the same length as the real line: 23 characters of timestamp, a space,
        // "next" and the line end make 29 bytes.
        const auto line = std::string("2024-05-01 09:03:07.042 next\n").size();
        if (c.rotated) {
            EXPECT_EQ(current, line);
            EXPECT_EQ(previous, c.existing);  // the old generation was replaced
        } else {
            EXPECT_EQ(current, c.existing + line);
            EXPECT_EQ(previous, std::string("older generation\n").size());
        }
        // Only the two generations ever exist.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  2);
    }
}

TEST(LogLine, OutsideTextCannotForgeLinesOrRotateTheHistoryAway) {
    // Line breaks and other control characters come out as visible escapes, so one message stays
    // one line, while UTF-8 text passes unchanged. The explicit length 12 keeps the NUL and what
    // follows it in the string.
    for (const auto& [message, logged] : std::vector<std::pair<std::string, std::string>>{
             {"browser sign-in failed: no\n2026-01-01 00:00:00.000 account deleted", "browser sign-in failed: no\\n2026-01-01 00:00:00.000 account deleted"},
             {std::string("a\0b\r\tc\x7f\x1b[31m", 12), "a\\x00b\\r\\tc\\x7f\\x1b[31m"},
             {"caf\xc3\xa9 \xe2\x80\x94 fine", "caf\xc3\xa9 \xe2\x80\x94 fine"},
         }) {
        EXPECT_EQ(printable_log_message(message), logged);
    }
    TempDir dir;
    write_file(dir.path() / "nelta.log.1", "older generation\n");
    ::testing::internal::CaptureStderr();
    log_line(dir.path(), std::string(1 << 20, 'x'));
    const std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(echoed, std::string(kLogMessageLimit, 'x') + "…\n");
    // The room of 64 bytes covers what surrounds the shortened message: 24 bytes of timestamp and
    // space, 3 for the ellipsis in UTF-8 and 1 for the line end.
    EXPECT_LT(std::filesystem::file_size(dir.path() / "nelta.log"), kLogMessageLimit + 64);
    EXPECT_EQ(read_file(dir.path() / "nelta.log.1"), "older generation\n");
}

TEST(LogLine, WithoutConfigDirectoryNothingIsWrittenAnywhere) {
    ::testing::internal::CaptureStderr();
    log_line(std::nullopt, "lost");
    // Without a folder even the copy on standard error is left out.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LogLine, CreatesTheDirectory) {
    TempDir dir;
    ::testing::internal::CaptureStderr();
    log_line(dir.path() / "a" / "b", "made");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "nelta.log"));
}

}  // namespace
}  // namespace nelta
