// nelta-server under load and abuse at once, on loopback: concurrent speech requests from many
// clients while a handful of slow clients trickle their request heads, and a probe that keeps
// asking for something small. Prints throughput, p50/p95 of the speech requests and the probe's
// worst wait (a normal request should be served within a second throughout). Asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/timed.h"
#include "core/backend_routes.h"
#include "raw_connection.h"
#include "server_process.h"

using nelta::Json;
using nelta::server::testing::RawConnection;
using nelta::server::testing::ServerProcess;

namespace {

// With 100 requests each, 16 clients send 1600 speech requests in total.
constexpr int kSpeechClients = 16;
constexpr int kRequestsPerClient = 100;  // long enough for the slow clients to be cut off
constexpr int kSlowClients = 6;

// Picks an existing value without interpolating: for 10 values, 0.5 gives index 5, the sixth
// smallest. The min keeps a fraction of 1.0 inside the list, turning index 10 into 9. The list is
// taken by value, so sorting leaves the caller's order alone; an empty list gives 0.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[at];
}

// The number n becomes part of the text, so requests with different numbers ask for different
// speech.
nelta::HttpRequest speech_request(const ServerProcess& server, const std::string& token, int n) {
    const Json body{{"text", "Request " + std::to_string(n) +
                                 " asks for a short sentence of speech, about twelve words long."},
                    {"languageCode", "en"},
                    {"stream", false}};
    nelta::HttpRequest request =
        nelta::server::testing::make_request("POST", server.url(nelta::backend_routes::kSpeech), body.dump());
    request.headers = {{"apikey", server.anon_key()},
                       {"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"}};
    return request;
}

// Creates the user first, since the refresh token is minted for that account, then trades that
// token for an access token. An empty result means that some step failed, and main stops on it.
std::string sign_in(ServerProcess& server) {
    if (!server.admin({"create-user", "load@example.com", "--plan", "pro"})) return "";
    const auto minted = server.admin({"refresh-token", "load@example.com"});
    const std::string refresh = minted ? minted->substr(0, minted->find('\n')) : "";
    const auto session =
        server.post(nelta::backend_routes::token_grant("refresh_token"), {{"refresh_token", refresh}});
    const Json tokens = nelta::server::testing::body_json(session);
    return session.status == 200 ? tokens.value("access_token", "") : "";
}

}  // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    ServerProcess server(NELTA_SERVER_PATH, "bench-anon-key");
    const std::string token = sign_in(server);
    if (token.empty()) {
        std::fprintf(stderr, "service load: could not sign in\n");
        return 1;
    }
    (void)nelta::HttpClient().send(speech_request(server, token, 0));  // loads the voice

    // Set by main and read by the slow clients and the probe while they run, so it has to be
    // atomic.
    std::atomic<bool> finished{false};

    // Slow clients: a header line a second, never the blank line that ends the head; each one
    // reconnects when the service cuts it off.
    std::atomic<int> cut_off{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.emplace_back([&] {
            auto connection = std::make_unique<RawConnection>(server.port());
            (void)connection->send("POST " + std::string(nelta::backend_routes::kSpeech) + " HTTP/1.1\r\n");
            for (int line = 0; !finished; ++line) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (line % 4 != 3) continue;
                // A cut-off is noticed only when a send fails, so it is counted some time after it
                // happened, and one that follows the last send is not counted.
                if (!connection->send("X-Slow-" + std::to_string(line) + ": yes\r\n")) {
                    ++cut_off;
                    connection = std::make_unique<RawConnection>(server.port());
                    (void)connection->send("POST " + std::string(nelta::backend_routes::kSpeech) + " HTTP/1.1\r\n");
                }
            }
        });
    }
    // Gives the slow clients time to connect before the probe and the speech load begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The probe: a small request every 200 ms, timed.
    std::vector<double> probe_ms;
    // Only the wait is recorded, whatever the answer was. The pause starts after the answer, so a
    // 50 ms request puts the next one 250 ms after it began. probe_ms needs no lock: this thread
    // alone fills it, and main reads it after the join.
    std::thread probe([&] {
        while (!finished) {
            const auto started = Clock::now();
            (void)server.get(nelta::backend_routes::kUser);
            probe_ms.push_back(nelta::bench::ms_since(started));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // Guards speech_ms and failures, which all the speech clients update.
    std::mutex mutex;
    std::vector<double> speech_ms;
    int failures = 0;
    const auto load_started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kSpeechClients; ++c) {
        // c is captured by value because the loop changes it while the threads are starting; the
        // rest is shared by reference and outlives the joins below.
        clients.emplace_back([&, c] {
            const nelta::HttpClient client;
            for (int r = 0; r < kRequestsPerClient; ++r) {
                const auto started = Clock::now();
                // Client 3's request 7 gets number 307. The numbers stay distinct only while a
                // client sends at most 100 requests.
                const auto answer = client.send(speech_request(server, token, c * 100 + r));
                // Taken before the lock, so waiting for another client to store its figure does
                // not count as latency.
                const double took = nelta::bench::ms_since(started);
                std::lock_guard lock(mutex);
                // Failed requests are only counted; their times stay out of the percentiles.
                if (answer && answer->status == 200) speech_ms.push_back(took);
                else ++failures;
            }
        });
    }
    // The speech clients are joined first, so the probe and the slow clients keep running for the
    // whole load. The time is taken before those are stopped, which keeps their last sleeps out of
    // the throughput.
    for (auto& client : clients) client.join();
    const double load_seconds = nelta::bench::ms_since(load_started) / 1000;
    // Must come before the two joins below, which would otherwise wait forever on loops that end
    // only through this flag.
    finished = true;
    probe.join();
    for (auto& thread : slow) thread.join();

    // max_element on an empty list returns its end, which must not be dereferenced.
    const double worst_probe = probe_ms.empty() ? 0 : *std::max_element(probe_ms.begin(), probe_ms.end());
    std::printf("nelta-server under load: %d clients x %d speech requests, %d slow clients\n",
                kSpeechClients, kRequestsPerClient, kSlowClients);
    // Only served requests count towards throughput: 1500 served in 30 s gives 50.0 requests/s,
    // even if 100 more failed in that time.
    std::printf("  throughput       %6.1f requests/s (%zu served, %d failed, %.1f s)\n",
                speech_ms.size() / load_seconds, speech_ms.size(), failures, load_seconds);
    std::printf("  speech latency   p50 %6.1f ms  p95 %6.1f ms\n", percentile(speech_ms, 0.5),
                percentile(speech_ms, 0.95));
    std::printf("  probe            p50 %6.1f ms  worst %6.1f ms over %zu requests (%s)\n",
                percentile(probe_ms, 0.5), worst_probe, probe_ms.size(),
                worst_probe <= 1000 ? "all served within 1 s" : "SOME WAITED LONGER THAN 1 s");
    std::printf("  slow clients cut off by the head deadline: %d\n", cut_off.load());
    return 0;
}
