#pragma once

#include <cstdint>
#include <optional>

namespace sonexa {

// How a segment's activity is averaged: the probabilities themselves, or their clamped logits.
enum class DiarizerActivityType { sigmoids, logits };

// The per-frame value a segment's activity averages (identity for sigmoids).
float activityTransform(DiarizerActivityType type, float probability);

// round(seconds / frameDurationSeconds) in single precision, halves away from zero. A quotient that
// is NaN gives 0 and one beyond the 64-bit range (a zero frame duration) saturates, so a bad
// duration never becomes undefined behaviour.
std::int64_t secondsToFrames(float seconds, float frameDurationSeconds);

// How a timeline turns frame probabilities into segments. Nothing is validated: callers may store
// any values. Thread rule: a plain value.
struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 4;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;

    struct InFrames {
        std::optional<std::int64_t> numSpeakers = std::nullopt;
        std::optional<float> frameDurationSeconds = std::nullopt;
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        std::int64_t onsetPadFrames = 0;
        std::int64_t offsetPadFrames = 0;
        std::int64_t minFramesOn = 0;
        std::int64_t minFramesOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames = std::nullopt;
    };
    struct InSeconds {
        std::optional<std::int64_t> numSpeakers = std::nullopt;
        std::optional<float> frameDurationSeconds = std::nullopt;
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOnSeconds = 0;
        float minDurationOffSeconds = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames = std::nullopt;
    };

    // 4 speakers, 0.08 s frames, thresholds 0.5, no pads, no minimums, no storage limit, sigmoids.
    static DiarizerTimelineConfig defaultConfig() { return {}; }
    static DiarizerTimelineConfig withSpeakers(std::int64_t numSpeakers, float frameDurationSeconds);
    // Absent speaker count means 1, absent frame duration 0.08 s.
    static DiarizerTimelineConfig inFrames(const InFrames& settings);
    static DiarizerTimelineConfig inSeconds(const InSeconds& settings);

    float onsetPadSeconds() const { return float(onsetPadFrames) * frameDurationSeconds; }
    float offsetPadSeconds() const { return float(offsetPadFrames) * frameDurationSeconds; }
    float minDurationOnSeconds() const { return float(minFramesOn) * frameDurationSeconds; }
    float minDurationOffSeconds() const { return float(minFramesOff) * frameDurationSeconds; }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = secondsToFrames(seconds, frameDurationSeconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = secondsToFrames(seconds, frameDurationSeconds); }
    void setMinDurationOnSeconds(float seconds) { minFramesOn = secondsToFrames(seconds, frameDurationSeconds); }
    void setMinDurationOffSeconds(float seconds) { minFramesOff = secondsToFrames(seconds, frameDurationSeconds); }

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

} // namespace sonexa
