// The encoder-decoder recogniser's model set and the Mandarin CTC set, laid out as the model
// repository holds them in testmodels/asr-encdec/Tidewell/<repository>/. Both are driven by the
// signal, so a transcription in the tests is real and deterministic.
//
// Encoder-decoder ("cohere-transcribe-03-2026-coreml/q8"):
//   cohere_encoder.mlmodelc  "input_features" float32 [1, 128, 3500], "feature_length" int32 [1]
//     -> "hidden_states" float32 [1, 438, 1280]. Column 0 of every frame is the script row, column 1
//     the feature length. The row comes from the audio's tone: the test audio holds a tone in its
//     first half and silence in its second, so after the per-bin normalisation the bins the tone
//     reaches stand near +1 early in the audio; their centroid picks row 0 (below mel bin 45, e.g.
//     440 Hz), 1 (below 95, e.g. 2 kHz) or 2 (above, e.g. 6 kHz); no such bin picks row 3 (silence).
//   cohere_decoder_cache_external_v2.mlmodelc  "input_id", "position_id" int32 [1, 1],
//     "encoder_hidden_states" [1, 438, 1280], "cross_attention_mask" float16 [1, 1, 1, 438],
//     "attention_mask" float16 [1, 1, 1, 108], "k_cache_L"/"v_cache_L" float16 [1, 8, 108, 128]
//     (L = 0...7) -> "logits" float16 [1, 1, 16384], "k_cache_L_out"/"v_cache_L_out". At position p
//     it writes p + 1 + 200 L into slot p of k_cache_L and (token mod 256) + 256 L into slot p of
//     v_cache_L, and checks that every earlier slot holds what the earlier calls wrote (caches handed
//     on, not copied or swapped), that later slots are zero, both masks, and the token fed (the
//     prompt with one language token twice, then what it emitted). Any mismatch makes the logits
//     peak at the "broken" token 16383; otherwise from p = 11 on they peak at the script row's next
//     token. Rows: "▁Hello ▁world" then 3; the bytes of U+4F60, "▁world", "<|nospeech|>" then 3;
//     an endless cycle of "▁Hello ▁world"; 3 at once.
//   cohere_decoder_cache_external.mlmodelc: the first generation, whose "attention_mask" grows
//     ([1, 1, 1, p + 1], a range up to 108) and is all zero.
//   vocab.json: decimal ids to pieces, with "▁Hello", "▁world", "<0xE4>", "<0xBD>", "<0xA0>" and "<|…|>".
// Beside the repository, testmodels/asr-encdec/cohere-float32-cache/ holds a v2 decoder whose
// caches and masks are float32, and testmodels/asr-encdec/cohere-no-cache/ one without "k_cache_0".
// With ASR_BENCH_MODELS set, testmodels/asr-encdec-bench/ holds a v2 decoder that also runs a real
// 1024 -> 16384 logits layer over a 1024-value state each step.
//
// Mandarin CTC ("parakeet-ctc-0.6b-zh-cn-coreml"):
//   Preprocessor.mlmodelc  "audio_signal" float32 [1, 240000], "audio_length" int32 [1] -> "mel"
//     float32 [1, 80, 1501] (rows 0...7: the energy of each 160-sample hop at the probe tones
//     400 + 300 k Hz; zero past "audio_length"), "mel_length" int32 [1] = audio_length / 160 + 1.
//   Encoder-v2-int8.mlmodelc and Encoder-v1-fp32.mlmodelc  "audio_signal" (the mel), "length"
//     -> "encoder_output" float32 [1, 1024, 188]: eight hops summed per frame (rows 0...7) and
//     row 8 = 1 for frames inside the mel length.
//   Decoder.mlmodelc  "encoder_output" -> "ctc_logits" float32 [1, 188, 7001]: each frame peaks at
//     its loudest tone's token (ids 100...107), at blank 7000 in silence and past the length.
//   vocab.json: an object from decimal ids to pieces; tones 0...3 are "▁你好", "世界", "▁谢谢", "再见".

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::writeText;

// MARK: encoder-decoder

