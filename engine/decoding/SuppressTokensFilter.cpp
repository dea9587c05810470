/*
 * Applies one list, fixed at construction, to the last dimension of the logits on each call,
 * whatever the token history, and returns the pointer it was given.
 */
#include "engine/decoding/SuppressTokensFilter.h"

namespace auralex {

SuppressTokensFilter::SuppressTokensFilter(std::vector<int64_t> suppressTokens)
    : suppressTokens(std::move(suppressTokens)) {}

std::shared_ptr<platform::MLMultiArray> SuppressTokensFilter::filterLogits(
    std::shared_ptr<platform::MLMultiArray> logits, const std::vector<int64_t>&) {
    filters::suppress(filters::lastDimension(*logits), suppressTokens);
    return logits;
}

} // namespace auralex
