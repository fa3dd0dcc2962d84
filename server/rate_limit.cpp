#include "server/rate_limit.h"

namespace nelta::server {

bool RateLimiter::allow(const std::string& key, int64_t now) {
    std::lock_guard lock(mutex_);
    // Forget idle keys now and then so that many addresses cannot grow the map without end.
    if (events_.size() > 10000) {
        for (auto it = events_.begin(); it != events_.end();) {
            if (it->second.empty() || it->second.back() <= now - window_) it = events_.erase(it);
            else ++it;
        }
    }
    auto& times = events_[key];
    while (!times.empty() && times.front() <= now - window_) times.pop_front();
    if (static_cast<int>(times.size()) >= max_events_) return false;
    times.push_back(now);
    return true;
}

}  // namespace nelta::server
