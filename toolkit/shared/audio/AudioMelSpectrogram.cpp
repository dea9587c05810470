/*
 * Turns samples into log mel band energies: window, power spectrum, triangular bands, logarithm.
 * The constructor builds the window, the bands and the transforms once, and the computations read
 * them. computeFlat and computeFlatFrames prepare the signal with padding and pre-emphasis as
 * asked, then share projectFrames, which works in member buffers, so one instance must not run
 * them from two threads at once. compute does no such preparation and keeps its scratch data
 * local.
 */
#include "toolkit/shared/audio/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/dsp/DFT.h"
#include "platform/dsp/RealFFT.h"
#include "platform/dsp/VectorOps.h"

namespace sonexa {

namespace {

// Single-precision constants of the Slaney mel scale.
constexpr float kLinearHzPerMel = 66.666664f;   // 200 / 3
constexpr float kLogStartMel = 15.000001f;      // 1000 / (200 / 3), rounded to single precision
constexpr float kLogStep = 0.068751775f;        // ln(6.4) / 27
constexpr float kTwoPi = 6.28318500518798828125f;

// Linear below 1000 Hz, logarithmic from there on; both parts meet near mel 15. 500 Hz gives 7.5,
// 6400 Hz gives about 15 + 27 = 42, and melToHz undoes both.
float hzToMel(float hz) { return hz < 1000.0f ? hz / kLinearHzPerMel : kLogStartMel + std::log(hz / 1000.0f) / kLogStep; }
float melToHz(float mel) { return mel < kLogStartMel ? mel * kLinearHzPerMel : 1000.0f * std::exp((mel - kLogStartMel) * kLogStep); }

} // namespace

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, int padTo,
                                         LogFloorMode logFloorMode, bool windowPeriodic, float preemph, float logFloor)
    : sampleRate_(sampleRate), nFFT_(nFFT), hopLength_(hopLength), winLength_(winLength), fMin_(0),
      fMax_(static_cast<float>(sampleRate) * 0.5f), preemph_(preemph), logFloor_(logFloor),
      logFloorMode_(logFloorMode), nMels_(nMels), padTo_(padTo < 2 ? 1 : padTo), windowPeriodic_(windowPeriodic) {
    // Checked before any table is built, since these values act as sizes and divisors. A window no
    // longer than the transform keeps the centring offset in framePower from going negative.
    if (sampleRate < 1 || nMels < 1 || nFFT < 1 || hopLength < 1 || winLength < 1 || winLength > nFFT)
        throw std::invalid_argument("Mel spectrogram settings out of range");
    hannWindow_ = makeHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = makeMelFilterbank(sampleRate_, nFFT_, nMels_, fMin_, fMax_);
    melFilterbankFlat_.reserve(static_cast<size_t>(nMels_) * (nFFT_ / 2 + 1));
    for (const auto& band : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), band.begin(), band.end());
        // Finds the half-open range of bins with weight: 0, 0, 0.3, 0.5, 0.2, 0 gives 2 to 5. A
        // band without any weight gets an empty range and sums to 0.
        size_t first = 0, last = band.size();
        while (first < last && band[first] == 0.0f) ++first;
        while (last > first && band[last - 1] == 0.0f) --last;
        bandRanges_.emplace_back(first, last);
    }
    fftSetup_ = std::make_unique<platform::dsp::DFT>(static_cast<size_t>(nFFT_), platform::dsp::FFTDirection::forward);
    // Real input: an even length goes through the half-size real transform, which gives the same bins.
    if (nFFT_ % 2 == 0) realFFT_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT_));
    const auto n = static_cast<size_t>(nFFT_), bins = static_cast<size_t>(nFFT_ / 2 + 1);
    realIn_.assign(n, 0), imagIn_.assign(n, 0), realOut_.assign(n, 0), imagOut_.assign(n, 0), frame_.assign(n, 0);
    powerSpec_.assign(bins, 0), imagSq_.assign(bins, 0);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::makeHannWindow(int length, bool periodic) {
    std::vector<float> window(static_cast<size_t>(std::max(length, 0)));
    // The periodic form spreads one cycle over the length, so 4 samples are 0, 0.5, 1, 0.5; the
    // symmetric form ends where it began, so 5 samples are 0, 0.5, 1, 0.5, 0.
    const int n = periodic ? length : length - 1;
    if (n == 0) {
        // A symmetric window of one sample has no slope; its single value is 1.
        std::fill(window.begin(), window.end(), 1.0f);
        return window;
    }
    for (int i = 0; i < length; ++i)
        window[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * kTwoPi / static_cast<float>(n)));
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::makeMelFilterbank(int sampleRate, int nFFT, int nMels, float fMin,
                                                                       float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    // Edges are evenly spaced in mel, two more than there are bands: band m uses edges m, m + 1
    // and m + 2, so neighbouring bands overlap.
    std::vector<float> hz(static_cast<size_t>(nMels + 2));
    for (int k = 0; k < nMels + 2; ++k)
        hz[k] = melToHz(melMin + (melMax - melMin) * static_cast<float>(k) / static_cast<float>(nMels + 1));
    std::vector<float> binHz(static_cast<size_t>(bins));
    for (int j = 0; j < bins; ++j) binHz[j] = static_cast<float>(sampleRate) * static_cast<float>(j) / static_cast<float>(nFFT);
    std::vector<std::vector<float>> bank(static_cast<size_t>(nMels), std::vector<float>(static_cast<size_t>(bins), 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float lower = hz[m], centre = hz[m + 1], upper = hz[m + 2];
        // Gives every triangle an area of 1 in hertz, so wide bands do not outweigh narrow ones: a
        // band 100 Hz wide peaks at 2 / 100 = 0.02.
        const float enorm = 2.0f / (upper - lower);
        for (int j = 0; j < bins; ++j) {
            const float f = binHz[j];
            if (f >= lower && f < centre)
                bank[m][j] = enorm * (f - lower) / (centre - lower);
            else if (f >= centre && f <= upper)
                bank[m][j] = enorm * (upper - f) / (upper - centre);
        }
    }
    return bank;
}

// Does the work of computePowerSpectrum in the caller's arrays instead of the members, which lets
// the const compute use it.
void AudioMelSpectrogram::powerSpectrumOf(const float* frame, float* realOut, float* imagOut, float* power) const {
    const auto bins = static_cast<size_t>(nFFT_ / 2 + 1);
    if (!fftSetup_) {
        platform::dsp::vclr(power, bins);
        return;
    }
    if (realFFT_) {
        realFFT_->forward(frame, realOut, imagOut);
    } else {
        std::vector<float> zeros(static_cast<size_t>(nFFT_), 0.0f);
        fftSetup_->execute(frame, zeros.data(), realOut, imagOut);
    }
    std::vector<float> imagSq(bins);
    platform::dsp::vsq(realOut, power, bins);
    platform::dsp::vsq(imagOut, imagSq.data(), bins);
    platform::dsp::vadd(power, imagSq.data(), power, bins);
}

void AudioMelSpectrogram::computePowerSpectrum() {
    const auto bins = static_cast<size_t>(nFFT_ / 2 + 1);
    if (!fftSetup_) return;
    if (realFFT_) {
        realFFT_->forward(frame_.data(), realOut_.data(), imagOut_.data());
    } else {
        std::copy(frame_.begin(), frame_.end(), realIn_.begin());
        platform::dsp::vclr(imagIn_.data(), imagIn_.size());
        fftSetup_->execute(realIn_.data(), imagIn_.data(), realOut_.data(), imagOut_.data());
    }
    // Power is the squared real part plus the squared imaginary part; only the first nFFT_ / 2 + 1
    // bins are kept, as the rest mirror them for real input.
    platform::dsp::vsq(realOut_.data(), powerSpec_.data(), bins);
    platform::dsp::vsq(imagOut_.data(), imagSq_.data(), bins);
    platform::dsp::vadd(powerSpec_.data(), imagSq_.data(), powerSpec_.data(), bins);
}

void AudioMelSpectrogram::logBands(float* bands, size_t count) const {
    for (size_t m = 0; m < count; ++m) {
        const float v = bands[m];
        // A positive floor keeps the logarithm of zero out in both modes. With a floor of 0.001, a
        // band of 0.001 becomes ln 0.002 in additive mode, which shifts every value, and ln 0.001
        // in the other, which alters only values below the floor.
        if (logFloorMode_ == LogFloorMode::additive)
            bands[m] = std::log(v + logFloor_);
        else
            bands[m] = v <= logFloor_ ? std::log(logFloor_) : std::log(v);
    }
}

void AudioMelSpectrogram::framePower(const std::vector<float>& padded, std::int64_t t, float* power) {
    // Cleared first because the window may fill only part of the frame; leftovers of the frame
    // before would enter the spectrum.
    platform::dsp::vclr(frame_.data(), frame_.size());
    // Centres the window in the transform: with 400 in 512 the offset is 56, and with a hop of 160
    // frame 2 starts at 56 + 320 = 376.
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    const std::int64_t start = offset + t * hopLength_;
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(padded.size()) - start, winLength_);
    if (n > 0) platform::dsp::vmul(padded.data() + start, hannWindow_.data(), frame_.data() + offset, static_cast<size_t>(n));
    computePowerSpectrum();
    std::copy(powerSpec_.begin(), powerSpec_.end(), power);
}

