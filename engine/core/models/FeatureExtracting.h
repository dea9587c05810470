#pragma once

#include "engine/core/models/StageOutputTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace auralex {

// The mel-spectrogram stage: one window of 16 kHz samples in, log-mel features out.
class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;
    virtual std::optional<int64_t> melBinCount() const = 0;
    // Samples per window; callers use Constants::fallbackWindowSampleCount when absent.
    virtual std::optional<int64_t> windowSampleCount() const = 0;
    // Throws WhisperError, the platform's model errors, or platform::CancellationError when `stop`
    // was requested before the prediction.
    virtual std::shared_ptr<FeatureExtractorOutputType> logMelSpectrogram(
        std::shared_ptr<const AudioProcessorOutputType> audio, std::stop_token stop = {}) = 0;
};

} // namespace auralex
