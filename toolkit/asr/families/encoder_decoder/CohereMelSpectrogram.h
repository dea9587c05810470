#pragma once

#include <vector>

#include "platform/dsp/RealFFT.h"

namespace sonexa {

// Normalised log-mel features for the encoder-decoder recogniser: pre-emphasis, centred zero-padded
// frames, Hann window, real FFT, |X|^magPower, Slaney mel filterbank, ln(guard + x), per-bin mean and
// variance normalisation over the frames real audio covers; frames beyond the audio are zero.
// Thread rule: immutable after construction; compute may run on several threads at once.
class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate;
        int winLength;
        int hopLength; // must be positive
        int nMels;
        float fMin;
        float fMax;
        float preemph; // 0 switches pre-emphasis off
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        std::vector<std::vector<float>> mel; // nMels rows, one value per frame
        int validFrames = 0;
    };

    // Throws std::invalid_argument for a hop or window length below 1 (every later division needs
    // a positive hop) and std::runtime_error "vDSP.FFT setup failed for n=<n>" when no real FFT of
    // that size can be made.
    explicit CohereMelSpectrogram(Config config);

    Output compute(const std::vector<float>& samples) const;

    // Slaney-scale, area-normalised triangular filters: nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> melFilterbank(int sampleRate, int nFFT, int nMels, float fMin, float fMax);
    // Brings every row to `targetFrames` (zeros appended or values cut); the first row's length
    // decides. Returns the matrix and min(targetFrames, validFrames); no rows give (matrix, 0).
    static Output padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int targetFrames);
    // max(sampleCount, 0) / hopLength.
    int validFrameCount(long long sampleCount) const;

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

private:
    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // The non-zero bins of each filter, so the projection skips the zeros.
    std::vector<std::pair<int, int>> filterSpans_;
    platform::dsp::RealFFT fft_;
};

} // namespace sonexa
