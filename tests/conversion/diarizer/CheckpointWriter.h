#pragma once

// Writes checkpoints as PyTorch's torch.save lays them out: a zip archive whose records are stored
// plainly, each with a data descriptor after it and its data aligned to 64 bytes, the directory
// closed by zip64 records; "<stem>/data.pkl" is a protocol-2 pickle of the saved object and
// "<stem>/data/<key>" holds each storage's bytes. The training layout wraps the state dict the way
// the published training checkpoints do: beside "state_dict" (an OrderedDict carrying its
// _metadata) it holds entries whose values name the training code's Python classes.

#include <torch/torch.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace diarizertest {

using Tensors = std::map<std::string, torch::Tensor>;

// One state-dict entry as a view of a storage. Entries with the same storage key share one storage
// (the first entry's `storage` is written).
struct StoredTensor {
    std::string name;
    std::string storageKey;
    torch::Tensor storage; // one-dimensional; its element type picks the storage class
    int64_t offset = 0;
    std::vector<int64_t> sizes, strides;
    // The element count the pickle gives the storage; -1 for the storage's own.
    int64_t declaredElements = -1;
};

// Each tensor contiguous in a storage of its own, keyed 0, 1, ... in name order.
std::vector<StoredTensor> storedContiguously(const Tensors& tensors);

enum class CheckpointLayout { training, plainStateDict };

// The settings a training checkpoint saves as "hyper_parameters", under dotted keys
// ("lstm.num_layers") that the writer nests as dicts, in the order given.
using HyperValue = std::variant<int64_t, double, bool, std::string>;
using HyperParameters = std::vector<std::pair<std::string, HyperValue>>;

// Where a record's bytes lie in the written file.
struct RecordSpan {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Writes the checkpoint and returns the span of every record by name ("segmentation/data.pkl",
// "segmentation/data/0", ...), for tests that damage one.
// The training layout's "hyper_parameters" hold `hyperParameters` and an entry of odd values.
std::map<std::string, RecordSpan> writeCheckpoint(const std::filesystem::path& file, const std::vector<StoredTensor>& tensors,
                                                  CheckpointLayout layout = CheckpointLayout::training,
                                                  const HyperParameters& hyperParameters = {});
std::map<std::string, RecordSpan> writeCheckpoint(const std::filesystem::path& file, const Tensors& tensors,
                                                  CheckpointLayout layout = CheckpointLayout::training,
                                                  const HyperParameters& hyperParameters = {});

// Writes an archive of the given records in the same layout, for pickles made by hand.
void writeArchive(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& records);

// The record that holds a state-dict entry's storage in a file written from `Tensors`.
std::string recordOf(const Tensors& tensors, const std::string& name);

} // namespace diarizertest
