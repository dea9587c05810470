// The CTC model pair of vocabulary boosting, laid out as the model repository holds it, in
// testmodels/ctc/Tidewell/parakeet-ctc-110m-coreml/ (a root of its own, so the recogniser's
// repository tests never see it). The pair is driven by the signal, so the
// log-probabilities in the tests are real and a test can write audio that spells any term:
//   MelSpectrogram.mlmodelc  "audio" float32 [1, 240000], "audio_length" int32 [1]
//     -> "melspectrogram_features" float32 [1, 64, 188]: the energy of each 1280-sample frame at 64
//     probe tones (250 + 62.5 k Hz, k = 0...63; a full-scale tone gives 1), samples at or past
//     "audio_length" counted as silence; "mel_length" int32 [1] = ceil(audio_length / 1280).
//   AudioEncoder.mlmodelc  "melspectrogram_features" [1, 64, 188] (also [1, 64, 188, 1]),
//     "mel_length" int32 [1], "input_1" float16 [1, 1, 1, 1]
//     -> "ctc_head_raw_output" float32 [1, 188, 1025]: per frame the logit 10 x input_1 at the token
//     of the loudest tone (tone k stands for token 3 + 16 k), or at the blank 1024 when the frame is
//     silent (energy 0.01 or less) or at or past "mel_length"; every other logit is 0.
//   vocab.json  ids 0...1023 -> pieces; "tokenizer.json"  a BPE model over the same 1024 pieces with
//     20 merges and the added token "<unk>" (id 0). The 64 tone pieces are "▁", "a"..."z", the 20
//     merge results, "0"..."9", "'", "-" and five accented letters, so every lower-case ASCII word
//     encodes to tone pieces only.
// Copies in testmodels/ctc-copies/ for the feature rules of the spotter:
//   MelSpectrogramRank1 ("audio" [240000]), MelSpectrogramHalf ("audio" float16),
//   MelSpectrogramNoLength (no "mel_length"), MelSpectrogramRank4 (features [1, 64, 188, 1]),
//   AudioEncoderProbabilities ("ctc_head_output" [1, 1025, 1, 188], the softmax of the logits),
//   AudioEncoderBothHeads (the raw head and a "ctc_head_output" of zeros),
//   AudioEncoderRank2 ("ctc_head_raw_output" [188, 1025]).

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/JsonText.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::jsonString;

constexpr int tones = 64;
constexpr int frameSamples = 1280;
constexpr int passSamples = 240000;
constexpr int passFrames = (passSamples + frameSamples - 1) / frameSamples; // 188
constexpr int vocabularySize = 1024;
constexpr int blankId = 1024;
constexpr double pi = 3.14159265358979323846;

int toneToken(int tone) { return 3 + 16 * tone; }

// "left right" merges in rank order; their results are tone pieces.
const std::vector<std::pair<std::string, std::string>>& merges() {
    static const std::vector<std::pair<std::string, std::string>> list = {
        {"▁", "k"}, {"▁k", "u"}, {"b", "e"},  {"be", "r"}, {"n", "e"},  {"ne", "t"},  {"e", "s"},
        {"▁", "t"}, {"▁t", "h"}, {"▁th", "e"}, {"▁", "c"}, {"▁c", "l"}, {"u", "s"},  {"us", "t"},
        {"e", "r"}, {"▁", "h"}, {"▁h", "e"},  {"l", "l"},  {"ll", "o"}, {"▁", "w"},
    };
    return list;
}

std::vector<std::string> tonePieces() {
    std::vector<std::string> out{"▁"};
    for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
    for (const auto& [left, right] : merges()) out.push_back(left + right);
    for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
    for (const char* piece : {"'", "-", "é", "ü", "ö", "ä", "ß"}) out.emplace_back(piece);
    if (out.size() != tones) throw std::logic_error("AsrCtc: the tone table must hold 64 pieces");
    return out;
}

