#pragma once

#include "engine/core/ModelOutputProvider.h"

namespace auralex {

// Typed access to a prediction result of the mel-spectrogram model. Everything is read from the result
// provider on each access; nothing is cached.
class MelSpectrogramOutput : public ModelOutputProvider {
public:
    explicit MelSpectrogramOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays.
    explicit MelSpectrogramOutput(const Array& melspectrogram_features);

    // MLError (outputMissing) when the result lacks the array.
    Array melspectrogram_features() const { return features::requiredArray(*provider_, "melspectrogram_features"); }
    features::Half melspectrogram_featuresShapedArray() const { return features::Half(*melspectrogram_features()); }
};

} // namespace auralex
