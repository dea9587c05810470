// PocketTTS models under their real folder names and feature shapes, in testmodels/pocket-tts laid out
// like the repository "Tidewell/pocket-tts-coreml": v2/english (6 layers), v2/french_24l (24 layers),
// the shared mimi_encoder.mlmodelc at the top, and variants for error cases under variants/.
// Every cache is [2, 1, 512, 16, 64]; a model writes into layer caches at [0, 0, position, 0, 0..1]:
//   cond_step    "conditioning" [1, 1, 1024], "cache<i>", "position<i>" [1] -> "new_cache_<2i+1>_out",
//                "var_<3 + 9i>": writes conditioning[0] at the position with marker 1 (text) or 2 (a
//                voice frame, whose element 1 is -1), position + 1. Outputs are declared out of order.
//   flowlm_step  those, "sequence" [1, 1, 32], "bos_emb" [32] -> the caches, "hidden" [1, 1, 1024],
//                "eos_logit" [1, 1, 1]; writes marker 3. hidden[0] = step (markers 3 before it),
//                hidden[1] = the step-th text token (or -1), hidden[2] = 1 when "sequence" is NaN at step 0
//                and the previous latent's step afterwards (else -1), hidden[3] = sum of "bos_emb";
//                the EOS logit is -10 until step 2 x text tokens, then 0.
//   flow_decoder "transformer_out" [1, 1024], "latent" [1, 32], "s", "t" [1, 1] -> "velocity" [1, 32]
//                = transformer_out[0..31], so at temperature 0 the latent is hidden[0..31]; when
//                transformer_out[1023] is not 0 it is 1 at index 8s (when t = s + 1/8) and 0 elsewhere.
//   mimi_decoder "latent" [1, 32], "attn0_cache" [1, 2, 3], "conv0_prev" [1, 512, 6] -> "audio_out"
//                [1, 1, 1920]: 0.5 sin at 100 + 10 x latent[0] Hz, sample 0 = attn0_cache[0, 0, 0];
//                "attn0_cache" and "out_17" = state + 1.
//   mimi_encoder "audio" [1, 1, N] float16 -> "conditioning" [1, N / 1920, 1024] float16: frame f holds
//                f in element 0 and -1 in element 1.
//   constants_bin: "bos_emb.bin" (32 × 0.25), "text_embed_table.bin" (64 rows, row r all r),
//                "mimi_init_state/attn0_cache.bin" (all 5), "alba.safetensors" (6 layers, L 4, offset 4;
//                marker 2 at every stored position). The tokenizer is written by the tests.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <cstring>
#include <fstream>
#include <string>

using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;

namespace {

using modelgen::replaceAll;

namespace fs = std::filesystem;
// Each position spans 16 x 64 = 1024 floats within one half of the first axis. writeAlba
// hard-codes the same trailing sizes in its strides and JSON shape, so the two must change
// together.
const std::vector<int64_t> cacheShape{2, 1, 512, 16, 64};


// Shared by condStep and flowLMStep. The names built here must match the strings that writeLayers
// builds at run time, because the two lists are not derived from each other.
void layerFeatures(modelgen::ModelSpec& modelSpec, int layers) {
    for (int i = 0; i < layers; ++i) {
        modelSpec.input("cache" + std::to_string(i), MLMultiArrayDataType::float32, cacheShape);
        modelSpec.input("position" + std::to_string(i), MLMultiArrayDataType::float32, {1});
    }
    // Declared from the last layer down so that discovery has to sort them.
    for (int i = layers - 1; i >= 0; --i) {
        // For the last of 6 layers, i = 5, this declares "new_cache_11_out", and the line below it
        // "var_48".
        modelSpec.output("new_cache_" + std::to_string(2 * i + 1) + "_out", MLMultiArrayDataType::float32, cacheShape);
        modelSpec.output("var_" + std::to_string(3 + 9 * i), MLMultiArrayDataType::float32, {1});
    }
}

// A fragment of a forward body, not a whole function: the text before it must set features, value
// and marker, and the text after it must return outputs. Its four-space indent has to match both.
// The clone keeps the caller's input cache unchanged. A position outside 0 to 511 leaves the cache
// as it was, yet the returned position still advances by one.
const char* writeLayers = R"(
    outputs: Dict[str, Tensor] = {}
    for i in range(LAYERS):
        cache = features["cache" + str(i)]
        position = features["position" + str(i)]
        updated = cache.clone()
        p = int(position[0].item())
        if p >= 0 and p < 512:
            updated[0, 0, p, 0, 0] = value
            updated[0, 0, p, 0, 1] = marker
        outputs["new_cache_" + str(2 * i + 1) + "_out"] = updated
        outputs["var_" + str(3 + 9 * i)] = position + 1.0
)";

