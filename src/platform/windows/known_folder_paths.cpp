/*
 * Asks Windows for the user's folders on every call and appends kBundleId to the two profile ones;
 * it neither caches nor creates them. Config and data may have no answer, whereas the temporary
 * folder falls back to a fixed path.
 */
#include "platform/windows/known_folder_paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace nelta {
namespace {

constexpr const wchar_t* kBundleId = L"com.tarnwick.nelta";

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    // KF_FLAG_DONT_VERIFY: the folder's path even when it does not exist yet.
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    // The path is copied before the shell's buffer is freed, which is due on failure too and
    // harmless for null.
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') folder = std::filesystem::path(path);
    ::CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> KnownFolderPaths::config_dir() {
    auto base = known_folder(FOLDERID_RoamingAppData);
    if (!base) return std::nullopt;
    return *base / kBundleId;
}

std::optional<std::filesystem::path> KnownFolderPaths::data_dir() {
    auto base = known_folder(FOLDERID_LocalAppData);
    if (!base) return std::nullopt;
    return *base / kBundleId;
}

std::filesystem::path KnownFolderPaths::temp_dir() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    // A length above MAX_PATH is the size needed, not a count of characters written.
    if (length == 0 || length > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace nelta
