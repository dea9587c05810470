#pragma once

#include <memory>
#include <vector>

namespace platform::dsp {
class DFT;
}

namespace sonexa {

// 80-bin natural-log mel frames of a 24 kHz waveform as the prompt voices hold them: periodic Hann
// window and DFT of 1920, hop 480 (50 frames a second), magnitude spectrum, Slaney mel bank 0-12 kHz,
// reflect padding of 720 samples on each side.
// Thread rule: compute() reuses the instance's work buffers: one call at a time per instance.
class CosyVoice3PromptMel {
public:
    struct Result {
        std::vector<float> mel; // frames x 80, frame-major
        int frames = 0;
    };

    static constexpr int nFft = 1920;
    static constexpr int hopLength = 480;
    static constexpr int melBands = 80;
    static constexpr int numFreqBins = nFft / 2 + 1;
    static constexpr int edgePadding = (nFft - hopLength) / 2;

    CosyVoice3PromptMel();
    ~CosyVoice3PromptMel();

    // Empty input gives 0 frames. Reflect padding needs more than 720 samples: 1 to 720 samples are
    // refused with CosyVoice3Error::invalidShape.
    Result compute(const std::vector<float>& waveform);

    // The first 2 x tokenCount frames; too few frames is CosyVoice3Error::invalidShape.
    static Result alignToTokens(const std::vector<float>& mel, int frames, int tokenCount);

    const std::vector<float>& melBasis() const { return melBasis_; }

private:
    std::vector<float> hannWindow_;
    std::vector<float> melBasis_;
    std::unique_ptr<platform::dsp::DFT> fftSetup_;
    std::vector<float> frameBuf_, realIn_, imagIn_, realOut_, imagOut_;
    std::vector<float> magnitude_;
};

} // namespace sonexa
