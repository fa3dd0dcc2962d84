// nelta: the desktop program. The core, the Qt shell and the Linux platform services, wired
// together; a later launch hands its arguments to the running instance and exits.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/app.h"
#include "core/build_config.h"
#include "core/capture.h"
#include "core/commands.h"
#include "core/feedback.h"
#include "core/hotkeys.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/subsystems.h"
#include "core/system_voice.h"
#include "core/tts.h"
#include "core/tts_benchmark.h"
#include "core/updates.h"
#include "core/windows.h"
#include "platform/linux/atspi_format_source.h"
#include "platform/linux/atspi_selection_source.h"
#include "platform/linux/proc_process_tree.h"
#include "platform/linux/pulse_audio_sessions.h"
#include "platform/linux/pulse_sound_output.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/tesseract_ocr_engine.h"
#include "platform/linux/unavailable_services.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground_window.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/x11_screen.h"
#include "platform/linux/xdg_paths.h"
#include "platform/linux/xtest_input_injector.h"
#include "shell/desktop_entries.h"
#include "shell/qt_shell.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/view_scheme.h"
#include "util/clock.h"
#include "util/started_child.h"

namespace {

void run_tray_entry(nelta::App& app, nelta::Shell& shell, const std::string& id) {
    if (id == "home") {
        nelta::open_hub(app, "stats");
    } else if (id == "clipboard") {
        // Reading another application's clipboard may wait on it: never on the event loop.
        app.start_thread([&app] { nelta::read_clipboard(app); });
    } else if (id == "snip") {
        app.start_thread([&app] { nelta::show_snip_overlay(app); });
    } else if (id == "settings") {
        nelta::open_hub(app, "settings");
    } else if (id == "feedback") {
        nelta::send_feedback(app);
    } else if (id == "quit") {
        shell.exit(0);
    }
}

constexpr const char* kRootRefusal =
    "nelta: Nelta does not run as root, because its web views need the browser sandbox; run it as "
    "a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to turn the sandbox off (only in a "
    "throwaway container or VM: the views then run without the browser's protection).\n";

// How long a new version started after an update may take to say it is up.
constexpr std::chrono::seconds kNewVersionStartLimit{20};

// The executable itself, inside its version folder (not the launcher that started it): its
// install kind lies beside it.
std::filesystem::path own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// The directory for the updater's private download folders.
std::filesystem::path temporary_directory() {
    std::error_code error;
    auto dir = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

int main(int argc, char** argv) {
    // Tesseract's OpenMP runtime reads its thread limit once, when it loads: this may restart the
    // process with the limit set.
    nelta::limit_recognition_threads(argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Started by the previous version after an update: it waits to hear that this one is up.
    std::optional<int> started_report = nelta::take_started_fd(args);
    const nelta::LaunchMode mode = nelta::classify_launch(args);
    // The web engine refuses root with a message about a switch the user never gave: say what
    // to do instead, before anything starts.
    if (mode.kind == nelta::LaunchMode::Kind::Run && ::geteuid() == 0 &&
        qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        std::fputs(kRootRefusal, stderr);
        return 1;
    }
    const auto instance_socket = nelta::instance_socket_path();
    if (mode.kind == nelta::LaunchMode::Kind::Run && instance_socket &&
        nelta::forward_to_running_instance(*instance_socket, args)) {
        return 0;
    }

    nelta::register_view_scheme();
    // The bar speaks on a hotkey, with no click in its page.
    std::string program = argv[0];
    std::string autoplay = "--autoplay-policy=no-user-gesture-required";
    // A tray program's few small windows gain nothing from the GPU; composited in software, the
    // program keeps no GL driver loaded (on a machine without a GPU, Mesa's LLVM: about 30 MiB),
    // provided the windowing layer does not open a GL context of its own either.
    std::string no_gpu = "--disable-gpu";
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    // The voice should start the moment it is asked for: audio buffers of 256 frames (about 5 ms;
    // the engine otherwise asks the sound server for three of 512), and the audio output in the
    // program's own process rather than a helper process of its own (one hop and one process
    // less). The pages may run the garbage collector: the bar collects each read's audio and
    // media buffers once it is idle, which the engine otherwise leaves for a long while (about
    // 10 MiB after 25 reads). The engine takes one script-engine flag, only from the environment;
    // the user's own flags come after ours, so theirs win.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            "--audio-buffer-size=256 --disable-features=AudioServiceOutOfProcess "
            "--js-flags=--expose-gc " +
                qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    std::vector<char*> qt_argv = {program.data(), autoplay.data(), no_gpu.data(), nullptr};
    int qt_argc = 3;
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qt_app(qt_argc, qt_argv.data());
    QApplication::setApplicationName(QString::fromLatin1(nelta::kProductName));
    QApplication::setApplicationVersion(QString::fromLatin1(nelta::kAppVersion));
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(nelta::kTrayIconResource)));
    // The program lives in the notification area: closing the last window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    nelta::XdgPaths paths;
    nelta::QtShell shell(paths.config_dir());
    // Grabbed hotkeys are reported on the GUI thread, like every other shell event.
    nelta::X11GlobalShortcuts shortcuts([](std::function<void()> fn) {
        QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    });
    nelta::X11KeyState keys;
    nelta::XTestInputInjector input;
    nelta::X11ForegroundWindow foreground;
    nelta::X11Clipboard clipboard;
    auto accessibility = nelta::new_accessibility_session();
    nelta::AtspiSelectionSource selection(accessibility);
    nelta::AtspiFormatSource formats(accessibility);
    // Other applications' streams, muted while a read plays when the user asks for it.
    nelta::PulseAudioSessions audio;
    // Connects to the sound server when the system voice first speaks.
    nelta::PulseSoundOutput sound;
    nelta::ProcProcessTree processes;
    nelta::X11Screen screen;
    nelta::TesseractOcrEngine ocr;
    nelta::SecretCredentialStore credentials;
    nelta::SystemClock clock;

    nelta::App app(nelta::default_build_config(),
                   nelta::PlatformServices{.shell = shell,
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
                                           .screen = screen,
                                           .ocr = ocr,
                                           .credentials = credentials,
                                           .paths = paths,
                                           .clock = clock});

    if (mode.kind == nelta::LaunchMode::Kind::TtsBench) return nelta::run_tts_bench(app);
    if (mode.kind == nelta::LaunchMode::Kind::CaptureTest) {
        // The diagnostic needs the state it reads (settings, the own-selection slot) and
        // nothing else: no windows, no threads, no hotkeys.
        app.create_state(nelta::load_settings(app.config_dir(), credentials), std::nullopt);
        std::optional<std::filesystem::path> output;
        if (mode.capture_output) output = *mode.capture_output;
        nelta::run_capture_test(app, output);
        return 0;
    }

    nelta::CommandRegistry registry;
    nelta::install_subsystems(app, registry);
    nelta::install_feedback(app, registry);
    shell.attach(app, registry);

    nelta::SingleInstanceServer instance([&app](const std::vector<std::string>& forwarded) {
        nelta::handle_second_launch(app, forwarded);
    });
    if (!instance_socket) {
        app.log("single instance: no private runtime directory; later launches start anew");
    } else if (auto listening = instance.listen(*instance_socket); !listening) {
        app.log("single instance: " + listening.error());
    }

    nelta::Updater updater(nelta::Updater::Options{
        .endpoints = app.config.update_endpoints,
        .key = app.config.update_key,
        .current_version = nelta::kAppVersion,
        .installation = nelta::installation_of(own_executable()),
        .temp_base = temporary_directory(),
    });
    shell.attach_updater(updater);

    nelta::Tray tray([&](const std::string& id) { run_tray_entry(app, shell, id); },
                     [&app] { nelta::open_hub(app, "stats"); });

    // While two versions run, only the one that is taking over shows an icon.
    const auto show_tray_icon = [&tray](bool shown) {
        if (tray.icon()) tray.icon()->setVisible(shown);
    };
    shell.on_restart([&](const nelta::QtShell::RestartDone& done) {
        // The new process must not find this one still listening and hand its launch to it.
        instance.close();
        const auto installed = updater.installed();
        show_tray_icon(false);
        if (!installed) {
            done({});
            QProcess::startDetached(QString::fromStdString(nelta::running_executable()), {});
            shell.exit(0);
            return;
        }
        // After an update: the new version starts from the switched link while this one waits,
        // its hotkeys released, until the new one says it is up. One that exits or stays silent
        // is ended, the link goes back, and this version carries on.
        app.state().chords->suspended = true;
        (void)shortcuts.unregister_all();
        const std::filesystem::path program = installed->root / "current" / "bin" / "nelta";
        app.log("update: starting Nelta " + installed->version);
        app.start_thread([&, program, installed, done] {
            const nelta::Status started = nelta::start_and_await_started(program, {}, kNewVersionStartLimit);
            // The install's folders change here, off the event loop.
            if (started) {
                app.log("update: Nelta " + installed->version + " started; this version ends");
                if (auto pruned = updater.finish_installed(); !pruned)
                    app.log("update: older versions stay: " + pruned.error());
            } else {
                app.log("update: Nelta " + installed->version + " did not start (" + started.error() +
                        "); Nelta " + nelta::kAppVersion + " stays");
                if (auto back = updater.roll_back_installed(); !back)
                    app.log("update: could not switch back: " + back.error());
            }
            QMetaObject::invokeMethod(
                qApp,
                [&, started, installed, done] {
                    if (started) {
                        shell.exit(0);
                        return;
                    }
                    if (instance_socket) {
                        if (auto listening = instance.listen(*instance_socket); !listening)
                            app.log("single instance: " + listening.error());
                    }
                    if (auto again = nelta::resume_hotkeys(app); !again) app.log(again.error());
                    show_tray_icon(true);
                    const std::string warning = "Nelta " + installed->version + " could not start, so Nelta " +
                                                nelta::kAppVersion + " stays in use.";
                    // The page that asked shows it in place; the dialog tells a user who
                    // answered the bar's question and has no page open. Not modal: the
                    // program's windows stay usable while it is up.
                    done(nelta::fail(warning));
                    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(nelta::kProductName),
                                                QString::fromStdString(warning), QMessageBox::Ok);
                    box->setAttribute(Qt::WA_DeleteOnClose);
                    box->setWindowModality(Qt::NonModal);
                    box->show();
                },
                Qt::QueuedConnection);
        });
    });

