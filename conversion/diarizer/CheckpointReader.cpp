#include "conversion/diarizer/CheckpointArchive.h"
#include "conversion/diarizer/CheckpointReader.h"
#include "conversion/diarizer/PickleMachine.h"

#include <torch/torch.h>

#include <limits>
#include <optional>

namespace diarizerconvert {
namespace {

// Far beyond any tensor of these models, small enough that no product of sizes below overflows.
constexpr int64_t maxElements = int64_t{1} << 40;

at::ScalarType scalarTypeOf(StorageType type) {
    switch (type) {
    case StorageType::float32: return at::kFloat;
    case StorageType::float64: return at::kDouble;
    case StorageType::float16: return at::kHalf;
    case StorageType::bfloat16: return at::kBFloat16;
    case StorageType::int64: return at::kLong;
    case StorageType::int32: return at::kInt;
    case StorageType::int16: return at::kShort;
    case StorageType::int8: return at::kChar;
    case StorageType::uint8: return at::kByte;
    case StorageType::boolean: return at::kBool;
    }
    return at::kFloat;
}

// The folder every record of the archive sits in ("archive/", or the saved file's stem).
std::string recordPrefix(const CheckpointArchive& archive) {
    for (const auto& [name, record] : archive.records()) {
        const auto slash = name.find('/');
        if (slash != std::string::npos && name.compare(slash + 1, std::string::npos, "data.pkl") == 0)
            return name.substr(0, slash + 1);
    }
    throw CheckpointError(archive.path().string() + (archive.complete() ? ": no data.pkl; not a PyTorch checkpoint"
                                                                        : ": cut short before its data.pkl"));
}

// What the reader may hold beyond the file itself, as multiples of the file's size: the pickle's
// values (a published checkpoint's need a small fraction of its file, its tensors' bytes being
// most of it) and the tensors built (each storage once, and again where tensors share one).
constexpr uint64_t pickleMemoryPerFileByte = 4;
constexpr uint64_t tensorBytesPerFileByte = 2;
// Room for the tiny checkpoints of tests and tools, whose few tensors leave the pickle a larger part.
constexpr uint64_t memoryFloor = 16ull << 20;

class TensorBuilder {
public:
    TensorBuilder(const CheckpointArchive& archive, const Pickle& pickle, std::string prefix, uint64_t byteLimit)
        : archive_(archive), pickle_(pickle), prefix_(std::move(prefix)), bytesLeft_(byteLimit) {}

    torch::Tensor build(const std::string& name, const PickleValue& value) {
        const std::string file = archive_.path().string();
        auto refuse = [&](const std::string& why) {
            return CheckpointError(file + ": tensor \"" + name + "\": " + why);
        };
        const PickleTensor& view = pickle_.tensor(value);
        if (!view.problem.empty()) throw refuse(view.problem);
        const PickleStorage& storage = pickle_.storage(pickle_.at(view.storage));
        const auto bytesPerElement = static_cast<int64_t>(elementBytes(storage.type));
        const std::string_view data = archive_.read(prefix_ + "data/" + storage.key, "tensor \"" + name + "\"");
        if (storage.elements < 0 || storage.elements > maxElements ||
            storage.elements * bytesPerElement != static_cast<int64_t>(data.size()))
            throw refuse("its storage says " + std::to_string(storage.elements) + " elements of " +
                         std::to_string(bytesPerElement) + " bytes, its record holds " + std::to_string(data.size()) + " bytes");
        // The furthest element the view reaches must lie inside the storage.
        int64_t elements = 1;
        __int128 last = view.storageOffset;
        for (std::size_t i = 0; i < view.sizes.size(); ++i) {
            const int64_t size = view.sizes[i], stride = view.strides[i];
            if (size < 0 || stride < 0 || size > maxElements || stride > maxElements)
                throw refuse("size or stride out of range in dimension " + std::to_string(i));
            if (size > 0 && elements > maxElements / size) throw refuse("more elements than any tensor of these models");
            elements *= size;
            if (size > 0) last += static_cast<__int128>(size - 1) * stride;
        }
        if (view.storageOffset < 0 || (elements > 0 && last >= storage.elements))
            throw refuse("its view reaches past the end of its storage of " + std::to_string(storage.elements) + " elements");
        // A view repeating stored values (a stride of 0) would be copied out in full: a few stored
        // bytes could ask for gigabytes. Nothing saved from a model's parameters repeats its values.
        if (elements > storage.elements)
            throw refuse("its view holds " + std::to_string(elements) + " elements, more than its storage of " +
                         std::to_string(storage.elements));
        const auto bytes = static_cast<uint64_t>(elements * bytesPerElement);
        if (bytes > bytesLeft_) throw refuse("the tensors hold more bytes than a checkpoint of this size can");
        bytesLeft_ -= bytes;
        const auto type = scalarTypeOf(storage.type);
        if (elements == 0) return torch::empty(view.sizes, at::TensorOptions().dtype(type));
        const auto whole = torch::from_blob(const_cast<char*>(data.data()), {storage.elements},
                                            at::TensorOptions().dtype(type));
        return whole.as_strided(view.sizes, view.strides, view.storageOffset).clone(at::MemoryFormat::Contiguous);
    }

private:
    const CheckpointArchive& archive_;
    const Pickle& pickle_;
    std::string prefix_;
    uint64_t bytesLeft_;
};

} // namespace

StateDict readCheckpoint(const std::filesystem::path& weightsFile) {
    const CheckpointArchive archive(weightsFile);
    const std::string file = weightsFile.string();
    const std::string prefix = recordPrefix(archive);
    if (const auto* order = archive.find(prefix + "byteorder"); order && !order->cutShort) {
        const auto text = archive.read(prefix + "byteorder", "the byte order");
        if (text != "little") throw CheckpointError(file + ": tensors stored " + std::string(text) + "-endian; only little-endian is read");
    }
    const std::string_view pickled = archive.read(prefix + "data.pkl", "the description of the saved object");
    Pickle pickle = [&] {
        try {
            return Pickle::parse(pickled, static_cast<std::size_t>(pickleMemoryPerFileByte * archive.size() + memoryFloor));
        } catch (const CheckpointError& error) {
            throw CheckpointError(file + ": " + error.what());
        }
    }();

    std::size_t dict = pickle.root();
    if (pickle.at(dict).kind != PickleValue::Kind::dict) throw CheckpointError(file + ": holds no dictionary of tensors");
    if (const auto inner = pickle.lookup(dict, "state_dict")) {
        if (pickle.at(*inner).kind != PickleValue::Kind::dict)
            throw CheckpointError(file + ": its \"state_dict\" is no dictionary");
        dict = *inner;
    }
    TensorBuilder builder(archive, pickle, prefix, tensorBytesPerFileByte * archive.size() + memoryFloor);
    StateDict tensors;
    for (const auto& [key, value] : pickle.at(dict).entries) {
        const PickleValue& name = pickle.at(key);
        const PickleValue& tensor = pickle.at(value);
        if (name.kind != PickleValue::Kind::text || tensor.kind != PickleValue::Kind::tensor) continue;
        tensors[name.text] = builder.build(name.text, tensor);
    }
    if (tensors.empty()) throw CheckpointError(file + ": its state dict holds no tensors");
    // Every tensor read fine; a file cut after its last tensor record is still a broken download.
    if (!archive.complete()) throw CheckpointError(file + ": the file is cut short (its zip directory is missing)");
    return tensors;
}

} // namespace diarizerconvert
