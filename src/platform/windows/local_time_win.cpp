// util/time_format.h's local calendar time on Windows. The C runtime is the one source of local
// time (the program's other conversions go through it too), but its localtime_s refuses times
// before 1970: those are moved 400 years on, where the Gregorian calendar repeats exactly (days,
// weekdays and leap years), converted, and moved back.
#include <ctime>

#include "util/time_format.h"

namespace nelta {

bool local_calendar_time(std::time_t time, std::tm& out) {
    constexpr std::time_t kFourCenturies = 146097LL * 86400;  // seconds in 400 Gregorian years
    int years_back = 0;
    while (time < 0) {
        if (years_back >= 4000) return false;
        time += kFourCenturies;
        years_back += 400;
    }
    if (localtime_s(&out, &time) != 0) return false;
    out.tm_year -= years_back;
    return true;
}

}  // namespace nelta