// Each triangular band covers a few bins only, so a band is the dot product over its own bins:
// the same sum as the full matrix product without its zeros.
void AudioMelSpectrogram::projectFrames(const std::vector<float>& padded, std::int64_t frames, float* out,
                                        bool melMajor, std::int64_t rowLength) {
    const auto bins = static_cast<size_t>(nFFT_ / 2 + 1);
    std::vector<float> power(bins), bands(static_cast<size_t>(nMels_));
    for (std::int64_t t = 0; t < frames; ++t) {
        framePower(padded, t, power.data());
        for (int m = 0; m < nMels_; ++m) {
            const auto [first, last] = bandRanges_[m];
            bands[m] = platform::dsp::dotpr(melFilterbankFlat_.data() + static_cast<size_t>(m) * bins + first,
                                            power.data() + first, last - first);
        }
        logBands(bands.data(), bands.size());
        // Mel-major rows are rowLength long, so band 2 of frame 5 with rows of 16 lands at 37, and
        // columns past the last frame keep the caller's zeros.
        if (melMajor)
            for (int m = 0; m < nMels_; ++m) out[m * rowLength + t] = bands[m];
        else
            std::copy(bands.begin(), bands.end(), out + t * nMels_);
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> samples, float previous) {
    const auto c = static_cast<std::int64_t>(samples.size());
    const std::int64_t half = nFFT_ / 2;
    const std::int64_t length = c + 2 * half;
    // 16000 samples with a transform of 512 grow to 16512; a window of 400 and a hop of 160 then
    // give 16112 / 160 + 1 = 101 frames.
    const std::int64_t frames = (length - winLength_) / hopLength_ + 1;
    if (frames <= 0 || samples.empty()) return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
    // Rounds up to a multiple of padTo_: 101 frames with 16 become 112. The added columns hold
    // plain 0, not the logarithm of the floor.
    const std::int64_t padded = ((frames - 1) / padTo_ + 1) * padTo_;

    std::vector<float> signal(static_cast<size_t>(length), 0.0f);
    // The sample before the first comes from the caller, so pre-emphasis can run on across chunks:
    // 0.5 after 0.4 with a factor of 0.97 gives 0.112.
    signal[half] = samples[0] - preemph_ * previous;
    if (c > 1)
        platform::dsp::vsma(samples.data(), -preemph_, samples.data() + 1, signal.data() + half + 1, static_cast<size_t>(c - 1));

    FlatResult result{std::vector<float>(static_cast<size_t>(nMels_ * padded), 0.0f), frames, padded};
    projectFrames(signal, frames, result.values.data(), true, padded);
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatFrames(std::span<const float> samples, float previous,
                                                                       PaddingMode mode,
                                                                       std::optional<std::int64_t> frameCount) {
    const auto c = static_cast<std::int64_t>(samples.size());
    std::int64_t frames, left, length;
    if (mode == PaddingMode::prePadded) {
        // The samples bring their own context here, so frames are counted by the transform length
        // instead of the window length and nothing is added.
        frames = std::max<std::int64_t>(0, (c - nFFT_) / hopLength_ + 1);
        left = 0;
        length = c;
    } else {
        frames = (c + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
        left = nFFT_ / 2;
        length = c + 2 * left;
    }
    // The caller's count wins over the derived one. Where a frame reaches past the signal,
    // framePower cuts the read short and leaves zeros.
    if (frameCount) frames = *frameCount;
    if (frames < 1 || samples.empty()) return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
    const std::int64_t padded = (frames + padTo_ - 1) / padTo_ * padTo_;

    std::vector<float> signal(static_cast<size_t>(length), 0.0f);
    if (preemph_ != 0) {
        signal[left] = samples[0] - preemph_ * previous;
        if (c > 1)
            platform::dsp::vsma(samples.data(), -preemph_, samples.data() + 1, signal.data() + left + 1,
                                static_cast<size_t>(c - 1));
    } else {
        std::copy(samples.begin(), samples.end(), signal.begin() + left);
    }

    FlatResult result{std::vector<float>(static_cast<size_t>(nMels_ * padded), 0.0f), frames, padded};
    projectFrames(signal, frames, result.values.data(), false, nMels_);
    return result;
}

std::pair<std::vector<std::vector<std::vector<float>>>, std::int64_t> AudioMelSpectrogram::compute(
    std::span<const float> samples) const {
    const auto c = static_cast<std::int64_t>(samples.size());
    // The signal is not padded. Division rounds toward zero, so with a window of 400 and a hop of
    // 160 a signal of 300 samples still gives one frame, and the loop below leaves its missing
    // samples at zero.
    const std::int64_t frames = (c - winLength_) / hopLength_ + 1;
    if (frames <= 0) return {{}, 0};
    const auto bins = static_cast<size_t>(nFFT_ / 2 + 1);
    std::vector<std::vector<float>> rows(static_cast<size_t>(nMels_), std::vector<float>(static_cast<size_t>(frames)));
    std::vector<float> frame(static_cast<size_t>(nFFT_)), realOut(frame.size()), imagOut(frame.size()), power(bins);
    std::vector<float> bands(static_cast<size_t>(nMels_));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        // The window sits at the start of the frame, not centred as in framePower; such a shift
        // changes only phase, not power.
        for (std::int64_t j = 0; j < winLength_ && t * hopLength_ + j < c; ++j)
            frame[j] = samples[t * hopLength_ + j] * hannWindow_[j];
        powerSpectrumOf(frame.data(), realOut.data(), imagOut.data(), power.data());
        for (int m = 0; m < nMels_; ++m) {
            const auto& row = melFilterbank_[m];
            float v = 0;
            for (size_t j = 0; j < std::min(row.size(), bins); ++j) v += row[j] * power[j];
            bands[m] = v;
        }
        logBands(bands.data(), bands.size());
        for (int m = 0; m < nMels_; ++m) rows[m][t] = bands[m];
    }
    return {{std::move(rows)}, frames};
}

} // namespace sonexa
