// The voice-activity detector's model, laid out as the model repository holds it, in
// testmodels/vad/Tidewell/silero-vad-coreml/silero-vad-unified-256ms-v6.0.0.mlmodelc:
//   "audio_input" float32 [1, 4160] (64 context samples, then the 4096 chunk samples),
//   "hidden_state", "cell_state" float32 [1, 128]
//   -> "vad_output" [1, 1] = r / (r + 0.01) with r the RMS of elements 64...4159 (a tone of amplitude
//      0.5 gives 0.97, silence 0; a wanted probability p is an RMS of 0.01 p / (1 - p)),
//      "new_hidden_state" [1, 128] = hidden_state + 1 (counts the chunks a state went through),
//      "new_cell_state" [1, 128]: elements 0...63 echo the context the model was given, 64...127
//      are cell_state + 1.
// Beside it, in testmodels/vad/<Variant>/ under the same file name:
//   UpperCase   the outputs named "MODEL/VAD_OUTPUT:0", "MODEL/NEW_HIDDEN_STATE:0", "MODEL/NEW_CELL_STATE:0";
//   NoCellState without "new_cell_state";
//   WrongInput  declaring "audio_input" [1, 512], so every prediction of a 4160-sample input fails.

#include "tools/modelgen/ModelWriter.h"

#include <string>

using platform::MLMultiArrayDataType;

namespace {

constexpr const char* fileName = "silero-vad-unified-256ms-v6.0.0";

struct OutputNames {
    std::string probability = "vad_output";
    std::string hidden = "new_hidden_state";
    std::string cell = "new_cell_state";
};

modelgen::ModelSpec detector(const OutputNames& names, bool withCell, std::int64_t inputSamples) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = fileName;
    const auto quoted = [](const std::string& name) { return "\"" + name + "\": "; };
    std::string outputs = quoted(names.probability) + "probability.reshape([1, 1]), " + quoted(names.hidden) +
                          "features[\"hidden_state\"] + 1.0";
    if (withCell) outputs += ", " + quoted(names.cell) + "cell";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio_input"].reshape([-1])
    chunk = audio[64:]
    rms = torch.sqrt(torch.mean(chunk * chunk))
    probability = rms / (rms + 0.01)
    cell = torch.cat([audio[0:64], features["cell_state"].reshape([-1])[64:128] + 1.0]).reshape([1, 128])
    return {)" + outputs + R"(}
)";
    modelSpec.input("audio_input", MLMultiArrayDataType::float32, {1, inputSamples});
    modelSpec.input("hidden_state", MLMultiArrayDataType::float32, {1, 128});
    modelSpec.input("cell_state", MLMultiArrayDataType::float32, {1, 128});
    modelSpec.output(names.probability, MLMultiArrayDataType::float32, {1, 1});
    modelSpec.output(names.hidden, MLMultiArrayDataType::float32, {1, 128});
    if (withCell) modelSpec.output(names.cell, MLMultiArrayDataType::float32, {1, 128});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(VoiceActivity) {
    const std::filesystem::path root = writer.outputFolder() / "vad";
    modelgen::ModelWriter(root / "Tidewell" / "silero-vad-coreml").writeCompiledModel(detector({}, true, 4160));
    modelgen::ModelWriter(root / "UpperCase")
        .writeCompiledModel(detector({"MODEL/VAD_OUTPUT:0", "MODEL/NEW_HIDDEN_STATE:0", "MODEL/NEW_CELL_STATE:0"}, true, 4160));
    modelgen::ModelWriter(root / "NoCellState").writeCompiledModel(detector({}, false, 4160));
    modelgen::ModelWriter(root / "WrongInput").writeCompiledModel(detector({}, true, 512));
}
