// util/files.h on Windows: the same guarantees with the Win32 file calls (a rename that replaces
// the target, a flush to disk before it).
#include <windows.h>

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/windows/win_text.h"
#include "util/files.h"

namespace nelta {

// The result is set only when ReadFile succeeds with zero bytes, the end of the file. An error
// midway therefore gives nullopt instead of a truncated text, while an empty file gives an empty
// string.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    // Full sharing lets others write, rename or delete the file while it is being read.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> contents;
    // Pipes and character devices such as the console are turned away before a read that could
    // block on them.
    if (::GetFileType(file) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(file, &info) &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            std::string text;
            char buffer[8192];
            for (;;) {
                DWORD got = 0;
                if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) break;
                if (got == 0) {
                    contents = std::move(text);
                    break;
                }
                text.append(buffer, got);
            }
        }
    }
    ::CloseHandle(file);
    return contents;
}

// Writes everything to a temporary file beside the target, flushes it, then renames it over the
// target, so a failure before the rename leaves the old contents in place. The shared folder
// matters: without MOVEFILE_COPY_ALLOWED a file cannot be moved to another volume.
Status replace_file(const std::filesystem::path& path, const std::string& contents) {
    // The process and thread ids keep simultaneous writers off each other's temporary file: for
    // a.json, process 120 and thread 8 use .a.json.120.8.tmp.
    const std::filesystem::path temp =
        path.parent_path() / (L"." + path.filename().wstring() + L"." +
                              std::to_wstring(::GetCurrentProcessId()) + L"." +
                              std::to_wstring(::GetCurrentThreadId()) + L".tmp");
    const HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());
    const auto give_up = [&] {
        // The error text is taken first because closing and deleting may overwrite the thread's
        // last error.
        const std::string error = last_error_text();
        ::CloseHandle(file);
        ::DeleteFileW(temp.c_str());
        return fail(error);
    };
    size_t written = 0;
    while (written < contents.size()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(contents.size() - written, 1u << 30));
        if (!::WriteFile(file, contents.data() + written, chunk, &n, nullptr)) return give_up();
        written += n;
    }
    // Flushed before the rename, so that after a power cut the target's name does not lead to data
    // that never reached the disk.
    if (!::FlushFileBuffers(file)) return give_up();
    ::CloseHandle(file);
    // The handle must be closed by now: it was opened with no sharing, which would make the rename
    // fail.
    if (!::MoveFileExW(temp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string error = last_error_text();
        ::DeleteFileW(temp.c_str());
        return fail(error);
    }
    return {};
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and refused below.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    // OPEN_ALWAYS keeps the contents of an existing file, so nothing is lost when a link is
    // refused. Only after that check does SetEndOfFile, at position 0, cut the file to empty.
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !::SetEndOfFile(file)) {
        // info starts zeroed, so when the query itself failed the link test is false and the
        // system's error is reported.
        const std::string error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                      ? std::string("Too many levels of symbolic links")
                                      : last_error_text();
        ::CloseHandle(file);
        return fail(error);
    }
    return NewFile(reinterpret_cast<intptr_t>(file));
}

// -1 stands for no handle, so the destructor of a moved-from object closes nothing.
NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile::~NewFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Continues at the file position the last write left. Each pass drops the n bytes actually
// written, and empty input succeeds without a call.
Status NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &n, nullptr)) {
            return fail(last_error_text());
        }
        bytes.remove_prefix(n);
    }
    return {};
}

Status NewFile::close() {
    // handle_ is cleared before the call, so the destructor does not close the handle again even
    // when CloseHandle reports an error.
    const auto handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!::CloseHandle(handle)) return fail(last_error_text());
    return {};
}

bool append_to_file(const std::filesystem::path& path, std::string_view text) {
    // FILE_APPEND_DATA alone: every write goes to the end of the file atomically, as O_APPEND.
    // Wine emulates it with a seek to the end and a write, so two threads appending at once can
    // write over each other's line; this process's appends go one at a time.
    static std::mutex one_append_at_a_time;
    std::lock_guard lock(one_append_at_a_time);
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as failure too, though the part already written stays in the file.
    const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    ::CloseHandle(file);
    return ok;
}

void create_private_directories(const std::filesystem::path& directory) {
    // The profile's folders are the user's own already; new ones inherit that.
    std::error_code ignored;
    // The error_code overload keeps a failure from throwing; the caller gets no sign of it.
    std::filesystem::create_directories(directory, ignored);
}

}  // namespace nelta
