/*
 * Offers two arrays to the prediction call by feature name. Typed arrays are converted first and
 * then go through the same constructor as ready-made ones.
 */
#include "engine/core/TextDecoderCachePrefillInput.h"

namespace auralex {

TextDecoderCachePrefillInput::TextDecoderCachePrefillInput(Array task, Array language)
    : task(std::move(task)), language(std::move(language)) {}

TextDecoderCachePrefillInput::TextDecoderCachePrefillInput(const platform::MLShapedArray<int32_t>& task,
                                                           const platform::MLShapedArray<int32_t>& language)
    : TextDecoderCachePrefillInput(features::fromShaped(task), features::fromShaped(language)) {}

// These names must match the keys in featureValue: a name listed here but not there could not be
// looked up.
std::set<std::string> TextDecoderCachePrefillInput::featureNames() const { return {"task", "language"}; }

std::optional<platform::MLFeatureValue> TextDecoderCachePrefillInput::featureValue(
    const std::string& featureName) const {
    return features::fieldValue(featureName, {{"task", &task}, {"language", &language}});
}

} // namespace auralex
