// Wires every subsystem of the core into an App and its command registry: one place shared by
// the desktop program and the headless harness.
#pragma once

namespace nelta {

class App;
class CommandRegistry;

void install_subsystems(App& app, CommandRegistry& registry);

}  // namespace nelta
