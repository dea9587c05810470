/*
 * Gives filters a strided view of a logits array's last dimension and writes through it, so
 * changes land in the caller's array and the view must not outlive that array's storage.
 */
#include "engine/decoding/LogitsFiltering.h"

#include "engine/core/WhisperError.h"
#include "engine/decoding/HalfMath.h"

#include <algorithm>

namespace auralex::filters {

HalfVector lastDimension(platform::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (logits.dataType() != platform::MLMultiArrayDataType::float16 || shape.size() != 3 || shape[0] != 1 ||
        shape[1] != 1) {
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Logits must be float16 of shape [1, 1, V]");
    }
    return {logits.data<platform::Float16>(), logits.strides()[2], shape[2]};
}

void suppress(const HalfVector& logits, const std::vector<int64_t>& tokenIds) {
    for (int64_t id : tokenIds) {
        // An id counts elements and the stride turns it into an offset: with stride 2, id 3 is
        // written at data[6].
        if (id >= 0 && id < logits.size) logits.data[id * logits.stride] = half::minusInfinity;
    }
}

void suppressRange(const HalfVector& logits, int64_t from, int64_t to) {
    // A range left empty or reversed after clamping, such as [5, 3), writes nothing.
    from = std::max<int64_t>(from, 0);
    to = std::min(to, logits.size);
    for (int64_t i = from; i < to; ++i) logits.data[i * logits.stride] = half::minusInfinity;
}

} // namespace auralex::filters
