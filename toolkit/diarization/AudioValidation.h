#pragma once

#include <span>
#include <string>
#include <vector>

namespace sonexa {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues; // one readable line per problem
};

// Plausibility checks on 16 kHz audio and on speaker embeddings. Thread rule: pure functions.
struct AudioValidation {
    // Issues, in order: "Audio too short (minimum 1 second)", "No audio data",
    // "Audio contains invalid samples (NaN or Inf)", "Audio too quiet or silent".
    static AudioValidationResult validateAudio(std::span<const float> samples);
    // Not empty, all finite, and a Euclidean norm above 0.1.
    static bool validateEmbedding(std::span<const float> embedding);
    // Root mean square, accumulated in 32-bit float; 0 for no samples.
    static float calculateRMSEnergy(std::span<const float> samples);
};

} // namespace sonexa
