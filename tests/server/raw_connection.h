// One loopback connection speaking HTTP by hand, for what an HTTP library would not send: bodies
// in odd encodings, heads a line at a time, connections dropped mid-answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace nelta::server::testing {

using Clock = std::chrono::steady_clock;

class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // Sends what `next` produces (an empty piece ends the body) while reading whatever the service
    // answers; stops sending once an answer has begun or the service has stopped listening, and
    // returns the answer received within `limit`.
    std::string exchange(const std::function<std::string()>& next, std::chrono::milliseconds limit) {
        std::string pending = next();
        size_t offset = 0;
        std::string answer;
        const auto until = Clock::now() + limit;
        bool sending = true;
        while (Clock::now() < until) {
            if (sending && offset == pending.size()) {
                pending = next();
                offset = 0;
                sending = !pending.empty();
            }
            pollfd entry{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answer.append(buffer, static_cast<size_t>(n));
                sending = false;
                if (answer.find("\r\n\r\n") != std::string::npos && complete(answer)) break;
                continue;
            }
            if (entry.revents & POLLOUT) {
                const ssize_t n = ::send(fd_, pending.data() + offset, pending.size() - offset,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) sending = false;
                if (n > 0) offset += static_cast<size_t>(n);
            }
        }
        return answer;
    }

    // Reads until `marker` has arrived (or the limit passes); what arrived.
    std::string read_until(const std::string& marker, std::chrono::milliseconds limit) {
        std::string received;
        const auto until = Clock::now() + limit;
        while (received.find(marker) == std::string::npos && Clock::now() < until) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        return received;
    }

    // Sends one piece; false once the service has closed the connection.
    bool send(const std::string& bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0) return true;
        char buffer[4096];
        return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
    }

private:
    // Whether the answer's head and its declared body have all arrived.
    static bool complete(const std::string& answer) {
        const size_t head_end = answer.find("\r\n\r\n") + 4;
        const size_t length_at = answer.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head_end) return true;
        return answer.size() - head_end >= std::stoul(answer.substr(length_at + 16));
    }

    int fd_;
    bool connected_ = false;
};

}  // namespace nelta::server::testing
