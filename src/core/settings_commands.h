// The commands on the settings record: get (the live record, or the defaults), save (with hotkey
// rollback), finish onboarding and the login item.
#pragma once

#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;
struct Settings;

Status save_settings(App& app, const Settings& next);
Status finish_onboarding(App& app);
Status set_launch_at_login(App& app, bool enabled);

void register_settings_commands(CommandRegistry& registry);

}  // namespace nelta
