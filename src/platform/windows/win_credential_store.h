// Generic credentials in the Windows Credential Manager, named "{user}.{service}" with the user
// name as the credential's user; the secret is the UTF-8 bytes as given.
#pragma once

#include "platform/credential_store.h"

namespace nelta {

class WinCredentialStore : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user, const std::string& secret) override;
    Status remove(const std::string& service, const std::string& user) override;
};

}  // namespace nelta
