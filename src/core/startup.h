// Process entry decisions, the ordered start-up sequence, and a second launch's routing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

class App;

struct LaunchMode {
    enum class Kind { CaptureTest, TtsBench, Run };
    Kind kind = Kind::Run;
    std::optional<std::string> capture_output;  // the path after "--capture-test", if any
};

// "--capture-test" is looked for over all arguments before "--tts-bench" is.
LaunchMode classify_launch(const std::vector<std::string>& args);

inline constexpr const char* kDefaultReadHotkey = "Ctrl+Alt";
inline constexpr const char* kReplacementVoice = "EXAVITQu4vr4xnSDxMaL";

// Runs the start-up sequence once, on the shell's event loop, before any event is delivered:
// settings, install id, migration, read log, state, login item, onboarding, hotkeys. A failure
// ends the process.
Status run_startup(App& app, const std::vector<std::string>& args);

// A later launch handed its arguments to this instance: deep links go to `deep_link`, "--snip"
// starts a snip, and without a deep link the hub opens on "stats".
void handle_second_launch(App& app, const std::vector<std::string>& args);

}  // namespace nelta
