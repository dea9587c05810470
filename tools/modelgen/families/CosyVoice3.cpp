// The CosyVoice3 pipeline's four models under their real names and features, in testmodels/cosyvoice3
// (each as .mlmodelc and as .mlpackage). They follow a little script so a test can tell every stage's
// work apart:
//   LLM-Prefill-T256-M768-fp16     "inputs_embeds" float32 [1, 256, 896], "input_len" int32 [1]
//                                  -> "speech_logits" float32 [1, 256, 6761] (row input_len - 1 peaks
//                                  at 500), "kv_k", "kv_v" float32 [24, 1, 2, 768, 64] holding at
//                                  position 0, value 0 the script length n: the number of rows before
//                                  input_len whose element 1 is 1 (the text rows).
//   LLM-Decode-M768-fp16-stateful  states "kv_k_0" ... "kv_k_23", "kv_v_0" ... "kv_v_23" float16
//                                  [1, 2, 768, 64]; "inputs_embeds" float32 [1, 1, 896], "cur_len" int32
//                                  [1] -> "speech_logits" float32 [1, 1, 6761]. The previous token is
//                                  element 0 of its embedding (speech row k starts with k); the step
//                                  marks position cur_len (value 1) of "kv_k_0"; while fewer than n
//                                  positions are marked the logits peak at token + 1, then at 6562.
//   Flow-N250-fp16                 "token_total" int32 [1, 250], "num_prompt_tokens" int32 [1],
//                                  "prompt_feat" float32 [1, 500, 80], "embedding" float32 [1, 192]
//                                  -> "mel" float16 [1, 80, 500] (two frames per token slot, bin 0 holds
//                                  the token), "num_prompt_mel" int32 [1] = 2 x num_prompt_tokens.
//   HiFT-T500-fp16                 "mel" float32 [1, 80, 500], "num_valid_frames" int32 [1] -> "audio"
//                                  float32 [1, 240000] (480 samples a valid frame: a sine at bin 0 Hz,
//                                  amplitude 0.5), "audio_length_samples" int32 [1] = 480 x frames.
// With COSYVOICE3_BENCH_MODELS set, testmodels/cosyvoice3-bench holds a decode model of the real size
// (24 layers, 896 wide) whose step reads every state buffer.

#include "tools/modelgen/ModelWriter.h"

#include <cstdlib>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

modelgen::ModelSpec prefill() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "LLM-Prefill-T256-M768-fp16";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embeds = features["inputs_embeds"][0]
    length = int(features["input_len"][0])
    rows = torch.arange(256) < length
    n = torch.sum(((embeds[:, 1] == 1.0) & rows).float())
    logits = torch.zeros([1, 256, 6761])
    logits[0, length - 1, 500] = 20.0
    kv = torch.zeros([24, 1, 2, 768, 64])
    kv[:, :, :, 0, 0] = n
    return {"speech_logits": logits, "kv_k": kv, "kv_v": kv * 1.0}
)";
    modelSpec.input("inputs_embeds", MLMultiArrayDataType::float32, {1, 256, 896});
    modelSpec.input("input_len", MLMultiArrayDataType::int32, {1});
    modelSpec.output("speech_logits", MLMultiArrayDataType::float32, {1, 256, 6761});
    modelSpec.output("kv_k", MLMultiArrayDataType::float32, {24, 1, 2, 768, 64});
    modelSpec.output("kv_v", MLMultiArrayDataType::float32, {24, 1, 2, 768, 64});
    return modelSpec;
}

modelgen::ModelSpec decode() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "LLM-Decode-M768-fp16-stateful";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = int(features["inputs_embeds"][0, 0, 0])
    position = int(features["cur_len"][0])
    cache = features["kv_k_0"] * 1.0
    cache[0, 0, position, 1] = 1.0
    n = float(cache[0, 0, 0, 0])
    marked = float(torch.sum(cache[0, 0, :, 1]))
    logits = torch.zeros([1, 1, 6761])
    if marked < n:
        logits[0, 0, min(token + 1, 6760)] = 20.0
    else:
        logits[0, 0, 6562] = 20.0
    return {"speech_logits": logits, "kv_k_0": cache}
)";
    modelSpec.input("inputs_embeds", MLMultiArrayDataType::float32, {1, 1, 896});
    modelSpec.input("cur_len", MLMultiArrayDataType::int32, {1});
    for (int layer = 0; layer < 24; ++layer) {
        modelSpec.state("kv_k_" + std::to_string(layer), MLMultiArrayDataType::float16, {1, 2, 768, 64});
        modelSpec.state("kv_v_" + std::to_string(layer), MLMultiArrayDataType::float16, {1, 2, 768, 64});
    }
    modelSpec.output("speech_logits", MLMultiArrayDataType::float32, {1, 1, 6761});
    return modelSpec;
}

