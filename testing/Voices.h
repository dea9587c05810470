#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace testsupport {

// Synthetic voices at 16 kHz: a tone with slow vibrato, a syllable-rate envelope and a weak second
// harmonic, so the generated diarizer models hear a pitch and speech-like energy.
inline void addVoice(std::vector<float>& samples, double pitchHz, double startSeconds, double endSeconds,
                     float amplitude = 0.3f) {
    const auto first = static_cast<std::size_t>(startSeconds * 16000);
    const auto last = static_cast<std::size_t>(endSeconds * 16000);
    if (samples.size() < last) samples.resize(last, 0.0f);
    double phase = 0;
    for (std::size_t i = first; i < last; ++i) {
        const double t = static_cast<double>(i - first) / 16000;
        const double pitch = pitchHz * (1 + 0.03 * std::sin(2 * M_PI * 5 * t));
        phase += 2 * M_PI * pitch / 16000;
        const double envelope = 0.7 + 0.3 * std::sin(2 * M_PI * 4 * t);
        samples[i] += static_cast<float>(amplitude * envelope * (std::sin(phase) + 0.15 * std::sin(2 * phase)));
    }
}

inline std::vector<float> voice(double pitchHz, double seconds) {
    std::vector<float> samples;
    addVoice(samples, pitchHz, 0, seconds);
    return samples;
}

// The n-th sample of a 150 Hz voice of the same kind, for a feeder that asks sample by sample.
inline float voiceSample(long n) {
    const double t = static_cast<double>(n) / 16000;
    const double phase = 2 * M_PI * 150 * t + 0.9 * std::sin(2 * M_PI * 5 * t);
    const double envelope = 0.7 + 0.3 * std::sin(2 * M_PI * 4 * t);
    return static_cast<float>(0.3 * envelope * (std::sin(phase) + 0.15 * std::sin(2 * phase)));
}

} // namespace testsupport
