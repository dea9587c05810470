// Test models of the engine object, in testmodels/engine/: "english-only/TextDecoder.mlmodelc", a
// decoder of the English-only vocabulary (51864 tokens) that answers every step with the end of
// text, so a model folder of another size than the scripted one can be loaded and recognised.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/DecoderFeatures.h"

namespace ds = decoderscript;

namespace {

constexpr int64_t englishVocabularySize = 51864;
constexpr int64_t englishEndOfText = 50256;

modelgen::ModelSpec englishDecoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "TextDecoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    position = int(features["cache_length"][0])
    logits = torch.zeros([1, 1, int(self.shape[0])])
    logits[0, 0, int(self.shape[1])] = 20.0
    update = torch.full([1, int(self.shape[2]), 1, 1], float(position + 1))
    alignment = torch.zeros([1, int(self.shape[3])])
    return {"logits": logits, "key_cache_updates": update, "value_cache_updates": -update,
            "alignment_heads_weights": alignment}
)";
    modelSpec.tensors.push_back(modelgen::NamedTensor::ints(
        "shape", {4},
        {static_cast<int32_t>(englishVocabularySize), static_cast<int32_t>(englishEndOfText),
         static_cast<int32_t>(ds::embedDim), static_cast<int32_t>(ds::encoderFrames)}));
    ds::declareDecoderFeatures(modelSpec, englishVocabularySize);
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(EngineModels) {
    const modelgen::ModelWriter englishOnly(writer.outputFolder() / "engine" / "english-only");
    englishOnly.writeCompiledModel(englishDecoder());
}
