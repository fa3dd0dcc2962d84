// Delivery of one-time codes. There is no mail: a code goes to standard output and to the
// outbox file in the data directory, and nowhere else (never to the log).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta::server {

struct OutboxEntry {
    std::string sent_at;  // ISO time
    std::string email;
    std::string type;  // "email" (sign-in) or "email_change"
    std::string code;
};

class Outbox {
public:
    explicit Outbox(std::filesystem::path file) : file_(std::move(file)) {}
    // Prints the code line and appends the entry to the file (readable by the owner only).
    void deliver(const OutboxEntry& entry);

private:
    std::mutex mutex_;
    std::filesystem::path file_;
};

// The latest code per address and purpose, oldest first; only `email`'s when it is not empty.
Result<std::vector<OutboxEntry>> latest_codes(const std::filesystem::path& file,
                                              const std::string& email);

}  // namespace nelta::server
