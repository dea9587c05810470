#pragma once

#include "platform/ml/MLFeatureProvider.h"

#include <cstdint>
#include <memory>

namespace platform {

// An ordered collection of feature providers, one per prediction of a batch.
// Thread rule: implementations must allow concurrent const calls.
class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual int64_t count() const = 0;
    // The provider at `index` (0 <= index < count()).
    virtual std::shared_ptr<MLFeatureProvider> features(int64_t index) const = 0;
};

} // namespace platform
