// The cache-aware streaming recognisers' models under their real names and shapes, laid out as the
// model repository holds them in testmodels/asr/Tidewell/<repository>/<variant>/, float32 unless
// said otherwise (lengths int32 [1], tokens int32 [1, 1]). Every cache and state output is its input
// plus one, so a test counts how often a window ran on the caller's state.
//
// End of utterance, parakeet-realtime-eou-120m-coreml/160ms (frames and pre-cache length flexible,
// so the same files serve the 320 ms and 1280 ms geometries):
//   streaming_encoder.mlmodelc  "audio_signal" [1, 128, 17] log-mel, "audio_length", "pre_cache"
//     [1, 128, 16], "cache_last_channel" [17, 1, 70, 512], "cache_last_time" [17, 1, 512, 8],
//     "cache_last_channel_len" -> "encoded_output" [1, 512, 2] (max(1, (frames - 1) / 8) frames) and
//     "new_pre_cache", "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len".
//     Each frame holds the window's script: [0] the loudest mel band (the band token), [1] 1 when the
//     window is loud (a log-mel peak above 0), [2] 0 (the stutter flag).
//   decoder.mlmodelc  "targets", "target_length", "h_in"/"c_in" [1, 1, 640] -> "decoder" [1, 640, 1]
//     (element 0 = the token fed), "h_out", "c_out".
//   joint_decision.mlmodelc  "encoder_step" [1, 512, 1], "decoder_step" [1, 640, 1] -> "token_id"
//     int32 [1, 1, 1]: on a loud frame its band token, blank 1026 once the prediction network reports
//     that token as its last one (unless the frame's stutter flag is set); 1024 (end of utterance)
//     on a quiet frame.
//   vocab.json: {"<id>": "▁w<id>"} for ids 0...1023.
//
//   testmodels/asr-streaming/eou-three-steps/decoder.mlmodelc: a prediction network answering
//     "decoder" [1, 640, 3] whose last step is the usual output and whose earlier steps are -1.
//
// Nemotron, nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_1120ms and /nemotron_coreml_560ms
// (the variant folders of the repository; lengths flexible):
//   preprocessor.mlmodelc  "audio" [1, 17920], "audio_length" -> "mel" [1, 128, 112]: per 160-sample
//     frame the energy at 100 (b + 1) Hz for band b (a full-scale tone gives 1).
//   encoder/encoder_int8.mlmodelc  "mel" [1, 128, 121], "mel_length", "cache_channel" [1, 24, 70, 1024],
//     "cache_time" [1, 24, 1024, 8], "cache_len" -> "encoded" [1, 1024, T], T = (frames - 9) / 8, and
//     "cache_channel_out", "cache_time_out", "cache_len_out". Frame t holds [0] the loudest band of
//     mel frames 9 + 8t ... 9 + 8t + 7, [1] loud (band energy above 0.01), [2] 0, and in [16 + p]
//     (p = 0...8) the band sum of mel position p, so the carried mel frames can be read back.
//   decoder.mlmodelc  "token", "token_length", "h_in"/"c_in" [2, 1, 640] -> "decoder_out" [1, 640, 1],
//     "h_out", "c_out".
//   joint.mlmodelc  "encoder" [1, 1024, 1], "decoder" [1, 640, 1] -> "logits" [1, 1, 1, 1025]: one-hot
//     on the band token of a loud frame, on blank 1024 for a quiet frame or a token just emitted.
//   tokenizer.json as vocab.json; metadata.json with the variant's geometry.
//   testmodels/asr-streaming/nemotron-stutter/joint.mlmodelc: a joint that never scores blank highest.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::writeText;

constexpr double pi = 3.14159265358979323846;

void range(platform::MLFeatureDescription& feature, std::vector<std::pair<int64_t, int64_t>> ranges) {
    feature.multiArrayConstraint->shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
}

std::string vocabulary() {
    std::string text = "{";
    for (int id = 0; id < 1024; ++id) {
        if (id) text += ",";
        text += "\"" + std::to_string(id) + "\":\"▁w" + std::to_string(id) + "\"";
    }
    return text + "}";
}

