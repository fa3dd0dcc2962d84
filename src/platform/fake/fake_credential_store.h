// An in-memory credential store that can also play an unreachable one.
#pragma once

#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace nelta {

class FakeCredentialStore : public CredentialStore {
public:
    // While unreachable, reads answer none and writes fail, as with a locked keyring.
    void set_unreachable(bool unreachable);
    std::map<std::pair<std::string, std::string>, std::string> entries() const;

    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user,
                 const std::string& secret) override;
    Status remove(const std::string& service, const std::string& user) override;

private:
    mutable std::mutex mutex_;
    bool unreachable_ = false;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace nelta
