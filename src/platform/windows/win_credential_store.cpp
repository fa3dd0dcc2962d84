/*
 * Stores, reads and deletes one secret for each pair of service and user as a generic credential.
 * All three methods build the target name through target_name(), so a change to its order or
 * separator would lose sight of entries already stored.
 */
#include "platform/windows/win_credential_store.h"

#include <windows.h>
#include <wincred.h>

#include "platform/windows/win_text.h"

namespace nelta {
namespace {

std::wstring target_name(const std::string& service, const std::string& user) {
    return widen(user + "." + service);
}

}  // namespace

std::optional<std::string> WinCredentialStore::read(const std::string& service, const std::string& user) {
    PCREDENTIALW credential = nullptr;
    // Any failure, not just a missing entry, comes back as no value.
    if (!::CredReadW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return std::nullopt;
    }
    // The blob has no terminator, so its size sets the length. It must be copied before CredFree
    // releases it.
    std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    ::CredFree(credential);
    return secret;
}

Status WinCredentialStore::write(const std::string& service, const std::string& user,
                                 const std::string& secret) {
    // Named locals, because the struct holds bare pointers into them until CredWriteW returns.
    std::wstring target = target_name(service, user);
    std::wstring user_name = widen(user);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;  // this user, this machine; not roamed
    if (!::CredWriteW(&credential, 0)) return fail("credential store: " + last_error_text());
    return {};
}

Status WinCredentialStore::remove(const std::string& service, const std::string& user) {
    // A missing entry counts as removed, so a second call succeeds too.
    if (!::CredDeleteW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0) &&
        ::GetLastError() != ERROR_NOT_FOUND) {
        return fail("credential store: " + last_error_text());
    }
    return {};
}

}  // namespace nelta
