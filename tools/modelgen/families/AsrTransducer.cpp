// The offline transducer recogniser's model sets, laid out as the model repository holds them, in
// testmodels/asr/Tidewell/<repository>/: v2, v3 and the Japanese set (split front end) and the
// 110M set (front end and encoder fused). They are driven by the signal, so a transcription in the
// tests is real and deterministic:
//   Preprocessor.mlmodelc  "audio_signal" [1, 240000] (up to 432000), "audio_length" [1]
//     -> "mel" [1, 8, T], "mel_length" [1]: the energy of each 1280-sample frame at eight probe
//     tones (250 + 125 k Hz, k = 0...7; a full-scale tone gives 1), T = ceil(samples / 1280).
//   Encoder.mlmodelc  "mel", "mel_length", "audio_length" -> "encoder" [1, 1024, T],
//     "encoder_length" [1] = ceil(audio_length / 1280). Each frame carries a script in its first
//     twelve values: token (the loudest tone's id, blank below 0.01 energy), second token (blank),
//     duration class (1), probability (the loudest tone's share of the energy), the four loudest
//     tones' ids (blank for a silent tone) and their log energies.
//   The fused Preprocessor of the 110M set outputs "encoder" [1, 512, T] and "encoder_length".
//   Decoder ("Decoder.mlmodelc", "Decoderv2.mlmodelc")  "targets" [1, 1], "target_length" [1],
//     "h_in"/"c_in" [L, 1, 640] -> "decoder" [1, 640, 1] (element 0 = the token), "h_out"/"c_out"
//     = input + 1, so a test sees how often the prediction network ran on the caller's state.
//   Joint ("JointDecision", "JointDecisionv3", "Jointerv2")  "encoder_step" [1, H, 1],
//     "decoder_step" [1, 640, 1] -> "token_id", "token_prob", "duration" ([1, 1, 1] each),
//     "top_k_ids", "top_k_logits" ([1, 1, 4]): the frame's script, except that the token becomes the
//     second token once the prediction network reports it as the last one, and blank once it reports
//     one of the frame's top-K candidates (so a held tone is one token, also when a script filter
//     chose a candidate). Tests that drive the decoder directly write such scripts into encoder arrays.
//   Vocabulary: "parakeet_vocab.json" (array) or "vocab.json" (object) with Latin and Cyrillic pieces.
//   testmodels/asr/JointWithoutLogits.mlmodelc: the v3 joint without "top_k_logits".
// With ASR_BENCH_MODELS set, the family also writes the same sets with dead layers of real size
// (1024 x 1024 encoder projection, 2 x 640 LSTM, 1664 -> 640 -> 8198 joint) into testmodels/asr-bench.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/JsonText.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::jsonString;

constexpr int tones = 8;
constexpr int frameSamples = 1280;
constexpr int passSamples = 240000;
constexpr int maxSamples = 432000;
constexpr int passFrames = (passSamples + frameSamples - 1) / frameSamples;
constexpr int maxFrames = (maxSamples + frameSamples - 1) / frameSamples;
constexpr int firstToneToken = 100;
constexpr int topK = 4;
constexpr double pi = 3.14159265358979323846;

struct Family {
    const char* repository;
    const char* decoderName;
    const char* jointName;
    int blankId;
    int hiddenSize;
    int layers;
    bool fused;
    bool objectVocabulary;
};

const Family families[] = {
    {"parakeet-tdt-0.6b-v2-coreml", "Decoder", "JointDecision", 1024, 1024, 2, false, false},
    {"parakeet-tdt-0.6b-v3-coreml", "Decoder", "JointDecisionv3", 8192, 1024, 2, false, false},
    {"parakeet-0.6b-ja-coreml", "Decoderv2", "Jointerv2", 3072, 1024, 2, false, true},
    {"parakeet-tdt-ctc-110m-coreml", "Decoder", "JointDecision", 1024, 512, 1, true, false},
};

// The pieces: a few sub-word pieces, then one word per probe tone (ids 100...107).
std::vector<std::string> pieces() {
    std::vector<std::string> out(firstToneToken + tones);
    for (int i = 0; i < firstToneToken; ++i) out[std::size_t(i)] = "▁w" + std::to_string(i);
    out[0] = "<unk>";
    out[1] = "▁he";
    out[2] = "llo";
    out[3] = "▁world";
    const char* words[tones] = {"▁alpha", "▁bravo", "▁charlie", "▁delta", "▁echo", "▁привет", "▁мир", "▁foxtrot"};
    for (int k = 0; k < tones; ++k) out[std::size_t(firstToneToken + k)] = words[k];
    return out;
}

