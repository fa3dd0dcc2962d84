// This release, from the build's settings. Nothing else belongs in this file: a variant of the
// program links an object of its own in its place (the archive's copy is then never pulled in).
#include "build_config_defaults.h"
#include "core/build_config.h"

namespace nelta {

const char* const kAppVersion = NELTA_VERSION;
const char* const kReleaseUpdateKey = NELTA_DEFAULT_UPDATE_KEY;
const char* const kReleaseUpdateEndpoints[] = {NELTA_DEFAULT_UPDATE_ENDPOINTS nullptr};

}  // namespace nelta
