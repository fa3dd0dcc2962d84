// Every operating-system service as a fake, bundled so tests, benchmarks and the headless harness
// build an App from one object.
#pragma once

#include "core/app.h"
#include "platform/fake/fake_audio_sessions.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_foreground_window.h"
#include "platform/fake/fake_format_source.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/fake_key_state.h"
#include "platform/fake/fake_ocr_engine.h"
#include "platform/fake/fake_process_tree.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_selection_source.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_sound_output.h"

namespace nelta {

struct FakeServices {
    // The services for an App; paths and the clock are the caller's choice.
    PlatformServices services(Paths& paths, Clock& clock) {
        return services(paths, clock, screen, ocr);
    }
    // The same with a real screen and recogniser in place of the fakes.
    PlatformServices services(Paths& paths, Clock& clock, Screen& real_screen, OcrEngine& real_ocr) {
        // Sound plays on the App's clock: with a scripted one, exactly as far as it is advanced.
        sound.set_clock(clock);
        return PlatformServices{.shell = shell,
                                .shortcuts = shortcuts,
                                .keys = keys,
                                .input = input,
                                .foreground = foreground,
                                .clipboard = clipboard,
                                .selection = selection,
                                .formats = formats,
                                .audio = audio,
                                .sound = sound,
                                .processes = processes,
                                .screen = real_screen,
                                .ocr = real_ocr,
                                .credentials = credentials,
                                .paths = paths,
                                .clock = clock};
    }

    FakeShell shell;
    FakeGlobalShortcuts shortcuts;
    FakeKeyState keys;
    FakeInputInjector input;
    FakeForegroundWindow foreground;
    FakeClipboard clipboard;
    FakeSelectionSource selection;
    FakeFormatSource formats;
    FakeAudioSessions audio;
    FakeSoundOutput sound;
    FakeProcessTree processes;
    FakeScreen screen;
    FakeOcrEngine ocr;
    FakeCredentialStore credentials;
};

}  // namespace nelta
