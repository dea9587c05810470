#pragma once

#include "engine/core/models/AudioEncoding.h"
#include "engine/core/models/WhisperMLModel.h"

namespace auralex {

// The audio-encoder model: "melspectrogram_features" -> "encoder_output_embeds" [1, D, 1, T]. D and T
// are read from the model's description on each access.
// Thread rule: as WhisperMLModel; predictions may run concurrently.
class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    AudioEncoder() = default;

    std::optional<int64_t> embeddingDimension() const override;
    virtual std::optional<int64_t> outputFrameCount() const;

    // Throws WhisperError audioProcessingFailed("AudioEncoder input must be MLMultiArray") for a
    // value that is not a multi-array, whether or not a model is loaded; else as encodeMultiArray.
    std::shared_ptr<AudioEncoderOutputType> encodeFeatures(std::shared_ptr<const FeatureExtractorOutputType> features,
                                                           std::stop_token stop = {}) override;
    // Throws WhisperError modelsUnavailable("Models are unavailable") without a model.
    virtual std::shared_ptr<platform::MLMultiArray> encodeMultiArray(std::shared_ptr<platform::MLMultiArray> features,
                                                                     std::stop_token stop = {});
};

} // namespace auralex
