#include "conversion/whisper/WhisperCheckpointConversion.h"

#include "conversion/common/FolderPlacement.h"
#include "conversion/whisper/MelFilterBank.h"
#include "conversion/common/ModelFileWriter.h"

#include "engine/core/BPETokenizer.h"
#include "platform/ml/CompiledModelFormat.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/RowProducts.h"
#include "platform/ml/WidenedProducts.h"

#include <nlohmann/json.hpp>
#include <torch/csrc/jit/frontend/resolver.h>
#include <torch/csrc/jit/frontend/sugared_value.h>
#include <torch/script.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace convertwhisper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MLMultiArrayDataType;

constexpr int64_t encoderFrames = 1500;
constexpr int64_t melFrames = 3000;
constexpr int64_t windowSamples = 480000;
// Cache positions of the decoder: the engine decodes at most 224 tokens per window.
constexpr int64_t cachePositions = 224;

struct WhisperShape {
    int64_t melBins = 80, width = 0, encoderLayers = 0, decoderLayers = 0, encoderHeads = 0, decoderHeads = 0;
    int64_t encoderFeedForward = 0, decoderFeedForward = 0, vocabulary = 0, targetPositions = 448;
    std::vector<std::pair<int64_t, int64_t>> alignmentHeads; // (decoder layer, head)
};

// Configuration files are a few kilobytes; a larger one is no checkpoint's.
constexpr std::uintmax_t maxConfigBytes = 16ull << 20;

json readJson(const fs::path& path) {
    std::error_code sizeError;
    const auto bytes = fs::file_size(path, sizeError);
    if (sizeError) throw CheckpointError(path.string() + ": cannot read (" + sizeError.message() + ")");
    if (bytes > maxConfigBytes) throw CheckpointError(path.string() + ": " + std::to_string(bytes) + " bytes, too large for a configuration");
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw CheckpointError(path.string() + ": cannot read");
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    try {
        // Bounded: the keys read below copy values, and a copy of a deeply nested one overflows the stack.
        return platform::boundedjson::parse(text);
    } catch (const json::exception& error) {
        throw CheckpointError(path.string() + ": not JSON (" + error.what() + ")");
    }
}

int64_t positiveKey(const json& config, const fs::path& path, const char* key, std::optional<int64_t> fallback = {}) {
    if (!config.contains(key)) {
        if (fallback) return *fallback;
        throw CheckpointError(path.string() + ": \"" + key + "\" is missing");
    }
    const auto& value = config[key];
    if (!value.is_number_integer() || value.get<int64_t>() <= 0)
        throw CheckpointError(path.string() + ": \"" + key + "\" must be a positive whole number");
    return value.get<int64_t>();
}

WhisperShape readShape(const fs::path& checkpoint) {
    const fs::path path = checkpoint / "config.json";
    const json config = readJson(path);
    if (!config.is_object()) throw CheckpointError(path.string() + ": not a JSON object");
    WhisperShape shape;
    shape.melBins = positiveKey(config, path, "num_mel_bins", 80);
    if (shape.melBins != 80 && shape.melBins != 128)
        throw CheckpointError(path.string() + ": \"num_mel_bins\" is " + std::to_string(shape.melBins) + "; Whisper uses 80 or 128");
    shape.width = positiveKey(config, path, "d_model");
    shape.encoderLayers = positiveKey(config, path, "encoder_layers");
    shape.decoderLayers = positiveKey(config, path, "decoder_layers");
    shape.encoderHeads = positiveKey(config, path, "encoder_attention_heads");
    shape.decoderHeads = positiveKey(config, path, "decoder_attention_heads");
    shape.encoderFeedForward = positiveKey(config, path, "encoder_ffn_dim");
    shape.decoderFeedForward = positiveKey(config, path, "decoder_ffn_dim");
    shape.vocabulary = positiveKey(config, path, "vocab_size");
    shape.targetPositions = positiveKey(config, path, "max_target_positions", 448);
    if (positiveKey(config, path, "max_source_positions", encoderFrames) != encoderFrames)
        throw CheckpointError(path.string() + ": \"max_source_positions\" must be 1500 (30 s windows)");
    if (shape.width % shape.encoderHeads || shape.width % shape.decoderHeads)
        throw CheckpointError(path.string() + ": \"d_model\" is not divisible by the attention heads");
    if (shape.targetPositions < cachePositions)
        throw CheckpointError(path.string() + ": \"max_target_positions\" is below " + std::to_string(cachePositions));

    const fs::path generation = checkpoint / "generation_config.json";
    if (fs::is_regular_file(generation)) {
        const json generationConfig = readJson(generation);
        if (generationConfig.is_object() && generationConfig.contains("alignment_heads")) {
            const auto& heads = generationConfig["alignment_heads"];
            if (!heads.is_array()) throw CheckpointError(generation.string() + ": \"alignment_heads\" is not a list");
            for (const auto& head : heads) {
                if (!head.is_array() || head.size() != 2 || !head[0].is_number_integer() || !head[1].is_number_integer() ||
                    head[0].get<int64_t>() < 0 || head[0].get<int64_t>() >= shape.decoderLayers || head[1].get<int64_t>() < 0 ||
                    head[1].get<int64_t>() >= shape.decoderHeads)
                    throw CheckpointError(generation.string() + ": \"alignment_heads\" holds " + head.dump() +
                                          ", not a [layer, head] of this decoder");
                shape.alignmentHeads.emplace_back(head[0].get<int64_t>(), head[1].get<int64_t>());
            }
        }
    }
    return shape;
}

