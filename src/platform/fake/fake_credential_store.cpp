/*
 * Holds secrets in a map keyed by service and user name together, so the same user under two
 * services has two entries. The unreachable flag makes calls fail without touching the map, so the
 * entries are there again once it is cleared. entries() ignores the flag, which lets a test
 * inspect the map during an outage.
 */
#include "platform/fake/fake_credential_store.h"

namespace nelta {

void FakeCredentialStore::set_unreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

std::map<std::pair<std::string, std::string>, std::string> FakeCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<std::string> FakeCredentialStore::read(const std::string& service,
                                                     const std::string& user) {
    std::lock_guard lock(mutex_);
    if (unreachable_) return std::nullopt;
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

Status FakeCredentialStore::write(const std::string& service, const std::string& user,
                                  const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (unreachable_) return fail("credential store unavailable");
    entries_[{service, user}] = secret;
    return {};
}

Status FakeCredentialStore::remove(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    if (unreachable_) return fail("credential store unavailable");
    // Erasing an absent key does nothing, so removing the same entry twice succeeds both times.
    entries_.erase({service, user});
    return {};
}

}  // namespace nelta
