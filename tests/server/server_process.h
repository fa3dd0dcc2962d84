// A nelta-server process for one test (or one benchmark run): a fresh data directory, a free
// port, its standard output read line by line (the codes it prints) and its log in a file.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/http_client.h"
#include "util/json.h"

namespace nelta::server::testing {

class ServerProcess {
public:
    // Starts `binary` with --port 0 (and `extra` options) and waits for its listening line
    // (throws if it never comes).
    ServerProcess(std::string binary, std::string anon_key = "test-anon-key",
                  std::vector<std::string> extra = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::string& anon_key() const { return anon_key_; }

    // The service's log (standard error) so far.
    std::string log() const;
    // Waits for the next code printed for `email` (codes already returned are skipped).
    std::string next_code(const std::string& email);

    // Runs "nelta-server admin ARGS --data-dir DIR"; its standard output, or nullopt on failure.
    std::optional<std::string> admin(const std::vector<std::string>& args) const;

    // Requests with the "apikey" header (and a bearer token when given).
    HttpResponse post(const std::string& path, const Json& body, const std::string& bearer = "") const;
    HttpResponse post_raw(const std::string& path, const std::string& body,
                          const std::string& bearer = "", bool with_key = true) const;
    HttpResponse get(const std::string& path, const std::string& bearer = "", bool with_key = true) const;
    HttpResponse put(const std::string& path, const Json& body, const std::string& bearer) const;

    // Code sign-in; the token answer.
    Json sign_in(const std::string& email);

private:
    HttpResponse send(HttpRequest request) const;

    std::string binary_;
    std::string anon_key_;
    std::filesystem::path root_;
    std::filesystem::path data_dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<size_t> consumed_;  // indexes of code lines already handed out
    bool closed_ = false;
};

HttpRequest make_request(std::string method, std::string url, std::string body = "");

// Parses a body as JSON (discarded value when it is not JSON).
Json body_json(const HttpResponse& response);

}  // namespace nelta::server::testing
