/*
 * Publishes one-time codes by printing each one and appending it to a file as one JSON object per
 * line, and reads that file back to list the newest ones. The two sides share only the line
 * format, so the keys written by deliver must stay the ones latest_codes looks up.
 */
#include "server/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "util/json.h"

namespace nelta::server {

void Outbox::deliver(const OutboxEntry& entry) {
    const std::string purpose = entry.type == "email_change" ? "e-mail change" : "sign-in";
    const std::string line =
        Json{{"at", entry.sent_at}, {"email", entry.email}, {"type", entry.type}, {"code", entry.code}}
            .dump(-1, ' ', false, Json::error_handler_t::replace) +
        "\n";
    // Held over both outputs, so concurrent deliveries reach the console and the file in the same
    // order.
    std::lock_guard lock(mutex_);
    std::printf("code for %s (%s): %s\n", entry.email.c_str(), purpose.c_str(), entry.code.c_str());
    std::fflush(stdout);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

Result<std::vector<OutboxEntry>> latest_codes(const std::filesystem::path& file,
                                              const std::string& email) {
    std::ifstream in(file);
    if (!in) return std::vector<OutboxEntry>{};
    std::vector<OutboxEntry> entries;
    std::map<std::pair<std::string, std::string>, size_t> latest;
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a damaged line parses to a discarded value, which is not an object
        // and is skipped.
        const Json parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_object()) continue;
        const auto text = [&](const char* key) {
            const auto it = parsed.find(key);
            return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        OutboxEntry entry{text("at"), text("email"), text("type"), text("code")};
        if (!email.empty() && entry.email != email) continue;
        const auto key = std::make_pair(entry.email, entry.type);
        // An empty address marks a superseded entry; erasing it would shift the indexes held in
        // latest. With sign-in codes for A, B and A again, entry 0 is blanked and the result is B,
        // A.
        if (auto it = latest.find(key); it != latest.end()) entries[it->second].email.clear();
        latest[key] = entries.size();
        entries.push_back(std::move(entry));
    }
    std::vector<OutboxEntry> out;
    for (auto& entry : entries)
        if (!entry.email.empty()) out.push_back(std::move(entry));
    return out;
}

}  // namespace nelta::server
