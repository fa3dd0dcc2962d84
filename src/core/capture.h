// Reads that need no capture (given text, the clipboard), the capture diagnostic, and the wiring
// of the read session (core/read_session.h) into the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/read_session.h"

namespace nelta {

class App;
class CommandRegistry;

// Shows the bar, then sends it {"text", "source"} as "nelta:read".
void deliver_read(App& app, const std::string& text, const std::optional<std::string>& source);
void read_clipboard(App& app);

// The capture diagnostic: waits 0.8 s, captures, asks for formatting and writes
// {"text", "via", "runs"} to `output` when given.
void run_capture_test(App& app, const std::optional<std::filesystem::path>& output);

// The read session over the App's services and state (start-up builds it once state exists).
std::unique_ptr<ReadSession> make_read_session(App& app);
// Registers the commands that read given text, the clipboard and the program's own selection.
void install_capture(CommandRegistry& registry);

}  // namespace nelta