// How a weight is kept in the model written.
enum class Precision {
    float32,
    // float16 when the checkpoint stores it so (exact, half the memory and the file), else float32.
    // The model's script widens such a weight where it uses it.
    asStoredHalf,
    // float16 when float16 holds every value exactly: a float16 checkpoint's, and a float32 one's widened
    // from float16, as the published float32 Whisper checkpoints are. Same numbers, half the memory.
    halfWhereExact,
};

// Copies `stored` into the float16 `destination` and tells whether every value came through
// unchanged. In slices widened back into one buffer (16 MB), so that the check never holds a float32
// copy of a whole embedding; smaller slices spent more time starting threads than converting.
bool copiedExactlyIntoHalf(const at::Tensor& stored, const at::Tensor& destination) {
    const at::Tensor from = stored.reshape({-1});
    const at::Tensor to = destination.view({-1});
    const int64_t slice = std::min(from.numel(), int64_t{1} << 22);
    at::Tensor back = at::empty({slice}, at::TensorOptions().dtype(at::kFloat));
    for (int64_t start = 0; start < from.numel(); start += slice) {
        const int64_t length = std::min(slice, from.numel() - start);
        const at::Tensor part = from.narrow(0, start, length);
        at::Tensor half = to.narrow(0, start, length);
        half.copy_(part);
        at::Tensor widened = back.narrow(0, 0, length);
        widened.copy_(half);
        if (!widened.equal(part.to(at::kFloat))) return false;
    }
    return true;
}

// Reads checkpoint tensors by their published names (with or without the "model." prefix), one at a
// time straight into the buffer that keeps it, giving the mapped pages back afterwards.
// Progress counts the checkpoint's bytes twice: once read, once written with their model.
class Weights {
public:
    Weights(const fs::path& file, const WhisperConverter::Options& options) : file_(file), options_(options) {
        prefix_ = file_.contains("model.decoder.embed_tokens.weight") ? "model." : "";
        totalBytes_ = std::max<uint64_t>(1, 2 * file_.dataBytes());
    }

    at::Tensor get(const std::string& name, const std::vector<int64_t>& shape, Precision precision = Precision::float32) const {
        auto tensor = at::empty(shape, at::TensorOptions().dtype(keptType({name}, precision)));
        if (!copyInto(name, shape, tensor)) {
            tensor = at::empty(shape, at::TensorOptions().dtype(at::kFloat));
            copyInto(name, shape, tensor);
        }
        return tensor;
    }

    // One tensor per layer, stacked into [layers, ...shape].
    at::Tensor stacked(const std::string& stem, int64_t layers, const std::string& leaf, const std::vector<int64_t>& shape,
                       Precision precision = Precision::float32) const {
        std::vector<std::string> names;
        for (int64_t i = 0; i < layers; ++i) names.push_back(stem + ".layers." + std::to_string(i) + "." + leaf);
        std::vector<int64_t> full{layers};
        full.insert(full.end(), shape.begin(), shape.end());
        auto tensor = at::empty(full, at::TensorOptions().dtype(keptType(names, precision)));
        for (int64_t i = 0; i < layers; ++i) {
            if (copyInto(names[static_cast<std::size_t>(i)], shape, tensor[i])) continue;
            // A value float16 does not hold: the whole stack becomes float32, the layers read so far
            // widened back exactly.
            tensor = tensor.to(at::kFloat);
            copyInto(names[static_cast<std::size_t>(i)], shape, tensor[i]);
        }
        return tensor;
    }

    // About what the models written from the checkpoint take on disk: each tensor once, float16 and
    // float32 as stored, bfloat16 widened to float32.
    uint64_t modelBytes() const {
        uint64_t bytes = 0;
        for (const auto& [name, entry] : file_.entries())
            bytes += (entry.end - entry.begin) * (entry.type == TensorType::bfloat16 ? 2 : 1);
        return bytes;
    }

