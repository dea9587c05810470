#pragma once

#include "conversion/diarizer/PickleBudget.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diarizerconvert {

// Element types of PyTorch's storage classes ("torch.FloatStorage" and friends).
enum class StorageType { float32, float64, float16, bfloat16, int64, int32, int16, int8, uint8, boolean };
std::size_t elementBytes(StorageType type);

// A storage: where its bytes are and how many elements it says it holds.
struct PickleStorage {
    StorageType type = StorageType::float32;
    std::string key;
    int64_t elements = 0;
};

// A tensor: a view of a storage; `problem` says why the view cannot be built, if it cannot.
struct PickleTensor {
    std::size_t storage = 0; // the storage's value
    int64_t storageOffset = 0;
    std::vector<int64_t> sizes, strides;
    std::string problem;
};

// One value of an unpickled object graph. Values refer to each other by index into the arena of
// their Pickle, so a graph with cycles or deep nesting costs neither recursion nor leaks. What only
// globals, storages and tensors need sits in the Pickle's side tables (`detail`), so the many small
// values of a pickle stay small.
struct PickleValue {
    enum class Kind : uint8_t { none, boolean, integer, floating, text, bytes, tuple, list, dict, set, global, object, storage, tensor };
    Kind kind = Kind::none;
    uint32_t detail = 0;  // global: its name in names; storage, tensor: their entry in storages, tensors
    int64_t integer = 0;  // integer, boolean
    double floating = 0;  // floating
    std::string text;     // text and bytes; a global's module; an object's class as "module.name"
    std::vector<std::size_t> items;                            // tuple, list, set
    std::vector<std::pair<std::size_t, std::size_t>> entries;  // dict, in insertion order
};

// Runs the pickle virtual machine over a PyTorch checkpoint's data.pkl, building values instead of
// Python objects. Classes it does not know (the training task's description, enumerations,
// version objects, callbacks) become inert objects that remember their class name; only the
// ordered dictionaries, storages and tensor views that make up a state dict are built for real.
// Nothing is executed. Every length read from the data is checked against what is left of it, and
// opcodes that only other protocols' extensions use are refused by name. All the machine holds
// (values and their texts and lists, stack, marks, memo, with the spare room of each as it grows) is
// counted against a limit before it is taken (PickleBudget.h), so a small pickle of many cheap
// opcodes cannot take the memory of a large one, and no pickle takes more than the limit.
// Thread rule: immutable after parsing.
class Pickle {
public:
    // Throws CheckpointError (without the file's name; the caller adds it), also when the values
    // would take more than `memoryLimit` bytes.
    static Pickle parse(std::string_view data, std::size_t memoryLimit);
    // With a limit of defaultMemoryLimit(data.size()).
    static Pickle parse(std::string_view data);
    // Far more than the published checkpoints' pickles need (about 40 bytes a byte), far less than
    // a pickle of nothing but cheap opcodes would take unchecked.
    static std::size_t defaultMemoryLimit(std::size_t pickleBytes) { return 64 * pickleBytes + (std::size_t{16} << 20); }

    // The heap the values take now, and what the parse took at its peak, as counted against the limit.
    std::size_t heldBytes() const { return budget_->held(); }
    std::size_t peakBytes() const { return budget_->peak(); }

    std::size_t root() const { return root_; }
    const PickleValue& at(std::size_t index) const { return values_.at(index); }
    // The value under a text key of a dict, if the value at `dict` is one and has the key.
    std::optional<std::size_t> lookup(std::size_t dict, std::string_view key) const;
    // A global's name (its module is its text).
    const std::string& globalName(const PickleValue& global) const { return names_.at(global.detail); }
    const PickleStorage& storage(const PickleValue& storage) const { return storages_.at(storage.detail); }
    const PickleTensor& tensor(const PickleValue& tensor) const { return tensors_.at(tensor.detail); }

private:
    template <typename T>
    using Counted = std::vector<T, BudgetAllocator<T>>;

    explicit Pickle(std::shared_ptr<PickleBudget> budget)
        : budget_(budget), values_(BudgetAllocator<PickleValue>(budget)), names_(BudgetAllocator<std::string>(budget)),
          storages_(BudgetAllocator<PickleStorage>(budget)), tensors_(BudgetAllocator<PickleTensor>(budget)) {}

    std::shared_ptr<PickleBudget> budget_;
    // A deque: making a value never moves the others, so a reference to one stays good while the
    // machine makes the next.
    std::deque<PickleValue, BudgetAllocator<PickleValue>> values_;
    Counted<std::string> names_;
    Counted<PickleStorage> storages_;
    Counted<PickleTensor> tensors_;
    std::size_t root_ = 0;
    friend class PickleRun;
};

} // namespace diarizerconvert
