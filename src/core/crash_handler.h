// The fault handler: when the process ends through std::terminate or a fatal signal, a "panic"
// report is appended to the error-report queue, with system calls only, before the previous
// handler takes over.
#pragma once

namespace nelta {

class App;

// Records a "panic" report in this App's queue file when the process ends through
// std::terminate or a fatal signal, then hands over to the previous handler. The handlers are
// installed once per process; a later call moves the reports to the later App's queue. The
// App's telemetry task keeps the target it was given and lets it go with release_fault_target.
void install_fault_handler(App& app);

// Fault reports stop going to `target` (what install_fault_handler gave an App), unless another
// App has taken them over since.
void release_fault_target(const void* target);

}  // namespace nelta
