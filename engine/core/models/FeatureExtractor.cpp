/*
 * Runs the mel-spectrogram model on one window of samples: the array is unwrapped from the stage
 * value, predicted through detail::predictStage and wrapped again for the encoder stage. The
 * window length and bin count come from the model's declared shapes, so both are absent until a
 * model is set.
 */
#include "engine/core/models/FeatureExtractor.h"

#include "engine/core/models/ModelStage.h"
#include "engine/core/MelSpectrogramInput.h"
#include "engine/core/WhisperError.h"

namespace auralex {

std::optional<int64_t> FeatureExtractor::melBinCount() const
{
    return detail::declaredDimension(model().get(), detail::FeatureDirection::output, "melspectrogram_features", 1);
}

std::optional<int64_t> FeatureExtractor::windowSampleCount() const
{
    // The input has a single dimension, the samples, hence index 0; the bin count above is the
    // second dimension of the output.
    return detail::declaredDimension(model().get(), detail::FeatureDirection::input, "audio", 0);
}

std::shared_ptr<FeatureExtractorOutputType> FeatureExtractor::logMelSpectrogram(
    std::shared_ptr<const AudioProcessorOutputType> audio, std::stop_token stop)
{
    auto samples = multiArrayOf(audio.get());
    if (!samples) throw WhisperError(WhisperError::Kind::audioProcessingFailed, "FeatureExtractor input must be MLMultiArray");
    auto features = detail::predictStage(model(), MelSpectrogramInput(std::move(samples)), "melspectrogram_features", stop,
                                         featureExtractorSignposter(), "ExtractAudioFeatures");
    // No null test is needed, as predictStage either returns an array or throws.
    return std::make_shared<MultiArrayOutput>(std::move(features));
}

} // namespace auralex
