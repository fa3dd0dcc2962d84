/*
 * Brings text to the bar window and connects the read session to the program. Text given by a
 * command or read from the clipboard is delivered by showing the bar and then emitting an event to
 * it. A read session receives the platform services, a bar port and callbacks into the app; the
 * program's own session uses the chord state and selection kept in the app's state, while the
 * diagnostic builds private ones.
 */
#include "core/capture.h"

#include <fstream>

#include "core/app.h"
#include "core/clipboard_copy.h"
#include "core/commands.h"
#include "core/windows.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kClipboardReadTimeout{200};
constexpr milliseconds kDiagnosticFormatWait{500};

// The bar window as the read session sees it.
class ShellBar : public BarPort {
public:
    // Keeps a reference, as do the callbacks built below, so the App must outlive the sessions
    // made here.
    explicit ShellBar(App& app) : app_(app) {}
    void present() override { show_bar(app_); }
    void send(const std::string& event, const std::optional<Json>& payload) override {
        app_.emit_to(kBarLabel, event, payload);
    }

private:
    App& app_;
};

std::unique_ptr<ReadSession> read_session_with(App& app, std::shared_ptr<ChordState> chords,
                                               const Guarded<std::string>& own_selection) {
    PlatformServices& s = app.services;
    // The snip overlay is shown from a thread of its own, so the session that asks for it does not
    // wait for it.
    return std::make_unique<ReadSession>(
        ReadServices{
            .keys = s.keys,
            .foreground = s.foreground,
            .processes = s.processes,
            .selection = s.selection,
            .formats = s.formats,
            .clock = s.clock,
            .bar = std::make_shared<ShellBar>(app),
            .copy_selection = [&app] { return clipboard_copy(app); },
            .start_snip = [&app] { app.start_thread([&app] { show_snip_overlay(app); }); },
            .log = [&app](std::string_view line) { app.log(line); },
        },
        std::move(chords), own_selection);
}

}  // namespace

void deliver_read(App& app, const std::string& text, const std::optional<std::string>& source) {
    show_bar(app);
    app.emit_to(kBarLabel, "nelta:read", Json{{"text", text}, {"source", source ? Json(*source) : Json(nullptr)}});
}

void read_clipboard(App& app) {
    // Read before the bar is shown. A failed read and blank text end the same way, as an empty
    // string that sends "nelta:empty".
    const auto text = app.services.clipboard.text(kClipboardReadTimeout);
    const std::string trimmed = text ? trim_white_space(*text) : std::string();
    show_bar(app);
    if (trimmed.empty()) {
        app.emit_to(kBarLabel, "nelta:empty", Json(nullptr));
    } else {
        app.emit_to(kBarLabel, "nelta:read", Json{{"text", trimmed}, {"source", "clipboard"}});
    }
}

void run_capture_test(App& app, const std::optional<std::filesystem::path>& output) {
    // Its own session: the diagnostic runs without start-up, so without the program's state.
    const Guarded<std::string> no_own_selection;
    const auto session = read_session_with(app, std::make_shared<ChordState>(), no_own_selection);
    app.services.clock.sleep_for(milliseconds(800));
    const CaptureOutcome outcome = session->live_capture();
    const auto runs = session->format_runs(kDiagnosticFormatWait);
    // Text or formatting that was not obtained is written as null, so the three keys are always
    // present.
    Json report = {{"text", outcome.text ? Json(*outcome.text) : Json(nullptr)},
                   {"via", capture_via_name(outcome.via)},
                   {"runs", runs ? format_payload("", *runs)["runs"] : Json(nullptr)}};
    if (!output) return;
    std::ofstream(*output, std::ios::binary) << report.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::unique_ptr<ReadSession> make_read_session(App& app) {
    return read_session_with(app, app.state().chords, app.state().own_selection);
}

void install_capture(CommandRegistry& registry) {
    registry.add("read_text", Execution::Inline, [](App& a, const CommandCall& call) -> Result<Json> {
        // Indexing a const JSON object with an absent key is undefined in the library, hence the
        // contains check. The conditional yields a temporary that the reference keeps alive. A
        // source that is not a string counts as none.
        const Json& source = call.args.contains("source") ? call.args["source"] : Json();
        deliver_read(a, call.args["text"].get<std::string>(),
                     source.is_string() ? std::optional(source.get<std::string>()) : std::nullopt);
        return Json(nullptr);
    });
    registry.add("set_own_selection", Execution::Inline, [](App& a, const CommandCall& call) -> Result<Json> {
        // make_read_session passes this same guarded value to the program's read session.
        a.state().own_selection.set(call.args["text"].get<std::string>());
        return Json(nullptr);
    });
    // Reading another application's clipboard may wait on it: off the event loop.
    registry.add("read_clipboard", Execution::Pool, [](App& a, const CommandCall&) -> Result<Json> {
        read_clipboard(a);
        return Json(nullptr);
    });
}

}  // namespace nelta
