/*
 * Builds the exception for prediction arrays that don't divide evenly among the speakers, keeping
 * the numbers both in the message and as fields.
 */
#include "toolkit/diarization/streaming/DiarizerTimelineError.h"

#include <string>

namespace sonexa {

namespace {

std::string describe(DiarizerTimelineError::Kind kind, std::int64_t count, std::int64_t numSpeakers) {
    const char* first = kind == DiarizerTimelineError::Kind::misalignedFinalizedPredictions
                            ? "The number of finalized predictions ("
                            : "The number of tentative predictions (";
    return std::string(first) + std::to_string(count) + ") isn't a " + "multiple of the speaker count (" +
           std::to_string(numSpeakers) + ").";
}

} // namespace

// The base class is constructed before the members, so the message is built from the parameters
// and not from the fields.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers)
    : std::runtime_error(describe(kind, count, numSpeakers)), kind_(kind), count_(count), numSpeakers_(numSpeakers) {}

} // namespace sonexa
