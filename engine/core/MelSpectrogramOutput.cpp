#include "engine/core/MelSpectrogramOutput.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"

#include <map>

namespace auralex {

MelSpectrogramOutput::MelSpectrogramOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
    : provider_(std::move(provider)) {}

MelSpectrogramOutput::MelSpectrogramOutput(const Array& melspectrogram_features)
    : provider_(std::make_shared<platform::MLDictionaryFeatureProvider>(
          std::map<std::string, Array>{{"melspectrogram_features", melspectrogram_features}})) {}

} // namespace auralex
