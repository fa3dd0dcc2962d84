/*
 * Lists monitors and copies root window pixels into RGBA images, on the calling thread's display.
 * A capture checks its area against the screen first, then tries shared memory, and asks with a
 * plain XGetImage when any step of that gives no result. Both ways end in the same pixel
 * conversion, so callers can't tell which one ran. X errors during a capture are caught by a trap
 * and become a fallback or a failure text.
 */
#include "platform/linux/x11_screen.h"

// The extension headers use Xlib's `Status` macro, which x11_headers.h removes: include them first.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"

namespace nelta {
namespace {

// The resource string holds one "name: value" entry per line. "Xft.dpi:" followed by 144 gives 144
// / 96 = 1.5; without the entry the scale is 1.
double scale_from_resources(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (!resources) return 1.0;
    const std::string text(resources);
    const auto at = text.find("Xft.dpi:");
    // The name must start a line, so that a longer resource name ending in the same text is not
    // taken for it.
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return 1.0;
    const double dpi = std::strtod(text.c_str() + at + 8, nullptr);
    // strtod returns 0 when no number follows, which this range turns into scale 1, as it does any
    // value outside 24 to 960.
    return dpi >= 24 && dpi <= 960 ? dpi / 96.0 : 1.0;
}

// One channel of a pixel, by its mask, as 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
    // A zero mask has no lowest set bit, so the shift loop below would never end.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long value = (pixel & mask) >> shift;
    const unsigned long max = mask >> shift;
    // Narrow channels are stretched to the full range: with mask 0xF800 the shift is 11 and max is
    // 31, so a value of 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255.
    return static_cast<uint8_t>(max == 255 ? value : value * 255 / max);
}

RgbaImage to_rgba(XImage* image) {
    const auto width = static_cast<uint32_t>(image->width);
    const auto height = static_cast<uint32_t>(image->height);
    // Widened to size_t before multiplying, because width * height * 4 can exceed 32 bits.
    RgbaImage out{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    uint8_t* dst = out.pixels.data();
    // Only this exact layout may be copied byte by byte; any other depth, byte order or mask set
    // goes through XGetPixel, which is slower but handles them.
    const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                      image->blue_mask == 0xFF;
    // dst runs on across rows because the output has no padding, while the source start is worked
    // out anew from bytes_per_line, which may include some.
    for (uint32_t row = 0; row < height; ++row) {
        if (bgrx) {
            // The usual 24-bit TrueColor layout: B, G, R, unused, row after row.
            const auto* src = reinterpret_cast<const uint8_t*>(image->data) +
                              size_t{row} * static_cast<size_t>(image->bytes_per_line);
            for (uint32_t col = 0; col < width; ++col, src += 4, dst += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = 255;
            }
            continue;
        }
        for (uint32_t col = 0; col < width; ++col, dst += 4) {
            const unsigned long pixel =
                XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
            dst[0] = channel(pixel, image->red_mask);
            dst[1] = channel(pixel, image->green_mask);
            dst[2] = channel(pixel, image->blue_mask);
            dst[3] = 255;
        }
    }
    return out;
}

// XDestroyImage frees the pixel data along with the image, so data that Xlib did not allocate must
// be unhooked first.
struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// A shared-memory image of the root window's area; none when the extension or the segment is
// not available (the caller then asks with XGetImage).
std::optional<RgbaImage> capture_shared(Display* display, const ScreenArea& area) {
    if (!XShmQueryExtension(display)) return std::nullopt;
    const int screen = DefaultScreen(display);
    XShmSegmentInfo info{};
    ImagePtr image(XShmCreateImage(display, DefaultVisual(display, screen),
                                   static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                   nullptr, &info, area.width, area.height));
    if (!image) return std::nullopt;
    // The size comes from the image Xlib laid out, since its row length may be larger than width
    // times pixel size.
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height,
                        IPC_CREAT | 0600);
    if (info.shmid < 0) return std::nullopt;
    void* memory = shmat(info.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes away with its last detach, even after a crash.
    shmctl(info.shmid, IPC_RMID, nullptr);
    // shmat reports failure as -1, not null. The image's data is still null here, so its deleter
    // has no pixels to free.
    if (memory == reinterpret_cast<void*>(-1)) return std::nullopt;
    info.shmaddr = image->data = static_cast<char*>(memory);
    info.readOnly = False;

    std::optional<RgbaImage> result;
    // XShmAttach only queues a request; a refusal arrives later as an X error, so success is known
    // only after the sync.
    x11::ErrorTrap trap(display);
    // A server on another machine cannot attach our memory: the trap turns that into a fallback.
    if (XShmAttach(display, &info) && trap.sync_and_take() == 0) {
        if (XShmGetImage(display, DefaultRootWindow(display), image.get(), area.x, area.y,
                         AllPlanes) &&
            trap.sync_and_take() == 0) {
            result = to_rgba(image.get());
        }
        // The sync makes the server handle the detach while the trap is still in place to catch an
        // error from it.
        XShmDetach(display, &info);
        XSync(display, False);
    }
    image->data = nullptr;  // the segment is not XDestroyImage's to free
    // The result holds its own copy of the pixels, so unmapping the segment leaves it intact.
    shmdt(memory);
    return result;
}

}  // namespace

Result<std::vector<MonitorRect>> X11Screen::monitors() {
    Display* display = x11::thread_display();
    if (!display) return fail("no X display");
    const double scale = scale_from_resources(display);
    std::vector<MonitorRect> list;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
        for (int i = 0; i < count; ++i) {
            const MonitorRect rect{info[i].x, info[i].y, static_cast<uint32_t>(info[i].width),
                                   static_cast<uint32_t>(info[i].height), scale};
            // Monitors A, B (primary), C come out as B, A, C: the others keep the server's order.
            if (info[i].primary)
                list.insert(list.begin(), rect);
            else
                list.push_back(rect);
        }
        if (info) XRRFreeMonitors(info);
    }
    // Also reached when XRandR is present but lists no monitor, so a successful result has at
    // least one entry.
    if (list.empty()) {
        const int screen = DefaultScreen(display);
        list.push_back(MonitorRect{0, 0, static_cast<uint32_t>(DisplayWidth(display, screen)),
                                   static_cast<uint32_t>(DisplayHeight(display, screen)), scale});
    }
    // Checked last, so that values read over a connection that broke on the way are not returned
    // as real.
    if (!x11::alive(display)) return fail("the X display went away");
    return list;
}

Result<RgbaImage> X11Screen::capture(const ScreenArea& area) {
    Display* display = x11::thread_display();
    if (!display) return fail("no X display");
    if (area.width == 0 || area.height == 0) return fail("empty capture area");
    const int screen = DefaultScreen(display);
    // Summed in 64 bits: x = 1 with width 4294967295 would wrap to 0 in 32 bits and pass. An area
    // ending exactly at the screen edge is accepted.
    if (area.x < 0 || area.y < 0 || int64_t{area.x} + area.width > DisplayWidth(display, screen) ||
        int64_t{area.y} + area.height > DisplayHeight(display, screen)) {
        return fail("capture area outside the screen");
    }
    if (auto shared = capture_shared(display, area)) return std::move(*shared);

    x11::ErrorTrap trap(display);
    ImagePtr image(XGetImage(display, DefaultRootWindow(display), area.x, area.y, area.width,
                             area.height, AllPlanes, ZPixmap));
    // Taken before the image is tested, so the failure can carry the server's reason.
    const int error = trap.sync_and_take();
    if (!image) {
        return fail(error ? "screen unreadable: " + x11::error_text(display, error)
                          : std::string("screen unreadable"));
    }
    return to_rgba(image.get());
}

}  // namespace nelta
