#pragma once

#include "platform/ml/MLBatchProvider.h"

#include <memory>
#include <vector>

namespace platform {

// A batch provider over a list of feature providers; batch prediction results are of this kind.
// Thread rule: immutable after construction; may be read from any thread.
class MLArrayBatchProvider : public MLBatchProvider {
public:
    // Throws MLError (invalidArgument) for a null provider in the list.
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array);

    int64_t count() const override { return static_cast<int64_t>(array_.size()); }
    // Throws MLError (invalidArgument) for an index outside the batch.
    std::shared_ptr<MLFeatureProvider> features(int64_t index) const override;

    const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const { return array_; }

private:
    std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

} // namespace platform
