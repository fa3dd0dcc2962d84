// Credentials in the Secret Service (the desktop keyring) through libsecret. The store never
// unlocks or creates a keyring (that would ask the user in the middle of a read); a locked or
// unreachable keyring reads as empty and refuses writes. There is no other place a secret goes.
#pragma once

#include "platform/credential_store.h"

namespace nelta {

class SecretCredentialStore : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user,
                 const std::string& secret) override;
    Status remove(const std::string& service, const std::string& user) override;
};

}  // namespace nelta
