/*
 * Computes log-mel frames from a waveform and trims them to a token count. The constructor
 * prepares the window, the filter bank and the transform once; compute then pads the signal and
 * takes each frame through window, DFT, magnitude, filter bank and logarithm. The work buffers are
 * members that every frame overwrites, which is why calls on one instance must not overlap.
 * alignToTokens uses none of this state and works on any frame-major mel.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3PromptMel.h"

#include "platform/dsp/DFT.h"
#include "toolkit/shared/audio/PeriodicHannWindow.h"
#include "toolkit/tts/common/CosyVoice3Error.h"

#include <algorithm>
#include <cmath>

namespace sonexa {
namespace {

// The Slaney scale is linear below 1000 Hz, with 66.67 Hz per mel, so the bend sits at 1000 /
// 66.67 = 15 mel.
constexpr float fSp = 200.0f / 3.0f;
constexpr float minLogHz = 1000.0f;
const float minLogMel = minLogHz / fSp;
// Above the bend, 27 equal mel steps span a frequency ratio of 6.4, so 6400 Hz lies at 15 + 27 =
// 42 mel.
const float logStep = std::log(6.4f) / 27.0f;

float hzToMel(float f) { return f < minLogHz ? f / fSp : minLogMel + std::log(f / minLogHz) / logStep; }
float melToHz(float m) { return m < minLogMel ? fSp * m : minLogHz * std::exp(logStep * (m - minLogMel)); }

// Returns a bands x bins matrix, one row per triangular filter. Neighbouring filters overlap,
// since each one's centre is the next one's lower edge; that is why bands + 2 edge points are
// needed, 82 for 80 bands.
std::vector<float> slaneyMelBasis(float sampleRate, int nFft, int bands, float fMin, float fMax) {
    const int bins = nFft / 2 + 1;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(bands + 2));
    for (int i = 0; i < bands + 2; ++i)
        hz[static_cast<std::size_t>(i)] =
            melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(bands + 1));
    std::vector<float> basis(static_cast<std::size_t>(bands * bins), 0.0f);
    for (int j = 0; j < bands; ++j) {
        const float lower = hz[static_cast<std::size_t>(j)];
        const float centre = hz[static_cast<std::size_t>(j + 1)];
        const float upper = hz[static_cast<std::size_t>(j + 2)];
        // Scales each triangle to unit area in Hz, so wide high bands do not outweigh narrow low
        // ones. The first filter here spans about 0 to 84.2 Hz, which gives a peak of 2 / 84.2 =
        // 0.0238.
        const float norm = 2.0f / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            // Bin centre in Hz: with 24000 Hz and a DFT of 1920 the bins are 12.5 Hz apart, so bin
            // 2 is at 25 Hz.
            const float b = sampleRate * static_cast<float>(k) / static_cast<float>(nFft);
            float w = 0.0f;
            if (lower <= b && b < centre) w = norm * (b - lower) / (centre - lower);
            else if (centre <= b && b <= upper) w = norm * (upper - b) / (upper - centre);
            basis[static_cast<std::size_t>(j * bins + k)] = w;
        }
    }
    return basis;
}

} // namespace

CosyVoice3PromptMel::CosyVoice3PromptMel()
    : hannWindow_(periodicHannWindow(nFft)),
      melBasis_(slaneyMelBasis(24000.0f, nFft, melBands, 0.0f, 12000.0f)),
      fftSetup_(std::make_unique<platform::dsp::DFT>(nFft, platform::dsp::FFTDirection::forward)),
      frameBuf_(nFft, 0.0f), realIn_(nFft, 0.0f), imagIn_(nFft, 0.0f), realOut_(nFft, 0.0f),
      imagOut_(nFft, 0.0f), magnitude_(numFreqBins, 0.0f) {}

CosyVoice3PromptMel::~CosyVoice3PromptMel() = default;

CosyVoice3PromptMel::Result CosyVoice3PromptMel::compute(const std::vector<float>& x) {
    if (!fftSetup_) throw CosyVoice3Error::invalidShape("vDSP_DFT setup failed");
    const std::size_t n = x.size();
    if (n == 0) return {};
    // The mirror reads as far as x[720], so 721 samples are the least that work.
    if (n <= static_cast<std::size_t>(edgePadding))
        throw CosyVoice3Error::invalidShape("prompt waveform has " + std::to_string(n) +
                                            " samples; more than 720 are needed for reflect padding");

    const std::size_t pad = edgePadding;
    std::vector<float> padded(n + 2 * pad);
    // Mirrors around the edge sample without repeating it: padded[0] is x[720] and padded[719] is
    // x[1]. The right side likewise starts at x[n - 2] and ends at x[n - 721].
    for (std::size_t i = 0; i < pad; ++i) padded[i] = x[pad - i];
    std::copy(x.begin(), x.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t i = 0; i < pad; ++i) padded[pad + n + i] = x[n - 2 - i];

    // With these sizes the result is n / 480 rounded down: 24000 samples give 50 frames and 721
    // give 1. The unsigned subtraction cannot wrap, because the padded length is at least 2161.
    const int frames = static_cast<int>((n + 2 * pad - nFft) / hopLength + 1);
    Result result;
    result.frames = frames;
    result.mel.resize(static_cast<std::size_t>(frames) * melBands);
    for (int t = 0; t < frames; ++t) {
        const float* start = padded.data() + static_cast<std::ptrdiff_t>(t) * hopLength;
        for (int i = 0; i < nFft; ++i) frameBuf_[static_cast<std::size_t>(i)] = start[i] * hannWindow_[static_cast<std::size_t>(i)];
        std::copy(frameBuf_.begin(), frameBuf_.end(), realIn_.begin());
        std::fill(imagIn_.begin(), imagIn_.end(), 0.0f);
        fftSetup_->execute(realIn_.data(), imagIn_.data(), realOut_.data(), imagOut_.data());
        // A real input has a mirrored spectrum, so the first 961 bins carry all of it.
        for (int k = 0; k < numFreqBins; ++k) {
            const float re = realOut_[static_cast<std::size_t>(k)];
            const float im = imagOut_[static_cast<std::size_t>(k)];
            magnitude_[static_cast<std::size_t>(k)] = std::sqrt(re * re + im * im + 1e-9f);
        }
        for (int band = 0; band < melBands; ++band) {
            const float* row = melBasis_.data() + static_cast<std::ptrdiff_t>(band) * numFreqBins;
            float v = 0.0f;
            for (int k = 0; k < numFreqBins; ++k) v += row[k] * magnitude_[static_cast<std::size_t>(k)];
            // The floor keeps the logarithm finite in silence; the lowest possible value is
            // ln(1e-5), about -11.51.
            result.mel[static_cast<std::size_t>(t * melBands + band)] = std::log(std::max(v, 1e-5f));
        }
    }
    return result;
}

CosyVoice3PromptMel::Result CosyVoice3PromptMel::alignToTokens(const std::vector<float>& mel, int frames,
                                                               int tokenCount) {
    const int required = 2 * tokenCount;
    // Widened to 64 bits so that frames x 80 cannot overflow int. A negative frame count passes
    // this test but is refused by the next one, as required is at least 0.
    if (tokenCount < 0 || static_cast<std::int64_t>(mel.size()) < static_cast<std::int64_t>(frames) * melBands)
        throw CosyVoice3Error::invalidShape("prompt mel holds " + std::to_string(mel.size()) + " values for " +
                                            std::to_string(frames) + " frames, tokenCount=" + std::to_string(tokenCount));
    if (frames < required)
        throw CosyVoice3Error::invalidShape("prompt mel has " + std::to_string(frames) + " frames but tokenCount=" +
                                            std::to_string(tokenCount) + " requires " + std::to_string(required));
    if (frames == required) return {mel, frames};
    // Surplus frames are cut from the end: 180 frames with 87 tokens keep the first 174.
    return {std::vector<float>(mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>(required) * melBands), required};
}

} // namespace sonexa
