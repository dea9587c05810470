#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace streamingtest {

// A voice is a pure tone; a turn is a stretch of one voice, or silence at 0 Hz.
struct Turn {
    double hz;
    double seconds;
};

// The turns one after another. Each tone fades in and out over 8 ms, so turn edges do not click
// through every band, and a faint fixed noise floor lies under everything, as in any room: the
// log-mel features of exact digital silence would make the faintest window leakage look like speech.
inline std::vector<float> voices(const std::vector<Turn>& turns, int sampleRate, float amplitude = 0.5f,
                                 float noise = 1e-4f) {
    std::vector<float> samples;
    const auto fade = std::int64_t(0.008 * sampleRate);
    for (const Turn& turn : turns) {
        const auto count = std::int64_t(std::llround(turn.seconds * sampleRate));
        for (std::int64_t i = 0; i < count; ++i) {
            if (turn.hz <= 0) {
                samples.push_back(0.0f);
                continue;
            }
            const double edge = std::min<double>(1.0, double(std::min(i, count - 1 - i)) / double(fade));
            const double gain = 0.5 - 0.5 * std::cos(M_PI * edge);
            samples.push_back(float(amplitude * gain * std::sin(2 * M_PI * turn.hz * double(i) / sampleRate)));
        }
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (float& sample : samples) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        sample += noise * (float(double(state >> 11) / double(1ull << 53)) * 2.0f - 1.0f);
    }
    return samples;
}

} // namespace streamingtest
