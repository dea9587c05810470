#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonexa {

class SafetensorsFile;

// A prompt voice: its speech-token ids, log-mel frames and speaker embedding ("<id>.safetensors") and
// the transcript of the recording ("prompt_text" in the sidecar "<id>.json" beside it).
// Thread rule: an immutable value.
struct CosyVoice3PromptAssets {
    std::string promptText;
    std::vector<std::int32_t> promptSpeechIds;
    std::vector<float> promptMel; // promptMelFrames x 80, frame-major
    int promptMelFrames = 0;
    std::vector<float> spkEmbedding; // 192 values

    // Shape and sidecar faults are CosyVoice3Error::invalidFixture; reader faults pass unchanged.
    static CosyVoice3PromptAssets load(const std::filesystem::path& url);
};

// The checks a voice file and a front-end fixture share.
namespace CosyVoice3PromptTensors {
std::vector<std::int32_t> readSpeechIds(const SafetensorsFile& file);
std::vector<float> readPromptMel(const SafetensorsFile& file, int& frames);
std::vector<float> readSpeakerEmbedding(const SafetensorsFile& file);
} // namespace CosyVoice3PromptTensors

} // namespace sonexa
