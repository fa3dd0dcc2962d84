/*
 * Reads, replaces, saves and restores the Windows clipboard. A hidden window on a thread of its
 * own serves as the clipboard's owner, and each access opens the clipboard for that window through
 * a guard that closes it on return. Reads copy the data out while it is open; writes empty it
 * first, which makes the window the owner, and then hand over global memory. save keeps the data
 * both as text or image and as raw bytes per format, and restore prefers the raw bytes.
 */
#include "platform/windows/win_clipboard.h"

#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "platform/windows/win_text.h"

namespace nelta {

// The owner window and its message loop.
class WinClipboard::Owner {
public:
    // The window must be created on the thread that pumps its messages, so the constructor starts
    // the thread and waits for the handle. The wait also keeps the promise, captured by reference,
    // alive until it is set.
    Owner() {
        std::promise<HWND> made;
        auto window = made.get_future();
        thread_ = std::thread([this, &made] {
            // A message-only window: it is never shown and gets no broadcasts, but it can own the
            // clipboard.
            const HWND hwnd = ::CreateWindowExW(0, L"STATIC", L"nelta clipboard", 0, 0, 0, 0, 0,
                                                HWND_MESSAGE, nullptr, nullptr, nullptr);
            // Stored before the promise is set, so the destructor is sure to see it.
            thread_id_ = ::GetCurrentThreadId();
            made.set_value(hwnd);
            MSG message;
            while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
            // A window can be destroyed only by the thread that created it, hence here and not in
            // the destructor.
            if (hwnd != nullptr) ::DestroyWindow(hwnd);
        });
        hwnd_ = window.get();
    }
    // WM_QUIT makes GetMessageW return 0, which ends the loop; the join then waits until the
    // window is gone.
    ~Owner() {
        ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND window() const { return hwnd_; }

private:
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND hwnd_ = nullptr;
};

namespace {

// Open for the life of the object, when it could be opened.
class OpenClipboard {
public:
    explicit OpenClipboard(HWND owner) {
        // Only one window can have the clipboard open at a time, and others usually hold it
        // briefly. Six attempts with five pauses of 5 ms ask for about 25 ms of waiting at most.
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (::OpenClipboard(owner)) {
                open_ = true;
                return;
            }
            if (attempt < 5) ::Sleep(5);
        }
    }
    ~OpenClipboard() {
        if (open_) ::CloseClipboard();
    }
    // A copy would close the clipboard a second time.
    OpenClipboard(const OpenClipboard&) = delete;
    OpenClipboard& operator=(const OpenClipboard&) = delete;
    explicit operator bool() const { return open_; }

private:
    bool open_ = false;
};

constexpr const char* kOccupied = "the clipboard is in use by another program";

// Needs the clipboard open. The handle stays the clipboard's property, so it is unlocked but never
// freed, and the bytes are copied because the handle is not valid for long after closing.
// GlobalSize may exceed what was asked for at allocation, so the copy can carry extra bytes at its
// end.
std::optional<std::string> global_bytes(UINT format) {
    const HANDLE data = ::GetClipboardData(format);
    if (data == nullptr) return std::nullopt;
    const void* bytes = ::GlobalLock(data);
    if (bytes == nullptr) return std::nullopt;
    std::string copy(static_cast<const char*>(bytes), ::GlobalSize(data));
    ::GlobalUnlock(data);
    return copy;
}

// Needs the clipboard open and emptied by this program's window. SetClipboardData takes ownership
// only when it succeeds; after a failure the memory is still ours and is freed here.
bool put_global(UINT format, const void* bytes, size_t size) {
    // A movable block of zero bytes comes back discarded and cannot be locked, so empty data gets
    // one byte.
    const HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (memory == nullptr) return false;
    void* target = ::GlobalLock(memory);
    if (size > 0) std::memcpy(target, bytes, size);
    ::GlobalUnlock(memory);
    if (::SetClipboardData(format, memory) == nullptr) {
        ::GlobalFree(memory);
        return false;
    }
    return true;  // the clipboard owns the memory now
}

bool put_text(const std::string& text) {
    const std::wstring wide = widen(text);
    // The format requires a closing NUL, which c_str provides and the size must include: "ab"
    // takes (2 + 1) * 2 = 6 bytes.
    return put_global(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
}

// Registering a name again returns the same number, so this can be called each time.
UINT png_format() { return ::RegisterClipboardFormatW(L"PNG"); }

// Formats whose data are handles of other kinds than memory, which cannot be copied as bytes.
bool is_memory_format(UINT format) {
    return format != CF_BITMAP && format != CF_METAFILEPICT && format != CF_PALETTE &&
           format != CF_ENHMETAFILE && format != CF_DSPBITMAP && format != CF_DSPMETAFILEPICT &&
           format != CF_DSPENHMETAFILE && format != CF_OWNERDISPLAY;
}

// Registered formats are kept by name, as their numbers can differ from one session to the next.
// Predefined ones have no name but fixed numbers, so CF_UNICODETEXT becomes "#13".
std::string format_name(UINT format) {
    wchar_t name[256];
    const int length = ::GetClipboardFormatNameW(format, name, 256);
    if (length > 0) return narrow(std::wstring_view(name, static_cast<size_t>(length)));
    return "#" + std::to_string(format);  // a predefined format, by number
}

// The reverse of format_name: "#13" gives 13 again, and other names are registered or looked up.
UINT format_from_name(const std::string& name) {
    if (!name.empty() && name[0] == '#') return static_cast<UINT>(std::stoul(name.substr(1)));
    return ::RegisterClipboardFormatW(widen(name).c_str());
}

}  // namespace

WinClipboard::WinClipboard() : owner_(std::make_unique<Owner>()) {}
// Defined here because Owner is a complete type only in this file.
WinClipboard::~WinClipboard() = default;

Result<std::string> WinClipboard::text(std::chrono::milliseconds) {
    // This check works without opening the clipboard, so a missing format is reported without
    // waiting for other programs.
    if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return fail("no text on the clipboard");
    OpenClipboard open(owner_->window());
    if (!open) return fail(kOccupied);
    const auto bytes = global_bytes(CF_UNICODETEXT);
    if (!bytes) return fail("the clipboard's text could not be read");
    // Divided by the size of wchar_t, so an odd byte at the end is left out.
    std::wstring_view wide(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
    wide = wide.substr(0, wide.find(L'\0'));  // the text ends at the first NUL
    return narrow(wide);
}

Result<std::vector<uint8_t>> WinClipboard::image_png(std::chrono::milliseconds) {
    const UINT png = png_format();
    if (!::IsClipboardFormatAvailable(png)) return fail("no PNG image on the clipboard");
    OpenClipboard open(owner_->window());
    if (!open) return fail(kOccupied);
    const auto bytes = global_bytes(png);
    // An image of zero bytes counts as unreadable.
    if (!bytes || bytes->empty()) return fail("the clipboard's image could not be read");
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

Result<std::vector<std::string>> WinClipboard::files(std::chrono::milliseconds) {
    if (!::IsClipboardFormatAvailable(CF_HDROP)) return fail("no file list on the clipboard");
    OpenClipboard open(owner_->window());
    if (!open) return fail(kOccupied);
    const auto drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
    // The handle is locked for the queries below, and each way out after this point unlocks it
    // again.
    if (drop == nullptr || ::GlobalLock(drop) == nullptr) return fail("the file list could not be read");
    std::vector<std::string> paths;
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        const UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
        // The length leaves out the closing NUL, but the call writes it, so the buffer has one
        // more character and is cut back afterwards.
        std::wstring name(length + 1, L'\0');
        // One unreadable name fails the whole list, so the caller never gets a partial one.
        if (length == 0 || ::DragQueryFileW(drop, i, name.data(), length + 1) == 0) {
            ::GlobalUnlock(drop);
            return fail("a file name could not be read");
        }
        name.resize(length);
        paths.push_back(narrow(name));
    }
    ::GlobalUnlock(drop);
    if (paths.empty()) return fail("the file list is empty");
    return paths;
}

Result<std::string> WinClipboard::primary_text(std::chrono::milliseconds) {
    return fail("this system has no primary selection");
}

// The system's sequence number changes with the clipboard's contents and is read without opening
// it. Compare two values for equality rather than counting changes from their difference.
uint64_t WinClipboard::change_count() { return ::GetClipboardSequenceNumber(); }

ClipboardContent WinClipboard::save(std::chrono::milliseconds timeout) {
    ClipboardContent content;
    // text and image_png open and close the clipboard themselves, so they run before save opens
    // it. Text wins when both are present.
    if (auto t = text(timeout)) {
        content.kind = ClipboardContent::Kind::Text;
        content.text = std::move(*t);
    } else if (auto png = image_png(timeout)) {
        content.kind = ClipboardContent::Kind::Image;
        content.png = std::move(*png);
    }
    OpenClipboard open(owner_->window());
    // The text or image already read is still returned, only without the raw formats.
    if (!open) return content;
    size_t total = 0;
    // Zero starts the enumeration and also marks its end.
    for (UINT format = ::EnumClipboardFormats(0); format != 0; format = ::EnumClipboardFormats(format)) {
        if (!is_memory_format(format)) continue;
        auto bytes = global_bytes(format);
        if (!bytes) continue;
        total += bytes->size();
        if (total > kClipboardSaveLimit) {
            // Past the limit all raw formats are dropped, not just the one that went over, and
            // restore then falls back on the text or image.
            content.formats.clear();
            break;
        }
        content.formats.push_back({format_name(format), "", std::move(*bytes)});
    }
    return content;
}

Status WinClipboard::restore(const ClipboardContent& content) {
    OpenClipboard open(owner_->window());
    if (!open) return fail(kOccupied);
    if (!::EmptyClipboard()) return fail("the clipboard could not be emptied: " + last_error_text());
    // Raw formats bring back everything that was saved, text and image included, so the kind is
    // not looked at.
    if (!content.formats.empty()) {
        for (const auto& format : content.formats) {
            put_global(format_from_name(format.name), format.data.data(), format.data.size());
        }
        return {};
    }
    switch (content.kind) {
        case ClipboardContent::Kind::Text:
            if (!put_text(content.text)) return fail("the text could not be put back: " + last_error_text());
            break;
        case ClipboardContent::Kind::Image:
            if (!put_global(png_format(), content.png.data(), content.png.size())) {
                return fail("the image could not be put back: " + last_error_text());
            }
            break;
        // Nothing was saved, so the clipboard stays emptied.
        case ClipboardContent::Kind::Empty:
            break;
    }
    return {};
}

Status WinClipboard::set_text(const std::string& text) {
    OpenClipboard open(owner_->window());
    if (!open) return fail(kOccupied);
    // Emptying removes the other formats too, so no old image or file list remains beside the new
    // text.
    if (!::EmptyClipboard()) return fail("the clipboard could not be emptied: " + last_error_text());
    if (!put_text(text)) return fail("the text could not be put on the clipboard: " + last_error_text());
    return {};
}

Status WinClipboard::clear() {
    OpenClipboard open(owner_->window());
    if (!open) return fail(kOccupied);
    if (!::EmptyClipboard()) return fail("the clipboard could not be emptied: " + last_error_text());
    return {};
}

}  // namespace nelta
