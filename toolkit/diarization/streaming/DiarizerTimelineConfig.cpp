/*
 * Converts activity values and time settings into what the timeline works with, and builds
 * configurations. The factories start from the struct's defaults and overwrite fields. Durations
 * given in seconds are stored as whole frame counts, so the frame duration must be known before
 * any of them is converted.
 */
#include "toolkit/diarization/streaming/DiarizerTimelineConfig.h"

#include <cmath>
#include <limits>

namespace sonexa {

// Logits are clamped first so that 0 and 1 stay finite: 0.5 gives 0, and 1 is cut to 0.999999 and
// gives about 13.8. NaN passes through unchanged.
float activityTransform(DiarizerActivityType type, float probability) {
    if (type == DiarizerActivityType::sigmoids) return probability;
    if (std::isnan(probability)) return probability;
    float q = probability;
    if (q > 0.999999f) q = 0.999999f;
    if (q <= 0.000001f) q = 0.000001f;
    return std::log(q / (1.0f - q));
}

// For example, 0.25 s at 0.08 s per frame is 3.125 and gives 3 frames. The range checks come
// before the cast because casting an out-of-range float to an integer is undefined.
std::int64_t secondsToFrames(float seconds, float frameDurationSeconds) {
    const float quotient = seconds / frameDurationSeconds;
    if (std::isnan(quotient)) return 0;
    const float rounded = std::round(quotient);
    // 2^63 is exactly representable as a float; anything at or beyond it saturates.
    constexpr float limit = 9223372036854775808.0f;
    if (rounded >= limit) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, because -2^63 itself still fits the 64-bit type.
    if (rounded < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

DiarizerTimelineConfig DiarizerTimelineConfig::withSpeakers(std::int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::inFrames(const InFrames& s) {
    DiarizerTimelineConfig config;
    config.numSpeakers = s.numSpeakers.value_or(1);
    config.frameDurationSeconds = s.frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = s.onsetThreshold;
    config.offsetThreshold = s.offsetThreshold;
    config.onsetPadFrames = s.onsetPadFrames;
    config.offsetPadFrames = s.offsetPadFrames;
    config.minFramesOn = s.minFramesOn;
    config.minFramesOff = s.minFramesOff;
    config.activityType = s.activityType;
    config.maxStoredFrames = s.maxStoredFrames;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::inSeconds(const InSeconds& s) {
    DiarizerTimelineConfig config;
    config.numSpeakers = s.numSpeakers.value_or(1);
    config.frameDurationSeconds = s.frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = s.onsetThreshold;
    config.offsetThreshold = s.offsetThreshold;
    // The setters divide by the frame duration already stored in config, so it has to be assigned
    // above them.
    config.setOnsetPadSeconds(s.onsetPadSeconds);
    config.setOffsetPadSeconds(s.offsetPadSeconds);
    config.setMinDurationOnSeconds(s.minDurationOnSeconds);
    config.setMinDurationOffSeconds(s.minDurationOffSeconds);
    config.activityType = s.activityType;
    config.maxStoredFrames = s.maxStoredFrames;
    return config;
}

} // namespace sonexa
