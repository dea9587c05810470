/*
 * Generates small random Whisper-shaped checkpoints and computes the results expected of them with
 * plain libtorch operations. randomWeights() fills a map of named tensors, which writeCheckpoint()
 * or publishTinyEnglish() saves beside the JSON configs. The Reference methods look tensors up by
 * the same names, so a name changed in the generator must change there too. Audio passes through
 * logMel() and encode(), and greedy() then feeds the encoded frames and a growing token list to
 * decode(). Tensors carry no batch dimension outside the convolution and padding calls.
 */
#include "tests/support/HubFiles.h"
#include "testing/TestPaths.h"
#include "tests/conversion/whisper/WhisperReference.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace whispertest {
namespace {

namespace fs = std::filesystem;

// Callers pass names without the "model." prefix; a repeated name replaces the earlier tensor.
void put(Tensors& tensors, const std::string& name, torch::Tensor value) { tensors["model." + name] = std::move(value); }

// Dividing by sqrt(d) keeps the spread of a projection's output near that of its input, whatever
// the width. Each randn call advances the shared generator, so reordering the draws changes every
// later weight for the same seed.
void attentionWeights(Tensors& tensors, const std::string& block, int64_t d, torch::Generator& generator) {
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        put(tensors, block + "." + projection + ".weight", torch::randn({d, d}, generator) * scale);
        // Keys have no bias, matching attention() and crossKeysAndValues(), which add none.
        if (std::string(projection) != "k_proj") put(tensors, block + "." + projection + ".bias", torch::randn({d}, generator) * 0.1);
    }
}

// Scales near 1 and offsets near 0 leave normalised activations almost unchanged.
void normWeights(Tensors& tensors, const std::string& name, int64_t d, torch::Generator& generator) {
    put(tensors, name + ".weight", 1.0 + torch::randn({d}, generator) * 0.1);
    put(tensors, name + ".bias", torch::randn({d}, generator) * 0.1);
}

// Weights are stored as {outputs, inputs} and scaled by the input count, hence d for fc1 but
// hidden for fc2.
void feedForwardWeights(Tensors& tensors, const std::string& layer, int64_t d, int64_t hidden, torch::Generator& generator) {
    put(tensors, layer + ".fc1.weight", torch::randn({hidden, d}, generator) / std::sqrt(static_cast<double>(d)));
    put(tensors, layer + ".fc1.bias", torch::randn({hidden}, generator) * 0.1);
    put(tensors, layer + ".fc2.weight", torch::randn({d, hidden}, generator) / std::sqrt(static_cast<double>(hidden)));
    put(tensors, layer + ".fc2.bias", torch::randn({d}, generator) * 0.1);
}

// The erf form, not the tanh approximation: x = 1 gives 0.5 * (1 + 0.6827) = 0.8413.
torch::Tensor exactGelu(const torch::Tensor& x) { return 0.5 * x * (1.0 + torch::erf(x / std::sqrt(2.0))); }

// Uses the population variance (divided by the count, not count - 1) with epsilon inside the root,
// so a constant row yields just the bias instead of dividing by zero.
torch::Tensor layerNorm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
    const auto mean = x.mean(-1, true);
    const auto variance = (x - mean).pow(2).mean(-1, true);
    return (x - mean) / torch::sqrt(variance + 1e-5) * weight + bias;
}

// Only kHalf and kFloat may be passed, since everything but half gets the F32 label.
std::string dtypeName(torch::ScalarType type) { return type == torch::kHalf ? "F16" : "F32"; }

// Slaney mel scale, written out again here so the test does not share the converter's arithmetic.
double melOf(double hz) { return hz < 1000 ? 3.0 * hz / 200.0 : 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4); }
// Inverse of melOf(). The linear and logarithmic parts meet at 1000 Hz = 15 mel, and 6400 Hz maps
// to 15 + 27 = 42 mel and back.
double hzOf(double mel) { return mel < 15 ? 200.0 * mel / 3.0 : 1000.0 * std::pow(6.4, (mel - 15.0) / 27.0); }

} // namespace

// Pairs are (decoder layer, head). decode() indexes with them, so a shape needs at least two
// layers and three heads when alignment is requested.
std::vector<std::pair<int64_t, int64_t>> alignmentHeads() { return {{1, 0}, {1, 2}}; }

