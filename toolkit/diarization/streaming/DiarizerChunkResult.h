#pragma once

#include <cstdint>
#include <vector>

namespace sonexa {

// What a diarizer hands its timeline for one chunk: frame-major probabilities of the frames that are
// final with it, and of the look-ahead frames behind them that may still change. Thread rule: a
// plain value.
struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    std::int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    std::int64_t finalizedEndFrame() const { return startFrame + finalizedFrameCount; }

    // 0 for a frame at or past the count or a speaker at or past numSpeakers.
    float finalizedPrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        if (frame >= finalizedFrameCount || speaker >= numSpeakers) return 0;
        return finalizedPredictions[std::size_t(frame * numSpeakers + speaker)];
    }
    float tentativePrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        if (frame >= tentativeFrameCount || speaker >= numSpeakers) return 0;
        return tentativePredictions[std::size_t(frame * numSpeakers + speaker)];
    }
};

} // namespace sonexa
