// StyleTTS2 bundle with the real feature names and shapes, laid out in testmodels/styletts2/bundle like
// the repository "Tidewell/StyleTTS-2-coreml" (compiled/ holds the twelve models):
//   styletts2_text_predictor_<Bt> "tokens" int32 [1, Bt], "style" [1, 128] -> "t_en" [1, 512, Bt],
//                     "d" [1, Bt, 640], "pred_dur_log" [1, Bt, 50], "bert_dur" [1, Bt, 768]: token n
//                     carries its id in channel 0 of "t_en", "d" and "bert_dur"; its first 1 + (id mod 8)
//                     duration logits are +20, the rest -20, so it lasts 1 + (id mod 8) frames.
//   styletts2_diffusion_step_512 "x_noisy" [1, 1, 256], "sigma" [1], "embedding" [1, 512, 768],
//                     "features" [1, 256] -> "denoised" [1, 256] = "features".
//   styletts2_f0n_energy "en" [1, 640, 4096], "s" [1, 128] -> "F0", "N" [1, 8192]: both values of frame
//                     t are 100 + 20 x en[0, 0, t]; N is s[0].
//   styletts2_decoder_<Bd> "asr" [1, 512, Bd], "F0_curve", "N" [1, 2 Bd], "s" [1, 128] -> "waveform"
//                     [1, 600 Bd]: frame t is s[0] sin(2 pi F0_curve[2t] k / 24000), k = 0 ... 599.
//   config.json, constants/text_cleaner_vocab.json (178 one-character symbols, "$" = 0) and voices/
//                     ("plain.bin": 256 values, value i = 1 + i / 256).
// Variants under testmodels/styletts2/variants/: decoder_fp16/ holds decoder_256 with a float16
// waveform; decoder_echo/ holds decoder_256 whose waveform starts with what it was handed: the count
// of "F0_curve" values, those values, the count of "N" values, those values, then zeros.
// With STYLETTS2_BENCH_MODELS set, testmodels/styletts2-bench/bundle holds the same bundle at real
// size for the benchmark (same names, types and shapes; weights fixed pseudo-random):
//   text predictors: ALBERT at width 768 (12 passes of one shared attention and 2048-wide feed-forward
//                     layer) for "bert_dur", three 512-wide convolutions for "t_en", a 512-wide
//                     style-conditioned stack for "d" (with the style: 640); the duration logits keep
//                     the generated rule (1 + id mod 8 frames), moved less than 1 by the network.
//   diffusion step:   three attention layers over the 512 x 768 embedding (keys and values 1024 wide,
//                     512-wide state), so each of the nine calls projects the whole embedding three times.
//   F0/energy:        640 -> 512 convolution over all 4096 frames, then an F0 and an energy branch each
//                     512 -> 512 at 4096 frames and 512 -> 256 at 8192.
//   decoders:         514 -> 1024 -> 1024 -> 1024 -> 512 convolutions at Bd frames, then a generator
//                     upsampling 2 Bd -> 20 Bd -> 120 Bd positions through 256- and 128-channel layers
//                     with a harmonic source from "F0_curve", and a transposed-convolution tail to
//                     600 Bd samples.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/JsonText.h"
#include "tools/modelgen/families/TextFile.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

namespace fs = std::filesystem;

using modelgen::writeText;

modelgen::ModelSpec textPredictor(int bt) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "styletts2_text_predictor_" + std::to_string(bt);
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["tokens"][0].float()
    bt = ids.shape[0]
    t_en = torch.zeros([1, 512, bt])
    t_en[0, 0, :] = ids
    d = torch.zeros([1, bt, 640])
    d[0, :, 0] = ids
    bert = torch.zeros([1, bt, 768])
    bert[0, :, 0] = ids
    frames = 1.0 + torch.remainder(ids, 8.0)
    j = torch.arange(50).float()
    mask = (j.unsqueeze(0) < frames.unsqueeze(1)).float()
    return {"t_en": t_en, "d": d, "pred_dur_log": (mask * 40.0 - 20.0).unsqueeze(0), "bert_dur": bert}
)";
    modelSpec.input("tokens", MLMultiArrayDataType::int32, {1, bt});
    modelSpec.input("style", MLMultiArrayDataType::float32, {1, 128});
    modelSpec.output("t_en", MLMultiArrayDataType::float32, {1, 512, bt});
    modelSpec.output("d", MLMultiArrayDataType::float32, {1, bt, 640});
    modelSpec.output("pred_dur_log", MLMultiArrayDataType::float32, {1, bt, 50});
    modelSpec.output("bert_dur", MLMultiArrayDataType::float32, {1, bt, 768});
    return modelSpec;
}

