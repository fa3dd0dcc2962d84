/*
 * Defines the table of callable commands and takes a call from its name to its reply. Registration
 * accepts only names in that table, and dispatch relies on this when it looks up the schema. A
 * call copies the registered entry under the lock, has its arguments checked, gets its channels,
 * and then runs on the calling thread or on the pool. A command in the table with no registered
 * handler is answered as unknown.
 */
#include "core/commands.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/app.h"

namespace nelta {
namespace {

constexpr ArgType S = ArgType::String;
constexpr ArgType I = ArgType::Integer;
constexpr ArgType N = ArgType::Number;
constexpr ArgType B = ArgType::Bool;
constexpr ArgType O = ArgType::Object;
constexpr ArgType SN = ArgType::StringOrNull;
constexpr ArgType CH = ArgType::Channel;

// The StringOrNull entries are not optional: their keys must be present even when the value is
// null, so a call that leaves out "engine" is refused as missing an argument.
std::vector<ArgSpec> speech_args() {
    return {{"text", S},        {"voiceId", S},     {"modelId", S},
            {"languageCode", SN}, {"first", B},     {"prevText", SN},
            {"nextText", SN},   {"translateTo", SN}, {"engine", SN}};
}

// A third value of true marks an argument as optional; without it the key is required.
std::vector<CommandSpec> build_specs() {
    auto stream_args = speech_args();
    // Appended to this copy alone, so "nelta_tts", which gets a fresh list, does not require a
    // channel.
    stream_args.push_back({"onPiece", CH});
    return {
        {"get_settings", {}},
        {"save_settings", {{"settings", O}}},
        {"finish_onboarding", {}},
        {"set_launch_at_login", {{"enabled", B}}},
        {"suspend_hotkey", {}},
        {"resume_hotkey", {}},
        {"set_playing", {{"playing", B}}},
        {"read_selection", {}},
        {"hide_bar", {}},
        {"resize_bar", {{"width", N}, {"height", N}}},
        {"open_hub", {{"tab", S}}},
        {"open_settings", {}},
        {"open_onboarding", {}},
        {"open_accessibility_settings", {{"pane", S, true}}},
        {"read_text", {{"text", S}, {"source", S, true}}},
        {"read_clipboard", {}},
        {"send_feedback", {}},
        {"set_own_selection", {{"text", S}}},
        {"snip_open", {}},
        {"snip_capture", {{"x", N}, {"y", N}, {"w", N}, {"h", N}, {"scale", N}}},
        {"snip_cancel", {}},
        {"nelta_tts", speech_args()},
        {"nelta_tts_stream", stream_args},
        {"nelta_bill", {{"words", I}}},
        {"nelta_direct_token", {}},
        // The further speech arguments the bar passes along are ignored, so they are not checked.
        {"elevenlabs_tts", {{"text", S}, {"voiceId", S}, {"modelId", S}}},
        {"test_read", {{"text", S}}},
        {"system_voices", {}},
        {"system_voice_speak",
         {{"text", S}, {"voice", S, true}, {"lang", S, true}, {"rate", N, true}, {"pitch", N, true},
          {"volume", N, true}, {"events", CH}}},
        {"system_voice_pause", {}},
        {"system_voice_resume", {}},
        {"system_voice_cancel", {}},
        {"nelta_translate", {{"text", S}, {"target", S}}},
        {"translate_targets", {}},
        {"model_status", {{"pair", S}}},
        {"model_download", {{"pair", S}}},
        {"model_remove", {{"pair", S}}},
        {"model_file", {{"pair", S}, {"filename", S}}},
        {"models_installed", {}},
        {"stats_record", {{"event", O}}},
        {"stats_summary", {}},
        {"stats_history", {{"limit", I, true}}},
        {"stats_text", {{"id", I}}},
        {"stats_delete", {{"id", I}}},
        {"stats_clear", {}},
        {"auth_status", {}},
        {"refresh_status", {}},
        {"auth_send_code", {{"email", S}}},
        {"auth_verify", {{"email", S}, {"code", S}}},
        {"auth_password", {{"email", S}, {"password", S}}},
        {"auth_google", {}},
        {"auth_sign_out", {}},
        {"account_details", {}},
        {"account_update_name", {{"name", S}}},
        {"account_request_email_change", {{"email", S}}},
        {"account_confirm_email_change", {{"email", S}, {"code", S}}},
        {"account_set_password", {{"password", S}}},
        {"account_delete", {}},
        {"report_error", {{"kind", S}, {"message", S}, {"stack", S, true}}},
        {"client_log", {{"message", S}}},
    };
}

// A JSON 5 satisfies both Integer and Number, while 5.0 is held as floating point and satisfies
// only Number.
bool matches(ArgType type, const Json& value) {
    switch (type) {
        case ArgType::String: return value.is_string();
        case ArgType::Integer: return value.is_number_integer();
        case ArgType::Number: return value.is_number();
        case ArgType::Bool: return value.is_boolean();
        case ArgType::Object: return value.is_object();
        case ArgType::StringOrNull: return value.is_string() || value.is_null();
        case ArgType::Channel: return true;  // the transport's channel handle, any form
    }
    return false;
}

// Each phrase carries its article because it completes the "must be ..." message in
// validate_command_args.
const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Integer: return "an integer";
        case ArgType::Number: return "a number";
        case ArgType::Bool: return "a boolean";
        case ArgType::Object: return "an object";
        case ArgType::StringOrNull: return "a string or null";
        case ArgType::Channel: return "a channel";
    }
    return "a value";
}

}  // namespace

