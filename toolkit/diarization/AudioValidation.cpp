#include "toolkit/diarization/AudioValidation.h"

#include <cmath>

#include "toolkit/diarization/SpeakerMath.h"

namespace sonexa {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // A NaN or an infinity makes the energy NaN or infinite, which would pass the quiet test and
    // let unusable audio through as valid.
    if (!SpeakerMath::allFinite(samples))
        result.issues.emplace_back("Audio contains invalid samples (NaN or Inf)");
    else if (calculateRMSEnergy(samples) < 0.01f)
        result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty() || !SpeakerMath::allFinite(embedding)) return false;
    return SpeakerMath::norm(embedding) > 0.1f;
}

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

} // namespace sonexa
