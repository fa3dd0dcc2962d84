/*
 * Produces the constants the program runs with. One function gathers the compiled-in values; the
 * other takes such a set by value and lays a JSON object over it key by key, returning the changed
 * copy or the first error it meets. They share no state, so a caller combines them by passing the
 * result of the first into the second.
 */
#include "core/build_config.h"

#include "build_config_defaults.h"

namespace nelta {

BuildConfig default_build_config() {
    std::vector<std::string> update_endpoints;
    // The list carries no count: the null pointer at its end stops the loop, and a list holding
    // only that pointer gives no endpoints.
    for (const char* const* endpoint = kReleaseUpdateEndpoints; *endpoint; ++endpoint)
        update_endpoints.emplace_back(*endpoint);
    return BuildConfig{
        .backend_url = NELTA_DEFAULT_BACKEND_URL,
        .anon_key = NELTA_DEFAULT_ANON_KEY,
        .elevenlabs_api = NELTA_DEFAULT_ELEVENLABS_API,
        .elevenlabs_socket = NELTA_DEFAULT_ELEVENLABS_SOCKET,
        .model_registry = NELTA_DEFAULT_MODEL_REGISTRY,
        .model_attachments = NELTA_DEFAULT_MODEL_ATTACHMENTS,
        .update_endpoints = std::move(update_endpoints),
        .update_key = kReleaseUpdateKey,
        .support_email = NELTA_DEFAULT_SUPPORT_EMAIL,
        .signin_landing = NELTA_DEFAULT_SIGNIN_LANDING,
    };
}

Result<BuildConfig> apply_build_config_overrides(BuildConfig config, const Json& overrides) {
    if (!overrides.is_object()) return fail("build configuration must be a JSON object");
    // Maps each JSON key to the field it sets. A new string field needs a row here, or its key is
    // refused as unknown.
    const std::pair<const char*, std::string BuildConfig::*> strings[] = {
        {"backendUrl", &BuildConfig::backend_url},
        {"anonKey", &BuildConfig::anon_key},
        {"elevenLabsApi", &BuildConfig::elevenlabs_api},
        {"elevenLabsSocket", &BuildConfig::elevenlabs_socket},
        {"modelRegistry", &BuildConfig::model_registry},
        {"modelAttachments", &BuildConfig::model_attachments},
        {"updateKey", &BuildConfig::update_key},
        {"supportEmail", &BuildConfig::support_email},
        {"signinLanding", &BuildConfig::signin_landing},
    };
    for (const auto& [key, value] : overrides.items()) {
        bool known = false;
        for (const auto& [name, member] : strings) {
            if (key != name) continue;
            if (!value.is_string()) return fail("build configuration: " + key + " must be a string");
            config.*member = value.get<std::string>();
            known = true;
        }
        if (key == "updateEndpoints") {
            if (!value.is_array()) return fail("build configuration: updateEndpoints must be an array");
            // The given list replaces the current one instead of extending it: ["a"] over two
            // defaults leaves only "a", and [] leaves none.
            config.update_endpoints.clear();
            for (const auto& endpoint : value) {
                if (!endpoint.is_string()) {
                    return fail("build configuration: updateEndpoints must hold strings");
                }
                config.update_endpoints.push_back(endpoint.get<std::string>());
            }
            known = true;
        }
        if (!known) return fail("build configuration: unknown key " + key);
    }
    return config;
}

}  // namespace nelta