const std::vector<CommandSpec>& command_specs() {
    // Built on the first call, with initialisation that is safe across threads, and never changed
    // afterwards, so pointers into it stay valid while the program runs.
    static const std::vector<CommandSpec> specs = build_specs();
    return specs;
}

// The match is exact and case-sensitive; null means the name is not in the table.
const CommandSpec* find_command_spec(std::string_view name) {
    for (const auto& spec : command_specs()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// Stops at the first bad argument in schema order and ignores keys the schema does not list. For
// "read_text", {"text":"hi","source":null} passes, {} fails as missing `text`, and {"text":null}
// fails because `text` must be a string.
Status validate_command_args(const CommandSpec& spec, const Json& args) {
    if (!args.is_object()) return fail("command " + spec.name + " expects an object of arguments");
    for (const auto& arg : spec.args) {
        auto it = args.find(arg.key);
        // An optional argument may be left out or given as null.
        if (it == args.end() || (arg.optional && it->is_null())) {
            if (arg.optional) continue;
            return fail("command " + spec.name + " is missing the argument `" + arg.key + "`");
        }
        if (!matches(arg.type, *it)) {
            return fail("command " + spec.name + ": argument `" + arg.key + "` must be " +
                        type_name(arg.type));
        }
    }
    return {};
}

void CommandRegistry::add(const std::string& name, Execution execution, CommandHandler handler) {
    // Checked at registration so that a misspelt name stops the process here instead of surfacing
    // at the first call.
    if (!find_command_spec(name)) {
        std::fprintf(stderr, "command %s is not part of the command surface\n", name.c_str());
        std::abort();
    }
    std::lock_guard lock(mutex_);
    // Registering a name again replaces its earlier entry, whichever of the two add functions made
    // it.
    handlers_[name] = Entry{execution, std::move(handler), nullptr};
}

void CommandRegistry::add_deferred(const std::string& name, DeferredCommandHandler handler) {
    if (!find_command_spec(name)) {
        std::fprintf(stderr, "command %s is not part of the command surface\n", name.c_str());
        std::abort();
    }
    std::lock_guard lock(mutex_);
    // The Inline value is only a filler, since dispatch tests for a deferred handler before it
    // looks at the execution mode.
    handlers_[name] = Entry{Execution::Inline, nullptr, std::move(handler)};
}

// Tells whether a handler is registered, not whether the name is in the table.
bool CommandRegistry::has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return handlers_.count(name) > 0;
}

void CommandRegistry::dispatch(App& app, const std::string& name, const Json& args,
                               const std::string& caller, const ChannelFactory& make_channel,
                               CommandReply reply) const {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(name);
        if (it == handlers_.end()) {
            reply(fail("unknown command: " + name));
            return;
        }
        // Copied so that the handler runs after the lock is released; the mutex is not recursive,
        // and a handler may use the registry itself.
        entry = it->second;
    }
    // Never null here, because both add functions abort on a name without a spec.
    const CommandSpec& spec = *find_command_spec(name);
    if (auto valid = validate_command_args(spec, args); !valid) {
        reply(fail(valid.error()));
        return;
    }

    // Holds its own copies of the arguments and caller, since a pool handler may run after
    // dispatch has returned and the caller's references are gone.
    CommandCall call{args, caller, {}};
    for (const auto& arg : spec.args) {
        if (arg.type == ArgType::Channel && make_channel) {
            // The factory receives only the key, not the argument's value. Without a factory the
            // map stays empty, and a handler asking for the channel gets an exception from at().
            call.channels[arg.key] = make_channel(arg.key);
        }
    }

    if (entry.deferred) {
        // The handler owns the reply from here; one that throws before taking it still answers.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // exchange returns the previous value, so only the first answer from any thread gets
        // through. The flag is shared because copies of this reply can outlive dispatch.
        CommandReply once = [answered, reply](const Result<Json>& result) {
            if (!answered->exchange(true)) reply(result);
        };
        try {
            // The call lives on this stack frame, so a handler that continues its work elsewhere
            // must copy what it needs before returning.
            entry.deferred(app, call, once);
        } catch (const std::exception& e) {
            // Dropped if the handler had already answered before it threw.
            once(fail(std::string("internal error: ") + e.what()));
        }
        return;
    }

    // Errors are turned into their display text here, once; a throwing handler is a fault that
    // must not take the event loop or a pool thread down with it.
    auto run = [&app, handler = std::move(entry.handler), call = std::move(call),
                reply = std::move(reply)]() {
        Result<Json> result = fail("internal error");
        try {
            result = handler(app, call);
        } catch (const std::exception& e) {
            result = fail(std::string("internal error: ") + e.what());
        }
        // Kept outside the try block so that an exception thrown by the reply itself cannot lead
        // to a second reply.
        reply(result);
    };
    if (entry.execution == Execution::Inline) {
        run();
    } else {
        // The task owns its handler, call and reply but refers to the App, which must therefore
        // outlive it.
        app.pool.submit(std::move(run));
    }
}

}  // namespace nelta
