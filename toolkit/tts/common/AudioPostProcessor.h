#pragma once

#include <vector>

namespace sonexa {

// Filters applied to synthesised mono speech, in place and in single precision: a first-order
// high-pass, a second-order high shelf and a first-order low-pass. A filter leaves the samples as they
// are when the sample rate is not positive or its frequency is not between 0 and half the sample rate.
// Thread rule: stateless; calls on different buffers may run at once.
namespace AudioPostProcessor {

// High-pass at 80 Hz; then, for a gain below 0 dB, the shelf at 6000 Hz; then, when asked, a low-pass
// at 10000 Hz.
void process(std::vector<float>& samples, float sampleRate, float shelfGainDb, bool lowPass);
void applyHighPass(std::vector<float>& samples, float sampleRate, float cutoff);
void applyHighShelf(std::vector<float>& samples, float sampleRate, float frequency, float gainDb);
void applyLowPass(std::vector<float>& samples, float sampleRate, float cutoff);

} // namespace AudioPostProcessor
} // namespace sonexa
