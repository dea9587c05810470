/*
 * Computes log-mel features with a padded FFT per frame and normalises each mel band over the
 * valid frames. The constructor checks the settings, then prepares the centred window, the
 * filterbank and the non-zero span of each filter. compute() pads and pre-emphasises the samples,
 * transforms each frame, applies the filters and normalises the rows. padOrTruncate() can then
 * bring the rows to a fixed width while keeping track of how many frames are real.
 */
#include "toolkit/asr/families/encoder_decoder/CohereMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonexa {

namespace {

// Smallest power of two that is not below the window length: 400 gives 512, and 512 stays 512.
int fftSizeFor(int winLength) {
    int n = 1;
    while (n < winLength) n *= 2;
    return n;
}

// Returns its argument so that the check can sit in the initialiser list, ahead of the FFT size
// and setup that depend on it.
const CohereMelSpectrogram::Config& checked(const CohereMelSpectrogram::Config& config) {
    if (config.hopLength <= 0)
        throw std::invalid_argument("hopLength must be positive, got " + std::to_string(config.hopLength));
    if (config.winLength <= 0)
        throw std::invalid_argument("winLength must be positive, got " + std::to_string(config.winLength));
    if (config.nMels < 0) throw std::invalid_argument("nMels must not be negative, got " + std::to_string(config.nMels));
    return config;
}

platform::dsp::RealFFT makeFFT(int n) {
    try {
        return platform::dsp::RealFFT(static_cast<std::size_t>(n));
    } catch (const std::exception&) {
        throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(n));
    }
}

// Linear below 1000 Hz, at about 66.67 Hz per mel, and logarithmic above, with both branches
// meeting at mel 15. Above that, 27 mels multiply the frequency by 6.4, so 6400 Hz is about mel
// 42.
float hzToMel(float hz) {
    return hz >= 1000.0f ? 15.0f + std::log(hz / 1000.0f) / 0.068751775f : hz / 66.666664f;
}

// Inverse of hzToMel(); the constants and the switch point must match there and here, or the
// filter edges shift.
float melToHz(float mel) {
    return mel >= 15.0f ? 1000.0f * std::exp((mel - 15.0f) * 0.068751775f) : mel * 66.666664f;
}

} // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config)
    : config_(checked(config)), nFFT_(fftSizeFor(config.winLength)), fft_(makeFFT(nFFT_)) {
    std::vector<float> window(static_cast<std::size_t>(config_.winLength));
    // Dividing by winLength - 1 makes the window symmetric, with zeros at both ends. The lower
    // limit of 1 avoids dividing by zero for a one-sample window.
    const float denominator = static_cast<float>(std::max(config_.winLength - 1, 1));
    for (int i = 0; i < config_.winLength; ++i)
        window[std::size_t(i)] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / denominator));
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // Centres the window in the FFT frame: a 400-sample window in 512 starts at 56, with 56 zeros
    // on each side.
    const int start = (nFFT_ - config_.winLength) / 2;
    std::copy(window.begin(), window.end(), paddedWindow_.begin() + start);

    melFilter_ = melFilterbank(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    // Each span is half-open and leaves out the zero weights at both ends, which spares compute()
    // most of the bins for narrow filters. A row of zeros gives an empty span and so zero energy.
    for (const auto& row : melFilter_) {
        int first = 0;
        while (first < static_cast<int>(row.size()) && row[std::size_t(first)] == 0.0f) ++first;
        int last = static_cast<int>(row.size());
        while (last > first && row[std::size_t(last - 1)] == 0.0f) --last;
        filterSpans_.emplace_back(first, last);
    }
}

