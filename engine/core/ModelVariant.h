#pragma once

#include <array>
#include <string>

namespace auralex {

// The sizes of the Whisper model family.
enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };

inline constexpr std::array<ModelVariant, 11> allModelVariants = {
    ModelVariant::tiny,   ModelVariant::tinyEn,   ModelVariant::base,  ModelVariant::baseEn,
    ModelVariant::small,  ModelVariant::smallEn,  ModelVariant::medium, ModelVariant::mediumEn,
    ModelVariant::large,  ModelVariant::largev2,  ModelVariant::largev3};

// "tiny", "tiny.en", "base", ..., "large-v2", "large-v3".
std::string toString(ModelVariant variant);
// False only for the English-only variants.
bool isMultilingual(ModelVariant variant);

} // namespace auralex
