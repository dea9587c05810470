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
// (float16 audio), "codec_int32" (int32 audio).

#include "tools/modelgen/ModelWriter.h"

#include <cstring>
#include <fstream>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

namespace fs = std::filesystem;
constexpr int D = 16, Layers = 2, Heads = 2, HeadDim = 4, Cache = 24, Context = 8, Codebooks = 8, Codes = 2024;
constexpr int TextLength = 256, L = 256, F = 1024, P = 10;
const std::vector<int64_t> cacheShape{1, Cache, Heads, HeadDim};
const char* keyNames[] = {"new_k_1", "new_k_3"};
const char* valueNames[] = {"new_v_1", "new_v_3"};
const char* positionNames[] = {"var_169", "var_339"};
const char* prefillNames[] = {"var_208", "var_374"};

void writeNpy(const fs::path& path, const std::vector<int64_t>& shape, const std::vector<float>& values,
              bool half = false) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i)
        dims += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? "," : "");
    std::string header = std::string("{'descr': '") + (half ? "<f2" : "<f4") +
                         "', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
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

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

modelgen::ModelSpec textEncoder() {
    modelgen::ModelSpec spec;
    spec.name = "text_encoder";
    spec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    tokens = features["text_tokens"].float() * features["text_mask"]
    return {"encoder_output": tokens.unsqueeze(2).expand(1, 256, 16).contiguous()}
)";
    spec.input("text_tokens", MLMultiArrayDataType::int32, {1, TextLength});
    spec.input("text_mask", MLMultiArrayDataType::float32, {1, TextLength});
    spec.output("encoder_output", MLMultiArrayDataType::float32, {1, TextLength, D});
    return spec;
}

modelgen::ModelSpec decoderStep() {
    modelgen::ModelSpec spec;
    spec.name = "decoder_step";
    spec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    outputs: Dict[str, Tensor] = {}
    keys = ["new_k_1", "new_k_3"]
    values = ["new_v_1", "new_v_3"]
    positions = ["var_169", "var_339"]
    embed = features["audio_embed"]
    for i in range(2):
        position = features["position" + str(i)]
        p = int(position[0].item())
        k = features["cache_k" + str(i)].clone()
        v = features["cache_v" + str(i)].clone()
        k[0, p, 0, 0] = embed[0, 0, 0]
        v[0, p, 0, 0] = 1.0
        outputs[keys[i]] = k
        outputs[values[i]] = v
        outputs[positions[i]] = position + 1.0
    step = float(features["position0"][0].item()) - 8.0
    tokens = float(features["encoder_mask"].sum().item())
    hidden = torch.zeros([1, 1, 16])
    if float(features["encoder_output"].abs().sum().item()) == 0.0:
        hidden[0, 0, 0] = 60.0 + step
    elif step >= 3.0 * tokens:
        hidden[0, 0, 0] = 2017.0
    else:
        hidden[0, 0, 0] = 100.0 + step
    outputs["input"] = hidden
    return outputs
)";
    spec.input("audio_embed", MLMultiArrayDataType::float32, {1, 1, D});
    spec.input("encoder_output", MLMultiArrayDataType::float32, {1, TextLength, D});
    spec.input("encoder_mask", MLMultiArrayDataType::float32, {1, TextLength});
    for (int i = 0; i < Layers; ++i) {
        spec.input("cache_k" + std::to_string(i), MLMultiArrayDataType::float16, cacheShape);
        spec.input("cache_v" + std::to_string(i), MLMultiArrayDataType::float16, cacheShape);
        spec.input("position" + std::to_string(i), MLMultiArrayDataType::float16, {1});
    }
    for (int i = 0; i < Layers; ++i) {
        spec.output(keyNames[i], MLMultiArrayDataType::float16, cacheShape);
        spec.output(valueNames[i], MLMultiArrayDataType::float16, cacheShape);
        spec.output(positionNames[i], MLMultiArrayDataType::float16, {1});
    }
    spec.output("input", MLMultiArrayDataType::float16, {1, 1, D});
    return spec;
}

modelgen::ModelSpec decoderPrefill(MLMultiArrayDataType outputType) {
    modelgen::ModelSpec spec;
    spec.name = "decoder_prefill";
    spec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embed = features["audio_embed"]
    block = torch.zeros([2, 1, 24, 2, 4])
    block[0, 0, 0:8, 0, 0] = embed[0, :, 0]
    block[1, 0, 0:8, 0, 0] = 1.0
    return {"var_208": block, "var_374": block.clone()}
)";
    spec.input("audio_embed", MLMultiArrayDataType::float32, {1, Context, D});
    spec.input("encoder_output", MLMultiArrayDataType::float32, {1, TextLength, D});
    spec.input("encoder_mask", MLMultiArrayDataType::float32, {1, TextLength});
    for (int i = 0; i < Layers; ++i) spec.output(prefillNames[i], outputType, {2, 1, Cache, Heads, HeadDim});
    return spec;
}

