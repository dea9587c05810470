#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonexa {

// One synthesis: mono audio at 24 kHz exactly as the vocoder produced it, and the speech tokens
// generated for it (the stop token excluded).
struct CosyVoice3SynthesisResult {
    std::vector<float> samples;
    int sampleRate = 24000;
    int generatedTokenCount = 0;
    std::vector<std::int32_t> decodedTokens;
};

struct CosyVoice3SynthesisOptions {
    // Absent or below 1: bounded by the flow window only.
    std::optional<int> maxNewTokens;
    // 0 selects the fixed seed 0xDEADBEEF.
    std::uint64_t seed = 0;
};

struct CosyVoice3ParityOptions {
    std::optional<int> maxNewTokens;
    std::uint64_t seed = 0;
    // Return the fixture's recorded tokens first instead of sampling.
    bool replayDecodedTokens = false;
};

} // namespace sonexa
