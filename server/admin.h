// "nelta-server admin …": user accounts, plans, refresh tokens for tests, the latest codes.
#pragma once

#include "server/options.h"

namespace nelta::server {

// Runs one subcommand; output on standard output, problems on standard error. Exit status.
int run_admin(const AdminOptions& options);

}  // namespace nelta::server
