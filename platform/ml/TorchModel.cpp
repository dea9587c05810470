#include "platform/ml/TorchModel.h"

#include "platform/ml/CompiledModelFormat.h"
#include "platform/ml/MLArrayBatchProvider.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLModelImplementation.h"
#include "platform/ml/TorchStateStorage.h"
#include "platform/ml/ScalarConversion.h"
#include "platform/ml/RowProducts.h"
#include "platform/ml/TensorBlockCache.h"
#include "platform/ml/ThreadPools.h"
#include "platform/ml/WidenedProducts.h"

#include <ATen/Parallel.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string shapeDescription(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The first line of an exception's text; libtorch appends long backtraces.
std::string shortReason(const std::exception& error) {
    std::string text;
    if (const auto* torchError = dynamic_cast<const c10::Error*>(&error)) text = torchError->what_without_backtrace();
    else text = error.what();
    if (auto newline = text.find('\n'); newline != std::string::npos) text.erase(newline);
    return text;
}

// Process-wide libtorch settings, made once before the first model is loaded: the thread pools (see
// ThreadPools), this layer's operators, one inter-op thread; graph optimisation is off so that the first
// predictions are as fast and give the same numbers as every later one; large tensor blocks are reused
// rather than faulted in anew.
void configureTorchOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        TensorBlockCache::install();
        ThreadPools::configure();
        RowProducts::registerOperators();
        WidenedProducts::registerOperators();
        try {
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // Already fixed by an earlier user of libtorch in this process; its choice stands.
        }
        torch::jit::setGraphExecutorOptimize(false);
    });
}

at::ScalarType storageType(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return at::kHalf;
    case MLMultiArrayDataType::float64: return at::kDouble;
    case MLMultiArrayDataType::int32: return at::kInt;
    case MLMultiArrayDataType::float32: break;
    }
    return at::kFloat;
}

// The type forward computes a feature in: float16 has too few CPU kernels, so it is widened.
at::ScalarType computeType(MLMultiArrayDataType dataType) {
    return dataType == MLMultiArrayDataType::float16 ? at::kFloat : storageType(dataType);
}

// A tensor over the array's memory (no copy), in the array's own element type and strides.
at::Tensor borrow(const MLMultiArray& array) {
    return torch::from_blob(const_cast<void*>(array.dataPointer()), array.shape(), array.strides(),
                            at::TensorOptions().dtype(storageType(array.dataType())));
}

// Rounds float values to the nearest half-precision value, in place.
void roundThroughHalf(float* values, std::size_t count) {
    Float16 chunk[1024];
    for (std::size_t done = 0; done < count; done += 1024) {
        const std::size_t length = std::min<std::size_t>(1024, count - done);
        convertFloatToHalf(values + done, chunk, length);
        convertHalfToFloat(chunk, values + done, length);
    }
}

// The array as forward receives a feature declared with `declared`: rounded to the declared type, in
// the compute type. An array already in that type is handed over without a copy. Conversions run here,
// on the calling thread, rather than as libtorch operations that would wake its thread pool.
// A model that lists a float16 feature in its "float16_inputs" attribute gets it as float16 (borrowed
// when the array already is): it converts what it reads itself, for example the few filled positions
// of a large cache, instead of every element being widened before each call.
at::Tensor toFeatureTensor(const MLMultiArray& array, MLMultiArrayDataType declared, bool keepHalf = false) {
    if (keepHalf && declared == MLMultiArrayDataType::float16) {
        if (array.dataType() == MLMultiArrayDataType::float16) return borrow(array);
        at::Tensor tensor = at::empty(array.shape(), at::TensorOptions().dtype(at::kHalf));
        copyStrided(array.dataPointer(), array.dataType(), array.shape(), array.strides(), tensor.data_ptr(),
                    MLMultiArrayDataType::float16, MLMultiArray::defaultStrides(array.shape()));
        return tensor;
    }
    const at::ScalarType target = computeType(declared);
    const bool needsRounding = declared == MLMultiArrayDataType::float16 && array.dataType() != MLMultiArrayDataType::float16;
    if (storageType(array.dataType()) == target && !needsRounding) return borrow(array);
    at::Tensor tensor = at::empty(array.shape(), at::TensorOptions().dtype(target));
    const MLMultiArrayDataType targetType =
        declared == MLMultiArrayDataType::float16 ? MLMultiArrayDataType::float32 : declared;
    copyStrided(array.dataPointer(), array.dataType(), array.shape(), array.strides(), tensor.data_ptr(), targetType,
                MLMultiArray::defaultStrides(array.shape()));
    if (needsRounding) roundThroughHalf(tensor.data_ptr<float>(), static_cast<std::size_t>(tensor.numel()));
    return tensor;
}

