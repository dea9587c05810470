// Magpie models and constants shrunk to d_model 16, 2 layers, 2 heads of 4, cache 24, speaker context 8,
// 8 codebooks of 2024 codes, laid out in testmodels/magpie/magpie-tts like the repository
// "Tidewell/magpie-tts-multilingual-357m-coreml" (tokenizer files are written by the tests):
//   text_encoder      "text_tokens" int32 [1, 256], "text_mask" [1, 256] -> "encoder_output" [1, 256, 16]:
//                     row t = token t x mask t.
//   decoder_step      "audio_embed" [1, 1, 16], "encoder_output", "encoder_mask" [1, 256], "cache_k0/1",
//                     "cache_v0/1" float16 [1, 24, 2, 4], "position0/1" float16 [1] -> "new_k_1", "new_v_1",
//                     "var_169", "new_k_3", "new_v_3", "var_339" (position + 1; the cache row at the
//                     position holds audio_embed[0]), "input" float16 [1, 1, 16]: with step = position - 8,
//                     input[0] = 100 + step until step >= 3 x text tokens (the mask's sum), then 2017; an
//                     all-zero encoder output (the unconditional pass) gives 60 + step and never 2017.
//   decoder_prefill   "audio_embed" [1, 8, 16], "encoder_output", "encoder_mask" -> "var_208", "var_374"
//                     float16 [2, 1, 24, 2, 4] (keys then values; row r holds audio_embed[r, 0]).
//   nanocodec_decoder "tokens" int32 [1, 8, 256] -> "audio" float32 [1, 262144]: frame f is
//                     0.5 sin(2 pi (100 + code) n / 22050) of codebook 0's code, silent for code 0.
//   constants         constants.json, tokenizer_metadata.json (eos 3), speaker_s.npy [8, 16] (all s + 1),
//                     audio_embedding_c.npy [2024, 16] (row k = (k, 0, ...)), and local_transformer/: all
//                     zero except an input projection copying the state, out_proj_c_weight float16 rows
//                     (2j, 0, ...) and float32 biases -j^2, so logits peak at j = the state's first value.
// Variants under testmodels/magpie/variants: "prefill_fp32" (float32 prefill outputs), "codec_fp16"
// (float16 audio), "codec_int32" (int32 audio), "cache_300" (decoder_step, decoder_prefill and
// constants/constants.json with a cache of 300 positions, laid over the repository).

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::replaceAll;

