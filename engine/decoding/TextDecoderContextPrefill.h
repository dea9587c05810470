#pragma once

#include "engine/core/models/WhisperMLModel.h"

namespace auralex {

// The optional context-prefill model: "task" and "language" [1] int32 in, the keys and values of the
// first prompt positions ("key_cache_prefill", "value_cache_prefill" [1, E, 1, P] float16) out.
// Loading and unloading are the defaults of WhisperMLModel.
class TextDecoderContextPrefill : public WhisperMLModel {};

} // namespace auralex
