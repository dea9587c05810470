#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/shared/audio/PeriodicHannWindow.h"

namespace sonexa {

// The normalised log-mel spectrogram the decoder-only recogniser's audio encoder reads: 400-sample
// frames every 160 samples (not centred, zero beyond the input), a periodic Hann window, the power
// spectrum of a dense 400-point DFT (201 bins), 128 area-normalised triangular mel filters over
// 0 - 8000 Hz, log10 clamped to 8 below the global maximum, then (x + 4) / 4.
// Thread rule: not safe for concurrent compute() calls (they share the scratch buffers); the owning
// recogniser serialises them.
class WhisperMelSpectrogram {
public:
    WhisperMelSpectrogram();

    // 128 rows (lowest mel band first) of one value per frame; n / 160 frames for n samples at 16 kHz,
    // no rows at all below 160 samples. Never fails.
    std::vector<std::vector<float>> compute(const std::vector<float>& samples);

    static std::vector<float> periodicHannWindow(int64_t length) { return sonexa::periodicHannWindow(length); }
    // nMels rows of nFFT / 2 + 1 weights; filter m covers the bins strictly between its edges.
    static std::vector<std::vector<float>> melFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

    const int nFFT = 400;
    const int hopLength = 160;
    const int nMels = 128;
    const int sampleRate = 16000;
    static constexpr int bins = 201;

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    // 128 x 201, filter-major.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
    // 201 x 400: cos(a(j, k)) and sin(a(j, k)) with a(j, k) = (j x c) x k, c = -2 pi / 400 in single precision.
    const std::vector<float>& dftCos() const { return dftCos_; }
    const std::vector<float>& dftSin() const { return dftSin_; }

private:
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    std::vector<float> dftCos_;
    std::vector<float> dftSin_;
    std::vector<float> dftTables_; // 402 x 400: dftCos_'s rows, then dftSin_'s
    // Scratch for all frames of one call, kept to reuse their memory: windowed frames (T x 400), each
    // frame's real then imaginary parts (T x 402), power (T x 201), mel energies (T x 128).
    std::vector<float> windowedFrames_;
    std::vector<float> spectrum_;
    std::vector<float> powerSpec_;
    std::vector<float> melFrames_;
};

} // namespace sonexa
