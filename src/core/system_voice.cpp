/*
 * Speaks queued texts through the eSpeak engine on one worker thread and reports progress to each
 * utterance's listener. Public calls change state under mutex_ and wake the thread; run starts the
 * engine when first needed and takes utterances in order. For each, speak_one opens a sound stream
 * and lets the synthesiser call back into a Speech, whose pump feeds the stream, announces words
 * as playback passes them and obeys pause, resume and cancel. An utterance closes with an "end" or
 * "error" message, and the deferred speak command holds back its answer until then.
 */
#include "core/system_voice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/app.h"
#include "core/commands.h"
#include "core/spoken_words.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Synthesis stays this far ahead of what is heard: enough to ride out a busy moment, little
// enough that a long text costs no memory and no burst of work up front.
constexpr double kSynthesisAheadSeconds = 0.5;
// Waits between looks at the stream, so the server's buffer is topped up in time.
constexpr milliseconds kLongestWait{50};
// Lower bound on a timed wait, so that a nearly empty queue or a word about to fall due does not
// make the loop spin.
constexpr milliseconds kShortestWait{1};
// Playback that has not moved for this long while samples are queued has no device behind it.
constexpr milliseconds kStallLimit{5000};
// Quieter than this (about -54 dBFS) is silence.
constexpr int kSilence = 64;

