#pragma once

#include "tools/convert-diarizer/CheckpointError.h"

#include <torch/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace diarizerconvert {

// Conversion of the published speaker-diarization checkpoints into the diarizer's two model folders.

// The published tensor names (as the training code's state dict has them) with their tensors.
using StateDict = std::map<std::string, torch::Tensor>;

// Reads a published pytorch_model.bin: PyTorch's zip format, whose data.pkl describes the object
// saved and whose data/<key> records hold the tensors' bytes. A training checkpoint (a dict holding
// "state_dict" beside entries that name the training code's Python classes) gives its "state_dict";
// a plain state dict is taken as it is. Classes the reader does not know are kept as inert values,
// never looked up or run. Only the state dict's tensors are read, each checked against its record's
// size and CRC-32. Throws CheckpointError naming the file and the tensor at fault when a record is
// missing, cut short or damaged, or a tensor's view does not fit its storage.
StateDict readCheckpoint(const std::filesystem::path& weightsFile);

// Writes "pyannote_segmentation.mlmodelc" into `outputFolder` from the state dict and the text of
// the checkpoint's config.yaml (see SegmentationModel.h). Throws CheckpointError naming a missing or
// mis-shaped tensor or a configuration key the model cannot honour; the folder already there stays
// until the new one is complete.
void writeSegmentationModel(const StateDict& stateDict, const std::string& configYaml,
                            const std::filesystem::path& outputFolder);

// Writes "wespeaker_v2.mlmodelc" into `outputFolder` from the speaker-embedding checkpoint's state
// dict; the model it writes is described in embedding/EmbeddingModelWriter.h.
void writeEmbeddingModel(const StateDict& stateDict, const std::filesystem::path& outputFolder);

} // namespace diarizerconvert
