// Speech: the backend's speech function (whole and streamed answers, billing, direct tokens),
// ElevenLabs synthesis with the user's own key, reading a given text in the bar, the speech
// benchmark and the scripted bar test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace nelta {

class App;
class CommandRegistry;

inline constexpr const char* kSpeechPath = "/functions/v1/tts";
inline constexpr const char* kEndMarkerKey = "end";

// The speech request of nelta_tts (stream false) and nelta_tts_stream (stream true): every key
// present, absent optionals null, "stream" only when streaming.
Json speech_request(const Json& args, bool stream);

// "error: message" of a failed speech answer or error line, with the defaults "voice" and
// "The voice service returned an error.".
std::string speech_error_text(const Json& body);

// Cuts a streamed speech answer into lines (ending at byte 10) and sorts them: error lines stop
// the reading, done lines become the final record (the later one wins), unreadable lines are
// skipped, anything else is a piece handed to on_piece at once.
class SpeechLineReader {
public:
    explicit SpeechLineReader(std::function<void(const Json&)> on_piece);

    // Appends a chunk and handles every line it completes. Fails with the service error text
    // at an error line; nothing more may be fed after that.
    Status feed(std::string_view chunk);
    // Handles what is left after the body ended as one last line.
    Status finish();

    const Json& final_record() const { return final_; }

private:
    Status handle_line(std::string_view line);

    std::function<void(const Json&)> on_piece_;
    std::string buffer_;
    Json final_;
};

// What a speech answer read to its end left: the final record (null when there was none) and
// when the first piece arrived.
struct SpeechAnswer {
    Json final_record;
    std::optional<std::chrono::steady_clock::time_point> first_piece_at;
};

// Posts a speech body with the user's access token and reads the answer as the stream command
// does: streamed when the answer is a 200 of an ndjson type, else whole (one piece on 200).
// Fails with "offline: " + the transport error or the service error text.
Result<SpeechAnswer> post_speech(App& app, const std::string& access_token, const Json& body,
                                 const std::function<void(const Json&)>& on_piece);

Result<Json> nelta_tts(App& app, const Json& args);
// Sends each piece and then {"end": true} through `send`; resolves to null.
Result<Json> nelta_tts_stream(App& app, const Json& args,
                              const std::function<void(const Json&)>& send);
Status nelta_bill(App& app, uint32_t words);
Result<std::string> nelta_direct_token(App& app);

// Synthesis with the user's ElevenLabs key from the live settings; the answer unchanged.
Result<Json> elevenlabs_tts(App& app, const std::string& text, const std::string& voice_id,
                            const std::string& model_id);

// Shows the bar and sends it the text as a read from "Nelta".
void test_read(App& app, const std::string& text);

// The speech benchmark's choices; from NELTA_BENCH_TRANSLATE, NELTA_BENCH_LANG and
// NELTA_BENCH_VOICE in the program.
struct BenchOptions {
    std::optional<std::string> translate_engine;  // none: no translation
    std::string language = "es";
    std::string voice = "EXAVITQu4vr4xnSDxMaL";
};
BenchOptions bench_options_from_environment();

// One output line of the benchmark.
std::string bench_line(size_t chars, bool streamed, int64_t first_ms, int64_t total_ms,
                       const std::string& timing, const std::optional<std::string>& error);

// Runs the benchmark with the stored sign-in, printing each line through `print`; returns the
// process exit code (always 0).
int run_tts_bench(App& app, const BenchOptions& options,
                  const std::function<void(const std::string&)>& print);
// The same, with the options from the environment and the lines on standard output.
int run_tts_bench(App& app);

// Starts the scripted bar test on a thread of its own; it ends the program when done.
void start_speak_test(App& app);

void install_tts(App& app, CommandRegistry& registry);

}  // namespace nelta
