#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonexa {

// The seven models of the staged pipeline, in the order a synthesis runs them.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

namespace KokoroAneStages {
inline constexpr std::array<KokoroAneStage, 7> allCases{
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};
}

// "albert", "postAlbert", ... as used in error texts.
std::string toString(KokoroAneStage stage);
// Exactly the seven raw values; anything else is absent.
std::optional<KokoroAneStage> kokoroAneStageFromString(std::string_view raw);
// The compiled model folder, such as "KokoroAlbert.mlmodelc".
std::string fileName(KokoroAneStage stage);

} // namespace sonexa
