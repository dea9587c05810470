/*
 * Derives the sample counts of the diarizer's window and step, makes copies with other speaker
 * limits, and checks the settings before use. validate() tests the rules in a fixed order and
 * throws at the first one broken, so later tests may rely on earlier ones. The number formatting
 * at the top exists for those error messages and keeps float and double apart, so that each prints
 * in its own shortest digits.
 */
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "toolkit/diarization/offline/OfflineDiarizationError.h"

namespace sonexa {

namespace {

// Shortest round-trip digits, laid out as the messages want them: plain decimal with at least one
// fractional digit from 1e-4 up to 1e16, else mantissa and a signed two-digit exponent.
template <typename T>
std::string formatShortest(T value) {
    // NaN and infinity have no mantissa and exponent to take apart below, so they leave here.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision argument to_chars writes the fewest digits that read back to the same
    // value. The scientific form always contains an 'e', so the split below cannot miss.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const auto e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    const bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    // Dropping the point leaves bare digits, and the exponent alone then decides where the point
    // goes: 12.5 arrives as 1.25e+01 and becomes digits 125 with exponent 1.
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string text;
    if (value == 0 || (exponent >= -4 && exponent < 16)) {
        if (value == 0) {
            text = "0.0";
        } else if (exponent < 0) {
            // 0.00015 is 1.5e-04, so three zeros go between the point and the digits 15.
            text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            // An exponent of 5 means six integer digits. 160000 has only the digits 16, so four
            // zeros and .0 are added; 12.5 has more digits than its two integer places and is
            // split after them.
            const auto integerDigits = static_cast<std::size_t>(exponent + 1);
            if (digits.size() <= integerDigits)
                text = digits + std::string(integerDigits - digits.size(), '0') + ".0";
            else
                text = digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
        }
    } else {
        // A single digit gets no point, as in 1e-05, while longer ones do, as in 1.5e+20.
        text = digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += exponentText;
    }
    // The sign was taken off the mantissa text rather than tested on the value, so negative zero
    // prints as -0.0.
    return negative ? "-" + text : text;
}

// The largest sample count a window may have: beyond it the double product no longer names an
// exact integer, and no recording is that long.
constexpr double kMaxWindowSamples = 9007199254740992.0; // 2^53

} // namespace

std::string shortestDiarizerDecimal(double value) { return formatShortest(value); }
// A separate overload is needed because a float widened to double would print its rounding error:
// 0.6f would read 0.6000000238418579.
std::string shortestDiarizerDecimal(float value) { return formatShortest(value); }

// The limit 9.2e18 lies just below 2^63. The negated comparison also sends NaN to 0.
std::int64_t OfflineDiarizerConfig::Segmentation::samplesPerWindow() const {
    const double samples = windowDurationSeconds * static_cast<double>(sampleRate);
    // Beyond the integer range the conversion is undefined; validate() refuses such windows.
    if (!(std::abs(samples) < 9.2e18)) return 0;
    return static_cast<std::int64_t>(samples);
}

// Truncation could give 0 for tiny windows: a ratio of 0.2 over 3 samples is 0.6, which is cut to
// 0 and raised to 1. A window of 0 samples also gives a step of 1.
std::int64_t OfflineDiarizerConfig::Segmentation::samplesPerStep() const {
    const auto step = static_cast<std::int64_t>(stepRatio * static_cast<double>(samplesPerWindow()));
    return step < 1 ? 1 : step;
}

// The exact count is cleared so that it cannot contradict the new bounds. An empty optional
// removes that bound; neither is checked here.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerBounds(std::optional<std::int64_t> minimum,
                                                               std::optional<std::int64_t> maximum) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = minimum;
    copy.clustering.maxSpeakers = maximum;
    copy.clustering.numSpeakers.reset();
    return copy;
}

// Clears both bounds, the mirror image of withSpeakerBounds, so a copy never carries an exact
// count and bounds together.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerCount(std::int64_t count) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = count;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

// The floating-point rules are written as negated acceptance tests because every comparison with
// NaN is false: a NaN setting fails the test and is refused, whereas a plain threshold <= 0 would
// let it through.
void OfflineDiarizerConfig::validate() const {
    using Error = OfflineDiarizationError;
    const double threshold = clustering.threshold;
    if (!(threshold > 0 && threshold <= 1.4142135623730951))
        throw Error::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                          shortestDiarizerDecimal(threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        throw Error::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                          shortestDiarizerDecimal(clustering.warmStartFa) +
                                          ", Fb=" + shortestDiarizerDecimal(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0))
        throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                          shortestDiarizerDecimal(segmentation.windowDurationSeconds));
    if (!(segmentation.sampleRate >= 1)) throw Error::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
        throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                          shortestDiarizerDecimal(segmentation.stepRatio));
    // Every stage counts the window in samples: a window that is not at least one sample, or that
    // no integer can count, would be cut to nothing or overflow there.
    const double windowSamples = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    // A positive duration alone is not enough: 0.00005 s at 16000 Hz is 0.8 samples and is
    // refused, while the default 10 s gives 160000. An infinite duration passes the earlier test
    // and is caught here.
    if (!(windowSamples >= 1 && windowSamples <= kMaxWindowSamples))
        throw Error::invalidConfiguration(
            "segmentation.windowDurationSeconds x sampleRate must give 1 to 2^53 samples, got " +
            shortestDiarizerDecimal(windowSamples));
    if (embedding.batchSize < 1) throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
    if (embedding.batchSize > 32) throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (vbx.maxIterations < 1)
        throw Error::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) throw Error::invalidConfiguration("convergenceTolerance must be positive");
    // Zero is accepted for this and the following durations, unlike the tolerance above, which
    // must be strictly positive.
    if (!(embedding.minSegmentDurationSeconds >= 0))
        throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw Error::invalidConfiguration("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0)) throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1))
        throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + shortestDiarizerDecimal(onset));
    const float offset = segmentation.speechOffsetThreshold;
    // The upper limit is the onset already checked above, so the offset cannot exceed 1 either.
    // Equal values pass, as the defaults of 0.5 do; an onset of 0.5 with an offset of 0.6 is
    // refused.
    if (!(offset >= 0 && offset <= onset))
        throw Error::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                          shortestDiarizerDecimal(offset));
}

} // namespace sonexa