    // The bytes read so far count once more: the model holding them is on disk.
    void written() const {
        done_ += readSinceWrite_;
        readSinceWrite_ = 0;
        report();
    }

private:
    // float16 only when every tensor read into the buffer is stored as float16: no value changes. For
    // halfWhereExact float16 is tried first; copyInto refuses a value it would change.
    at::ScalarType keptType(const std::vector<std::string>& names, Precision precision) const {
        if (precision == Precision::float32) return at::kFloat;
        if (precision == Precision::halfWhereExact) return at::kHalf;
        for (const std::string& name : names) {
            const std::string full = prefix_ + name;
            if (!file_.contains(full) || file_.entry(full).type != TensorType::float16) return at::kFloat;
        }
        return at::kHalf;
    }

    // False, with nothing counted, when `destination` is float16 and would change a stored value: the
    // caller reads the tensor again into float32.
    bool copyInto(const std::string& name, const std::vector<int64_t>& shape, at::Tensor destination) const {
        platform::throwIfCancelled(options_.stop);
        const std::string full = prefix_ + name;
        const TensorEntry& entry = file_.entry(full);
        if (entry.shape != shape) {
            std::ostringstream text;
            text << file_.path().string() << ": tensor \"" << full << "\" has shape " << describe(entry.shape)
                 << ", the config needs " << describe(shape);
            throw CheckpointError(text.str());
        }
        const at::ScalarType type = entry.type == TensorType::float32   ? at::kFloat
                                    : entry.type == TensorType::float16 ? at::kHalf
                                                                        : at::kBFloat16;
        const auto stored = torch::from_blob(const_cast<unsigned char*>(file_.data(full)), shape,
                                             at::TensorOptions().dtype(type));
        if (destination.scalar_type() == at::kHalf && type != at::kHalf) {
            if (!copiedExactlyIntoHalf(stored, destination)) return false;
        } else {
            destination.copy_(stored);
        }
        file_.release(full);
        const uint64_t bytes = entry.end - entry.begin;
        done_ += bytes;
        readSinceWrite_ += bytes;
        report();
        return true;
    }

    void report() const {
        if (options_.progress)
            options_.progress(std::min(1.0, static_cast<double>(done_) / static_cast<double>(totalBytes_)));
    }

    static std::string describe(const std::vector<int64_t>& shape) {
        std::string text = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
        return text + "]";
    }

    const SafetensorsFile file_;
    const WhisperConverter::Options& options_;
    std::string prefix_;
    uint64_t totalBytes_ = 1;
    mutable uint64_t done_ = 0;
    mutable uint64_t readSinceWrite_ = 0;
};

// Weights of one attention block of every layer, stacked; the key projection has no bias in Whisper.
void addAttention(torch::jit::Module& module, const Weights& weights, const std::string& stem, int64_t layers,
                  const std::string& block, const std::string& as, int64_t width, Precision matrices) {
    const std::vector<int64_t> matrix{width, width}, vector{width};
    module.register_buffer(as + "_q_w", weights.stacked(stem, layers, block + ".q_proj.weight", matrix, matrices));
    module.register_buffer(as + "_q_b", weights.stacked(stem, layers, block + ".q_proj.bias", vector));
    module.register_buffer(as + "_k_w", weights.stacked(stem, layers, block + ".k_proj.weight", matrix, matrices));
    module.register_buffer(as + "_v_w", weights.stacked(stem, layers, block + ".v_proj.weight", matrix, matrices));
    module.register_buffer(as + "_v_b", weights.stacked(stem, layers, block + ".v_proj.bias", vector));
    module.register_buffer(as + "_o_w", weights.stacked(stem, layers, block + ".out_proj.weight", matrix, matrices));
    module.register_buffer(as + "_o_b", weights.stacked(stem, layers, block + ".out_proj.bias", vector));
}

void addNorm(torch::jit::Module& module, const Weights& weights, const std::string& stem, int64_t layers,
             const std::string& leaf, const std::string& as, int64_t width) {
    module.register_buffer(as + "_w", weights.stacked(stem, layers, leaf + ".weight", {width}));
    module.register_buffer(as + "_b", weights.stacked(stem, layers, leaf + ".bias", {width}));
}

void addFeedForward(torch::jit::Module& module, const Weights& weights, const std::string& stem, int64_t layers,
                    int64_t width, int64_t hidden, Precision matrices) {
    module.register_buffer("fc1_w", weights.stacked(stem, layers, "fc1.weight", {hidden, width}, matrices));
    module.register_buffer("fc1_b", weights.stacked(stem, layers, "fc1.bias", {hidden}));
    module.register_buffer("fc2_w", weights.stacked(stem, layers, "fc2.weight", {width, hidden}, matrices));
    module.register_buffer("fc2_b", weights.stacked(stem, layers, "fc2.bias", {width}));
}

// Substitutes ${NAME} in TorchScript source, and ${OPS} with the namespace of platform/ml's operators.
std::string fill(std::string source, const std::map<std::string, int64_t>& values, const std::string& ops = {}) {
    auto replaceAll = [&source](const std::string& key, const std::string& value) {
        for (std::size_t at = source.find(key); at != std::string::npos; at = source.find(key))
            source.replace(at, key.size(), value);
    };
    for (const auto& [name, value] : values) replaceAll("${" + name + "}", std::to_string(value));
    if (!ops.empty()) replaceAll("${OPS}", ops);
    return source;
}

