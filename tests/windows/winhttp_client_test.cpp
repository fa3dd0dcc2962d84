// The HTTP client over WinHTTP against a real server on loopback: a small Winsock server that
// records each request and answers with the bytes a case gives it, so statuses, reason phrases,
// chunked bodies, refusals, time-outs and connection reuse are the system's own behaviour.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/http_client.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Winsock counts WSAStartup calls per process and ends with the matching last WSACleanup, so
// several of these objects can be alive at once, as in the transport failure test.
struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

struct Received {
    std::string head;  // request line and headers
    std::string body;
};

// Answers every request on every connection with `answer` (after `delay`), until destroyed.
class LoopbackServer {
public:
    // The address is zeroed, so the port is 0 and the system picks a free one at bind; getsockname
    // then reads back which one. The thread starts last, when the socket is already listening and
    // all members are set up.
    explicit LoopbackServer(std::string answer, std::chrono::milliseconds delay = 0ms)
        : answer_(std::move(answer)), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        // The port comes back in network byte order and has to be converted before it goes into a
        // URL.
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The accepting thread is joined first, so neither clients_ nor
    // connections_ can grow any more; then the connections are shut down, and only then are their
    // threads joined. A connection thread that is sleeping out its delay is waited for, so this
    // can take up to delay_.
    ~LoopbackServer() {
        stopping_ = true;
        thread_.join();
        ::closesocket(listener_);
        {
            // Idle kept-alive connections end here, not when the client's pool lets them go.
            std::lock_guard lock(mutex_);
            for (const SOCKET client : clients_) ::shutdown(client, SD_BOTH);
        }
        for (auto& t : connections_) t.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int accepted() const { return accepted_; }
    // Gives a copy made under the lock, so a test can read it while connection threads still add
    // requests.
    std::vector<Received> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            // Waits in short steps, so that stopping never depends on a blocked accept waking.
            fd_set ready;
            // select overwrites the set with what is ready, so it has to be filled again on each
            // round.
            FD_ZERO(&ready);
            FD_SET(listener_, &ready);
            timeval step{0, 50000};
            // A result of 0 means that the 50 ms passed and a negative one is an error; either way
            // the loop looks at stopping_ again.
            if (::select(0, &ready, nullptr, nullptr, &step) <= 0) continue;
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            ++accepted_;
            {
                std::lock_guard lock(mutex_);
                // Recorded before its thread starts, and under the lock, because the destructor
                // goes through this list.
                clients_.push_back(client);
            }
            connections_.emplace_back([this, client] { converse(client); });
        }
    }
    // One thread runs this for each connection: it reads a head up to the blank line, then the
    // body, records the request, waits and answers, until the client closes or the server stops.
    // The buffer outlives a round, so bytes of a next request that arrive early are kept.
    void converse(SOCKET client) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const int n = receive(client, chunk, sizeof chunk);
                if (n <= 0) return close(client);
                buffer.append(chunk, n);
            }
            Received request{buffer.substr(0, end), {}};
            size_t length = 0;
            const auto at = request.head.find("Content-Length: ");
            // "Content-Length: " is 16 characters long, so the number starts at + 16, and stoul
            // stops at the line end. For the body {"p_reads":3} this gives 13. Without the header
            // the length stays 0 and no body is read.
            if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
            // Drops the head and the four bytes of the blank line, so the buffer now begins with
            // the body.
            buffer.erase(0, end + 4);
            while (buffer.size() < length) {
                const int n = receive(client, chunk, sizeof chunk);
                if (n <= 0) return close(client);
                buffer.append(chunk, n);
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex_);
                // Recorded before the answer is sent, so a test that has received its answer finds
                // the request in requests().
                requests_.push_back(request);
            }
            // The wait falls between recording and answering; to the client this is a server that
            // accepted the request and stays silent.
            std::this_thread::sleep_for(delay_);
            ::send(client, answer_.data(), static_cast<int>(answer_.size()), 0);
        }
    }
    // recv in short waits, ending (0) once the server stops: a kept-alive connection is idle
    // for as long as the client's pool keeps it.
    int receive(SOCKET client, char* buffer, int size) {
        while (!stopping_) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(client, &ready);
            timeval step{0, 50000};
            // recv is called only when select reports the socket ready, so an idle connection does
            // not hold the thread in it. What recv returns is passed on: 0 for a closed
            // connection, negative for an error, and converse ends on both.
            if (::select(0, &ready, nullptr, nullptr, &step) > 0) return ::recv(client, buffer, size, 0);
        }
        return 0;
    }
    static void close(SOCKET client) { ::closesocket(client); }

    // Declared first, so Winsock is started before the constructor makes its socket and is ended
    // after the destructor has closed it.
    Winsock winsock_;
    std::string answer_;
    std::chrono::milliseconds delay_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;
    // Guards requests_ and clients_. connections_ needs no lock: only the accepting thread adds to
    // it, and the destructor reads it after joining that thread.
    std::mutex mutex_;
    std::vector<Received> requests_;
    std::vector<SOCKET> clients_;
};

