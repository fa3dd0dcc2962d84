// HTTP over libcurl: whole or streamed bodies, status with reason phrase, and transport failures
// as plain text (shown to users after "offline: ", so it must read as a sentence, not a code).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nelta {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Limit for the whole exchange, from connecting to the last body byte; 0 = none.
    std::chrono::milliseconds timeout{0};
    // Limit for establishing the connection; 0 = libcurl's default.
    std::chrono::milliseconds connect_timeout{0};
};

struct HttpResponse {
    long status = 0;
    // From the status line; where the protocol has none (HTTP/2) or the server sent none, the
    // standard phrase for the status ("Unauthorized" for 401), or "" for an unknown status.
    std::string reason;
    HttpHeaders headers;  // of the final response, in arrival order
    std::string body;

    // First header with this name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Settings of a pooled client's connections.
struct HttpPoolSettings {
    // How long an idle connection may wait in the pool and still be reused.
    std::chrono::seconds idle_lifetime{118};
    // Interval of TCP keep-alive probes on pooled connections; 0 = off.
    std::chrono::seconds tcp_keepalive{0};
};

// Redirects are not followed. Only http and https URLs are accepted.
//
// Callbacks passed to send_streaming run on the calling thread. They should not throw; if one
// does, the transfer is aborted and the exception is rethrown from send_streaming.
class HttpClient {
  public:
    // Every call opens its own connection and closes it when done.
    HttpClient();
    // One connection cache for the life of the object: a later call reuses an idle connection
    // to the same host. Several threads may call at once; each concurrent call gets its own
    // connection. DNS answers and TLS sessions are shared too.
    static HttpClient pooled(HttpPoolSettings settings = {});

    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    bool is_pooled() const { return pool_ != nullptr; }

    // Sends the request and reads the whole body. Any status counts as an answer; only a
    // transport failure (refused, DNS, time-out, TLS) is an error.
    Result<HttpResponse> send(const HttpRequest& request) const;

    // Like send, but body chunks go to on_chunk as they arrive (return false to abort, which ends
    // the call with an error) and the returned response has an empty body. on_head is called
    // once with status, reason and headers before the first chunk (also when the body is empty).
    Result<HttpResponse> send_streaming(
        const HttpRequest& request, const std::function<bool(std::string_view chunk)>& on_chunk,
        const std::function<void(const HttpResponse& head)>& on_head = {}) const;

  private:
    class Pool;
    explicit HttpClient(std::unique_ptr<Pool> pool);

    std::unique_ptr<Pool> pool_;  // null: a fresh connection per call
};

// The standard reason phrase for a status code, or "" when there is none.
std::string_view standard_reason_phrase(long status);

}  // namespace nelta
