#pragma once

#include <cstdint>

namespace sonexa {

// Settings of the chunked diarizer; stored as given, checked by the diarizer when a run starts.
struct DiarizerConfig {
    float clusteringThreshold = 0.7f;        // speaker database thresholds: x 1.2 to match, x 0.8 to learn
    float minSpeechDuration = 1.0f;          // seconds: shortest segment emitted, shortest founding a speaker
    float minEmbeddingUpdateDuration = 2.0f; // seconds; handed to the speaker database
    float minSilenceGap = 0.5f;              // seconds; carried, not consulted
    std::int64_t numClusters = -1;           // carried, not consulted (-1: not fixed)
    float minActiveFramesCount = 10.0f;      // frames of a local speaker needed for an embedding and segments
    bool debugMode = false;                  // result also carries the speaker database and the timings
    float chunkDuration = 10.0f;             // seconds, rounded to whole seconds
    float chunkOverlap = 0.0f;               // seconds, rounded to whole seconds

    static DiarizerConfig defaultConfig() { return {}; }
};

} // namespace sonexa
