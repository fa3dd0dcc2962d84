// The command line of nelta-server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta::server {

struct ServeOptions {
    int port = 54321;  // 0: any free port (the listening line names it)
    std::filesystem::path data_dir;
    std::string anon_key;
    // A landing page of the operator's own (behind a proxy, say) that browser sign-ins may also
    // return to; this service's own page is always allowed.
    std::string landing;
    // The offline translation models to serve (--models); empty: "models" in the data directory.
    std::filesystem::path models_dir;
};

struct AdminOptions {
    std::filesystem::path data_dir;
    std::string subcommand;
    std::vector<std::string> arguments;              // positional
    std::optional<std::string> password;             // --password
    std::optional<std::string> plan;                 // --plan
    std::optional<std::string> until;                // --until
    std::optional<std::string> email;                // --email
    std::optional<std::string> version;              // --version (publish-update)
    std::optional<std::filesystem::path> key;        // --key: a minisign secret key file
};

struct CommandLine {
    bool admin = false;
    bool help = false;
    ServeOptions serve;
    AdminOptions admin_options;
};

// `arguments` excludes the program name. Failures are usage messages.
Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

// $XDG_DATA_HOME (else ~/.local/share) + "/com.tarnwick.nelta/server".
std::filesystem::path default_data_dir();

extern const char* const kUsage;

}  // namespace nelta::server
