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
// Variant under testmodels/styletts2/variants/decoder_fp16: decoder_256 with a float16 waveform.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/JsonText.h"
#include "tools/modelgen/families/TextFile.h"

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
    std::string style(1024, '\0');
    for (int i = 0; i < 256; ++i) {
        const float value = 1.0f + float(i) / 256.0f;
        std::memcpy(style.data() + 4 * i, &value, 4);
    }
    writeText(root / "voices" / "plain.bin", style);
}
