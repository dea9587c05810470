#pragma once

#include "tools/convert-diarizer/DiarizerConversion.h"

#include <filesystem>

namespace diarizerconvert {

// Writes "wespeaker_v2.mlmodelc" into `outputFolder` from the state dict of the published
// speaker-embedding checkpoint (ResNet-34 with 32 base channels, tensor names under "resnet.",
// such as "resnet.layer3.2.bn1.running_var"; the prefix may also be absent):
//   "waveform" [3, 160000] float32, "mask" [3, 589] float32 -> "embedding" [3, 256] float32
// Per row: Kaldi's 80-bin log mel filter bank of the waveform (KaldiFilterBank.h) less its mean over
// the ten seconds, the ResNet-34 (basic blocks 3, 4, 6, 3 at 32, 64, 128, 256 channels, batch norms
// folded into the convolutions), statistics pooling over the network's 125 output frames weighted
// by the row's mask (PoolingFrames.h): the weighted mean and the weighted standard deviation with
// the unbiased correction for weights, then the linear embedding layer. The embedding is the raw
// layer output, not normalised: the diarizer normalises, and judges the norm.
// Rows with identical audio share one pass through the network, so up to three masks over one
// chunk cost about what one does.
// A row whose mask carries no weight (all zero or negative) is not computed: its embedding is 256
// zeros, which the diarizer's embedding check refuses as it refuses a mask below the activity bar.
// The module also has a method fbank(audio [R, 160000]) -> [R, 998, 80] (the log mel filter bank
// before the mean removal) for checking the front end on its own.
// Every tensor is checked before anything is written: a missing, mis-shaped, non-float or
// non-finite tensor throws std::runtime_error naming it, and the folder is left as it was. An
// existing "wespeaker_v2.mlmodelc" is replaced only once the new one is completely written.
void writeEmbeddingModel(const StateDict& stateDict, const std::filesystem::path& outputFolder);

} // namespace diarizerconvert
