// Key order matters (settings file, status objects, reports), so the core uses ordered JSON throughout.
#pragma once

#include <nlohmann/json.hpp>

namespace nelta {
using Json = nlohmann::ordered_json;
}