// Lets a script name platform/ml's operators by their namespace ("parlora.row_linear"); a saved
// module refers to them as ops.parlora.row_linear, which loading resolves by itself.
class OperatorResolver : public torch::jit::Resolver {
public:
    explicit OperatorResolver(std::string ops) : ops_(std::move(ops)) {}

    std::shared_ptr<torch::jit::SugaredValue> resolveValue(const std::string& name, torch::jit::GraphFunction& function,
                                                           const torch::jit::SourceRange& location) override {
        if (name == ops_) return std::make_shared<torch::jit::BuiltinModule>(ops_);
        return torch::jit::nativeResolver()->resolveValue(name, function, location);
    }

private:
    std::string ops_;
};

// The exact gelu, x * (1 + erf(x / sqrt 2)) / 2 (halving is exact, so its place in the product does
// not matter), with one temporary of x's size instead of four: the feed-forward activations of a
// window are 12 MB each.
const char* geluInPlace = R"(
def gelu_(self, x: Tensor) -> Tensor:
    factor = x * 0.7071067811865476
    factor.erf_()
    factor.add_(1.0)
    x.mul_(factor)
    return x.mul_(0.5)
)";

torch::jit::Module melModule(const WhisperShape& shape) {
    torch::jit::Module module("WhisperMelSpectrogram");
    module.register_buffer("filters", torch::from_blob(whisperMelFilters(static_cast<int>(shape.melBins)).data(),
                                                       {shape.melBins, 201}).clone());
    module.register_buffer("window", torch::hann_window(400, /*periodic=*/true));
    module.define(fill(R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    spectrum = torch.stft(features["audio"], 400, 160, 400, self.window, True, "reflect", False, True, True)
    power = spectrum[:, :-1].abs() ** 2
    logMel = torch.clamp(torch.matmul(self.filters, power), min=1e-10).log10()
    logMel = torch.maximum(logMel, logMel.max() - 8.0)
    logMel = (logMel + 4.0) / 4.0
    return {"melspectrogram_features": logMel.reshape([1, ${M}, 1, 3000])}
)",
                       {{"M", shape.melBins}}));
    return module;
}

