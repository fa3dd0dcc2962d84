// Each test gets its own service. Every secret a test sees (tokens, codes, passwords) is kept,
// and the service's log is checked for all of them when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"

namespace nelta::server::testing {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<ServerProcess>(NELTA_SERVER_PATH); }

    void TearDown() override {
        const std::string log = server->log();
        for (const auto& secret : secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
        server.reset();
    }

    // Remembers the secret and returns it.
    std::string secret(const std::string& value) {
        if (!value.empty()) secrets.push_back(value);
        return value;
    }

    // Signs in with a code and returns the access token.
    std::string signed_in(const std::string& email) {
        const Json tokens = server->sign_in(email);
        secret(tokens.value("refresh_token", ""));
        return secret(tokens.value("access_token", ""));
    }

    std::unique_ptr<ServerProcess> server;
    std::vector<std::string> secrets;
};

}  // namespace nelta::server::testing