modelgen::ModelSpec eouEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "streaming_encoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = features["audio_signal"][0]
    frames = mel.size(1)
    t = (frames - 1) // 8
    if t < 1:
        t = 1
    energy = torch.amax(mel, dim=1)
    band = torch.argmax(energy).float().reshape([1])
    loud = (torch.amax(energy) > 0.0).float().reshape([1])
    column = torch.cat([band, loud, torch.zeros([510])])
    encoded = column.reshape([1, 512, 1]).expand(1, 512, t).contiguous()
    return {"encoded_output": encoded,
            "new_pre_cache": features["pre_cache"] + 1.0,
            "new_cache_last_channel": features["cache_last_channel"] + 1.0,
            "new_cache_last_time": features["cache_last_time"] + 1.0,
            "new_cache_last_channel_len": features["cache_last_channel_len"] + 1}
)";
    range(modelSpec.input("audio_signal", MLMultiArrayDataType::float32, {1, 128, 17}), {{1, 1}, {128, 128}, {1, 200}});
    modelSpec.input("audio_length", MLMultiArrayDataType::int32, {1});
    range(modelSpec.input("pre_cache", MLMultiArrayDataType::float32, {1, 128, 16}), {{1, 1}, {128, 128}, {1, 32}});
    modelSpec.input("cache_last_channel", MLMultiArrayDataType::float32, {17, 1, 70, 512});
    modelSpec.input("cache_last_time", MLMultiArrayDataType::float32, {17, 1, 512, 8});
    modelSpec.input("cache_last_channel_len", MLMultiArrayDataType::int32, {1});
    range(modelSpec.output("encoded_output", MLMultiArrayDataType::float32, {1, 512, 2}), {{1, 1}, {512, 512}, {1, 32}});
    range(modelSpec.output("new_pre_cache", MLMultiArrayDataType::float32, {1, 128, 16}), {{1, 1}, {128, 128}, {1, 32}});
    modelSpec.output("new_cache_last_channel", MLMultiArrayDataType::float32, {17, 1, 70, 512});
    modelSpec.output("new_cache_last_time", MLMultiArrayDataType::float32, {17, 1, 512, 8});
    modelSpec.output("new_cache_last_channel_len", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

// The prediction network of both families: element 0 of its output is the token fed.
modelgen::ModelSpec predictionNetwork(const std::string& tokenName, const std::string& lengthName,
                                      const std::string& outputName, int layers) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "decoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = features[")" + tokenName + R"("].float().reshape([1, 1, 1])
    out = torch.cat([token, torch.zeros([1, 639, 1])], dim=1)
    return {")" + outputName + R"(": out, "h_out": features["h_in"] + 1.0, "c_out": features["c_in"] + 1.0}
)";
    modelSpec.input(tokenName, MLMultiArrayDataType::int32, {1, 1});
    modelSpec.input(lengthName, MLMultiArrayDataType::int32, {1});
    modelSpec.input("h_in", MLMultiArrayDataType::float32, {layers, 1, 640});
    modelSpec.input("c_in", MLMultiArrayDataType::float32, {layers, 1, 640});
    modelSpec.output(outputName, MLMultiArrayDataType::float32, {1, 640, 1});
    modelSpec.output("h_out", MLMultiArrayDataType::float32, {layers, 1, 640});
    modelSpec.output("c_out", MLMultiArrayDataType::float32, {layers, 1, 640});
    return modelSpec;
}

modelgen::ModelSpec threeStepPredictionNetwork() {
    modelgen::ModelSpec modelSpec = predictionNetwork("targets", "target_length", "decoder", 1);
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = features["targets"].float().reshape([1, 1, 1])
    last = torch.cat([token, torch.zeros([1, 639, 1])], dim=1)
    out = torch.cat([torch.full([1, 640, 2], -1.0), last], dim=2)
    return {"decoder": out, "h_out": features["h_in"] + 1.0, "c_out": features["c_in"] + 1.0}
)";
    modelSpec.description.outputDescriptionsByName.erase("decoder");
    modelSpec.output("decoder", MLMultiArrayDataType::float32, {1, 640, 3});
    return modelSpec;
}

