#pragma once

// Random weights of the published segmentation network under its published tensor names, its
// config.yaml, and an independent reference of the network computed in double precision: the sinc
// filters tap by tap, normalisation by explicit means and variances, the LSTM stack step by step
// from its gate equations.

#include "tests/conversion/diarizer/CheckpointWriter.h"

#include <string>

namespace diarizertest {

struct SegmentationShape {
    int64_t stride = 10;
    int64_t hidden = 128;
    int64_t layers = 4;
    bool bidirectional = true;
    int64_t linearHidden = 128;
    int64_t linearLayers = 2;
    // Whether the sinc layer's time axis and window are in the state dict, as the published one's.
    bool sincBuffers = true;
};

Tensors randomSegmentationWeights(const SegmentationShape& shape, uint64_t seed);

// config.yaml as the published checkpoint words it, with the shape's values.
std::string segmentationConfig(const SegmentationShape& shape);

// The settings the training code saves with the weights, as the published checkpoint holds them.
HyperParameters segmentationHyperParameters(const SegmentationShape& shape);

// Log-probabilities [frames, 7] of 160000 samples, in double precision.
torch::Tensor referenceSegments(const Tensors& weights, const SegmentationShape& shape, const torch::Tensor& audio);

// Ten seconds of a test signal: two voices' worth of harmonics, a pause, and seeded noise.
torch::Tensor testChunk(uint64_t seed);

} // namespace diarizertest
