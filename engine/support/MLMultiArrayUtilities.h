#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"
#include "platform/ml/MLTensor.h"

namespace vantor {

// Failure to create the backing of a half-precision array.
class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Kind { pixelBufferFailed };
    explicit MLMultiArrayCreationError(Kind kind = Kind::pixelBufferFailed)
        : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray"), kind_(kind) {}
    Kind kind() const { return kind_; }
    friend bool operator==(const MLMultiArrayCreationError& a, const MLMultiArrayCreationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

namespace detail {
std::shared_ptr<platform::MLMultiArray> allocateMultiArray(const std::vector<int64_t>& shape,
                                                           platform::MLMultiArrayDataType dataType);
template <typename T>
void fillDense(platform::MLMultiArray& array, T value) {
    T* data = static_cast<T*>(array.dataPointer());
    const int64_t count = array.count();
    // Several elements per step (the compiler turns this into vector stores), then the tail.
    constexpr int64_t lanes = 64 / static_cast<int64_t>(sizeof(T));
    int64_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (int64_t k = 0; k < lanes; ++k) data[i + k] = value;
    for (; i < count; ++i) data[i] = value;
}
} // namespace detail

// A new array of the shape and element type with every element set to `initialValue` when its type
// is exactly the element type's scalar (Float16, float, int32_t, double); any other initial value
// leaves every element zero. Half-precision arrays are laid out like a one-component half-float
// image (width = last dimension); an empty shape or a non-positive dimension then throws
// MLMultiArrayCreationError. Other refusals are the platform's MLError.
template <typename Initial>
std::shared_ptr<platform::MLMultiArray> makeMultiArray(const std::vector<int64_t>& shape,
                                                       platform::MLMultiArrayDataType dataType,
                                                       Initial initialValue) {
    using platform::MLMultiArrayDataType;
    auto array = detail::allocateMultiArray(shape, dataType);
    if constexpr (std::is_same_v<Initial, platform::Float16>) {
        if (dataType == MLMultiArrayDataType::float16) detail::fillDense(*array, initialValue);
    } else if constexpr (std::is_same_v<Initial, float>) {
        if (dataType == MLMultiArrayDataType::float32) detail::fillDense(*array, initialValue);
    } else if constexpr (std::is_same_v<Initial, int32_t>) {
        if (dataType == MLMultiArrayDataType::int32) detail::fillDense(*array, initialValue);
    } else if constexpr (std::is_same_v<Initial, double>) {
        if (dataType == MLMultiArrayDataType::float64) detail::fillDense(*array, initialValue);
    }
    return array;
}

// An int32 array of shape [1, ..., 1, n] with `dims` dimensions holding the values in order.
// Throws platform::MLError (invalidArgument) for dims below 1 or a value outside 32 bits.
std::shared_ptr<platform::MLMultiArray> makeMultiArrayFromInts(const std::vector<int64_t>& values, int dims = 1);
inline std::shared_ptr<platform::MLMultiArray> makeMultiArrayFromInts(const std::vector<int>& values, int dims = 1) {
    return makeMultiArrayFromInts(std::vector<int64_t>(values.begin(), values.end()), dims);
}
// The same under the name the decoding pipeline uses.
inline std::shared_ptr<platform::MLMultiArray> copyToIntArray(const std::vector<int64_t>& values, int dims = 1) {
    return makeMultiArrayFromInts(values, dims);
}
inline std::shared_ptr<platform::MLMultiArray> copyToIntArray(const std::vector<int>& values, int dims = 1) {
    return makeMultiArrayFromInts(values, dims);
}

// Sum of index[k] x strides[k] over the shorter of the two lists; strides default to the array's.
int64_t linearOffset(const platform::MLMultiArray& array, const std::vector<int64_t>& index,
                     const std::optional<std::vector<int64_t>>& strides = std::nullopt);

// Stores `value` at every index list. The value's type must be the array's scalar type; an index
// list of the wrong rank or outside the shape throws platform::MLError (invalidArgument) before
// anything is written.
template <typename T>
void fillIndexes(platform::MLMultiArray& array, const std::vector<std::vector<int64_t>>& indexes, T value) {
    std::vector<int64_t> offsets;
    offsets.reserve(indexes.size());
    for (const auto& index : indexes) offsets.push_back(array.offset(index));
    T* data = array.data<T>();
    for (int64_t offset : offsets) data[offset] = value;
}

// For a half-precision array of shape [1, 1, N]: stores `value` at [0, 0, i] for from <= i < to.
// Another shape or element type, or a range outside 0...N, throws platform::MLError (invalidArgument).
void fillLastDimension(platform::MLMultiArray& array, int64_t from, int64_t to, platform::Float16 value);

// Tensor reads. The values are computed when a tensor exists, so the waiting forms and the
// asynchronous forms are the same call. A tensor of an unsupported scalar type throws
// platform::MLError "Unsupported scalar type: <type>".
std::vector<int> intScalars(const platform::MLTensor& tensor);
std::vector<float> floatScalars(const platform::MLTensor& tensor);
std::shared_ptr<platform::MLMultiArray> multiArray(const platform::MLTensor& tensor);
inline std::vector<int> intScalarsAsync(const platform::MLTensor& tensor) { return intScalars(tensor); }
inline std::vector<float> floatScalarsAsync(const platform::MLTensor& tensor) { return floatScalars(tensor); }
inline std::shared_ptr<platform::MLMultiArray> multiArrayAsync(const platform::MLTensor& tensor) {
    return multiArray(tensor);
}

// A prediction that callers wait for; the model's errors pass on unchanged.
std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(const platform::MLModel& model,
                                                             const platform::MLFeatureProvider& input,
                                                             const platform::MLPredictionOptions& options = {});
std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(const platform::MLModel& model,
                                                             const platform::MLFeatureProvider& input,
                                                             platform::MLState& state,
                                                             const platform::MLPredictionOptions& options = {});

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown".
std::string computeUnitsName(platform::MLComputeUnits units);
// "CPU", "GPU", "All", "Neural Engine", else "Unknown".
std::string computeUnitsDisplayName(platform::MLComputeUnits units);

} // namespace vantor
