/*
 * Runs the real service binary as a child process in a temporary directory and talks to it over
 * HTTP. The constructor starts the child, and a reader thread gathers its standard output line by
 * line under a mutex. The first line tells the port, which all requests then use; later lines
 * carry the sign-in codes that next_code() waits for. Standard error goes to a file that log()
 * reads, so codes printed for the tests stay apart from the log.
 */
#include "server_process.h"
#include "core/backend_routes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nelta::server::testing {

using namespace std::chrono_literals;

ServerProcess::ServerProcess(std::string binary, std::string anon_key, std::vector<std::string> extra)
    : binary_(std::move(binary)), anon_key_(std::move(anon_key)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nelta-server-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    data_dir_ = root_ / "data";

    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the programs started from here. The
    // copy dup2 makes as standard output does not have the flag, so the service keeps that one
    // alone.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string log_path = (root_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        const std::string dir = data_dir_.string();
        // Port 0 lets the system pick a free port, so services can run side by side.
        std::vector<std::string> args{binary_, "--port", "0", "--data-dir", dir, "--anon-key", anon_key_};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of `args`, which must not change from here until
        // execv.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(binary_.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The thread owns the read end and closes it. Its loop ends when no process holds the write
    // end any more, which is why the parent has just closed its own copy.
    reader_ = std::thread([this, fd = out[0]] {
        // A read may stop in the middle of a line: after "ab\ncd" the line "ab" is stored and "cd"
        // waits here for the rest.
        std::string pending;
        std::array<char, 4096> buffer;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            pending.append(buffer.data(), static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        // Wakes those who wait for a line, so a service that has died does not cost them their
        // whole time limit.
        closed_ = true;
        changed_.notify_all();
    });

    std::unique_lock lock(mutex_);
    const std::string marker = "nelta-server listening on http://127.0.0.1:";
    const bool ready = changed_.wait_for(lock, 20s, [&] {
        return closed_ || (!lines_.empty() && lines_.front().rfind(marker, 0) == 0);
    });
    // The wait also succeeds when the output has closed, so the first line is checked again before
    // it is trusted to hold a port.
    if (!ready || lines_.empty() || lines_.front().rfind(marker, 0) != 0) {
        lock.unlock();
        throw std::runtime_error("nelta-server did not start: " + log());
    }
    // The marker ends in the colon before the port, and stoi stops at the first character that is
    // not a digit.
    port_ = std::stoi(lines_.front().substr(marker.size()));
}

// The order matters: the child's end closes the pipe, that lets the reader finish, and only then
// can the thread be joined and the directory removed.
ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    // With an error code remove_all reports a failed removal instead of throwing from a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string ServerProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads the file afresh on each call, so it shows what the service has written up to now.
std::string ServerProcess::log() const {
    std::ifstream in(root_ / "server.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hands out each printed code once, the oldest first, so two sign-ins by one address get their
// codes in order. The result is empty if none arrives within ten seconds or the output closes.
std::string ServerProcess::next_code(const std::string& email) {
    const std::string prefix = "code for " + email + " (";
    std::unique_lock lock(mutex_);
    std::string code;
    // The condition also does the work: it runs under the lock, marks the line as used and takes
    // the code. wait_for does not call it again once it has returned true.
    changed_.wait_for(lock, 10s, [&] {
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].rfind(prefix, 0) != 0) continue;
            if (std::find(consumed_.begin(), consumed_.end(), i) != consumed_.end()) continue;
            consumed_.push_back(i);
            // The code is the last six characters of the line. The prefix alone is longer than
            // that, so the subtraction cannot wrap.
            code = lines_[i].substr(lines_[i].size() - 6);
            return true;
        }
        return closed_;
    });
    return code;
}

// Runs an admin command on the same data directory while the service is up and returns what it
// printed. The single quotes carry spaces through the shell, so an argument must not contain one
// itself.
std::optional<std::string> ServerProcess::admin(const std::vector<std::string>& args) const {
    std::string command = "'" + binary_ + "' admin";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " --data-dir '" + data_dir_.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // Zero means a normal exit with code 0; any other end gives no value, even if something was
    // printed.
    if (status != 0) return std::nullopt;
    return output;
}

// An error status such as 401 comes back as an ordinary response for the test to check; only a
// request that got no response throws.
HttpResponse ServerProcess::send(HttpRequest request) const {
    request.timeout = 60s;
    auto response = HttpClient().send(request);
    if (!response) throw std::runtime_error("request failed: " + response.error());
    return std::move(response).value();
}

// Sends the body untouched, so a test can post text that is not JSON. The key and the bearer token
// can each be left out to try a request without them.
HttpResponse ServerProcess::post_raw(const std::string& path, const std::string& body,
                                     const std::string& bearer, bool with_key) const {
    HttpRequest request = make_request("POST", url(path), body);
    request.headers.emplace_back("Content-Type", "application/json");
    if (with_key) request.headers.emplace_back("apikey", anon_key_);
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    return send(std::move(request));
}

HttpResponse ServerProcess::post(const std::string& path, const Json& body,
                                 const std::string& bearer) const {
    return post_raw(path, body.dump(), bearer);
}

HttpResponse ServerProcess::get(const std::string& path, const std::string& bearer,
                                bool with_key) const {
    HttpRequest request = make_request("GET", url(path));
    if (with_key) request.headers.emplace_back("apikey", anon_key_);
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    return send(std::move(request));
}

HttpResponse ServerProcess::put(const std::string& path, const Json& body,
                                const std::string& bearer) const {
    HttpRequest request = make_request("PUT", url(path), body.dump());
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("apikey", anon_key_);
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
    return send(std::move(request));
}

// Goes the way a user does: asks for a code, reads it from the service's output and trades it for
// tokens. If no code arrives, an empty one is sent and a refusal throws here.
Json ServerProcess::sign_in(const std::string& email) {
    const auto sent = post(backend_routes::kOtp, Json{{"email", email}, {"create_user", true}});
    if (sent.status != 200) throw std::runtime_error("otp refused: " + sent.body);
    const auto verified = post(backend_routes::kVerify,
                               Json{{"type", "email"}, {"email", email}, {"token", next_code(email)}});
    if (verified.status != 200) throw std::runtime_error("verify refused: " + verified.body);
    return body_json(verified);
}

HttpRequest make_request(std::string method, std::string url, std::string body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
}

// Without exceptions a body that is not JSON gives a discarded value, for which is_object() and
// the like are false.
Json body_json(const HttpResponse& response) { return Json::parse(response.body, nullptr, false); }

}  // namespace nelta::server::testing
