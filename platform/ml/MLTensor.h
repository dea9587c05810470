#pragma once

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLShapedArray.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// An immutable, dense tensor of one scalar type, made from a shaped array or a multi-array, read back as
// a shaped array, as scalar lists or as a new multi-array. Reads never block: the values are already computed.
// Thread rule: immutable after construction; may be read from any thread.
class MLTensor {
public:
    template <typename T>
    explicit MLTensor(const MLShapedArray<T>& shapedArray)
        : MLTensor(shapedArray.shape(), MLMultiArrayDataTypeOf<T>::value, shapedArray.scalars().data()) {}
    // Copies the multi-array's elements (strides honoured).
    explicit MLTensor(const MLMultiArray& multiArray);

    const std::vector<int64_t>& shape() const { return shape_; }
    MLMultiArrayDataType scalarType() const { return scalarType_; }
    int64_t count() const;

    // The scalars converted to T, as a shaped array of the tensor's shape.
    template <typename T>
    MLShapedArray<T> shapedArray() const {
        std::vector<T> scalars(static_cast<std::size_t>(count()));
        copyScalars(scalars.data(), MLMultiArrayDataTypeOf<T>::value);
        return MLShapedArray<T>(std::move(scalars), shape_);
    }
    // All scalars in element order. intScalars accepts int32 tensors only; floatScalars accepts float32,
    // float16 and int32. Any other scalar type throws MLError (invalidArgument) "Unsupported scalar type: <type>".
    std::vector<int64_t> intScalars() const;
    std::vector<float> floatScalars() const;
    // A new dense multi-array of the same shape and scalar type (float32, float16 or int32).
    std::shared_ptr<MLMultiArray> multiArray() const;

private:
    MLTensor(std::vector<int64_t> shape, MLMultiArrayDataType scalarType, const void* scalars);
    void copyScalars(void* destination, MLMultiArrayDataType type) const;

    std::vector<int64_t> shape_;
    MLMultiArrayDataType scalarType_;
    std::shared_ptr<const MLMultiArray> storage_;
};

} // namespace platform
