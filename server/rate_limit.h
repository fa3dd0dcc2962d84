// Sliding-window counters per key (an e-mail address and an action), kept in memory: a restart
// forgets them, which only ever lets a user try again sooner.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace nelta::server {

class RateLimiter {
public:
    RateLimiter(int max_events, int64_t window_seconds)
        : max_events_(max_events), window_(window_seconds) {}

    // Records an event at `now` unless the key already had `max_events` within the window;
    // returns whether it was allowed.
    bool allow(const std::string& key, int64_t now);

private:
    int max_events_;
    int64_t window_;
    std::mutex mutex_;
    std::map<std::string, std::deque<int64_t>> events_;
};

}  // namespace nelta::server
