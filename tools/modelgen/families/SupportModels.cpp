// Models for the engine's support module: feature shapes to read dimensions from, and a model
// folder that the model-download tests serve from a fake repository and load.

#include "tools/modelgen/ModelWriter.h"

using platform::MLMultiArrayDataType;

namespace {

// Inputs and outputs shaped like a text decoder's, small: dimension lookups read them.
modelgen::ModelSpec shapeProbe() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "SupportShapeProbe";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    total = torch.sum(features["key_cache"]) + torch.sum(features["encoder_output_embeds"])
    return {"logits": torch.zeros([1, 1, 32]) + total}
)";
    modelSpec.input("key_cache", MLMultiArrayDataType::float16, {1, 24, 1, 8});
    modelSpec.input("encoder_output_embeds", MLMultiArrayDataType::float16, {1, 16, 1, 10});
    modelSpec.output("logits", MLMultiArrayDataType::float16, {1, 1, 32});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(SupportModels) {
    writer.writeCompiledModel(shapeProbe());
}
