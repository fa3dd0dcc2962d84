#include "platform/linux/pulse_audio_sessions.h"

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace nelta {

namespace {

using std::chrono::milliseconds;

// A local server answers in well under these; one that does not is treated as absent.
constexpr milliseconds kConnectLimit{2000};
constexpr milliseconds kOperationLimit{2000};

// The property under which the stream-restore module files a stream's remembered state.
constexpr const char* kRestoreKeyProperty = "module-stream-restore.id";

constexpr const char* kEnded = "the audio session has ended";

void signal_loop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

// What one request's callbacks fill in, on the main loop's thread under its lock.
template <class T>
struct Reply {
    explicit Reply(pa_threaded_mainloop* l) : loop(l) {}

    void finish(bool succeeded) {
        done = true;
        ok = succeeded;
        signal_loop(loop);
    }

    pa_threaded_mainloop* loop;
    bool done = false;
    bool ok = false;
    T value{};
};

// 0 when the stream names no process, or names it in a form that is not a process id.
uint32_t process_id_of(const pa_proplist* properties) {
    const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text) return 0;
    const char* end = text + std::strlen(text);
    uint32_t id = 0;
    const auto [stop, error] = std::from_chars(text, end, id);
    return error == std::errc() && stop == end ? id : 0;
}

}  // namespace

