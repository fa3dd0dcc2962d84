#include "util/time_format.h"

#include <ctime>
#include <string_view>

namespace nelta {

std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern) {
    using namespace std::chrono;
    // floor, not duration_cast: times before 1970 must still get milliseconds in 0..999.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto millis = duration_cast<milliseconds>(time - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);

    std::tm local{};
    if (!local_calendar_time(whole, local)) return {};

    // Replace our "%.3f" extension with literal text before strftime sees the pattern. "%%" is
    // copied as a pair so that "%%.3f" stays a literal "%.3f".
    const auto ms = static_cast<int>(millis);  // 0..999 thanks to floor above
    const std::string fraction = {'.', static_cast<char>('0' + ms / 100),
                                  static_cast<char>('0' + ms / 10 % 10),
                                  static_cast<char>('0' + ms % 10)};
    std::string expanded;
    const std::string_view source(pattern == nullptr ? "" : pattern);
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '%' && i + 1 < source.size() && source[i + 1] == '%') {
            expanded += "%%";
            ++i;
        } else if (source.substr(i, 4) == "%.3f") {
            expanded += fraction;
            i += 3;
        } else {
            expanded += source[i];
        }
    }
    if (expanded.empty()) return {};

    // strftime returns 0 both for "too small" and for an empty result; grow a few times, then
    // accept that the result really is empty (e.g. a pattern of only "%p" in some locales).
    std::string out(64 + expanded.size() * 4, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::size_t written = std::strftime(out.data(), out.size(), expanded.c_str(), &local);
        if (written > 0) {
            out.resize(written);
            return out;
        }
        out.resize(out.size() * 4);
    }
    return {};
}

std::string format_local_timestamp(std::chrono::system_clock::time_point time) {
    return format_local_time(time, "%Y-%m-%d %H:%M:%S%.3f");
}

}  // namespace nelta
