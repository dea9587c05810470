/*
 * Hands out aligned arrays, keeps some of them under names for reuse, and offers views and float
 * copies over existing arrays. The pool methods share one map under one mutex, which is not
 * recursive; createAlignedArray takes no lock, so it can be called while the mutex is held. Pooled
 * arrays are shared pointers, so an array already handed out outlives its replacement or the
 * clearing of the pool.
 */
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cstring>

#include "toolkit/shared/ml/DiarizerError.h"

namespace sonexa {

std::shared_ptr<platform::MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const Shape& shape,
                                                                               DataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    }
}

// Callers that ask for the same name, shape and type get the same memory, including whatever was
// last written to it. A different shape or type replaces the entry, and the map is changed after
// the allocation has succeeded, so a failure leaves the old array in place.
std::shared_ptr<platform::MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& name,
                                                                            const Shape& shape, DataType dataType) {
    std::lock_guard lock(bufferLock_);
    if (const auto found = bufferPool_.find(name);
        found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType)
        return found->second;
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[name] = array;
    return array;
}

// Replaces the entry even when a matching one exists, so later getPooledBuffer calls with this
// shape and type start from the new zeroed array.
void ANEMemoryOptimizer::preallocateBuffer(const std::string& name, const Shape& shape, DataType dataType) {
    std::lock_guard lock(bufferLock_);
    bufferPool_[name] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

std::shared_ptr<platform::MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(
    const std::shared_ptr<platform::MLMultiArray>& source, const Shape& shape, std::int64_t offset) {
    // The view is laid out with padded strides, so its last addressable element can lie beyond
    // offset + element count; the bound is checked against that last element.
    const Shape strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // Counts up to the last addressable element: 1 plus (d - 1) * stride for each dimension. Shape
    // {2, 20} has strides {32, 1}, giving 1 + 32 + 19 = 52, although it holds 40 elements.
    std::int64_t reach = 1;
    for (size_t k = 0; k < shape.size(); ++k) {
        // A view with an empty dimension addresses nothing, so it may even start at the very end
        // of the source.
        if (shape[k] <= 0) {
            reach = 0;
            break;
        }
        reach += (shape[k] - 1) * strides[k];
    }
    if (offset < 0 || offset + reach > source->count())
        throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    return platform::MLMultiArray::view(source, offset, shape, strides);
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, platform::MLMultiArray& destination,
                                       std::int64_t offset, bool zeroRemaining) {
    if (destination.dataType() != platform::MLMultiArrayDataType::float32) return;
    const std::int64_t count = destination.count();
    if (offset < 0 || offset > count) return;
    // The copy stops at whichever ends first: 10 elements, offset 8 and a source of 5 give m = 2.
    const std::int64_t m = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(source.size()));
    auto* memory = static_cast<float*>(destination.dataPointer());
    if (destination.isContiguous()) {
        // An empty source may carry no pointer at all, which memcpy must not be given.
        if (m > 0) std::memcpy(memory + offset, source.data(), static_cast<size_t>(m) * sizeof(float));
        if (zeroRemaining && offset + m < count)
            std::memset(memory + offset + m, 0, static_cast<size_t>(count - offset - m) * sizeof(float));
        return;
    }
    // Padded rows: element by element through the strides, so padding is never written over.
    for (std::int64_t i = 0; i < m; ++i) memory[destination.offsetOfLinearIndex(offset + i)] = source[i];
    if (zeroRemaining)
        for (std::int64_t i = offset + m; i < count; ++i) memory[destination.offsetOfLinearIndex(i)] = 0;
}

// Volatile keeps the compiler from dropping the two reads, whose values are not used. An empty
// array has no first element to read, hence the early return.
void ANEMemoryOptimizer::prefetchToNeuralEngine(const platform::MLMultiArray& array) {
    if (array.count() <= 0) return;
    volatile double first = array.value(std::int64_t{0});
    volatile double last = array.value(array.count() - 1);
    (void)first;
    (void)last;
}

} // namespace sonexa