std::vector<std::vector<float>> CohereMelSpectrogram::melFilterbank(int sampleRate, int nFFT, int nMels, float fMin,
                                                                    float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[std::size_t(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    const float low = hzToMel(fMin);
    const float step = (hzToMel(fMax) - low) / static_cast<float>(nMels + 1);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) edges[std::size_t(i)] = melToHz(low + step * static_cast<float>(i));

    std::vector<std::vector<float>> filters(static_cast<std::size_t>(std::max(nMels, 0)),
                                            std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float left = edges[std::size_t(i)], centre = edges[std::size_t(i + 1)], right = edges[std::size_t(i + 2)];
        // The lower limits keep the slopes finite when neighbouring edges coincide.
        const float rising = std::max(centre - left, 1e-10f);
        const float falling = std::max(right - centre, 1e-10f);
        const float width = right - left;
        // Height 2 / width gives each triangle unit area. For widths up to 1e-10 the factor is
        // held at 2e10, the value that width would give.
        const float norm = width <= 1e-10f ? 2e10f : 2.0f / width;
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[std::size_t(k)];
            if (f < left || f > right) continue;
            const float weight = f <= centre ? (f - left) / rising : (right - f) / falling;
            filters[std::size_t(i)][std::size_t(k)] = weight * norm;
        }
    }
    return filters;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& samples) const {
    const auto n = static_cast<long long>(samples.size());
    const int half = nFFT_ / 2;
    const int hop = config_.hopLength;

    // Half an FFT of zeros on each side centres frame t on sample t * hop, so the first frame
    // already covers the start of the audio.
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * half), 0.0f);
    // Each sample loses a fraction of the one before it, and the first is kept whole. At 0.97, the
    // samples 1, 1 become 1, 0.03. It reads the untouched input, so earlier results do not feed
    // into later ones.
    if (config_.preemph != 0.0f && n >= 2) {
        padded[std::size_t(half)] = samples[0];
        for (long long i = 1; i < n; ++i)
            padded[std::size_t(half + i)] = samples[std::size_t(i)] - config_.preemph * samples[std::size_t(i - 1)];
    } else {
        std::copy(samples.begin(), samples.end(), padded.begin() + half);
    }

    // For an even FFT size this is n / hop + 1: 16000 samples with a hop of 160 give 101 frames.
    const long long frames = (static_cast<long long>(padded.size()) - nFFT_) / hop + 1;
    const int bins = nFFT_ / 2 + 1;
    const int mels = config_.nMels;
    Output out;
    out.mel.assign(static_cast<std::size_t>(mels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));

    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> real(static_cast<std::size_t>(bins)), imag(static_cast<std::size_t>(bins));
    std::vector<float> spectrum(static_cast<std::size_t>(bins));
    // The common power of 2 needs neither a square root nor pow() for each bin.
    const bool squared = config_.magPower == 2.0f;
    for (long long t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * hop;
        for (int j = 0; j < nFFT_; ++j) frame[std::size_t(j)] = source[j] * paddedWindow_[std::size_t(j)];
        fft_.forward(frame.data(), real.data(), imag.data());
        for (int k = 0; k < bins; ++k) {
            const float re = real[std::size_t(k)], im = imag[std::size_t(k)];
            const float power = re * re + im * im;
            spectrum[std::size_t(k)] = squared ? power : std::pow(std::sqrt(power), config_.magPower);
        }
        for (int m = 0; m < mels; ++m) {
            const auto [first, last] = filterSpans_[std::size_t(m)];
            const auto& weights = melFilter_[std::size_t(m)];
            float energy = 0.0f;
            for (int k = first; k < last; ++k) energy += weights[std::size_t(k)] * spectrum[std::size_t(k)];
            // The guard is added inside the logarithm so that, when positive, a band without
            // energy gives log(guard) instead of minus infinity.
            out.mel[std::size_t(m)][std::size_t(t)] = std::log(config_.logZeroGuard + energy);
        }
    }

    // The extra frame from the padding is not counted as valid: 16000 samples at a hop of 160 have
    // 101 frames but 100 valid ones.
    const long long valid = std::min<long long>(n / hop, frames);
    out.validFrames = static_cast<int>(valid);
    for (auto& row : out.mel) {
        // The deviation divides by valid - 1, so a single valid frame is skipped and keeps its
        // plain log value.
        if (valid > 1) {
            // Double accumulators: long recordings sum thousands of frames.
            double sum = 0;
            for (long long t = 0; t < valid; ++t) sum += row[std::size_t(t)];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0;
            for (long long t = 0; t < valid; ++t) {
                const double d = row[std::size_t(t)] - mean;
                squares += d * d;
            }
            double sd = std::sqrt(squares / static_cast<double>(valid - 1));
            if (!std::isfinite(sd)) sd = 0;
            // For a constant band sd is 0 and epsilon alone is the divisor; with a positive
            // epsilon the band becomes zeros instead of 0 / 0.
            const double denominator = static_cast<double>(config_.cmvnEpsilon) + sd;
            for (long long t = 0; t < valid; ++t)
                row[std::size_t(t)] = static_cast<float>((row[std::size_t(t)] - mean) / denominator);
        }
        // Frames past the valid count took no part in the mean, and are cleared so that they look
        // like the padding padOrTruncate() adds.
        std::fill(row.begin() + std::max<long long>(valid, 0), row.end(), 0.0f);
    }
    return out;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                                                 int targetFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const auto width = mel.front().size();
    const auto target = static_cast<std::size_t>(std::max(targetFrames, 0));
    if (width < target) {
        for (auto& row : mel) row.insert(row.end(), target - width, 0.0f);
    } else if (width > target) {
        for (auto& row : mel) row.resize(std::min(row.size(), target));
    }
    // Padding does not raise the valid count, but cutting can lower it: 100 valid frames stay 100
    // at a target of 3500 and become 80 at a target of 80.
    return {std::move(mel), std::min(targetFrames, validFrames)};
}

// Uses the same n / hop rule as compute(), so callers can learn the count without the transform; a
// negative sample count is taken as 0.
int CohereMelSpectrogram::validFrameCount(long long sampleCount) const {
    return static_cast<int>(std::max(sampleCount, 0LL) / config_.hopLength);
}

} // namespace sonexa
