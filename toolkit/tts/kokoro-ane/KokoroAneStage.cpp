/*
 * Maps each pipeline stage to its text name and its model folder, and text back to a stage.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneStage.h"

#include "toolkit/shared/download/ModelNames.h"

namespace sonexa {

std::string toString(KokoroAneStage stage) {
    switch (stage) {
    case KokoroAneStage::albert: return "albert";
    case KokoroAneStage::postAlbert: return "postAlbert";
    case KokoroAneStage::alignment: return "alignment";
    case KokoroAneStage::prosody: return "prosody";
    case KokoroAneStage::noise: return "noise";
    case KokoroAneStage::vocoder: return "vocoder";
    case KokoroAneStage::tail: return "tail";
    }
    // Reached only by a value outside the seven enumerators, since each of those returns above.
    return "albert";
}

std::optional<KokoroAneStage> kokoroAneStageFromString(std::string_view raw) {
    // Compares against toString, so the two directions cannot drift apart. The match is exact and
    // case-sensitive.
    for (KokoroAneStage stage : KokoroAneStages::allCases)
        if (toString(stage) == raw) return stage;
    return std::nullopt;
}

std::string fileName(KokoroAneStage stage) {
    // The toolkit's catalogue lists the folders in pipeline order.
    return ModelNames::KokoroAne::stages[static_cast<std::size_t>(stage)];
}

} // namespace sonexa
