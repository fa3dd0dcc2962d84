// Cloud translation of a text through the backend's translate function.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

// The translated text (an empty one included). Fails with "signin"/"offline", "offline: " + the
// transport error, "translate: Translation came back empty." or the service's error and message.
Result<std::string> nelta_translate(App& app, const std::string& text, const std::string& target);

// The language codes the service can translate into, as it lists them. Fails like
// nelta_translate, or with "translate: The translation service lists no languages." when its
// answer holds no list.
Result<std::vector<std::string>> translate_targets(App& app);

void install_translate(App& app, CommandRegistry& registry);

}  // namespace nelta
