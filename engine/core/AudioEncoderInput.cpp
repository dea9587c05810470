/*
 * Hands the encoder's one input array to the model runtime by feature name; a typed array is first
 * converted by features::fromShaped.
 */
#include "engine/core/AudioEncoderInput.h"

namespace auralex {

AudioEncoderInput::AudioEncoderInput(Array melspectrogram_features)
    : melspectrogram_features(std::move(melspectrogram_features)) {}

AudioEncoderInput::AudioEncoderInput(const platform::MLShapedArray<float>& melspectrogram_features)
    : AudioEncoderInput(features::fromShaped(melspectrogram_features)) {}

std::set<std::string> AudioEncoderInput::featureNames() const { return {"melspectrogram_features"}; }

// Answers under the same name that featureNames lists, so both must change together.
std::optional<platform::MLFeatureValue> AudioEncoderInput::featureValue(const std::string& featureName) const {
    return features::fieldValue(featureName, {{"melspectrogram_features", &melspectrogram_features}});
}

} // namespace auralex
