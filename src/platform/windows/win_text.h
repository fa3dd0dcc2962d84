// UTF-8 and UTF-16 conversions and error texts for the Win32 calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace nelta {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
std::wstring widen(std::string_view text);
// The system's message for an error code (GetLastError's by default), without the line break.
std::string last_error_text(DWORD error = ::GetLastError());
// The text of an HRESULT.
std::string hresult_text(HRESULT result);

}  // namespace nelta