// Tells text from voice by element 1 of the conditioning: rows of the text table hold r >= 0 there
// and give marker 1, while mimiEncoder's frames hold -1 and give marker 2. Element 0 is stored as
// the value, so flowLMStep can later read the token back out of the cache.
modelgen::ModelSpec condStep(int layers) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "cond_step";
    modelSpec.source = std::string(R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    conditioning = features["conditioning"]
    value = float(conditioning[0, 0, 0].item())
    marker = 1.0
    if float(conditioning[0, 0, 1].item()) < -0.5:
        marker = 2.0
)") + writeLayers + "    return outputs\n";
    // LAYERS comes in with writeLayers, so the replacement has to run after the pieces are joined.
    replaceAll(modelSpec.source, "LAYERS", std::to_string(layers));
    modelSpec.input("conditioning", MLMultiArrayDataType::float32, {1, 1, 1024});
    layerFeatures(modelSpec, layers);
    return modelSpec;
}

// Keeps no counter of its own: step and text count are recovered from the markers in layer 0's
// cache, so they advance only if the caller feeds the updated caches and positions back. Voice
// frames (marker 2) count as neither. With 3 text tokens, steps 0 to 2 return those tokens in
// hidden[1], steps 3 to 5 return -1 there, and the EOS logit rises from -10 to 0 at step 6.
modelgen::ModelSpec flowLMStep(int layers) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "flowlm_step";
    // The sequence check works because hidden[0] is the step and the flow decoder passes it into
    // the latent: at step 4 the incoming latent must start with 3, within 0.001. Element 1023 of
    // hidden stays 0, which selects the flow decoder's pass-through branch.
    modelSpec.source = std::string(R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    first = features["cache0"]
    markers = first[0, 0, :, 0, 1]
    values = first[0, 0, :, 0, 0]
    textCount = int((markers == 1.0).sum().item())
    step = int((markers == 3.0).sum().item())
    texts = values[markers == 1.0]
    sequence = features["sequence"]
    hidden = torch.zeros([1, 1, 1024])
    hidden[0, 0, 0] = float(step)
    hidden[0, 0, 1] = -1.0
    if step < textCount:
        hidden[0, 0, 1] = texts[step]
    ok = False
    if step == 0:
        ok = bool(torch.isnan(sequence).all())
    else:
        ok = abs(float(sequence[0, 0, 0].item()) - float(step - 1)) < 1e-3
    hidden[0, 0, 2] = 1.0 if ok else -1.0
    hidden[0, 0, 3] = features["bos_emb"].sum()
    eos = torch.full([1, 1, 1], -10.0)
    if step >= 2 * textCount:
        eos = torch.zeros([1, 1, 1])
    value = 0.0
    marker = 3.0
)") + writeLayers + R"(
    outputs["hidden"] = hidden
    outputs["eos_logit"] = eos
    return outputs
)";
    replaceAll(modelSpec.source, "LAYERS", std::to_string(layers));
    modelSpec.input("sequence", MLMultiArrayDataType::float32, {1, 1, 32});
    modelSpec.input("bos_emb", MLMultiArrayDataType::float32, {32});
    layerFeatures(modelSpec, layers);
    modelSpec.output("hidden", MLMultiArrayDataType::float32, {1, 1, 1024});
    modelSpec.output("eos_logit", MLMultiArrayDataType::float32, {1, 1, 1});
    return modelSpec;
}

