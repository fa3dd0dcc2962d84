// X connections for the platform services. Xlib's default error handlers end the process, so
// every connection here is opened through this module, which installs handlers that return: a
// protocol error is recorded for the connection it happened on (tell them apart by Display*),
// and a lost server marks the connection dead instead of exiting. Xlib is not meant to share a
// connection between threads, so each thread uses its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/x11_headers.h"
#include "util/result.h"

namespace nelta::x11 {

// One open X connection, closed on destruction. Use it from one thread at a time.
class Connection {
public:
    // Opens the display named by DISPLAY; fails with the reason when there is none.
    static Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    // False once the server has gone away; the connection cannot be used any more.
    bool alive() const;

private:
    explicit Connection(Display* display) : display_(display) {}
    Display* display_;
};

// The calling thread's own connection, opened on first use (and again after the server was
// lost, at most once a second) and closed when the thread ends; null when no display can be
// opened. Services used from many threads (key state, input, the foreground window) share it.
Display* thread_display();

// False once the server behind a connection opened here has gone away.
bool alive(Display* display);

// How many keyboard mapping changes this connection has been told of. Takes the MappingNotify
// events waiting on it (Xlib also turns the XKB map and new-keyboard notices into these) and
// refreshes Xlib's copy of the map for each, without a round trip. Key codes worked out from
// the map are stale once the count moves: a layout switch or xmodmap can move any key. For
// connections whose events nobody else reads (thread_display()); an event thread handles
// MappingNotify itself.
uint64_t keyboard_mapping_changes(Display* display);

// Catches the protocol errors of the requests made while it lives, synchronously, so a refused
// request can be reported to its caller instead of arriving later as an asynchronous error.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has processed every request sent so far; the first error's code
    // since the trap began (or since the last call), 0 when none.
    int sync_and_take();

private:
    Display* display_;
};

// Xlib's text for an error code ("BadAccess (attempt to access private resource denied)").
std::string error_text(Display* display, int code);

}  // namespace nelta::x11
