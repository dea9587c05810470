/*
 * Hands out ML input arrays and takes them back, so that a shape used again needs no new
 * allocation. rent pops the newest array stored under the data type and shape or builds one, and
 * recycle pushes it back under a key read from the array itself. The map and the counter share one
 * mutex; zeroing and the building in rent stay outside it.
 */
#include "toolkit/tts/kokoro/MultiArrayPool.h"

#include <cstring>

namespace sonexa::KokoroSynthesizer {

namespace {
MultiArrayKey keyOf(const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType) {
    return {static_cast<std::int32_t>(dataType), shape};
}
} // namespace

void MultiArrayPool::zeroFill(platform::MLMultiArray& array) {
    // A negative count cast to size_t would become a huge length for memset.
    if (array.count() <= 0) return;
    if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * elementSize(array.dataType()));
        return;
    }
    // Without contiguous storage the elements may have gaps between them, so they are set by
    // index.
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

MultiArrayPool::Array MultiArrayPool::rent(const std::vector<std::int64_t>& shape,
                                           platform::MLMultiArrayDataType dataType, bool fill) {
    Array array;
    {
        std::lock_guard lock(mutex_);
        auto found = storage_.find(keyOf(shape, dataType));
        if (found != storage_.end() && !found->second.empty()) {
            array = std::move(found->second.back());
            // The move left a null pointer in the last slot; removing it under the same lock keeps
            // it from being rented.
            found->second.pop_back();
        }
    }
    if (!array) {
        // A new array is already zero-filled by the platform.
        array = std::make_shared<platform::MLMultiArray>(shape, dataType);
        // The array is built first, so a constructor that throws leaves the count unchanged.
        std::lock_guard lock(mutex_);
        ++created_;
        return array;
    }
    if (fill) zeroFill(*array);
    return array;
}

void MultiArrayPool::recycle(Array array, bool fill) {
    if (!array) return;
    if (fill) zeroFill(*array);
    // Read the key before the move below, which leaves array null.
    const MultiArrayKey key = keyOf(array->shape(), array->dataType());
    std::lock_guard lock(mutex_);
    storage_[key].push_back(std::move(array));
}

void MultiArrayPool::prewarm(const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType,
                             std::int64_t count, bool /*zeroFill: new arrays start at zero*/) {
    if (count <= 0) return;
    std::lock_guard lock(mutex_);
    auto& list = storage_[keyOf(shape, dataType)];
    // New arrays gather here first, so a failure midway changes neither the stack nor the count.
    // With 2 stored and a count of 5, 3 are made.
    std::vector<Array> made;
    while (static_cast<std::int64_t>(list.size() + made.size()) < count)
        made.push_back(std::make_shared<platform::MLMultiArray>(shape, dataType));
    created_ += static_cast<std::int64_t>(made.size());
    list.insert(list.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
}

std::size_t MultiArrayPool::storedCount(const std::vector<std::int64_t>& shape,
                                        platform::MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    const auto found = storage_.find(keyOf(shape, dataType));
    return found == storage_.end() ? 0 : found->second.size();
}

std::int64_t MultiArrayPool::createdCount() const {
    std::lock_guard lock(mutex_);
    return created_;
}

MultiArrayPool& multiArrayPool() {
    static MultiArrayPool pool;
    return pool;
}

} // namespace sonexa::KokoroSynthesizer