constexpr int melBins = 128;
constexpr int melFrames = 3500;
constexpr int encoderFrames = 438;
constexpr int encoderWidth = 1280;
constexpr int layers = 8;
constexpr int heads = 8;
constexpr int cacheLength = 108;
constexpr int headDim = 128;
constexpr int vocabSize = 16384;
constexpr int brokenToken = 16383;
constexpr int helloToken = 100;
constexpr int worldToken = 101;
constexpr int noSpeechToken = 102;
constexpr int byteE4 = 200;
constexpr int byteBD = 201;
constexpr int byteA0 = 202;

std::string cohereVocabulary() {
    std::string text = "{";
    auto add = [&](int id, const std::string& piece) {
        if (text.size() > 1) text += ",";
        text += "\"" + std::to_string(id) + "\":\"" + piece + "\"";
    };
    add(0, "<unk>");
    add(1, "<|nospeech|>");
    add(3, "<|endoftext|>");
    add(7, "<|startoftranscript|>");
    add(62, "<|en|>");
    add(helloToken, "▁Hello");
    add(worldToken, "▁world");
    add(noSpeechToken, "<|nospeech|>");
    add(byteE4, "<0xE4>");
    add(byteBD, "<0xBD>");
    add(byteA0, "<0xA0>");
    add(brokenToken, "▁BROKEN");
    return text + "}";
}

// Four script rows of 108 tokens: what the decoder emits from position 11 on.
std::vector<float> scriptRows() {
    std::vector<float> rows(4 * cacheLength, 3.0f);
    auto row = [&](int r) { return rows.begin() + r * cacheLength; };
    const std::vector<float> hello{helloToken, worldToken};
    std::copy(hello.begin(), hello.end(), row(0));
    const std::vector<float> bytes{byteE4, byteBD, byteA0, worldToken, noSpeechToken};
    std::copy(bytes.begin(), bytes.end(), row(1));
    for (int i = 0; i < cacheLength; ++i) rows[std::size_t(2 * cacheLength + i)] = i % 2 ? worldToken : helloToken;
    return rows;
}

modelgen::ModelSpec cohereEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "cohere_encoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["input_features"][0]
    length = int(features["feature_length"].reshape([-1])[0])
    n = min(max(length, 0), 3500)
    lo = n // 8
    hi = min(max(n // 4, lo + 1), 3500)
    early = torch.mean(x[:, lo:hi], dim=1)
    weight = torch.relu(early - 0.5)
    total = float(torch.sum(weight))
    row = 3.0
    if total > 0.000001:
        centroid = float(torch.sum(weight * torch.arange(128).float())) / total
        row = 0.0
        if centroid >= 45.0:
            row = 1.0
        if centroid >= 95.0:
            row = 2.0
    hidden = torch.zeros([1, 438, 1280])
    hidden[0, :, 0] = row
    hidden[0, :, 1] = float(length)
    return {"hidden_states": hidden}
)";
    modelSpec.input("input_features", MLMultiArrayDataType::float32, {1, melBins, melFrames});
    modelSpec.input("feature_length", MLMultiArrayDataType::int32, {1});
    modelSpec.output("hidden_states", MLMultiArrayDataType::float32, {1, encoderFrames, encoderWidth});
    return modelSpec;
}

struct DecoderOptions {
    std::string name = "cohere_decoder_cache_external_v2";
    bool growingMask = false;
    MLMultiArrayDataType cacheType = MLMultiArrayDataType::float16;
    bool withoutFirstCache = false;
    bool benchLayer = false;
};

