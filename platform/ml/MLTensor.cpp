/*
 * Keeps a tensor's scalars in a private dense multi-array. Both constructors copy their input into
 * it, and the readers copy out again through copyScalars, so later writes to a source or a result
 * never reach the tensor. Copies of a tensor share the storage, which is const once built.
 */
#include "platform/ml/MLTensor.h"

#include "platform/ml/MLError.h"

namespace platform {

// `scalars` must hold the shape's full element count, dense and row-major, already in
// `scalarType`.
MLTensor::MLTensor(std::vector<int64_t> shape, MLMultiArrayDataType scalarType, const void* scalars)
    : shape_(std::move(shape)), scalarType_(scalarType) {
    // Filled through a non-const pointer first, since storage_ allows no writes.
    auto storage = std::make_shared<MLMultiArray>(shape_, scalarType_);
    storage->copyElementsFrom(scalars, scalarType_);
    storage_ = std::move(storage);
}

MLTensor::MLTensor(const MLMultiArray& multiArray) : shape_(multiArray.shape()), scalarType_(multiArray.dataType()) {
    auto storage = std::make_shared<MLMultiArray>(shape_, scalarType_);
    multiArray.copyElementsTo(storage->dataPointer(), scalarType_);
    storage_ = std::move(storage);
}

int64_t MLTensor::count() const { return storage_->count(); }

void MLTensor::copyScalars(void* destination, MLMultiArrayDataType type) const {
    storage_->copyElementsTo(destination, type);
}

namespace {
[[noreturn]] void unsupported(MLMultiArrayDataType type) {
    throw MLError(MLError::Kind::invalidArgument, "Unsupported scalar type: " + toString(type));
}
} // namespace

std::vector<int64_t> MLTensor::intScalars() const {
    if (scalarType_ != MLMultiArrayDataType::int32) unsupported(scalarType_);
    // Read as int32, the stored type, and widened to int64 by the range constructor on return.
    std::vector<int32_t> values(static_cast<std::size_t>(count()));
    copyScalars(values.data(), MLMultiArrayDataType::int32);
    return {values.begin(), values.end()};
}

std::vector<float> MLTensor::floatScalars() const {
    // Only float64 is refused; such a tensor can still be read through shapedArray().
    if (scalarType_ == MLMultiArrayDataType::float64) unsupported(scalarType_);
    std::vector<float> values(static_cast<std::size_t>(count()));
    copyScalars(values.data(), MLMultiArrayDataType::float32);
    return values;
}

std::shared_ptr<MLMultiArray> MLTensor::multiArray() const {
    if (scalarType_ == MLMultiArrayDataType::float64) unsupported(scalarType_);
    auto result = std::make_shared<MLMultiArray>(shape_, scalarType_);
    copyScalars(result->dataPointer(), scalarType_);
    return result;
}

} // namespace platform
