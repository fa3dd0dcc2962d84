#include "util/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace nelta {
namespace {

// The log and the error-report queue are appended to by several threads at once; a line written
// over by another would lose a record.
TEST(AppendToFile, AppendsFromSeveralThreadsAtOnceAreAllKeptWhole) {
    testing::TempDir dir;
    const auto file = dir.path() / "lines.txt";
    constexpr int kThreads = 3;
    constexpr int kLines = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&file, t] {
            const std::string line = std::string(40, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_to_file(file, line));
        });
    }
    for (auto& writer : writers) writer.join();

    std::map<std::string, int> counts;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) ++counts[line];
    std::map<std::string, int> expected;
    for (int t = 0; t < kThreads; ++t) expected[std::string(40, static_cast<char>('a' + t))] = kLines;
    EXPECT_EQ(counts, expected);
}

}  // namespace
}  // namespace nelta
