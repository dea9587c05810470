/*
 * Both constructors end by handing a provider to the base class; the array one first wraps its
 * array in a dictionary under the name the accessors look up.
 */
#include "engine/core/MelSpectrogramOutput.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"

#include <map>

namespace auralex {

MelSpectrogramOutput::MelSpectrogramOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
    : ModelOutputProvider(std::move(provider)) {}

MelSpectrogramOutput::MelSpectrogramOutput(const Array& melspectrogram_features)
    : ModelOutputProvider(std::make_shared<platform::MLDictionaryFeatureProvider>(
          std::map<std::string, Array>{{"melspectrogram_features", melspectrogram_features}})) {}

} // namespace auralex
