#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace sonexa {

// Arrays laid out for the Neural Engine: 64-byte aligned memory with the innermost dimension's
// stride padded to a multiple of 16 elements. Thread rule: stateless; callable from any thread.
namespace ANEMemoryUtils {

class ANEMemoryError : public std::runtime_error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

using Shape = std::vector<std::int64_t>;
using DataType = platform::MLMultiArrayDataType;

std::size_t elementSize(DataType dataType);
// Row-major strides with the innermost dimension rounded up to a multiple of 16.
Shape calculateOptimalStrides(const Shape& shape);
// stride(0) x d0 of the padded strides; 0 for an empty shape.
std::int64_t storageExtent(const Shape& shape);

// New array over aligned memory (bytes rounded up to 64, at least 64) that frees it on destruction.
std::shared_ptr<platform::MLMultiArray> createAlignedArray(const Shape& shape, DataType dataType, bool zeroFill);

// Copies every element between arrays of equal shape and type with unit innermost strides,
// honouring both arrays' strides. Throws ANEMemoryError(invalidShape) when the arrays break that.
void copyArray(const platform::MLMultiArray& source, platform::MLMultiArray& destination);

// A view over the source's memory from `offset` elements on (padded strides unless given).
// Throws ANEMemoryError(invalidShape) when the view's extent reaches past the source's.
std::shared_ptr<platform::MLMultiArray> makeView(const std::shared_ptr<platform::MLMultiArray>& source,
                                                 std::int64_t offset, const Shape& shape,
                                                 const std::optional<Shape>& strides = std::nullopt);

// A new aligned half-precision array of the same shape, converted element by element along both
// arrays' strides. Throws ANEMemoryError(unsupportedDataType) for anything but 32-bit float.
std::shared_ptr<platform::MLMultiArray> convertToFloat16(const platform::MLMultiArray& source);

// An array over foreign memory that runs `release` (may be empty) when destroyed.
std::shared_ptr<platform::MLMultiArray> wrapPointer(void* address, const Shape& shape, DataType dataType,
                                                    const Shape& strides, std::function<void(void*)> release = {});

} // namespace ANEMemoryUtils
} // namespace sonexa
