#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diarizerconvert {

// Element types of PyTorch's storage classes ("torch.FloatStorage" and friends).
enum class StorageType { float32, float64, float16, bfloat16, int64, int32, int16, int8, uint8, boolean };
std::size_t elementBytes(StorageType type);

// One value of an unpickled object graph. Values refer to each other by index into the arena of
// their Pickle, so a graph with cycles or deep nesting costs neither recursion nor leaks.
struct PickleValue {
    enum class Kind { none, boolean, integer, floating, text, bytes, tuple, list, dict, set, global, object, storage, tensor };
    Kind kind = Kind::none;
    int64_t integer = 0;  // integer, boolean
    double floating = 0;  // floating
    std::string text;     // text and bytes; a global's module; an object's class as "module.name"
    std::string name;     // a global's name
    std::vector<std::size_t> items;                            // tuple, list, set
    std::vector<std::pair<std::size_t, std::size_t>> entries;  // dict, in insertion order

    // storage: where its bytes are and how many elements it says it holds
    StorageType storageType = StorageType::float32;
    std::string storageKey;
    int64_t storageElements = 0;

    // tensor: a view of a storage; `problem` says why the view cannot be built, if it cannot
    std::size_t storage = 0;
    int64_t storageOffset = 0;
    std::vector<int64_t> sizes, strides;
    std::string problem;
};

// Runs the pickle virtual machine over a PyTorch checkpoint's data.pkl, building values instead of
// Python objects. Classes it does not know (the training task's description, enumerations,
// version objects, callbacks) become inert objects that remember their class name; only the
// ordered dictionaries, storages and tensor views that make up a state dict are built for real.
// Nothing is executed. Every length read from the data is checked against what is left of it, and
// opcodes that only other protocols' extensions use are refused by name.
// Thread rule: immutable after parsing.
class Pickle {
public:
    // Throws CheckpointError (without the file's name; the caller adds it).
    static Pickle parse(std::string_view data);

    std::size_t root() const { return root_; }
    const PickleValue& at(std::size_t index) const { return values_.at(index); }
    // The value under a text key of a dict, if the value at `dict` is one and has the key.
    std::optional<std::size_t> lookup(std::size_t dict, std::string_view key) const;

private:
    std::vector<PickleValue> values_;
    std::size_t root_ = 0;
    friend class PickleRun;
};

} // namespace diarizerconvert
