#include "platform/linux/pulse_sound_output.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>

namespace nelta {

namespace {

using std::chrono::milliseconds;

// A local server answers in well under these; a server that does not is treated as absent.
constexpr milliseconds kConnectLimit{2000};
constexpr milliseconds kOperationLimit{1000};
// The stream's whole latency (the server's buffer and the device's): short, so a word is shown
// soon after it is synthesised and the first sound comes quickly, long enough that a busy
// moment on the writing side is not heard.
constexpr milliseconds kTargetLatency{60};

void signal_loop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

}  // namespace

// The main loop and the context. Every call into libpulse holds the loop's lock.
class PulseConnection {
public:
    static Result<std::shared_ptr<PulseConnection>> connect(const std::string& application_name) {
        auto connection = std::shared_ptr<PulseConnection>(new PulseConnection());
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_) return fail("the sound library could not start");
        if (pa_threaded_mainloop_start(connection->loop_) < 0) {
            return fail("the sound library could not start its thread");
        }
        Lock lock(*connection);
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_),
                                              application_name.c_str());
        if (!connection->context_) return fail("the sound library could not start");
        pa_context_set_state_callback(
            connection->context_,
            [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
            connection->loop_);
        // Never start a server of our own: without one there is simply no sound.
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            return fail(connection->error_text());
        }
        const bool settled = connection->wait_until(
            [&] {
                const auto state = pa_context_get_state(connection->context_);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            kConnectLimit);
        if (!settled) return fail("the sound server did not answer");
        if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY) {
            return fail(connection->error_text());
        }
        return connection;
    }

    ~PulseConnection() {
        if (!loop_) return;
        {
            Lock lock(*this);
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    class Lock {
    public:
        explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // With the lock held.
    bool usable() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
    std::string error_text() const {
        return std::string("sound server: ") +
               pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
    }
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // Waits, with the lock held, until `done` holds or the limit passes; false on the limit. The
    // loop wakes us on every callback that signals it, and a timer on the limit.
    bool wait_until(const std::function<bool()>& done, milliseconds limit) {
        struct Timer {
            pa_threaded_mainloop* loop;
            bool fired = false;
        } timer{loop_};
        pa_time_event* event = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* t = static_cast<Timer*>(data);
                t->fired = true;
                signal_loop(t->loop);
            },
            &timer);
        while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
        const bool ok = done();
        if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
        return ok;
    }

    // Runs an operation that reports success through a stream callback and waits for it.
    template <class Start>
    Status run_operation(Start start, const char* what) {
        struct Outcome {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool success = false;
        } outcome{loop_};
        pa_operation* op = start(
            [](pa_stream*, int success, void* data) {
                auto* o = static_cast<Outcome*>(data);
                o->done = true;
                o->success = success != 0;
                signal_loop(o->loop);
            },
            &outcome);
        if (!op) return fail(error_text());
        const bool finished = wait_until([&] { return outcome.done; }, kOperationLimit);
        // A late answer must not reach `outcome` after it is gone.
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!finished) return fail(std::string("the sound server did not confirm the ") + what);
        if (!outcome.success) return fail(std::string("the sound server refused the ") + what);
        return {};
    }

private:
    PulseConnection() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

namespace {

class PulseStream : public SoundStream {
public:
    static Result<std::unique_ptr<SoundStream>> open(std::shared_ptr<PulseConnection> connection,
                                                     int sample_rate) {
        PulseConnection::Lock lock(*connection);
        const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<uint32_t>(sample_rate), 1};
        pa_stream* stream = pa_stream_new(connection->context(), "Voice", &spec, nullptr);
        if (!stream) return fail(connection->error_text());
        std::unique_ptr<PulseStream> out(new PulseStream(connection, stream, sample_rate));
        pa_stream_set_state_callback(
            stream,
            [](pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
            connection->loop());

        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(
            static_cast<pa_usec_t>(std::chrono::microseconds(kTargetLatency).count()), &spec));
        // The server's own choices: a start threshold below a small target, and its request size.
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            return fail(connection->error_text());
        }
        const bool settled = connection->wait_until(
            [&] {
                const auto state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            kConnectLimit);
        if (!settled) return fail("the sound server did not open the stream");
        if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(connection->error_text());
        return std::unique_ptr<SoundStream>(std::move(out));
    }