std::vector<int64_t> shapeOf(const at::Tensor& tensor) { return {tensor.sizes().begin(), tensor.sizes().end()}; }

std::optional<MLMultiArrayDataType> arrayTypeOf(at::ScalarType type) {
    switch (type) {
    case at::kHalf: return MLMultiArrayDataType::float16;
    case at::kFloat: return MLMultiArrayDataType::float32;
    case at::kDouble: return MLMultiArrayDataType::float64;
    case at::kInt: return MLMultiArrayDataType::int32;
    default: return std::nullopt;
    }
}

// Storage of the caller's arrays that forward received without a copy. An output living there (forward
// may return an input as it is) must be copied, or it would change or vanish with the caller's array.
using BorrowedStorage = std::vector<const c10::StorageImpl*>;

bool isBorrowed(const at::Tensor& tensor, const BorrowedStorage& borrowed) {
    return std::find(borrowed.begin(), borrowed.end(), tensor.storage().unsafeGetStorageImpl()) != borrowed.end();
}

// The output as an array of its declared type: the tensor's own memory when it already has that type
// and layout and is not borrowed, else a new owned array filled by one converting pass.
std::shared_ptr<MLMultiArray> toDeclaredArray(const at::Tensor& output, MLMultiArrayDataType declared,
                                              const BorrowedStorage& borrowed) {
    at::Tensor tensor = output;
    auto tensorType = arrayTypeOf(tensor.scalar_type());
    if (!tensorType) {
        tensor = tensor.to(computeType(declared));
        tensorType = arrayTypeOf(tensor.scalar_type());
    }
    const auto shape = shapeOf(tensor);
    if (*tensorType == declared && tensor.is_contiguous() && !isBorrowed(tensor, borrowed)) {
        auto* holder = new at::Tensor(tensor);
        try {
            return std::make_shared<MLMultiArray>(holder->data_ptr(), shape, declared, MLMultiArray::defaultStrides(shape),
                                                  [holder](void*) { delete holder; });
        } catch (...) {
            delete holder;
            throw;
        }
    }
    auto array = std::make_shared<MLMultiArray>(shape, declared);
    const std::vector<int64_t> strides(tensor.strides().begin(), tensor.strides().end());
    copyStrided(tensor.data_ptr(), *tensorType, shape, strides, array->dataPointer(), declared, array->strides());
    return array;
}

// What a state keeps of the tensor forward returned for it. The tensor itself when forward updated the
// kept one in place, or when nothing else can reach its memory: not an input of the caller's, not the
// module's own constant, not an output array or another state (the results map holds its only
// reference, and no other tensor views its storage). Anything else is copied into a fresh dense tensor
// of the compute type, converted on the calling thread.
at::Tensor keptStateTensor(const at::Tensor& returned, const at::Tensor& kept, MLMultiArrayDataType declared,
                           const BorrowedStorage& borrowed) {
    if (returned.unsafeGetTensorImpl() == kept.unsafeGetTensorImpl()) return kept;
    const at::ScalarType target = computeType(declared);
    if (returned.scalar_type() == target && returned.is_contiguous() && returned.device().is_cpu() &&
        returned.layout() == at::kStrided && !returned.is_neg() && returned.use_count() == 1 &&
        returned.storage().use_count() == 1 && !isBorrowed(returned, borrowed))
        return returned;
    at::Tensor source = returned;
    auto sourceType = arrayTypeOf(source.scalar_type());
    if (!sourceType) {
        source = source.to(target);
        sourceType = arrayTypeOf(target);
    }
    const auto shape = shapeOf(source);
    at::Tensor copy = at::empty(shape, at::TensorOptions().dtype(target));
    const std::vector<int64_t> strides(source.strides().begin(), source.strides().end());
    copyStrided(source.data_ptr(), *sourceType, shape, strides, copy.data_ptr(), *arrayTypeOf(target),
                MLMultiArray::defaultStrides(shape));
    return copy;
}

// Copies an output into an array of the same shape (any type and strides), rounding through the declared type.
void storeInto(const at::Tensor& tensor, MLMultiArrayDataType declared, MLMultiArray& destination) {
    const auto typed = toDeclaredArray(tensor, declared, {tensor.storage().unsafeGetStorageImpl()});
    copyStrided(typed->dataPointer(), declared, typed->shape(), typed->strides(), destination.dataPointer(),
                destination.dataType(), destination.strides());
}