std::vector<std::string> pieces() {
    std::vector<std::string> out(vocabularySize);
    for (int id = 0; id < vocabularySize; ++id) out[std::size_t(id)] = "▁f" + std::to_string(id);
    out[0] = "<unk>";
    const auto toneList = tonePieces();
    for (int k = 0; k < tones; ++k) out[std::size_t(toneToken(k))] = toneList[std::size_t(k)];
    return out;
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream stream(file, std::ios::binary);
    stream << text;
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

void writeVocabularies(const std::filesystem::path& folder) {
    const auto list = pieces();
    std::string vocab = "{", model = "{";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) vocab += ",", model += ",";
        vocab += "\"" + std::to_string(i) + "\":" + jsonString(list[i]);
        model += jsonString(list[i]) + ":" + std::to_string(i);
    }
    vocab += "}";
    model += "}";
    std::string mergeList = "[";
    for (std::size_t i = 0; i < merges().size(); ++i) {
        if (i) mergeList += ",";
        mergeList += jsonString(merges()[i].first + " " + merges()[i].second);
    }
    mergeList += "]";
    writeFile(folder / "vocab.json", vocab);
    writeFile(folder / "tokenizer.json",
              R"({"version":"1.0","added_tokens":[{"id":0,"content":"<unk>","special":true}],)"
              R"("model":{"type":"BPE","unk_token":"<unk>","vocab":)" +
                  model + R"(,"merges":)" + mergeList + "}}");
}

std::vector<modelgen::NamedTensor> probeTensors() {
    std::vector<float> cosine(std::size_t(frameSamples) * tones), sine(std::size_t(frameSamples) * tones);
    for (int n = 0; n < frameSamples; ++n)
        for (int k = 0; k < tones; ++k) {
            const double phase = 2 * pi * (250.0 + 62.5 * k) * n / 16000.0;
            cosine[std::size_t(n) * tones + k] = float(std::cos(phase));
            sine[std::size_t(n) * tones + k] = float(std::sin(phase));
        }
    return {modelgen::NamedTensor::floats("cosine", {frameSamples, tones}, cosine),
            modelgen::NamedTensor::floats("sine", {frameSamples, tones}, sine)};
}

struct MelOptions {
    const char* name = "MelSpectrogram";
    bool rank1Audio = false;
    bool halfAudio = false;
    bool melLength = true;
    bool rank4 = false;
};

