#include "server/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>


namespace nelta::server {
namespace {

using Clock = std::chrono::steady_clock;

// Chunk sizes and separators around the decoded bytes of a chunked body.
constexpr size_t kChunkFramingAllowance = 64 * 1024;
// How often a connection waiting for its next request checks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};

// Threads are started when a job finds none idle, up to a ceiling; idle ones wait without waking.
class GrowingThreadPool : public httplib::TaskQueue {
public:
    explicit GrowingThreadPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}
    ~GrowingThreadPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < max_threads_)
            threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Jobs queued before the stop still run: each owns an accepted socket to close.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

void endpoint_of(const sockaddr_storage& address, std::string& ip, int& port) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
        port = ntohs(v6.sin6_port);
    }
    ip = text.data();
}

// One connection's bytes, read through a buffer (the request parser reads a byte at a time) and
// under the limits of the request under way: its head and its body each have a deadline and a
// size bound, and no single wait lasts longer than the pause limit.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const ConnectionLimits& limits, std::chrono::milliseconds write_timeout)
        : sock_(sock), limits_(limits), write_timeout_(write_timeout) {}

    void begin_request() {
        in_head_ = true;
        taken_ = 0;
        deadline_ = Clock::now() + limits_.head_deadline;
    }
    void head_complete() {
        in_head_ = false;
        taken_ = 0;
        deadline_ = Clock::now() + limits_.body_deadline;
    }
    bool has_buffered() const { return start_ < end_; }
    bool in_head() const { return in_head_; }
    // After a refusal that left part of a body unread: no further request on this connection.
    void close_after_answer() { closing_ = true; }
    bool closing() const { return closing_; }

    bool is_readable() const override { return has_buffered() || wait_for(POLLIN, read_wait()); }
    bool is_writable() const override { return wait_for(POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        const size_t bound = in_head_ ? limits_.max_head_bytes
                                      : limits_.max_body_bytes + kChunkFramingAllowance;
        if (taken_ >= bound) return -1;
        size = std::min(size, bound - taken_);
        if (!has_buffered()) {
            if (!wait_for(POLLIN, read_wait())) return -1;
            const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0) return n;
            start_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - start_);
        std::copy_n(buffer_.data() + start_, n, ptr);
        start_ += n;
        taken_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            endpoint_of(address, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            endpoint_of(address, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    std::chrono::milliseconds read_wait() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), limits_.pause);
    }

    bool wait_for(short events, std::chrono::milliseconds limit) const {
        pollfd entry{sock_, events, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

    socket_t sock_;
    const ConnectionLimits& limits_;
    std::chrono::milliseconds write_timeout_;
    std::array<char, 16 * 1024> buffer_{};
    size_t start_ = 0;
    size_t end_ = 0;
    bool in_head_ = true;
    bool closing_ = false;
    size_t taken_ = 0;  // bytes of the current head or body handed to the parser
    Clock::time_point deadline_ = Clock::now();
};

// Closing with unread input makes the system reset the connection, and a client still sending a
// refused body would lose the answer that says why. So the sending side is closed first and what
// still arrives is read and dropped, for a moment, before the socket is closed.
void close_gently(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::array<char, 16 * 1024> scratch{};
    for (;;) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd entry{sock, POLLIN, 0};
        if (wait.count() <= 0 || ::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) break;
        if (::recv(sock, scratch.data(), scratch.size(), 0) <= 0) break;
    }
    ::close(sock);
}

// The connection whose request this thread is handling, for handlers that must end it.
thread_local ConnectionStream* current_connection = nullptr;

void exclusive_socket_options(socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    new_task_queue = [max = limits_.max_threads] { return new GrowingThreadPool(max); };
    set_payload_max_length(limits_.max_body_bytes);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive).count());
    set_write_timeout(std::chrono::seconds(30));
    set_socket_options(exclusive_socket_options);
}

httplib::Server::HandlerWithContentReader GuardedServer::bounded(Handler handler,
                                                                size_t max_body) const {
    return [handler = std::move(handler), max = std::min(max_body, limits_.max_body_bytes)](
               const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& read_content) {
        std::string body;
        bool too_large = false;
        const bool complete = read_content([&](const char* data, size_t length) {
            if (length > max - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        // A declared length past the bound is refused before anything is read.
        if (too_large || res.status == 413) {
            close_connection_after_answer(res);
            return send_json(res, 413, Json{{"message", "The request body is too large."}});
        }
        if (!complete) return send_json(res, 400, Json{{"message", "The request could not be read."}});
        httplib::Request with_body = req;
        with_body.body = std::move(body);
        handler(with_body, res);
    };
}

void GuardedServer::close_connection_after_answer(httplib::Response& res) {
    res.set_header("Connection", "close");
    if (current_connection) current_connection->close_after_answer();
}

void GuardedServer::get(const std::string& pattern, Handler handler) { Get(pattern, std::move(handler)); }

void GuardedServer::post(const std::string& pattern, Handler handler, size_t max_body) {
    Post(pattern, bounded(std::move(handler), max_body));
}

void GuardedServer::put(const std::string& pattern, Handler handler, size_t max_body) {
    Put(pattern, bounded(std::move(handler), max_body));
}

void GuardedServer::finish_routes() {
    // Without these, a body sent to an unknown path would be read whole before the 404.
    const auto unknown = [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 404, Json{{"message", "No such endpoint."}});
    };
    Post(".*", bounded(unknown, kMaxJsonBody));
    Put(".*", bounded(unknown, kMaxJsonBody));
    Patch(".*", bounded(unknown, kMaxJsonBody));
    Delete(".*", bounded(unknown, kMaxJsonBody));
}

bool GuardedServer::bind_port(const std::string& host, int port) {
    if (!bind_to_port(host, port)) return false;
    ::listen(svr_sock_, SOMAXCONN);
    return true;
}

int GuardedServer::bind_any_port(const std::string& host) {
    const int port = bind_to_any_port(host);
    if (port > 0) ::listen(svr_sock_, SOMAXCONN);
    return port;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    ConnectionStream stream(sock, limits_, std::chrono::seconds(write_timeout_sec_));
    current_connection = &stream;
    bool served = false;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
        // Wait for the next request (a pipelined one may already be buffered), checking now and
        // then whether the server is stopping.
        bool ready = stream.has_buffered();
        for (auto waited = std::chrono::milliseconds(0);
             !ready && waited < limits_.keep_alive && svr_sock_ != INVALID_SOCKET; waited += kStopCheck) {
            pollfd entry{sock, POLLIN, 0};
            ready = ::poll(&entry, 1, static_cast<int>(kStopCheck.count())) > 0;
        }
        if (!ready || svr_sock_ == INVALID_SOCKET) break;
        stream.begin_request();
        bool connection_closed = false;
        served = process_request(stream, count == 1, connection_closed,
                                 [&stream](httplib::Request&) { stream.head_complete(); });
        // A head that never completed (too slow, too large, garbled) ends the connection: what
        // follows it cannot be trusted to start a request.
        if (!served || connection_closed || stream.in_head() || stream.closing()) break;
    }
    current_connection = nullptr;
    close_gently(sock);
    return served;
}

}  // namespace nelta::server