namespace fs = std::filesystem;
// These sizes are the same for test and benchmark models, so they stay outside Sizes. The model
// sources and constants.json repeat 256, 8 and 2024 as literals, so a change here must be made
// there too.
constexpr int Codebooks = 8, Codes = 2024, TextLength = 256, L = 256, F = 1024, P = 10;
// In this table and the three below, index i means layer i. Each holds 12 names and callers take
// the first Layers of them, so Layers must not exceed 12. With 2 layers the keys are new_k_1 and
// new_k_3, and the unnumbered last name appears only with 12.
const char* keyNames[] = {"new_k_1", "new_k_3", "new_k_5", "new_k_7", "new_k_9", "new_k_11",
                          "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
const char* valueNames[] = {"new_v_1", "new_v_3", "new_v_5", "new_v_7", "new_v_9", "new_v_11",
                            "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
const char* positionNames[] = {"var_169", "var_339", "var_509", "var_679", "var_849", "var_1019",
                               "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
// The numbers rise by 166 up to var_1868 and then by 90, so the last name cannot be computed from
// its index.
const char* prefillNames[] = {"var_208", "var_374", "var_540", "var_706", "var_872", "var_1038",
                              "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};

// Test size, or the real one for the benchmark (a decoder as wide as the real one and a codec whose
// decode costs about half a chunk's generation: on an idle 8-core machine 120 products take about
// 0.65 s against 0.9 to 1.4 s for the 48 steps of a chunk; 24 took a tenth of it, too little for the
// overlap of codec and generation to show).
struct Sizes {
    // The field order matters because the benchmark sizes are given as a positional list. D need
    // not equal Heads x HeadDim (16 against 2 x 4 here), since the generated decoder never splits
    // the state into heads.
    int D = 16, Layers = 2, Heads = 2, HeadDim = 4, Cache = 24, Context = 8;
    int codecWork = 0; // extra 1024 x 1024 products per codec call
};
// The spec builders and constant writers read this when they are called, so it must be set before
// them and must not change between a decoder and its constants.json.
Sizes sizes;


// Builds a list literal for the model source: the first two key names give ["new_k_1", "new_k_3"],
// and a count of 0 gives []. Names are inserted unescaped, so they must hold no quotes or
// backslashes.
std::string listOf(const char* const* names, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += std::string(i ? ", " : "") + "\"" + names[i] + "\"";
    return out + "]";
}

// Writes a version 1.0 NPY file with the values in row-major order. The value count must equal the
// product of the shape, as the two are not compared. Values are written as they lie in memory
// while the header declares little-endian, so the host must be little-endian.
void writeNpy(const fs::path& path, const std::vector<int64_t>& shape, const std::vector<float>& values,
              bool half = false) {
    std::string dims;
    // A single dimension keeps its trailing comma, because (256,) is a Python tuple and (256) is
    // just a number. Shape {8, 16} becomes 8,16.
    for (std::size_t i = 0; i < shape.size(); ++i)
        dims += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? "," : "");
    // Spaces pad the header so that the data starts at a multiple of 64 bytes: 10 bytes precede
    // the header and 1 is kept for the newline. For float32 and shape (256,) the text has 59
    // characters, 10 + 59 + 1 = 70, so 58 spaces bring the total to 128.
    std::string header = std::string("{'descr': '") + (half ? "<f2" : "<f4") +
                         "', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    // The newline must be added before the length is taken, since the stored length includes it:
    // 118 in the example above.
    header += '\n';
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // The explicit count of 8 is needed because the literal contains a zero byte, at which
    // inserting it as a C string would stop.
    out.write("\x93NUMPY\x01\x00", 8);
    // The header length as two bytes, low byte first: 118 gives 0x76, 0x00.
    const char length[2] = {char(header.size() & 0xff), char(header.size() >> 8)};
    out.write(length, 2);
    out << header;
    for (float value : values) {
        if (half) {
            _Float16 h = _Float16(value);
            out.write(reinterpret_cast<const char*>(&h), 2);
        } else {
            out.write(reinterpret_cast<const char*>(&value), 4);
        }
    }
}

using modelgen::writeText;

// Tokens under a zero mask give zero rows. An all-zero mask therefore gives the all-zero output
// that decoder_step takes for the unconditional pass, and so would a text made up only of token 0.
modelgen::ModelSpec textEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "text_encoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    tokens = features["text_tokens"].float() * features["text_mask"]
    return {"encoder_output": tokens.unsqueeze(2).expand(1, 256, WIDTH).contiguous()}
)";
    replaceAll(modelSpec.source, "WIDTH", std::to_string(sizes.D));
    const int D = sizes.D;
    modelSpec.input("text_tokens", MLMultiArrayDataType::int32, {1, TextLength});
    modelSpec.input("text_mask", MLMultiArrayDataType::float32, {1, TextLength});
    modelSpec.output("encoder_output", MLMultiArrayDataType::float32, {1, TextLength, D});
    return modelSpec;
}

// The step derives from position0 alone, so the model keeps no state between calls. With 5 text
// tokens, position 8 is step 0 and gives 100, and position 23 is step 15 = 3 x 5 and gives 2017.
// Position 23 is also the last row of a 24-row cache, so a longer text cannot reach its end code
// at test size.
modelgen::ModelSpec decoderStep() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "decoder_step";
    // The caches are cloned because the row at p is then assigned in place. The state passes
    // through one matrix product per layer and is added to the output times 0.0, which ties that
    // work to the result without changing it. tanh keeps the state within -1 to 1, so the product
    // is zero and not NaN.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    outputs: Dict[str, Tensor] = {}
    keys = KEYS
    values = VALUES
    positions = POSITIONS
    embed = features["audio_embed"]
    state = embed[0, 0, :]
    for i in range(LAYERS):
        position = features["position" + str(i)]
        p = int(position[0].item())
        k = features["cache_k" + str(i)].clone()
        v = features["cache_v" + str(i)].clone()
        k[0, p, 0, 0] = embed[0, 0, 0]
        v[0, p, 0, 0] = 1.0
        outputs[keys[i]] = k
        outputs[values[i]] = v
        outputs[positions[i]] = position + 1.0
        state = torch.tanh(torch.matmul(self.layer, state))
    step = float(features["position0"][0].item()) - CONTEXT.0
    tokens = float(features["encoder_mask"].sum().item())
    hidden = torch.zeros([1, 1, WIDTH])
    hidden[0, 0, 1:] = state[1:] * 0.0
    if float(features["encoder_output"].abs().sum().item()) == 0.0:
        hidden[0, 0, 0] = 60.0 + step
    elif step >= 3.0 * tokens:
        hidden[0, 0, 0] = 2017.0
    else:
        hidden[0, 0, 0] = 100.0 + step
    outputs["input"] = hidden
    return outputs
)";
    const int D = sizes.D, Layers = sizes.Layers;
    const std::vector<int64_t> cacheShape{1, sizes.Cache, sizes.Heads, sizes.HeadDim};
    // The placeholders are replaced as plain text, so one must not occur inside another word of
    // the source. CONTEXT.0 becomes 8.0, a float literal.
    replaceAll(modelSpec.source, "KEYS", listOf(keyNames, Layers));
    replaceAll(modelSpec.source, "VALUES", listOf(valueNames, Layers));
    replaceAll(modelSpec.source, "POSITIONS", listOf(positionNames, Layers));
    replaceAll(modelSpec.source, "LAYERS", std::to_string(Layers));
    replaceAll(modelSpec.source, "CONTEXT", std::to_string(sizes.Context));
    replaceAll(modelSpec.source, "WIDTH", std::to_string(D));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("layer", {D, D}, modelgen::seededUniform(7, std::size_t(D) * D, -0.05f, 0.05f)));
    modelSpec.input("audio_embed", MLMultiArrayDataType::float32, {1, 1, D});
    modelSpec.input("encoder_output", MLMultiArrayDataType::float32, {1, TextLength, D});
    modelSpec.input("encoder_mask", MLMultiArrayDataType::float32, {1, TextLength});
    // Inputs are numbered by layer while outputs take their names from the tables, so cache_k1
    // pairs with new_k_3 and position1 with var_339.
    for (int i = 0; i < Layers; ++i) {
        modelSpec.input("cache_k" + std::to_string(i), MLMultiArrayDataType::float16, cacheShape);
        modelSpec.input("cache_v" + std::to_string(i), MLMultiArrayDataType::float16, cacheShape);
        modelSpec.input("position" + std::to_string(i), MLMultiArrayDataType::float16, {1});
    }
    for (int i = 0; i < Layers; ++i) {
        modelSpec.output(keyNames[i], MLMultiArrayDataType::float16, cacheShape);
        modelSpec.output(valueNames[i], MLMultiArrayDataType::float16, cacheShape);
        modelSpec.output(positionNames[i], MLMultiArrayDataType::float16, {1});
    }
    // Half precision holds every integer up to 2048, so 2017 and the counted values below it
    // arrive exactly.
    modelSpec.output("input", MLMultiArrayDataType::float16, {1, 1, D});
    return modelSpec;
}

