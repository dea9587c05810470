#pragma once

// The speaker-embedding checkpoint as the tests write it (random weights under the published
// names and shapes) and an independent reference of the network, computed in float64 with libtorch
// operations straight from the definitions: Kaldi's filter bank frame by frame with an FFT, the
// ResNet-34 with its batch norms as they are stored, masked statistics pooling.

#include "tests/conversion/diarizer/CheckpointWriter.h"

#include <torch/torch.h>

#include <map>
#include <string>
#include <vector>

namespace wespeakertest {

using Tensors = std::map<std::string, torch::Tensor>;

constexpr int64_t rows = 3;
constexpr int64_t samples = 160000;
constexpr int64_t maskFrames = 589;
constexpr int64_t filterBankFrames = 998;
constexpr int64_t melBins = 80;
constexpr int64_t embeddingSize = 256;

// Every tensor of the published checkpoint, under "resnet.", float32, from a fixed seed; the batch
// norms carry counters ("num_batches_tracked", int64) as a trained network's do.
Tensors randomCheckpoint(uint64_t seed);

// Names of the tensors the network reads (counters left out), in the checkpoint's order.
std::vector<std::string> networkTensorNames();

// Kaldi's log mel filter bank of one row of 160000 float samples in [-1, 1]: [998, 80], float64.
torch::Tensor textbookFilterBank(const torch::Tensor& audio);

// The network's output frames for one row of 160000 samples, before pooling: [2560, 125] float64.
torch::Tensor referenceFrames(const Tensors& checkpoint, const torch::Tensor& audio);
// Those frames pooled under a mask row [589] and embedded: [256] float64 (the embedding layer's
// bias for a mask without weight on the pooled frames).
torch::Tensor referencePooled(const Tensors& checkpoint, const torch::Tensor& frames, const torch::Tensor& maskRow);

// The embedding of each row of `waveform` [3, 160000] weighted by `mask` [3, 589]: [3, 256] float64.
torch::Tensor referenceEmbedding(const Tensors& checkpoint, const torch::Tensor& waveform, const torch::Tensor& mask);

// The settings the published checkpoint saves with its weights.
diarizertest::HyperParameters publishedHyperParameters();

// Speech-like test audio: a few harmonic voices gliding in pitch, plus seeded noise, amplitude < 1.
torch::Tensor voiceLikeAudio(uint64_t seed, int64_t count = samples);

} // namespace wespeakertest
