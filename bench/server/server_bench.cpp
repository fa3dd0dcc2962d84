// Streamed speech from a fresh nelta-server on loopback, for the three sample texts of the
// speech benchmark: the median of 10 requests for the first piece line and for the whole answer.
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timed.h"
#include "core/backend_routes.h"
#include "server_process.h"

using nelta::Json;
using nelta::server::testing::ServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

using nelta::bench::median;

// Both times count from just before the request is sent. first_ms stays 0 when no newline ever
// arrives, so the caller reads the times only when ok is true.
struct Timing {
    double first_ms = 0;
    double total_ms = 0;
    bool ok = false;
};

// Collects the whole answer in one buffer while it arrives, noting the time at which the first
// complete line is in it.
Timing stream_once(const ServerProcess& server, const std::string& token, const std::string& text) {
    const Json body{{"text", text}, {"voiceId", "EXAVITQu4vr4xnSDxMaL"}, {"modelId", "eleven_flash_v2_5"},
                    {"languageCode", "en"}, {"translateTo", nullptr}, {"engine", nullptr},
                    {"first", true}, {"prevText", nullptr}, {"nextText", nullptr}, {"stream", true}};
    nelta::HttpRequest request = nelta::server::testing::make_request(
        "POST", server.url(nelta::backend_routes::kSpeech), body.dump());
    request.headers = {{"apikey", server.anon_key()}, {"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"}};
    Timing timing;
    std::string buffer;
    bool first_seen = false;
    const auto started = Clock::now();
    const auto since = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    auto result = nelta::HttpClient().send_streaming(request, [&](std::string_view chunk) {
        buffer.append(chunk);
        // A line may be spread over several chunks, so the time is taken at the chunk that brings
        // the first newline: after "{..." and then "...}\n" it is the second chunk's. The flag
        // keeps later lines from overwriting it.
        if (!first_seen && buffer.find('\n') != std::string::npos) {
            first_seen = true;
            timing.first_ms = since();
        }
        return true;
    });
    timing.total_ms = since();
    // Status 200 alone does not show that the stream ran to its end, so the answer must also
    // contain "done". Searching the joined buffer finds the word even when two chunks split it.
    // result is tested first because a failed one has no status to read.
    timing.ok = result && result->status == 200 && buffer.find("\"done\"") != std::string::npos;
    return timing;
}

}  // namespace

int main() {
    const std::vector<std::string> texts = {
        "Nelta reads whatever you select, out loud.",
        "The quarterly partner review covers revenue, churn and the three accounts we expect to "
        "renew before the end of the year.",
        "This is a longer opening sentence of the kind people actually select from an article, "
        "with a couple of clauses, a number like 2,400, and a name or two, so that the voice has "
        "a realistic amount to generate before it can finish.",
    };
    ServerProcess server(NELTA_SERVER_PATH, "bench-anon-key");
    if (!server.admin({"create-user", "bench@example.com", "--plan", "pro"})) {
        std::fprintf(stderr, "server bench: could not create the user\n");
        return 1;
    }
    const auto minted = server.admin({"refresh-token", "bench@example.com"});
    // Keeps the first line of the command's output; without a newline, find gives npos and substr
    // keeps it all. A failed command leaves an empty token, which is still posted, and the check
    // below decides.
    const std::string refresh = minted ? minted->substr(0, minted->find('\n')) : "";
    const auto session = server.post(nelta::backend_routes::token_grant("refresh_token"), {{"refresh_token", refresh}});
    const Json tokens = nelta::server::testing::body_json(session);
    // The key must be known to exist before it is indexed below, because tokens is const and
    // cannot gain a missing entry.
    if (session.status != 200 || !tokens.contains("access_token")) {
        std::fprintf(stderr, "server bench: could not sign in\n");
        return 1;
    }
    const std::string token = tokens["access_token"];

    (void)stream_once(server, token, "Warming up.");  // loads the voice
    std::printf("nelta-server streamed speech, median of 10 requests\n");
    for (const auto& text : texts) {
        std::vector<double> first, total;
        int failures = 0;
        for (int i = 0; i < 10; ++i) {
            const Timing t = stream_once(server, token, text);
            // A failed request adds to neither list, so both stay the same length: 3 failures out
            // of 10 leave medians over 7 requests.
            if (!t.ok) {
                ++failures;
                continue;
            }
            first.push_back(t.first_ms);
            total.push_back(t.total_ms);
        }
        if (first.empty()) {
            std::printf("%3zu chars  all requests failed\n", text.size());
            continue;
        }
        std::printf("%3zu chars  first piece %6.1f ms  complete %6.1f ms%s\n", text.size(), median(first),
                    median(total), failures ? "  (some requests failed)" : "");
    }
    // Failed speech requests show only in the printed text; the exit code is 1 only when the setup
    // fails.
    return 0;
}
