#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The values the offline diarizer's stages hand to one another. Thread rule: plain values.
namespace sonexa {

// The segmentation of one analysis window.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;       // frames x powerset classes, natural log
    std::vector<std::vector<float>> speakerWeights; // frames x local speakers (3), 1 or 0
};

// The segmentation of a whole recording; element i of the lists belongs to chunk i.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 3;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

// One speaker embedding of one local speaker in one chunk, with its PLDA features.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0; // inclusive
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0; // end of the last active frame
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// What VBx clustering leaves: soft and hard assignments over T embeddings and S clusters.
struct VBxOutput {
    std::vector<std::vector<double>> gamma; // T x S
    std::vector<double> pi;                 // S
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids; // only after re-clustering to a speaker-count bound
    std::int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;
};

} // namespace sonexa
