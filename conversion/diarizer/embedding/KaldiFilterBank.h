#pragma once

#include <cstdint>
#include <vector>

namespace diarizerconvert {

// The speaker-embedding model's front end: Kaldi's 80-bin log mel filter bank as the model was
// trained on, for 16 kHz audio in 16-bit sample units. 25 ms frames (400 samples) every 10 ms (160),
// only frames that fit entirely (so 160000 samples give 998), no dither, the frame's mean removed,
// pre-emphasis 0.97, a Hamming window, a 512-point DFT, power spectrum, triangular filters on Kaldi's
// mel scale 1127 ln(1 + f / 700) between 20 Hz and 8 kHz, the natural log floored at float32's
// epsilon.
namespace kaldifbank {

constexpr int64_t frameSamples = 400;
constexpr int64_t frameShift = 160;
constexpr int64_t fftLength = 512;
constexpr int64_t spectrumBins = fftLength / 2; // the Nyquist bin falls outside every filter
constexpr int64_t melBins = 80;
constexpr double sampleRate = 16000.0;
constexpr double lowHz = 20.0;
constexpr double highHz = 8000.0;
constexpr double preemphasis = 0.97;
// The models were trained on 16-bit integer samples; our audio is float in [-1, 1].
constexpr double sampleScale = 32768.0;
constexpr double logFloor = 1.1920928955078125e-07;

constexpr int64_t frameCount(int64_t samples) { return samples < frameSamples ? 0 : 1 + (samples - frameSamples) / frameShift; }

double melScale(double hz);

// One frame of float samples to the real and then imaginary parts of its spectrum, [400, 2 * 256]
// row-major: scaling, mean removal, pre-emphasis, window and DFT are all linear, so one product per
// frame does them together.
std::vector<double> frameToSpectrum();

// The triangular filters, [256 spectrum bins, 80 mel bins] row-major.
std::vector<double> melFilters();

} // namespace kaldifbank
} // namespace diarizerconvert
