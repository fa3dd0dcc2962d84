// A fixture that runs the nelta-headless executable as a separate process with fresh config
// and data directories, feeding it JSON lines and parsing what it writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/json.h"

namespace nelta {

namespace fs = std::filesystem;

// A whole file's bytes; empty when it cannot be read.
inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The JSON lines of a file, lines that do not parse left out.
inline std::vector<Json> read_lines(const fs::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        Json parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// One argument for the system's shell: single quotes for a POSIX shell, double quotes for
// cmd.exe (the paths and arguments here hold no quote of either kind).
inline std::string quoted(const std::string& text) {
#ifdef _WIN32
    return "\"" + text + "\"";
#else
    return "'" + text + "'";
#endif
}

class HeadlessTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nelta-headless-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the harness with these input lines; returns the output lines parsed.
    std::vector<Json> run(const std::vector<Json>& input, const std::vector<std::string>& program_args = {},
                          const std::string& extra_options = "") {
        std::vector<std::string> lines;
        for (const auto& line : input) lines.push_back(line.dump());
        return run_lines(lines, program_args, extra_options);
    }

    // The same with the input lines as raw text.
    std::vector<Json> run_lines(const std::vector<std::string>& input, const std::vector<std::string>& program_args = {},
                                const std::string& extra_options = "") {
        {
            std::ofstream in(root_ / "input.jsonl");
            for (const auto& line : input) in << line << "\n";
        }
        std::string command = std::string(NELTA_HEADLESS_PATH) + " --config-dir " +
                              quoted((root_ / "config").string()) + " --data-dir " +
                              quoted((root_ / "data").string()) + " " + extra_options;
        if (!program_args.empty()) {
            command += " --";
            for (const auto& a : program_args) command += " " + quoted(a);
        }
        command += " < " + quoted((root_ / "input.jsonl").string()) + " > " +
                   quoted((root_ / "output.jsonl").string()) + " 2> " +
                   quoted((root_ / "stderr.txt").string());
#ifdef _WIN32
        // cmd.exe strips the outermost quotes of a command line that starts with one.
        command = "\"" + command + "\"";
#endif
        exit_code_ = std::system(command.c_str());
        std::vector<Json> lines;
        std::ifstream out(root_ / "output.jsonl");
        for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
        return lines;
    }

    static std::optional<Json> answer(const std::vector<Json>& lines, int id) {
        for (const auto& line : lines) {
            if (line.contains("id") && line["id"] == id && (line.contains("ok") || line.contains("err"))) {
                return line;
            }
        }
        return std::nullopt;
    }

    fs::path root_;
    int exit_code_ = -1;
};

}  // namespace nelta
