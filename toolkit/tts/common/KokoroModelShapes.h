#pragma once

#include <cstdint>

namespace platform {
class MLModel;
}

namespace sonexa {

// Sizes the Kokoro models declare for their inputs; the Kokoro synthesizer forwards to these.
// Thread rule: pure functions of an immutable model.

// The last dimension of the "input_ids" input's shape when it has at least two dimensions and that
// dimension is positive; 124 otherwise.
std::int64_t inputIdsLength(const platform::MLModel& model);
// The same for the "ref_s" input; 256 otherwise.
std::int64_t refStyleDimension(const platform::MLModel& model);

} // namespace sonexa
