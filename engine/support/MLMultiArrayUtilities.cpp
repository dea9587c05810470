/*
 * Creates, fills and reads the arrays and tensors passed to models, and wraps the prediction
 * calls. Checks made here come before any allocation or write, so a refusal leaves no partly
 * filled array. linearOffset and fillLastDimension turn positions into element offsets with
 * strides. The tensor reads and predictions forward straight to the platform and keep no state
 * here.
 */
#include "engine/support/MLMultiArrayUtilities.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/ml/MLError.h"

namespace vantor {

using platform::MLError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace detail {

// Only half precision is checked here; shapes of the other types go to the platform's constructor
// untested.
std::shared_ptr<MLMultiArray> allocateMultiArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    if (dataType == MLMultiArrayDataType::float16) {
        // Width is the last dimension and height the product of the others; an image needs both.
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d <= 0; }))
            throw MLMultiArrayCreationError(MLMultiArrayCreationError::Kind::pixelBufferFailed);
    }
    // The platform zero-fills new arrays, so an array without a matching initial value reads 0.
    return std::make_shared<MLMultiArray>(shape, dataType);
}

} // namespace detail

std::shared_ptr<MLMultiArray> makeMultiArrayFromInts(const std::vector<int64_t>& values, int dims) {
    if (dims < 1) throw MLError(MLError::Kind::invalidArgument, "makeMultiArrayFromInts: dims must be at least 1");
    // Each value is tested before the array exists, because the cast further down would silently
    // change one that needs more than 32 bits, such as 2147483648.
    for (int64_t value : values)
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            throw MLError(MLError::Kind::invalidArgument,
                          "makeMultiArrayFromInts: " + std::to_string(value) + " does not fit 32 bits");
    // Four values with dims 3 give shape [1, 1, 4]; an empty list gives a last dimension of 0.
    std::vector<int64_t> shape(static_cast<std::size_t>(dims), 1);
    shape.back() = static_cast<int64_t>(values.size());
    auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::int32);
    int32_t* data = array->data<int32_t>();
    // Plain indexing relies on a new array holding its elements side by side; fillLastDimension
    // takes an array from its caller and so multiplies by the stride.
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = static_cast<int32_t>(values[i]);
    return array;
}

int64_t linearOffset(const MLMultiArray& array, const std::vector<int64_t>& index,
                     const std::optional<std::vector<int64_t>>& strides) {
    const std::vector<int64_t>& steps = strides ? *strides : array.strides();
    // Index {0, 2, 3} with strides {12, 4, 1} gives 0 + 8 + 3 = 11. Nothing is compared with the
    // shape, so the caller must pass an index that lies inside it.
    int64_t offset = 0;
    for (std::size_t k = 0; k < std::min(index.size(), steps.size()); ++k) offset += index[k] * steps[k];
    return offset;
}

void fillLastDimension(MLMultiArray& array, int64_t from, int64_t to, platform::Float16 value) {
    const auto& shape = array.shape();
    // With both leading dimensions 1 their index is 0 and adds nothing to the offset, so the last
    // stride alone locates an element.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1)
        throw MLError(MLError::Kind::invalidArgument, "fillLastDimension: the array's shape is not [1, 1, N]");
    // Equal bounds pass and write nothing; 2 and 5 write elements 2, 3 and 4.
    if (from < 0 || from > to || to > shape[2])
        throw MLError(MLError::Kind::invalidArgument, "fillLastDimension: range " + std::to_string(from) + "..<" +
                                                          std::to_string(to) + " outside 0..<" +
                                                          std::to_string(shape[2]));
    platform::Float16* data = array.data<platform::Float16>();
    const int64_t stride = array.strides()[2];
    for (int64_t i = from; i < to; ++i) data[i * stride] = value;
}

std::vector<int> intScalars(const platform::MLTensor& tensor) {
    auto wide = tensor.intScalars();
    return std::vector<int>(wide.begin(), wide.end());
}

std::vector<float> floatScalars(const platform::MLTensor& tensor) { return tensor.floatScalars(); }

std::shared_ptr<MLMultiArray> multiArray(const platform::MLTensor& tensor) { return tensor.multiArray(); }

// No thread or future is made here: the call returns once model.prediction does.
std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(const platform::MLModel& model,
                                                             const platform::MLFeatureProvider& input,
                                                             const platform::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(const platform::MLModel& model,
                                                             const platform::MLFeatureProvider& input,
                                                             platform::MLState& state,
                                                             const platform::MLPredictionOptions& options) {
    return model.prediction(input, state, options);
}

std::string computeUnitsName(platform::MLComputeUnits units) {
    switch (units) {
    case platform::MLComputeUnits::cpuOnly: return "cpuOnly";
    case platform::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case platform::MLComputeUnits::all: return "all";
    case platform::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the named units, such as one cast from an integer.
    return "unknown";
}

std::string computeUnitsDisplayName(platform::MLComputeUnits units) {
    switch (units) {
    case platform::MLComputeUnits::cpuOnly: return "CPU";
    case platform::MLComputeUnits::cpuAndGPU: return "GPU";
    case platform::MLComputeUnits::all: return "All";
    case platform::MLComputeUnits::cpuAndNeuralEngine: return "Neural Engine";
    }
    return "Unknown";
}

} // namespace vantor