// The same shape and seed give the same weights, because all draws come from one local generator
// in a fixed order.
Tensors randomWeights(const TinyShape& shape, uint64_t seed) {
    auto generator = torch::make_generator<torch::CPUGeneratorImpl>(seed);
    const int64_t d = shape.width;
    Tensors tensors;
    // Each convolution output sums 3 taps over every input channel, so the fan-in is 3 * melBins
    // here and 3 * d below.
    put(tensors, "encoder.conv1.weight", torch::randn({d, shape.melBins, 3}, generator) / std::sqrt(3.0 * shape.melBins));
    put(tensors, "encoder.conv1.bias", torch::randn({d}, generator) * 0.1);
    put(tensors, "encoder.conv2.weight", torch::randn({d, d, 3}, generator) / std::sqrt(3.0 * d));
    put(tensors, "encoder.conv2.bias", torch::randn({d}, generator) * 0.1);
    // Sinusoidal positions, as Whisper's encoder has them.
    const auto timescales = torch::exp(-std::log(10000.0) / (d / 2 - 1) * torch::arange(d / 2, torch::kFloat));
    // One row per encoder output frame, sines in the first half of the columns and cosines in the
    // second. Width must be even and above 2, as the timescale step divides by d / 2 - 1; for 384
    // the 192 timescales fall from 1 to 1/10000.
    const auto angles = torch::arange(1500, torch::kFloat).unsqueeze(1) * timescales.unsqueeze(0);
    put(tensors, "encoder.embed_positions.weight", torch::cat({torch::sin(angles), torch::cos(angles)}, 1));
    for (int64_t i = 0; i < shape.layers; ++i) {
        const std::string layer = "encoder.layers." + std::to_string(i);
        attentionWeights(tensors, layer + ".self_attn", d, generator);
        normWeights(tensors, layer + ".self_attn_layer_norm", d, generator);
        normWeights(tensors, layer + ".final_layer_norm", d, generator);
        feedForwardWeights(tensors, layer, d, shape.feedForward, generator);
    }
    normWeights(tensors, "encoder.layer_norm", d, generator);
    // Strong positions keep the tied output embedding from echoing the fed token step after step.
    auto embedding = torch::randn({shape.vocabulary, d}, generator) * 0.1;
    // The English-only vocabulary has its special tokens one id earlier.
    embedding[shape.vocabulary == vocabularySize ? endOfText : endOfText - 1].zero_();
    // The zeroed row gives end-of-text a logit of exactly 0 through the tied output, so greedy
    // decoding picks it only when no other token scores above 0.
    put(tensors, "decoder.embed_tokens.weight", embedding);
    // The 448 rows cap the token count decode() accepts and match max_target_positions in the
    // config.
    put(tensors, "decoder.embed_positions.weight", torch::randn({448, d}, generator) * 1.5);
    for (int64_t i = 0; i < shape.layers; ++i) {
        const std::string layer = "decoder.layers." + std::to_string(i);
        attentionWeights(tensors, layer + ".self_attn", d, generator);
        attentionWeights(tensors, layer + ".encoder_attn", d, generator);
        normWeights(tensors, layer + ".self_attn_layer_norm", d, generator);
        normWeights(tensors, layer + ".encoder_attn_layer_norm", d, generator);
        normWeights(tensors, layer + ".final_layer_norm", d, generator);
        feedForwardWeights(tensors, layer, d, shape.feedForward, generator);
    }
    normWeights(tensors, "decoder.layer_norm", d, generator);
    return tensors;
}

// A safetensors file is an 8-byte header length, a JSON header and the raw tensor bytes. Offsets
// count from the start of the raw bytes: an F32 tensor of 4 values takes 0 to 16 and the next
// starts at 16.
void writeSafetensors(const fs::path& path, const Tensors& tensors, torch::ScalarType type) {
    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (const auto& [name, tensor] : tensors) {
        // contiguous() packs the elements in row order, so the plain byte copy below is also right
        // for transposed or sliced views.
        const auto stored = tensor.to(type).contiguous();
        const auto bytes = static_cast<std::size_t>(stored.numel() * stored.element_size());
        // The offsets must be taken before the append, while data.size() is still this tensor's
        // start.
        header[name] = {{"dtype", dtypeName(type)}, {"shape", stored.sizes().vec()}, {"data_offsets", {data.size(), data.size() + bytes}}};
        data.append(static_cast<const char*>(stored.data_ptr()), bytes);
    }
    const std::string text = header.dump();
    std::ofstream stream(path, std::ios::binary);
    const uint64_t length = text.size();
    // Length goes out lowest byte first: 300 (0x012C) is written as 2C 01 and six zeros.
    for (int i = 0; i < 8; ++i) stream.put(static_cast<char>((length >> (8 * i)) & 0xff));
    stream << text << data;
}