TEST(WinHttpClient, SendsMethodPathHeadersAndBodyAndReadsTheWholeAnswer) {
    // The answer has a phrase that is not the standard one for 201 and extra spaces around the
    // second header's value. The phrase has to come through as sent, the value without its spaces.
    LoopbackServer server(
        "HTTP/1.1 201 Made It\r\nContent-Length: 5\r\nX-First: one\r\nX-Second:  two  \r\n\r\nhello");
    HttpRequest request;
    // Given in lower case on purpose; the request line checked below must say POST.
    request.method = "post";
    request.url = server.url("/rest/v1/rpc/heartbeat?x=1");
    request.headers = {{"apikey", "anon"}, {"Content-Type", "application/json"}};
    request.body = R"({"p_reads":3})";
    request.timeout = 5s;
    const auto response = HttpClient().send(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->reason, "Made It");
    EXPECT_EQ(response->body, "hello");
    // Header names are looked up without regard to case, here in lower and in upper case against
    // the mixed case that was sent.
    EXPECT_EQ(response->header("x-first"), "one");
    EXPECT_EQ(response->header("X-SECOND"), "two");
    const auto received = server.requests();
    // Exactly one request: a hidden retry by the client would show here.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].head.rfind("POST /rest/v1/rpc/heartbeat?x=1 HTTP/1.1\r\n", 0), 0u) << received[0].head;
    EXPECT_NE(received[0].head.find("apikey: anon"), std::string::npos);
    EXPECT_NE(received[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(received[0].body, R"({"p_reads":3})");
}

TEST(WinHttpClient, AStatusWithoutAPhraseGetsTheStandardOneAndAnyStatusIsAnAnswer) {
    // The status line ends after "429 " without a phrase, so the text expected below has to be
    // supplied on the client's side.
    LoopbackServer server("HTTP/1.1 429 \r\nContent-Length: 2\r\n\r\n{}");
    const auto response = HttpClient().send({"GET", server.url("/auth/v1/otp"), {}, "", 5s});
    // ok() says that an answer arrived, not that its status means success.
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 429);
    EXPECT_EQ(response->reason, "Too Many Requests");
    EXPECT_EQ(response->body, "{}");
}

TEST(WinHttpClient, StreamsAChunkedBodyAfterTheHead) {
    // The chunk sizes are 6, 2 and 8 bytes, 16 in all. The first JSON line is split across two
    // chunks, so the receiver must not take chunk borders for line borders.
    LoopbackServer server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\n{\"a\":1\r\n2\r\n}\n\r\n8\r\n{\"b\":2}\n\r\n0\r\n\r\n");
    std::vector<std::string> events;
    std::string streamed;
    const auto response = HttpClient().send_streaming(
        {"GET", server.url("/functions/v1/tts"), {}, "", 5s},
        [&](std::string_view chunk) {
            // How many pieces arrive depends on timing, so pieces in a row are noted as one
            // "chunk". The list then shows only the order: a head arriving late or twice would
            // change it.
            if (events.empty() || events.back() != "chunk") events.push_back("chunk");
            streamed += chunk;
            return true;
        },
        [&](const HttpResponse& head) { events.push_back("head " + std::to_string(head.status)); });
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(streamed, "{\"a\":1}\n{\"b\":2}\n");
    // What went to the receiver is not also collected in the body.
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "chunk"}));
}

TEST(WinHttpClient, AReceiverThatStopsEndsTheCallWithAnError) {
    LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    // The server's answer is complete and has status 200; the error comes only from the receiver
    // returning false.
    const auto response = HttpClient().send_streaming({"GET", server.url("/"), {}, "", 5s},
                                                      [](std::string_view) { return false; });
    EXPECT_FALSE(response.ok());
}

TEST(WinHttpClient, TransportFailuresReadAsSentences) {
    // No LoopbackServer exists yet at this point, so the test has to start Winsock itself for the
    // socket below.
    Winsock winsock;
    // A port that was just free: nothing listens there.
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    // The system chose this port at bind. The socket never listens and is closed before the
    // request, so the connection is refused.
    const int port = ntohs(address.sin_port);
    ::closesocket(probe);
    const auto refused =
        HttpClient().send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "", 5s});
    ASSERT_FALSE(refused.ok());
    // The sentence has to name the port, so that a reader can tell which address was refused.
    EXPECT_NE(refused.error().find(std::to_string(port)), std::string::npos) << refused.error();

    // The server answers after 3 seconds while the client gives up after 300 ms, which leaves a
    // wide margin on a slow machine.
    LoopbackServer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 3s);
    const auto late = HttpClient().send({"GET", slow.url("/"), {}, "", 300ms});
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();

    // An unsupported scheme, a text without a scheme and an empty string must each come back as an
    // error with some wording; which wording is left open.
    for (const char* url : {"ftp://127.0.0.1/", "not a url", ""}) {
        const auto rejected = HttpClient().send({"GET", url, {}, "", 1s});
        ASSERT_FALSE(rejected.ok()) << url;
        EXPECT_FALSE(rejected.error().empty()) << url;
    }
}

TEST(WinHttpClient, APooledClientReusesItsConnection) {
    LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const HttpClient pooled = HttpClient::pooled();
    ASSERT_TRUE(pooled.is_pooled());
    // The answer states its length, so the client knows where the body ends and can keep the
    // connection open for the next round.
    for (int i = 0; i < 3; ++i) {
        const auto response = pooled.send({"GET", server.url("/pooled"), {}, "", 5s});
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->body, "ok");
    }
    // accepted() counts connections and not requests: three requests over one connection give 1,
    // while a new connection for each would give 3.
    EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace nelta
