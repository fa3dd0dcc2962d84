// The core's overhead per streamed speech piece: from the moment a complete line is written to
// the loopback socket to its delivery on the view's channel, over 1,000 pieces. The service side
// writes the next line only after the previous piece arrived, so each figure is one piece alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/tts.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fixed_paths.h"
#include "util/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPieces = 1000;

// A one-connection HTTP peer that answers with NDJSON lines, one at a time.
class LineService {
public:
    // The zeroed address leaves port 0, which asks the kernel for a free port, so runs never
    // compete for a fixed one. The listener is ready before the constructor returns, so a client
    // may connect even if the thread has not reached accept yet.
    LineService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        // Reads back the port that bind chose; url() hands it to the core.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Sized before the thread starts, so serve only assigns to existing slots and the vector
        // never moves.
        sent_at_.resize(kPieces);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is closed, because serve calls accept on that
    // descriptor.
    ~LineService() {
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Called from the delivery callback. The count changes under the mutex, so serve cannot miss
    // the wake-up between testing its condition and going to sleep.
    void delivered() {
        std::lock_guard lock(mutex_);
        ++delivered_;
        changed_.notify_all();
    }
    const std::vector<Clock::time_point>& sent_at() const { return sent_at_; }

private:
    // Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the process.
    void write_all(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The request is read up to its body's end; its content is not needed.
        std::string request;
        char buffer[4096];
        // npos means that the head has not been parsed yet, so the length is looked up once, when
        // the head is complete.
        size_t body_length = std::string::npos;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
            const size_t head_end = request.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            if (body_length == std::string::npos) {
                const size_t at = request.find("Content-Length: ");
                // 16 is the length of the searched text, colon and space included. Without the
                // header the body counts as empty.
                body_length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
            }
            // With the blank line found at 200 and a body of 50 bytes, the request is complete at
            // 254 bytes.
            if (request.size() >= head_end + 4 + body_length) break;
        }
        // No length is announced: closing the connection ends the body, which lets the lines go
        // out one by one.
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n");
        const std::string line =
            R"({"audio_base64":"SUQzBAAAAAAAI1RTU0UAAAAPAAADTGF2ZjU4Ljc2LjEwMAAAAAAAAAAAAAAA","alignment":{"characters":["H","i"],"character_start_times_seconds":[0,0.1],"character_end_times_seconds":[0.1,0.2]}})"
            "\n";
        for (int i = 0; i < kPieces; ++i) {
            // Stamped before the write, so the cost of send is part of the figure.
            sent_at_[static_cast<size_t>(i)] = Clock::now();
            write_all(fd, line);
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered_ > i; });
        }
        write_all(fd, "{\"done\":true}\n");
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int delivered_ = 0;
    std::vector<Clock::time_point> sent_at_;
};

void BM_SpeechStreamPieceOverhead(benchmark::State& state) {
    // mkdtemp overwrites the X's in place, hence a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "nelta-bench-XXXXXX").string();
    const std::filesystem::path root = ::mkdtemp(pattern.data());
    nelta::FakeServices fakes;
    nelta::FixedPaths paths(root / "config", root / "data", root / "tmp");
    nelta::SystemClock clock;

    std::vector<double> overhead_us;
    for (auto _ : state) {
        // Declared before the app, so the app is destroyed first.
        LineService service;
        nelta::BuildConfig config = nelta::default_build_config();
        config.backend_url = service.url();
        nelta::App app(config, fakes.services(paths, clock),
                       1);
        app.create_state(nelta::default_settings(), std::nullopt);
        app.state().session.set(
            nelta::Session{"access", "refresh", "bench@example.com", clock.monotonic_now() + std::chrono::hours(1)});

        std::vector<Clock::time_point> delivered_at;
        // Reserved up front so that growing the vector does not disturb the timings.
        delivered_at.reserve(kPieces + 1);
        const nelta::Json args = {{"text", "Hi"}, {"voiceId", "v"}, {"modelId", "m"}, {"first", false}};
        auto result = nelta::nelta_tts_stream(app, args, [&](const nelta::Json&) {
            // The time is taken before the service is woken, which keeps the wake-up out of the
            // figure.
            delivered_at.push_back(Clock::now());
            service.delivered();
        });
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        // Pairs delivery i with line i. The two bounds cover both extra callbacks and a stream
        // that ended early.
        for (int i = 0; i < kPieces && i < static_cast<int>(delivered_at.size()); ++i) {
            const auto spent = delivered_at[static_cast<size_t>(i)] - service.sent_at()[static_cast<size_t>(i)];
            overhead_us.push_back(std::chrono::duration<double, std::micro>(spent).count());
        }
    }
    if (!overhead_us.empty()) {
        std::sort(overhead_us.begin(), overhead_us.end());
        // For 1,000 samples this is index 500, the upper of the two middle values.
        state.counters["median_us"] = overhead_us[overhead_us.size() / 2];
        state.counters["worst_us"] = overhead_us.back();
        state.counters["pieces"] = static_cast<double>(overhead_us.size());
    }
    std::filesystem::remove_all(root);
}
// One iteration already yields a sample per piece. The reported time covers the whole run; the
// counters hold the figures per piece.
BENCHMARK(BM_SpeechStreamPieceOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