modelgen::ModelSpec melSpectrogram(const MelOptions& options) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = options.name;
    modelSpec.tensors = probeTensors();
    const std::string features = options.rank4 ? "energy.unsqueeze(0).unsqueeze(3)" : "energy.unsqueeze(0)";
    const std::string length = options.melLength
                                   ? R"(, "mel_length": torch.div(valid.reshape([1]) + 1279, 1280, rounding_mode="floor").int())"
                                   : "";
    // 409600 = (1280 / 2)^2: a full-scale tone filling a frame has energy 1.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    samples = features["audio"].reshape([-1])
    n = samples.size(0)
    valid = features["audio_length"].reshape([1]).long()
    samples = torch.where(torch.arange(n) < valid, samples, torch.zeros_like(samples))
    frames = (n + 1279) // 1280
    framed = torch.constant_pad_nd(samples, [0, frames * 1280 - n], 0.0).reshape([frames, 1280])
    re = torch.matmul(framed, self.cosine)
    im = torch.matmul(framed, self.sine)
    energy = ((re * re + im * im) / 409600.0).transpose(0, 1)
    return {"melspectrogram_features": )" + features + length + R"(}
)";
    modelSpec.input("audio", options.halfAudio ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32,
                    options.rank1Audio ? std::vector<int64_t>{passSamples} : std::vector<int64_t>{1, passSamples});
    modelSpec.input("audio_length", MLMultiArrayDataType::int32, {1});
    modelSpec.output("melspectrogram_features", MLMultiArrayDataType::float32,
                     options.rank4 ? std::vector<int64_t>{1, tones, passFrames, 1}
                                   : std::vector<int64_t>{1, tones, passFrames});
    if (options.melLength) modelSpec.output("mel_length", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

enum class Head { raw, probabilities, both, rank2 };

modelgen::ModelSpec audioEncoder(const char* name, Head head) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = name;
    std::vector<float> table;
    for (int k = 0; k < tones; ++k) table.push_back(float(toneToken(k)));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("table", {tones}, table));
    std::string outputs;
    switch (head) {
    case Head::raw: outputs = R"({"ctc_head_raw_output": logits.unsqueeze(0)})"; break;
    case Head::probabilities:
        outputs = R"({"ctc_head_output": torch.softmax(logits, 1).transpose(0, 1).reshape([1, 1025, 1, t])})";
        break;
    case Head::both:
        outputs = R"({"ctc_head_raw_output": logits.unsqueeze(0), "ctc_head_output": torch.zeros([1, 1025, 1, t])})";
        break;
    case Head::rank2: outputs = R"({"ctc_head_raw_output": logits})"; break;
    }
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = features["melspectrogram_features"].reshape([64, -1])
    t = mel.size(1)
    inside = torch.arange(t) < features["mel_length"].reshape([1]).long()
    peak = torch.amax(mel, dim=0)
    token = torch.index_select(self.table, 0, torch.argmax(mel, dim=0))
    token = torch.where((peak > 0.01) & inside, token, torch.full([t], )" + std::to_string(blankId) + R"(.0))
    height = 10.0 * features["input_1"].reshape([1])
    logits = torch.zeros([t, 1025]).scatter(1, token.long().unsqueeze(1), 1.0) * height
    return )" + outputs + R"(
)";
    auto& mel = modelSpec.input("melspectrogram_features", MLMultiArrayDataType::float32, {1, tones, passFrames});
    mel.multiArrayConstraint->shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::enumerated;
    mel.multiArrayConstraint->shapeConstraint.enumeratedShapes = {{1, tones, passFrames}, {1, tones, passFrames, 1}};
    modelSpec.input("mel_length", MLMultiArrayDataType::int32, {1});
    modelSpec.input("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1});
    if (head == Head::raw || head == Head::both)
        modelSpec.output("ctc_head_raw_output", MLMultiArrayDataType::float32, {1, passFrames, blankId + 1});
    if (head == Head::probabilities || head == Head::both)
        modelSpec.output("ctc_head_output", MLMultiArrayDataType::float32, {1, blankId + 1, 1, passFrames});
    if (head == Head::rank2) modelSpec.output("ctc_head_raw_output", MLMultiArrayDataType::float32, {passFrames, blankId + 1});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(AsrCtc) {
    const auto folder = writer.outputFolder() / "ctc" / "Tidewell" / "parakeet-ctc-110m-coreml";
    const modelgen::ModelWriter pair(folder);
    pair.writeCompiledModel(melSpectrogram({}));
    pair.writeCompiledModel(audioEncoder("AudioEncoder", Head::raw));
    writeVocabularies(folder);

    const modelgen::ModelWriter copies(writer.outputFolder() / "ctc-copies");
    copies.writeCompiledModel(melSpectrogram({.name = "MelSpectrogramRank1", .rank1Audio = true}));
    copies.writeCompiledModel(melSpectrogram({.name = "MelSpectrogramHalf", .halfAudio = true}));
    copies.writeCompiledModel(melSpectrogram({.name = "MelSpectrogramNoLength", .melLength = false}));
    copies.writeCompiledModel(melSpectrogram({.name = "MelSpectrogramRank4", .rank4 = true}));
    copies.writeCompiledModel(audioEncoder("AudioEncoderProbabilities", Head::probabilities));
    copies.writeCompiledModel(audioEncoder("AudioEncoderBothHeads", Head::both));
    copies.writeCompiledModel(audioEncoder("AudioEncoderRank2", Head::rank2));
}
