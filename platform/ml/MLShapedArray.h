#pragma once

#include "platform/ml/MLError.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

namespace platform {

// A dense, row-major array of scalars of one C++ type (Float16, float, double, int32_t), with value
// semantics. Converts both ways to and from MLMultiArray, converting element types.
// Thread rule: a plain value; copy it to share across threads.
template <typename T>
class MLShapedArray {
public:
    using Scalar = T;

    MLShapedArray() = default;
    // Throws MLError (invalidArgument) when the number of scalars is not the product of the shape.
    MLShapedArray(std::vector<T> scalars, std::vector<int64_t> shape)
        : scalars_(std::move(scalars)), shape_(std::move(shape)) {
        if (static_cast<int64_t>(scalars_.size()) != elementCount(shape_))
            throw MLError(MLError::Kind::invalidArgument, "MLShapedArray: " + std::to_string(scalars_.size()) +
                                                              " scalars do not fill the shape");
    }
    // Every element set to one value.
    MLShapedArray(T repeating, std::vector<int64_t> shape)
        : scalars_(static_cast<std::size_t>(elementCount(shape)), repeating), shape_(std::move(shape)) {}
    // The multi-array's elements in row-major order (strides honoured), converted to T.
    explicit MLShapedArray(const MLMultiArray& multiArray)
        : scalars_(static_cast<std::size_t>(multiArray.count())), shape_(multiArray.shape()) {
        multiArray.copyElementsTo(scalars_.data(), MLMultiArrayDataTypeOf<T>::value);
    }

    const std::vector<int64_t>& shape() const { return shape_; }
    const std::vector<T>& scalars() const { return scalars_; }
    std::vector<T>& scalars() { return scalars_; }
    int64_t count() const { return static_cast<int64_t>(scalars_.size()); }

    // Element by index list; throws MLError (invalidArgument) outside the shape.
    const T& operator[](std::initializer_list<int64_t> index) const { return scalars_[linear(index)]; }
    T& operator[](std::initializer_list<int64_t> index) { return scalars_[linear(index)]; }

    bool operator==(const MLShapedArray& other) const = default;

private:
    static int64_t elementCount(const std::vector<int64_t>& shape) {
        return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
    }
    std::size_t linear(std::initializer_list<int64_t> index) const {
        if (index.size() != shape_.size())
            throw MLError(MLError::Kind::invalidArgument, "MLShapedArray: index rank does not match the shape");
        int64_t result = 0;
        std::size_t dimension = 0;
        for (int64_t i : index) {
            if (i < 0 || i >= shape_[dimension])
                throw MLError(MLError::Kind::invalidArgument, "MLShapedArray: index outside the shape");
            result = result * shape_[dimension++] + i;
        }
        return static_cast<std::size_t>(result);
    }

    std::vector<T> scalars_;
    std::vector<int64_t> shape_;
};

template <typename T>
MLMultiArray::MLMultiArray(const MLShapedArray<T>& shapedArray)
    : MLMultiArray(shapedArray.shape(), MLMultiArrayDataTypeOf<T>::value) {
    copyElementsFrom(shapedArray.scalars().data(), MLMultiArrayDataTypeOf<T>::value);
}

} // namespace platform