// Multi-head attention of every frame's query [T, d] (already projected and scaled) over keys and
// values given as [d, T] (channels first), written into `out` [T, d]. One head and a third of the
// frames at a time: the scores of all heads at once take T x T x heads floats (72 MB for a 30 s
// window of eight heads, twice over with their softmax), those of a third of one head's frames 3 MB,
// for the same products row by row.
torch::jit::Module encoderModule(const WhisperShape& shape, const Weights& weights) {
    const int64_t d = shape.width;
    torch::jit::Module module("WhisperAudioEncoder");
    // Matrices are read straight into float16 wherever it holds them: the conversion never holds a
    // float32 copy of the whole encoder (for large-v3-turbo that copy alone is 2.4 GB).
    const Precision matrices = Precision::halfWhereExact;
    module.register_buffer("conv1_w", weights.get("encoder.conv1.weight", {d, shape.melBins, 3}, Precision::asStoredHalf));
    module.register_buffer("conv1_b", weights.get("encoder.conv1.bias", {d}));
    module.register_buffer("conv2_w", weights.get("encoder.conv2.weight", {d, d, 3}, Precision::asStoredHalf));
    module.register_buffer("conv2_b", weights.get("encoder.conv2.bias", {d}));
    module.register_buffer("positions", weights.get("encoder.embed_positions.weight", {encoderFrames, d}));
    addAttention(module, weights, "encoder", shape.encoderLayers, "self_attn", "sa", d, matrices);
    addNorm(module, weights, "encoder", shape.encoderLayers, "self_attn_layer_norm", "sa_ln", d);
    addNorm(module, weights, "encoder", shape.encoderLayers, "final_layer_norm", "ff_ln", d);
    addFeedForward(module, weights, "encoder", shape.encoderLayers, d, shape.encoderFeedForward, matrices);
    module.register_buffer("ln_post_w", weights.get("encoder.layer_norm.weight", {d}));
    module.register_buffer("ln_post_b", weights.get("encoder.layer_norm.bias", {d}));
    // The decoder's cross-attention projections, applied once per window here.
    const int64_t L = shape.decoderLayers;
    module.register_buffer("cross_k_w", weights.stacked("decoder", L, "encoder_attn.k_proj.weight", {d, d}, matrices));
    module.register_buffer("cross_v_w", weights.stacked("decoder", L, "encoder_attn.v_proj.weight", {d, d}, matrices));
    module.register_buffer("cross_v_b", weights.stacked("decoder", L, "encoder_attn.v_proj.bias", {d}));
    // The matrices are multiplied in float32; a float16 one is widened into a buffer that every
    // product reuses (widened_mm), so the encoder is as fast from float16 as from float32.
    const std::string& ops = platform::WidenedProducts::registerOperators();
    module.define(geluInPlace);
    module.define(fill(R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = features["melspectrogram_features"].reshape([1, ${M}, 3000])
    x = self.gelu_(torch.conv1d(mel, self.conv1_w.float(), self.conv1_b, [1], [1]))
    x = self.gelu_(torch.conv1d(x, self.conv2_w.float(), self.conv2_b, [2], [1]))
    x = x[0].t() + self.positions
    scale = float(${D} // ${H}) ** -0.5
    for i in range(${LE}):
        h = torch.layer_norm(x, [${D}], self.sa_ln_w[i], self.sa_ln_b[i], 1e-5)
        q = (${OPS}.widened_mm(h, self.sa_q_w[i].t()) + self.sa_q_b[i]) * scale
        k = ${OPS}.widened_mm(self.sa_k_w[i], h.t())
        v = ${OPS}.widened_mm(self.sa_v_w[i], h.t()) + self.sa_v_b[i].unsqueeze(1)
        out = torch.empty_like(q)
        ${OPS}.attend_frames(q, k, v, ${H}, out)
        x = x + ${OPS}.widened_mm(out, self.sa_o_w[i].t()) + self.sa_o_b[i]
        # A third of the frames at a time through the feed-forward block: its hidden activations are
        # four times the width, 12 MB for a whole window and as much again for gelu's temporary.
        up = self.fc1_w[i].t()
        down = self.fc2_w[i].t()
        rows = (1500 + 2) // 3
        for start in range(0, 1500, rows):
            part = x[start:start + rows]
            h = torch.layer_norm(part, [${D}], self.ff_ln_w[i], self.ff_ln_b[i], 1e-5)
            h = ${OPS}.widened_mm(h, up)
            h.add_(self.fc1_b[i])
            h = self.gelu_(h)
            part.add_(${OPS}.widened_mm(h, down))
            part.add_(self.fc2_b[i])
    x = torch.layer_norm(x, [${D}], self.ln_post_w, self.ln_post_b, 1e-5).t()
    # Written layer by layer into the float16 output the decoder reads: a float32 copy of every
    # layer's keys and values at once would be the largest tensor of the whole window.
    # dtype 5 is float16: scripts compiled here cannot name torch's dtype constants.
    both = torch.empty([2, ${L}, ${D}, 1500], dtype=5)
    for i in range(${L}):
        both[0, i] = ${OPS}.widened_mm(self.cross_k_w[i], x)
        both[1, i] = ${OPS}.widened_mm(self.cross_v_w[i], x).add_(self.cross_v_b[i].unsqueeze(1))
    return {"encoder_output_embeds": both.reshape([1, ${C}, 1, 1500])}
)",
                       {{"M", shape.melBins}, {"D", d}, {"H", shape.encoderHeads}, {"LE", shape.encoderLayers},
                        {"L", L}, {"C", 2 * L * d}}, ops),
                  std::make_shared<OperatorResolver>(ops));
    return module;
}

