#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace sonexa {

// A process-wide pool of reusable model input arrays, keyed by shape and element type.
// Thread rule: every operation is serialised by one lock; an array handed out belongs to the
// caller until it is returned, and must not be touched after that.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        platform::MLMultiArrayDataType dataType;
        auto operator<=>(const CacheKey&) const = default;
        bool operator==(const CacheKey&) const = default;
    };
    using Shape = std::vector<std::int64_t>;

    explicit MLArrayCache(std::int64_t maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    static MLArrayCache& shared();

    // A pooled array of the key (last in, first out), else a new zero-filled aligned one (not pooled).
    std::shared_ptr<platform::MLMultiArray> getArray(const Shape& shape, platform::MLMultiArrayDataType dataType);
    // Zeroes the array and keeps it while its key holds fewer than 100 / max(1, keys) arrays.
    void returnArray(std::shared_ptr<platform::MLMultiArray> array);
    // Replaces each listed key's arrays by fresh zeroed ones (5, or 100 / keys when fewer).
    void prewarm(const std::vector<std::pair<Shape, platform::MLMultiArrayDataType>>& shapes);
    // Drops every pooled array and key.
    void clear();

    std::size_t keyCount() const;
    std::size_t pooledCount(const Shape& shape, platform::MLMultiArrayDataType dataType) const;
    std::int64_t maxCacheSize() const { return maxCacheSize_; }

private:
    mutable std::mutex mutex_;
    std::map<CacheKey, std::vector<std::shared_ptr<platform::MLMultiArray>>> cache_;
    std::int64_t maxCacheSize_;
};

// Sets every element of a 32-bit float or 32-bit integer array to the value, by index so padded
// strides are honoured; other element types are left unchanged. An integer fill with a value that
// is not a finite number within 32-bit range throws std::domain_error.
void fill(platform::MLMultiArray& array, double value);

} // namespace sonexa
