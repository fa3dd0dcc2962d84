// Small pieces shared by the route handlers: the answer shapes of each endpoint family, reading
// JSON bodies and headers.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/json.h"

namespace nelta::server {

// Largest JSON body the API endpoints read; recognition images may be larger (see service.cpp).
inline constexpr size_t kMaxJsonBody = 256 * 1024;

void send_json(httplib::Response& res, int status, const Json& body);
// Authentication service: {"code", "error_code", "msg"}.
void auth_error(httplib::Response& res, int status, const std::string& error_code,
                const std::string& msg);
// Server functions: {"error", "message"}.
void function_error(httplib::Response& res, int status, const std::string& error,
                    const std::string& message);
// Database procedures: {"code", "message", "details", "hint"}.
void rest_error(httplib::Response& res, int status, const std::string& code,
                const std::string& message);

// The body as a JSON object, or nullopt (not JSON, nested too deeply, not an object, too large).
std::optional<Json> json_object(const httplib::Request& req, size_t max_bytes = kMaxJsonBody);

// Answers with the file at `path` as `content_type`, streamed from the disk a piece at a time
// (model files and update artefacts are tens of megabytes), its length announced as the file has
// it when opened; 404 {"message": "No such file."} when it cannot be opened. A file cut short while
// it is sent ends the connection rather than sending a wrong length.
void send_file(httplib::Response& res, const std::filesystem::path& path, const std::string& content_type);

// The value of a string key, or nullopt when absent or not a string.
std::optional<std::string> string_field(const Json& object, const char* key);

// The token of an "Authorization: Bearer …" header, or "".
std::string bearer_token(const httplib::Request& req);

// Fields of an application/x-www-form-urlencoded body.
std::map<std::string, std::string> form_fields(const std::string& body);

// Trimmed and lower-cased; nullopt unless it looks like an address (an "@", under 255 bytes,
// no white space or control characters).
std::optional<std::string> normalize_email(const std::string& text);

// Text for HTML: &, <, >, " and ' escaped.
std::string html_escape(const std::string& text);

}  // namespace nelta::server
