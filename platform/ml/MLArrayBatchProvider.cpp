/*
 * Holds a batch as a vector of shared feature providers, checked for null once at construction so
 * that a lookup needs only a range check.
 */
#include "platform/ml/MLArrayBatchProvider.h"

#include "platform/ml/MLError.h"

namespace platform {

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array)
    : array_(std::move(array)) {
    for (const auto& provider : array_) {
        if (!provider) throw MLError(MLError::Kind::invalidArgument, "batch holds a null feature provider");
    }
}

std::shared_ptr<MLFeatureProvider> MLArrayBatchProvider::features(int64_t index) const {
    // Negatives are refused before the cast to size_t below, which would turn -1 into a huge
    // position.
    if (index < 0 || index >= count())
        throw MLError(MLError::Kind::invalidArgument,
                      "batch index " + std::to_string(index) + " outside a batch of " + std::to_string(count()));
    return array_[static_cast<std::size_t>(index)];
}

} // namespace platform
