/*
 * Builds a diarizer configuration from the settable values and derives sizes from it. make()
 * rejects negative sizes, adjusts the values that depend on one another, and finally tries the
 * arithmetic that the frame-count methods do without checks, so its result cannot overflow there.
 * The fields are public, so that guarantee is lost once they are changed by hand.
 */
#include "toolkit/shared/ml/SortformerConfig.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "toolkit/shared/download/ModelNames.h"

namespace sonexa {

namespace {

// Signed overflow is undefined in C++, so the builtin detects it and reports it through its return
// value.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result))
        throw std::invalid_argument(std::string("Sortformer configuration overflows in ") + what);
    return result;
}

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result))
        throw std::invalid_argument(std::string("Sortformer configuration overflows in ") + what);
    return result;
}

} // namespace

SortformerConfig SortformerConfig::make(const Settings& s) {
    // chunkLen, spkcacheLen and spkcacheUpdatePeriod are not checked here, because the clamps
    // below raise negative ones into range.
    for (const auto& [value, name] : {std::pair{s.chunkLeftContext, "chunkLeftContext"},
                                      std::pair{s.chunkRightContext, "chunkRightContext"},
                                      std::pair{s.fifoLen, "fifoLen"},
                                      std::pair{s.spkcacheSilFramesPerSpk, "spkcacheSilFramesPerSpk"}})
        if (value < 0)
            throw std::invalid_argument(std::string("Sortformer configuration: ") + name + " is negative (" +
                                        std::to_string(value) + ")");
    SortformerConfig c;
    c.modelVariant = s.modelVariant;
    c.numSpeakers = 4;
    c.preEncoderDims = 512;
    c.subsamplingFactor = 8;
    c.chunkLen = std::max<std::int64_t>(1, s.chunkLen);
    c.chunkLeftContext = s.chunkLeftContext;
    c.chunkRightContext = s.chunkRightContext;
    c.fifoLen = s.fifoLen;
    // The smallest cache allowed for the 4 speakers: the default of 3 silence frames gives (3 + 1)
    // x 4 = 16, so the default length of 188 stands.
    const std::int64_t reserved =
        checkedMultiply(checkedAdd(s.spkcacheSilFramesPerSpk, 1, "spkcacheSilFramesPerSpk + 1"), 4,
                        "(spkcacheSilFramesPerSpk + 1) x 4");
    c.spkcacheLen = std::max(s.spkcacheLen, reserved);
    const std::int64_t fifoAndChunk = checkedAdd(s.fifoLen, c.chunkLen, "fifoLen + chunkLen");
    // With the defaults the range is 6 to 46: 31 stays, 100 would become 46 and 2 would become 6.
    // As fifoLen is not negative, the bounds cannot cross.
    c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(s.spkcacheUpdatePeriod, fifoAndChunk));
    c.spkcacheSilFramesPerSpk = s.spkcacheSilFramesPerSpk;
    c.debugMode = s.debugMode;
    c.sampleRate = 16000;
    c.melWindow = 400;
    c.melStride = 160;
    c.melFeatures = 128;
    c.silenceThreshold = s.silenceThreshold;
    c.predScoreThreshold = s.predScoreThreshold;
    c.scoresBoostLatest = s.scoresBoostLatest;
    c.strongBoostRate = s.strongBoostRate;
    c.weakBoostRate = s.weakBoostRate;
    c.minPosScoresRate = s.minPosScoresRate;
    c.maxIndex = 99999;
    // The chunk with its contexts, in mel frames, must fit as well.
    checkedMultiply(checkedAdd(checkedAdd(c.chunkLen, c.chunkLeftContext, "chunk with contexts"), c.chunkRightContext,
                               "chunk with contexts"),
                    c.subsamplingFactor, "chunk with contexts");
    // The sum is not stored; the call is made only for its throw.
    checkedAdd(c.spkcacheLen, c.spkcacheUpdatePeriod, "spkcacheLen + spkcacheUpdatePeriod");
    return c;
}

SortformerConfig SortformerConfig::defaultConfig() { return ModelNames::Sortformer::config(SortformerVariant::fastV2_1); }

// Each factor becomes a float before the division, since 1280 / 16000 in integers would be 0.
float SortformerConfig::frameDurationSeconds() const {
    return float(subsamplingFactor) * float(melStride) / float(sampleRate);
}

std::int64_t SortformerConfig::chunkFeatureFramesWithContext() const {
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

// Only the total chunk length counts, so contexts of 1 and 7 match 7 and 1. Thresholds, boost
// rates and the update period may differ.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkFeatureFramesWithContext() == other.chunkFeatureFramesWithContext() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
}

} // namespace sonexa
