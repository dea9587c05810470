#pragma once

#include "engine/core/JSONForm.h"
#include "engine/core/TranscriptionSegment.h"
#include "engine/core/TranscriptionTimings.h"

#include <optional>
#include <string>
#include <vector>

namespace auralex {

// A plain, unguarded copy of a transcription result.
struct TranscriptionResultStruct {
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    bool operator==(const TranscriptionResultStruct&) const = default;
};

// "seekTime" is left out when absent.
AURALEX_JSON_FORM(TranscriptionResultStruct)

} // namespace auralex
