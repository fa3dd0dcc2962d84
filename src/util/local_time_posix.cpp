/*
 * Fills the caller's own struct through localtime_r, avoiding localtime's shared static buffer.
 */
#include "util/time_format.h"

namespace nelta {

bool local_calendar_time(std::time_t time, std::tm& out) { return ::localtime_r(&time, &out) != nullptr; }

}  // namespace nelta