std::string readWholeFile(const fs::path& path, bool& ok) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    ok = static_cast<bool>(stream) || stream.eof();
    return contents.str();
}

torch::jit::Module loadArchive(const fs::path& weights, const fs::path& model, MLError::Kind kind) {
    const std::string relative = fs::relative(weights, model).string();
    if (!fs::is_regular_file(weights))
        throw MLError(kind, "Model " + model.string() + " has no " + relative, model);
    try {
        torch::jit::Module module = torch::jit::load(weights.string());
        if (!module.find_method("forward"))
            throw MLError(kind, "Model " + model.string() + ": " + relative + " has no forward method", model);
        module.eval();
        return module;
    } catch (const MLError&) {
        throw;
    } catch (const std::exception& error) {
        throw MLError(kind,
                      "Model " + model.string() + ": " + relative + " is not a readable TorchScript archive (" +
                          shortReason(error) + ")",
                      model);
    }
}

// Bytes of the tensors a module holds (its weights and constants), each storage counted once: tied
// weights share one.
std::size_t tensorBytes(const torch::jit::Module& module) {
    std::set<const c10::StorageImpl*> seen;
    std::size_t bytes = 0;
    for (const auto& attribute : module.named_attributes(/*recurse=*/true)) {
        if (!attribute.value.isTensor()) continue;
        const at::Tensor& tensor = attribute.value.toTensor();
        if (!tensor.defined() || !tensor.has_storage()) continue;
        if (seen.insert(tensor.storage().unsafeGetStorageImpl()).second) bytes += tensor.storage().nbytes();
    }
    return bytes;
}


// A model as a TorchScript module.
struct TorchModel final : MLModel::Implementation {
    // Running a method does not change the module; concurrent forward calls are safe.
    mutable torch::jit::Module module;
    // Inputs the module takes in float16 as they are (its "float16_inputs" attribute).
    std::set<std::string> halfInputs;
    // The most threads one prediction uses (its "max_threads" attribute; 0: no limit).
    int maxThreads = 0;
    // Bytes of the module's tensors, told to the block cache while the model is loaded.
    std::size_t weightBytes = 0;

    // The blocks kept for this model's tensor sizes would otherwise stay with the process.
    ~TorchModel() override {
        module = torch::jit::Module();
        TensorBlockCache::modelUnloaded(weightBytes);
        TensorBlockCache::release();
    }

    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& from, MLState* state,
                                               const MLPredictionOptions& options) const override;
    std::unique_ptr<MLState::Storage> makeStateStorage() const override;
};

} // namespace


std::unique_ptr<MLModel::Implementation> loadTorchModel(const fs::path& contentsOf, const MLModelConfiguration& configuration) {
    configureTorchOnce();
    const fs::path& url = contentsOf;
    std::error_code error;
    if (!fs::is_directory(url, error))
        throw MLError(MLError::Kind::modelNotFound, "Model folder not found: " + url.string(), url);
    const fs::path descriptionPath = url / CompiledModelFormat::descriptionFileName;
    if (!fs::is_regular_file(descriptionPath, error))
        throw MLError(MLError::Kind::descriptionMissing,
                      "Model " + url.string() + " has no " + CompiledModelFormat::descriptionFileName, url);
    bool ok = false;
    const std::string text = readWholeFile(descriptionPath, ok);
    if (!ok)
        throw MLError(MLError::Kind::descriptionMissing,
                      "Model " + url.string() + ": cannot read " + CompiledModelFormat::descriptionFileName, url);

    auto implementation = std::make_unique<TorchModel>();
    implementation->url = url;
    implementation->configuration = configuration;
    implementation->description = CompiledModelFormat::decodeDescription(text, url);
    implementation->module = loadArchive(url / CompiledModelFormat::weightsFileName, url, MLError::Kind::weightsInvalid);
    if (implementation->module.hasattr("float16_inputs")) {
        const c10::IValue names = implementation->module.attr("float16_inputs");
        if (!names.isList())
            throw MLError(MLError::Kind::weightsInvalid, "Model " + url.string() + ": \"float16_inputs\" is not a list", url);
        for (const auto& name : names.toListRef()) {
            if (!name.isString())
                throw MLError(MLError::Kind::weightsInvalid, "Model " + url.string() + ": \"float16_inputs\" holds a non-text", url);
            implementation->halfInputs.insert(name.toStringRef());
        }
    }
    if (implementation->module.hasattr("max_threads")) {
        const c10::IValue threads = implementation->module.attr("max_threads");
        if (!threads.isInt() || threads.toInt() < 0)
            throw MLError(MLError::Kind::weightsInvalid, "Model " + url.string() + ": \"max_threads\" is not a count", url);
        implementation->maxThreads = static_cast<int>(std::min<int64_t>(threads.toInt(), 1 << 16));
    }
    implementation->weightBytes = tensorBytes(implementation->module);
    TensorBlockCache::modelLoaded(implementation->weightBytes);
    return implementation;
}