// The output type changes only the declaration; the source is the same for both variants. The
// encoder inputs are declared but not read by it.
modelgen::ModelSpec decoderPrefill(MLMultiArrayDataType outputType) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "decoder_prefill";
    // Fills rows 0 to Context - 1 in the layout decoder_step writes: the embedding's first value
    // in the keys, 1.0 in the values. Later rows stay zero, so stepping continues at position
    // Context, and Context must not exceed Cache. Each layer gets its own clone so that the
    // outputs share no storage.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embed = features["audio_embed"]
    block = torch.zeros([2, 1, CACHE, HEADS, HEADDIM])
    block[0, 0, 0:CONTEXT, 0, 0] = embed[0, :, 0]
    block[1, 0, 0:CONTEXT, 0, 0] = 1.0
    outputs: Dict[str, Tensor] = {}
    for name in NAMES:
        outputs[name] = block.clone()
    return outputs
)";
    const int D = sizes.D, Layers = sizes.Layers, Context = sizes.Context, Cache = sizes.Cache, Heads = sizes.Heads,
              HeadDim = sizes.HeadDim;
    replaceAll(modelSpec.source, "NAMES", listOf(prefillNames, Layers));
    replaceAll(modelSpec.source, "CACHE", std::to_string(Cache));
    replaceAll(modelSpec.source, "HEADDIM", std::to_string(HeadDim));
    replaceAll(modelSpec.source, "HEADS", std::to_string(Heads));
    replaceAll(modelSpec.source, "CONTEXT", std::to_string(Context));
    modelSpec.input("audio_embed", MLMultiArrayDataType::float32, {1, Context, D});
    modelSpec.input("encoder_output", MLMultiArrayDataType::float32, {1, TextLength, D});
    modelSpec.input("encoder_mask", MLMultiArrayDataType::float32, {1, TextLength});
    for (int i = 0; i < Layers; ++i) modelSpec.output(prefillNames[i], outputType, {2, 1, Cache, Heads, HeadDim});
    return modelSpec;
}