    ~PulseStream() override {
        PulseConnection::Lock lock(*connection_);
        // Its answer must not reach this object once it is gone.
        if (drain_) {
            pa_operation_cancel(drain_);
            pa_operation_unref(drain_);
        }
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        // Disconnecting drops what the server still holds: nothing plays on after us.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    Result<size_t> writable() override {
        PulseConnection::Lock lock(*connection_);
        if (auto ready = check(); !ready) return fail(ready.error());
        const size_t bytes = pa_stream_writable_size(stream_);
        if (bytes == static_cast<size_t>(-1)) return fail(connection_->error_text());
        return bytes / sizeof(int16_t);
    }

    Status write(std::span<const int16_t> samples) override {
        if (samples.empty()) return {};
        PulseConnection::Lock lock(*connection_);
        if (auto ready = check(); !ready) return ready;
        if (drain_) return fail("the stream was drained");
        const size_t bytes = samples.size() * sizeof(int16_t);
        const size_t room = pa_stream_writable_size(stream_);
        if (room == static_cast<size_t>(-1)) return fail(connection_->error_text());
        if (bytes > room) return fail("more samples than the stream has room for");
        if (pa_stream_write(stream_, samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return fail(connection_->error_text());
        }
        written_ += samples.size();
        return {};
    }

    Status drain() override {
        PulseConnection::Lock lock(*connection_);
        if (auto ready = check(); !ready) return ready;
        if (drain_) return {};
        // The server answers once it has played everything queued (playing what is below its
        // start threshold too); from then on all of it has been heard.
        drain_ = pa_stream_drain(
            stream_,
            [](pa_stream*, int success, void* self) {
                if (success) static_cast<PulseStream*>(self)->drained_ = true;
            },
            this);
        if (!drain_) return fail(connection_->error_text());
        return {};
    }

    Status set_paused(bool paused) override {
        PulseConnection::Lock lock(*connection_);
        if (auto ready = check(); !ready) return ready;
        return connection_->run_operation(
            [&](pa_stream_success_cb_t done, void* data) {
                return pa_stream_cork(stream_, paused ? 1 : 0, done, data);
            },
            paused ? "pause" : "resume");
    }

    Status flush() override {
        PulseConnection::Lock lock(*connection_);
        if (auto ready = check(); !ready) return ready;
        return connection_->run_operation(
            [&](pa_stream_success_cb_t done, void* data) {
                return pa_stream_flush(stream_, done, data);
            },
            "flush");
    }

    Result<uint64_t> played() override {
        PulseConnection::Lock lock(*connection_);
        if (auto ready = check(); !ready) return fail(ready.error());
        pa_usec_t usec = 0;
        if (const int got = pa_stream_get_time(stream_, &usec); got < 0) {
            // No timing report yet: nothing has been heard.
            if (got == -PA_ERR_NODATA) return played_;
            return fail(std::string("sound server: ") + pa_strerror(-got));
        }
        if (drained_) {
            played_ = written_;
            return played_;
        }
        const uint64_t heard = usec * static_cast<uint64_t>(rate_) / PA_USEC_PER_SEC;
        // Interpolation runs on between reports, past an underrun too; what was never written
        // was never heard.
        played_ = std::min(std::max(played_, heard), written_);
        return played_;
    }

private:
    PulseStream(std::shared_ptr<PulseConnection> connection, pa_stream* stream, int rate)
        : connection_(std::move(connection)), stream_(stream), rate_(rate) {}

    // With the lock held.
    Status check() const {
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
        return fail("the sound server closed the stream (" + connection_->error_text() + ")");
    }

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_;
    int rate_;
    uint64_t written_ = 0;
    uint64_t played_ = 0;
    pa_operation* drain_ = nullptr;
    bool drained_ = false;  // set by the main loop's thread, under its lock
};

}  // namespace

PulseSoundOutput::PulseSoundOutput(std::string application_name)
    : application_name_(std::move(application_name)) {}

PulseSoundOutput::~PulseSoundOutput() = default;

Result<std::unique_ptr<SoundStream>> PulseSoundOutput::open_checked(int sample_rate) {
    std::shared_ptr<PulseConnection> connection;
    {
        std::lock_guard lock(mutex_);
        bool usable = false;
        if (connection_) {
            PulseConnection::Lock loop_lock(*connection_);
            usable = connection_->usable();
        }
        // The server went away (or never answered): try again now.
        if (!usable) {
            connection_.reset();
            auto made = PulseConnection::connect(application_name_);
            if (!made) return fail(made.error());
            connection_ = std::move(made).value();
        }
        connection = connection_;
    }
    return PulseStream::open(std::move(connection), sample_rate);
}

}  // namespace nelta
