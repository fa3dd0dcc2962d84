// The result of the speculative capture started when a chord begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nelta {

struct SpeculationSlot {
    std::string text;
    std::optional<std::string> source;
    std::optional<std::chrono::steady_clock::time_point> finished_at;
    uint64_t generation = 0;
    bool pending = false;

    // Bumps the generation and forgets any result, so a capture still running cannot store one.
    void reset() {
        ++generation;
        pending = false;
        finished_at.reset();
        text.clear();
        source.reset();
    }
};

}  // namespace nelta
