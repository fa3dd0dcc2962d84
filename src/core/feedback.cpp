/*
 * Turns the last queued error report, the version and the system name into a mailto address and
 * opens it through the shell service. send_feedback runs the chain: last_error_text reads the
 * queue file, feedback_mail fills in the subject and body, and feedback_url encodes them. The
 * command answers null whatever the opener returns.
 */
#include "core/feedback.h"

#include <fstream>

#include "core/app.h"
#include "core/build_config.h"
#include "core/commands.h"
#include "core/telemetry.h"
#include "util/encoding.h"

namespace nelta {

namespace {
constexpr size_t kLastErrorCharacters = 300;
}

std::string last_error_text(const std::optional<std::filesystem::path>& queue_file) {
    if (!queue_file) return "none";
    std::ifstream in(*queue_file, std::ios::binary);
    if (!in) return "none";
    std::string line, last;
    bool any = false;
    // Each line replaces the one before, so the whole queue is never held in memory.
    while (std::getline(in, line)) {
        last = line;
        any = true;
    }
    // The loop ends the same way at the end of the file and on a read error; bad() singles out the
    // error, so a partly read file is not quoted.
    if (!any || in.bad()) return "none";
    // A file ending in a line feed has no empty line after it; a trailing CR is not ours to keep.
    if (!last.empty() && last.back() == '\r') last.pop_back();
    const auto report = error_report_from_line(last);
    if (!report) return "none";
    return report->kind + ": " + first_characters(report->message, kLastErrorCharacters);
}

FeedbackMail feedback_mail(const std::string& version, const std::string& os,
                           const std::string& last_error) {
    return FeedbackMail{"Nelta feedback (" + version + ", " + os + ")",
                        "What happened:\n\n\nWhat I expected:\n\n\n---\nVersion: " + version +
                            "\nOS: " + os + "\nLast error: " + last_error + "\n"};
}

std::string feedback_url(const std::string& support_address, const FeedbackMail& mail) {
    // Encoding keeps the body's line feeds, and any & in the error message, from breaking up the
    // address.
    return "mailto:" + support_address + "?subject=" + percent_encode_strict(mail.subject) +
           "&body=" + percent_encode_strict(mail.body);
}

void send_feedback(App& app) {
    const auto mail =
        feedback_mail(kAppVersion, os_description(), last_error_text(error_queue_file(app)));
    (void)app.services.shell.open_url(feedback_url(app.config.support_email, mail));
}

void install_feedback(App&, CommandRegistry& registry) {
    // Reading the queue file is a small local read; the opener starts a process and returns.
    registry.add("send_feedback", Execution::Inline,
                 [](App& a, const CommandCall&) -> Result<Json> {
                     send_feedback(a);
                     return Json(nullptr);
                 });
}

}  // namespace nelta
