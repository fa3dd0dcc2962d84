/*
 * Turns the argument list into a CommandLine for either serving or an admin command. A leading
 * "admin" picks the mode, and one loop then reads the rest, with the mode deciding which options
 * are accepted. Defaults are filled in first and options overwrite them, so the last of a repeated
 * option wins. Bad input comes back as an error for the caller to print.
 */
#include "server/options.h"

#include <cstdlib>

#include "build_config_defaults.h"

namespace nelta::server {

const char* const kUsage =
    "usage: nelta-server [--port N] [--data-dir DIR] [--anon-key KEY] [--landing URL]\n"
    "                    [--models DIR]\n"
    "       nelta-server admin create-user EMAIL [--password P] [--plan free|pro] [--data-dir DIR]\n"
    "       nelta-server admin set-plan EMAIL free|pro [--until YYYY-MM-DD] [--data-dir DIR]\n"
    "       nelta-server admin refresh-token EMAIL [--data-dir DIR]\n"
    "       nelta-server admin outbox [--email EMAIL] [--data-dir DIR]\n"
    "       nelta-server admin publish-update FILE --version V --key KEYFILE [--data-dir DIR]\n";

std::filesystem::path default_data_dir() {
    std::filesystem::path base;
    // An empty variable counts as unset; otherwise the data folder would end up relative to the
    // current directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "com.tarnwick.nelta" / "server";
}

Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    line.serve.data_dir = default_data_dir();
    line.serve.anon_key = NELTA_DEFAULT_ANON_KEY;
    line.admin_options.data_dir = line.serve.data_dir;
    size_t i = 0;
    // Only the first position counts: in "--port 80 admin" the last word is refused as an unknown
    // argument.
    if (!arguments.empty() && arguments[0] == "admin") {
        line.admin = true;
        i = 1;
    }
    for (; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            // Returning at once skips the later arguments and the subcommand check, so "admin
            // --help" works. An error in an earlier argument still wins.
            line.help = true;
            return line;
        }
        // Holds the options of both modes; the branches below sort out which mode may use them. A
        // new option with a value needs an entry here and a branch there.
        const bool takes_value = arg == "--port" || arg == "--data-dir" || arg == "--anon-key" ||
                                 arg == "--landing" || arg == "--models" ||
                                 arg == "--password" || arg == "--plan" || arg == "--until" ||
                                 arg == "--email" || arg == "--version" || arg == "--key";
        if (takes_value) {
            if (i + 1 >= arguments.size()) return fail(arg + " needs a value");
            // The next argument is taken whatever it looks like, so in "--port --help" the second
            // word is the value and fails as a number.
            const std::string& value = arguments[++i];
            if (arg == "--data-dir") {
                // Sets both option sets, as this is the one option with a value that either mode
                // accepts.
                line.serve.data_dir = line.admin_options.data_dir = value;
            } else if (line.admin && (arg == "--password" || arg == "--plan" || arg == "--until" ||
                                      arg == "--email" || arg == "--version" || arg == "--key")) {
                if (arg == "--password") line.admin_options.password = value;
                if (arg == "--plan") line.admin_options.plan = value;
                if (arg == "--until") line.admin_options.until = value;
                if (arg == "--email") line.admin_options.email = value;
                if (arg == "--version") line.admin_options.version = value;
                if (arg == "--key") line.admin_options.key = value;
            } else if (!line.admin && arg == "--port") {
                char* end = nullptr;
                const long port = std::strtol(value.c_str(), &end, 10);
                // strtol stops at the first character it cannot use, so the end test refuses
                // "80x". An empty value would pass that test as 0 and needs its own. A number too
                // big for long is clamped and fails the range.
                if (value.empty() || *end != '\0' || port < 0 || port > 65535)
                    return fail("--port needs a number from 0 to 65535");
                line.serve.port = static_cast<int>(port);
            } else if (!line.admin && arg == "--landing") {
                if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
                    return fail("--landing needs an http or https address");
                line.serve.landing = value;
            } else if (!line.admin && arg == "--models") {
                if (value.empty()) return fail("--models needs a folder");
                line.serve.models_dir = value;
            } else if (!line.admin && arg == "--anon-key") {
                if (value.empty()) return fail("--anon-key needs a value");
                line.serve.anon_key = value;
            } else {
                // Reached by an option of the other mode, such as "--port" after "admin".
                return fail("unknown option " + arg);
            }
        } else if (line.admin && arg.rfind("--", 0) != 0) {
            // The first plain word names the subcommand and the others are its arguments: "admin
            // set-plan EMAIL pro" stores two. Options may stand anywhere between them.
            if (line.admin_options.subcommand.empty()) line.admin_options.subcommand = arg;
            else line.admin_options.arguments.push_back(arg);
        } else {
            return fail("unknown argument " + arg);
        }
    }
    // Can only be tested after the loop, since options may come before the subcommand.
    if (line.admin && line.admin_options.subcommand.empty()) return fail("admin needs a subcommand");
    return line;
}

}  // namespace nelta::server
