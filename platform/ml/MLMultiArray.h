#pragma once

#include "platform/ml/MLMultiArrayDataType.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace platform {

template <typename T>
class MLShapedArray;

// A multi-dimensional array of one element type over strided memory: owned (64-byte aligned, zero-filled)
// or external (released through a deallocator), or a view into another array.
// Thread rule: not synchronised; any number of readers, or one writer, at a time. Hold it by shared_ptr.
class MLMultiArray {
public:
    // Called once with the data pointer when the array that owns external memory is destroyed.
    using Deallocator = std::function<void(void* bytes)>;

    // Owned memory, zero-filled, 64-byte aligned, dense row-major strides.
    MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    // Owned memory laid out with the given strides (in elements), e.g. an innermost dimension padded
    // to 16 elements. The allocation covers the furthest element the strides reach, rounded up to 64 bytes.
    MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType, std::vector<int64_t> strides);
    // External memory: the array reads and writes `dataPointer` with the given strides; `deallocator`
    // (may be empty) runs when the array is destroyed.
    MLMultiArray(void* dataPointer, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<int64_t> strides, Deallocator deallocator = nullptr);
    // A new owned, dense array holding a shaped array's scalars (defined in MLShapedArray.h).
    template <typename T>
    explicit MLMultiArray(const MLShapedArray<T>& shapedArray);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    // A view of `base` starting `elementOffset` elements into its memory, with its own shape and
    // strides (dense strides of `shape` when `strides` is empty). Shares the memory and keeps `base`
    // alive. Throws MLError (invalidArgument) when the view would reach outside `base`'s memory.
    static std::shared_ptr<MLMultiArray> view(std::shared_ptr<MLMultiArray> base, int64_t elementOffset,
                                              std::vector<int64_t> shape, std::vector<int64_t> strides = {});
    // Dense row-major strides of a shape (the innermost stride is 1).
    static std::vector<int64_t> defaultStrides(const std::vector<int64_t>& shape);

    const std::vector<int64_t>& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    // Number of elements (product of the shape; 1 for an empty shape).
    int64_t count() const { return count_; }
    // True when the strides are the dense row-major strides of the shape.
    bool isContiguous() const;

    // The memory of element [0, 0, ...].
    void* dataPointer() { return data_; }
    const void* dataPointer() const { return data_; }
    // The memory as T; throws MLError (invalidArgument) when T does not match dataType().
    template <typename T>
    T* data() {
        checkType(MLMultiArrayDataTypeOf<T>::value);
        return static_cast<T*>(data_);
    }
    template <typename T>
    const T* data() const {
        checkType(MLMultiArrayDataTypeOf<T>::value);
        return static_cast<const T*>(data_);
    }

    // Element offset (in elements from dataPointer()) of an index list, through the strides.
    // Throws MLError (invalidArgument) for a wrong rank or an index outside the shape.
    int64_t offset(std::span<const int64_t> index) const;
    // Element offset of the linear (row-major over the shape) index; honours the strides.
    int64_t offsetOfLinearIndex(int64_t linearIndex) const;

    // Element access by index list or by linear row-major index, converted to and from double
    // (stores into int32 arrays truncate toward zero; float16 rounds to nearest).
    double value(std::span<const int64_t> index) const;
    double value(std::initializer_list<int64_t> index) const { return value(std::span(index.begin(), index.size())); }
    double value(int64_t linearIndex) const;
    void setValue(std::span<const int64_t> index, double newValue);
    void setValue(std::initializer_list<int64_t> index, double newValue) {
        setValue(std::span(index.begin(), index.size()), newValue);
    }
    void setValue(int64_t linearIndex, double newValue);

    // Copies every element, in row-major order, into dense memory of `type` (converting), or from it.
    void copyElementsTo(void* destination, MLMultiArrayDataType type) const;
    void copyElementsFrom(const void* source, MLMultiArrayDataType type);

private:
    void checkType(MLMultiArrayDataType wanted) const;
    double readAt(int64_t elementOffset) const;
    void writeAt(int64_t elementOffset, double newValue);

    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_;
    int64_t count_ = 1;
    void* data_ = nullptr;
    // Elements of memory from dataPointer() on that views may cover.
    int64_t extentElements_ = 0;
    Deallocator deallocator_;
    std::shared_ptr<MLMultiArray> base_; // set for views: keeps the memory's owner alive
};

} // namespace platform
