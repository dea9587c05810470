#pragma once

#include "conversion/diarizer/DiarizerConversion.h"

#include <torch/script.h>

#include <string>

namespace diarizerconvert {

// The published speaker segmentation network (pyannote/segmentation-3.0, "PyanNet") as the
// diarizer's model "pyannote_segmentation.mlmodelc":
//   "audio" [1, 1, 160000] float32 (ten seconds at 16 kHz) -> "segments" [1, 589, 7] float32,
//   log-probabilities of the seven powerset classes per frame ({}, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}).
// The network, with the tensors it reads from the state dict:
//   waveform instance norm                     sincnet.wav_norm1d.{weight,bias} [1]
//   40 learned band-pass sinc filters of 251 taps, each as a cosine and a sine filter (80 channels),
//     stride from the config, then |x|         sincnet.conv1d.0.filterbank.{low_hz_,band_hz_} [40, 1]
//                                              (time axis and window: .n_ [1, 125], .window_ [125],
//                                              computed here when the checkpoint leaves them out)
//   max-pool 3, instance norm, leaky ReLU      sincnet.norm1d.0.{weight,bias} [80]
//   conv 5 (80 -> 60), pool 3, norm, leaky     sincnet.conv1d.1.{weight,bias}, sincnet.norm1d.1.*
//   conv 5 (60 -> 60), pool 3, norm, leaky     sincnet.conv1d.2.{weight,bias}, sincnet.norm1d.2.*
//   LSTM stack (one module)                    lstm.{weight_ih,weight_hh,bias_ih,bias_hh}_l<k>[_reverse]
//   linear layers with leaky ReLU              linear.<k>.{weight,bias}
//   classifier, log-softmax                    classifier.{weight,bias} [7, hidden]
// The settings (CheckpointSettings.h: the checkpoint's own, config.yaml's "model." keys where it
// has none) give the sample rate ("sample_rate", "sincnet.sample_rate", 16000), the sinc stride
// ("sincnet.stride", 10), the LSTM ("lstm.hidden_size" 128, "num_layers" 4, "bidirectional" true,
// "monolithic" true) and the linear layers ("linear.hidden_size" 128, "num_layers" 2); config.yaml
// alone gives the training task's powerset ("task.max_speakers_per_chunk" 3,
// "task.max_speakers_per_frame" 2). A key neither source has takes the published value shown.
// The sinc filters are computed once here from the learned band edges, so the model holds the
// finished filter bank.
// Throws CheckpointError naming the missing or mis-shaped tensor, the tensors the network leaves
// unused, or the setting whose value gives another shape than the diarizer's contract.
torch::jit::Module buildSegmentationModule(const StateDict& stateDict, const CheckpointSettings& settings);

} // namespace diarizerconvert
