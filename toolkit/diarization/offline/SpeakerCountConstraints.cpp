/*
 * Reduces optional speaker-count wishes to one consistent pair of bounds, clamping each into 1 to
 * n before comparing them.
 */
#include "toolkit/diarization/offline/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace {
const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}
} // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t n, std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // An exact count overrides both the minimum and the maximum, so the bounds can cross only
    // without one.
    std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
    // The floor of 1 is applied last, so n = 0 still gives 1.
    upper = std::max<std::int64_t>(std::min(upper, n), 1);
    std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    lower = std::max<std::int64_t>(std::min(lower, n), 1);
    // For n = 10, minimum 5 and maximum 3, both bounds become 3 and numSpeakers is set to 3.
    if (upper < lower) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" +
                                    std::to_string(upper) + "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    SpeakerCountConstraints result;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    if (lower == upper) result.numSpeakers = lower;
    constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                              (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                              ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

} // namespace sonexa
