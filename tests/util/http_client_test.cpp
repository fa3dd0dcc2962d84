// HttpClient against real peers on loopback: an in-process cpp-httplib server for ordinary
// exchanges, and a raw socket that answers with exact bytes for status-line and header parsing.
#include "util/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Upper bound for any wait a test server does on the client; reaching it means the client
// misbehaved (for example buffered a stream), never that the machine was slow.
constexpr auto kGenerousWait = 10s;

// Runs an httplib server on its own thread for one test. The constructor returns once the server
// is up or after a bounded wait, and the destructor stops it and joins the thread. Handlers run on
// server threads, so a test shares state with them through wait_for() and notify(), which use one
// mutex and one condition variable.
class TestServer {
  public:
    explicit TestServer(const std::function<void(httplib::Server&, TestServer&)>& setup) {
        // The server closes a kept-alive connection after this many requests. The limit has to
        // stay above what the reuse tests send on one connection, or a new port would show up
        // there through the server's doing and not the client's.
        server_.set_keep_alive_max_count(1000);
        // Routes are registered before the listening thread exists, so no request can meet a
        // half-filled table. Handlers may keep the TestServer reference for later, but setup
        // itself can't use url(), because port_ is still -1 here.
        setup(server_, *this);
        // Binding happens on the test's thread, so port_ is set before the server thread starts
        // and url() can read it without a lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 1000 * 5 ms = 5 s for the accept loop. Without this wait a very short test
        // could reach stop() before the server runs, and the join in the destructor would then
        // have nothing to end it.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~TestServer() {
        // Has to come before stop() and join(): a handler still blocked in hold() keeps its worker
        // busy, and the server thread can't finish until that worker does.
        release_held();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // For handlers that must not answer until the test is done with them.
    void hold() {
        std::unique_lock lock(mutex_);
        // The predicate makes a wake-up from notify() harmless, since the handler goes back to
        // waiting unless released_ is set. Nothing resets released_, so a handler that arrives
        // after the release passes straight through.
        changed_.wait_for(lock, kGenerousWait, [&] { return released_; });
    }
    void release_held() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Waits until pred() holds; returns false if it never did.
    bool wait_for(const std::function<bool()>& pred) {
        std::unique_lock lock(mutex_);
        // pred runs with mutex_ held, so it may read whatever notify() changes, but it must not
        // call back into hold(), notify() or wait_for(): the mutex is not recursive.
        return changed_.wait_for(lock, kGenerousWait, pred);
    }
    void notify(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        // Wakes all waiters because they share one condition variable while waiting for different
        // predicates; waking a single one might pick a thread whose condition is still false.
        changed_.notify_all();
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    // Guards released_ and any test state that is changed through notify().
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// Owns one file descriptor and closes it on destruction. Copying is deleted because two owners
// would close the same number twice, possibly hitting a descriptor opened in between. A failed
// socket() or accept() leaves -1, which is kept for the caller to check and is not closed.
class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    // Binds to a free loopback port and returns it.
    int bind_loopback() {
        // Zero-initialised, so sin_port is 0, which asks the kernel to pick a free port.
        // getsockname() then overwrites the structure with the port it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

  private:
    int fd_;
};

// Answers one connection with exactly the given bytes, after reading the request head.
class CannedServer {
  public:
    explicit CannedServer(std::string response) {
        port_ = listener_.bind_loopback();
        ::listen(listener_.fd(), 1);
        // The socket is already listening when the thread starts, so a client can connect before
        // accept() is reached; the backlog holds it. The response is moved into the lambda, which
        // keeps the bytes alive for as long as the thread needs them.
        thread_ = std::thread([this, response = std::move(response)] {
            // Blocks until a client connects. The destructor joins this thread, so a test has to
            // make one connection to every CannedServer it creates.
            Socket connection(::accept(listener_.fd(), nullptr, nullptr));
            if (connection.fd() < 0) return;
            std::string request;
            char buffer[1024];
            // recv() may deliver the head in pieces, even splitting the blank line, so the search
            // covers everything gathered so far. Reading the head first also matters at the end:
            // closing a socket with unread input can reset the connection and lose the answer.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(connection.fd(), buffer, sizeof buffer, 0);
                // Zero means the client closed its side and a negative value is an error; either
                // way no complete request will come.
                if (got <= 0) return;
                request.append(buffer, static_cast<size_t>(got));
            }
            ::send(connection.fd(), response.data(), response.size(), MSG_NOSIGNAL);
        });
    }
    // The join comes before the members are destroyed, so listener_ stays open while the thread
    // may still be using it.
    ~CannedServer() { thread_.join(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    Socket listener_;
    int port_ = -1;
    std::thread thread_;
};

// The common starting point for requests, with no headers or body. Tests for other methods change
// the fields they need and keep the URL and the timeout.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = kGenerousWait;
    return request;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeAnswer) {
    struct Seen {
        std::string method, probe, content_type, body;
    } seen;
    // The handler fills seen on a server thread, and the test reads it only after send() has
    // returned. Because seen is declared before the server, it outlives every handler that refers
    // to it.
    TestServer server([&](httplib::Server& s, TestServer&) {
        s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
            seen = {req.method, req.get_header_value("X-Probe"),
                    req.get_header_value("Content-Type"), req.body};
            res.status = 418;
            res.set_header("X-Reply", "short and stout");
            res.set_content("{\"tea\":true}", "application/json");
        });
    });

    HttpRequest request = get(server.url("/echo"));
    request.method = "POST";
    request.headers = {{"X-Probe", "yes"}, {"Content-Type", "application/json"}};
    request.body = "{\"ask\":1}";
    const auto response = HttpClient().send(request);

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 418);
    EXPECT_EQ(response->reason, "I'm a teapot");
    EXPECT_EQ(response->body, "{\"tea\":true}");
    // Header lookup ignores case: the server sent X-Reply. A header that is absent gives nullopt,
    // which callers can tell from one that is present but empty.
    EXPECT_EQ(response->header("x-REPLY"), "short and stout");
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    EXPECT_EQ(response->header("X-Missing"), std::nullopt);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.probe, "yes");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.body, "{\"ask\":1}");
}

