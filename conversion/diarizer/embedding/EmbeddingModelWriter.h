#pragma once

#include "conversion/diarizer/DiarizerConversion.h"

#include <filesystem>

namespace diarizerconvert {

// The model "wespeaker_v2.mlmodelc" that convertEmbeddingModel (DiarizerConversion.h) builds from
// the state dict of the published speaker-embedding checkpoint (ResNet-34 with 32 base channels,
// tensor names under "resnet.", such as "resnet.layer3.2.bn1.running_var"; the prefix may also be
// absent):
//   "waveform" [3, 160000] float32, "mask" [3, 589] float32 -> "embedding" [3, 256] float32
// Per row: Kaldi's 80-bin log mel filter bank of the waveform (KaldiFilterBank.h) less its mean over
// the ten seconds, the ResNet-34 (basic blocks 3, 4, 6, 3 at 32, 64, 128, 256 channels, batch norms
// folded into the convolutions), statistics pooling over the network's 125 output frames weighted
// by the row's mask resized to them by nearest frame (PoolingFrames.h): the weighted mean and the
// weighted standard deviation with the unbiased correction for weights, then the linear embedding
// layer. The embedding is the raw layer output, not normalised: the diarizer normalises, and judges
// the norm.
// Rows with identical audio share one pass through the network, so up to three masks over one
// chunk cost about what one does.
// A row whose resized mask carries no weight (all zero or negative) pools nothing: its embedding is
// the embedding layer's bias, as the published model gives it, and the network does not run for it.
// The module also has a method fbank(audio [R, 160000]) -> [R, 998, 80] (the log mel filter bank
// before the mean removal) for checking the front end on its own.
// The settings the checkpoint was saved with (CheckpointSettings.h: "sample_rate" 16000,
// "num_channels" 1, "num_mel_bins" 80, "frame_length" 25, "frame_shift" 10, "dither" 0,
// "window_type" "hamming", "use_energy" false) must be those values. Every tensor is checked before
// anything is computed: a missing, mis-shaped, non-float or non-finite tensor, or one the network
// does not use, throws std::runtime_error naming it.
// Writes the model from the state dict alone into `outputFolder`; an existing
// "wespeaker_v2.mlmodelc" is replaced only once the new one is completely written.
void writeEmbeddingModel(const StateDict& stateDict, const std::filesystem::path& outputFolder);

} // namespace diarizerconvert
