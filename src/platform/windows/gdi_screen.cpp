/*
 * Lists the monitors and copies a screen rectangle into RGBA pixels. Both work in virtual-screen
 * coordinates, where the primary monitor starts at 0,0, and neither keeps state between calls. A
 * capture goes from the screen's device context into a compatible bitmap, then through GetDIBits
 * into plain 32-bit rows; once the screen context is held, success and failure alike run down to
 * the one cleanup at the end.
 */
#include "platform/windows/gdi_screen.h"

#include <windows.h>
#include <shellscalingapi.h>

#include "platform/windows/win_text.h"

namespace nelta {
namespace {

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto& list = *reinterpret_cast<std::vector<std::pair<MonitorRect, bool>>*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // Returning TRUE leaves this monitor out and goes on; FALSE would end the enumeration and make
    // EnumDisplayMonitors report failure.
    if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
    MonitorRect rect;
    rect.x = info.rcMonitor.left;
    rect.y = info.rcMonitor.top;
    // Left and top are negative for a monitor left of or above the primary: left -1920 and right 0
    // still give a width of 1920.
    rect.width = static_cast<uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
    rect.height = static_cast<uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
    UINT dpi_x = 96, dpi_y = 96;
    if (SUCCEEDED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x > 0) {
        // 96 dpi is scale 1, so 144 gives 1.5. When the query fails, the scale keeps MonitorRect's
        // own default.
        rect.scale = dpi_x / 96.0;
    }
    list.push_back({rect, (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    return TRUE;
}

}  // namespace

Result<std::vector<MonitorRect>> GdiScreen::monitors() {
    std::vector<std::pair<MonitorRect, bool>> found;
    if (!::EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&found))) {
        return fail("monitors: " + last_error_text());
    }
    if (found.empty()) return fail("no monitor");
    std::vector<MonitorRect> list;
    for (const auto& [rect, primary] : found) {
        // The primary goes to the front; the others keep the order of enumeration.
        if (primary) list.insert(list.begin(), rect);
        else list.push_back(rect);
    }
    return list;
}

Result<RgbaImage> GdiScreen::capture(const ScreenArea& area) {
    if (area.width == 0 || area.height == 0) return fail("empty area");
    const int width = static_cast<int>(area.width);
    const int height = static_cast<int>(area.height);
    const HDC screen = ::GetDC(nullptr);
    if (screen == nullptr) return fail("the screen cannot be read");
    const HDC memory = ::CreateCompatibleDC(screen);
    // Made from the screen's context, since a new memory context holds a monochrome bitmap and
    // would yield another.
    const HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
    Result<RgbaImage> result = fail("the screen cannot be read");
    if (memory != nullptr && bitmap != nullptr) {
        const HGDIOBJ previous = ::SelectObject(memory, bitmap);
        // CAPTUREBLT includes layered windows in the copy.
        if (::BitBlt(memory, 0, 0, width, height, screen, area.x, area.y, SRCCOPY | CAPTUREBLT)) {
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof info.bmiHeader;
            info.bmiHeader.biWidth = width;
            info.bmiHeader.biHeight = -height;  // top-down rows
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            // Rows of 4-byte pixels need no padding: 100 by 50 takes 20000 bytes. size_t keeps the
            // product from wrapping at 32 bits.
            RgbaImage image{area.width, area.height, std::vector<uint8_t>(size_t{area.width} * area.height * 4)};
            ::SelectObject(memory, previous);
            // GetDIBits requires that the bitmap is not selected into a device context, hence the
            // deselection just before it.
            if (::GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), image.pixels.data(), &info,
                            DIB_RGB_COLORS) == height) {
                for (size_t i = 0; i < image.pixels.size(); i += 4) {
                    std::swap(image.pixels[i], image.pixels[i + 2]);  // BGRA to RGBA
                    // BI_RGB leaves the fourth byte without meaning, so it is set to opaque.
                    image.pixels[i + 3] = 255;
                }
                result = std::move(image);
            } else {
                result = fail("the captured pixels cannot be read: " + last_error_text());
            }
        } else {
            ::SelectObject(memory, previous);
            result = fail("screen copy: " + last_error_text());
        }
    }
    if (bitmap != nullptr) ::DeleteObject(bitmap);
    if (memory != nullptr) ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return result;
}

}  // namespace nelta
