#pragma once

#include "engine/core/models/FeatureExtracting.h"
#include "engine/core/models/WhisperMLModel.h"

namespace auralex {

// The mel-spectrogram model: "audio" float32 [window samples] -> "melspectrogram_features"
// [1, mel bins, 1, frames]. The window length and the bin count are read from the model's
// description on each access.
// Thread rule: as WhisperMLModel; predictions may run concurrently.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    FeatureExtractor() = default;

    std::optional<int64_t> melBinCount() const override;
    std::optional<int64_t> windowSampleCount() const override;
    // Throws WhisperError audioProcessingFailed("FeatureExtractor input must be MLMultiArray") for a
    // value that is not a multi-array (tested first), modelsUnavailable("Models are unavailable")
    // without a model.
    std::shared_ptr<FeatureExtractorOutputType> logMelSpectrogram(std::shared_ptr<const AudioProcessorOutputType> audio,
                                                                  std::stop_token stop = {}) override;
};

} // namespace auralex
