// The program's four windows: their labels, addresses, sizes and flags, and how each is opened.
#pragma once

#include <string>

namespace nelta {

class App;
class CommandRegistry;

inline constexpr const char* kBarLabel = "bar";
inline constexpr const char* kHubLabel = "settings";
inline constexpr const char* kOnboardingLabel = "onboarding";
inline constexpr const char* kSnipLabel = "snip";

// Places and shows the bar on top of everything without taking the keyboard focus.
void show_bar(App& app);
// Clears the playing flag (restoring other applications' audio if it was ducked) and hides the bar.
void hide_bar(App& app);

// Creates the hidden bar window that exists for the whole process.
void create_bar_window(App& app);
// Raises the hub and switches it to `tab`, or creates it on that tab.
void open_hub(App& app, const std::string& tab);
// Raises the onboarding window, or creates it.
void open_onboarding(App& app);
// Spreads the snip window over the union of all monitors and focuses it.
void show_snip_overlay(App& app);

// The window commands whose behaviour lives here.
void register_window_commands(CommandRegistry& registry);

}  // namespace nelta