torch::jit::Module decoderModule(const WhisperShape& shape, const Weights& weights) {
    const int64_t d = shape.width;
    const int64_t L = shape.decoderLayers;
    torch::jit::Module module("WhisperTextDecoder");
    // A step reads half the bytes of a float16 matrix.
    const Precision matrices = Precision::halfWhereExact;
    module.register_buffer("embed", weights.get("decoder.embed_tokens.weight", {shape.vocabulary, d}, matrices));
    module.register_buffer("positions", weights.get("decoder.embed_positions.weight", {shape.targetPositions, d}));
    addAttention(module, weights, "decoder", L, "self_attn", "sa", d, matrices);
    addNorm(module, weights, "decoder", L, "self_attn_layer_norm", "sa_ln", d);
    module.register_buffer("ca_q_w", weights.stacked("decoder", L, "encoder_attn.q_proj.weight", {d, d}, matrices));
    module.register_buffer("ca_q_b", weights.stacked("decoder", L, "encoder_attn.q_proj.bias", {d}));
    module.register_buffer("ca_o_w", weights.stacked("decoder", L, "encoder_attn.out_proj.weight", {d, d}, matrices));
    module.register_buffer("ca_o_b", weights.stacked("decoder", L, "encoder_attn.out_proj.bias", {d}));
    addNorm(module, weights, "decoder", L, "encoder_attn_layer_norm", "ca_ln", d);
    addNorm(module, weights, "decoder", L, "final_layer_norm", "ff_ln", d);
    addFeedForward(module, weights, "decoder", L, d, shape.decoderFeedForward, matrices);
    module.register_buffer("ln_w", weights.get("decoder.layer_norm.weight", {d}));
    module.register_buffer("ln_b", weights.get("decoder.layer_norm.bias", {d}));
    std::vector<int64_t> heads;
    for (const auto& [layer, head] : shape.alignmentHeads) {
        heads.push_back(layer);
        heads.push_back(head);
    }
    module.register_buffer("alignment_heads",
                           torch::tensor(heads, at::kLong).reshape({static_cast<int64_t>(shape.alignmentHeads.size()), 2}));
    // The caches and the encoder's keys and values come in as the engine keeps them, in float16; a step
    // widens only what it reads, as it reads it.
    module.register_attribute("float16_inputs", c10::ListType::ofStrings(),
                              c10::List<std::string>({"key_cache", "value_cache", "encoder_output_embeds"}));
    // libtorch's own loops in a step stay on the calling thread: an OpenMP team would wait at every one
    // of them for its slowest thread. The products and attentions share their rows with platform/ml's
    // helpers, which never hold a step up for a thread not yet running.
    module.register_attribute("max_threads", c10::IntType::get(), int64_t{1});
    const std::string& ops = platform::RowProducts::registerOperators();
    // One token per call, through one operator: the caches are read as they come, only up to the last
    // position that is open or being written, and the position this step writes takes its new key and
    // value inside it.
    module.define(fill(R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    position = int(features["cache_length"].reshape([-1])[0])
    token = int(features["input_ids"].reshape([-1])[0])
    weights = [self.embed, self.positions,
               self.sa_ln_w, self.sa_ln_b, self.sa_q_w, self.sa_q_b, self.sa_k_w, self.sa_v_w, self.sa_v_b,
               self.sa_o_w, self.sa_o_b,
               self.ca_ln_w, self.ca_ln_b, self.ca_q_w, self.ca_q_b, self.ca_o_w, self.ca_o_b,
               self.ff_ln_w, self.ff_ln_b, self.fc1_w, self.fc1_b, self.fc2_w, self.fc2_b,
               self.ln_w, self.ln_b]
    logits, keys, values, crossWeights = ${OPS}.decode_one(token, position,
        features["key_cache"].reshape([${L}, ${D}, ${S}]), features["value_cache"].reshape([${L}, ${D}, ${S}]),
        features["kv_cache_update_mask"].reshape([${S}]), features["decoder_key_padding_mask"].reshape([${S}]),
        features["encoder_output_embeds"].reshape([2, ${L}, ${D}, 1500]), weights, ${H}, ${A} > 0)
    result = {"logits": logits.reshape([1, 1, ${V}]),
              "key_cache_updates": keys.reshape([1, ${E}, 1, 1]),
              "value_cache_updates": values.reshape([1, ${E}, 1, 1])}
    if ${A} > 0:
        # The alignment heads' weights summed in the order the checkpoint lists them.
        picked = crossWeights[self.alignment_heads[:, 0], self.alignment_heads[:, 1]]
        result["alignment_heads_weights"] = (picked.sum(0) / float(max(${A}, 1))).reshape([1, 1500])
    return result
)",
                       {{"L", L}, {"D", d}, {"S", cachePositions}, {"H", shape.decoderHeads}, {"V", shape.vocabulary},
                        {"E", L * d}, {"A", static_cast<int64_t>(shape.alignmentHeads.size())}}, ops),
                  std::make_shared<OperatorResolver>(ops));
    return module;
}

void addFeature(std::map<std::string, platform::MLFeatureDescription>& features, const std::string& name,
                MLMultiArrayDataType type, std::vector<int64_t> shape) {
    features[name] = platform::MLFeatureDescription::multiArray(name, type, std::move(shape));
}

void writeModel(const fs::path& folder, const std::string& name, torch::jit::Module& module,
                const platform::MLModelDescription& description) {
    const fs::path model = folder / (name + ".mlmodelc");
    fs::create_directories(model / "weights");
    writeFile(model / platform::CompiledModelFormat::descriptionFileName,
              platform::CompiledModelFormat::encodeDescription(description));
    saveModule(module, model / platform::CompiledModelFormat::weightsFileName);
}

// The tokenizer and configuration files the model folder keeps beside its models.
const char* const keptFiles[] = {"tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt", "added_tokens.json",
                                 "special_tokens_map.json", "normalizer.json", "config.json", "generation_config.json"};

