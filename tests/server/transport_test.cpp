// The service against clients that misbehave on the wire: bodies that only grow once they are
// de-chunked or inflated, bodies past a route's bound, and clients that send their request a
// line at a time and never finish.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.h"
#include "server_fixture.h"
#include "core/backend_routes.h"

namespace nelta::server::testing {
namespace {

using namespace std::chrono_literals;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string gzip_of(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

class TransportTest : public ServerTest {
protected:
    std::string head(const std::string& path, const std::string& extra) const {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + server->anon_key() +
               "\r\nContent-Type: application/json\r\n" + extra + "\r\n";
    }
};

// The bound holds for the bytes a handler would see: a chunked body has no length to check in
// advance, and a small compressed body can inflate to hundreds of megabytes.
TEST_F(TransportTest, BodiesAreBoundedAfterDechunkingAndInflating) {
    const std::string token = signed_in("reader@example.com");
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    {
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.connected());
        int chunks = 0;
        const std::string piece(64 * 1024, ' ');
        const std::string answer = connection.exchange(
            [&]() -> std::string {
                if (chunks++ == 0) return head(backend_routes::kSpeech, auth + "Transfer-Encoding: chunked\r\n");
                if (chunks > 480) return "";  // 30 MiB
                return "10000\r\n" + piece + "\r\n";
            },
            30s);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large") << answer.substr(0, 300);
        EXPECT_NE(answer.find("The request body is too large."), std::string::npos);
    }
    {
        const std::string bomb = gzip_of(std::string(256u << 20, ' '));  // 256 MiB as about 256 KiB
        ASSERT_LT(bomb.size(), 1u << 20);
        RawConnection connection(server->port());
        bool sent = false;
        const std::string answer = connection.exchange(
            [&]() -> std::string {
                if (sent) return "";
                sent = true;
                return head(backend_routes::kSpeech, auth + "Content-Encoding: gzip\r\nContent-Length: " +
                                                      std::to_string(bomb.size()) + "\r\n") +
                       bomb;
            },
            30s);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large") << answer.substr(0, 300);
    }
    // Each route has its own bound: a sign-in code of a megabyte is too large, not "not JSON".
    const auto huge_code = server->post(
        backend_routes::kVerify,
        Json{{"type", "email"}, {"email", "reader@example.com"}, {"token", std::string(1 << 20, '1')}});
    EXPECT_EQ(huge_code.status, 413);
    EXPECT_EQ(body_json(huge_code).value("message", ""), "The request body is too large.");
    // Nothing above cost the service its life or its other clients.
    EXPECT_EQ(server->post(backend_routes::kMyAccount, Json::object(), token).status, 200);
}

// Clients that trickle their request head, one line now and then, are cut off once the head's
// deadline passes, and while they are connected everyone else is served.
TEST_F(TransportTest, SlowClientsNeitherHoldTheirConnectionsNorStallOthers) {
    constexpr int kSlowClients = 12;  // more than a small fixed pool of threads would serve
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("GET " + std::string(backend_routes::kUser) + " HTTP/1.1\r\n"));
    }
    std::this_thread::sleep_for(300ms);  // let the service take them all up
    const auto answered = server->get(backend_routes::kUser);
    EXPECT_EQ(answered.status, 401) << "a normal request while slow clients are connected";

    // Each keeps sending a header line every 250 ms, far more often than any pause limit.
    std::vector<bool> open(kSlowClients, true);
    const auto until = Clock::now() + 30s;
    int line = 0;
    while (Clock::now() < until && std::find(open.begin(), open.end(), true) != open.end()) {
        std::this_thread::sleep_for(250ms);
        ++line;
        for (int i = 0; i < kSlowClients; ++i)
            if (open[i]) open[i] = slow[i]->send("X-Line-" + std::to_string(line) + ": yes\r\n");
    }
    for (int i = 0; i < kSlowClients; ++i) EXPECT_FALSE(open[i]) << "slow client " << i << " still connected";
}

// Words are charged when a stream starts, so that an exhausted allowance is refused at once; a
// client that leaves early gets back the words of the pieces it never received.
TEST_F(TransportTest, AClientThatLeavesAStreamPaysForWhatItReceived) {
    const std::string token = signed_in("reader@example.com");
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "This is sentence number " + std::to_string(i) + " of a long text that keeps the speech going. ";
    const std::string body = Json{{"text", text}, {"languageCode", "en"}, {"stream", true}}.dump();
    {
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.send(head(backend_routes::kSpeech, "Authorization: Bearer " + token +
                                                                  "\r\nContent-Length: " +
                                                                  std::to_string(body.size()) + "\r\n") +
                                    body));
        const std::string first = connection.read_until("}\n", 30s);
        ASSERT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first.substr(0, 200);
    }  // gone after the first piece
    const auto used = [&] {
        return body_json(server->post(backend_routes::kMyAccount, Json::object(), token)).value("words_used", -1);
    };
    const int64_t total = 40 * 14;  // fourteen words a sentence
    const auto until = Clock::now() + 30s;
    while (used() == total && Clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_GT(used(), 0);
    EXPECT_LT(used(), total / 2) << "most of the text was never delivered";
    EXPECT_NE(server->log().find("words not billed"), std::string::npos);
}

}  // namespace
}  // namespace nelta::server::testing
