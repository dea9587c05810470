/*
 * Builds fixed tables once and then turns each sample buffer into log-mel rows by matrix products
 * instead of a per-frame FFT. The constructor prepares the window, the flattened filterbank and
 * the joined cosine and sine tables. compute() windows the frames into one matrix, multiplies by
 * the tables for the spectrum, sums squares into power, multiplies by the filterbank and then
 * normalises. Each stage reads the scratch member filled by the stage before it, so their order
 * and row layouts must stay in step.
 */
#include "toolkit/asr/families/decoder_only/WhisperMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/MatrixOps.h"
#include "platform/dsp/VectorOps.h"

namespace sonexa {

std::vector<std::vector<float>> WhisperMelSpectrogram::melFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                     float fMax) {
    const int binCount = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(binCount));
    for (int j = 0; j < binCount; ++j)
        frequencies[static_cast<std::size_t>(j)] = static_cast<float>(sampleRate * j) / static_cast<float>(nFFT);
    const float melLow = 2595.0f * std::log10(1.0f + fMin / 700.0f);
    const float melHigh = 2595.0f * std::log10(1.0f + fMax / 700.0f);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    // Edges are evenly spaced in mel, not in hertz. Filter m uses edges m, m + 1 and m + 2, so
    // neighbouring filters overlap and nMels filters need nMels + 2 edges.
    for (int i = 0; i < nMels + 2; ++i) {
        const float mel = melLow + (melHigh - melLow) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        hz[static_cast<std::size_t>(i)] = (std::pow(10.0f, mel / 2595.0f) - 1.0f) * 700.0f;
    }
    std::vector<std::vector<float>> filters(static_cast<std::size_t>(nMels),
                                            std::vector<float>(static_cast<std::size_t>(binCount)));
    for (int m = 0; m < nMels; ++m) {
        const auto mi = static_cast<std::size_t>(m);
        const float lowerWidth = hz[mi + 1] - hz[mi];
        const float upperWidth = hz[mi + 2] - hz[mi + 1];
        // A triangle of height 2 / width has unit area over hertz, so the wide high-frequency
        // filters do not outweigh the narrow low ones.
        const float area = 2.0f / (hz[mi + 2] - hz[mi]);
        for (int j = 0; j < binCount; ++j) {
            const float f = frequencies[static_cast<std::size_t>(j)];
            const float lower = (f - hz[mi]) / lowerWidth;
            const float upper = (hz[mi + 2] - f) / upperWidth;
            float weight = std::min(upper, lower);
            // The smaller slope is negative outside the triangle. The negated test also turns a
            // NaN weight into zero, which a plain weight < 0 would let through.
            if (!(weight >= 0.0f)) weight = 0.0f;
            filters[mi][static_cast<std::size_t>(j)] = weight * area;
        }
    }
    return filters;
}

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(periodicHannWindow(400)),
      dftCos_(static_cast<std::size_t>(bins) * 400),
      dftSin_(static_cast<std::size_t>(bins) * 400) {
    for (const auto& row : melFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f))
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    const float c = -0.015707964f;
    for (int j = 0; j < bins; ++j)
        for (int k = 0; k < nFFT; ++k) {
            // The grouping (j * c) * k fixes the single-precision rounding; regrouping the product
            // would change the table values slightly.
            const float angle = (static_cast<float>(j) * c) * static_cast<float>(k);
            dftCos_[static_cast<std::size_t>(j * nFFT + k)] = std::cos(angle);
            dftSin_[static_cast<std::size_t>(j * nFFT + k)] = std::sin(angle);
        }
    // Cosine rows first, sine rows after: compute() relies on this order to find the real parts in
    // front of the imaginary ones.
    dftTables_ = dftCos_;
    dftTables_.insert(dftTables_.end(), dftSin_.begin(), dftSin_.end());
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& samples) {
    const std::size_t n = samples.size();
    const std::size_t hop = static_cast<std::size_t>(hopLength);
    const std::size_t frameLength = static_cast<std::size_t>(nFFT);
    const std::size_t mels = static_cast<std::size_t>(nMels);
    if (n < hop) return {};
    // Rounded down, so leftover samples start no frame of their own: 400 samples give 2 frames,
    // starting at 0 and 160.
    const std::size_t frames = n / hop;

    // assign, not resize: the buffer keeps the previous call's data, and frames running past the
    // input need zeros in their tail.
    windowedFrames_.assign(frames * frameLength, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * hop;
        // The last start is at most n - hop, so the subtraction cannot wrap. With 400 samples,
        // frame 1 starts at 160 and takes 240 samples, leaving 160 zeros.
        const std::size_t available = std::min(frameLength, n - start);
        platform::dsp::vmul(samples.data() + start, hannWindow_.data(), windowedFrames_.data() + t * frameLength,
                            available);
    }
    // All frames at once: (T x 400) times the transposed tables (400 x 402, cosines then sines) is the
    // dense DFT of every frame in one matrix product.
    const std::size_t binCount = static_cast<std::size_t>(bins);
    spectrum_.resize(frames * 2 * binCount);
    powerSpec_.resize(frames * binCount);
    using platform::dsp::Transpose;
    platform::dsp::gemm(Transpose::none, Transpose::transpose, frames, 2 * binCount, frameLength, 1.0f,
                        windowedFrames_.data(), frameLength, dftTables_.data(), frameLength, 0.0f, spectrum_.data(),
                        2 * binCount);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* realPart = spectrum_.data() + t * 2 * binCount;
        const float* imagPart = realPart + binCount;
        float* power = powerSpec_.data() + t * binCount;
        for (std::size_t j = 0; j < binCount; ++j) power[j] = realPart[j] * realPart[j] + imagPart[j] * imagPart[j];
    }

    melFrames_.resize(frames * mels);
    platform::dsp::gemm(Transpose::none, Transpose::transpose, frames, mels, binCount, 1.0f, powerSpec_.data(),
                        binCount, melFilterbankFlat_.data(), binCount, 0.0f, melFrames_.data(), mels);
    // Only the lower bound matters here. Without the 1e-10 floor a silent frame would reach
    // log10(0); with it, silence becomes -10.
    const float largest = std::numeric_limits<float>::max();
    platform::dsp::vclip(melFrames_.data(), 1e-10f, largest, melFrames_.data(), melFrames_.size());
    for (float& value : melFrames_) value = std::log10(value);

    // The peak is taken over the whole buffer, so the same audio can give other values inside a
    // longer recording. With a peak of 1, the floor is -7 and the results run from -0.75 to 1.25.
    const float peak = platform::dsp::maxv(melFrames_.data(), melFrames_.size());
    platform::dsp::vclip(melFrames_.data(), peak - 8.0f, largest, melFrames_.data(), melFrames_.size());
    platform::dsp::vsadd(melFrames_.data(), 4.0f, melFrames_.data(), melFrames_.size());
    platform::dsp::vsdiv(melFrames_.data(), 4.0f, melFrames_.data(), melFrames_.size());

    // The working matrix holds one row per frame, while callers get one row per mel band, hence
    // the transposition.
    std::vector<std::vector<float>> rows(mels, std::vector<float>(frames));
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t m = 0; m < mels; ++m) rows[m][t] = melFrames_[t * mels + m];
    return rows;
}

} // namespace sonexa
