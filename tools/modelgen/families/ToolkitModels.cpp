// Models for the toolkit foundation's download and loading tests: the two compiled models of the
// diarizer's repository under their real folder names, tiny, in testmodels/toolkit-shared, from where
// the tests lay out a fake model repository.

#include "tools/modelgen/ModelWriter.h"

using platform::MLMultiArrayDataType;

namespace {

// Marks where a waveform has energy: a frame's score is the mean square of its 160 samples.
modelgen::ModelSpec segmentation() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "pyannote_segmentation";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"].reshape([1, 10, 160])
    energy = torch.mean(audio * audio, dim=2)
    return {"segments": energy.reshape([1, 10, 1]).repeat([1, 1, 7])}
)";
    modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 1, 1600});
    modelSpec.output("segments", MLMultiArrayDataType::float32, {1, 10, 7});
    return modelSpec;
}

// Maps a waveform to a fixed-size embedding through one seeded projection.
modelgen::ModelSpec embedding() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "wespeaker_v2";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"embedding": torch.matmul(features["waveform"], self.projection)}
)";
    modelSpec.tensors.push_back(
        modelgen::NamedTensor::floats("projection", {1600, 8}, modelgen::seededUniform(41, 1600 * 8, -0.05f, 0.05f)));
    modelSpec.input("waveform", MLMultiArrayDataType::float32, {1, 1600});
    modelSpec.output("embedding", MLMultiArrayDataType::float32, {1, 8});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(ToolkitModels) {
    const modelgen::ModelWriter toolkit(writer.outputFolder() / "toolkit-shared");
    toolkit.writeCompiledModel(segmentation());
    toolkit.writeCompiledModel(embedding());
}
