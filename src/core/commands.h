// The command surface between the views and the core: the fixed table of command names and
// argument schemas, argument validation before any handler runs, dispatch inline or on the task
// pool, and per-call channels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;

enum class ArgType { String, Integer, Number, Bool, Object, StringOrNull, Channel };

struct ArgSpec {
    std::string key;
    ArgType type;
    bool optional = false;
};

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
};

// Every command the views may call, with its arguments.
const std::vector<CommandSpec>& command_specs();
const CommandSpec* find_command_spec(std::string_view name);

// Checks `args` against the command's schema; fails naming the command and the key.
Status validate_command_args(const CommandSpec& spec, const Json& args);

// A one-way, ordered stream of JSON messages from a handler to the calling view.
class Channel {
public:
    explicit Channel(std::function<void(const Json&)> deliver) : deliver_(std::move(deliver)) {}
    void send(const Json& message) {
        std::lock_guard lock(mutex_);
        deliver_(message);
    }

private:
    std::mutex mutex_;  // keeps messages from several threads in one order
    std::function<void(const Json&)> deliver_;
};

struct CommandCall {
    Json args;
    std::string caller;  // label of the calling window; empty when not called from a window
    std::map<std::string, std::shared_ptr<Channel>> channels;  // by argument key

    Channel& channel(const std::string& key) const { return *channels.at(key); }
};

enum class Execution { Inline, Pool };

using CommandHandler = std::function<Result<Json>(App&, const CommandCall&)>;
using CommandReply = std::function<void(const Result<Json>&)>;
// A handler whose answer comes when its work ends, from whichever thread ends it. It runs on the
// caller's thread, must return at once, and must call the reply exactly once. The views keep a
// call's channels until it answers, so a command whose channel outlives the handler (speech that
// plays on after the command returned) answers last.
using DeferredCommandHandler = std::function<void(App&, const CommandCall&, CommandReply)>;
// Makes the channel for a channel argument of a call (the transport decides how it travels).
using ChannelFactory = std::function<std::shared_ptr<Channel>(const std::string& key)>;

// The answer of a command whose result is null unless it fails.
inline Result<Json> null_or_error(const Status& status) {
    if (!status) return fail(status.error());
    return Json(nullptr);
}

class CommandRegistry {
public:
    // Registers the handler for a command of the table; a name outside the table is a wiring fault.
    void add(const std::string& name, Execution execution, CommandHandler handler);
    void add_deferred(const std::string& name, DeferredCommandHandler handler);
    bool has(const std::string& name) const;

    // Validates and runs the command. Inline handlers answer before this returns; pool handlers
    // answer from a pool thread; deferred handlers when their work ends. `reply` is called
    // exactly once.
    void dispatch(App& app, const std::string& name, const Json& args, const std::string& caller,
                  const ChannelFactory& make_channel, CommandReply reply) const;

private:
    struct Entry {
        Execution execution;
        CommandHandler handler;
        DeferredCommandHandler deferred;  // set instead of `handler` for a deferred command
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> handlers_;
};

}  // namespace nelta
