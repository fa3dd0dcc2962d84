// Every X11 header the platform layer uses, in one place. Xlib defines `Status` as a macro, which
// would rewrite our own Status type: it is removed here, after the last X header, so include X
// headers only through this file.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#undef Status