void writeModels(const fs::path& checkpoint, const WhisperShape& shape, const fs::path& folder,
                 const WhisperConverter::Options& options) {
    const Weights weights(checkpoint / "model.safetensors", options);
    // Checked before the first model is written: a disk that cannot hold them all is refused at once
    // instead of after minutes of converting. The margin covers the models' descriptions and scripts.
    std::uintmax_t needed = weights.modelBytes() + (4u << 20);
    for (const char* name : keptFiles)
        if (std::error_code error; fs::is_regular_file(checkpoint / name, error)) needed += fs::file_size(checkpoint / name, error);
    requireFreeSpace(folder.parent_path(), needed, "the converted model");
    const int64_t d = shape.width;
    const int64_t cacheWidth = shape.decoderLayers * d;
    const int64_t crossWidth = 2 * cacheWidth;
    c10::InferenceMode inferenceMode;

    platform::MLModelDescription mel;
    addFeature(mel.inputDescriptionsByName, "audio", MLMultiArrayDataType::float32, {windowSamples});
    addFeature(mel.outputDescriptionsByName, "melspectrogram_features", MLMultiArrayDataType::float32,
               {1, shape.melBins, 1, melFrames});
    {
        auto melSpectrogram = melModule(shape);
        writeModel(folder, "MelSpectrogram", melSpectrogram, mel);
    }

    platform::MLModelDescription encoder;
    addFeature(encoder.inputDescriptionsByName, "melspectrogram_features", MLMultiArrayDataType::float32,
               {1, shape.melBins, 1, melFrames});
    // The cross-attention keys and values leave the encoder in float16, as the self-attention caches
    // are kept: every decoder step reads all of them, and half the bytes is most of a step's time.
    addFeature(encoder.outputDescriptionsByName, "encoder_output_embeds", MLMultiArrayDataType::float16,
               {1, crossWidth, 1, encoderFrames});
    encoder.metadata["d_model"] = std::to_string(d);
    {
        // Scoped: the encoder's weights are freed before the decoder's are read.
        auto audioEncoder = encoderModule(shape, weights);
        writeModel(folder, "AudioEncoder", audioEncoder, encoder);
        weights.written();
    }

    platform::MLModelDescription decoder;
    auto& in = decoder.inputDescriptionsByName;
    addFeature(in, "input_ids", MLMultiArrayDataType::int32, {1});
    addFeature(in, "cache_length", MLMultiArrayDataType::int32, {1});
    addFeature(in, "key_cache", MLMultiArrayDataType::float16, {1, cacheWidth, 1, cachePositions});
    addFeature(in, "value_cache", MLMultiArrayDataType::float16, {1, cacheWidth, 1, cachePositions});
    addFeature(in, "kv_cache_update_mask", MLMultiArrayDataType::int32, {1, cachePositions});
    addFeature(in, "encoder_output_embeds", MLMultiArrayDataType::float16, {1, crossWidth, 1, encoderFrames});
    addFeature(in, "decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, cachePositions});
    auto& out = decoder.outputDescriptionsByName;
    addFeature(out, "logits", MLMultiArrayDataType::float16, {1, 1, shape.vocabulary});
    addFeature(out, "key_cache_updates", MLMultiArrayDataType::float16, {1, cacheWidth, 1, 1});
    addFeature(out, "value_cache_updates", MLMultiArrayDataType::float16, {1, cacheWidth, 1, 1});
    if (!shape.alignmentHeads.empty())
        addFeature(out, "alignment_heads_weights", MLMultiArrayDataType::float16, {1, encoderFrames});
    auto textDecoder = decoderModule(shape, weights);
    writeModel(folder, "TextDecoder", textDecoder, decoder);
    weights.written();
}

// A tokenizer can load and still be another model's: with two control tokens' ids exchanged the
// engine would start every window with the model's end of text. The ids the checkpoint's own
// configuration gives its control tokens are the ones its weights were trained on, so each must be
// the tokenizer's id of the same token.
void checkControlTokens(const fs::path& checkpoint, const auralex::BPETokenizer& tokenizer) {
    const std::string tokenizerFile = (checkpoint / "tokenizer.json").string();
    // `value` is the id a file gives under `key` (or a list of them, where a key may list several);
    // the tokenizer must give one of `tokens` that id. The first of them is the one a refusal names.
    const auto expect = [&](const std::string& file, const std::string& key, const json& value,
                            const std::vector<std::string>& tokens) {
        const auto notAnId = [&](const json& what) {
            return CheckpointError((checkpoint / file).string() + ": \"" + key + "\" holds " + what.dump().substr(0, 40) +
                                   ", not a token id");
        };
        std::vector<int64_t> ids;
        if (value.is_number_integer()) ids.push_back(value.get<int64_t>());
        else if (!value.is_array()) throw notAnId(value);
        else
            for (const auto& item : value) {
                if (!item.is_number_integer()) throw notAnId(item);
                ids.push_back(item.get<int64_t>());
            }
        if (ids.empty()) return;
        std::vector<std::string> found;
        for (const std::string& token : tokens) {
            const auto id = tokenizer.convertTokenToId(token);
            if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) return;
            if (id) found.push_back(token + " is token " + std::to_string(*id));
        }
        std::string given = std::to_string(ids.front());
        for (std::size_t i = 1; i < ids.size(); ++i) given += ", " + std::to_string(ids[i]);
        throw CheckpointError(tokenizerFile + ": " + file + "'s \"" + key + "\" is " + given + ", " +
                              (found.empty() ? "but the tokenizer has no " + tokens.front()
                                             : "but " + found.front() + " in the tokenizer") +
                              "; not this model's tokenizer");
    };
    // The keys that name one control token each, with the tokens each may name. The English-only
    // checkpoints give the start of transcript as their "beginning of sequence", the multilingual ones
    // the end of text.
    const std::pair<const char*, std::vector<std::string>> controlTokens[] = {
        {"eos_token_id", {"<|endoftext|>"}},
        {"decoder_start_token_id", {"<|startoftranscript|>"}},
        {"bos_token_id", {"<|endoftext|>", "<|startoftranscript|>"}},
        {"no_timestamps_token_id", {"<|notimestamps|>"}},
        {"prev_sot_token_id", {"<|startofprev|>"}},
    };
    for (const char* name : {"config.json", "generation_config.json"}) {
        const fs::path path = checkpoint / name;
        if (!fs::is_regular_file(path)) continue;
        const json config = readJson(path);
        if (!config.is_object()) continue;
        const auto given = [&](const char* key) { return config.contains(key) && !config[key].is_null(); };
        const std::string file = name;
        for (const auto& [key, tokens] : controlTokens)
            if (given(key)) expect(file, key, config[key], tokens);
        // Padding is the end of text, or in some checkpoints an ordinary text token; never another
        // control token.
        if (given("pad_token_id") && config["pad_token_id"].is_number_integer()) {
            const auto padded = tokenizer.convertIdToToken(config["pad_token_id"].get<int64_t>());
            if (!padded || (padded->starts_with("<|") && padded->ends_with("|>")))
                expect(file, "pad_token_id", config["pad_token_id"], {"<|endoftext|>"});
        }
        for (const char* table : {"lang_to_id", "task_to_id"}) {
            if (!given(table)) continue;
            if (!config[table].is_object())
                throw CheckpointError(path.string() + ": \"" + table + "\" is not a table of tokens");
            for (const auto& [entry, id] : config[table].items()) {
                // Languages are listed as their tokens ("<|de|>"), tasks by name ("transcribe").
                const std::string token = std::string(table) == "task_to_id" ? "<|" + entry + "|>" : entry;
                expect(file, std::string(table) + "." + entry, id, {token});
            }
        }
    }
}