TEST(HttpClient, EachMethodArrivesAsItselfWithItsBody) {
    struct Seen {
        std::string method, body;
        bool has_content_type = false;
    };
    std::mutex mutex;
    Seen seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen = {req.method, req.body, req.has_header("Content-Type")};
        res.set_content("answer", "text/plain");
    };
    TestServer server([&](httplib::Server& s, TestServer&) {
        // There is no separate route for HEAD, since httplib passes HEAD requests to the Get
        // handler with req.method still "HEAD". The handler sets a body there too, but it isn't
        // sent.
        s.Get("/m", record);
        s.Post("/m", record);
        s.Put("/m", record);
        s.Patch("/m", record);
        s.Delete("/m", record);
    });

    struct Case {
        std::string method, body;
        std::string expected_body;  // of the answer: none for HEAD
    };
    // The cases cover a body and no body for POST, and a method in lower case, which has to reach
    // the server as "DELETE".
    const Case cases[] = {
        {"GET", "", "answer"},          {"HEAD", "", ""},
        {"POST", "", "answer"},         {"POST", "payload", "answer"},
        {"PUT", "{\"a\":1}", "answer"}, {"PATCH", "p", "answer"},
        {"DELETE", "", "answer"},       {"delete", "", "answer"},
    };
    const HttpClient client;
    for (const auto& c : cases) {
        HttpRequest request = get(server.url("/m"));
        request.method = c.method;
        request.body = c.body;
        const auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
        EXPECT_EQ(response->status, 200) << c.method;
        EXPECT_EQ(response->body, c.expected_body) << c.method;
        // Taken only after send() has returned: the handler locks the same mutex before answering,
        // so holding it during the call would stall the exchange. It is released at the end of
        // each pass.
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.method, c.method == "delete" ? "DELETE" : c.method);
        EXPECT_EQ(seen.body, c.body) << c.method;
        // No body type is invented when the caller names none (libcurl would say "form").
        EXPECT_FALSE(seen.has_content_type) << c.method;
    }
}

TEST(HttpClient, ParsesStatusLineAndHeadersExactly) {
    struct Case {
        const char* name;
        std::string wire;
        long status;
        std::string reason;
        HttpHeaders headers;
    };
    // Each wire text ends with "Content-Length: 0" in its final response, so the client knows the
    // answer is complete without waiting for a body. In the folded case, "first", a line break and
    // "  second" have to become the single value "first second".
    const Case cases[] = {
        {"reason from the status line, not a table",
         "HTTP/1.1 299 Fine Thanks\r\nContent-Length: 0\r\n\r\n",
         299,
         "Fine Thanks",
         {{"Content-Length", "0"}}},
        {"standard reason when the line has none",
         "HTTP/1.1 401\r\nContent-Length: 0\r\n\r\n",
         401,
         "Unauthorized",
         {{"Content-Length", "0"}}},
        {"unknown status without reason",
         "HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n",
         599,
         "",
         {{"Content-Length", "0"}}},
        {"interim response is replaced by the final one",
         "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
         201,
         "Created",
         {{"Content-Length", "0"}}},
        {"white space around values and folded lines",
         "HTTP/1.1 200 OK\r\nX-Tight:v\r\nX-Pad:  v  \r\nX-Long: first\r\n  second\r\n"
         "Content-Length: 0\r\n\r\n",
         200,
         "OK",
         {{"X-Tight", "v"}, {"X-Pad", "v"}, {"X-Long", "first second"}, {"Content-Length", "0"}}},
        {"repeated header names keep their order",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
         200,
         "OK",
         {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "0"}}},
    };
    for (const auto& c : cases) {
        // A CannedServer answers a single connection, so each case needs its own.
        CannedServer server(c.wire);
        const auto response = HttpClient().send(get(server.url()));
        ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_EQ(response->reason, c.reason) << c.name;
        // Compares the complete headers, so a leftover from an earlier response fails too: in the
        // interim case X-Early must be gone.
        EXPECT_EQ(response->headers, c.headers) << c.name;
    }
}