// Makes "en_US" and "en-us" compare equal.
std::string lower_tag(std::string_view tag) {
    std::string out = ascii_lower(tag);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Splits at '-' alone, so tags written with '_' must pass through lower_tag first. A tag without a
// dash is returned whole.
std::string primary_subtag(std::string_view tag) {
    return std::string(tag.substr(0, tag.find('-')));
}

Json message(const char* type) {
    return Json{{"type", type}};
}

Json error_message(const std::string& code) {
    return Json{{"type", "error"}, {"error", code}};
}

// Both bounds are allowed; NaN and infinities are refused.
bool in_range(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

// Normalises the case of a tag by subtag length: "zh-hant-tw" becomes "zh-Hant-TW", and
// "en-gb-x-rp" becomes "en-GB-x-rp" because nothing after "x" is capitalised. The first subtag
// stays in lower case.
std::string language_tag(std::string_view language) {
    std::string out;
    bool private_use = false;
    size_t index = 0;
    size_t start = 0;
    // With <= a trailing empty subtag is kept, so "en-" comes back as "en-". Moving start past the
    // last end is what finishes the loop.
    while (start <= language.size()) {
        size_t end = language.find('-', start);
        if (end == std::string_view::npos) end = language.size();
        std::string subtag = ascii_lower(language.substr(start, end - start));
        // Subtags holding digits, such as the region "419", are left alone; the letter arithmetic
        // below is valid for a to z only.
        const bool alpha =
            std::all_of(subtag.begin(), subtag.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (index > 0 && !private_use && alpha) {
            if (subtag.size() == 2) {
                for (auto& c : subtag) c = static_cast<char>(c - 'a' + 'A');  // a region
            } else if (subtag.size() == 4) {
                subtag[0] = static_cast<char>(subtag[0] - 'a' + 'A');  // a script
            }
        }
        // Everything after the private-use singleton stays as it is written, in lower case.
        if (subtag == "x") private_use = true;
        if (index > 0) out += '-';
        out += subtag;
        ++index;
        start = end + 1;
    }
    return out;
}

std::vector<SystemVoiceInfo> system_voices_from(const std::vector<EspeakVoice>& voices) {
    std::vector<SystemVoiceInfo> out;
    for (const auto& voice : voices) {
        // The languages check is needed for front() below, and the identifier is what speak_one
        // later hands to the engine.
        if (voice.mbrola || !voice.data_present || voice.identifier.empty() ||
            voice.languages.empty()) {
            continue;
        }
        out.push_back({voice.name, language_tag(voice.languages.front().first), voice.identifier,
                       false, voice.languages});
    }
    if (out.empty()) return out;
    // The default is en-US if present, else the first English voice, else the first of all. A
    // non-empty result therefore has exactly one default. The plain comparison works because
    // language_tag has already fixed the case.
    auto chosen = std::find_if(out.begin(), out.end(),
                               [](const SystemVoiceInfo& v) { return v.lang == "en-US"; });
    if (chosen == out.end()) {
        chosen = std::find_if(out.begin(), out.end(), [](const SystemVoiceInfo& v) {
            return primary_subtag(v.lang) == "en";
        });
    }
    if (chosen == out.end()) chosen = out.begin();
    chosen->is_default = true;
    return out;
}

// Returns an index into voices. A requested voice takes precedence over a language, and an unknown
// one gives the default without looking at lang. With voices present, nullopt means that no voice
// matches the language.
std::optional<size_t> choose_system_voice(const std::vector<SystemVoiceInfo>& voices,
                                          const std::optional<std::string>& voice,
                                          const std::optional<std::string>& lang) {
    if (voices.empty()) return std::nullopt;
    // Index 0 stands in when no voice is marked as default.
    size_t default_voice = 0;
    for (size_t i = 0; i < voices.size(); ++i) {
        if (voices[i].is_default) default_voice = i;
    }
    if (voice && !voice->empty()) {
        for (size_t i = 0; i < voices.size(); ++i) {
            // All identifiers are tried before names, so a voice whose name equals another's
            // identifier cannot take its place.
            if (voices[i].voice_uri == *voice) return i;
        }
        for (size_t i = 0; i < voices.size(); ++i) {
            if (voices[i].name == *voice) return i;
        }
        return default_voice;
    }
    if (!lang || lang->empty()) return default_voice;

    const std::string tag = lower_tag(*lang);
    const std::string primary = primary_subtag(tag);
    // The best voice passing `qualifies`, whose score is lower for better voices (nullopt when
    // it does not qualify): the default when it qualifies, else the lowest score, first wins.
    const auto best = [&](const auto& score) -> std::optional<size_t> {
        // The default wins whenever it qualifies, even if another voice has a better score.
        if (score(voices[default_voice])) return default_voice;
        std::optional<size_t> found;
        int found_score = 0;
        for (size_t i = 0; i < voices.size(); ++i) {
            const auto s = score(voices[i]);
            if (s && (!found || *s < found_score)) {
                found = i;
                found_score = *s;
            }
        }
        return found;
    };
    // A voice may list the same language more than once; its smallest priority number counts.
    const auto listed_as = [](const SystemVoiceInfo& v,
                              const std::string& name) -> std::optional<int> {
        std::optional<int> priority;
        for (const auto& [language, p] : v.languages) {
            if (lower_tag(language) == name && (!priority || p < *priority)) priority = p;
        }
        return priority;
    };

    // Three rounds from strict to loose: the voice's own tag, then any language it lists, then the
    // primary language. A later round runs when the earlier ones found nothing.
    if (auto exact = best([&](const SystemVoiceInfo& v) -> std::optional<int> {
            if (lower_tag(v.lang) == tag) return 0;
            return std::nullopt;
        })) {
        return exact;
    }
    if (auto speaks = best([&](const SystemVoiceInfo& v) { return listed_as(v, tag); }))
        return speaks;
    if (auto family = best([&](const SystemVoiceInfo& v) -> std::optional<int> {
            if (auto p = listed_as(v, primary)) return *p;
            // Voices that merely share the primary subtag score 1000, behind those listing it with
            // a smaller number. For "en-AU", a voice listing "en" at 2 beats one that has just
            // "en-GB".
            if (primary_subtag(lower_tag(v.lang)) == primary) return 1000;
            return std::nullopt;
        })) {
        return family;
    }
    return std::nullopt;
}

// One utterance on its way to the listener: what has been synthesised, what the stream has
// taken, which words have been announced, and the pause state.
class SystemVoice::Speech {
public:
    // Go lets the synthesiser make more sound; Stop becomes a false return from its callback,
    // which ends the synthesis.
    enum class Flow { Go, Stop };

    // Keeps references to the voice and the utterance, so both must outlive this object. The stall
    // timer starts now, at construction.
    Speech(SystemVoice& voice, Pending& utterance, std::unique_ptr<SoundStream> stream, int rate)
        : voice_(voice),
          utterance_(utterance),
          stream_(std::move(stream)),
          rate_(rate),
          words_(utterance.request.text),
          progress_at_(voice.clock_.monotonic_now()) {}

    // Called for each buffer the synthesiser makes; Stop ends the synthesis.
    Flow add(std::span<const short> samples, std::span<const EspeakWordEvent> events) {
        // "start" waits for the first buffer, so an utterance refused or cancelled before then
        // reports an error with no "start".
        if (!started_) {
            started_ = true;
            send(message("start"));
        }
        words_.add_samples(samples);
        for (const auto& e : events) {
            // Turns the event's time into a sample index: 250 ms at 22050 Hz is sample 5512.
            // Widening first keeps the product from overflowing 32 bits.
            words_.add_event(e.position, static_cast<uint64_t>(e.audio_ms) * rate_ / 1000);
        }
        if (!first_sound_) {
            const auto loud = std::find_if(samples.begin(), samples.end(), [](short v) {
                return std::abs(static_cast<int>(v)) >= kSilence;
            });
            // An index into the whole utterance, so it must be taken before synthesised_ grows by
            // this buffer.
            if (loud != samples.end()) first_sound_ = synthesised_ + (loud - samples.begin());
        }
        unwritten_.insert(unwritten_.end(), samples.begin(), samples.end());
        synthesised_ += samples.size();
        // May block while enough sound is queued. That holds the synthesiser back, as it cannot go
        // on until this callback returns.
        return pump(false);
    }

    // After the synthesis: plays the rest and answers Stop when it did not end normally.
    Flow finish() {
        // Synthesis may finish without having made a buffer; the listener still gets "start"
        // before "end".
        if (!started_) {
            started_ = true;
            send(message("start"));
        }
        words_.finish();
        return pump(true);
    }

    // Stops the sound (the samples queued are dropped) and reports why.
    void fail(const std::string& code) {
        (void)stream_->flush();
        error_ = code;
    }

    // Empty after finish() means that the utterance ended normally; speak_one chooses the last
    // message by it.
    const std::optional<std::string>& error() const { return error_; }
    // Counts the samples the stream has accepted. At a normal end these have all been played too.
    double elapsed_seconds() const { return static_cast<double>(written_) / rate_; }

private:
    void send(const Json& m) { utterance_.messages(m); }

    Flow stop_with(const std::string& code) {
        fail(code);
        return Flow::Stop;
    }

    // The detailed reason goes to the log; the listener gets just the code.
    Flow broken(const std::string& reason) {
        voice_.log_("system voice: the sound output failed: " + reason);
        return stop_with("audio-hardware");
    }

    // Each turn handles a pending control, tops up the stream, reads the playback position,
    // announces the words due, then returns or waits. During synthesis, Go means that more samples
    // are needed; afterwards it means that everything has been heard.
    Flow pump(bool synthesis_done) {
        for (;;) {
            // One control a turn, and the continue below comes back here, so queued controls are
            // all applied before more sound is written.
            if (auto control = voice_.take_control()) {
                if (*control == Control::Cancel)
                    return stop_with(started_ ? "interrupted" : "canceled");
                const bool pause = *control == Control::Pause;
                // A repeated pause or resume changes nothing and sends no message.
                if (pause != paused_) {
                    if (auto set = stream_->set_paused(pause); !set) return broken(set.error());
                    paused_ = pause;
                    // Restarts the stall timer so that time spent paused does not count against
                    // the device.
                    progress_at_ = voice_.clock_.monotonic_now();
                    send(message(pause ? "pause" : "resume"));
                }
                continue;
            }
            if (auto wrote = write_some(synthesis_done); !wrote) return broken(wrote.error());
            auto heard = stream_->played();
            if (!heard) return broken(heard.error());
            const uint64_t played = *heard;
            const auto now = voice_.clock_.monotonic_now();
            if (played > played_ || paused_) progress_at_ = now;
            played_ = played;
            note_first_sound(now);
            // Once everything has been heard, a word placed past the sound is due as well.
            const bool all_heard = synthesis_done && unwritten_.empty() && played >= written_;
            while (auto word = words_.next()) {
                // A word is due once its first sample has been played: a word at sample 100 needs
                // a position of at least 101.
                if (word->sample >= played && !all_heard) break;
                // A cancel asked for from a word's handler silences the channel at once.
                if (voice_.cancel_requested()) break;
                send(Json{{"type", "boundary"},
                          {"name", "word"},
                          {"charIndex", word->char_index},
                          {"charLength", word->char_length},
                          {"elapsedTime", static_cast<double>(word->sample) / rate_}});
                // Taken after sending, so a word held back by a cancel is never marked as
                // announced.
                words_.take();
            }

            // Unsigned, so it relies on the stream never reporting more samples played than it was
            // given.
            const uint64_t queued = written_ - played;
            if (!synthesis_done) {
                // A word not yet placed needs more of the speech; so does an empty buffer.
                if (words_.waiting()) return Flow::Go;
                // At 22050 Hz the target is 11025 samples, counting those in the stream and those
                // still waiting to be written.
                if (unwritten_.size() + queued < kSynthesisAheadSeconds * rate_) return Flow::Go;
            } else if (unwritten_.empty() && queued == 0 && !words_.next()) {
                // Nothing is left to write, play or announce, so finish() does not return normally
                // before the last word has been sent.
                return Flow::Go;
            }
            // An empty queue is excluded because playback then has nothing to move through.
            // Without this check, a dead output would keep the loop waiting for ever.
            if (!paused_ && queued > 0 && now - progress_at_ > kStallLimit) {
                return broken("playback stopped moving");
            }
            if (paused_) {
                // No time limit: while paused the position should stand still, so just a control
                // can change anything.
                voice_.wait_for_control(std::nullopt);
                continue;
            }
            voice_.wait_for_control(next_wait(played, synthesis_done));
        }
    }

    // Gives the stream what it has room for; once the synthesis is done and everything is
    // queued, tells it that nothing more follows.
    Status write_some(bool synthesis_done) {
        if (!unwritten_.empty()) {
            auto room = stream_->writable();
            // Qualified because the member function fail hides the free one here.
            if (!room) return ::nelta::fail(room.error());
            // With no room nothing is written, and the samples stay in unwritten_ for the next
            // turn of pump.
            const size_t count = std::min(*room, unwritten_.size());
            if (count > 0) {
                if (auto wrote = stream_->write(std::span<const int16_t>(unwritten_.data(), count));
                    !wrote) {
                    return wrote;
                }
                unwritten_.erase(unwritten_.begin(),
                                 unwritten_.begin() + static_cast<std::ptrdiff_t>(count));
                // Advanced after a successful write, since the queue length and elapsed time are
                // computed from it.
                written_ += count;
            }
        }
        // The flag makes drain() run once, after the last write. Speech without any samples gets
        // here as well.
        if (synthesis_done && unwritten_.empty() && !all_queued_) {
            all_queued_ = true;
            return stream_->drain();
        }
        return {};
    }

    // Until the next word is heard or half the queued sound has played, whichever is first.
    nanoseconds next_wait(uint64_t played, bool synthesis_done) const {
        // Rounded up: a wait that ends a nanosecond early finds the sample not yet heard.
        const auto seconds = [this](uint64_t samples) {
            return std::chrono::ceil<nanoseconds>(
                       std::chrono::duration<double>(static_cast<double>(samples) / rate_)) +
                   nanoseconds(1);
        };
        const uint64_t queued = written_ - played;
        // Waiting for half the queue leaves time to refill it; 11025 samples at 22050 Hz would
        // give 250 ms, cut to 50 below. When nothing is left to write, the whole remainder can be
        // waited for.
        nanoseconds wait = seconds(synthesis_done && unwritten_.empty() ? queued : queued / 2);
        if (auto word = words_.next(); word && word->sample >= played) {
            // One sample more, because a word is due after its own sample: with the word at 1000
            // and playback at 900, the wait covers 101 samples. The condition above leaves out
            // overdue words, whose unsigned difference could wrap.
            wait = std::min(wait, seconds(word->sample + 1 - played));
        }
        return std::clamp<nanoseconds>(wait, kShortestWait, kLongestWait);
    }

    void note_first_sound(std::chrono::steady_clock::time_point now) {
        if (first_sound_logged_ || !first_sound_ || played_ <= *first_sound_) return;
        // Set before the waited check, so later turns return early whether or not a line is
        // logged.
        first_sound_logged_ = true;
        // Only an utterance that did not wait behind another measures the voice's own delay.
        if (utterance_.waited) return;
        // Playback is looked at in steps, so the first sound was heard somewhat earlier than now.
        // With the sound at sample 1000 and the position at 1101, the time of 100 samples is taken
        // off.
        const auto late = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(
            static_cast<double>(played_ - *first_sound_ - 1) / rate_));
        voice_.log_("timing: system voice first audio " +
                    std::to_string(whole_milliseconds(now - late - utterance_.asked_at)) + "ms");
    }

    SystemVoice& voice_;
    Pending& utterance_;
    std::unique_ptr<SoundStream> stream_;
    const int rate_;
    SpokenWords words_;
    // Filled at the back by add and emptied from the front by write_some, so samples keep their
    // order.
    std::vector<int16_t> unwritten_;  // synthesised, not yet taken by the stream
    uint64_t synthesised_ = 0;
    uint64_t written_ = 0;
    uint64_t played_ = 0;
    // Index of the first sample at or above the silence threshold; empty while the speech has been
    // silent.
    std::optional<uint64_t> first_sound_;
    bool first_sound_logged_ = false;
    bool started_ = false;
    bool paused_ = false;
    bool all_queued_ = false;
    // When playback last moved or the pause state last changed; the stall limit is measured from
    // here.
    std::chrono::steady_clock::time_point progress_at_;
    std::optional<std::string> error_;
};

// The thread enters run() at once, so the members it uses must be initialised before thread_.
SystemVoice::SystemVoice(SoundOutput& output, Clock& clock,
                         std::function<void(std::string_view)> log)
    : output_(output), clock_(clock), log_(std::move(log)), thread_([this] { run(); }) {}

// Stopping counts as a cancel for the utterance being spoken, and join waits until it has sent its
// last message. Queued ones are answered here, after the lock is released, so that a handler
// calling back into this object does not deadlock.
SystemVoice::~SystemVoice() {
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    // Releases callers waiting in voices() for an engine that may now never start.
    engine_ready_.notify_all();
    for (auto& utterance : dropped) utterance.messages(error_message("canceled"));
    thread_.join();
}

// Blocks until the worker has tried to start the engine, asking for that if nothing has been
// spoken yet. The result of that attempt is final: a failed engine is not started again.
Result<std::vector<SystemVoiceInfo>> SystemVoice::voices() {
    std::unique_lock lock(mutex_);
    engine_wanted_ = true;
    wake_.notify_all();
    engine_ready_.wait(lock,
                       [this] { return engine_state_ != EngineState::NotStarted || stopping_; });
    if (engine_state_ != EngineState::Started) {
        return fail("The system voice could not start: no speech data is installed.");
    }
    return voices_;
}

// Queues and returns; the request is checked later on the worker thread, so a bad argument arrives
// as an error message and not as a result here.
int64_t SystemVoice::speak(SpeakRequest request, VoiceMessages messages) {
    std::lock_guard lock(mutex_);
    const int64_t id = next_id_++;
    // Worked out before the push, after which the queue is never empty. It keeps utterances that
    // stood behind another out of the timing log.
    const bool waited = speaking_.has_value() || !queue_.empty();
    queue_.push_back({id, std::move(request), std::move(messages), clock_.monotonic_now(), waited});
    wake_.notify_all();
    return id;
}

void SystemVoice::pause() {
    std::lock_guard lock(mutex_);
    // With nothing to speak the request is dropped; otherwise it would stay queued and pause a
    // later utterance.
    if (!speaking_ && queue_.empty()) return;
    // A queue rather than a flag, so a pause followed quickly by a resume is carried out in that
    // order.
    controls_.push_back(Control::Pause);
    wake_.notify_all();
}

void SystemVoice::resume() {
    std::lock_guard lock(mutex_);
    if (!speaking_ && queue_.empty()) return;
    controls_.push_back(Control::Resume);
    wake_.notify_all();
}

// Queued utterances are answered from the caller's thread. The one being spoken is just flagged
// here and reports its own error from the worker.
void SystemVoice::cancel() {
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        if (speaking_) cancel_speaking_ = true;
        wake_.notify_all();
    }
    for (auto& utterance : dropped) utterance.messages(error_message("canceled"));
}

bool SystemVoice::cancel_requested() {
    std::lock_guard lock(mutex_);
    return stopping_ || cancel_speaking_;
}

// Takes no lock: the caller must hold mutex_, as the wait predicates do.
bool SystemVoice::control_pending() const {
    return stopping_ || cancel_speaking_ || !controls_.empty();
}

std::optional<SystemVoice::Control> SystemVoice::take_control() {
    std::lock_guard lock(mutex_);
    // Cancel overtakes queued pauses and is not used up by being read; run clears the flag once
    // the utterance is over.
    if (stopping_ || cancel_speaking_) return Control::Cancel;
    if (controls_.empty()) return std::nullopt;
    const Control control = controls_.front();
    controls_.pop_front();
    return control;
}

// Returns at the limit or as soon as a control is pending. It leaves the control in place for
// take_control.
void SystemVoice::wait_for_control(std::optional<nanoseconds> limit) {
    std::unique_lock lock(mutex_);
    if (control_pending()) return;
    if (!limit) {
        wake_.wait(lock, [this] { return control_pending(); });
    } else if (clock_.sleeps_in_real_time()) {
        wake_.wait_for(lock, *limit, [this] { return control_pending(); });
    } else {
        // A scripted clock moves by the wait at once: playback goes on exactly that far.
        lock.unlock();
        clock_.sleep_for(*limit);
    }
}

// Holds mutex_ except while starting the engine and speaking, both of which take it themselves.
void SystemVoice::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            // engine_wanted_ lets voices() have the engine started without any utterance queued.
            return stopping_ || !queue_.empty() ||
                   (engine_wanted_ && engine_state_ == EngineState::NotStarted);
        });
        if (stopping_) return;
        // The engine comes before the first utterance. Going round again afterwards rechecks for a
        // stop or a cancel that arrived while the lock was free.
        if (engine_state_ == EngineState::NotStarted) {
            lock.unlock();
            start_engine();
            lock.lock();
            engine_ready_.notify_all();
            continue;
        }
        Pending utterance = std::move(queue_.front());
        queue_.pop_front();
        // Pauses asked for while it was about to start apply to it.
        speaking_ = utterance.id;
        // Cannot lose a cancel: one that came before this lock would already have emptied the
        // queue.
        cancel_speaking_ = false;
        lock.unlock();
        speak_one(utterance);
        lock.lock();
        speaking_.reset();
        cancel_speaking_ = false;
        // Controls left over belonged to the finished utterance and must not reach the next one.
        controls_.clear();
    }
}