modelgen::ModelSpec cohereDecoder(const DecoderOptions& options) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = options.name;
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("script", {4, cacheLength}, scriptRows()));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats(
        "prompt", {12}, {10, 20, 13764, 7, 4, 16, 0, 0, 5, 9, 11, 13}));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats(
        "languages", {14}, {62, 69, 76, 169, 97, 149, 60, 148, 77, 28, 98, 50, 194, 110}));
    std::string bench;
    if (options.benchLayer) {
        // A real output projection: a 1024-value state read from the caches, through 1024 x 16384.
        modelSpec.tensors.push_back(modelgen::NamedTensor::floats(
            "projection", {1024, vocabSize}, modelgen::seededUniform(7, std::size_t(1024) * vocabSize, -0.001f, 0.001f)));
        bench = R"(
    state = features["k_cache_7"][0, :, position, :].reshape([1, 1024]) * 0.0
    logits = logits + torch.matmul(state, self.projection).reshape([16384])
)";
    }
    const std::string firstLayer = options.withoutFirstCache ? "1" : "0";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    position = int(features["position_id"].reshape([-1])[0])
    token = int(features["input_id"].reshape([-1])[0])
    hidden = features["encoder_hidden_states"]
    row = int(hidden[0, 0, 0])
    featureLength = int(hidden[0, 0, 1])
    frames = hidden.size(1)
    ok = position >= 0 and position < 108 and row >= 0 and row < 4
    row = min(max(row, 0), 3)
    position = min(max(position, 0), 107)
    # the encoder's valid length and the cross-attention mask it implies
    valid = max(1, min((featureLength * 438 + 3499) // 3500, frames))
    cross = features["cross_attention_mask"].reshape([-1])
    expectedCross = torch.full([frames], -10000.0).masked_fill(torch.arange(frames) < valid, 0.0)
    if cross.size(0) != frames or not bool(torch.equal(cross, expectedCross)):
        ok = False
    selfMask = features["attention_mask"].reshape([-1])
)" + (options.growingMask ? std::string(R"(
    if selfMask.size(0) != position + 1 or bool(torch.any(selfMask != 0.0)):
        ok = False
)")
                          : std::string(R"(
    expectedSelf = torch.full([108], -10000.0).masked_fill(torch.arange(108) <= position, 0.0)
    if selfMask.size(0) != 108 or not bool(torch.equal(selfMask, expectedSelf)):
        ok = False
)")) + R"(
    # the tokens the pipeline must feed: the prompt with one language token twice, then the script
    language = token
    if position > 6:
        language = int(features["v_cache_)" + firstLayer + R"("][0, 0, 6, 0]) - 256 * )" + firstLayer + R"(
    if position >= 6 and not bool(torch.any(self.languages == float(language))):
        ok = False
    expected = torch.cat([self.prompt, self.script[row, 0:96]])
    expected[6] = float(language)
    expected[7] = float(language)
    if int(expected[position]) != token:
        ok = False
    # The bench decoder skips the cache checks, so its cost is the same at every position.
    checkCaches = )" + std::string(options.benchLayer ? "False" : "True") + R"(
    slots = torch.arange(108)
    earlier = (slots < position).float().reshape([1, 1, 108, 1])
    outputs: Dict[str, Tensor] = {}
    for layer in range()" + firstLayer + R"(, 8):
        k = features["k_cache_" + str(layer)]
        v = features["v_cache_" + str(layer)]
        keyMarks = (slots.float() + 1.0 + 200.0 * layer).reshape([1, 1, 108, 1])
        valueMarks = (torch.remainder(expected, 256.0) + 256.0 * layer).reshape([1, 1, 108, 1])
        if checkCaches and not bool(torch.equal(k, (keyMarks * earlier).expand(1, 8, 108, 128))):
            ok = False
        if checkCaches and not bool(torch.equal(v, (valueMarks * earlier).expand(1, 8, 108, 128))):
            ok = False
        kOut = k.clone()
        vOut = v.clone()
        kOut[:, :, position, :] = float(position + 1 + 200 * layer)
        vOut[:, :, position, :] = float(token % 256 + 256 * layer)
        outputs["k_cache_" + str(layer) + "_out"] = kOut
        outputs["v_cache_" + str(layer) + "_out"] = vOut
    target = 0
    if position >= 11:
        target = int(self.script[row, position - 11])
    if not ok:
        target = 16383
    logits = torch.zeros([16384])
    logits[target] = 10.0
)" + bench + R"(
    outputs["logits"] = logits.reshape([1, 1, 16384])
    return outputs
)";
    modelSpec.input("input_id", MLMultiArrayDataType::int32, {1, 1});
    modelSpec.input("position_id", MLMultiArrayDataType::int32, {1, 1});
    modelSpec.input("encoder_hidden_states", MLMultiArrayDataType::float32, {1, encoderFrames, encoderWidth});
    modelSpec.input("cross_attention_mask", options.cacheType, {1, 1, 1, encoderFrames});
    if (options.growingMask) {
        auto& mask = modelSpec.input("attention_mask", options.cacheType, {1, 1, 1, 1});
        mask.multiArrayConstraint->shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::range;
        mask.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 1}, {1, 1}, {1, cacheLength}};
    } else {
        modelSpec.input("attention_mask", options.cacheType, {1, 1, 1, cacheLength});
    }
    for (int layer = options.withoutFirstCache ? 1 : 0; layer < layers; ++layer) {
        for (const char* kind : {"k_cache_", "v_cache_"}) {
            const std::string name = kind + std::to_string(layer);
            modelSpec.input(name, options.cacheType, {1, heads, cacheLength, headDim});
            modelSpec.output(name + "_out", options.cacheType, {1, heads, cacheLength, headDim});
        }
    }
    modelSpec.output("logits", MLMultiArrayDataType::float16, {1, 1, vocabSize});
    return modelSpec;
}

