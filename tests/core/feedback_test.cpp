// The feedback mail: the last queued error, the mailto address, and the command that opens it.
#include "core/feedback.h"

#include <future>
#include <optional>
#include <string>

#include "core/telemetry.h"
#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

TEST(Feedback, LastErrorComesFromTheQueueFilesLastLine) {
    TempDir dir;
    const auto queue = dir.path() / "pending_errors.jsonl";
    // A valid report placed before the bad last lines. Were the search to fall back to earlier
    // lines, those cases would give "js:bar: first" instead of "none".
    const std::string first = R"({"kind":"js:bar","message":"first","stack":"","at":1})";
    const std::string long_message(1000, 'x');
    // The limit of 300 applies to the message alone, not to the kind in front of it. In the last
    // case 299 letters are followed by two characters of two bytes each: the first of them is
    // character 300 and stays whole, so the kept message has 301 bytes. A cut at 300 bytes would
    // split it and leave invalid UTF-8. The two long cases also end without a newline, so an
    // unterminated last line still counts.
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string expected;
    } cases[] = {
        {"no file", std::nullopt, "none"},
        {"empty file", "", "none"},
        {"last line unparsable", first + "\n{not json\n", "none"},
        {"last line not a report", first + "\n[1,2]\n", "none"},
        {"valid last line",
         first + "\n" + R"({"kind":"panic","message":"boom","stack":"s","at":2})" + "\n",
         "panic: boom"},
        {"message cut to 300 characters",
         R"({"kind":"js:hub","message":")" + long_message + R"(","stack":"","at":3})",
         "js:hub: " + std::string(300, 'x')},
        {"characters, not bytes",
         R"({"kind":"k","message":")" + std::string(299, 'a') + "\xC3\xA9\xC3\xA9" +
             R"(","stack":"","at":4})",
         "k: " + std::string(299, 'a') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // The cases share one path, so the file of the case before must go, or "no file" would
        // depend on its place in the list. Removing a file that does not exist is no error.
        std::filesystem::remove(queue);
        if (c.content) write_file(queue, *c.content);
        EXPECT_EQ(last_error_text(queue), c.expected) << c.name;
    }
    // Having no queue path at all reads the same as having no file.
    EXPECT_EQ(last_error_text(std::nullopt), "none");
}

TEST(Feedback, UrlCarriesSubjectAndBodyEncoded) {
    const auto mail = feedback_mail("0.3.18", "linux x86_64", "none");
    EXPECT_EQ(mail.subject, "Nelta feedback (0.3.18, linux x86_64)");
    EXPECT_EQ(mail.body,
              "What happened:\n\n\nWhat I expected:\n\n\n---\nVersion: 0.3.18\nOS: linux x86_64\n"
              "Last error: none\n");
    const std::string url = feedback_url("help@example.org", mail);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The address keeps its @ unencoded, while spaces, brackets, commas, colons and line breaks in
    // the subject and body become percent codes.
    EXPECT_EQ(url.rfind("mailto:help@example.org?subject=Nelta%20feedback%20%280.3.18%2C%20linux%"
                        "20x86_64%29&body=What%20happened%3A%0A%0A%0AWhat",
                        0),
              0u)
        << url;
    EXPECT_TRUE(url.ends_with("Last%20error%3A%20none%0A")) << url;
    const std::string query = url.substr(url.find('?'));
    EXPECT_EQ(query.find(' '), std::string::npos);
    EXPECT_EQ(query.find('\n'), std::string::npos);
}

TEST(Feedback, TheCommandOpensTheMailWithThisProgramsLastQueuedError) {
    FakeApp fake;
    // Goes into the app's own queue, where the command has to find it; the test never hands the
    // error to the command directly.
    append_error_report(fake.app, ErrorReport{"js:hub", "it broke", "", 1});
    CommandRegistry registry;
    install_feedback(fake.app, registry);
    std::promise<Result<Json>> answer;
    registry.dispatch(fake.app, "send_feedback", Json::object(), "hub", nullptr,
                      [&](const Result<Json>& result) { answer.set_value(result); });
    // Blocks until the callback has set the value, so the test holds whichever thread the answer
    // comes from.
    ASSERT_TRUE(answer.get_future().get());

    std::vector<std::string> opened;
    for (const auto& record : fake.shell.records()) {
        // The shell records other kinds of calls too; only entries with an "open" key are
        // addresses it was asked to open.
        if (record.contains("open")) opened.push_back(record["open"]);
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(
                  "mailto:" + fake.app.config.support_email + "?subject=Nelta%20feedback%20%28", 0),
              0u)
        << opened[0];
    EXPECT_TRUE(opened[0].ends_with("Last%20error%3A%20js%3Ahub%3A%20it%20broke%0A")) << opened[0];
}

}  // namespace
}  // namespace nelta
