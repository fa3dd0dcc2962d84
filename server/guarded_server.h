// The HTTP server under the service: httplib's request handling, with connections that a slow,
// endless or oversized client cannot hold. A request's head must arrive within a deadline and its
// body within another, every body is bounded after de-chunking and decompression (413 past the
// bound), a pause inside a request is bounded, and connections are served by a pool that grows
// while all its threads are busy, so a few bad clients never stall the others.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "server/http_util.h"

namespace nelta::server {

struct ConnectionLimits {
    std::chrono::milliseconds head_deadline{10'000};  // request line and headers, all of them
    std::chrono::milliseconds body_deadline{60'000};
    std::chrono::milliseconds pause{10'000};  // longest silence while a request is under way
    std::chrono::milliseconds keep_alive{5'000};
    size_t max_head_bytes = 64 * 1024;
    size_t max_body_bytes = 24 * 1024 * 1024;
    size_t max_threads = 64;
};

// Binds without SO_REUSEPORT, so a second service on a busy port fails instead of sharing it.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);

    // Routes; a body reaches the handler in `req.body`, decoded, and only when it is within
    // `max_body` bytes (413 otherwise); `max_body` is at most the limits' body bound.
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler, size_t max_body = kMaxJsonBody);
    void put(const std::string& pattern, Handler handler, size_t max_body = kMaxJsonBody);
    // Bounds the bodies of requests that match no route too; call after the last route.
    void finish_routes();

    // Binds with a connection backlog for bursts of clients (httplib's own holds five, and a
    // sixth client connecting at once waits a second for the system to retry).
    bool bind_port(const std::string& host, int port);
    int bind_any_port(const std::string& host);

    const ConnectionLimits& limits() const { return limits_; }

    // From a handler: the connection of the request being answered ends after the answer (for a
    // refusal that leaves a body unread, which must not be taken for the next request).
    static void close_connection_after_answer(httplib::Response& res);

private:
    HandlerWithContentReader bounded(Handler handler, size_t max_body) const;
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
};

}  // namespace nelta::server
