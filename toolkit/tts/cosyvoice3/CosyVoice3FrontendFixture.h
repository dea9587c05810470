#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonexa {

// Every input of the pipeline after the text front end, for one utterance, plus what a reference run
// decoded and produced (for parity runs).
// Thread rule: an immutable value.
struct CosyVoice3FrontendFixture {
    std::vector<float> lmInputEmbeds; // tPre x 896, row-major
    int tPre = 0;
    std::vector<std::int32_t> promptSpeechIds;
    std::vector<float> promptMel; // promptMelFrames x 80
    int promptMelFrames = 0;
    std::vector<float> spkEmbedding;
    std::vector<std::int32_t> decodedTokens;
    std::int32_t seed = 0;
    int numPromptMel = 0;
    int audioLengthSamples = 0;

    // Shape faults are CosyVoice3Error::invalidFixture, t_pre outside 1...256 prefillTooLong; reader
    // faults pass unchanged.
    static CosyVoice3FrontendFixture load(const std::filesystem::path& url);
};

} // namespace sonexa