// TorchScript choosing a frame's token: `stutter` (a buffer) or the frame's flag suppresses blank.
const char* chooseSource = R"(
def choose(self, e: Tensor, d: Tensor, blank: float, quiet: float) -> Tensor:
    token = e[0]
    loud = e[1] > 0.5
    stutter = (e[2] > 0.5) | (self.stutter[0] > 0.5)
    repeat = (d[0] == token) & torch.logical_not(stutter)
    chosen = torch.where(repeat, torch.full([1], blank).reshape([]), token)
    silent = torch.where(self.stutter[0] > 0.5, token, torch.full([1], quiet).reshape([]))
    return torch.where(loud, chosen, silent)
)";

modelgen::ModelSpec eouJoint() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "joint_decision";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("stutter", {1}, {0.0f}));
    modelSpec.source = std::string(chooseSource) + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = self.choose(features["encoder_step"].reshape([-1]), features["decoder_step"].reshape([-1]), 1026.0, 1024.0)
    return {"token_id": torch.round(token).int().reshape([1, 1, 1])}
)";
    modelSpec.input("encoder_step", MLMultiArrayDataType::float32, {1, 512, 1});
    modelSpec.input("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1});
    modelSpec.output("token_id", MLMultiArrayDataType::int32, {1, 1, 1});
    return modelSpec;
}

modelgen::ModelSpec nemotronPreprocessor() {
    std::vector<float> cosine(160 * 128), sine(160 * 128);
    for (int n = 0; n < 160; ++n)
        for (int b = 0; b < 128; ++b) {
            const double phase = 2 * pi * 100.0 * (b + 1) * n / 16000.0;
            cosine[std::size_t(n * 128 + b)] = float(std::cos(phase));
            sine[std::size_t(n * 128 + b)] = float(std::sin(phase));
        }
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "preprocessor";
    modelSpec.tensors = {modelgen::NamedTensor::floats("cosine", {160, 128}, cosine),
                         modelgen::NamedTensor::floats("sine", {160, 128}, sine)};
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    samples = features["audio"].reshape([-1])
    frames = samples.size(0) // 160
    framed = samples[0:frames * 160].reshape([frames, 160])
    re = torch.matmul(framed, self.cosine)
    im = torch.matmul(framed, self.sine)
    mel = ((re * re + im * im) / 6400.0).transpose(0, 1).unsqueeze(0)
    return {"mel": mel, "mel_length": torch.full([1], frames).int()}
)";
    range(modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 17920}), {{1, 1}, {160, 35840}});
    modelSpec.input("audio_length", MLMultiArrayDataType::int32, {1});
    range(modelSpec.output("mel", MLMultiArrayDataType::float32, {1, 128, 112}), {{1, 1}, {128, 128}, {1, 224}});
    modelSpec.output("mel_length", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

modelgen::ModelSpec nemotronEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "encoder_int8";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    m = features["mel"][0]
    t = (m.size(1) - 9) // 8
    if t < 0:
        t = 0
    body = m[:, 9:9 + 8 * t].reshape([128, t, 8]).sum(dim=2)
    peak = torch.amax(body, dim=0) if t > 0 else torch.zeros([0])
    band = torch.argmax(body, dim=0).float() if t > 0 else torch.zeros([0])
    loud = (peak > 0.01).float()
    head = torch.sum(m[:, 0:9], dim=0)
    rows = torch.cat([band.unsqueeze(0), loud.unsqueeze(0), torch.zeros([14, t]),
                      head.unsqueeze(1).expand(9, t), torch.zeros([999, t])], dim=0)
    return {"encoded": rows.unsqueeze(0),
            "cache_channel_out": features["cache_channel"] + 1.0,
            "cache_time_out": features["cache_time"] + 1.0,
            "cache_len_out": features["cache_len"] + 1}
)";
    range(modelSpec.input("mel", MLMultiArrayDataType::float32, {1, 128, 121}), {{1, 1}, {128, 128}, {9, 240}});
    modelSpec.input("mel_length", MLMultiArrayDataType::int32, {1});
    modelSpec.input("cache_channel", MLMultiArrayDataType::float32, {1, 24, 70, 1024});
    modelSpec.input("cache_time", MLMultiArrayDataType::float32, {1, 24, 1024, 8});
    modelSpec.input("cache_len", MLMultiArrayDataType::int32, {1});
    range(modelSpec.output("encoded", MLMultiArrayDataType::float32, {1, 1024, 14}), {{1, 1}, {1024, 1024}, {0, 32}});
    modelSpec.output("cache_channel_out", MLMultiArrayDataType::float32, {1, 24, 70, 1024});
    modelSpec.output("cache_time_out", MLMultiArrayDataType::float32, {1, 24, 1024, 8});
    modelSpec.output("cache_len_out", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

modelgen::ModelSpec nemotronJoint(bool stutter) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "joint";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("stutter", {1}, {stutter ? 1.0f : 0.0f}));
    modelSpec.source = std::string(chooseSource) + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = self.choose(features["encoder"].reshape([-1]), features["decoder"].reshape([-1]), 1024.0, 1024.0)
    hot = (torch.arange(1025).float() == torch.round(token)).float() * 10.0 - 5.0
    return {"logits": hot.reshape([1, 1, 1, 1025])}
)";
    modelSpec.input("encoder", MLMultiArrayDataType::float32, {1, 1024, 1});
    modelSpec.input("decoder", MLMultiArrayDataType::float32, {1, 640, 1});
    modelSpec.output("logits", MLMultiArrayDataType::float32, {1, 1, 1, 1025});
    return modelSpec;
}