void writeCohere(const std::filesystem::path& root) {
    const auto repository = root / "Tidewell" / "cohere-transcribe-03-2026-coreml" / "q8";
    const modelgen::ModelWriter set(repository);
    set.writeCompiledModel(cohereEncoder());
    set.writeCompiledModel(cohereDecoder({}));
    DecoderOptions v1;
    v1.name = "cohere_decoder_cache_external";
    v1.growingMask = true;
    set.writeCompiledModel(cohereDecoder(v1));
    writeText(repository / "vocab.json", cohereVocabulary());

    DecoderOptions wide;
    wide.cacheType = MLMultiArrayDataType::float32;
    modelgen::ModelWriter(root / "cohere-float32-cache").writeCompiledModel(cohereDecoder(wide));
    DecoderOptions missing;
    missing.withoutFirstCache = true;
    modelgen::ModelWriter(root / "cohere-no-cache").writeCompiledModel(cohereDecoder(missing));
}

// MARK: Mandarin CTC

constexpr int zhSamples = 240000;
constexpr int hop = 160;
constexpr int zhMelFrames = zhSamples / hop + 1; // 1501
constexpr int zhMelRows = 80;
constexpr int zhFrames = 188;
constexpr int zhWidth = 1024;
constexpr int zhTones = 8;
constexpr int zhClasses = 7001;
constexpr int zhFirstToneToken = 100;

std::vector<modelgen::NamedTensor> zhProbes() {
    // 400 + 300 k Hz: whole cycles in one 160-sample hop, so the probes are orthogonal.
    std::vector<float> cosine(std::size_t(hop) * zhTones), sine(std::size_t(hop) * zhTones);
    constexpr double pi = 3.14159265358979323846;
    for (int n = 0; n < hop; ++n)
        for (int k = 0; k < zhTones; ++k) {
            const double phase = 2 * pi * (400.0 + 300.0 * k) * n / 16000.0;
            cosine[std::size_t(n) * zhTones + k] = float(std::cos(phase));
            sine[std::size_t(n) * zhTones + k] = float(std::sin(phase));
        }
    return {modelgen::NamedTensor::floats("cosine", {hop, zhTones}, cosine),
            modelgen::NamedTensor::floats("sine", {hop, zhTones}, sine)};
}

