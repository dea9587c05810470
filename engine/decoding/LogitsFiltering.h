#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace auralex {

// One rule over the next-token scores of a decoding step: it writes half-precision minus infinity
// over the tokens it forbids, in place, and returns the same array. Logits are float16 [1, 1, V];
// `tokens` is every token of the current decode so far, prompt included.
// Thread rule: filters keep no state after construction; one step at a time per logits array.
class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    virtual std::shared_ptr<platform::MLMultiArray> filterLogits(std::shared_ptr<platform::MLMultiArray> logits,
                                                                 const std::vector<int64_t>& tokens) = 0;
};

namespace filters {

// The logits' last dimension as halves: the first element, its stride and the vocabulary size.
// Throws WhisperError (decodingLogitsFailed) for anything but a float16 array of shape [1, 1, V].
struct HalfVector {
    platform::Float16* data;
    int64_t stride;
    int64_t size;
};
HalfVector lastDimension(platform::MLMultiArray& logits);

// Writes minus infinity at each token id that lies in 0 ..< V; ids outside the vocabulary are
// skipped, never written.
void suppress(const HalfVector& logits, const std::vector<int64_t>& tokenIds);
// Writes minus infinity over [from, to) clamped to the vocabulary.
void suppressRange(const HalfVector& logits, int64_t from, int64_t to);

} // namespace filters

} // namespace auralex