// Does the slow work without the lock, then publishes the result under it.
void SystemVoice::start_engine() {
    EspeakEngine* engine = EspeakEngine::instance();
    std::vector<SystemVoiceInfo> voices;
    if (engine) voices = system_voices_from(engine->voices());
    if (engine && !voices.empty()) {
        // Loading a voice reads its dictionary: done now, the first utterance starts sooner.
        const auto warm = choose_system_voice(voices, std::nullopt, std::nullopt);
        EspeakSettings settings;
        // The index is always present here: the list is not empty, and no voice or language was
        // asked for.
        settings.voice = voices[*warm].voice_uri;
        (void)engine->synthesize("", settings, [](auto, auto) { return true; });
    }
    std::lock_guard lock(mutex_);
    // An engine without a single usable voice counts as failed, so Started implies that voices_ is
    // not empty.
    if (!engine || voices.empty()) {
        engine_state_ = EngineState::Failed;
        log_("system voice: the speech synthesiser could not start");
        return;
    }
    // Set together with the state under one lock, so a caller that sees Started also sees the
    // complete list.
    voices_ = std::move(voices);
    sample_rate_ = engine->sample_rate();
    engine_state_ = EngineState::Started;
}

// Cheap checks come first, then the sound output, then the synthesis. Each way out sends one
// closing message.
void SystemVoice::speak_one(Pending& utterance) {
    const auto end_with = [&](const std::string& code) { utterance.messages(error_message(code)); };
    const SpeakRequest& request = utterance.request;

    // Measured in UTF-16 units, so a character outside the basic plane counts as two.
    if (utf16_length(request.text) > kSystemVoiceTextLimit) return end_with("text-too-long");
    if (!in_range(request.rate, 0.1, 10) || !in_range(request.pitch, 0, 2) ||
        !in_range(request.volume, 0, 1)) {
        return end_with("invalid-argument");
    }
    // The voice's thread started the synthesiser before taking the utterance.
    if (engine_state_ != EngineState::Started) return end_with("synthesis-failed");
    // voices_ and sample_rate_ are read without the lock because this same thread wrote them in
    // start_engine.
    const auto chosen = choose_system_voice(voices_, request.voice, request.lang);
    if (!chosen) return end_with("language-unavailable");

    auto stream = output_.open(sample_rate_);
    if (!stream) {
        log_("system voice: no sound output: " + stream.error());
        return end_with("audio-hardware");
    }
    // Catches a cancel that came in while the output was being opened, before any sound or
    // "start".
    if (cancel_requested()) return end_with("canceled");

    auto speech =
        std::make_unique<Speech>(*this, utterance, std::move(stream).value(), sample_rate_);
    EspeakSettings settings;
    settings.voice = voices_[*chosen].voice_uri;
    // The neutral request of rate 1, pitch 1 and volume 1 becomes 175 words a minute, 50 and 100;
    // rate 2 gives 350.
    settings.rate_wpm = static_cast<int>(std::lround(175 * request.rate));
    settings.pitch = static_cast<int>(std::lround(50 * request.pitch));
    settings.volume = static_cast<int>(std::lround(100 * request.volume));
    // Runs for most of the utterance's length, since the callback blocks while enough sound is
    // queued.
    const EspeakOutcome outcome = EspeakEngine::instance()->synthesize(
        request.text, settings,
        [&speech](std::span<const short> samples, std::span<const EspeakWordEvent> words) {
            return speech->add(samples, words) == Speech::Flow::Go;
        });

    switch (outcome) {
        case EspeakOutcome::VoiceUnavailable:
            speech->fail("voice-unavailable");
            break;
        case EspeakOutcome::Failed:
            speech->fail("synthesis-failed");
            break;
        // The callback returned Stop, so the Speech has already recorded its error.
        case EspeakOutcome::Stopped:
            break;
        case EspeakOutcome::Finished:
            // The returned Flow is not needed: if playback was cut short, error() below says so.
            speech->finish();
            break;
    }
    // Copied, because the Speech that owns it is destroyed before the message is sent.
    const std::optional<std::string> error = speech->error();
    const double elapsed = speech->elapsed_seconds();
    // The stream is closed before the last message: once the page hears it, nothing plays.
    speech.reset();
    if (error) return end_with(*error);
    utterance.messages(Json{{"type", "end"}, {"elapsedTime", elapsed}});
}

