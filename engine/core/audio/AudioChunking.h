#pragma once

#include "engine/core/AudioChunk.h"
#include "engine/core/DecodingOptions.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace auralex {

// Cuts long audio into pieces of at most one model window.
class AudioChunking {
public:
    virtual ~AudioChunking() = default;
    virtual std::vector<AudioChunk> chunkAll(const std::vector<float>& audioSamples, int64_t maxChunkLength,
                                             const std::optional<DecodingOptions>& decodingOptions) = 0;
};

} // namespace auralex
