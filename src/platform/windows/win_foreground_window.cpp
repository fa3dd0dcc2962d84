/*
 * Takes one reading of the window in front and the process behind it. Only a missing window gives
 * no result; a title, class or image path that cannot be read leaves its field as it was
 * initialised.
 */
#include "platform/windows/win_foreground_window.h"

#include <windows.h>

#include "platform/windows/win_text.h"

namespace nelta {

std::optional<ForegroundWindowInfo> WinForegroundWindow::foreground() {
    const HWND window = ::GetForegroundWindow();
    if (window == nullptr) return std::nullopt;
    ForegroundWindowInfo info;
    info.id = reinterpret_cast<uint64_t>(window);

    const int title_length = ::GetWindowTextLengthW(window);
    if (title_length > 0) {
        // One more unit for the terminator that GetWindowTextW writes. The title may have changed
        // since it was measured, so the returned count sets the final size.
        std::wstring title(static_cast<size_t>(title_length) + 1, L'\0');
        const int got = ::GetWindowTextW(window, title.data(), title_length + 1);
        title.resize(static_cast<size_t>(std::max(got, 0)));
        info.title = narrow(title);
    }
    wchar_t class_name[256];
    const int class_length = ::GetClassNameW(window, class_name, 256);
    if (class_length > 0) info.class_name = narrow(std::wstring_view(class_name, static_cast<size_t>(class_length)));

    DWORD process_id = 0;
    ::GetWindowThreadProcessId(window, &process_id);
    if (process_id != 0) {
        info.process_id = process_id;
        // This limited right is enough to ask for the image path.
        if (const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id)) {
            wchar_t path[512];
            DWORD size = 512;
            if (::QueryFullProcessImageNameW(process, 0, path, &size)) {
                info.executable_path = narrow(std::wstring_view(path, size));
            }
            ::CloseHandle(process);
        }
    }
    return info;
}

}  // namespace nelta
