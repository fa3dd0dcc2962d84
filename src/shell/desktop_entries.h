// The program's entries in the user's desktop: the "nelta" link scheme handler (a desktop file
// declaring x-scheme-handler/nelta, made the user's default) and the login item (an autostart
// entry that launches the program with "--minimized").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The program as the entries and a restart start it; empty when the executable cannot be read.
// That is the running executable, except in a user-level install, see launcher_for.
std::string running_executable();

// What starts `executable` for the entries. In a user-level install (share/nelta/install-kind
// "user" beside bin/, under <PREFIX>/lib/nelta/versions/<V>/) it is the version-independent
// launcher <PREFIX>/bin/nelta, else <PREFIX>/lib/nelta/current/bin/nelta, so that switching the
// install's current version switches what the entries start; otherwise the executable itself.
std::string launcher_for(const std::filesystem::path& executable);

// The executable quoted for a desktop file's Exec key: in double quotes, with the characters the
// format reserves escaped, and "%" doubled so it is not taken for a field code.
std::string quote_exec_path(const std::string& path);

// What the accessibility card says where the desktop's accessibility settings cannot be opened.
inline constexpr const char* kNoAccessibilitySettings =
    "Nelta can't open the accessibility settings on this desktop. Open them from your desktop's "
    "settings.";

// The program and arguments that open the accessibility settings of the desktop named in
// XDG_CURRENT_DESKTOP (a colon-separated list, the most specific first); none for a desktop
// whose settings are not known.
std::optional<std::vector<std::string>> accessibility_settings_command(std::string_view current_desktop);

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
