/*
 * Compares the history length with `sampleBegin` by equality, so shorter and longer histories pass
 * straight through, and returns the pointer it was given, which lets filters run one after
 * another.
 */
#include "engine/decoding/SuppressBlankFilter.h"

namespace auralex {

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, int64_t sampleBegin)
    : specialTokens(specialTokens), sampleBegin(sampleBegin) {}

std::shared_ptr<platform::MLMultiArray> SuppressBlankFilter::filterLogits(
    std::shared_ptr<platform::MLMultiArray> logits, const std::vector<int64_t>& tokens) {
    if (static_cast<int64_t>(tokens.size()) == sampleBegin) {
        filters::suppress(filters::lastDimension(*logits), {specialTokens.whitespaceToken, specialTokens.endToken});
    }
    return logits;
}

} // namespace auralex
