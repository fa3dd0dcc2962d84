// The "panic" line a fault handler appends to the error-report queue, built where nothing may
// allocate or lock (a signal handler, an unhandled-exception filter): one fixed buffer, no library
// calls. Shared by each system's fault handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/telemetry.h"

namespace nelta {

class FaultReportLine {
public:
    // {"kind":"panic","message":…,"stack":…,"at":unix milliseconds}
    FaultReportLine(const char* message, const char* stack, std::uint64_t at_unix_ms) {
        text("{\"kind\":\"panic\",\"message\":\"");
        escaped(message);
        text("\",\"stack\":\"");
        escaped(stack);
        text("\",\"at\":");
        number(at_unix_ms);
        text("}\n");
    }

    // A line cut short would not parse: better none.
    bool overflowed() const { return overflow_; }
    const char* data() const { return buffer_; }
    std::size_t size() const { return size_; }

private:
    void text(const char* s) {
        while (*s) put(*s++);
    }
    // JSON string contents: quotes, backslashes and control characters escaped.
    void escaped(const char* s) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (; *s; ++s) {
            const auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c < 0x20) {
                text("\\u00");
                put(kHex[c >> 4]);
                put(kHex[c & 15]);
            } else {
                put(static_cast<char>(c));
            }
        }
    }
    void number(std::uint64_t v) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (count > 0) put(digits[--count]);
    }
    void put(char c) {
        if (size_ < sizeof(buffer_)) {
            buffer_[size_++] = c;
        } else {
            overflow_ = true;
        }
    }

    char buffer_[2048];
    std::size_t size_ = 0;
    bool overflow_ = false;
};

// What an uncaught exception says, for the terminate handler (not a signal context, so the
// exception may be fetched normally); cut so the report fits the line with room for escapes.
inline std::string terminate_message() {
    std::string message = "panic";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (e.what() != nullptr && *e.what() != '\0') message = e.what();
        } catch (...) {
        }
    }
    return first_characters(message, 300);
}

}  // namespace nelta
