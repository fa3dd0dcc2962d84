// Generic credentials (service + user name -> secret). Secrets never go anywhere else: there is
// no file fallback when the store is unreachable.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace nelta {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret, or none when there is no entry or the store cannot be reached or is locked.
    virtual std::optional<std::string> read(const std::string& service, const std::string& user) = 0;
    // Stores or replaces the secret; fails with the store's text (callers may ignore it).
    virtual Status write(const std::string& service, const std::string& user,
                         const std::string& secret) = 0;
    // Deletes the entry; succeeds when there was none.
    virtual Status remove(const std::string& service, const std::string& user) = 0;
};

}  // namespace nelta