TEST(HttpClient, StreamsChunksAsTheyArrive) {
    const std::vector<std::string> pieces = {"one|", "two|", "three|"};
    std::string received;  // guarded by the server's lock (see notify)
    // Set on the server thread and checked by the test thread after the call, so that a client
    // that buffers shows up as a clear failure.
    std::atomic<bool> server_waited_in_vain{false};
    TestServer server([&](httplib::Server& s, TestServer& self) {
        s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Stream", "yes");
            res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
                // Running total of bytes sent: 4 after "one|", 8 after "two|" and 14 after
                // "three|". Comparing totals works even if a piece reaches the client split into
                // several chunks.
                std::size_t sent = 0;
                for (const auto& piece : pieces) {
                    sink.write(piece.data(), piece.size());
                    sent += piece.size();
                    // The next piece goes out only once the client has seen this one, so a
                    // client that buffered the body would never get past the first.
                    if (!self.wait_for([&] { return received.size() >= sent; })) {
                        server_waited_in_vain = true;
                    }
                    std::this_thread::sleep_for(2ms);
                }
                sink.done();
                return true;
            });
        });
    });

    int chunk_calls = 0;
    int head_calls = 0;
    bool head_before_chunks = false;
    const auto response = HttpClient().send_streaming(
        get(server.url("/stream")),
        [&](std::string_view chunk) {
            ++chunk_calls;
            // Appends under the server's lock and wakes the provider, which is waiting for
            // received to grow to the total it has sent.
            server.notify([&] { received.append(chunk); });
            return true;
        },
        [&](const HttpResponse& head) {
            ++head_calls;
            // True only if the head callback ran while no chunk had been delivered yet.
            head_before_chunks = chunk_calls == 0;
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("x-stream"), "yes");
        });

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_FALSE(server_waited_in_vain.load());
    EXPECT_EQ(received, "one|two|three|");
    // A lower bound, because each piece waits for the one before it and so can't be merged with
    // it, while the transport is still free to split a piece.
    EXPECT_GE(chunk_calls, 3);
    EXPECT_EQ(head_calls, 1);
    EXPECT_TRUE(head_before_chunks);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->reason, "OK");
    // Streamed data goes to the callback alone; the returned response carries the status and
    // reason but no copy of the body.
    EXPECT_TRUE(response->body.empty());
}

// A 204 answer has no body, so the chunk callback never runs. The head must be reported all the
// same, which a client that announces it with the first chunk would miss.
TEST(HttpClient, StreamingReportsTheHeadOfAnEmptyAnswer) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    });
    int chunk_calls = 0;
    long head_status = 0;
    const auto response = HttpClient().send_streaming(
        get(server.url("/empty")),
        [&](std::string_view) {
            ++chunk_calls;
            return true;
        },
        [&](const HttpResponse& head) { head_status = head.status; });
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(head_status, 204);
    EXPECT_EQ(chunk_calls, 0);
}

TEST(HttpClient, TransportFailuresComeBackAsReadableText) {
    // A bound socket that never listens refuses connections, and nobody else can take its port.
    Socket closed_port;
    const int port = closed_port.bind_loopback();
    ASSERT_GT(port, 0);

    const auto refused = HttpClient().send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused.ok());
    // libcurl's detailed message names the port; its generic code text would not.
    EXPECT_NE(refused.error().find(std::to_string(port)), std::string::npos) << refused.error();

    // libcurl can read file: URLs itself, so the client has to refuse the scheme; otherwise a URL
    // could return the contents of a local file.
    const auto not_http = HttpClient().send(get("file:///etc/hostname"));
    ASSERT_FALSE(not_http.ok());
    EXPECT_FALSE(not_http.error().empty());
}

