#pragma once

#include "engine/core/ModelOutputProvider.h"

namespace auralex {

// Typed access to a prediction result of the audio-encoder model. Everything is read from the result
// provider on each access; nothing is cached.
class AudioEncoderOutput : public ModelOutputProvider {
public:
    explicit AudioEncoderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays.
    explicit AudioEncoderOutput(const Array& encoder_output_embeds);

    // MLError (outputMissing) when the result lacks the array.
    Array encoder_output_embeds() const { return features::requiredArray(*provider_, "encoder_output_embeds"); }
    features::Half encoder_output_embedsShapedArray() const { return features::Half(*encoder_output_embeds()); }
};

} // namespace auralex
