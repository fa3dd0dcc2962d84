/*
 * Builds speech requests, posts them to the backend's speech route and turns the answers into
 * audio pieces, meter updates or a direct token; a separate path calls ElevenLabs with the user's
 * own key. A streamed read runs from nelta_tts_stream through post_speech, which feeds network
 * chunks to SpeechLineReader and hands each piece on as its line completes. The other backend
 * calls share post_speech_whole, which reports any HTTP status as a success, so each caller must
 * test for 200 itself. A meter found in an answer is passed to apply_meter.
 */
#include "core/tts.h"

#include <exception>
#include <limits>
#include <utility>

#include "core/account.h"
#include "core/app.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/capture.h"
#include "core/commands.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/unicode.h"

namespace nelta {
namespace {

// Replaces the discarded value that marks a failed parse with null, so callers can test and return
// the result like any other JSON value.
Json parsed_or_null(std::string_view text) {
    Json parsed = parse_json(text);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// A key that holds null counts as present. Callers that need a real value also test is_null.
bool has_key(const Json& value, const char* key) {
    return value.is_object() && value.contains(key);
}

// Streaming needs a header value a proxy could not have mangled: visible ASCII or tab only.
bool is_ndjson_type(const std::optional<std::string>& content_type) {
    // Without a content type the answer is read whole, as one JSON document.
    if (!content_type) return false;
    for (const unsigned char c : *content_type) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    // A substring match, so parameters do no harm: "application/x-ndjson; charset=utf-8" is
    // streamed, "application/json" is not.
    return content_type->find("ndjson") != std::string::npos;
}

HttpRequest speech_post(App& app, const std::string& access_token, const Json& body) {
    HttpRequest request = json_request("POST", backend_url(app, backend_routes::kSpeech),
                                       user_headers(app, access_token), body);
    // The timeout is set on the request itself, so it is also there when post_speech hands the
    // request straight to the speech client instead of using backend_send.
    request.timeout = app.backend.timeout(BackendClient::Speech);
    return request;
}

// A whole answer of the speech function: status and body (null when unreadable).
Result<std::pair<long, Json>> post_speech_whole(App& app, const Json& body) {
    auto token = access_token(app);
    if (!token) return fail(token.error());
    auto sent = backend_send(app, BackendClient::Speech, speech_post(app, *token, body));
    if (!sent) return fail("offline: " + sent.error());
    return std::pair{sent->status, parsed_or_null(sent->body)};
}

// A view that went away must not end the stream.
void send_quietly(const std::function<void(const Json&)>& send, const Json& message) {
    try {
        send(message);
    } catch (const std::exception&) {
    }
}

}  // namespace

// Uses at() for text, voiceId, modelId and first, so a missing one throws before anything is sent.
// The other keys may be absent, and an explicit null gives the same request as leaving the key
// out.
Json speech_request(const Json& args, bool stream) {
    const auto optional = [&args](const char* key) {
        const auto found = args.find(key);
        return found == args.end() ? Json(nullptr) : *found;
    };
    Json body = Json::object();
    body["text"] = args.at("text");
    body["voiceId"] = args.at("voiceId");
    body["modelId"] = args.at("modelId");
    body["languageCode"] = optional("languageCode");
    body["translateTo"] = optional("translateTo");
    body["engine"] = optional("engine");
    body["first"] = args.at("first");
    body["prevText"] = optional("prevText");
    body["nextText"] = optional("nextText");
    if (stream) body["stream"] = true;
    return body;
}

// The two fields fall back separately: {"error": "quota"} gives "quota: The voice service returned
// an error." A null body, as left by an unreadable answer, gives both defaults.
std::string speech_error_text(const Json& body) {
    std::string error = "voice";
    std::string message = "The voice service returned an error.";
    if (body.is_object()) {
        if (const auto found = body.find("error"); found != body.end() && found->is_string()) {
            error = found->get<std::string>();
        }
        if (const auto found = body.find("message"); found != body.end() && found->is_string()) {
            message = found->get<std::string>();
        }
    }
    return error + ": " + message;
}

SpeechLineReader::SpeechLineReader(std::function<void(const Json&)> on_piece)
    : on_piece_(std::move(on_piece)) {}

// Between calls buffer_ holds just an unfinished line, without a line break. Example: with {"a"
// held (4 bytes), the chunk :1} plus a line break plus {"b is searched from index 4; the break is
// found at 7, the first 8 bytes are handled as a line, and {"b stays for the next call.
Status SpeechLineReader::feed(std::string_view chunk) {
    // Only the new bytes are searched: a long line that arrives byte by byte stays linear.
    size_t search = buffer_.size();
    buffer_.append(chunk);
    size_t start = 0;
    for (size_t end; (end = buffer_.find('\n', search)) != std::string::npos;) {
        // The line is a view into buffer_, and start and end index the same buffer, so the piece
        // callback must not feed this reader while the loop runs.
        const Status handled = handle_line(std::string_view(buffer_).substr(start, end + 1 - start));
        if (!handled) {
            // Dropping the rest keeps lines that followed the error line in the same chunk from
            // being handled later.
            buffer_.clear();
            return handled;
        }
        start = search = end + 1;
    }
    // Handled lines are removed in one step after the loop, so a chunk with many lines moves the
    // remaining bytes once instead of once per line.
    buffer_.erase(0, start);
    return {};
}

// Lets a last record without a closing line break still count, such as a done line that carries
// the meter. With nothing left over, the empty text does not parse and the call succeeds.
Status SpeechLineReader::finish() {
    std::string rest = std::move(buffer_);
    // A moved-from string has an unspecified value; clearing it makes the buffer surely empty.
    buffer_.clear();
    return handle_line(rest);
}

Status SpeechLineReader::handle_line(std::string_view line) {
    Json parsed = parse_json(line);
    if (parsed.is_discarded()) return {};  // blank lines, keep-alives, broken lines
    // Tested before "done", so a record with both keys fails the read. The presence of the key
    // decides, whatever its value.
    if (has_key(parsed, "error")) return fail(speech_error_text(parsed));
    if (has_key(parsed, "done")) {
        final_ = std::move(parsed);
        return {};
    }
    on_piece_(parsed);
    return {};
}

// The head callback decides how the body is read, so it has to run before the first chunk arrives.
// Until it chooses streaming, chunks collect in whole. The callbacks capture locals by reference,
// so they must not be used after send_streaming returns.
Result<SpeechAnswer> post_speech(App& app, const std::string& access_token, const Json& body,
                                 const std::function<void(const Json&)>& on_piece) {
    SpeechAnswer answer;
    const auto deliver = [&](const Json& piece) {
        // Stamped before on_piece runs, so the time that the receiver spends on the first piece is
        // not counted.
        if (!answer.first_piece_at) answer.first_piece_at = app.services.clock.monotonic_now();
        on_piece(piece);
    };
    SpeechLineReader reader(deliver);
    bool streaming = false;
    long status = 0;
    std::string whole;
    std::optional<std::string> stopped;  // the error line that ended the reading

    auto sent = app.backend.speech().send_streaming(
        speech_post(app, access_token, body),
        [&](std::string_view chunk) {
            if (!streaming) {
                whole.append(chunk);
                return true;
            }
            if (Status fed = reader.feed(chunk); !fed) {
                // The callback can return no more than a bool, so the error text is kept here, and
                // false asks the client to end the transfer.
                stopped = fed.error();
                return false;
            }
            return true;
        },
        [&](const HttpResponse& head) {
            status = head.status;
            streaming = head.status == 200 && is_ndjson_type(head.header("Content-Type"));
        });
    // Comes before the transport check: ending the transfer early may itself be reported as a
    // failed send, and the service's own message would then be lost behind "offline: ".
    if (stopped) return fail(*stopped);
    if (!sent) return fail("offline: " + sent.error());

    if (streaming) {
        // Must run before final_record is read, because the done line may be the unterminated last
        // one.
        if (Status last = reader.finish(); !last) return fail(last.error());
        answer.final_record = reader.final_record();
        return answer;
    }
    const Json parsed = parsed_or_null(whole);
    if (status != 200) return fail(speech_error_text(parsed));
    // For a whole answer the first piece is the complete body, so first_piece_at is the time when
    // everything had arrived.
    deliver(parsed);
    const auto field = [&parsed](const char* key) {
        return has_key(parsed, key) ? parsed.at(key) : Json(nullptr);
    };
    // Builds the record that a done line would have given, so callers read meter and timing in one
    // way for both kinds of answer. Absent fields become null, which is why nelta_tts_stream tests
    // the meter for null.
    answer.final_record = {{"done", true}, {"meter", field("meter")}, {"timing", field("timing")}};
    return answer;
}

Result<Json> nelta_tts(App& app, const Json& args) {
    auto answer = post_speech_whole(app, speech_request(args, false));
    if (!answer) return fail(answer.error());
    auto& [status, body] = *answer;
    if (status != 200) return fail(speech_error_text(body));
    // Even a null meter counts: the views still hear "nelta:auth".
    if (has_key(body, "meter")) apply_meter(app, body["meter"]);
    return body;
}

Result<Json> nelta_tts_stream(App& app, const Json& args,
                              const std::function<void(const Json&)>& send) {
    auto token = access_token(app);
    if (!token) return fail(token.error());
    // Taken after the token is obtained, so the logged times leave out any wait for it.
    const auto started = app.services.clock.monotonic_now();
    auto answer = post_speech(app, *token, speech_request(args, true),
                              [&send](const Json& piece) { send_quietly(send, piece); });
    if (!answer) return fail(answer.error());

    // Sent after the last piece and just on success. A failed read gives the view no end marker,
    // only the command's error, even if some pieces were already delivered.
    send_quietly(send, Json{{kEndMarkerKey, true}});
    const Json& final_record = answer->final_record;
    if (has_key(final_record, "meter") && !final_record["meter"].is_null()) {
        apply_meter(app, final_record["meter"]);
    }
    if (args.value("first", false)) {
        const auto now = app.services.clock.monotonic_now();
        const int64_t first =
            answer->first_piece_at ? whole_milliseconds(*answer->first_piece_at - started) : 0;
        const std::string& text = args.at("text").get_ref<const std::string&>();
        app.log("timing: tts stream first piece " + std::to_string(first) + "ms, done " +
                std::to_string(whole_milliseconds(now - started)) + "ms, " +
                std::to_string(scalar_count(text)) + " chars");
    }
    return Json(nullptr);
}

// Posts {"bill": words} to the same route as speech. Nothing but the meter is taken from the
// answer.
Status nelta_bill(App& app, uint32_t words) {
    auto answer = post_speech_whole(app, Json{{"bill", words}});
    if (!answer) return fail(answer.error());
    auto& [status, body] = *answer;
    if (status != 200) return fail(speech_error_text(body));
    if (has_key(body, "meter") && !body["meter"].is_null()) apply_meter(app, body["meter"]);
    return {};
}

Result<std::string> nelta_direct_token(App& app) {
    auto answer = post_speech_whole(app, Json{{"directToken", true}});
    if (!answer) return fail(answer.error());
    auto& [status, body] = *answer;
    if (status != 200) return fail(speech_error_text(body));
    // Applied before the token is checked, so the meter is updated even when the call then fails
    // with "voice: no token".
    if (has_key(body, "meter") && !body["meter"].is_null()) apply_meter(app, body["meter"]);
    if (!has_key(body, "token") || !body["token"].is_string()) return fail("voice: no token");
    return body["token"].get<std::string>();
}

Result<Json> elevenlabs_tts(App& app, const std::string& text, const std::string& voice_id,
                            const std::string& model_id) {
    // Read from the settings on each call, so a changed key counts from the next request. An empty
    // one fails before any network traffic.
    const std::string key = app.state().settings.get().elevenApiKey;
    if (key.empty()) return fail("Add your ElevenLabs API key in Settings.");

    // The voice id is one path segment: encoded, it cannot reach another path or the query.
    const std::string url = app.config.elevenlabs_api + "/v1/text-to-speech/" +
                            percent_encode_strict(voice_id) +
                            "/with-timestamps?output_format=mp3_44100_128";
    const HttpClient client;
    auto sent = client.send(json_request("POST", url, {{"xi-api-key", key}},
                                         Json{{"text", text}, {"model_id", model_id}}));
    if (!sent) return fail("ElevenLabs request failed: " + sent.error());

    if (!is_success(*sent)) {
        // The raw body is the fallback detail. With {"detail": {"message": "Bad key"}} and a 401
        // Unauthorized the error reads "ElevenLabs 401 Unauthorized: Bad key"; if detail is a
        // plain string, the whole body is shown instead.
        std::string detail = to_valid_utf8(sent->body);
        const Json parsed = parse_json(detail);
        if (has_key(parsed, "detail") && has_key(parsed["detail"], "message") &&
            parsed["detail"]["message"].is_string()) {
            detail = parsed["detail"]["message"].get<std::string>();
        }
        return fail("ElevenLabs " + std::to_string(sent->status) + " " + sent->reason + ": " +
                    detail);
    }
    // Checked before parsing, so an answer nested beyond the limit is not built into a JSON tree.
    // Json::parse is used after it because it throws, and the exception text explains the failure
    // in the error.
    if (!json_depth_within(sent->body)) return fail("ElevenLabs response error: nested too deeply");
    try {
        return Json::parse(sent->body);
    } catch (const Json::exception& error) {
        return fail(std::string("ElevenLabs response error: ") + error.what());
    }
}

void test_read(App& app, const std::string& text) { deliver_read(app, text, kProductName); }

void install_tts(App&, CommandRegistry& registry) {
    registry.add("nelta_tts", Execution::Pool,
                 [](App& app, const CommandCall& call) { return nelta_tts(app, call.args); });
    registry.add("nelta_tts_stream", Execution::Pool, [](App& app, const CommandCall& call) {
        // The lambda holds its own shared_ptr, which keeps the channel alive for as long as the
        // stream may send to it.
        const std::shared_ptr<Channel> channel = call.channels.at("onPiece");
        return nelta_tts_stream(app, call.args,
                                [channel](const Json& message) { channel->send(message); });
    });
    registry.add("nelta_bill", Execution::Pool, [](App& app, const CommandCall& call) -> Result<Json> {
        // The two number kinds are compared in their own type, so a huge unsigned value cannot
        // turn negative and -1 cannot turn huge. 4294967295 passes; 4294967296 and -1 are refused
        // before the cast to 32 bits could change them.
        const Json& words = call.args["words"];
        const bool fits = words.is_number_unsigned()
                              ? words.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                              : words.get<int64_t>() >= 0 &&
                                    words.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
        if (!fits) return fail("command nelta_bill: argument `words` must be an unsigned 32-bit integer");
        return null_or_error(nelta_bill(app, static_cast<uint32_t>(words.get<uint64_t>())));
    });
    registry.add("nelta_direct_token", Execution::Pool, [](App& app, const CommandCall&) -> Result<Json> {
        auto token = nelta_direct_token(app);
        if (!token) return fail(token.error());
        return Json(*token);
    });
    registry.add("elevenlabs_tts", Execution::Pool, [](App& app, const CommandCall& call) {
        return elevenlabs_tts(app, call.args["text"].get<std::string>(),
                              call.args["voiceId"].get<std::string>(),
                              call.args["modelId"].get<std::string>());
    });
    registry.add("test_read", Execution::Inline, [](App& app, const CommandCall& call) -> Result<Json> {
        test_read(app, call.args["text"].get<std::string>());
        return Json(nullptr);
    });
}

}  // namespace nelta