modelgen::ModelSpec nanocodec(MLMultiArrayDataType audioType) {
    modelgen::ModelSpec spec;
    spec.name = "nanocodec_decoder";
    spec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    codes = features["tokens"][0, 0, :].float()
    n = torch.arange(1024).float()
    frequency = (100.0 + codes).unsqueeze(1)
    audio = 0.5 * torch.sin(2.0 * 3.141592653589793 * frequency * n.unsqueeze(0) / 22050.0)
    audio = audio * (codes != 0.0).float().unsqueeze(1)
    return {"audio": audio.reshape(1, 262144)}
)";
    spec.input("tokens", MLMultiArrayDataType::int32, {1, Codebooks, 256});
    spec.output("audio", audioType, {1, 262144});
    return spec;
}

void writeConstants(const fs::path& constants) {
    writeText(constants / "constants.json",
              R"({"d_model": 16, "num_decoder_layers": 2, "num_heads": 2, "head_dim": 4, "num_codebooks": 8,
  "num_codes_per_codebook": 2024, "max_cache_length": 24, "max_text_length": 256, "audio_bos_id": 2016,
  "audio_eos_id": 2017, "speaker_context_length": 8})");
    writeText(constants / "tokenizer_metadata.json", R"({"eos_token_id": 3})");
    for (int s = 0; s < 5; ++s)
        writeNpy(constants / ("speaker_" + std::to_string(s) + ".npy"), {Context, D},
                 std::vector<float>(std::size_t(Context) * D, float(s + 1)));
    std::vector<float> table(std::size_t(Codes) * D, 0.0f);
    for (int k = 0; k < Codes; ++k) table[std::size_t(k) * D] = float(k);
    for (int c = 0; c < Codebooks; ++c) writeNpy(constants / ("audio_embedding_" + std::to_string(c) + ".npy"), {Codes, D}, table);

    const fs::path lt = constants / "local_transformer";
    std::vector<float> inProj(std::size_t(L) * D, 0.0f);
    for (int i = 0; i < D; ++i) inProj[std::size_t(i) * D + i] = 1.0f;
    writeNpy(lt / "in_proj_weight.npy", {L, D}, inProj);
    writeNpy(lt / "in_proj_bias.npy", {L}, std::vector<float>(L, 0.0f));
    writeNpy(lt / "pos_emb.npy", {P, L}, std::vector<float>(std::size_t(P) * L, 0.0f));
    writeNpy(lt / "norm1_weight.npy", {L}, std::vector<float>(L, 1.0f));
    writeNpy(lt / "norm2_weight.npy", {L}, std::vector<float>(L, 1.0f));
    writeNpy(lt / "sa_qkv_weight.npy", {3 * L, L}, std::vector<float>(std::size_t(3) * L * L, 0.0f));
    writeNpy(lt / "sa_o_weight.npy", {L, L}, std::vector<float>(std::size_t(L) * L, 0.0f));
    writeNpy(lt / "ffn_conv1_weight.npy", {F, L, 1}, std::vector<float>(std::size_t(F) * L, 0.0f));
    writeNpy(lt / "ffn_conv2_weight.npy", {L, F}, std::vector<float>(std::size_t(L) * F, 0.0f));
    std::vector<float> outWeight(std::size_t(Codes) * L, 0.0f), outBias(Codes);
    for (int j = 0; j < Codes; ++j) {
        outWeight[std::size_t(j) * L] = 2.0f * float(j);
        outBias[std::size_t(j)] = -float(j) * float(j);
    }
    for (int c = 0; c < Codebooks; ++c) {
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_weight.npy"), {Codes, L}, outWeight, true);
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_bias.npy"), {Codes}, outBias);
    }
}

} // namespace

PARLORA_MODELGEN_FAMILY(Magpie) {
    const auto root = writer.outputFolder() / "magpie";
    const auto repository = root / "magpie-tts";
    const modelgen::ModelWriter models(repository);
    models.writeCompiledModel(textEncoder());
    models.writeCompiledModel(decoderStep());
    models.writeCompiledModel(decoderPrefill(MLMultiArrayDataType::float16));
    models.writeCompiledModel(nanocodec(MLMultiArrayDataType::float32));
    writeConstants(repository / "constants");
    modelgen::ModelWriter(root / "variants" / "prefill_fp32").writeCompiledModel(decoderPrefill(MLMultiArrayDataType::float32));
    modelgen::ModelWriter(root / "variants" / "codec_fp16").writeCompiledModel(nanocodec(MLMultiArrayDataType::float16));
    modelgen::ModelWriter(root / "variants" / "codec_int32").writeCompiledModel(nanocodec(MLMultiArrayDataType::int32));
}
