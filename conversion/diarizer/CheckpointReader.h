#pragma once

#include "conversion/diarizer/CheckpointError.h"

#include <torch/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace diarizerconvert {

// The published tensor names (as the training code's state dict has them) with their tensors.
using StateDict = std::map<std::string, torch::Tensor>;

// Reads a published pytorch_model.bin: PyTorch's zip format, whose data.pkl describes the object
// saved and whose data/<key> records hold the tensors' bytes. A training checkpoint (a dict holding
// "state_dict" beside entries that name the training code's Python classes) gives its "state_dict";
// a plain state dict is taken as it is. Classes the reader does not know are kept as inert values,
// never looked up or run. Only the state dict's tensors are read, each checked against its record's
// size and CRC-32. Throws CheckpointError naming the file and the tensor at fault when a record is
// missing, cut short or damaged, or a tensor's view does not fit its storage or repeats its values.
// Besides the file, which it reads whole, the reader holds at most a few times the file's size:
// a pickle describing more objects than that, or tensors holding more bytes, are refused.
StateDict readCheckpoint(const std::filesystem::path& weightsFile);

} // namespace diarizerconvert
