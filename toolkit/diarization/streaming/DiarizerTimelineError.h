#pragma once

#include <cstdint>
#include <stdexcept>

namespace sonexa {

// A prediction matrix whose value count is no multiple of the speaker count.
class DiarizerTimelineError : public std::runtime_error {
public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };

    DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers);

    Kind kind() const { return kind_; }
    std::int64_t count() const { return count_; }
    std::int64_t numSpeakers() const { return numSpeakers_; }

private:
    Kind kind_;
    std::int64_t count_;
    std::int64_t numSpeakers_;
};

} // namespace sonexa
