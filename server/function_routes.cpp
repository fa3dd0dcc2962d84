// "/functions/v1/…": speech (whole and streamed, translated or not), word billing, translation and
// its pairs, recognition and account deletion.
#include <chrono>
#include <memory>

#include "core/backend_routes.h"
#include "server/http_util.h"
#include "server/meter.h"
#include "server/ocr.h"
#include "server/service.h"
#include "server/translator.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/unicode.h"

namespace nelta::server {
namespace {

// Handlers check the caller with `require_user` first, then the body, and only then do the work; a
// helper that fails has already filled `res`, so its caller just returns. Speech is the one long
// path: validate, count the words of the text as sent, translate if asked, open the voice when
// streaming, charge, then speak. A streamed answer outlives its handler, so what it needs moves
// into a shared `StreamState` that the content provider advances one group of sentences per call.
// Words are charged before speaking starts, and the provider refunds the undelivered share when a
// write fails.
constexpr size_t kMaxSpeechCharacters = 5000;
// Bounds the whole JSON body, not the picture: Base64 turns three bytes into four characters, so
// 24 MiB of body holds an image of at most about 18 MiB. The recognition route needs it both when
// it is registered and when its body is parsed.
constexpr size_t kMaxImageBody = 24 * 1024 * 1024;

std::string with_thousands(int64_t n) {
    std::string digits = std::to_string(n);
    // Walks from the right so that an inserted comma never shifts a position still to come.
    // 1234567 has seven digits: i = 4 gives "1234,567", then i = 1 gives "1,234,567". With three
    // digits or fewer i starts at 0 or below and nothing is inserted.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
    return digits;
}

void limit_error(httplib::Response& res, int64_t limit) {
    function_error(res, 402, "limit",
                   "You've used all " + with_thousands(limit) +
                       " words of this week's allowance. It renews on Monday.");
}

// The week the words are counted in and the number allowed in it, taken together so that a charge
// and the meter shown for it use the same limit.
struct Allowance {
    int64_t week = 0;
    int64_t limit = 0;
};

Allowance allowance_of(Service& service, const UserRecord& user) {
    // The clock is read once, so the week and the plan in force are both judged at the same
    // instant.
    const int64_t t = service.now();
    return {week_start(t), words_limit(effective_plan(user.plan, user.pro_until, t))};
}

// Charges the words; fills `res` and returns nullopt when the allowance is used up or on failure.
std::optional<Json> charge(Service& service, const UserRecord& user, int64_t words,
                           httplib::Response& res) {
    const Allowance allowance = allowance_of(service, user);
    // The limit goes along with the words, so the store decides between charging and refusing in
    // the same call that updates the count. An empty result is a failure of the store (500);
    // `refused` is an ordinary answer (402).
    auto charged = service.store().charge_words(user.id, allowance.week, words, allowance.limit);
    if (!charged) {
        function_error(res, 500, "voice", "The word meter could not be updated.");
        return std::nullopt;
    }
    if (charged->refused) {
        limit_error(res, allowance.limit);
        return std::nullopt;
    }
    return meter_json(charged->used, allowance.limit);
}

// Separates what the caller can change (400, 422) from a passing shortage (503) and a fault of the
// service (500). The return after the switch covers a value outside the enumerators.
int translation_status(TranslationFailure failure) {
    switch (failure) {
        case TranslationFailure::BadText: return 400;
        case TranslationFailure::Unavailable: return 422;
        case TranslationFailure::Busy: return 503;
        case TranslationFailure::Broken: return 500;
    }
    return 500;
}

void translation_error(Service& service, const TranslationError& error, httplib::Response& res) {
    // The message names languages and the failing step, never the text.
    if (error.failure == TranslationFailure::Broken) service.log("translate: " + error.message);
    function_error(res, translation_status(error.failure), "translate", error.message);
}

struct SpeechRequest {
    std::string text;
    std::string voice_id;
    std::string language;
    std::string translate_to;  // "": speak the text as it is
    bool first = false;  // the first piece of a read: the listener is waiting for it
    bool stream = false;
};

// Validates the keys the service reads; a message for the "voice" error otherwise.
std::optional<std::string> read_speech_request(const Json& body, SpeechRequest& out) {
    const auto text = string_field(body, "text");
    if (!text) return "The speech request needs a text.";
    for (const char* key : {"voiceId", "modelId", "languageCode", "translateTo", "engine",
                            "prevText", "nextText"}) {
        // A missing key and an explicit null are both accepted. All type checks come before the
        // first assignment, so `out` is unchanged when a problem is returned.
        const auto it = body.find(key);
        if (it != body.end() && !it->is_null() && !it->is_string())
            return std::string(key) + " must be a string or null.";
    }
    for (const char* key : {"first", "stream"}) {
        const auto it = body.find(key);
        if (it != body.end() && !it->is_null() && !it->is_boolean())
            return std::string(key) + " must be true or false.";
    }
    out.text = *text;
    out.voice_id = string_field(body, "voiceId").value_or("");
    out.language = string_field(body, "languageCode").value_or("en");
    // `value_or` covers a code that was not given; this covers one given as an empty string.
    if (out.language.empty()) out.language = "en";
    out.translate_to = string_field(body, "translateTo").value_or("");
    // A null passes the check above, but reading it as a bool would throw, so the type is tested
    // before the value is read. Null therefore counts as false.
    out.first = body.value("first", Json(false)).is_boolean() && body.value("first", false);
    out.stream = body.value("stream", Json(false)).is_boolean() && body.value("stream", false);
    return std::nullopt;
}

// Everything a streamed answer needs after `tts` has returned. The provider's calls share this one
// object, and `next` and `finished` carry the progress from one call to the next.
struct StreamState {
    std::vector<std::string> groups;
    SpeechRequest request;
    std::optional<SpeechStream> speech;
    // A translation's pieces carry the whole translation: the player lights their characters,
    // joined, against it.
    std::optional<std::string> shown_text;
    // What the meter was charged, counted before any translation. A refund is a share of this
    // number, so it cannot be worked out from `groups` alone.
    int64_t words_charged = 0;
    int64_t words_spoken = 0;  // of the text spoken, which a translation makes differ
    Json meter;
    std::string user_id;
    int64_t week = 0;  // of the charge
    size_t next = 0;   // the group to speak next; those before it were delivered whole
    size_t pieces = 0;
    std::chrono::steady_clock::time_point started;
    // Milliseconds from `started` to the first line written; -1 until a write succeeds.
    long long first_ms = -1;
    // Set once a closing line, done or error, has been attempted; a later call then writes
    // nothing.
    bool finished = false;
};

// Sets the headers and hands httplib a provider, which it calls again as long as it returns true
// and the sink is not done. Three groups take four calls: one for each group, then one for the
// "done" line. The lambda holds the state by shared pointer because it runs after this function
// has returned; the service is held by plain pointer and must outlive the answer.
void stream_speech(Service& service, std::shared_ptr<StreamState> state, httplib::Response& res) {
    Service* s = &service;
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "application/x-ndjson", [s, state](size_t, httplib::DataSink& sink) {
            if (state->finished) return false;
            const auto elapsed = [&] {
                return whole_milliseconds(std::chrono::steady_clock::now() - state->started);
            };
            const auto write = [&](const std::string& line) {
                if (!sink.write(line.data(), line.size())) return false;
                // Only a successful write sets the time, and only the first one, so it measures
                // the listener's wait, translation and opening of the voice included.
                if (state->first_ms < 0) state->first_ms = elapsed();
                return true;
            };
            bool delivered = true;
            if (state->next < state->groups.size()) {
                // True for the opening group of a read the listener is waiting on; later groups
                // keep their leading silence, so the pauses between sentences remain.
                const bool first_group = state->request.first && state->next == 0;
                auto spoken = state->speech->speak(
                    state->groups[state->next],
                    first_group ? LeadingSilence::Trim : LeadingSilence::Keep,
                    state->next + 1 == state->groups.size(), first_group, [&](Json piece) {
                        ++state->pieces;
                        if (state->shown_text) piece["text"] = *state->shown_text;
                        // Each piece is one compact line; line breaks inside strings are escaped
                        // by the dump, so a client can split on "\n". The `replace` handler
                        // matters because the default one throws on invalid UTF-8, here in the
                        // middle of an answer.
                        return write(piece.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
                    });
                if (!spoken) {
                    // The 200 has already been set for the stream, so a failure of the voice can
                    // only be reported as a line of its own, after which the stream ends.
                    state->finished = true;
                    delivered = write(Json{{"error", "voice"}, {"message", spoken.error()}}.dump() + "\n");
                } else if (*spoken == SpeechStream::Delivery::ListenerLeft) {
                    delivered = false;
                } else {
                    // Advances only after the whole group went out. A group cut off halfway stays
                    // at `next` and is counted as undelivered below.
                    ++state->next;
                }
            } else {
                const long long total = elapsed();
                state->finished = true;
                delivered = write(Json{{"done", true},
                                       {"meter", state->meter},
                                       {"timing", "first " + std::to_string(std::max(0LL, state->first_ms)) +
                                                      "ms, total " + std::to_string(total) + "ms, " +
                                                      std::to_string(state->pieces) + " pieces"}}
                                      .dump() +
                                  "\n");
            }
            if (!delivered) {
                // The words were charged up front; those of groups not delivered whole are given
                // back (in proportion, when what was spoken is a translation of what was charged).
                int64_t unspoken = 0;
                // Starts at `next`, so a client that leaves during the "done" line, with all
                // groups delivered, gets nothing back.
                for (size_t i = state->next; i < state->groups.size(); ++i)
                    unspoken += count_words(state->groups[i]);
                // With 100 words charged, a translation of 120 words and 30 of them left, 100 * 30
                // / 120 gives back 25. Multiplying first keeps the precision; the division rounds
                // down, so a refund is never more than the exact share. The test guards against
                // dividing by zero.
                const int64_t undelivered =
                    state->words_spoken > 0 ? state->words_charged * unspoken / state->words_spoken : 0;
                if (undelivered > 0)
                    (void)s->store().refund_words(state->user_id, state->week, undelivered);
                s->log("tts stream: the client left after " + std::to_string(state->next) + " of " +
                       std::to_string(state->groups.size()) + " pieces; " +
                       std::to_string(undelivered) + " words not billed");
                return false;
            }
            // `done` ends the chunked body properly, after an error line too; returning false, as
            // above, abandons the connection's answer instead.
            if (state->finished) sink.done();
            return true;
        });
}

void tts(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto user = service.require_user(req, res, Family::Function);
    if (!user) return;
    const auto body = json_object(req);
    if (!body) return function_error(res, 400, "voice", "The request body must be a JSON object.");

    if (body->contains("directToken")) {
        // "unavailable", not "voice": the program then stops asking, where a voice error may pass.
        return function_error(res, 501, "unavailable",
                              "This service cannot issue ElevenLabs tokens. Use the Nelta voices "
                              "instead.");
    }
    // A request with `bill` only charges words and returns the meter. It is handled before the
    // speech keys are read, so it needs no text, and a text sent with it is not spoken.
    if (body->contains("bill")) {
        const Json& bill = (*body)["bill"];
        // The type is tested first because `get` would quietly convert a fraction. An unsigned
        // number too large for int64_t wraps to a negative one and is refused by the second test.
        if (!bill.is_number_integer() || bill.get<int64_t>() < 0 || bill.get<int64_t>() > 4294967295LL)
            return function_error(res, 400, "voice", "bill must be a whole number of words.");
        if (auto meter = charge(service, *user, bill.get<int64_t>(), res))
            send_json(res, 200, Json{{"meter", *meter}});
        return;
    }

    SpeechRequest request;
    if (auto problem = read_speech_request(*body, request))
        return function_error(res, 400, "voice", *problem);
    if (trim_white_space(request.text).empty())
        return function_error(res, 400, "voice", "There is no text to read.");
    // Counts Unicode scalars, not bytes, so the limit is the same for every script: 5000 Cyrillic
    // letters pass although they take 10000 bytes in UTF-8.
    if (scalar_count(request.text) > kMaxSpeechCharacters)
        return function_error(res, 413, "voice", "The text is too long for one request.");

    // Taken before translation and opening the voice, so the timing reported at the end of a
    // stream includes both.
    const auto started = std::chrono::steady_clock::now();
    // The reader's words are what is charged, whatever language they are spoken in.
    const int64_t words = count_words(request.text);
    std::optional<std::string> shown_text;
    if (!request.translate_to.empty()) {
        // The source is told from the text; the language code names the language spoken, which
        // is the target's, in the target's own voice.
        auto translated = service.translator().translate(request.text, request.translate_to);
        if (!translated.ok()) return translation_error(service, translated.error(), res);
        if (trim_white_space(translated.text()).empty())
            return function_error(res, 500, "translate", "The translation came out empty.");
        request.text = translated.text();
        request.language = request.translate_to;
        request.voice_id.clear();
        shown_text = request.text;
    }
    std::optional<SpeechStream> speech;
    if (request.stream) {
        // Opened before the charge, so a language or voice that cannot be opened costs the user no
        // words. Translation comes before the charge for the same reason.
        auto opened = service.speech().stream(request.language, request.voice_id);
        if (!opened) return function_error(res, 500, "voice", opened.error());
        speech.emplace(std::move(opened).value());
    }
    auto meter = charge(service, *user, words, res);
    if (!meter) return;

    if (speech) {
        auto state = std::make_shared<StreamState>();
        // The groups and the spoken word count are both taken from `request.text`, so they must be
        // read before `request` is moved into the state below.
        state->groups = sentence_groups(request.text);
        state->shown_text = std::move(shown_text);
        state->words_charged = words;
        state->words_spoken = count_words(request.text);
        state->speech = std::move(speech);
        state->request = std::move(request);
        state->meter = *meter;
        state->user_id = user->id;
        state->week = allowance_of(service, *user).week;
        state->started = started;
        return stream_speech(service, std::move(state), res);
    }
    auto piece = service.speech().speak(request.text, request.language, request.voice_id,
                                        request.first ? LeadingSilence::Trim : LeadingSilence::Keep);
    if (!piece) return function_error(res, 500, "voice", piece.error());
    Json answer = std::move(piece).value();
    if (shown_text) answer["text"] = *shown_text;
    answer["meter"] = *meter;
    send_json(res, 200, answer);
}

void translate(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto user = service.require_user(req, res, Family::Function);
    if (!user) return;
    const auto body = json_object(req);
    const auto text = body ? string_field(*body, "text") : std::nullopt;
    const auto target = body ? string_field(*body, "target") : std::nullopt;
    if (!text || !target)
        return function_error(res, 400, "translate", "The request needs a text and a target language.");
    // `body` can be dereferenced here: without a body, `text` would be empty and the check above
    // would have returned.
    const auto source = body->find("source");
    if (source != body->end() && !source->is_null() && !source->is_string())
        return function_error(res, 400, "translate", "source must be a string or null.");
    if (scalar_count(*text) > kMaxSpeechCharacters)
        return function_error(res, 413, "translate", "The text is too long for one request.");
    // Translating alone is not charged: the words are charged when they are read.
    auto translated =
        service.translator().translate(*text, *target, string_field(*body, "source").value_or(""));
    if (!translated.ok()) return translation_error(service, translated.error(), res);
    send_json(res, 200, Json{{"text", translated.text()}});
}

void translation_pairs(Service& service, const httplib::Request& req, httplib::Response& res) {
    // The user is needed only as proof of a valid sign-in; the answer is the same for everyone.
    if (!service.require_user(req, res, Family::Function)) return;
    Json pairs = Json::array();
    for (const auto& pair : service.translator().pairs())
        pairs.push_back(Json{{"from", pair.from}, {"to", pair.to}});
    send_json(res, 200, Json{{"pairs", pairs}, {"targets", service.translator().targets()}});
}

void ocr(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto user = service.require_user(req, res, Family::Function);
    if (!user) return;
    const auto body = json_object(req, kMaxImageBody);
    if (!body) return send_json(res, 400, Json{{"message", "The request body must be a JSON object."}});
    const auto image = string_field(*body, "image");
    if (!image) return send_json(res, 400, Json{{"message", "The request needs an image."}});
    const auto png = base64_decode(*image);
    if (!png) return send_json(res, 400, Json{{"message", "The image is not valid Base64."}});
    // Holds one recognition slot for as long as it lives and gives it back on every way out, an
    // exception included. Acquiring blocks this connection's thread until a slot is free, which is
    // why the body is checked and decoded first: a malformed request never waits or takes a slot.
    struct Slot {
        std::counting_semaphore<>& slots;
        explicit Slot(std::counting_semaphore<>& s) : slots(s) { slots.acquire(); }
        ~Slot() { slots.release(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    } slot(service.recognition_slots());
    auto text = recognize_png(*png);
    if (!text) return send_json(res, 422, Json{{"message", text.error()}});
    // A picture in which no text was found is not an error here if recognition succeeds: the
    // answer is 200 with an empty text.
    send_json(res, 200, Json{{"text", trim_white_space(text.value())}});
}

void delete_account(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto user = service.require_user(req, res, Family::Function);
    if (!user) return;
    // The id comes from the authenticated user and the body is not read, so a caller can delete
    // only their own account.
    if (!service.store().delete_user(user->id))
        return function_error(res, 500, "account", "The account could not be deleted.");
    service.log("account deleted");
    send_json(res, 200, Json::object());
}

}  // namespace

// The handlers keep a plain pointer to the service, so it must outlive the server. These routes
// have to be added before `finish_routes`, whose catch-all patterns would otherwise match first.
void install_function_routes(Service& service, GuardedServer& server) {
    Service* s = &service;
    using namespace backend_routes;
    server.post(kSpeech, [s](const auto& req, auto& res) { tts(*s, req, res); });
    server.post(kTranslate, [s](const auto& req, auto& res) { translate(*s, req, res); });
    server.get(kTranslatePairs, [s](const auto& req, auto& res) { translation_pairs(*s, req, res); });
    // The only route here with a raised body bound; the other posts keep the default of `post`.
    // The server still caps it at its own body limit.
    server.post(kRecognition, [s](const auto& req, auto& res) { ocr(*s, req, res); }, kMaxImageBody);
    server.post(kDeleteAccount, [s](const auto& req, auto& res) { delete_account(*s, req, res); });
}

}  // namespace nelta::server