void writeVocabulary(const std::filesystem::path& folder, bool object) {
    const auto list = pieces();
    std::string text = object ? "{" : "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) text += ",";
        if (object) text += "\"" + std::to_string(i) + "\":";
        text += jsonString(list[i]);
    }
    text += object ? "}" : "]";
    const auto file = folder / (object ? "vocab.json" : "parakeet_vocab.json");
    std::ofstream stream(file, std::ios::binary);
    stream << text;
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

std::vector<modelgen::NamedTensor> probeTensors() {
    std::vector<float> cosine(std::size_t(frameSamples) * tones), sine(std::size_t(frameSamples) * tones);
    for (int n = 0; n < frameSamples; ++n)
        for (int k = 0; k < tones; ++k) {
            const double phase = 2 * pi * (250.0 + 125.0 * k) * n / 16000.0;
            cosine[std::size_t(n) * tones + k] = float(std::cos(phase));
            sine[std::size_t(n) * tones + k] = float(std::sin(phase));
        }
    return {modelgen::NamedTensor::floats("cosine", {frameSamples, tones}, cosine),
            modelgen::NamedTensor::floats("sine", {frameSamples, tones}, sine)};
}

std::vector<float> toneTokens() {
    std::vector<float> out;
    for (int k = 0; k < tones; ++k) out.push_back(float(firstToneToken + k));
    return out;
}

void addWeights(modelgen::ModelSpec& modelSpec, uint32_t seed, const std::string& name, std::vector<int64_t> shape,
                float scale) {
    std::size_t count = 1;
    for (auto d : shape) count *= std::size_t(d);
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats(name, std::move(shape), modelgen::seededUniform(seed, count, -scale, scale)));
}

void flexibleSamples(platform::MLFeatureDescription& feature) {
    feature.multiArrayConstraint->shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, maxSamples}};
}

void flexibleFrames(platform::MLFeatureDescription& feature) {
    feature.multiArrayConstraint->shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {
        {1, 1}, {feature.multiArrayConstraint->shape[1], feature.multiArrayConstraint->shape[1]}, {1, maxFrames}};
}

// TorchScript: the probe-tone energies [tones, T] of the samples, the frame count of a sample
// count, and the frame script [H, T].
std::string melSource() {
    return R"(
def probeEnergies(self, audio: Tensor) -> Tensor:
    samples = audio.reshape([-1])
    n = samples.size(0)
    frames = (n + 1279) // 1280
    padded = torch.constant_pad_nd(samples, [0, frames * 1280 - n], 0.0)
    framed = padded.reshape([frames, 1280])
    re = torch.matmul(framed, self.cosine)
    im = torch.matmul(framed, self.sine)
    return ((re * re + im * im) / 409600.0).transpose(0, 1)
)";
}

std::string frameCountSource() {
    return R"(
def frameCount(self, length: Tensor) -> Tensor:
    return torch.div(length.reshape([1]) + 1279, 1280, rounding_mode="floor").int()
)";
}

std::string scriptSource(int hidden, int blank) {
    return R"(
def script(self, mel: Tensor) -> Tensor:
    t = mel.size(1)
    peak = torch.amax(mel, dim=0)
    loudest = torch.argmax(mel, dim=0)
    total = torch.sum(mel, dim=0)
    blank = torch.full([t], )" + std::to_string(blank) + R"(.0)
    token = torch.where(peak > 0.01, torch.index_select(self.tones, 0, loudest), blank)
    share = peak / (total + 0.000000001)
    top = torch.topk(mel, 4, dim=0)
    ids = torch.index_select(self.tones, 0, top[1].reshape([-1])).reshape([4, t])
    ids = torch.where(top[0] > 0.01, ids, blank.unsqueeze(0).expand(4, t))
    logits = torch.log(top[0] + 0.000001)
    rows = torch.cat([token.unsqueeze(0), blank.unsqueeze(0), torch.ones([1, t]), share.unsqueeze(0), ids, logits], dim=0)
    return torch.cat([rows, torch.zeros([)" + std::to_string(hidden - 12) + R"(, t])], dim=0).unsqueeze(0)
)";
}

