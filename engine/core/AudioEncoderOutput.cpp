/*
 * Wraps either a finished prediction or a bare array; the latter goes into a dictionary provider
 * under the name encoder_output_embeds() later asks for.
 */
#include "engine/core/AudioEncoderOutput.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"

#include <map>

namespace auralex {

AudioEncoderOutput::AudioEncoderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
    : ModelOutputProvider(std::move(provider)) {}

AudioEncoderOutput::AudioEncoderOutput(const Array& encoder_output_embeds)
    : ModelOutputProvider(std::make_shared<platform::MLDictionaryFeatureProvider>(
          std::map<std::string, Array>{{"encoder_output_embeds", encoder_output_embeds}})) {}

} // namespace auralex
