// Checks of speech answers shared by the speech and translation tests: a piece's audio decodes
// to the length its timings give and is not silent, and a stream's pieces join into one recording.
#pragma once

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/encoding.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/unicode.h"

namespace nelta::server::testing {

inline constexpr double kSampleRate = 44100;
// What the MP3 codec puts before the audio: the encoder's delay and the decoder's.
inline constexpr double kCodecDelay = 1105 / kSampleRate;

// Decodes MP3 bytes with LAME's own decoder; the samples (mono).
inline std::vector<short> decode_mp3(const std::string& mp3) {
    hip_t hip = hip_decode_init();
    std::vector<short> samples;
    std::vector<short> left(8192), right(8192);
    std::string data = mp3;
    // The first call takes all the bytes (and may answer 0, "need more"); later calls with no
    // input hand out one frame each until none is left.
    int n = hip_decode1(hip, reinterpret_cast<unsigned char*>(data.data()), data.size(), left.data(),
                        right.data());
    if (n > 0) samples.insert(samples.end(), left.begin(), left.begin() + n);
    while (n >= 0) {
        unsigned char none = 0;
        n = hip_decode1(hip, &none, 0, left.data(), right.data());
        if (n <= 0) break;
        samples.insert(samples.end(), left.begin(), left.begin() + n);
    }
    hip_decode_exit(hip);
    return samples;
}

struct CheckedPiece {
    std::string characters;  // joined
    double last_end = 0;
};

// Checks one speech piece's shape, audio and timings.
inline CheckedPiece check_piece(const Json& piece) {
    CheckedPiece out;
    const auto mp3 = base64_decode(piece.value("audio_base64", ""));
    EXPECT_TRUE(mp3 && mp3->size() > 100);
    if (!mp3) return out;
    // No Xing/Info frame, so pieces append into one stream.
    EXPECT_EQ(mp3->substr(0, 400).find("Xing"), std::string::npos);
    EXPECT_EQ(mp3->substr(0, 400).find("Info"), std::string::npos);

    const Json& alignment = piece["alignment"];
    const auto& chars = alignment["characters"];
    const auto& starts = alignment["character_start_times_seconds"];
    const auto& ends = alignment["character_end_times_seconds"];
    EXPECT_EQ(chars.size(), starts.size());
    EXPECT_EQ(chars.size(), ends.size());
    double previous = 0;
    for (size_t i = 0; i < chars.size() && i < starts.size() && i < ends.size(); ++i) {
        out.characters += chars[i].get<std::string>();
        EXPECT_EQ(scalar_count(chars[i].get<std::string>()), 1u);
        EXPECT_GE(starts[i].get<double>(), previous) << "character " << i;
        EXPECT_GE(ends[i].get<double>(), starts[i].get<double>()) << "character " << i;
        previous = starts[i].get<double>();
        out.last_end = std::max(out.last_end, ends[i].get<double>());
    }
    // Speech starts after the codec's delay (25 ms).
    if (!starts.empty()) {
        EXPECT_GE(starts[0].get<double>(), kCodecDelay - 0.001);
    }

    const auto samples = decode_mp3(*mp3);
    const double decoded = samples.size() / kSampleRate;
    // The decoded audio ends within a few frames of the last timing (the speech's end).
    EXPECT_GE(decoded + 0.001, out.last_end);
    EXPECT_LT(decoded - out.last_end, 3 * 1152 / kSampleRate);
    double energy = 0;
    for (short s : samples) energy += double(s) * s;
    EXPECT_GT(std::sqrt(energy / std::max<size_t>(samples.size(), 1)), 100.0) << "silent audio";
    return out;
}

// Seconds from the start of the decoded audio to its first sample above -50 dBFS.
inline double sound_onset(const std::vector<short>& samples) {
    const auto loud = std::find_if(samples.begin(), samples.end(), [](short v) { return std::abs(v) >= 100; });
    return static_cast<double>(loud - samples.begin()) / kSampleRate;
}

// The pieces of a stream as the player takes them: one recording, their audio bytes and their
// alignment arrays appended in order.
inline Json joined_recording(const std::vector<Json>& pieces) {
    std::string audio;
    Json alignment = {{"characters", Json::array()},
                      {"character_start_times_seconds", Json::array()},
                      {"character_end_times_seconds", Json::array()}};
    for (const Json& piece : pieces) {
        audio += base64_decode(piece.value("audio_base64", "")).value_or("");
        for (const char* key : {"characters", "character_start_times_seconds", "character_end_times_seconds"})
            for (const auto& value : piece["alignment"][key]) alignment[key].push_back(value);
    }
    return Json{{"audio_base64", base64_encode(audio)}, {"alignment", alignment}};
}

// A streamed answer as it came: the response (its head) and its lines, each parsed.
struct StreamedAnswer {
    Result<HttpResponse> head;
    std::vector<Json> lines;
};

inline StreamedAnswer stream_lines(const HttpRequest& request) {
    std::string buffer;
    std::vector<Json> lines;
    auto head = HttpClient().send_streaming(request, [&](std::string_view chunk) {
        buffer.append(chunk);
        for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1))
            lines.push_back(Json::parse(buffer.substr(0, end), nullptr, false));
        return true;
    });
    return {std::move(head), std::move(lines)};
}

}  // namespace nelta::server::testing