modelgen::ModelSpec preprocessor(const Family& family, bool bench) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Preprocessor";
    modelSpec.tensors = probeTensors();
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("tones", {tones}, toneTokens()));
    flexibleSamples(modelSpec.input("audio_signal", MLMultiArrayDataType::float32, {1, passSamples}));
    modelSpec.input("audio_length", MLMultiArrayDataType::int32, {1});
    if (family.fused) {
        std::string dead;
        if (bench) {
            addWeights(modelSpec, 300, "projection", {family.hiddenSize, family.hiddenSize}, 0.03f);
            dead = " + 0.0 * torch.matmul(self.projection, encoder[0]).unsqueeze(0)";
        }
        modelSpec.source = melSource() + frameCountSource() + scriptSource(family.hiddenSize, family.blankId) + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoder = self.script(self.probeEnergies(features["audio_signal"]))
    encoder = encoder)" + dead + R"(
    return {"encoder": encoder, "encoder_length": self.frameCount(features["audio_length"])}
)";
        flexibleFrames(modelSpec.output("encoder", MLMultiArrayDataType::float32, {1, family.hiddenSize, passFrames}));
        modelSpec.output("encoder_length", MLMultiArrayDataType::int32, {1});
    } else {
        modelSpec.source = melSource() + frameCountSource() + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = self.probeEnergies(features["audio_signal"]).unsqueeze(0)
    return {"mel": mel, "mel_length": self.frameCount(features["audio_length"])}
)";
        flexibleFrames(modelSpec.output("mel", MLMultiArrayDataType::float32, {1, tones, passFrames}));
        modelSpec.output("mel_length", MLMultiArrayDataType::int32, {1});
    }
    return modelSpec;
}

modelgen::ModelSpec encoder(const Family& family, bool bench) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Encoder";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("tones", {tones}, toneTokens()));
    std::string dead;
    if (bench) {
        addWeights(modelSpec, 301, "projection", {family.hiddenSize, family.hiddenSize}, 0.03f);
        dead = " + 0.0 * torch.matmul(self.projection, encoder[0]).unsqueeze(0)";
    }
    modelSpec.source = frameCountSource() + scriptSource(family.hiddenSize, family.blankId) + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoder = self.script(features["mel"][0])
    encoder = encoder)" + dead + R"(
    return {"encoder": encoder, "encoder_length": self.frameCount(features["audio_length"])}
)";
    flexibleFrames(modelSpec.input("mel", MLMultiArrayDataType::float32, {1, tones, passFrames}));
    modelSpec.input("mel_length", MLMultiArrayDataType::int32, {1});
    modelSpec.input("audio_length", MLMultiArrayDataType::int32, {1});
    flexibleFrames(modelSpec.output("encoder", MLMultiArrayDataType::float32, {1, family.hiddenSize, passFrames}));
    modelSpec.output("encoder_length", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

modelgen::ModelSpec decoder(const Family& family, bool bench) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = family.decoderName;
    std::string dead;
    if (bench) {
        std::string params;
        uint32_t seed = 400;
        for (int layer = 0; layer < 2; ++layer) {
            const std::string p = "l" + std::to_string(layer);
            addWeights(modelSpec, seed++, p + "ih", {2560, 640}, 0.04f);
            addWeights(modelSpec, seed++, p + "hh", {2560, 640}, 0.04f);
            addWeights(modelSpec, seed++, p + "bih", {2560}, 0.02f);
            addWeights(modelSpec, seed++, p + "bhh", {2560}, 0.02f);
            for (const char* part : {"ih", "hh", "bih", "bhh"}) params += "self." + p + part + ", ";
        }
        addWeights(modelSpec, seed++, "embedding", {8198, 640}, 0.05f);
        dead = R"(
    embedded = torch.index_select(self.embedding, 0, torch.clamp(features["targets"].reshape([1]).long(), 0, 8197)).reshape([1, 1, 640])
    h0 = torch.zeros([2, 1, 640])
    out = torch.lstm(embedded, [h0, h0], [)" + params + R"(], True, 2, 0.0, False, False, True)[0]
    decoder = decoder + 0.0 * out.reshape([1, 640, 1])
)";
    }
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = features["targets"].float().reshape([1, 1, 1])
    decoder = torch.cat([token, torch.zeros([1, 639, 1])], dim=1))" + dead + R"(
    return {"decoder": decoder, "h_out": features["h_in"] + 1.0, "c_out": features["c_in"] + 1.0}
)";
    modelSpec.input("targets", MLMultiArrayDataType::int32, {1, 1});
    modelSpec.input("target_length", MLMultiArrayDataType::int32, {1});
    modelSpec.input("h_in", MLMultiArrayDataType::float32, {family.layers, 1, 640});
    modelSpec.input("c_in", MLMultiArrayDataType::float32, {family.layers, 1, 640});
    modelSpec.output("decoder", MLMultiArrayDataType::float32, {1, 640, 1});
    modelSpec.output("h_out", MLMultiArrayDataType::float32, {family.layers, 1, 640});
    modelSpec.output("c_out", MLMultiArrayDataType::float32, {family.layers, 1, 640});
    return modelSpec;
}