void install_system_voice(App& owner, CommandRegistry& registry) {
    owner.voice =
        std::make_unique<SystemVoice>(owner.services.sound, owner.services.clock,
                                      [&owner](std::string_view line) { owner.log(line); });

    // Run on the pool because voices() can block until the engine has started.
    registry.add("system_voices", Execution::Pool,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     auto voices = app.voice->voices();
                     if (!voices) return fail(voices.error());
                     Json out = Json::array();
                     for (const auto& v : *voices) {
                         out.push_back({{"name", v.name},
                                        {"lang", v.lang},
                                        {"voiceURI", v.voice_uri},
                                        {"localService", true},
                                        {"default", v.is_default}});
                     }
                     return out;
                 });
    // Answers {"id"} after the utterance's last message: the views keep a call's channel only
    // until the call answers, and this one carries the utterance's messages to its end.
    registry.add_deferred("system_voice_speak", [](App& app, const CommandCall& call,
                                                   CommandReply reply) {
        const Json& args = call.args;
        // A value of the wrong type is treated as missing, so the default voice or language
        // handling applies.
        const auto text_of = [&](const char* key) -> std::optional<std::string> {
            if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
            return args[key].get<std::string>();
        };
        const auto number_of = [&](const char* key, double otherwise) {
            return args.contains(key) && args[key].is_number() ? args[key].get<double>()
                                                               : otherwise;
        };
        SpeakRequest request;
        request.text = args["text"].get<std::string>();
        request.voice = text_of("voice");
        request.lang = text_of("lang");
        // Missing numbers become the neutral 1. Values out of range pass through here and are
        // refused by speak_one.
        request.rate = number_of("rate", 1);
        request.pitch = number_of("pitch", 1);
        request.volume = number_of("volume", 1);
        const auto found = call.channels.find("events");
        // Without a channel the messages go nowhere, but the command is still answered at the end.
        std::shared_ptr<Channel> channel = found == call.channels.end() ? nullptr : found->second;
        // The last message may come before speak() has answered the id.
        struct Answer {
            // Guards the fields below, which are touched by the calling thread and by whichever
            // thread delivers the last message.
            std::mutex mutex;
            std::optional<int64_t> id;
            bool ended = false;
            CommandReply reply;
        };
        auto answer = std::make_shared<Answer>();
        answer->reply = std::move(reply);
        // Replies when both the id and the end are known, whichever comes second. The exchange
        // empties the reply, so it cannot be sent twice. The caller must hold the mutex.
        const auto answer_if_ready = [](Answer& a) {
            if (a.id && a.ended && a.reply) {
                std::exchange(a.reply, nullptr)(Json{{"id", *a.id}});
            }
        };
        const int64_t id =
            app.voice->speak(std::move(request), [channel, answer, answer_if_ready](const Json& m) {
                if (channel) channel->send(m);
                // Progress messages such as "start" and "boundary" are passed on without
                // completing the command.
                if (m["type"] != "end" && m["type"] != "error") return;
                std::lock_guard lock(answer->mutex);
                answer->ended = true;
                answer_if_ready(*answer);
            });
        std::lock_guard lock(answer->mutex);
        answer->id = id;
        answer_if_ready(*answer);
    });
    // Inline is enough for this and the two commands below: they set state and wake the worker
    // without waiting for it.
    registry.add("system_voice_pause", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     app.voice->pause();
                     return Json(nullptr);
                 });
    registry.add("system_voice_resume", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     app.voice->resume();
                     return Json(nullptr);
                 });
    registry.add("system_voice_cancel", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     // Queued utterances get their "canceled" message during this call, which in
                     // turn answers their pending speak commands.
                     app.voice->cancel();
                     return Json(nullptr);
                 });
}

}  // namespace nelta
