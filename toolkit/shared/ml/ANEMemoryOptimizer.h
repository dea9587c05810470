#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "toolkit/shared/ml/ANEMemoryUtils.h"

namespace sonexa {

// A per-owner pool of named, reusable aligned arrays, plus zero-copy views and fast float copies.
// Failures are reported as DiarizerError. Thread rule: pool access is serialised by the
// optimiser's lock; views and copies take no lock.
class ANEMemoryOptimizer {
public:
    using Shape = ANEMemoryUtils::Shape;
    using DataType = ANEMemoryUtils::DataType;

    ANEMemoryOptimizer() = default;

    // Zero-filled aligned array; any failure becomes DiarizerError(memoryAllocationFailed).
    std::shared_ptr<platform::MLMultiArray> createAlignedArray(const Shape& shape, DataType dataType) const;
    // The pool's array under the name when shape and type match (not cleared), else a new one.
    std::shared_ptr<platform::MLMultiArray> getPooledBuffer(const std::string& name, const Shape& shape,
                                                            DataType dataType);
    void preallocateBuffer(const std::string& name, const Shape& shape, DataType dataType);
    void clearBufferPool();
    std::size_t pooledBufferCount() const;

    // A view of `shape` over the source's memory from `offset` elements on, laid out with padded
    // strides. Throws DiarizerError(invalidArrayBounds) unless every element the view can address
    // lies within the source's elements.
    static std::shared_ptr<platform::MLMultiArray> createZeroCopyView(
        const std::shared_ptr<platform::MLMultiArray>& source, const Shape& shape, std::int64_t offset);

    // Copies min(count - offset, n) floats into the destination's elements from `offset` on (in
    // index order, honouring padded strides) and, when asked, zeroes the elements after them.
    // Does nothing for a destination that is not 32-bit float or an offset outside 0...count.
    static void optimizedCopy(std::span<const float> source, platform::MLMultiArray& destination, std::int64_t offset,
                              bool zeroRemaining);

    // Touches the first and last element so their pages are resident.
    static void prefetchToNeuralEngine(const platform::MLMultiArray& array);

private:
    mutable std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<platform::MLMultiArray>> bufferPool_;
};

} // namespace sonexa