// The pass-through velocity does not depend on s or t, so integrating it from 0 to 1 adds exactly
// the first 32 condition values to the starting latent.
modelgen::ModelSpec flowDecoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "flow_decoder";
    // In the second mode each eighth marks its own element: s = 0.25 with t = 0.375 sets element
    // 2, and a step of any other size leaves the velocity all zero. The zero-weighted latent sum
    // makes the input take part without changing the result for finite values.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    condition = features["transformer_out"]
    unused = features["latent"].sum() * 0.0
    s = float(features["s"][0, 0].item())
    t = float(features["t"][0, 0].item())
    velocity = condition[:, 0:32] + unused
    if float(condition[0, 1023].item()) != 0.0:
        velocity = torch.zeros([1, 32])
        j = int(round(s * 8.0))
        if j >= 0 and j < 32 and abs(t - s - 0.125) < 1e-6:
            velocity[0, j] = 1.0
    return {"velocity": velocity}
)";
    modelSpec.input("transformer_out", MLMultiArrayDataType::float32, {1, 1024});
    modelSpec.input("latent", MLMultiArrayDataType::float32, {1, 32});
    modelSpec.input("s", MLMultiArrayDataType::float32, {1, 1});
    modelSpec.input("t", MLMultiArrayDataType::float32, {1, 1});
    modelSpec.output("velocity", MLMultiArrayDataType::float32, {1, 32});
    return modelSpec;
}

// audioType changes only the declared type of "audio_out"; the source and both states stay the
// same.
modelgen::ModelSpec mimiDecoder(MLMultiArrayDataType audioType) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "mimi_decoder";
    // A latent starting with 3 gives a 130 Hz tone over 1920 samples at 24000 Hz, or 80 ms. Sample
    // 0 exposes the state: starting from the 5s that writePack stores, successive frames begin
    // with 5, 6, 7 as long as the state is fed back.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    latent = features["latent"]
    attn = features["attn0_cache"]
    conv = features["conv0_prev"]
    frequency = 100.0 + 10.0 * float(latent[0, 0].item())
    t = torch.arange(1920).float() / 24000.0
    audio = 0.5 * torch.sin(t * (6.283185307179586 * frequency))
    audio[0] = attn[0, 0, 0]
    return {"audio_out": audio.reshape([1, 1, 1920]), "attn0_cache": attn + 1.0, "out_17": conv + 1.0}
)";
    modelSpec.input("latent", MLMultiArrayDataType::float32, {1, 32});
    modelSpec.input("attn0_cache", MLMultiArrayDataType::float32, {1, 2, 3});
    modelSpec.input("conv0_prev", MLMultiArrayDataType::float32, {1, 512, 6});
    modelSpec.output("audio_out", audioType, {1, 1, 1920});
    modelSpec.output("attn0_cache", MLMultiArrayDataType::float32, {1, 2, 3});
    modelSpec.output("out_17", MLMultiArrayDataType::float32, {1, 512, 6});
    return modelSpec;
}

// A partial last frame is dropped by the integer division, so 5000 samples give 2 frames. The
// width is a parameter so that a variant can differ from the 1024 that condStep takes.
modelgen::ModelSpec mimiEncoder(int width) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "mimi_encoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"]
    frames = audio.shape[2] // 1920
    conditioning = torch.zeros([1, frames, WIDTH])
    conditioning[0, :, 0] = torch.arange(frames).float()
    conditioning[0, :, 1] = -1.0
    return {"conditioning": conditioning}
)";
    replaceAll(modelSpec.source, "WIDTH", std::to_string(width));
    auto& audio = modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 1, 1920});
    audio.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    // The upper bounds belong together: 720000 samples / 1920 = 375 frames, the limit set for
    // "conditioning" below. Changing one means changing the other.
    audio.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 1}, {1920, 720000}};
    auto& conditioning = modelSpec.output("conditioning", MLMultiArrayDataType::float16, {1, 1, width});
    conditioning.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    conditioning.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 375}, {width, width}};
    return modelSpec;
}

// A failed open is caught as well, since the stream stays in its failed state through the write
// and reaches the throw.
void writeFile(const fs::path& path, const void* data, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("pocket-tts: cannot write " + path.string());
}

// Writes bare 4-byte floats in host byte order with no shape or count, so a reader must know the
// dimensions beforehand.
void writeFloats(const fs::path& path, const std::vector<float>& values) {
    writeFile(path, values.data(), values.size() * 4);
}