// The main loop, the context and the requests made through them. Every call into libpulse holds
// the loop's lock.
class PulseAudioSessions::Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const std::string& application_name,
                                                    const std::string& server) {
        std::unique_ptr<Connection> connection(new Connection());
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_) return fail("the sound library could not start");
        if (pa_threaded_mainloop_start(connection->loop_) < 0) {
            return fail("the sound library could not start its thread");
        }
        Lock lock(*connection);
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_),
                                              application_name.c_str());
        if (!connection->context_) return fail("the sound library could not start");
        // Every change of state wakes a waiting call, so a server that goes away ends its wait.
        pa_context_set_state_callback(
            connection->context_,
            [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
            connection->loop_);
        // Never start a server of our own: without one there are no sessions to list.
        if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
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

    ~Connection() {
        if (!loop_) return;
        {
            Lock lock(*this);
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_ext_stream_restore_set_subscribe_cb(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    class Lock {
    public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Everything below with the lock held.

    bool usable() const { return !stalled_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // The index of the server's default output.
    Result<uint32_t> default_sink() {
        Reply<std::string> server(loop_);
        auto answered = await(pa_context_get_server_info(
                                  context_,
                                  [](pa_context*, const pa_server_info* info, void* data) {
                                      auto* reply = static_cast<Reply<std::string>*>(data);
                                      if (info && info->default_sink_name) {
                                          reply->value = info->default_sink_name;
                                      }
                                      reply->finish(info != nullptr);
                                  },
                                  &server),
                              server.done);
        if (!answered) return fail(answered.error());
        if (!server.ok) return fail(error_text());
        if (server.value.empty()) return fail("the sound server has no output");

        Reply<std::optional<uint32_t>> sink(loop_);
        answered = await(pa_context_get_sink_info_by_name(
                             context_, server.value.c_str(),
                             [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                                 auto* reply = static_cast<Reply<std::optional<uint32_t>>*>(data);
                                 if (eol == 0) {
                                     reply->value = info->index;
                                 } else {
                                     reply->finish(eol > 0);
                                 }
                             },
                             &sink),
                         sink.done);
        if (!answered) return fail(answered.error());
        // The default output was removed between the two answers.
        if (!sink.ok || !sink.value) return fail("the sound server's default output is gone");
        return *sink.value;
    }

    // The playback streams into one output.
    Result<std::vector<AudioSession>> playback_into(uint32_t sink) {
        struct Listed {
            uint32_t sink = 0;
            std::vector<AudioSession> sessions;
        };
        Reply<Listed> listed(loop_);
        listed.value.sink = sink;
        auto answered =
            await(pa_context_get_sink_input_info_list(
                      context_,
                      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                          auto* reply = static_cast<Reply<Listed>*>(data);
                          if (eol != 0) {
                              reply->finish(eol > 0);
                          } else if (info->sink == reply->value.sink) {
                              reply->value.sessions.push_back(
                                  {info->index, process_id_of(info->proplist), info->mute != 0});
                          }
                      },
                      &listed),
                  listed.done);
        if (!answered) return fail(answered.error());
        if (!listed.ok) return fail(error_text());
        return std::move(listed.value.sessions);
    }

    // Mutes or unmutes one stream. The stream-restore module files the change as the user's
    // choice, some time after it acknowledged it, and again on any later change of the stream
    // while it is muted. So for as long as we hold a mute, the mute filed for the stream's
    // application is pinned to what it was before: every time the module's entries change, a
    // different mute under that key is written back. The pin goes when the stream is unmuted by
    // us or ends.
    Status set_mute(uint32_t stream, bool muted) {
        auto key = restore_key(stream);
        if (!key) return fail(key.error());
        std::optional<bool> before;
        if (muted && *key && !pins_.count(**key)) {
            // Told of every change of the entries and of the streams from here on: none that
            // follows the mute is missed.
            subscribe();
            before = remembered_mute(**key);
        }
        auto changed = confirmed([&](pa_context_success_cb_t done, void* data) {
            return pa_context_set_sink_input_mute(context_, stream, muted ? 1 : 0, done, data);
        });
        if (!changed) {
            if (pa_context_errno(context_) == PA_ERR_NOENTITY) return fail(kEnded);
            return changed;
        }
        if (!*key) return {};
        if (muted && before) pins_[**key].mute = *before;
        const auto pin = pins_.find(**key);
        if (pin == pins_.end()) return {};
        if (muted) {
            pin->second.streams.insert(stream);
        } else {
            pin->second.streams.erase(stream);
        }
        // What the module filed by now is set right before the caller goes on; what it files
        // later is set right when it says so.
        check_pins();
        wait_until([&] { return checking_ == 0 || !alive(); }, kOperationLimit);
        return {};
    }

private:
    Connection() = default;

    // The mute filed for one stream-restore key, which leaves a new stream unmuted when there is
    // none; none when the server has no such module.
    std::optional<bool> remembered_mute(const std::string& key) {
        struct Found {
            std::string key;
            bool mute = false;
        };
        Reply<Found> found(loop_);
        found.value.key = key;
        auto answered =
            await(pa_ext_stream_restore_read(
                      context_,
                      [](pa_context*, const pa_ext_stream_restore_info* info, int eol, void* data) {
                          auto* reply = static_cast<Reply<Found>*>(data);
                          if (eol != 0) {
                              reply->finish(eol > 0);
                          } else if (info->name && reply->value.key == info->name) {
                              reply->value.mute = info->mute != 0;
                          }
                      },
                      &found),
                  found.done);
        if (!answered || !found.ok) return std::nullopt;
        return found.value.mute;
    }

    // The stream's stream-restore key; none when the module has not filed it. Fails when the
    // stream has ended.
    Result<std::optional<std::string>> restore_key(uint32_t stream) {
        Reply<std::optional<std::string>> key(loop_);
        auto answered =
            await(pa_context_get_sink_input_info(
                      context_, stream,
                      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                          auto* reply = static_cast<Reply<std::optional<std::string>>*>(data);
                          if (eol != 0) {
                              reply->finish(eol > 0);
                          } else if (const char* k =
                                         pa_proplist_gets(info->proplist, kRestoreKeyProperty)) {
                              reply->value = k;
                          }
                      },
                      &key),
                  key.done);
        if (!answered) return fail(answered.error());
        if (!key.ok) return fail(kEnded);
        return std::move(key.value);
    }

    // Asks to be told when the module's entries change and when streams end. Asking again is
    // harmless, and needed after the module was loaded anew.
    void subscribe() {
        pa_context_set_subscribe_callback(context_, &Connection::stream_changed, this);
        pa_ext_stream_restore_set_subscribe_cb(context_, &Connection::entries_changed, this);
        forget(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        forget(pa_ext_stream_restore_subscribe(context_, 1, nullptr, nullptr));
    }

    static void forget(pa_operation* operation) {
        if (operation) pa_operation_unref(operation);
    }

    // Reads the module's entries and writes back every pinned one whose mute differs; the pins
    // whose streams are all gone go once that is done. Answers arrive on the loop's thread.
    void check_pins() {
        if (pins_.empty()) return;
        if (pa_operation* read =
                pa_ext_stream_restore_read(context_, &Connection::entry_read, this)) {
            ++checking_;
            pa_operation_unref(read);
        }
    }

    static void entry_read(pa_context* context, const pa_ext_stream_restore_info* info, int eol,
                           void* data) {
        auto* self = static_cast<Connection*>(data);
        if (eol != 0) {
            std::erase_if(self->pins_, [](const auto& pin) { return pin.second.streams.empty(); });
            self->checked();
            return;
        }
        const auto pin = info->name ? self->pins_.find(info->name) : self->pins_.end();
        if (pin == self->pins_.end() || (info->mute != 0) == pin->second.mute) return;
        pa_ext_stream_restore_info pinned = *info;
        pinned.mute = pin->second.mute ? 1 : 0;
        // Only this entry, and the running stream left as it is now.
        if (pa_operation* write = pa_ext_stream_restore_write(
                context, PA_UPDATE_REPLACE, &pinned, 1, 0,
                [](pa_context*, int, void* d) { static_cast<Connection*>(d)->checked(); }, self)) {
            ++self->checking_;
            pa_operation_unref(write);
        }
    }

    void checked() {
        --checking_;
        signal_loop(loop_);
    }

    static void entries_changed(pa_context*, void* data) {
        static_cast<Connection*>(data)->check_pins();
    }

    static void stream_changed(pa_context*, pa_subscription_event_type_t type, uint32_t stream,
                               void* data) {
        auto* self = static_cast<Connection*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        bool pinned = false;
        for (auto& [key, pin] : self->pins_) pinned = pin.streams.erase(stream) > 0 || pinned;
        if (pinned) self->check_pins();
    }

    bool alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    std::string error_text() const {
        return std::string("sound server: ") + pa_strerror(pa_context_errno(context_));
    }

    // Waits until `done` holds or the limit passes; false on the limit. The loop wakes us on
    // every callback that signals it, and a timer on the limit.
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

    // Waits for a request's reply, which its callbacks mark `done`. A request unanswered in time
    // is cancelled, so no late reply reaches the caller's state, and the connection is given up:
    // the next call asks a fresh one.
    Status await(pa_operation* operation, const bool& done) {
        if (!operation) return fail(error_text());
        wait_until([&] { return done || !alive(); }, kOperationLimit);
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (done) return {};
        if (!alive()) return fail(error_text());
        stalled_ = true;
        return fail("the sound server did not answer");
    }

    // Runs a request that is answered with success or failure.
    template <class Start>
    Status confirmed(Start start) {
        Reply<bool> reply(loop_);
        const pa_context_success_cb_t done = [](pa_context*, int success, void* data) {
            static_cast<Reply<bool>*>(data)->finish(success != 0);
        };
        auto answered = await(start(done, &reply), reply.done);
        if (!answered) return answered;
        if (!reply.ok) return fail(error_text());
        return {};
    }

    // A stream-restore key's mute as it was before we muted a stream filed under it, and the
    // streams we hold muted.
    struct Pin {
        bool mute = false;
        std::set<uint32_t> streams;
    };

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool stalled_ = false;
    std::map<std::string, Pin> pins_;
    int checking_ = 0;  // reads and writes of check_pins() not yet answered
};

PulseAudioSessions::PulseAudioSessions(std::string application_name, std::string server)
    : application_name_(std::move(application_name)), server_(std::move(server)) {}

PulseAudioSessions::~PulseAudioSessions() = default;

Result<PulseAudioSessions::Connection*> PulseAudioSessions::connection() {
    if (connection_) {
        Connection::Lock lock(*connection_);
        if (connection_->usable()) return connection_.get();
    }
    // None yet, or the server went away or stalled: ask afresh.
    connection_.reset();
    auto opened = Connection::open(application_name_, server_);
    if (!opened) return fail(opened.error());
    connection_ = std::move(opened).value();
    return connection_.get();
}

Result<std::vector<AudioSession>> PulseAudioSessions::sessions() {
    std::lock_guard guard(mutex_);
    auto connected = connection();
    if (!connected) return fail(connected.error());
    Connection& server = **connected;
    Connection::Lock lock(server);
    auto sink = server.default_sink();
    if (!sink) return fail(sink.error());
    return server.playback_into(*sink);
}

Status PulseAudioSessions::set_mute(uint64_t session_id, bool muted) {
    if (session_id >= PA_INVALID_INDEX) return fail(kEnded);
    std::lock_guard guard(mutex_);
    auto connected = connection();
    if (!connected) return fail(connected.error());
    Connection& server = **connected;
    Connection::Lock lock(server);
    return server.set_mute(static_cast<uint32_t>(session_id), muted);
}

}  // namespace nelta
