#pragma once

#include "platform/ml/MLMultiArray.h"

#include <memory>

namespace auralex {

// The caches a decoded window leaves for reuse; each may be absent (null).
struct DecodingCache {
    std::shared_ptr<platform::MLMultiArray> keyCache;
    std::shared_ptr<platform::MLMultiArray> valueCache;
    std::shared_ptr<platform::MLMultiArray> alignmentWeights;
};

} // namespace auralex
