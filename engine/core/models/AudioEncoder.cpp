/*
 * Runs the encoder model on mel features. encodeFeatures unwraps the stage value, passes its array
 * to encodeMultiArray, which predicts through detail::predictStage, and wraps the embeddings for
 * the next stage. The two dimension getters read the model's declared output shape without running
 * it.
 */
#include "engine/core/models/AudioEncoder.h"

#include "engine/core/models/ModelStage.h"
#include "engine/core/AudioEncoderInput.h"
#include "engine/core/WhisperError.h"

namespace auralex {

std::optional<int64_t> AudioEncoder::embeddingDimension() const
{
    // The shared_ptr returned by model() lives until the call ends, so the raw pointer stays valid
    // even if another thread unloads the model meanwhile.
    return detail::declaredDimension(model().get(), detail::FeatureDirection::output, "encoder_output_embeds", 1);
}

std::optional<int64_t> AudioEncoder::outputFrameCount() const
{
    return detail::declaredDimension(model().get(), detail::FeatureDirection::output, "encoder_output_embeds", 3);
}

std::shared_ptr<AudioEncoderOutputType> AudioEncoder::encodeFeatures(
    std::shared_ptr<const FeatureExtractorOutputType> features, std::stop_token stop)
{
    // A null `features` also yields a null array, so it ends in the same error as a value of
    // another type.
    auto array = multiArrayOf(features.get());
    if (!array) throw WhisperError(WhisperError::Kind::audioProcessingFailed, "AudioEncoder input must be MLMultiArray");
    auto embeddings = encodeMultiArray(std::move(array), stop);
    // predictStage throws rather than return null, so a null can only come from an override of
    // encodeMultiArray; it is passed on instead of being wrapped.
    if (!embeddings) return nullptr;
    return std::make_shared<MultiArrayOutput>(std::move(embeddings));
}

std::shared_ptr<platform::MLMultiArray> AudioEncoder::encodeMultiArray(std::shared_ptr<platform::MLMultiArray> features,
                                                                       std::stop_token stop)
{
    return detail::predictStage(model(), AudioEncoderInput(std::move(features)), "encoder_output_embeds", stop,
                                audioEncodingSignposter(), "EncodeAudio");
}

} // namespace auralex
