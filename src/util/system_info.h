// What the program runs on, as the service's telemetry names it.
#pragma once

#include <string>

namespace nelta {

// The operating system's family and architecture in lower case, for example "linux x86_64" or
// "windows x86_64".
std::string system_family_and_architecture();

}  // namespace nelta