    bool tray_ready = false, bar_loaded = false, announced = false;
    const auto announce_ready = [&] {
        if (announced || !tray_ready || !bar_loaded) return;
        announced = true;
        app.log("startup: tray ready, bar loaded");
        if (started_report) {
            nelta::report_started(*started_report);
            started_report.reset();
        }
    };
    shell.on_window_loaded([&](const std::string& label, bool ok) {
        if (label != nelta::kBarLabel) return;
        if (!ok) {
            app.log("bar view failed to load");
            return;
        }
        bar_loaded = true;
        announce_ready();
    });

    shell.on_window_closed([&](const std::string& label) { nelta::window_closed(app, label); });

    QTimer::singleShot(0, &qt_app, [&] {
        if (auto started = nelta::run_startup(app, args); !started) {
            std::fprintf(stderr, "nelta: start-up failed: %s\n", started.error().c_str());
            QCoreApplication::exit(1);
            return;
        }
        // Link registration failures are ignored: sign-in links then only work while running.
        if (const auto dirs = nelta::desktop_dirs()) {
            (void)nelta::register_scheme_handler(*dirs, nelta::running_executable());
        }
        if (auto built = tray.build(); !built) {
            std::fprintf(stderr, "nelta: %s\n", built.error().c_str());
            QCoreApplication::exit(1);
            return;
        }
        tray_ready = true;
        announce_ready();
    });

    const int code = QApplication::exec();
    // Whatever ends the program (quit, restart), other applications get back the sound muted for
    // a read.
    if (app.restore_other_audio) app.restore_other_audio();
    // The system voice's thread is joined and its sound dropped; nothing plays on after quitting.
    app.voice.reset();
    shell.close_down();
    shell.save_window_states();
    // The process ends without further clean-up: background threads (poller, telemetry, tasks
    // that may be waiting on the network) end with it.
    std::fflush(nullptr);
    std::_Exit(code);
}
