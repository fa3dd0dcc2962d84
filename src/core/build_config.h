// Deployment constants. The build's values are compiled in; tests and the harness override any
// subset from a JSON object so the core talks to loopback peers.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

inline constexpr const char* kProductName = "Nelta";
// What makes this executable one release: its version and the source and key of its updates.
// One small translation unit defines them (core/release.cpp, from the build's settings), so a
// variant of the program that differs only there (the update tests' next version) is a relink.
extern const char* const kAppVersion;
extern const char* const kReleaseUpdateKey;
extern const char* const kReleaseUpdateEndpoints[];  // ends with a null pointer
inline constexpr const char* kBundleId = "com.tarnwick.nelta";

struct BuildConfig {
    std::string backend_url;
    std::string anon_key;
    std::string elevenlabs_api;
    std::string elevenlabs_socket;
    std::string model_registry;
    std::string model_attachments;
    std::vector<std::string> update_endpoints;
    std::string update_key;
    std::string support_email;
    std::string signin_landing;
};

// The values this build was configured with.
BuildConfig default_build_config();

// Overrides the keys present in `overrides` (backendUrl, anonKey, elevenLabsApi,
// elevenLabsSocket, modelRegistry, modelAttachments, updateEndpoints, updateKey, supportEmail,
// signinLanding); fails naming the first unknown or mistyped key.
Result<BuildConfig> apply_build_config_overrides(BuildConfig config, const Json& overrides);

}  // namespace nelta
