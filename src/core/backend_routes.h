// The backend's endpoints by path: the one list that the program's clients, the local service
// answering them and the tests of both share, so that a path cannot drift on one side.
#pragma once

#include <string>
#include <string_view>

namespace nelta::backend_routes {

// The authentication service.
inline constexpr const char* kOtp = "/auth/v1/otp";
inline constexpr const char* kVerify = "/auth/v1/verify";
inline constexpr const char* kToken = "/auth/v1/token";
inline constexpr const char* kLogout = "/auth/v1/logout";
inline constexpr const char* kUser = "/auth/v1/user";
inline constexpr const char* kAuthorize = "/auth/v1/authorize";

// The server functions.
inline constexpr const char* kSpeech = "/functions/v1/tts";
inline constexpr const char* kTranslate = "/functions/v1/translate";
// The language pairs the translation function offers.
inline constexpr const char* kTranslatePairs = "/functions/v1/translate/pairs";
inline constexpr const char* kRecognition = "/functions/v1/ocr";
inline constexpr const char* kDeleteAccount = "/functions/v1/delete_account";

// The database procedures.
inline constexpr const char* kMyAccount = "/rest/v1/rpc/my_account";
inline constexpr const char* kHeartbeat = "/rest/v1/rpc/heartbeat";
inline constexpr const char* kReportError = "/rest/v1/rpc/report_error";

// The token endpoint for one grant: "password", "pkce" or "refresh_token".
inline std::string token_grant(std::string_view grant_type) {
    return std::string(kToken) + "?grant_type=" + std::string(grant_type);
}

// The logout endpoint for one scope: "local" (this session), "others" or "global".
inline std::string logout_scope(std::string_view scope) {
    return std::string(kLogout) + "?scope=" + std::string(scope);
}

}  // namespace nelta::backend_routes
