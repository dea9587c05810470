#pragma once

#include "engine/core/models/StageOutputTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace auralex {

// The audio-encoder stage: log-mel features in, encoder embeddings out.
class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    virtual std::optional<int64_t> embeddingDimension() const = 0;
    // Throws as FeatureExtracting::logMelSpectrogram does.
    virtual std::shared_ptr<AudioEncoderOutputType> encodeFeatures(
        std::shared_ptr<const FeatureExtractorOutputType> features, std::stop_token stop = {}) = 0;
};

} // namespace auralex
