/*
 * Lends out model input arrays and takes them back, so that a shape used repeatedly need not be
 * allocated each time. getArray pops an array from its key's list or makes a new one, returnArray
 * zeroes an array and puts it back if there is room, and prewarm fills lists ahead of use. One
 * mutex guards the map, and the cache keeps no reference to an array while it is lent out.
 */
#include "toolkit/shared/ml/MLArrayCache.h"

#include <algorithm>

#include "toolkit/shared/ml/ANEMemoryUtils.h"
#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa {

MLArrayCache& MLArrayCache::shared() {
    static MLArrayCache instance(100);
    return instance;
}

std::shared_ptr<platform::MLMultiArray> MLArrayCache::getArray(const Shape& shape,
                                                               platform::MLMultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        const auto found = cache_.find(CacheKey{shape, dataType});
        // A key stays in the map after its last array is lent out, so the list may be empty, and
        // back() on it would be undefined.
        if (found != cache_.end() && !found->second.empty()) {
            auto array = std::move(found->second.back());
            found->second.pop_back();
            return array;
        }
    }
    // Runs after the lock is released, so a slow allocation does not hold up other threads.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<platform::MLMultiArray> array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    const CacheKey key{array->shape(), array->dataType()};
    const auto found = cache_.find(key);
    const std::size_t held = found == cache_.end() ? 0 : found->second.size();
    // The limit per key shrinks as keys are added: 100 for one key, 33 for three, and 0 above 100
    // keys. An array over the limit is simply let go.
    const std::size_t limit = 100 / std::max<std::size_t>(1, cache_.size());
    if (held >= limit) return;
    fill(*array, 0);
    cache_[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, platform::MLMultiArrayDataType>>& shapes) {
    const std::size_t n = shapes.size();
    if (n == 0) return;
    // Up to 20 keys get 5 arrays each, 30 keys get 3, and more than 100 get none, which empties
    // the listed keys.
    const std::size_t perKey = n == 1 ? 5 : std::min<std::size_t>(100 / n, 5);
    std::lock_guard lock(mutex_);
    for (const auto& [shape, dataType] : shapes) {
        const CacheKey key{shape, dataType};
        if (perKey == 0) {
            cache_[key].clear();
            continue;
        }
        std::vector<std::shared_ptr<platform::MLMultiArray>> made;
        try {
            for (std::size_t i = 0; i < perKey; ++i)
                made.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue; // this key keeps what it had
        }
        cache_[key] = std::move(made);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::size_t MLArrayCache::pooledCount(const Shape& shape, platform::MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(CacheKey{shape, dataType});
    return found == cache_.end() ? 0 : found->second.size();
}

void fill(platform::MLMultiArray& array, double value) {
    const std::int64_t count = array.count();
    switch (array.dataType()) {
    case platform::MLMultiArrayDataType::float32: {
        auto* memory = static_cast<float*>(array.dataPointer());
        const auto v = static_cast<float>(value);
        if (array.isContiguous())
            std::fill(memory, memory + count, v);
        else
            for (std::int64_t i = 0; i < count; ++i) memory[array.offsetOfLinearIndex(i)] = v;
        break;
    }
    case platform::MLMultiArrayDataType::int32: {
        auto* memory = static_cast<std::int32_t*>(array.dataPointer());
        // Converted before the first write, so a value out of range throws with the array
        // unchanged.
        const auto v = checkedTruncate<std::int32_t>(value, "fill value");
        if (array.isContiguous())
            std::fill(memory, memory + count, v);
        else
            for (std::int64_t i = 0; i < count; ++i) memory[array.offsetOfLinearIndex(i)] = v;
        break;
    }
    default: break;
    }
}

} // namespace sonexa
