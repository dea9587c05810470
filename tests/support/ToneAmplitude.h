#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace testsupport {

// The amplitude of the sine of `hz` in `samples` (16 kHz), from their projection onto it; 0 for none.
inline double toneAmplitudeIn(std::span<const float> samples, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * double(i) / 16000.0;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return samples.empty() ? 0.0 : 2.0 * std::hypot(re, im) / double(samples.size());
}

} // namespace testsupport
