#include "core/subsystems.h"

#include "core/hotkeys.h"
#include "core/settings_commands.h"
#include "core/windows.h"

namespace nelta {

void install_subsystems(App& app, CommandRegistry& registry) {
    register_settings_commands(registry);
    register_window_commands(registry);
    install_hotkeys(app, registry);
}

}  // namespace nelta
