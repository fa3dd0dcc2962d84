// Text that other programs hand us (window titles, clipboard contents) made safe to pass on as
// UTF-8: the core and the views assume valid UTF-8 everywhere.
#pragma once

#include <string>
#include <string_view>

namespace nelta {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);
// ISO 8859-1 (X's STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace nelta