// Builds a safetensors file: an 8-byte header length, the JSON header, then the payload, with
// data_offsets counted from the payload's start. At seqLen 4 a layer's cache takes 4 x 2048 x 4 =
// 32768 bytes, so layer 0 has its cache at 0 to 32768 and its offset at 32768 to 32776, where
// layer 1 begins.
void writeAlba(const fs::path& path, int layers, int seqLen) {
    std::string header = "{";
    std::vector<char> payload;
    for (int layer = 0; layer < layers; ++layer) {
        std::vector<float> cache(static_cast<std::size_t>(seqLen) * 2048, 0.0f);
        for (int p = 0; p < seqLen; ++p) {
            // The stride of 1024 stays within the first half of the leading axis, the half the
            // step models write to; the second half remains zero. Marker 2 keeps these entries out
            // of flowLMStep's text and step counts.
            cache[static_cast<std::size_t>(p) * 1024] = 7.0f;
            cache[static_cast<std::size_t>(p) * 1024 + 1] = 2.0f;
        }
        const auto begin = payload.size();
        payload.resize(begin + cache.size() * 4);
        std::memcpy(payload.data() + begin, cache.data(), cache.size() * 4);
        const auto offsetBegin = payload.size();
        // Positions 0 to seqLen - 1 are filled, so this is also the next free one. It must be 64
        // bits wide to match the I64 type and the 8 bytes reserved.
        const std::int64_t offset = seqLen;
        payload.resize(offsetBegin + 8);
        std::memcpy(payload.data() + offsetBegin, &offset, 8);
        const auto prefix = "\"transformer.layers." + std::to_string(layer) + ".self_attn/";
        if (layer) header += ",";
        header += prefix + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(seqLen) +
                  ",16,64],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(offsetBegin) + "]}," +
                  prefix + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" + std::to_string(offsetBegin) +
                  "," + std::to_string(payload.size()) + "]}";
    }
    header += "}";
    std::vector<char> bytes(8);
    const std::uint64_t length = header.size();
    // Copied in host byte order, which is the little-endian order the format requires on
    // little-endian machines.
    std::memcpy(bytes.data(), &length, 8);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    writeFile(path, bytes.data(), bytes.size());
}

// One layer count goes to both step models and the voice file, because the same caches pass
// between all three.
void writePack(const fs::path& root, int layers) {
    const modelgen::ModelWriter pack(root);
    pack.writeCompiledModel(condStep(layers));
    pack.writeCompiledModel(flowLMStep(layers));
    pack.writeCompiledModel(flowDecoder());
    pack.writeCompiledModel(mimiDecoder(MLMultiArrayDataType::float32));
    const auto constants = root / "constants_bin";
    // The sum is 32 x 0.25 = 8, the value flowLMStep reports in hidden[3].
    writeFloats(constants / "bos_emb.bin", std::vector<float>(32, 0.25f));
    std::vector<float> table(64 * 1024);
    // Integer division gives the row number: entries 0 to 1023 are 0, entry 1024 is 1, and the
    // last row is 63. A token's id is therefore its cached value.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
    writeFloats(constants / "text_embed_table.bin", table);
    // Six values fill the [1, 2, 3] shape of "attn0_cache".
    writeFloats(constants / "mimi_init_state" / "attn0_cache.bin", std::vector<float>(6, 5.0f));
    writeAlba(constants / "alba.safetensors", layers, 4);
}

} // namespace

PARLORA_MODELGEN_FAMILY(PocketTts) {
    const auto root = writer.outputFolder() / "pocket-tts";
    writePack(root / "v2" / "english", 6);
    writePack(root / "v2" / "french_24l", 24);
    const modelgen::ModelWriter top(root);
    // Written once above the language folders, since its output does not depend on the layer
    // count.
    top.writeCompiledModel(mimiEncoder(1024));
    const modelgen::ModelWriter variants(root / "variants");
    const modelgen::ModelWriter narrow(root / "variants" / "narrow");
    // Its 512-wide conditioning does not fit the 1024 values that cond_step declares.
    narrow.writeCompiledModel(mimiEncoder(512));
    const modelgen::ModelWriter half(root / "variants" / "half");
    half.writeCompiledModel(mimiDecoder(MLMultiArrayDataType::float16));
}