// Each of the 256 frames yields 1024 samples, 262144 in all. The sample index restarts at 0 in
// every frame, so a frame's sound depends only on its own code and not on its place in the window.
// Code 100 gives a 200 Hz tone.
modelgen::ModelSpec nanocodec(MLMultiArrayDataType audioType) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "nanocodec_decoder";
    // The work loop runs zero times at test size. Its 256 x 1024 result has the shape of the audio
    // and is added times 0.0, so the benchmark's products cost time but leave the samples as they
    // are.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    codes = features["tokens"][0, 0, :].float()
    n = torch.arange(1024).float()
    frequency = (100.0 + codes).unsqueeze(1)
    audio = 0.5 * torch.sin(2.0 * 3.141592653589793 * frequency * n.unsqueeze(0) / 22050.0)
    audio = audio * (codes != 0.0).float().unsqueeze(1)
    work = torch.ones([256, 1024]) * 0.001
    for i in range(WORK):
        work = torch.tanh(torch.matmul(work, self.mix))
    audio = audio + work[0:256, :] * 0.0
    return {"audio": audio.reshape(1, 262144)}
)";
    replaceAll(modelSpec.source, "WORK", std::to_string(sizes.codecWork));
    // The source names self.mix even when the loop does not run, so the tensor is stored at every
    // size.
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("mix", {1024, 1024}, modelgen::seededUniform(9, 1024 * 1024, -0.03f, 0.03f)));
    modelSpec.input("tokens", MLMultiArrayDataType::int32, {1, Codebooks, 256});
    modelSpec.output("audio", audioType, {1, 262144});
    return modelSpec;
}

// Kept apart from writeConstants because the cache_300 variant replaces only this file. The end id
// 2017 must match the value decoder_step emits.
void writeConfiguration(const fs::path& constants) {
    writeText(constants / "constants.json",
              "{\"d_model\": " + std::to_string(sizes.D) + ", \"num_decoder_layers\": " + std::to_string(sizes.Layers) +
                  ", \"num_heads\": " + std::to_string(sizes.Heads) + ", \"head_dim\": " + std::to_string(sizes.HeadDim) +
                  ", \"num_codebooks\": 8, \"num_codes_per_codebook\": 2024, \"max_cache_length\": " +
                  std::to_string(sizes.Cache) + ", \"max_text_length\": 256, \"audio_bos_id\": 2016, "
                  "\"audio_eos_id\": 2017, \"speaker_context_length\": " + std::to_string(sizes.Context) + "}");
}

