/*
 * Turns window durations into 16 kHz sample counts and rejects settings the windowing could not
 * work with. validate() has to pass before the counts are used, since converting a NaN or an
 * oversized double to an integer is undefined.
 */
#include "toolkit/asr/streaming/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/asr/streaming/SlidingWindowAsrError.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace sonexa {

namespace {

constexpr double sampleRate = 16000.0;
// Far beyond any stream, and far below the 64-bit sample positions it must fit.
constexpr double maximumSeconds = 1.0e9;

// 15 s gives 240000 samples and the shortest valid chunk, 0.08 s, gives 1280; the limit of 1.0e9 s
// gives 1.6e13, well inside 64 bits.
std::int64_t samplesOf(double seconds) { return static_cast<std::int64_t>(seconds * sampleRate); }

void check(bool valid, const char* field, double value, const char* rule) {
    if (!valid)
        throw SlidingWindowAsrError::invalidConfiguration(std::string(field) + " = " + shortestDecimal(value) + " " + rule);
}

} // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::withChunk(double chunkSeconds, double confirmationThreshold) {
    // A 1.5 s chunk gets a hypothesis length of 0.75 s, an 11 s chunk 1 s. The values are not
    // checked until validate() runs.
    return {chunkSeconds, std::min(chunkSeconds * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOf(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOf(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesOf(rightContextSeconds); }

void SlidingWindowAsrConfig::validate() const {
    check(std::isfinite(chunkSeconds) && chunkSeconds >= 0.08 && chunkSeconds <= maximumSeconds, "chunkSeconds",
          chunkSeconds, "must be at least 0.08 s and finite");
    check(std::isfinite(leftContextSeconds) && leftContextSeconds >= 0 && leftContextSeconds <= maximumSeconds,
          "leftContextSeconds", leftContextSeconds, "must be finite and not negative");
    check(std::isfinite(rightContextSeconds) && rightContextSeconds >= 0 && rightContextSeconds <= maximumSeconds,
          "rightContextSeconds", rightContextSeconds, "must be finite and not negative");
    // Positive infinity is allowed and means that no window reaches the minimum. NaN is refused
    // because an ordering comparison with it is false, which would silently keep text from being
    // confirmed.
    check(!std::isnan(minContextForConfirmation), "minContextForConfirmation", minContextForConfirmation,
          "must be a number");
    check(!std::isnan(confirmationThreshold), "confirmationThreshold", confirmationThreshold, "must be a number");
}

} // namespace sonexa
