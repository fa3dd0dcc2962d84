/*
 * Joins uname's system name, lower-cased, and its machine field, with a fixed answer if uname
 * fails.
 */
#include "util/system_info.h"

#include <sys/utsname.h>

#include "util/unicode.h"

namespace nelta {

std::string system_family_and_architecture() {
    utsname names{};
    if (::uname(&names) != 0) return "linux x86_64";
    return ascii_lower(names.sysname) + " " + names.machine;
}

}  // namespace nelta
