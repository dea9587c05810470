#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "toolkit/tts/pocket/PocketTtsVoiceData.h"

namespace platform {
class MLModel;
}

namespace sonexa {

// Makes a voice from 1 to 30 seconds of a speaker through the Mimi encoder, and keeps voices in raw
// files of little-endian float32 frames of 1024 values (at most 250 frames). Errors are
// PocketTTSError::processingFailed; file and prediction errors pass unchanged.
// Thread rule: stateless functions; safe from any thread (the encoder is shared read-only).
namespace PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;
inline constexpr int maxVoiceFrames = 250;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 30.0;

std::vector<float> loadAudio(const std::filesystem::path& audioFile);
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::MLModel& encoder);
PocketTtsVoiceData cloneVoiceFromFile(const std::filesystem::path& audioFile, const platform::MLModel& encoder);
void saveVoice(const PocketTtsVoiceData& voiceData, const std::filesystem::path& destination);
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

} // namespace PocketTtsVoiceCloner

} // namespace sonexa
