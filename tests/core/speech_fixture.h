// A speech service scripted on loopback, which can send its answer in chunks of any size, and a
// signed-in core whose backend and ElevenLabs host it is: for the speech and benchmark tests.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "core/commands.h"
#include "core/tts.h"
#include "core/windows.h"

namespace nelta::testing {

inline constexpr const char* kNdjson = "application/x-ndjson";

struct SpeechReply {
    int status = 200;
    std::string type = kNdjson;
    std::vector<std::string> chunks;  // each sent as a chunk of its own
};

// Answers every POST from a script, chunk by chunk; records every request.
class SpeechServer {
public:
    using Script = std::function<SpeechReply(const SeenRequest&)>;
    // Called before chunk i is written; may block to pace the answer.
    std::function<void(size_t)> before_chunk;

    SpeechServer() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            SeenRequest seen{req.method, req.target, req.body, req.headers};
            Script script;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                script = script_;
            }
            const SpeechReply reply = script ? script(seen) : SpeechReply{404, "text/plain", {}};
            res.status = reply.status;
            auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
            res.set_chunked_content_provider(
                reply.type, [this, chunks](size_t, httplib::DataSink& sink) {
                    for (size_t i = 0; i < chunks->size(); ++i) {
                        if (before_chunk) before_chunk(i);
                        sink.write((*chunks)[i].data(), (*chunks)[i].size());
                    }
                    sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 1000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~SpeechServer() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void script(Script s) {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    void answer(SpeechReply reply) {
        script([reply](const SeenRequest&) { return reply; });
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<SeenRequest> seen_;
};

// A signed-in core whose backend and ElevenLabs host are the scripted server.
struct SpeechApp : FakeServices {
    explicit SpeechApp(const std::string& url)
        : paths(root.path() / "config", root.path() / "data", root.path() / "tmp"),
          app(config(url), services(paths, clock), 2) {
        app.create_state(default_settings(), std::nullopt);
        create_bar_window(app);  // events to the bar are dropped while it does not exist
        app.state().session.set(Session{"access-1", "refresh-1", "me@x.y",
                                        clock.monotonic_now() + std::chrono::hours(1)});
        AccountStatus status;
        status.signedIn = true;
        status.wordsUsed = 7;
        status.wordsLimit = 2000;
        app.state().account.set(status);
        install_tts(app, registry);
    }

    static BuildConfig config(const std::string& url) {
        BuildConfig c = config_for(url);
        c.elevenlabs_api = url;
        return c;
    }

    std::vector<Json> events(const std::string& name = "nelta:auth") const {
        std::vector<Json> out;
        for (const auto& e : shell.events(name)) out.push_back(e["payload"]);
        return out;
    }
    std::string log_text() const { return read_file(root.path() / "config" / "nelta.log"); }

    // Runs a command through the registry; channel messages are collected in `messages`.
    Result<Json> call(const std::string& name, const Json& args) {
        std::promise<Result<Json>> done;
        registry.dispatch(
            app, name, args, "bar",
            [this](const std::string&) {
                return std::make_shared<Channel>([this](const Json& m) { messages.push_back(m); });
            },
            [&done](const Result<Json>& result) { done.set_value(result); });
        return done.get_future().get();
    }

    std::vector<std::string> timing_lines() const {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            if (auto at = line.find("timing: tts stream"); at != std::string::npos) {
                out.push_back(line.substr(at));
            }
        }
        return out;
    }

    TempDir root;
    FixedPaths paths;
    ManualClock clock{std::chrono::system_clock::now()};
    App app;
    CommandRegistry registry;
    std::vector<Json> messages;
};

inline Json piece(int n) {
    return {{"audio_base64", "QUJD"}, {"n", n}};
}
inline std::string line(const Json& value, const char* ending = "\n") {
    return value.dump() + ending;
}

}  // namespace nelta::testing
