#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace sonexa::KokoroSynthesizer {

struct MultiArrayKey {
    std::int32_t dataTypeRawValue = 0;
    std::vector<std::int64_t> shape;
    bool operator==(const MultiArrayKey&) const = default;
    auto operator<=>(const MultiArrayKey&) const = default;
};

// Model-input arrays kept for reuse, by data type and shape; each key's arrays form a stack.
// Thread rule: every operation holds the pool's lock; a rented array belongs to its renter alone
// until it is recycled, and must not be touched afterwards.
class MultiArrayPool {
public:
    using Array = std::shared_ptr<platform::MLMultiArray>;

    // The last recycled array of the key, else a new one; zeroed when asked. Creation errors pass.
    Array rent(const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType, bool zeroFill);
    void recycle(Array array, bool zeroFill);
    // Creates what is missing so the key holds at least `count` arrays.
    void prewarm(const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType, std::int64_t count,
                 bool zeroFill);
    // Arrays stored under the key (for diagnostics and tests).
    std::size_t storedCount(const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType) const;
    // Arrays created by this pool so far.
    std::int64_t createdCount() const;

    static void zeroFill(platform::MLMultiArray& array);

private:
    mutable std::mutex mutex_;
    std::map<MultiArrayKey, std::vector<Array>> storage_;
    std::int64_t created_ = 0;
};

// The process-wide pool, made on first use.
MultiArrayPool& multiArrayPool();

} // namespace sonexa::KokoroSynthesizer