// The engine reads its tokenizer from the model folder at every start: one it cannot load would make
// a folder that never loads, so the checkpoint's is loaded here, as the engine loads it, first.
void checkTokenizer(const fs::path& checkpoint, const WhisperShape& shape) {
    for (const char* required : {"tokenizer.json", "tokenizer_config.json"}) {
        if (!fs::is_regular_file(checkpoint / required))
            throw CheckpointError((checkpoint / required).string() + " is missing; the engine reads its tokenizer from it");
    }
    std::shared_ptr<auralex::BPETokenizer> tokenizer;
    try {
        tokenizer = auralex::BPETokenizer::load(checkpoint);
    } catch (const std::exception& error) {
        throw CheckpointError((checkpoint / "tokenizer.json").string() + ": the tokenizer cannot be loaded (" + error.what() + ")");
    }
    for (const char* token : {"<|endoftext|>", "<|startoftranscript|>"}) {
        const auto id = tokenizer->convertTokenToId(token);
        if (!id || *id < 0 || *id >= shape.vocabulary)
            throw CheckpointError((checkpoint / "tokenizer.json").string() + ": no " + token + " among the model's " +
                                  std::to_string(shape.vocabulary) + " tokens; not this model's tokenizer");
    }
    checkControlTokens(checkpoint, *tokenizer);
}

void copyTokenizer(const fs::path& checkpoint, const fs::path& folder) {
    for (const char* name : keptFiles) {
        if (!fs::is_regular_file(checkpoint / name)) continue;
        std::ifstream stream(checkpoint / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        if (!stream && !stream.eof()) throw CheckpointError((checkpoint / name).string() + ": cannot read");
        writeFile(folder / name, bytes);
    }
}

} // namespace

void convertCheckpoint(const fs::path& checkpoint, const fs::path& output, const WhisperConverter::Options& options) {
    if (!fs::is_directory(checkpoint)) throw CheckpointError(checkpoint.string() + " is not a folder");
    platform::throwIfCancelled(options.stop);
    const WhisperShape shape = readShape(checkpoint);
    checkTokenizer(checkpoint, shape);
    FolderPlacement placement(output);
    try {
        writeModels(checkpoint, shape, placement.partial(), options);
        copyTokenizer(checkpoint, placement.partial());
        platform::throwIfCancelled(options.stop);
        placement.place();
    } catch (const c10::Error& error) {
        throw CheckpointError(std::string("conversion failed: ") + error.what_without_backtrace());
    } catch (const fs::filesystem_error& error) {
        throw OutputError(error.what(), writeFailure(error.code()));
    }
    if (options.progress) options.progress(1.0);
}

} // namespace convertwhisper
