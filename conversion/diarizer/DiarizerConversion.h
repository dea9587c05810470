#pragma once

#include "conversion/diarizer/CheckpointError.h"
#include "conversion/diarizer/CheckpointSettings.h"
#include "conversion/diarizer/ModelFolder.h"

#include "platform/ml/MLModelDescription.h"

#include <torch/script.h>

#include <filesystem>
#include <map>
#include <set>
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

// A model built from a checkpoint, every tensor and setting checked, not yet written anywhere.
struct ConvertedModel {
    std::string name; // the folder's name without ".mlmodelc"
    torch::jit::Module module;
    platform::MLModelDescription description;
};

// The published segmentation network (see SegmentationModel.h), built from the settings the
// checkpoint was saved with and its repository's config.yaml (CheckpointSettings.h). Throws
// CheckpointError naming a missing or mis-shaped tensor, a tensor the network does not use, or a
// setting the model cannot honour or the two sources disagree on.
ConvertedModel convertSegmentationModel(const StateDict& stateDict, const CheckpointSettings& settings);

// The published speaker-embedding network (see embedding/EmbeddingModelWriter.h), checked likewise.
ConvertedModel convertEmbeddingModel(const StateDict& stateDict, const CheckpointSettings& settings);

// Writes "<outputFolder>/<name>.mlmodelc"; a folder already there stays until the new one is complete.
inline void writeConvertedModel(const ConvertedModel& model, const std::filesystem::path& outputFolder) {
    torch::jit::Module module = model.module;
    writeModelFolder(outputFolder, model.name, module, model.description);
}

// Converts and writes "pyannote_segmentation.mlmodelc" from a state dict and the text of config.yaml
// alone, for a checkpoint that saved no settings of its own.
void writeSegmentationModel(const StateDict& stateDict, const std::string& configYaml,
                            const std::filesystem::path& outputFolder);

// Converts and writes "wespeaker_v2.mlmodelc" from a state dict alone.
void writeEmbeddingModel(const StateDict& stateDict, const std::filesystem::path& outputFolder);

// Throws CheckpointError naming the tensors of `stateDict` that are not in `used`: a checkpoint
// whose tensors the built network leaves over describes another network than the one built.
void refuseUnusedTensors(const StateDict& stateDict, const std::set<std::string>& used);

} // namespace diarizerconvert