std::string metadata(int chunkMelFrames, int chunkMs) {
    return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + std::to_string(chunkMelFrames) +
           ", \"chunk_ms\": " + std::to_string(chunkMs) + ", \"pre_encode_cache\": 9, \"total_mel_frames\": " +
           std::to_string(chunkMelFrames + 9) +
           ", \"vocab_size\": 1024, \"blank_idx\": 1024, \"encoder_dim\": 1024, \"decoder_hidden\": 640, "
           "\"decoder_layers\": 2, \"cache_channel_shape\": [1, 24, 70, 1024], \"cache_time_shape\": [1, 24, 1024, 8]}";
}

} // namespace

PARLORA_MODELGEN_FAMILY(AsrStreaming) {
    const auto tidewell = writer.outputFolder() / "asr" / "Tidewell";
    const modelgen::ModelWriter eou(tidewell / "parakeet-realtime-eou-120m-coreml" / "160ms");
    eou.writeCompiledModel(eouEncoder());
    eou.writeCompiledModel(predictionNetwork("targets", "target_length", "decoder", 1));
    eou.writeCompiledModel(eouJoint());
    writeText(eou.outputFolder() / "vocab.json", vocabulary());

    for (const auto& [folder, frames, ms] : {std::tuple{"nemotron_coreml_1120ms", 112, 1120}, std::tuple{"nemotron_coreml_560ms", 56, 560}}) {
        const modelgen::ModelWriter nemotron(tidewell / "nemotron-speech-streaming-en-0.6b-coreml" / folder);
        nemotron.writeCompiledModel(nemotronPreprocessor());
        modelgen::ModelWriter(nemotron.outputFolder() / "encoder").writeCompiledModel(nemotronEncoder());
        nemotron.writeCompiledModel(predictionNetwork("token", "token_length", "decoder_out", 2));
        nemotron.writeCompiledModel(nemotronJoint(false));
        writeText(nemotron.outputFolder() / "tokenizer.json", vocabulary());
        writeText(nemotron.outputFolder() / "metadata.json", metadata(frames, ms));
    }
    modelgen::ModelWriter(writer.outputFolder() / "asr-streaming" / "nemotron-stutter").writeCompiledModel(nemotronJoint(true));
    modelgen::ModelWriter(writer.outputFolder() / "asr-streaming" / "eou-three-steps").writeCompiledModel(threeStepPredictionNetwork());
}