modelgen::ModelSpec diffusionStep() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "styletts2_diffusion_step_512";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"denoised": features["features"].clone()}
)";
    modelSpec.input("x_noisy", MLMultiArrayDataType::float32, {1, 1, 256});
    modelSpec.input("sigma", MLMultiArrayDataType::float32, {1});
    modelSpec.input("embedding", MLMultiArrayDataType::float32, {1, 512, 768});
    modelSpec.input("features", MLMultiArrayDataType::float32, {1, 256});
    modelSpec.output("denoised", MLMultiArrayDataType::float32, {1, 256});
    return modelSpec;
}

modelgen::ModelSpec f0nEnergy() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "styletts2_f0n_energy";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    f = 100.0 + 20.0 * features["en"][0, 0, :]
    f0 = f.unsqueeze(1).expand(4096, 2).reshape(1, 8192).contiguous()
    n = torch.zeros([1, 8192]) + features["s"][0, 0]
    return {"F0": f0, "N": n}
)";
    modelSpec.input("en", MLMultiArrayDataType::float32, {1, 640, 4096});
    modelSpec.input("s", MLMultiArrayDataType::float32, {1, 128});
    modelSpec.output("F0", MLMultiArrayDataType::float32, {1, 8192});
    modelSpec.output("N", MLMultiArrayDataType::float32, {1, 8192});
    return modelSpec;
}

modelgen::ModelSpec decoder(int bd, MLMultiArrayDataType waveformType) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "styletts2_decoder_" + std::to_string(bd);
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    curve = features["F0_curve"][0]
    frequency = curve[0::2]
    amplitude = features["s"][0, 0]
    k = torch.arange(600).float()
    wave = amplitude * torch.sin(2.0 * 3.141592653589793 * frequency.unsqueeze(1) * k.unsqueeze(0) / 24000.0)
    return {"waveform": wave.reshape(1, -1)}
)";
    modelSpec.input("asr", MLMultiArrayDataType::float32, {1, 512, bd});
    modelSpec.input("F0_curve", MLMultiArrayDataType::float32, {1, 2 * bd});
    modelSpec.input("N", MLMultiArrayDataType::float32, {1, 2 * bd});
    modelSpec.input("s", MLMultiArrayDataType::float32, {1, 128});
    modelSpec.output("waveform", waveformType, {1, 600 * bd});
    return modelSpec;
}

// The decoder's inputs as its waveform, for checking what the synthesizer hands it.
modelgen::ModelSpec echoDecoder(int bd) {
    modelgen::ModelSpec modelSpec = decoder(bd, MLMultiArrayDataType::float32);
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    curve = features["F0_curve"].reshape([-1])
    n = features["N"].reshape([-1])
    head = torch.cat([torch.tensor([float(curve.numel())]), curve, torch.tensor([float(n.numel())]), n])
    wave = torch.zeros([600 * features["asr"].shape[2]])
    wave[0:head.numel()] = head
    return {"waveform": wave.reshape(1, -1)}
)";
    return modelSpec;
}

// ---- real-size models for the benchmark ----

modelgen::NamedTensor weights(const std::string& name, std::vector<int64_t> shape, uint32_t seed, float scale) {
    std::size_t count = 1;
    for (const int64_t d : shape) count *= static_cast<std::size_t>(d);
    return modelgen::NamedTensor::floats(name, std::move(shape), modelgen::seededUniform(seed, count, -scale, scale));
}

