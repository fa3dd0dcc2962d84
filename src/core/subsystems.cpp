/*
 * Runs the subsystems' installers one after another on a single command registry, most of them
 * with the App as well.
 */
#include "core/subsystems.h"

#include "core/account.h"
#include "core/auth.h"
#include "core/capture.h"
#include "core/ducking.h"
#include "core/hotkeys.h"
#include "core/models.h"
#include "core/settings_commands.h"
#include "core/snip.h"
#include "core/stats.h"
#include "core/system_voice.h"
#include "core/telemetry.h"
#include "core/translate.h"
#include "core/tts.h"
#include "core/windows.h"

namespace nelta {

void install_subsystems(App& app, CommandRegistry& registry) {
    register_settings_commands(registry);
    register_window_commands(registry);
    install_hotkeys(app, registry);
    install_ducking(app, registry);
    install_capture(registry);
    install_auth(app, registry);
    install_account(app, registry);
    install_telemetry(app, registry);
    install_stats(app, registry);
    install_snip(app, registry);
    install_tts(app, registry);
    // Creates the App's voice object, which its commands then use, from the App's sound and clock
    // services, so those must exist by now.
    install_system_voice(app, registry);
    install_translate(app, registry);
    install_models(app, registry);
}

}  // namespace nelta