void writeConstants(const fs::path& constants) {
    const int D = sizes.D, Context = sizes.Context;
    writeConfiguration(constants);
    writeText(constants / "tokenizer_metadata.json", R"({"eos_token_id": 3})");
    // Prefill copies an embedding's first value into the key rows, so the cache shows which voice
    // was used: speaker_2 leaves 3.0 in them.
    for (int s = 0; s < 5; ++s)
        writeNpy(constants / ("speaker_" + std::to_string(s) + ".npy"), {Context, D},
                 std::vector<float>(std::size_t(Context) * D, float(s + 1)));
    std::vector<float> table(std::size_t(Codes) * D, 0.0f);
    // Only the first column is set: with D = 16, code 2017 lands at index 32272. All codebooks
    // share this table, so an embedding tells the code but not its codebook.
    for (int k = 0; k < Codes; ++k) table[std::size_t(k) * D] = float(k);
    for (int c = 0; c < Codebooks; ++c) writeNpy(constants / ("audio_embedding_" + std::to_string(c) + ".npy"), {Codes, D}, table);

    const fs::path lt = constants / "local_transformer";
    std::vector<float> inProj(std::size_t(L) * D, 0.0f);
    // An identity block, bounded by the smaller side. At D = 16 rows 16 to 255 stay zero; at the
    // benchmark's 768 only the first 256 state values pass. Value 0, which carries the code,
    // passes either way.
    for (int i = 0; i < std::min(D, L); ++i) inProj[std::size_t(i) * D + i] = 1.0f;
    writeNpy(lt / "in_proj_weight.npy", {L, D}, inProj);
    writeNpy(lt / "in_proj_bias.npy", {L}, std::vector<float>(L, 0.0f));
    writeNpy(lt / "pos_emb.npy", {P, L}, std::vector<float>(std::size_t(P) * L, 0.0f));
    // The norm scales are ones, as zeros would wipe out the signal they multiply.
    writeNpy(lt / "norm1_weight.npy", {L}, std::vector<float>(L, 1.0f));
    writeNpy(lt / "norm2_weight.npy", {L}, std::vector<float>(L, 1.0f));
    writeNpy(lt / "sa_qkv_weight.npy", {3 * L, L}, std::vector<float>(std::size_t(3) * L * L, 0.0f));
    writeNpy(lt / "sa_o_weight.npy", {L, L}, std::vector<float>(std::size_t(L) * L, 0.0f));
    // The trailing 1 adds no values but is part of the stored shape, unlike the two-dimensional
    // ffn_conv2.
    writeNpy(lt / "ffn_conv1_weight.npy", {F, L, 1}, std::vector<float>(std::size_t(F) * L, 0.0f));
    writeNpy(lt / "ffn_conv2_weight.npy", {L, F}, std::vector<float>(std::size_t(L) * F, 0.0f));
    std::vector<float> outWeight(std::size_t(Codes) * L, 0.0f), outBias(Codes);
    // For a first value x the logit is 2jx - j^2 = x^2 - (x - j)^2, which is largest at j = x. For
    // x = 102, j = 102 gives 10404 while 101 and 103 give 10403, so a whole x wins by 1.
    for (int j = 0; j < Codes; ++j) {
        outWeight[std::size_t(j) * L] = 2.0f * float(j);
        outBias[std::size_t(j)] = -float(j) * float(j);
    }
    for (int c = 0; c < Codebooks; ++c) {
        // The weights survive half precision because they are even and at most 4046, and it holds
        // every even integer up to 4096. The biases reach -4092529, far beyond its limit of 65504,
        // so they stay float32.
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_weight.npy"), {Codes, L}, outWeight, true);
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_bias.npy"), {Codes}, outBias);
    }
}

void writeRepository(const fs::path& repository) {
    const modelgen::ModelWriter models(repository);
    models.writeCompiledModel(textEncoder());
    models.writeCompiledModel(decoderStep());
    models.writeCompiledModel(decoderPrefill(MLMultiArrayDataType::float16));
    models.writeCompiledModel(nanocodec(MLMultiArrayDataType::float32));
    writeConstants(repository / "constants");
}

} // namespace

PARLORA_MODELGEN_FAMILY(Magpie) {
    const auto root = writer.outputFolder() / "magpie";
    // The sizes are global, so they are set back to test size before anything is built.
    sizes = Sizes{};
    writeRepository(root / "magpie-tts");
    // Each variant folder holds only what differs from the main repository.
    modelgen::ModelWriter(root / "variants" / "prefill_fp32").writeCompiledModel(decoderPrefill(MLMultiArrayDataType::float32));
    modelgen::ModelWriter(root / "variants" / "codec_fp16").writeCompiledModel(nanocodec(MLMultiArrayDataType::float16));
    modelgen::ModelWriter(root / "variants" / "codec_int32").writeCompiledModel(nanocodec(MLMultiArrayDataType::int32));
    // Room for 292 steps after the speaker context: more frames than one codec window.
    sizes.Cache = 300;
    // Of the models, only the decoder's two have the cache length in their shapes. constants.json
    // is written under the same sizes so that max_cache_length agrees. Texts of up to 97 tokens
    // now reach their end code, as 3 x 97 = 291 is the last step.
    const modelgen::ModelWriter cache300(root / "variants" / "cache_300");
    cache300.writeCompiledModel(decoderStep());
    cache300.writeCompiledModel(decoderPrefill(MLMultiArrayDataType::float16));
    writeConfiguration(root / "variants" / "cache_300" / "constants");
    sizes = Sizes{};
    // Only the variable's presence counts, so an empty value also turns the benchmark models on.
    if (std::getenv("MAGPIE_BENCH_MODELS")) {
        // In field order: width 768, 12 layers, 12 heads of 64, cache 512, context 110 and 120
        // codec products. Twelve layers use the name tables to their end.
        sizes = Sizes{768, 12, 12, 64, 512, 110, 120};
        writeRepository(writer.outputFolder() / "magpie-bench" / "magpie-tts");
        sizes = Sizes{};
    }
}
