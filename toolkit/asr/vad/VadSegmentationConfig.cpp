/*
 * Turns segmentation settings into the numbers a detector compares against. The nine-value
 * constructor refuses out-of-limit values, while the threshold and duration conversions run later
 * and tolerate fields changed since. VadManager::advanceStreamState calls both conversions for
 * every chunk, so they keep no state.
 */
#include "toolkit/asr/vad/VadSegmentationConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sonexa {

namespace {

// Far below the int64 limit, so sums and differences of a few such counts stay representable.
constexpr double kSaturatedSamples = 4.0e18 / 4;

// NaN is spelled out because the text printf gives it varies by platform; infinity still goes
// through %g.
std::string shown(double value) {
    if (std::isnan(value)) return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The caller evaluates the test, so a false result for whatever reason, NaN included, ends in the
// throw.
void require(bool within, const char* field, const char* limit, double value) {
    if (!within)
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be " + limit + ", got " +
                                    shown(value));
}

} // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    // Written as "within" tests so that NaN, which compares false with everything, is refused.
    require(minSpeechDuration >= 0, "minSpeechDuration", "at least 0", minSpeechDuration);
    require(minSilenceDuration >= 0, "minSilenceDuration", "at least 0", minSilenceDuration);
    // Positive infinity passes, which is how splitting is turned off.
    require(maxSpeechDuration > 0, "maxSpeechDuration", "greater than 0", maxSpeechDuration);
    require(speechPadding >= 0, "speechPadding", "at least 0", speechPadding);
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit",
            "within [0, 1]", silenceThresholdForSplit);
    if (negativeThreshold)
        require(*negativeThreshold >= 0 && *negativeThreshold <= 1, "negativeThreshold", "within [0, 1]",
                *negativeThreshold);
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset", "at least 0", negativeThresholdOffset);
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech", "at least 0", minSilenceAtMaxSpeech);
}

// The 0.01 floor keeps the silence threshold reachable: 0.1 - 0.15 would give -0.05, and no
// probability of 0 or more falls below that.
float VadSegmentationConfig::effectiveNegativeThreshold(float threshold) const {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(threshold - negativeThresholdOffset, 0.01f);
}

// An explicit negative threshold makes the detector's own threshold irrelevant: 0.35 with offset
// 0.15 gives speech 0.5 and silence 0.35. Without one, a detector threshold of 0.5 gives the same
// pair by subtraction.
VadThresholds VadSegmentationConfig::thresholds(float detectorThreshold) const {
    if (negativeThreshold) return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
    return {detectorThreshold, effectiveNegativeThreshold(detectorThreshold)};
}

std::int64_t vadDurationSamples(double seconds) {
    const double samples = seconds * 16000.0;
    // The negated test also catches NaN; 0.75 s passes it and becomes 12000 samples.
    if (!(samples > 0)) return 0;
    // Must precede the cast below, since converting infinity or an oversized double to int64 is
    // undefined behaviour.
    if (samples >= kSaturatedSamples) return static_cast<std::int64_t>(kSaturatedSamples);
    return static_cast<std::int64_t>(samples);
}

} // namespace sonexa
