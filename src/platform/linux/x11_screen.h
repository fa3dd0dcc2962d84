// The screen through X11: monitors from XRandR, pixels of the root window through the shared-memory
// extension (XShmGetImage), or XGetImage where shared memory is not available (a remote display).
#pragma once

#include "platform/screen.h"

namespace nelta {

// Uses the calling thread's own X connection, so any thread may call it.
class X11Screen : public Screen {
public:
    // Monitors of XRandR (the primary first), or the whole screen as one monitor when the server
    // has no XRandR. The scale comes from the "Xft.dpi" resource (96 dots per inch = 1).
    Result<std::vector<MonitorRect>> monitors() override;
    Result<RgbaImage> capture(const ScreenArea& area) override;
};

}  // namespace nelta
