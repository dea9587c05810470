/*
 * Allocates, views, copies and converts arrays whose rows are padded to 16 elements.
 * calculateOptimalStrides defines that layout; createAlignedArray sizes its memory from it and
 * makeView falls back to it. copyArray and convertToFloat16 go through forEachRow, which yields
 * row starts in elements, not bytes, and leaves the work on a row to the callback. The functions
 * share no state, and allocated memory belongs to the array that carries its deleter.
 */
#include "toolkit/shared/ml/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/dsp/VectorOps.h"

namespace sonexa::ANEMemoryUtils {

namespace {

const char* describe(ANEMemoryError::Kind kind) {
    switch (kind) {
    case ANEMemoryError::Kind::allocationFailed: return "Failed to allocate aligned memory";
    case ANEMemoryError::Kind::invalidShape: return "Invalid array shape";
    case ANEMemoryError::Kind::unsupportedDataType: return "Unsupported data type";
    }
    return "";
}

// Calls `row` with the element offsets of both arrays for every innermost row, in row-major order.
template <typename F>
void forEachRow(const Shape& shape, const Shape& stridesA, const Shape& stridesB, F&& row) {
    // Rank 0 must leave here, since rank - 1 below would wrap around.
    const size_t rank = shape.size();
    if (rank == 0) return;
    for (std::int64_t d : shape)
        if (d <= 0) return;
    // Works like an odometer over all dimensions but the innermost: the last outer index advances
    // first and carries leftwards on overflow. Shape {2, 3, 4} gives six rows: (0,0), (0,1),
    // (0,2), (1,0), (1,1), (1,2). With rank 1 the index is empty and the callback runs once.
    std::vector<std::int64_t> index(rank - 1, 0);
    while (true) {
        std::int64_t a = 0, b = 0;
        for (size_t k = 0; k + 1 < rank; ++k) a += index[k] * stridesA[k], b += index[k] * stridesB[k];
        row(a, b);
        size_t k = rank - 1;
        while (k > 0) {
            --k;
            if (++index[k] < shape[k]) break;
            index[k] = 0;
            // A carry out of the outermost dimension means that all rows have been visited.
            if (k == 0) return;
        }
        if (rank == 1) return;
    }
}

} // namespace

ANEMemoryError::ANEMemoryError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::size_t elementSize(DataType dataType) {
    switch (dataType) {
    case DataType::float16: return 2;
    case DataType::float64: return 8;
    default: return 4;
    }
}

// Shape {2, 3, 20} gives {96, 32, 1}: the row of 20 is padded to 32, and three such rows make 96.
// A one-dimensional shape gets stride 1 and no padding.
Shape calculateOptimalStrides(const Shape& shape) {
    Shape strides(shape.size());
    if (shape.empty()) return strides;
    const size_t n = shape.size();
    strides[n - 1] = 1;
    if (n >= 2) strides[n - 2] = (shape[n - 1] + 15) / 16 * 16;
    // For fewer than three dimensions k may have wrapped, but n >= 3 is tested first and ends the
    // loop.
    for (size_t k = n - 2; n >= 3 && k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    return strides;
}

std::int64_t storageExtent(const Shape& shape) {
    if (shape.empty()) return 0;
    return calculateOptimalStrides(shape)[0] * shape[0];
}

// Rejects negative dimensions but accepts zero ones, which still receive the minimum block of 64
// bytes. Shape {2, 20} in float16 has an extent of 64 elements and takes 128 bytes.
std::shared_ptr<platform::MLMultiArray> createAlignedArray(const Shape& shape, DataType dataType, bool zeroFill) {
    for (std::int64_t d : shape)
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const Shape strides = calculateOptimalStrides(shape);
    const std::int64_t extent = storageExtent(shape);
    const auto size = static_cast<std::uint64_t>(ANEMemoryUtils::elementSize(dataType));
    // Taking 64 off the limit leaves room for the rounding below, which could otherwise wrap to a
    // small size.
    if (extent > 0 && static_cast<std::uint64_t>(extent) > (std::numeric_limits<std::uint64_t>::max() - 64) / size)
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // aligned_alloc expects a size that is a multiple of the alignment: 20 bytes become 64, 65
    // become 128.
    std::uint64_t bytes = (static_cast<std::uint64_t>(extent) * size + 63) / 64 * 64;
    if (bytes < 64) bytes = 64;
    void* memory = std::aligned_alloc(64, bytes);
    if (!memory) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // Clears the padding as well as the elements.
    if (zeroFill) std::memset(memory, 0, bytes);
    try {
        return std::make_shared<platform::MLMultiArray>(memory, shape, dataType, strides,
                                                        [](void* p) { std::free(p); });
    } catch (...) {
        // No array exists to run the deleter when construction throws, so the block is released
        // here.
        std::free(memory);
        throw;
    }
}

void copyArray(const platform::MLMultiArray& source, platform::MLMultiArray& destination) {
    const Shape& shape = source.shape();
    if (shape.empty()) return;
    // Unit innermost strides are required because rows are moved as solid blocks.
    if (shape != destination.shape() || source.dataType() != destination.dataType() ||
        source.strides().back() != 1 || destination.strides().back() != 1)
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const std::size_t size = ANEMemoryUtils::elementSize(source.dataType());
    const auto* from = static_cast<const std::uint8_t*>(source.dataPointer());
    auto* to = static_cast<std::uint8_t*>(destination.dataPointer());
    if (source.strides() == destination.strides()) {
        // Both laid out alike: one block covering every row, padding included.
        std::int64_t reach = 1;
        for (size_t k = 0; k < shape.size(); ++k) reach += (shape[k] - 1) * source.strides()[k];
        // Must come before the cast to an unsigned size: an empty dimension can make reach
        // negative, as shape {0, 20} with strides {32, 1} gives 1 - 32 + 19 = -12.
        if (source.count() == 0) return;
        std::memmove(to, from, static_cast<size_t>(reach) * size);
        return;
    }
    // Covers the row's elements without its padding, so the destination's padding stays as it was.
    const auto rowBytes = static_cast<size_t>(shape.back()) * size;
    forEachRow(shape, source.strides(), destination.strides(), [&](std::int64_t a, std::int64_t b) {
        std::memmove(to + b * static_cast<std::int64_t>(size), from + a * static_cast<std::int64_t>(size), rowBytes);
    });
}

// Measures the view as whole padded blocks, stride(0) * d0, including the padding after the last
// row. A {2, 20} view takes 64 elements, so over a {4, 20} source with an extent of 128 the offset
// 64 fits and 65 throws.
std::shared_ptr<platform::MLMultiArray> makeView(const std::shared_ptr<platform::MLMultiArray>& source,
                                                 std::int64_t offset, const Shape& shape,
                                                 const std::optional<Shape>& strides) {
    const Shape viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    const std::int64_t viewExtent = shape.empty() ? 0 : viewStrides[0] * shape[0];
    const Shape& sourceShape = source->shape();
    const std::int64_t sourceExtent = sourceShape.empty() ? 0 : source->strides()[0] * sourceShape[0];
    const auto size = static_cast<std::int64_t>(ANEMemoryUtils::elementSize(source->dataType()));
    if (offset < 0 || (offset + viewExtent) * size > sourceExtent * size)
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    return platform::MLMultiArray::view(source, offset, shape, viewStrides);
}

std::shared_ptr<platform::MLMultiArray> convertToFloat16(const platform::MLMultiArray& source) {
    if (source.dataType() != DataType::float32) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    // Skips the zero fill because the elements are written below; the padding of the result holds
    // no defined values.
    auto result = createAlignedArray(source.shape(), DataType::float16, false);
    const Shape& shape = source.shape();
    const auto* from = static_cast<const float*>(source.dataPointer());
    auto* to = static_cast<_Float16*>(result->dataPointer());
    if (shape.empty()) {
        platform::dsp::floatToHalf(from, to, 1);
        return result;
    }
    // The row conversion needs adjacent source elements. With any other inner stride, each linear
    // index is mapped through both layouts separately.
    if (source.strides().back() != 1) {
        for (std::int64_t i = 0; i < source.count(); ++i)
            to[result->offsetOfLinearIndex(i)] = static_cast<_Float16>(from[source.offsetOfLinearIndex(i)]);
        return result;
    }
    // Row by row, so padded layouts on either side keep their elements in place.
    const auto rowLength = static_cast<size_t>(shape.back());
    forEachRow(shape, source.strides(), result->strides(),
               [&](std::int64_t a, std::int64_t b) { platform::dsp::floatToHalf(from + a, to + b, rowLength); });
    return result;
}

// Takes the strides as given, without padding or checking them, so the caller must make sure they
// stay within the memory at address.
std::shared_ptr<platform::MLMultiArray> wrapPointer(void* address, const Shape& shape, DataType dataType,
                                                    const Shape& strides, std::function<void(void*)> release) {
    return std::make_shared<platform::MLMultiArray>(address, shape, dataType, strides, std::move(release));
}

} // namespace sonexa::ANEMemoryUtils