// The weights must have been made for the same shape, as the config is derived from shape alone.
// Files already in the folder are replaced.
void writeCheckpoint(const fs::path& folder, const TinyShape& shape, const Tensors& weights, torch::ScalarType type) {
    fs::create_directories(folder);
    const nlohmann::json config = {
        {"architectures", {"WhisperForConditionalGeneration"}}, {"model_type", "whisper"},
        {"d_model", shape.width}, {"encoder_layers", shape.layers}, {"decoder_layers", shape.layers},
        {"encoder_attention_heads", shape.heads}, {"decoder_attention_heads", shape.heads},
        {"encoder_ffn_dim", shape.feedForward}, {"decoder_ffn_dim", shape.feedForward},
        {"num_mel_bins", shape.melBins}, {"vocab_size", shape.vocabulary}, {"max_source_positions", 1500},
        {"max_target_positions", 448}, {"activation_function", "gelu"}, {"scale_embedding", false},
        {"eos_token_id", endOfText}, {"decoder_start_token_id", startOfTranscript}};
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next step.
    std::ofstream(folder / "config.json") << config.dump(2);
    nlohmann::json heads = nlohmann::json::array();
    for (const auto& [layer, head] : alignmentHeads()) heads.push_back({layer, head});
    // The control tokens as the multilingual checkpoints' generation_config.json gives them.
    const nlohmann::json generation = {
        {"alignment_heads", heads}, {"bos_token_id", endOfText}, {"eos_token_id", endOfText},
        {"pad_token_id", endOfText}, {"decoder_start_token_id", startOfTranscript},
        {"no_timestamps_token_id", noTimestamps}, {"prev_sot_token_id", startOfPrevious},
        {"lang_to_id", {{"<|en|>", english}, {"<|zh|>", english + 1}, {"<|de|>", english + 2}}},
        {"task_to_id", {{"transcribe", transcribe}, {"translate", transcribe - 1}}}};
    std::ofstream(folder / "generation_config.json") << generation.dump(2);
    writeSafetensors(folder / "model.safetensors", weights, type);
    fs::copy_file(testsupport::testModelsDir() / "engine-decoding" / "scripted" / "tokenizer.json",
                  folder / "tokenizer.json", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class": "WhisperTokenizer"})";
}

torch::Tensor Reference::logMel(const torch::Tensor& audio) const {
    const int64_t bins = shape_.melBins;
    // Direct DFT of each 400-sample frame after reflect padding, 3000 frames kept.
    const auto padded = torch::reflection_pad1d(audio.view({1, 1, -1}), {200, 200}).view({-1});
    // Frame count is samples / 160 + 1, so narrow() needs at least 479840 samples. A 30-second
    // clip of 480000 gives 3001 frames, and the last is dropped.
    const auto frames = padded.unfold(0, 400, 160).narrow(0, 0, 3000);
    const auto n = torch::arange(400, torch::kDouble);
    // Periodic Hann window: dividing by 400 rather than 399 puts the peak of 1 at n = 200.
    const auto window = 0.5 - 0.5 * torch::cos(2 * M_PI * n / 400);
    const auto k = torch::arange(201, torch::kDouble).unsqueeze(1);
    // Bins 0 to 200 suffice because the spectrum of a real signal is symmetric. Each row holds one
    // windowed frequency, so a single matrix product transforms all frames.
    const auto cosines = torch::cos(2 * M_PI * k * n / 400) * window;
    const auto sines = torch::sin(2 * M_PI * k * n / 400) * window;
    const auto framesDouble = frames.to(torch::kDouble);
    const auto power = torch::matmul(cosines, framesDouble.t()).pow(2) + torch::matmul(sines, framesDouble.t()).pow(2);
    auto filters = torch::zeros({bins, 201}, torch::kDouble);
    const double top = melOf(8000);
    for (int64_t m = 0; m < bins; ++m) {
        // Neighbouring triangles share edges spaced evenly in mel from 0 to 8000 Hz. With 80 bins,
        // filter 0 spans 0 to 74.5 Hz with its centre at 37.2.
        const double low = hzOf(top * m / (bins + 1)), centre = hzOf(top * (m + 1) / (bins + 1)),
                     high = hzOf(top * (m + 2) / (bins + 1));
        for (int64_t j = 0; j < 201; ++j) {
            const double hz = j * 40.0;
            const double value = std::max(0.0, std::min((hz - low) / (centre - low), (high - hz) / (high - centre)));
            // Scaling by 2 / (high - low) gives every triangle unit area, so wide high-frequency
            // filters do not dominate. In that first filter, the 40 Hz bin gets 0.926 * 2 / 74.5,
            // about 0.0249.
            filters[m][j] = value * 2.0 / (high - low);
        }
    }
    // The clamp keeps silence at -10 instead of minus infinity.
    auto logMel = torch::log10(torch::clamp(torch::matmul(filters, power), 1e-10));
    // The floor is relative to the loudest value of the whole clip, so the scaled output spans at
    // most 2: a peak of 0 becomes 1 and the floor of -8 becomes -1.
    logMel = torch::maximum(logMel, logMel.max() - 8.0);
    return ((logMel + 4.0) / 4.0).to(torch::kFloat);
}

// Queries come from x, keys and values from source; passing the same tensor for both makes it
// self-attention. The mask is added to the scores and may be undefined. If weights is given, it
// receives the softmax result as {heads, queries, source positions}.
torch::Tensor Reference::attention(const std::string& block, const torch::Tensor& x, const torch::Tensor& source,
                                   const torch::Tensor& mask, torch::Tensor* weights) const {
    const int64_t d = shape_.width, h = shape_.heads, depth = d / h;
    const auto q = torch::matmul(x, t(block + ".q_proj.weight").t()) + t(block + ".q_proj.bias");
    auto k = torch::matmul(source, t(block + ".k_proj.weight").t());
    auto v = torch::matmul(source, t(block + ".v_proj.weight").t()) + t(block + ".v_proj.bias");
    // Cross-attention keys and values make a round trip through half precision, so results carry
    // its rounding: 1.0001 becomes 1.0. The block name alone selects this.
    if (block.find("encoder_attn") != std::string::npos) {
        k = k.to(torch::kHalf).to(torch::kFloat);
        v = v.to(torch::kHalf).to(torch::kFloat);
    }
    // Turns {n, d} into {heads, n, depth}; width must be a multiple of the head count, as in 384 /
    // 6 = 64.
    const auto split = [&](const torch::Tensor& y) { return y.view({y.size(0), h, depth}).transpose(0, 1); };
    auto scores = torch::matmul(split(q), split(k).transpose(1, 2)) / std::sqrt(static_cast<double>(depth));
    if (mask.defined()) scores = scores + mask;
    const auto probabilities = torch::softmax(scores, -1);
    if (weights) *weights = probabilities;
    const auto out = torch::matmul(probabilities, split(v)).transpose(0, 1).reshape({x.size(0), d});
    return torch::matmul(out, t(block + ".out_proj.weight").t()) + t(block + ".out_proj.bias");
}

torch::Tensor Reference::encode(const torch::Tensor& mel) const {
    auto x = exactGelu(torch::conv1d(mel.unsqueeze(0), t("encoder.conv1.weight"), t("encoder.conv1.bias"), 1, 1));
    // Stride 2 halves the 3000 frames to 1500, which must equal the row count of the position
    // table added next.
    x = exactGelu(torch::conv1d(x, t("encoder.conv2.weight"), t("encoder.conv2.bias"), 2, 1));
    x = x[0].t() + t("encoder.embed_positions.weight");
    for (int64_t i = 0; i < shape_.layers; ++i) {
        const std::string layer = "encoder.layers." + std::to_string(i);
        const auto h = layerNorm(x, t(layer + ".self_attn_layer_norm.weight"), t(layer + ".self_attn_layer_norm.bias"));
        // The normalised copy feeds the sublayer while the untouched x is added back. No mask is
        // passed, so every frame attends to all others.
        x = x + attention(layer + ".self_attn", h, h, {});
        const auto f = layerNorm(x, t(layer + ".final_layer_norm.weight"), t(layer + ".final_layer_norm.bias"));
        x = x + torch::matmul(exactGelu(torch::matmul(f, t(layer + ".fc1.weight").t()) + t(layer + ".fc1.bias")), t(layer + ".fc2.weight").t()) +
            t(layer + ".fc2.bias");
    }
    return layerNorm(x, t("encoder.layer_norm.weight"), t("encoder.layer_norm.bias"));
}

// Stacks all layers' keys, then all layers' values, each as {width, frames}. With 4 layers of
// width 384, layer 0's values start at row 1536 of 3072. Unlike in attention(), nothing is rounded
// to half here.
torch::Tensor Reference::crossKeysAndValues(const torch::Tensor& encoded) const {
    std::vector<torch::Tensor> keys, values;
    for (int64_t i = 0; i < shape_.layers; ++i) {
        const std::string block = "decoder.layers." + std::to_string(i) + ".encoder_attn";
        keys.push_back(torch::matmul(encoded, t(block + ".k_proj.weight").t()).t());
        values.push_back((torch::matmul(encoded, t(block + ".v_proj.weight").t()) + t(block + ".v_proj.bias")).t());
    }
    keys.insert(keys.end(), values.begin(), values.end());
    return torch::cat(keys, 0);
}

// Recomputes the whole prefix without a cache and returns logits for the token after the last one.
// The list must hold 1 to 448 tokens.
torch::Tensor Reference::decode(const std::vector<int64_t>& tokens, const torch::Tensor& encoded,
                                torch::Tensor* alignment) const {
    const auto n = static_cast<int64_t>(tokens.size());
    const auto ids = torch::tensor(tokens, torch::kLong);
    auto x = t("decoder.embed_tokens.weight").index_select(0, ids) + t("decoder.embed_positions.weight").narrow(0, 0, n);
    // Minus infinity strictly above the diagonal hides later tokens: of three, the first sees only
    // itself and the third sees all.
    const auto causal = torch::triu(torch::full({n, n}, -INFINITY), 1);
    std::vector<torch::Tensor> crossWeights;
    for (int64_t i = 0; i < shape_.layers; ++i) {
        const std::string layer = "decoder.layers." + std::to_string(i);
        auto h = layerNorm(x, t(layer + ".self_attn_layer_norm.weight"), t(layer + ".self_attn_layer_norm.bias"));
        x = x + attention(layer + ".self_attn", h, h, causal);
        h = layerNorm(x, t(layer + ".encoder_attn_layer_norm.weight"), t(layer + ".encoder_attn_layer_norm.bias"));
        // The pointer to this new slot is used before the vector grows again, so reallocation
        // cannot leave it dangling.
        crossWeights.emplace_back();
        x = x + attention(layer + ".encoder_attn", h, encoded, {}, &crossWeights.back());
        const auto f = layerNorm(x, t(layer + ".final_layer_norm.weight"), t(layer + ".final_layer_norm.bias"));
        x = x + torch::matmul(exactGelu(torch::matmul(f, t(layer + ".fc1.weight").t()) + t(layer + ".fc1.bias")), t(layer + ".fc2.weight").t()) +
            t(layer + ".fc2.bias");
    }
    if (alignment) {
        *alignment = torch::zeros({encoded.size(0)});
        // Takes the last token's row from each listed head; the average over heads still sums to 1
        // across the frames.
        for (const auto& [layer, head] : alignmentHeads()) *alignment += crossWeights[layer][head][-1];
        *alignment /= static_cast<double>(alignmentHeads().size());
    }
    // Normalisation works on each row separately, so handling just the last position gives the
    // same logits at less cost.
    x = layerNorm(x[-1], t("decoder.layer_norm.weight"), t("decoder.layer_norm.bias"));
    return torch::matmul(t("decoder.embed_tokens.weight"), x); // tied output embedding
}

// The prompt is taken by value, leaving the caller's list unchanged, and is not part of the
// result. Prompt length plus steps - 1 must stay within 448.
std::vector<int64_t> Reference::greedy(std::vector<int64_t> tokens, const torch::Tensor& encoded, int steps) const {
    std::vector<int64_t> produced;
    for (int step = 0; step < steps; ++step) {
        const int64_t next = decode(tokens, encoded).argmax().item<int64_t>();
        produced.push_back(next);
        // The end token is already recorded, so a finished run has it as its last element.
        if (next == endOfText) break;
        tokens.push_back(next);
    }
    return produced;
}

// Pairs existing config and tokenizer files with random weights, so the sizes set here must agree
// with the copied config.json. copy_file without options throws if a target exists, so the folder
// must not already hold these files.
void publishTinyEnglish(const std::filesystem::path& folder, uint64_t seed) {
    std::filesystem::create_directories(folder);
    for (const char* file : {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json"})
        std::filesystem::copy_file(testsupport::tinyEnglishHubFiles() / file, folder / file);
    TinyShape shape;
    shape.width = 384;
    shape.layers = 4;
    shape.heads = 6;
    shape.feedForward = 1536;
    shape.vocabulary = 51864;
    writeSafetensors(folder / "model.safetensors", randomWeights(shape, seed), torch::kFloat);
}

} // namespace whispertest