modelgen::ModelSpec flow() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Flow-N250-fp16";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    tokens = features["token_total"][0].float()
    prompt = features["num_prompt_tokens"]
    level = 0.0 * (features["prompt_feat"].sum() + features["embedding"].sum())
    mel = torch.zeros([1, 80, 500])
    mel[0, 0, :] = tokens.repeat_interleave(2) + level
    return {"mel": mel, "num_prompt_mel": (prompt * 2).int()}
)";
    modelSpec.input("token_total", MLMultiArrayDataType::int32, {1, 250});
    modelSpec.input("num_prompt_tokens", MLMultiArrayDataType::int32, {1});
    modelSpec.input("prompt_feat", MLMultiArrayDataType::float32, {1, 500, 80});
    modelSpec.input("embedding", MLMultiArrayDataType::float32, {1, 192});
    modelSpec.output("mel", MLMultiArrayDataType::float16, {1, 80, 500});
    modelSpec.output("num_prompt_mel", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

modelgen::ModelSpec hift() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "HiFT-T500-fp16";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = features["num_valid_frames"]
    pitch = features["mel"][0, 0, :]
    local = torch.arange(480).float().repeat(500) / 24000.0
    wave = 0.5 * torch.sin(6.283185307179586 * pitch.repeat_interleave(480) * local)
    gate = (torch.arange(240000) < frames * 480).float()
    return {"audio": (wave * gate).reshape([1, 240000]), "audio_length_samples": (frames * 480).int()}
)";
    modelSpec.input("mel", MLMultiArrayDataType::float32, {1, 80, 500});
    modelSpec.input("num_valid_frames", MLMultiArrayDataType::int32, {1});
    modelSpec.output("audio", MLMultiArrayDataType::float32, {1, 240000});
    modelSpec.output("audio_length_samples", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

// A decode step of the real model's size: one 896-wide projection per layer, reading both state
// buffers of every layer and writing the new position back into each.
modelgen::ModelSpec benchDecode() {
    modelgen::ModelSpec modelSpec = decode();
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    hidden = features["inputs_embeds"][0, 0]
    position = int(features["cur_len"][0])
    out: Dict[str, Tensor] = {}
    for layer in range(24):
        k = features["kv_k_" + str(layer)]
        v = features["kv_v_" + str(layer)]
        hidden = torch.tanh(torch.matmul(self.weight, hidden)) + 0.0001 * (k[0, 0, position - 1, 0] + v[0, 0, position - 1, 0])
        k[0, :, position, :] = hidden[0:128].reshape([2, 64])
        v[0, :, position, :] = hidden[128:256].reshape([2, 64])
        out["kv_k_" + str(layer)] = k
        out["kv_v_" + str(layer)] = v
    logits = torch.matmul(self.head, hidden).reshape([1, 1, 6761])
    out["speech_logits"] = logits
    return out
)";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("weight", {896, 896}, modelgen::seededUniform(31, 896 * 896, -0.03f, 0.03f)));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("head", {6761, 896}, modelgen::seededUniform(32, 6761 * 896, -0.03f, 0.03f)));
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(CosyVoice3) {
    const modelgen::ModelWriter folder(writer.outputFolder() / "cosyvoice3");
    for (const auto& modelSpec : {prefill(), decode(), flow(), hift()}) {
        folder.writeCompiledModel(modelSpec);
        folder.writeModelPackage(modelSpec);
    }
    if (std::getenv("COSYVOICE3_BENCH_MODELS"))
        modelgen::ModelWriter(writer.outputFolder() / "cosyvoice3-bench").writeCompiledModel(benchDecode());
}
