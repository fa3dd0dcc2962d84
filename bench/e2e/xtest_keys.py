#!/usr/bin/env python3
"""Presses and releases keys through XTEST on request, and says when each event left.

One line in ("down Control_L", "up Alt_L"), one line out: the wall-clock time in milliseconds
(as a float) right after the event was flushed to the X server. A long-lived process, so that
the time of a key release is known to within a millisecond instead of a process start-up.
"""
import ctypes
import ctypes.util
import sys
import time


def main():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
    xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    display = xlib.XOpenDisplay(None)
    if not display:
        print("no display", file=sys.stderr)
        return 1
    for line in sys.stdin:
        words = line.split()
        if len(words) != 2 or words[0] not in ("down", "up"):
            print("error", flush=True)
            continue
        code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(words[1].encode()))
        if code == 0:
            print("error", flush=True)
            continue
        xtst.XTestFakeKeyEvent(display, code, 1 if words[0] == "down" else 0, 0)
        # Synced, not only flushed: the server has the event when the time is taken.
        xlib.XSync(display, 0)
        print(f"{time.time() * 1000:.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
