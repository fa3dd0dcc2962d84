// Speech: the backend's speech function (whole and streamed answers, billing, direct tokens),
// ElevenLabs synthesis with the user's own key, and reading a given text in the bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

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

void install_tts(App& app, CommandRegistry& registry);

}  // namespace nelta
