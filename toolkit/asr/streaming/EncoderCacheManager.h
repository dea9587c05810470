#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace sonexa {

// The state tensors of a cache-aware streaming encoder: zero-filled creation, and picking the updated
// caches out of a prediction. Thread rule: stateless; any thread.
struct EncoderCacheManager {
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;
        std::vector<std::int64_t> timeShape;
        std::vector<std::int64_t> lenShape;
    };
    using Arrays = std::tuple<std::shared_ptr<platform::MLMultiArray>, std::shared_ptr<platform::MLMultiArray>,
                              std::shared_ptr<platform::MLMultiArray>>;

    static std::shared_ptr<platform::MLMultiArray> makeZeroedArray(const std::vector<std::int64_t>& shape,
                                                                   platform::MLMultiArrayDataType dataType);
    // float32 channel cache, float32 time cache, int32 length; all zero.
    static Arrays makeCaches(const std::vector<std::int64_t>& channelShape, const std::vector<std::int64_t>& timeShape,
                             const std::vector<std::int64_t>& lenShape);
    // Each output's multi-array, or null where the output has no such multi-array feature.
    static Arrays extractCaches(const platform::MLFeatureProvider& output, const std::string& channelName,
                                const std::string& timeName, const std::string& lenName);
};

} // namespace sonexa