modelgen::ModelSpec zhPreprocessor() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Preprocessor";
    modelSpec.tensors = zhProbes();
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    samples = features["audio_signal"].reshape([-1])
    length = int(features["audio_length"].reshape([-1])[0])
    length = min(max(length, 0), 240000)
    padded = torch.constant_pad_nd(samples, [0, 1501 * 160 - samples.size(0)], 0.0)
    framed = padded.reshape([1501, 160])
    re = torch.matmul(framed, self.cosine)
    im = torch.matmul(framed, self.sine)
    energy = ((re * re + im * im) / 6400.0).transpose(0, 1)
    melLength = length // 160 + 1
    inside = (torch.arange(1501) < length // 160).float().unsqueeze(0)
    mel = torch.zeros([1, 80, 1501])
    mel[0, 0:8, :] = energy * inside
    return {"mel": mel, "mel_length": torch.tensor([melLength]).int()}
)";
    modelSpec.input("audio_signal", MLMultiArrayDataType::float32, {1, zhSamples});
    modelSpec.input("audio_length", MLMultiArrayDataType::int32, {1});
    modelSpec.output("mel", MLMultiArrayDataType::float32, {1, zhMelRows, zhMelFrames});
    modelSpec.output("mel_length", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

modelgen::ModelSpec zhEncoder(const std::string& name) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = name;
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = features["audio_signal"][0, 0:8, :]
    melLength = int(features["length"].reshape([-1])[0])
    padded = torch.constant_pad_nd(mel, [0, 188 * 8 - mel.size(1)], 0.0)
    grouped = torch.sum(padded.reshape([8, 188, 8]), dim=2)
    frames = (max(melLength - 1, 0) + 7) // 8
    out = torch.zeros([1, 1024, 188])
    out[0, 0:8, :] = grouped
    out[0, 8, :] = (torch.arange(188) < frames).float()
    return {"encoder_output": out}
)";
    modelSpec.input("audio_signal", MLMultiArrayDataType::float32, {1, zhMelRows, zhMelFrames});
    modelSpec.input("length", MLMultiArrayDataType::int32, {1});
    modelSpec.output("encoder_output", MLMultiArrayDataType::float32, {1, zhWidth, zhFrames});
    return modelSpec;
}

modelgen::ModelSpec zhDecoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Decoder";
    std::vector<float> tokens;
    for (int k = 0; k < zhTones; ++k) tokens.push_back(float(zhFirstToneToken + k));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("tokens", {zhTones}, tokens));
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoded = features["encoder_output"][0]
    energy = encoded[0:8, :]
    inside = encoded[8, :] > 0.5
    peak = torch.amax(energy, dim=0)
    loudest = torch.index_select(self.tokens, 0, torch.argmax(energy, dim=0)).long()
    voiced = inside & (peak > 0.5)
    target = torch.where(voiced, loudest, torch.full([188], 7000).long())
    logits = torch.full([188, 7001], -5.0)
    logits.scatter_(1, target.unsqueeze(1), 5.0)
    return {"ctc_logits": logits.unsqueeze(0)}
)";
    modelSpec.input("encoder_output", MLMultiArrayDataType::float32, {1, zhWidth, zhFrames});
    modelSpec.output("ctc_logits", MLMultiArrayDataType::float32, {1, zhFrames, zhClasses});
    return modelSpec;
}

std::string zhVocabulary() {
    const char* tonePieces[zhTones] = {"▁你好", "世界", "▁谢谢", "再见", "▁早上", "好", "▁晚安", "吧"};
    std::string text = "{\"0\":\"<unk>\",\"1\":\"▁\"";
    for (int k = 0; k < zhTones; ++k)
        text += ",\"" + std::to_string(zhFirstToneToken + k) + "\":\"" + tonePieces[k] + "\"";
    return text + "}";
}

void writeMandarin(const std::filesystem::path& root) {
    const auto repository = root / "Tidewell" / "parakeet-ctc-0.6b-zh-cn-coreml";
    const modelgen::ModelWriter set(repository);
    set.writeCompiledModel(zhPreprocessor());
    set.writeCompiledModel(zhEncoder("Encoder-v2-int8"));
    set.writeCompiledModel(zhEncoder("Encoder-v1-fp32"));
    set.writeCompiledModel(zhDecoder());
    writeText(repository / "vocab.json", zhVocabulary());
}

} // namespace

PARLORA_MODELGEN_FAMILY(AsrEncoderDecoder) {
    writeCohere(writer.outputFolder() / "asr-encdec");
    writeMandarin(writer.outputFolder() / "asr-encdec");
    if (std::getenv("ASR_BENCH_MODELS")) {
        DecoderOptions bench;
        bench.benchLayer = true;
        modelgen::ModelWriter(writer.outputFolder() / "asr-encdec-bench").writeCompiledModel(cohereDecoder(bench));
    }
}
