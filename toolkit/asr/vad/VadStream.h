#pragma once

#include <cstdint>
#include <optional>

#include "toolkit/asr/vad/VadState.h"

namespace sonexa {

// The streaming detector's state; the caller owns it and hands it back with every chunk.
struct VadStreamState {
    VadState modelState = VadState::initial();
    // Inside speech.
    bool triggered = false;
    // The sample position just after the chunk where a possible end of speech was first seen.
    std::optional<std::int64_t> tempEndSample;
    // Samples consumed so far.
    std::int64_t processedSamples = 0;
    // The length of the chunk that set tempEndSample, so that the end is placed at that chunk's
    // start however long the chunk that confirms the end is (0 when no tentative end is open).
    std::int64_t tempEndChunkSamples = 0;

    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    // Seconds, present only when the caller asked for them.
    std::optional<double> time;
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
    bool operator==(const VadStreamResult&) const = default;
};

} // namespace sonexa