modelgen::ModelSpec joint(const Family& family, bool bench) {
    const std::string blank = std::to_string(family.blankId) + ".0";
    modelgen::ModelSpec modelSpec;
    modelSpec.name = family.jointName;
    std::string dead;
    if (bench) {
        addWeights(modelSpec, 500, "hidden", {1024 + 640, 640}, 0.03f);
        addWeights(modelSpec, 501, "output", {640, 8198}, 0.04f);
        dead = R"(
    both = torch.cat([torch.constant_pad_nd(e, [0, 1024 - e.size(0)], 0.0).reshape([1, 1024]), d.reshape([1, 640])], dim=1)
    logits = torch.matmul(torch.relu(torch.matmul(both, self.hidden)), self.output)
    probability = probability + 0.0 * torch.amax(logits)
)";
    }
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    e = features["encoder_step"].reshape([-1])
    d = features["decoder_step"].reshape([-1])
    candidates = e[4:8]
    heard = torch.any((candidates == d[0]) & (candidates != )" + blank + R"())
    token = torch.where(d[0] == e[0], e[1], torch.where(heard, torch.full([1], )" + blank + R"().reshape([]), e[0]))
    probability = e[3])" + dead + R"(
    return {"token_id": torch.round(token).int().reshape([1, 1, 1]),
            "token_prob": probability.reshape([1, 1, 1]),
            "duration": torch.round(e[2]).int().reshape([1, 1, 1]),
            "top_k_ids": torch.round(e[4:8]).int().reshape([1, 1, 4]),
            "top_k_logits": e[8:12].reshape([1, 1, 4])}
)";
    modelSpec.input("encoder_step", MLMultiArrayDataType::float32, {1, family.hiddenSize, 1});
    modelSpec.input("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1});
    modelSpec.output("token_id", MLMultiArrayDataType::int32, {1, 1, 1});
    modelSpec.output("token_prob", MLMultiArrayDataType::float32, {1, 1, 1});
    modelSpec.output("duration", MLMultiArrayDataType::int32, {1, 1, 1});
    modelSpec.output("top_k_ids", MLMultiArrayDataType::int32, {1, 1, topK});
    modelSpec.output("top_k_logits", MLMultiArrayDataType::float32, {1, 1, topK});
    return modelSpec;
}

void writeSets(const std::filesystem::path& root, bool bench) {
    for (const Family& family : families) {
        const std::filesystem::path folder = root / "Tidewell" / family.repository;
        const modelgen::ModelWriter set(folder);
        set.writeCompiledModel(preprocessor(family, bench));
        if (!family.fused) set.writeCompiledModel(encoder(family, bench));
        set.writeCompiledModel(decoder(family, bench));
        set.writeCompiledModel(joint(family, bench));
        writeVocabulary(folder, family.objectVocabulary);
    }
}

} // namespace

// A v3 joint that answers the top-K ids without their logits, for the decoder's pair check.
modelgen::ModelSpec jointWithoutLogits() {
    modelgen::ModelSpec modelSpec = joint(families[1], false);
    modelSpec.name = "JointWithoutLogits";
    modelSpec.description.outputDescriptionsByName.erase("top_k_logits");
    const auto at = modelSpec.source.find(",\n            \"top_k_logits\"");
    modelSpec.source.erase(at, modelSpec.source.find('}', at) - at);
    return modelSpec;
}

PARLORA_MODELGEN_FAMILY(AsrTransducer) {
    writeSets(writer.outputFolder() / "asr", false);
    modelgen::ModelWriter(writer.outputFolder() / "asr").writeCompiledModel(jointWithoutLogits());
    if (std::getenv("ASR_BENCH_MODELS")) writeSets(writer.outputFolder() / "asr-bench", true);
}
