// nelta-headless: the real core behind a shell without windows and the fake platform services.
// Reads one command per line on standard input and writes results, channel messages, events and
// window operations as JSON lines on standard output, so integration tests can drive the core.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/build_config.h"
#include "core/commands.h"
#include "core/startup.h"
#include "core/subsystems.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fixed_paths.h"
#ifdef _WIN32
#include "platform/windows/known_folder_paths.h"
#else
#include "platform/linux/xdg_paths.h"
#endif
#include "util/clock.h"

namespace {

using nelta::Json;

constexpr const char* kUsage =
    "usage: nelta-headless [--config-dir DIR] [--data-dir DIR] [--build-config FILE] "
    "[-- program arguments]\n";

// An unset directory falls back to the system's own folder in make_paths, and an unset build
// configuration file leaves the built-in defaults. Nothing after `--` is interpreted here.
struct Options {
    std::optional<std::string> config_dir;
    std::optional<std::string> data_dir;
    std::optional<std::string> build_config_file;
    std::vector<std::string> program_args;
};

// Returns nullopt for an unknown argument or an option whose value is missing, which main turns
// into the usage text. `--data-dir D -- --snip` gives data_dir "D" and program_args {"--snip"},
// while a bare `--snip` is refused.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures `i` by reference, so taking the value also moves the outer loop past it. The
        // next argument is taken as it stands, even when it begins with dashes.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--") {
            // Shares `i` with the outer loop, so that loop ends once the rest has been copied.
            for (++i; i < argc; ++i) options.program_args.emplace_back(argv[i]);
        } else if (arg == "--config-dir") {
            if (!(options.config_dir = value())) return std::nullopt;
        } else if (arg == "--data-dir") {
            if (!(options.data_dir = value())) return std::nullopt;
        } else if (arg == "--build-config") {
            if (!(options.build_config_file = value())) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Standard output carries only protocol lines, written whole from any thread.
class Output {
public:
    // Invalid UTF-8 is replaced while serializing, since the default error handler would throw.
    // The text is built before the lock is taken, and the lock covers text, newline and flush
    // together, so two threads cannot mix their lines. The flush lets a driver that waits for each
    // answer see it at once.
    void line(const Json& value) {
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// Without a file the defaults are returned untouched. An unreadable file, text that is not JSON
// and overrides refused by apply_build_config_overrides come back as errors, which main prints
// before exiting with 2.
nelta::Result<nelta::BuildConfig> load_build_config(const std::optional<std::string>& file) {
    auto config = nelta::default_build_config();
    if (!file) return config;
    std::ifstream in(*file);
    if (!in) return nelta::fail("cannot read " + *file);
    std::stringstream text;
    text << in.rdbuf();
    Json overrides = nelta::parse_json(text.str());
    if (overrides.is_discarded()) return nelta::fail(*file + " is not JSON");
    return nelta::apply_build_config_overrides(std::move(config), overrides);
}

// The system's own folders, where the options name none.
#ifdef _WIN32
using SystemPaths = nelta::KnownFolderPaths;
#else
using SystemPaths = nelta::XdgPaths;
#endif

// Each directory can be overridden alone: with only `--config-dir` given, the data directory still
// comes from the system. The temporary directory is the system's in both cases.
std::unique_ptr<nelta::Paths> make_paths(const Options& options) {
    if (!options.config_dir && !options.data_dir) return std::make_unique<SystemPaths>();
    SystemPaths system;
    std::optional<std::filesystem::path> config, data;
    if (options.config_dir) config = *options.config_dir;
    if (options.data_dir) data = *options.data_dir;
    if (!config) config = system.config_dir();
    if (!data) data = system.data_dir();
    return std::make_unique<nelta::FixedPaths>(config, data, system.temp_dir());
}

// Checks go from the raw text inwards: depth, JSON shape, then field types. Until the id has been
// read, errors carry a null id; after that they carry the request's own. A "launch" request is
// handled before "cmd" is looked at, so a line with both is only a launch.
void handle_line(nelta::App& app, const nelta::CommandRegistry& registry, Output& out,
                 const std::string& text) {
    // Tested on the raw text before parsing, so deeply nested input does not reach the parser.
    if (!nelta::json_depth_within(text)) {
        out.line({{"id", nullptr}, {"err", "malformed request: nested too deeply"}});
        return;
    }
    Json request = nelta::parse_json(text);
    if (request.is_discarded() || !request.is_object() || !request.contains("id")) {
        // Every line gets an answer, so a driver waiting on one never hangs.
        out.line({{"id", nullptr}, {"err", "malformed request: one JSON object with an \"id\" per line"}});
        return;
    }
    const Json id = request["id"];
    // request.value() throws when a present key has another type, so both strings are checked
    // before they are read below. Absent keys pass and become empty strings.
    for (const char* key : {"cmd", "caller"}) {
        if (request.contains(key) && !request[key].is_string()) {
            out.line({{"id", id}, {"err", std::string("malformed request: \"") + key + "\" must be a string"}});
            return;
        }
    }
    if (request.contains("launch")) {
        // A second launch of the program handing its arguments to this instance.
        std::vector<std::string> args;
        for (const auto& arg : request["launch"]) {
            if (arg.is_string()) args.push_back(arg.get<std::string>());
        }
        nelta::handle_second_launch(app, args);
        out.line({{"id", id}, {"ok", nullptr}});
        return;
    }
    const std::string cmd = request.value("cmd", "");
    const Json args = request.contains("args") ? request["args"] : Json::object();
    // The callbacks copy `id`, so they stay valid if they run after this function has returned.
    // `out` is held by reference because main keeps it alive for the whole session.
    const nelta::ChannelFactory make_channel = [&out, id](const std::string&) {
        return std::make_shared<nelta::Channel>(
            [&out, id](const Json& message) { out.line({{"id", id}, {"channel", message}}); });
    };
    registry.dispatch(app, cmd, args, request.value("caller", ""), make_channel,
                      [&out, id](const nelta::Result<Json>& result) {
                          if (result) {
                              out.line({{"id", id}, {"ok", *result}});
                          } else {
                              out.line({{"id", id}, {"err", result.error()}});
                          }
                      });
}

}  // namespace

// Exits with 2 for refused options, switches or build configuration, 1 when start-up fails, and 0
// at the end of input. Failed commands are reported as "err" lines and do not change the exit
// code.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (nelta::classify_launch(options->program_args).kind != nelta::LaunchMode::Kind::Run) {
        std::fputs("nelta-headless: one-shot switches run only in the nelta program\n", stderr);
        return 2;
    }
    auto config = load_build_config(options->build_config_file);
    if (!config) {
        std::fprintf(stderr, "nelta-headless: %s\n", config.error().c_str());
        return 2;
    }

    // Declared before the fakes and the app because their callbacks write to it; locals are
    // destroyed in reverse order, so it outlives them.
    Output out;
    nelta::FakeServices fakes;
    // One monitor at scale 1.0 with the cursor in its middle (1920 / 2 = 960, 1080 / 2 = 540)
    // gives each run the same screen.
    fakes.shell.set_monitors({nelta::MonitorRect{0, 0, 1920, 1080, 1.0}});
    fakes.shell.set_cursor(nelta::PhysicalPoint{960, 540});
    // Set before start-up, so windows created there are recorded ahead of any answer.
    fakes.shell.set_observer([&out](const Json& record) { out.line(record); });
    auto paths = make_paths(*options);
    nelta::SystemClock clock;

    nelta::App app(std::move(config).value(), fakes.services(*paths, clock));
    nelta::CommandRegistry registry;
    nelta::install_subsystems(app, registry);

    if (auto started = nelta::run_startup(app, options->program_args); !started) {
        std::fprintf(stderr, "nelta-headless: start-up failed: %s\n", started.error().c_str());
        return 1;
    }

    std::string text;
    while (std::getline(std::cin, text)) {
        // Blank lines are skipped without an answer. The `\r` in the set covers a blank line with
        // a Windows ending.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        handle_line(app, registry, out, text);
    }
    app.wait_idle();
    return 0;
}
