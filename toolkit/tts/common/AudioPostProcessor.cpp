/*
 * Shapes a speech buffer by running up to three recursive filters in turn, each overwriting the
 * samples that the next one reads. Coefficients are worked out on every call from the sample rate
 * and the frequency. Filter memory lives in local variables, so each call starts afresh, and a
 * signal cut into several buffers does not filter like one whole buffer.
 */
#include "toolkit/tts/common/AudioPostProcessor.h"

#include <cmath>

namespace sonexa::AudioPostProcessor {

namespace {

// The single-precision number nearest to 6.283185, one unit in the last place below 2π.
constexpr float twoPi = 6.283185f;

// Zero or negative rates and frequencies at or beyond the Nyquist frequency give infinite or
// meaningless coefficients; NaN fails every comparison and is refused too.
bool usable(float sampleRate, float frequency) {
    return sampleRate > 0.0f && frequency > 0.0f && frequency < sampleRate / 2.0f;
}

} // namespace

void process(std::vector<float>& samples, float sampleRate, float shelfGainDb, bool lowPass) {
    applyHighPass(samples, sampleRate, 80.0f);
    // A gain of 0 dB or more skips the shelf, and so does NaN, which fails the comparison.
    if (shelfGainDb < 0.0f) applyHighShelf(samples, sampleRate, 6000.0f, shelfGainDb);
    if (lowPass) applyLowPass(samples, sampleRate, 10000.0f);
}

void applyHighPass(std::vector<float>& samples, float sampleRate, float cutoff) {
    if (samples.size() < 2 || !usable(sampleRate, cutoff)) return;
    const float rc = 1.0f / (cutoff * twoPi);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz with a cutoff of 80 Hz, a is about 0.979: a steady input cancels out in the loop
    // and the output fades by that factor per sample.
    const float a = rc / (dt + rc);
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = a * ((previousOutput + x) - previousInput);
        samples[i] = y;
        previousInput = x;
        previousOutput = y;
    }
}

void applyLowPass(std::vector<float>& samples, float sampleRate, float cutoff) {
    if (samples.size() < 2 || !usable(sampleRate, cutoff)) return;
    const float rc = 1.0f / (cutoff * twoPi);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz with a cutoff of 10000 Hz, a is about 0.724, the weight of the new sample
    // against the previous output.
    const float a = dt / (dt + rc);
    float previousOutput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float y = (1.0f - a) * previousOutput + a * samples[i];
        samples[i] = y;
        previousOutput = y;
    }
}

void applyHighShelf(std::vector<float>& samples, float sampleRate, float frequency, float gainDb) {
    if (samples.size() < 3 || !usable(sampleRate, frequency)) return;
    // Dividing by 40 rather than 20 gives the square root of the linear gain, because the
    // coefficients below apply A twice at the top of the band. For -6 dB, A is about 0.708 and the
    // highest frequencies are scaled by about 0.501, while a constant signal keeps its level.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float w0 = (twoPi * frequency) / sampleRate;
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float alpha = s / 1.414f;
    const float beta = alpha * (std::sqrt(A) + std::sqrt(A));
    float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + beta);
    float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
    float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - beta);
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + beta;
    float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
    float a2 = (A + 1.0f) - (A - 1.0f) * c - beta;
    // Dividing by a0 scales the output's own coefficient to 1, so the loop needs no division.
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;
    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& x : samples) {
        const float input = x;
        const float y = z1 + b0 * input;
        // z1 must be updated before z2, since it takes the z2 left by the previous sample.
        z1 = z2 + (b1 * input - a1 * y);
        z2 = b2 * input - a2 * y;
        x = y;
    }
}

} // namespace sonexa::AudioPostProcessor
