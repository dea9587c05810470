// The regular Kokoro models under their real folder and feature names, in testmodels/kokoro:
//   kokoro_21_5s.mlmodelc   "input_ids", "attention_mask" int32 [1, 124], "ref_s" float32 [1, 256],
//                           "random_phases" float32 [1, 9] -> "audio" float32 [1, 120000],
//                           "pred_dur" float32 [1, 124]. Every masked position p speaks 2 frames
//                           (1200 samples from p x 1200) of a sine at 150 + 25 x (id mod 32) Hz with
//                           amplitude ref_s[0]; "pred_dur" is 2 there and 0 elsewhere.
//   kokoro_21_15s.mlmodelc  the same at [1, 250] -> [1, 360000], with "source_noise" float16
//                           [1, 360000, 9]: silent unless every noise value lies in [-1, 1] and they
//                           are not all equal.
//   float16-audio/kokoro_21_5s.mlmodelc  "audio" declared float16.
//   no-pred-dur/kokoro_21_5s.mlmodelc    without "pred_dur".
//   readers/ids-249, ids-flat, ids-zero, no-ids (.mlmodelc)  "input_ids" [1, 249], [124], [1, 0], absent;
//                           "ref_s" [1, 128], [256], [1, 0], absent.
// With KOKORO_BENCH_MODELS set, testmodels/kokoro-bench holds both models with dead layers of about
// the compute of Kokoro-82M per chunk (512-wide matrix products over every output frame, sixteen deep).

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <cstdlib>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::replaceAll;


struct Options {
    std::string name = "kokoro_21_5s";
    int ids = 124;
    int samples = 120000;
    bool noise = false;
    bool predDur = true;
    MLMultiArrayDataType audioType = MLMultiArrayDataType::float32;
    bool bench = false;
};

modelgen::ModelSpec kokoro(const Options& options) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = options.name;
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["input_ids"][0].long()
    mask = features["attention_mask"][0].float()
    amplitude = features["ref_s"][0, 0]
    level = amplitude + 0.0 * features["random_phases"].sum()
    NOISE
    count = ids.shape[0]
    frequency = (150.0 + 25.0 * (ids % 32).float()).repeat_interleave(1200)
    gate = mask.repeat_interleave(1200)
    local = torch.arange(1200).float().repeat(count) / 24000.0
    wave = torch.sin(6.283185307179586 * frequency * local) * gate * level
    audio = torch.zeros([SAMPLES])
    n = min(count * 1200, SAMPLES)
    audio[0:n] = wave[0:n]
    DEAD
    return {"audio": audio.reshape([1, SAMPLES])PREDDUR}
)";
    replaceAll(modelSpec.source, "NOISE",
               options.noise ? "noise = features[\"source_noise\"].float()\n"
                               "    inRange = bool(noise.abs().max() <= 1.0) and bool(noise.max() > noise.min())\n"
                               "    level = level * (1.0 if inRange else 0.0)"
                             : "");
    const int frames = options.samples / 600;
    replaceAll(modelSpec.source, "DEAD",
               options.bench ? "hidden = torch.ones([512, " + std::to_string(frames) +
                                   "])\n    for layer in range(16):\n"
                                   "        hidden = torch.matmul(self.weight, hidden)\n"
                                   "    audio = audio + 0.0 * hidden[0, 0]"
                             : "");
    replaceAll(modelSpec.source, "PREDDUR", options.predDur ? ", \"pred_dur\": (mask * 2.0).reshape([1, count])" : "");
    replaceAll(modelSpec.source, "SAMPLES", std::to_string(options.samples));
    if (options.bench)
        modelSpec.tensors.push_back(
            modelgen::NamedTensor::floats("weight", {512, 512}, modelgen::seededUniform(20, 512 * 512, -0.04f, 0.04f)));
    modelSpec.input("input_ids", MLMultiArrayDataType::int32, {1, options.ids});
    modelSpec.input("attention_mask", MLMultiArrayDataType::int32, {1, options.ids});
    modelSpec.input("ref_s", MLMultiArrayDataType::float32, {1, 256});
    modelSpec.input("random_phases", MLMultiArrayDataType::float32, {1, 9});
    if (options.noise) modelSpec.input("source_noise", MLMultiArrayDataType::float16, {1, options.samples, 9});
    modelSpec.output("audio", options.audioType, {1, options.samples});
    if (options.predDur) modelSpec.output("pred_dur", MLMultiArrayDataType::float32, {1, options.ids});
    return modelSpec;
}

// A model whose description alone matters: the input readers look at declared shapes only.
modelgen::ModelSpec reader(const std::string& name, std::vector<int64_t> idsShape, std::vector<int64_t> styleShape) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = name;
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"audio": torch.zeros([1, 4])}
)";
    if (!idsShape.empty()) modelSpec.input("input_ids", MLMultiArrayDataType::int32, std::move(idsShape));
    if (!styleShape.empty()) modelSpec.input("ref_s", MLMultiArrayDataType::float32, std::move(styleShape));
    modelSpec.output("audio", MLMultiArrayDataType::float32, {1, 4});
    return modelSpec;
}

void writePair(const modelgen::ModelWriter& folder, bool bench) {
    Options five;
    five.bench = bench;
    folder.writeCompiledModel(kokoro(five));
    Options fifteen = five;
    fifteen.name = "kokoro_21_15s";
    fifteen.ids = 250;
    fifteen.samples = 360000;
    fifteen.noise = true;
    folder.writeCompiledModel(kokoro(fifteen));
}

} // namespace

PARLORA_MODELGEN_FAMILY(Kokoro) {
    const modelgen::ModelWriter folder(writer.outputFolder() / "kokoro");
    writePair(folder, false);
    Options half;
    half.audioType = MLMultiArrayDataType::float16;
    modelgen::ModelWriter(folder.outputFolder() / "float16-audio").writeCompiledModel(kokoro(half));
    Options noDurations;
    noDurations.predDur = false;
    modelgen::ModelWriter(folder.outputFolder() / "no-pred-dur").writeCompiledModel(kokoro(noDurations));
    const modelgen::ModelWriter readers(folder.outputFolder() / "readers");
    readers.writeCompiledModel(reader("ids-249", {1, 249}, {1, 128}));
    readers.writeCompiledModel(reader("ids-flat", {124}, {256}));
    readers.writeCompiledModel(reader("ids-zero", {1, 0}, {1, 0}));
    readers.writeCompiledModel(reader("no-ids", {}, {}));
    if (std::getenv("KOKORO_BENCH_MODELS")) writePair(modelgen::ModelWriter(writer.outputFolder() / "kokoro-bench"), true);
}
