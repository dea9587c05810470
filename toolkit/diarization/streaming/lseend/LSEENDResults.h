#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/diarization/streaming/lseend/LSEENDMatrix.h"

namespace sonexa {

// A whole recording's result: the real speaker columns (every column but the first and the last)
// and the model's full outputs, as logits and probabilities. Thread rule: plain values, all four.
struct LSEENDInferenceResult {
    LSEENDMatrix logits;
    LSEENDMatrix probabilities;
    LSEENDMatrix fullLogits;
    LSEENDMatrix fullProbabilities;
    double frameHz = 0;
    double durationSeconds = 0;
};

// What one push into a streaming session yields: committed frames, and the look-ahead frames the
// model has seen but not committed (decoded ahead on a copy of the state; later pushes supersede them).
struct LSEENDStreamingUpdate {
    std::int64_t startFrame = 0;
    LSEENDMatrix logits;
    LSEENDMatrix probabilities;
    std::int64_t previewStartFrame = 0;
    LSEENDMatrix previewLogits;
    LSEENDMatrix previewProbabilities;
    double frameHz = 0;
    double durationSeconds = 0;
    std::int64_t totalEmittedFrames = 0;
};

// One entry per chunk of a simulated stream, written to and read from JSON with the field names as keys.
struct LSEENDStreamingProgress {
    std::int64_t chunkIndex = 0;
    double bufferSeconds = 0;
    std::int64_t numFramesEmitted = 0;
    std::int64_t totalFramesEmitted = 0;
    bool flush = false;

    std::string toJSON() const;
    // Throws nlohmann::json's errors for bad text or a missing key.
    static LSEENDStreamingProgress fromJSON(const std::string& text);
    bool operator==(const LSEENDStreamingProgress&) const = default;
};

struct LSEENDStreamingSimulationResult {
    LSEENDInferenceResult result;
    std::vector<LSEENDStreamingProgress> updates;
};

} // namespace sonexa