modelgen::ModelSpec benchTextPredictor(int bt) {
    modelgen::ModelSpec modelSpec = textPredictor(bt);
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["tokens"][0].long()
    style = features["style"].clamp(-1.0, 1.0)
    bt = ids.shape[0]
    x = self.embedding[ids]
    for layer in range(12):
        qkv = x @ self.qkv
        q = qkv[:, 0:768]
        k = qkv[:, 768:1536]
        v = qkv[:, 1536:2304]
        attention = torch.softmax(q @ k.t() * 0.036, dim=1)
        x = torch.layer_norm(x + (attention @ v) @ self.out, [768])
        x = torch.layer_norm(x + torch.gelu(x @ self.up) @ self.down, [768])
    h = self.text_embedding[ids].t().unsqueeze(0)
    h = torch.tanh(torch.conv1d(h, self.conv0, padding=2))
    h = torch.tanh(torch.conv1d(h, self.conv1, padding=2))
    h = torch.tanh(torch.conv1d(h, self.conv2, padding=2))
    p = torch.tanh(x @ self.project)
    for layer in range(3):
        p = torch.tanh(p @ self.hidden + style @ self.style)
    d = torch.cat([p, style.expand(bt, 128)], dim=1)
    frames = 1.0 + torch.remainder(ids.float(), 8.0)
    j = torch.arange(50).float()
    mask = (j.unsqueeze(0) < frames.unsqueeze(1)).float()
    logits = mask * 40.0 - 20.0 + 0.9 * torch.tanh(d @ self.duration)
    return {"t_en": h, "d": d.unsqueeze(0), "pred_dur_log": logits.unsqueeze(0), "bert_dur": x.unsqueeze(0)}
)";
    modelSpec.tensors.push_back(weights("embedding", {178, 768}, 1, 1.0f));
    modelSpec.tensors.push_back(weights("qkv", {768, 2304}, 2, 0.03f));
    modelSpec.tensors.push_back(weights("out", {768, 768}, 3, 0.03f));
    modelSpec.tensors.push_back(weights("up", {768, 2048}, 4, 0.03f));
    modelSpec.tensors.push_back(weights("down", {2048, 768}, 5, 0.03f));
    modelSpec.tensors.push_back(weights("text_embedding", {178, 512}, 6, 1.0f));
    modelSpec.tensors.push_back(weights("conv0", {512, 512, 5}, 7, 0.02f));
    modelSpec.tensors.push_back(weights("conv1", {512, 512, 5}, 8, 0.02f));
    modelSpec.tensors.push_back(weights("conv2", {512, 512, 5}, 9, 0.02f));
    modelSpec.tensors.push_back(weights("project", {768, 512}, 10, 0.03f));
    modelSpec.tensors.push_back(weights("hidden", {512, 512}, 11, 0.04f));
    modelSpec.tensors.push_back(weights("style", {128, 512}, 12, 0.04f));
    modelSpec.tensors.push_back(weights("duration", {640, 50}, 13, 0.04f));
    return modelSpec;
}

modelgen::ModelSpec benchDiffusionStep() {
    modelgen::ModelSpec modelSpec = diffusionStep();
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["x_noisy"].reshape([1, 256])
    sigma = features["sigma"].reshape([1, 1])
    embedding = features["embedding"][0]
    condition = features["features"]
    h = torch.tanh(x @ self.input + condition @ self.condition + torch.log(sigma + 1.0e-4) * self.noise)
    for layer in range(3):
        kv = embedding @ self.kv
        q = h @ self.query
        attention = torch.softmax(q @ kv[:, 0:512].t() * 0.044, dim=1)
        h = torch.layer_norm(h + (attention @ kv[:, 512:1024]) @ self.out, [512])
        h = torch.layer_norm(h + torch.gelu(h @ self.up) @ self.down, [512])
    return {"denoised": condition + 0.1 * torch.tanh(h @ self.project)}
)";
    modelSpec.tensors.push_back(weights("input", {256, 512}, 20, 0.05f));
    modelSpec.tensors.push_back(weights("condition", {256, 512}, 21, 0.05f));
    modelSpec.tensors.push_back(weights("noise", {1, 512}, 22, 0.05f));
    modelSpec.tensors.push_back(weights("kv", {768, 1024}, 23, 0.03f));
    modelSpec.tensors.push_back(weights("query", {512, 512}, 24, 0.04f));
    modelSpec.tensors.push_back(weights("out", {512, 512}, 25, 0.04f));
    modelSpec.tensors.push_back(weights("up", {512, 1024}, 26, 0.04f));
    modelSpec.tensors.push_back(weights("down", {1024, 512}, 27, 0.03f));
    modelSpec.tensors.push_back(weights("project", {512, 256}, 28, 0.04f));
    return modelSpec;
}

