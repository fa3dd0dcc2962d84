// Files streamed from the disk by the service's routes (model files, update artefacts), answered
// by a real server over loopback and read by hand, so that the length on the wire is what is
// checked: one keep-alive connection carries the answers one after another, which only works when
// each announces its length, an empty file's included.
#include "server/http_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "raw_connection.h"

namespace nelta::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SendFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nelta-send-file-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        server.Get("/files/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
            send_file(res, folder / req.matches[1].str(), "application/octet-stream");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    void TearDown() override {
        server.stop();
        thread.join();
        fs::remove_all(folder);
    }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }

    // One request on `connection`, which stays open; the whole answer.
    static std::string get(RawConnection& connection, const std::string& target) {
        bool sent = false;
        return connection.exchange(
            [&] {
                if (sent) return std::string();
                sent = true;
                return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            },
            10s);
    }

    fs::path folder;
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

std::string generated_bytes(size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

TEST_F(SendFileTest, EachFileGoesWholeWithItsLengthOnOneConnection) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The empty file first: an answer without a length would end the connection there.
    const std::vector<Case> cases = {
        {"empty.bin", ""},
        {"one.bin", "x"},
        {"pieces.bin", generated_bytes(600 * 1024 + 7)},  // more than one piece read from the disk
        {"empty-again.bin", ""},
    };
    for (const Case& c : cases) write(c.name, c.bytes);

    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = get(connection, std::string("/files/") + c.name);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
        const size_t head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const std::string head = answer.substr(0, head_end + 2);
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.bytes.size()) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << head;
        EXPECT_TRUE(answer.substr(head_end + 4) == c.bytes) << "the body as the file has it";
    }
}

TEST_F(SendFileTest, AMissingFileIsNotFound) {
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    const std::string answer = get(connection, "/files/nowhere.bin");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("{\"message\":\"No such file.\"}"), std::string::npos) << answer;
}

}  // namespace
}  // namespace nelta::server::testing
