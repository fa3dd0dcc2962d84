// Local-time formatting through the C library (localtime_r + strftime), so the time zone rules are
// exactly the system's (TZ, /etc/localtime).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace nelta {

// The calendar fields of a moment in the system's local time zone, times before 1970 included;
// false when it cannot be represented. (localtime_r on POSIX; the C runtime on Windows refuses
// times before 1970, so the Windows build converts through the system's time zone calls.)
bool local_calendar_time(std::time_t time, std::tm& out);

// strftime conversions, plus "%.3f" for a dot and the three-digit milliseconds (the log's
// pattern is "%Y-%m-%d %H:%M:%S%.3f"). Returns "" if the time cannot be represented locally.
std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern);

// "2024-05-01 09:03:07.042": the log line timestamp.
std::string format_local_timestamp(std::chrono::system_clock::time_point time);

}  // namespace nelta