modelgen::ModelSpec benchF0nEnergy() {
    modelgen::ModelSpec modelSpec = f0nEnergy();
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    style = features["s"].clamp(-1.0, 1.0)
    h = torch.tanh(torch.conv1d(features["en"], self.shared, padding=1))
    f = torch.tanh(torch.conv1d(h, self.f0a, padding=1) + (style @ self.f0style).unsqueeze(2))
    f = torch.tanh(torch.conv1d(torch.repeat_interleave(f, 2, dim=2), self.f0b, padding=1))
    n = torch.tanh(torch.conv1d(h, self.na, padding=1) + (style @ self.nstyle).unsqueeze(2))
    n = torch.tanh(torch.conv1d(torch.repeat_interleave(n, 2, dim=2), self.nb, padding=1))
    f0 = 200.0 + 50.0 * torch.tanh(torch.conv1d(f, self.f0out)[:, 0, :])
    return {"F0": f0, "N": torch.conv1d(n, self.nout)[:, 0, :]}
)";
    modelSpec.tensors.push_back(weights("shared", {512, 640, 3}, 30, 0.02f));
    modelSpec.tensors.push_back(weights("f0a", {512, 512, 3}, 31, 0.02f));
    modelSpec.tensors.push_back(weights("f0b", {256, 512, 3}, 32, 0.02f));
    modelSpec.tensors.push_back(weights("na", {512, 512, 3}, 33, 0.02f));
    modelSpec.tensors.push_back(weights("nb", {256, 512, 3}, 34, 0.02f));
    modelSpec.tensors.push_back(weights("f0style", {128, 512}, 35, 0.04f));
    modelSpec.tensors.push_back(weights("nstyle", {128, 512}, 36, 0.04f));
    modelSpec.tensors.push_back(weights("f0out", {1, 256, 1}, 37, 0.06f));
    modelSpec.tensors.push_back(weights("nout", {1, 256, 1}, 38, 0.06f));
    return modelSpec;
}

modelgen::ModelSpec benchDecoder(int bd) {
    modelgen::ModelSpec modelSpec = decoder(bd, MLMultiArrayDataType::float32);
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    style = features["s"].clamp(-1.0, 1.0)
    curve = features["F0_curve"]
    f0 = torch.conv1d(curve.unsqueeze(1) / 500.0, self.f0down, stride=2)
    n = torch.conv1d(features["N"].unsqueeze(1), self.ndown, stride=2)
    x = torch.cat([features["asr"], f0, n], dim=1)
    x = torch.tanh(torch.conv1d(x, self.encode, padding=1))
    x = torch.tanh(torch.conv1d(x, self.block0, padding=1) + (style @ self.style).unsqueeze(2))
    x = torch.tanh(torch.conv1d(x, self.block1, padding=1))
    x = torch.tanh(torch.conv1d(x, self.generator, padding=1))
    x = torch.conv_transpose1d(torch.repeat_interleave(x, 2, dim=2), self.up0, stride=10, padding=5)
    x = x + torch.conv1d(torch.tanh(x), self.block2, padding=1)
    x = torch.conv_transpose1d(torch.tanh(x), self.up1, stride=6, padding=3)
    phase = torch.cumsum(torch.repeat_interleave(curve, 60, dim=1) / 4800.0, dim=1) * 6.283185307179586
    harmonics = torch.arange(1, 10).float().reshape([9, 1])
    x = x + torch.conv1d(torch.sin(phase * harmonics).unsqueeze(0), self.source)
    x = x + torch.conv1d(torch.tanh(x), self.block3, padding=1)
    x = torch.conv1d(torch.tanh(x), self.post, padding=3)
    audio = torch.conv_transpose1d(x, self.tail, stride=5)
    return {"waveform": torch.tanh(audio[:, 0, 0:audio.shape[2] - 15])}
)";
    modelSpec.tensors.push_back(weights("f0down", {1, 1, 2}, 40, 0.5f));
    modelSpec.tensors.push_back(weights("ndown", {1, 1, 2}, 41, 0.5f));
    modelSpec.tensors.push_back(weights("encode", {1024, 514, 3}, 42, 0.02f));
    modelSpec.tensors.push_back(weights("block0", {1024, 1024, 3}, 43, 0.015f));
    modelSpec.tensors.push_back(weights("style", {128, 1024}, 44, 0.04f));
    modelSpec.tensors.push_back(weights("block1", {1024, 1024, 3}, 45, 0.015f));
    modelSpec.tensors.push_back(weights("generator", {512, 1024, 3}, 46, 0.015f));
    modelSpec.tensors.push_back(weights("up0", {512, 256, 20}, 47, 0.01f));
    modelSpec.tensors.push_back(weights("block2", {256, 256, 3}, 48, 0.02f));
    modelSpec.tensors.push_back(weights("up1", {256, 128, 12}, 49, 0.02f));
    modelSpec.tensors.push_back(weights("source", {128, 9, 1}, 50, 0.1f));
    modelSpec.tensors.push_back(weights("block3", {128, 128, 3}, 51, 0.03f));
    modelSpec.tensors.push_back(weights("post", {22, 128, 7}, 52, 0.03f));
    modelSpec.tensors.push_back(weights("tail", {22, 1, 20}, 53, 0.1f));
    return modelSpec;
}