TEST(HttpClient, TimeOutEndsTheCallWithAnError) {
    TestServer server([](httplib::Server& s, TestServer& self) {
        s.Get("/slow", [&self](const httplib::Request&, httplib::Response& res) {
            // Holds the answer back well past the client's 100 ms. The server's destructor
            // releases the handler, so the test doesn't have to sit out the full wait.
            self.hold();
            res.set_content("late", "text/plain");
        });
    });
    HttpRequest request = get(server.url("/slow"));
    request.timeout = 100ms;
    const auto response = HttpClient().send(request);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
}

TEST(HttpClient, ReturningFalseFromOnChunkAbortsAndTheClientStaysUsable) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                // Runs until the client hangs up (bounded, so a broken client cannot hang us).
                for (int i = 0; i < 5000 && sink.is_writable(); ++i) {
                    if (!sink.write("data;", 5)) break;
                    std::this_thread::sleep_for(1ms);
                }
                sink.done();
                return true;
            });
        });
        s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("fine", "text/plain");
        });
    });

    // Aborting leaves the rest of an endless body on the connection. A pooled client must not send
    // its next request over that connection, or it would read stream data as the answer; the
    // /plain request afterwards checks this.
    for (const bool pooled : {false, true}) {
        const HttpClient client = pooled ? HttpClient::pooled() : HttpClient();
        int chunk_calls = 0;
        const auto aborted =
            client.send_streaming(get(server.url("/endless")), [&](std::string_view) {
                ++chunk_calls;
                return false;
            });
        ASSERT_FALSE(aborted.ok()) << "pooled=" << pooled;
        EXPECT_FALSE(aborted.error().empty());
        // Once the callback has returned false it must not be called again, even if more data has
        // already arrived.
        EXPECT_EQ(chunk_calls, 1);

        const auto after = client.send(get(server.url("/plain")));
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_EQ(after->body, "fine");
    }
}

TEST(HttpClient, ExceptionFromACallbackReachesTheCaller) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("fine", "text/plain");
        });
    });
    const HttpClient client;
    // The callback is reached through libcurl, which is C code and can't be relied on to pass
    // exceptions through. The original type has to reach the caller, not an error result in its
    // place.
    EXPECT_THROW((void)client.send_streaming(
                     get(server.url("/plain")),
                     [](std::string_view) -> bool { throw std::runtime_error("consumer broke"); }),
                 std::runtime_error);
}

TEST(HttpClient, PooledClientReusesOneConnectionFreshClientDoesNot) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Post("/port", [](const httplib::Request& req, httplib::Response& res) {
            // The answer is the client's own port as the server sees it. Requests on one TCP
            // connection share that port, so the number of distinct ports shows how many
            // connections were used.
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
    });
    const HttpClient pooled = HttpClient::pooled();
    std::set<int> pooled_ports;
    for (int i = 0; i < 5; ++i) {
        HttpRequest request = get(server.url("/port"));
        request.method = "POST";
        const auto response = pooled.send(request);
        ASSERT_TRUE(response.ok()) << response.error();
        pooled_ports.insert(std::stoi(response->body));
    }
    EXPECT_EQ(pooled_ports.size(), 1u);

    const HttpClient fresh;
    std::set<int> fresh_ports;
    for (int i = 0; i < 3; ++i) {
        HttpRequest request = get(server.url("/port"));
        request.method = "POST";
        const auto response = fresh.send(request);
        ASSERT_TRUE(response.ok()) << response.error();
        fresh_ports.insert(std::stoi(response->body));
    }
    EXPECT_EQ(fresh_ports.size(), 3u);
}

TEST(HttpClient, PooledClientServesSeveralThreadsAtOnce) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // The answer has the form "port tag", for example "40112 2-5", so one exchange shows
            // both which connection was used and whose request it answers.
            res.set_content(std::to_string(req.remote_port) + " " + req.body, "text/plain");
        });
    });
    const HttpClient client = HttpClient::pooled();
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 8;
    // Guards ports and failures, which all the threads write to.
    std::mutex mutex;
    std::set<std::string> ports;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                HttpRequest request = get(server.url("/echo"));
                request.method = "POST";
                request.body = tag;
                const auto response = client.send(request);
                // Locked after send() so that the calls themselves overlap; taking it earlier
                // would run them one by one and test nothing about concurrent use.
                std::lock_guard lock(mutex);
                if (!response.ok()) {
                    failures.push_back(tag + ": " + response.error());
                    continue;
                }
                const auto space = response->body.find(' ');
                ports.insert(response->body.substr(0, space));
                // Each answer must belong to its own request, whatever connection carried it.
                if (response->body.substr(space + 1) != tag)
                    failures.push_back(tag + " got " + response->body);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Connections are reused: at most one per concurrent caller, far fewer than the 32 calls.
    EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace nelta
