// The program's entries in the user's desktop: the "nelta" link scheme handler (a desktop file
// declaring x-scheme-handler/nelta, made the user's default) and the login item (an autostart
// entry that launches the program with "--minimized").
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace nelta {

inline constexpr const char* kDesktopFileName = "com.tarnwick.nelta.desktop";
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/nelta";

struct DesktopDirs {
    std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
    std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
};

// From the environment; fails when neither the variables nor HOME are set.
Result<DesktopDirs> desktop_dirs();

// The running program's executable, the one the entries launch; empty when it cannot be read.
std::string running_executable();

// The executable quoted for a desktop file's Exec key: in double quotes, with the characters the
// format reserves escaped, and "%" doubled so it is not taken for a field code.
std::string quote_exec_path(const std::string& path);

std::string scheme_handler_entry(const std::string& executable);
std::string autostart_entry(const std::string& executable);

// mimeapps.list text with `mime_type` set to `desktop_file` under [Default Applications]; every
// other line stays as it was.
std::string with_default_application(const std::string& mimeapps, const std::string& mime_type,
                                     const std::string& desktop_file);

// Writes the scheme handler's desktop file and makes it the user's default for the scheme.
Status register_scheme_handler(const DesktopDirs& dirs, const std::string& executable);
// Writes or removes the autostart entry.
Status set_autostart(const DesktopDirs& dirs, const std::string& executable, bool enabled);

}  // namespace nelta