std::string vocabulary() {
    // "$" pad, punctuation, blank, ASCII letters, then IPA letters up to 178 symbols.
    std::string json = R"({"pad_token": "$", "token_to_id": {"$": 0)";
    int id = 1;
    const auto add = [&](const std::string& symbol) {
        json += ", " + modelgen::jsonString(symbol) + ": " + std::to_string(id++);
    };
    for (const char c : std::string(";:,.!?\"- ")) add(std::string(1, c));
    for (char c = 'A'; c <= 'Z'; ++c) add(std::string(1, c));
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c));
    for (char32_t c = 0x0250; id < 178; ++c) {
        std::string utf8;
        utf8 += char(0xC0 | (c >> 6));
        utf8 += char(0x80 | (c & 0x3F));
        add(utf8);
    }
    return json + "}}";
}

// config.json and the vocabulary, the same in the test bundle and the benchmark's.
void writeBundleTexts(const fs::path& bundle) {
    writeText(bundle / "config.json", R"({
  "model_type": "styletts2",
  "audio": {"sample_rate": 24000, "n_fft": 2048, "win_length": 1200, "hop_length": 300, "n_mels": 80},
  "tokenizer": {"type": "char", "vocab_file": "constants/text_cleaner_vocab.json", "n_tokens": 178,
                "pad_token": "$", "pad_id": 0},
  "model": {"style_dim": 128, "hidden_dim": 512, "n_layer": 3, "max_dur": 50, "ref_s_dim": 256},
  "sampler": {"type": "adpm2", "schedule": "karras", "num_steps": 5, "classifier_free_guidance": false,
              "cfg_scale_default": 1.0}
})");
    writeText(bundle / "constants" / "text_cleaner_vocab.json", vocabulary());
}

} // namespace

PARLORA_MODELGEN_FAMILY(StyleTts2) {
    const auto root = writer.outputFolder() / "styletts2";
    const auto bundle = root / "bundle";
    const modelgen::ModelWriter compiled(bundle / "compiled");
    for (const int bt : {32, 64, 128, 256, 512}) compiled.writeCompiledModel(textPredictor(bt));
    compiled.writeCompiledModel(diffusionStep());
    compiled.writeCompiledModel(f0nEnergy());
    for (const int bd : {256, 512, 1024, 2048, 4096}) compiled.writeCompiledModel(decoder(bd, MLMultiArrayDataType::float32));
    modelgen::ModelWriter(root / "variants" / "decoder_fp16").writeCompiledModel(decoder(256, MLMultiArrayDataType::float16));
    modelgen::ModelWriter(root / "variants" / "decoder_echo").writeCompiledModel(echoDecoder(256));
    writeBundleTexts(bundle);
    std::string style(1024, '\0');
    for (int i = 0; i < 256; ++i) {
        const float value = 1.0f + float(i) / 256.0f;
        std::memcpy(style.data() + 4 * i, &value, 4);
    }
    writeText(root / "voices" / "plain.bin", style);

    if (std::getenv("STYLETTS2_BENCH_MODELS")) {
        const auto benchBundle = writer.outputFolder() / "styletts2-bench" / "bundle";
        const modelgen::ModelWriter benchCompiled(benchBundle / "compiled");
        for (const int bt : {32, 64, 128, 256, 512}) benchCompiled.writeCompiledModel(benchTextPredictor(bt));
        benchCompiled.writeCompiledModel(benchDiffusionStep());
        benchCompiled.writeCompiledModel(benchF0nEnergy());
        for (const int bd : {256, 512, 1024, 2048, 4096}) benchCompiled.writeCompiledModel(benchDecoder(bd));
        writeBundleTexts(benchBundle);
    }
}
