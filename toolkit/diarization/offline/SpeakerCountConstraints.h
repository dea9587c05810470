#pragma once

#include <cstdint>
#include <optional>

namespace sonexa {

// Consistent bounds on the number of speakers of one run: 1 <= minSpeakers <= maxSpeakers <= the
// number of embeddings (for at least one), numSpeakers present exactly when the bounds meet.
// Thread rule: a plain value.
struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // Resolves the caller's wishes for n embeddings; a crossed pair is clamped to the maximum with a warning.
    static SpeakerCountConstraints resolve(std::int64_t n, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

} // namespace sonexa
