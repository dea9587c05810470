#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace sonexa::ASRConstants {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr double maxModelDurationSeconds = 15.0;
inline constexpr std::int64_t maxModelSamples = 240000;
inline constexpr double minimumDurationSeconds = 0.3;
inline constexpr std::int64_t melHopSize = 160;
inline constexpr std::int64_t encoderSubsampling = 8;
inline constexpr std::int64_t encoderHiddenSize = 1024;
inline constexpr std::int64_t decoderHiddenSize = 640;
inline constexpr std::int64_t samplesPerEncoderFrame = 1280;
// Kept for callers of the recognizer; nothing in the toolkit foundation reads these two.
inline constexpr double windowEdgeSeconds = 0.15;
inline constexpr std::int64_t initialDecoderFrame = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr std::array<std::int64_t, 3> specialTokenIds{7883, 7952, 7948};

// Encoder frames covering the samples: ceil(count / 1280).
inline std::int64_t encoderFrames(std::int64_t sampleCount) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleCount) / 1280.0));
}

// Shortest accepted input in samples at the given rate.
inline std::int64_t minimumSamples(std::int64_t rate) {
    return static_cast<std::int64_t>(static_cast<double>(rate) * minimumDurationSeconds);
}

} // namespace sonexa::ASRConstants
