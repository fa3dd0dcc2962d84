// The feedback mail: version, system and the last queued error report, as a mailto address handed
// to the user's mail program. Used by the tray entry and by the `send_feedback` command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nelta {

class App;
class CommandRegistry;

// "kind: " and the first 300 characters of the message of the queue file's last line; "none"
// when the file is missing, empty or unreadable, or that line is not a report.
std::string last_error_text(const std::optional<std::filesystem::path>& queue_file);

struct FeedbackMail {
    std::string subject;
    std::string body;
};

FeedbackMail feedback_mail(const std::string& version, const std::string& os,
                           const std::string& last_error);
std::string feedback_url(const std::string& support_address, const FeedbackMail& mail);

// Builds the mail for this program and opens it; failures are ignored.
void send_feedback(App& app);

// Registers the `send_feedback` command.
void install_feedback(App& app, CommandRegistry& registry);

}  // namespace nelta