fs::path compileTorchModel(const fs::path& at) {
    configureTorchOnce();
    fs::path package = at;
    if (at.filename() == "model.mlmodel") package = at.parent_path().parent_path().parent_path();
    if (!fs::exists(package)) throw MLError(MLError::Kind::modelNotFound, "Model package not found: " + at.string(), at);
    // A package is known by its contents, so one copied under another folder name still compiles.
    if (!fs::is_directory(package))
        throw MLError(MLError::Kind::compilationFailed, "Not a model package: " + at.string(), at);

    bool ok = false;
    const fs::path modelFile = package / CompiledModelFormat::packageModelFileName;
    const std::string text = fs::is_regular_file(modelFile) ? readWholeFile(modelFile, ok) : std::string();
    if (!ok)
        throw MLError(MLError::Kind::compilationFailed,
                      "Model " + package.string() + " has no readable " + CompiledModelFormat::packageModelFileName,
                      package);
    MLModelDescription description;
    try {
        description = CompiledModelFormat::decodeDescription(text, package);
    } catch (const MLError& error) {
        throw MLError(MLError::Kind::compilationFailed, error.what(), package, error.featureName());
    }
    const fs::path weights = package / CompiledModelFormat::packageWeightsFileName;
    loadArchive(weights, package, MLError::Kind::compilationFailed);

    std::string pattern = (fs::temp_directory_path() / "parlora-compiled-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw MLError(MLError::Kind::compilationFailed, "Model " + package.string() + ": no temporary folder", package);
    const fs::path compiled = fs::path(pattern) / (package.stem().string() + ".mlmodelc");
    try {
        fs::create_directories(compiled / "weights");
        std::ofstream(compiled / CompiledModelFormat::descriptionFileName, std::ios::binary)
            << CompiledModelFormat::encodeDescription(description);
        fs::copy_file(weights, compiled / CompiledModelFormat::weightsFileName);
    } catch (const std::exception& error) {
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        throw MLError(MLError::Kind::compilationFailed,
                      "Model " + package.string() + ": cannot write the compiled model (" + error.what() + ")", package);
    }
    return compiled;
}

std::unique_ptr<MLState::Storage> TorchModel::makeStateStorage() const {
    c10::InferenceMode inferenceMode;
    auto storage = std::make_unique<TorchStateStorage>();
    for (const auto& [name, stateDescription] : description.stateDescriptionsByName) {
        const auto& constraint = *stateDescription.stateConstraint;
        at::Tensor tensor = at::empty(constraint.bufferShape, at::TensorOptions().dtype(computeType(constraint.dataType)));
        if (tensor.nbytes() > 0) std::memset(tensor.data_ptr(), 0, tensor.nbytes());
        storage->buffers.emplace(name, TorchStateStorage::Buffer{constraint.dataType, constraint.bufferShape, std::move(tensor)});
    }
    return storage;
}

std::shared_ptr<MLFeatureProvider> TorchModel::predict(const MLFeatureProvider& from, MLState* state,
                                                   const MLPredictionOptions& options) const {
    c10::InferenceMode inferenceMode;
    c10::Dict<std::string, at::Tensor> features;
    BorrowedStorage borrowed;
    auto addFeature = [&](const std::string& name, const MLMultiArray& array, MLMultiArrayDataType declared) {
        at::Tensor tensor = toFeatureTensor(array, declared, halfInputs.count(name) > 0);
        if (tensor.data_ptr() == array.dataPointer()) borrowed.push_back(tensor.storage().unsafeGetStorageImpl());
        features.insert(name, std::move(tensor));
    };

    for (const auto& [name, input] : description.inputDescriptionsByName) {
        const auto value = from.featureValue(name);
        if (!value) {
            if (input.isOptional) continue;
            fail(MLError::Kind::inputMissing, name, "input \"" + name + "\" is missing");
        }
        const auto& array = value->multiArrayValue();
        if (!array)
            fail(MLError::Kind::inputInvalid, name,
                 "input \"" + name + "\" is a " + toString(value->type()) + " value, not a multi-array");
        const auto& constraint = *input.multiArrayConstraint;
        if (!constraint.accepts(array->shape()))
            fail(MLError::Kind::inputInvalid, name,
                 "input \"" + name + "\" has shape " + shapeDescription(array->shape()) + ", the model declares " +
                     shapeDescription(constraint.shape));
        addFeature(name, *array, constraint.dataType);
    }
    if (state) {
        // The kept tensors go in as they are; forward may update them in place. An output living in one
        // is borrowed: the next prediction would change it under the caller.
        for (const auto& [name, buffer] : static_cast<TorchStateStorage&>(storageOf(*state)).buffers) {
            features.insert(name, buffer.tensor);
            borrowed.push_back(buffer.tensor.storage().unsafeGetStorageImpl());
        }
    }

    c10::IValue returned;
    {
        // Widened weights, and the weights they came from, are kept for one prediction only: the next
        // on this thread may be a decoder's many short steps, which widen nothing.
        struct ScratchRelease {
            ~ScratchRelease() { WidenedProducts::releaseScratch(); }
        } scratchRelease;
        const ThreadPools::TeamLimit limit(maxThreads);
        const ThreadPools::WideTurn turn;
        const ThreadPools::WideComputing computing;
        const auto forwardStart = std::chrono::steady_clock::now();
        try {
            returned = module.forward({c10::IValue(features)});
        } catch (const std::exception& error) {
            fail(MLError::Kind::predictionFailed, {}, "prediction failed: " + shortReason(error));
        }
        ThreadPools::afterPrediction(std::chrono::duration<double>(std::chrono::steady_clock::now() - forwardStart).count());
    }
    if (!returned.isGenericDict())
        fail(MLError::Kind::predictionFailed, {}, "forward returned a " + returned.tagKind() + ", not a dictionary");
    std::map<std::string, at::Tensor> produced;
    for (const auto& entry : returned.toGenericDict()) {
        if (entry.key().isString() && entry.value().isTensor())
            produced.emplace(entry.key().toStringRef(), entry.value().toTensor());
    }
    returned = c10::IValue(); // from here on `produced` holds the results' only references

    std::map<std::string, MLFeatureValue> outputs;
    for (const auto& [name, output] : description.outputDescriptionsByName) {
        auto found = produced.find(name);
        if (found == produced.end()) {
            if (output.isOptional) continue;
            fail(MLError::Kind::outputMissing, name, "output \"" + name + "\" is missing from the result");
        }
        const at::Tensor& tensor = found->second;
        const auto& constraint = *output.multiArrayConstraint;
        const auto shape = shapeOf(tensor);
        if (!constraint.accepts(shape))
            fail(MLError::Kind::outputInvalid, name,
                 "output \"" + name + "\" has shape " + shapeDescription(shape) + ", the model declares " +
                     shapeDescription(constraint.shape));
        auto backing = options.outputBackings.find(name);
        if (backing != options.outputBackings.end() && backing->second) {
            if (backing->second->shape() != shape)
                fail(MLError::Kind::outputInvalid, name,
                     "the output backing of \"" + name + "\" has shape " + shapeDescription(backing->second->shape()) +
                         ", the output has " + shapeDescription(shape));
            storeInto(tensor, constraint.dataType, *backing->second);
            outputs.emplace(name, MLFeatureValue(backing->second));
        } else {
            outputs.emplace(name, MLFeatureValue(toDeclaredArray(tensor, constraint.dataType, borrowed)));
        }
    }

    if (state) {
        // Every returned state is checked before any is kept. Kept unrounded in the compute type: which
        // positions a step wrote is not knowable, and rounding whole buffers to float16 after every step
        // adds a quarter to a real-size decoder step (48 buffers of 98304 values); callers still see float16.
        std::vector<std::pair<TorchStateStorage::Buffer*, const at::Tensor*>> updates;
        for (auto& [name, buffer] : static_cast<TorchStateStorage&>(storageOf(*state)).buffers) {
            auto found = produced.find(name);
            if (found == produced.end()) continue;
            if (shapeOf(found->second) != buffer.shape)
                fail(MLError::Kind::stateInvalid, name,
                     "state \"" + name + "\" came back with shape " + shapeDescription(shapeOf(found->second)) +
                         ", the model declares " + shapeDescription(buffer.shape));
            updates.emplace_back(&buffer, &found->second);
        }
        for (const auto& [buffer, tensor] : updates)
            buffer->tensor = keptStateTensor(*tensor, buffer->tensor, buffer->declared, borrowed);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

} // namespace platform
