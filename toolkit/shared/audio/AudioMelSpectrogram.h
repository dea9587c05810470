#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::dsp {
class DFT;
class RealFFT;
} // namespace platform::dsp

namespace sonexa {

// Log-mel front end: pre-emphasis, Hann window, power spectrum, Slaney mel filterbank with area
// normalisation, natural logarithm above a floor.
// Thread rule: the flat operations write the instance's work buffers, so one caller at a time;
// compute() only reads the instance.
class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct FlatResult {
        std::vector<float> values;
        std::int64_t frames = 0;
        std::int64_t paddedFrames = 1;
    };

    // Throws std::invalid_argument for a sampleRate, nMels or nFFT below 1, a hopLength below 1 or
    // a winLength outside 1 ... nFFT.
    AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                        int winLength = 400, int padTo = 0, LogFloorMode logFloorMode = LogFloorMode::additive,
                        bool windowPeriodic = false, float preemph = 0.97f, float logFloor = 5.9604645e-8f);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Mel-major (one row of paddedFrames values per band), centre padding, pre-emphasis from `previous`.
    FlatResult computeFlat(std::span<const float> samples, float previous = 0);
    // Frame-major (one row of nMels values per frame).
    FlatResult computeFlatFrames(std::span<const float> samples, float previous = 0,
                                 PaddingMode mode = PaddingMode::center,
                                 std::optional<std::int64_t> frameCount = std::nullopt);
    // No padding, no pre-emphasis: one element holding nMels rows of frame values, and the frame count.
    std::pair<std::vector<std::vector<std::vector<float>>>, std::int64_t> compute(std::span<const float> samples) const;

    int sampleRate() const { return sampleRate_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    float fMin() const { return fMin_; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    float padValue() const { return 0; }
    int nMels() const { return nMels_; }
    int padTo() const { return padTo_; }
    bool windowPeriodic() const { return windowPeriodic_; }
    const std::vector<float>& hannWindow() const { return hannWindow_; }
    const std::vector<std::vector<float>>& melFilterbank() const { return melFilterbank_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    static std::vector<float> makeHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> makeMelFilterbank(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    void computePowerSpectrum();
    void powerSpectrumOf(const float* frame, float* realOut, float* imagOut, float* power) const;
    void framePower(const std::vector<float>& padded, std::int64_t t, float* power);
    void projectFrames(const std::vector<float>& padded, std::int64_t frames, float* out, bool melMajor,
                       std::int64_t rowLength);
    void logBands(float* bands, size_t count) const;

    int sampleRate_, nFFT_, hopLength_, winLength_;
    float fMin_, fMax_, preemph_, logFloor_;
    LogFloorMode logFloorMode_;
    int nMels_, padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::vector<std::pair<size_t, size_t>> bandRanges_; // non-zero bins of each band: [first, last)
    std::unique_ptr<platform::dsp::DFT> fftSetup_;
    std::unique_ptr<platform::dsp::RealFFT> realFFT_;
    std::vector<float> realIn_, imagIn_, realOut_, imagOut_, powerSpec_, imagSq_, frame_;
};

} // namespace sonexa
