#pragma once

#include <cstdint>
#include <optional>

namespace sonexa {

// The speech threshold (a chunk at or above it is speech) and the lower silence threshold (a chunk
// below it is silence) of segmentation and streaming.
struct VadThresholds {
    float speech = 0;
    float silence = 0;
    bool operator==(const VadThresholds&) const = default;
};

// Parameters of batch segmentation and of the streaming detector; durations in seconds. A plain
// value: the nine-value constructor checks the limits, the fields stay settable afterwards, and
// the sample conversions below keep a value set out of range from overflowing.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    // Positive infinity: speech is never split.
    double maxSpeechDuration = 14.0;
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    // Absent: derived from the speech threshold minus the offset.
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    VadSegmentationConfig() = default;
    // Throws std::invalid_argument naming the first field outside its limits: durations and the
    // offset >= 0 (maxSpeechDuration > 0), silenceThresholdForSplit and negativeThreshold within
    // [0, 1]; NaN is outside every limit.
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration = 0.75, double maxSpeechDuration = 14.0,
                          double speechPadding = 0.1, float silenceThresholdForSplit = 0.3f,
                          std::optional<float> negativeThreshold = std::nullopt, float negativeThresholdOffset = 0.15f,
                          double minSilenceAtMaxSpeech = 0.098, bool useMaxPossibleSilenceAtMaxSpeech = true);

    static VadSegmentationConfig defaultConfig() { return {}; }

    // `negativeThreshold` when present, else max(threshold - offset, 0.01).
    float effectiveNegativeThreshold(float threshold) const;
    // Without a negative threshold: (detector threshold, derived silence threshold); with one:
    // (min(negative + offset, 1), negative).
    VadThresholds thresholds(float detectorThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

// Seconds at 16 kHz as a sample count, truncated toward zero. Not-a-number and negative durations
// count as 0 and huge ones saturate, so a field set out of range cannot overflow the arithmetic.
std::int64_t vadDurationSamples(double seconds);

} // namespace sonexa
