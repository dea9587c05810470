// The staged Kokoro models under their real folder names, feature names and element types, in
// testmodels/kokoro-ane (T token ids 1..512, F frames 1..2000, inner widths shrunk to 8). Each stage
// carries the token ids on, so the audio reads back which phoneme each frame belongs to:
//   KokoroAlbert       "input_ids", "attention_mask" int32 [1, T] -> "bert_dur" f32 [1, T, 8]: ids in
//                      channel 0, mask in channel 1.
//   KokoroPostAlbert   those, "bert_dur" f16, "style_s" f16 [1, 128], "speed" f16 [1]
//                      -> "duration" f32 [1, T] = (1 + id mod 3) / speed, plus 10 where either mask is
//                      not 1; "d" f16 [1, T, 8] and "t_en" f16 [1, 8, T] carrying the ids of "bert_dur".
//   KokoroAlignment    "pred_dur" int32 [1, N], "d", "t_en" f16 -> "en" f32, "asr" f16 [1, 8, F]: each
//                      frame holds its token's id (from "t_en" and "d").
//   KokoroProsody      "en" f16, "style_s" f16 -> "F0", "N" f16 [1, 2F]: F0 = 100 + 20 id, N = id / 100.
//   KokoroNoise        "F0_curve" f32 [1, 2F], "style_timbre" f32 [1, 128] -> "x_source_0" f32
//                      [1, 1, 2F] (the F0 curve), "x_source_1" f32 [1, 1, 2F] (style_timbre[0]).
//   KokoroVocoder      "asr", "F0_curve", "N_pred", "x_source_0", "x_source_1", "style_timbre", all f16
//                      -> "x_pre" f16 [1, 2, F]: per frame F0 and amplitude style_timbre[0]; amplitude 0
//                      when its inputs disagree (ids against F0, the two timbre routes).
//   KokoroTail         "x_pre" f32 -> "audio" f32 [1, 600 F]: each frame 600 samples of a sine at its
//                      F0 (phase 0 at the frame's start), at its amplitude.
// Variants, one stage each, in testmodels/kokoro-ane/<variant>/:
//   float16-audio/KokoroTail, no-x-pre/KokoroVocoder (answers "x_post" instead),
//   scripted-durations/KokoroPostAlbert (0.4, 1.5, 2.5, -3.0 for T = 4), frames-2000/ and
//   frames-2001/KokoroPostAlbert (the first token takes what makes that total), nan-duration/
//   KokoroPostAlbert (NaN everywhere), duration-3d/KokoroPostAlbert ("duration" [1, 1, T]).
// With KOKORO_ANE_BENCH_MODELS set, testmodels/kokoro-ane-bench/ holds the seven stages at real size
// for the benchmark: ALBERT at width 768 (12 passes of one shared attention and 2048-wide
// feed-forward layer), the later stages at width 512, an alignment by matrix product, a harmonic
// source at the sample rate and a vocoder that upsamples 2F -> 20F -> 120F positions through
// 512/256/128-channel convolutions, with a transposed-convolution tail to 600F samples. The
// durations are fixed (4 frames a token, 3 every 8th), so 512 tokens make 1984 frames.
// A "vocab.json" maps "a".."z" to 1..26 and "ə" to 27, with members the reader must skip (longer
// names, texts, fractions, ids beyond 32 bits).

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <cstdlib>
#include <fstream>
#include <string>

using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;

namespace {

using modelgen::replaceAll;

constexpr MLMultiArrayDataType f16 = MLMultiArrayDataType::float16;
constexpr MLMultiArrayDataType f32 = MLMultiArrayDataType::float32;
constexpr MLMultiArrayDataType i32 = MLMultiArrayDataType::int32;


// A feature whose shape may range: each dimension from `lower` (1 for the flexible ones) to the
// declared size.
void ranged(platform::MLFeatureDescription& feature, std::vector<bool> flexible) {
    // The feature must already have a multi-array constraint, and `flexible` needs one entry for
    // each dimension of its shape, because both are indexed together without a check.
    auto& constraint = *feature.multiArrayConstraint;
    constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    // Starts from an empty list so that exactly one range per dimension remains, in dimension
    // order.
    constraint.shapeConstraint.sizeRangeForDimension.clear();
    // Shape [1, 512] with {false, true} becomes the ranges 1 to 1 and 1 to 512: a fixed dimension
    // has equal bounds.
    for (std::size_t k = 0; k < constraint.shape.size(); ++k)
        constraint.shapeConstraint.sizeRangeForDimension.push_back(
            {flexible[k] ? 1 : constraint.shape[k], constraint.shape[k]});
}

// Upper bounds of the declared ranges. The scripts size their tensors from the actual inputs, so
// shorter texts give shorter outputs.
constexpr int64_t kTokens = 512;
// Other declared lengths derive from this one: 2 x 2000 = 4000 pitch values and 600 x 2000 =
// 1200000 audio samples.
constexpr int64_t kFrames = 2000;

// Starts the chain of ids that the later stages carry on. Channels 2 to 7 stay 0. The output is
// float32 while KokoroPostAlbert declares the same feature as float16, so the values have to
// survive narrowing; whole numbers up to 2048 do so exactly.
modelgen::ModelSpec albert() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroAlbert";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["input_ids"].float()
    mask = features["attention_mask"].float()
    out = torch.zeros([1, ids.shape[1], 8])
    out[0, :, 0] = ids[0]
    out[0, :, 1] = mask[0]
    return {"bert_dur": out}
)";
    ranged(modelSpec.input("input_ids", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("attention_mask", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.output("bert_dur", f32, {1, kTokens, 8}), {false, true, false});
    return modelSpec;
}

// `durations` sets the variable "duration" of shape [1, t] (the ids, masks and speed are at hand).
modelgen::ModelSpec postAlbert(const std::string& durations, bool threeDimensional) {
    // The two masks are multiplied, so `mask` is 1 only where the direct input and the copy
    // carried through "bert_dur" are both 1. "d" and "t_en" take their ids from "bert_dur" and not
    // from "input_ids", so a mistake in handing over that tensor stays visible in later stages.
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroPostAlbert";
    // `unused` makes "style_s" take part in the result without changing it. The clamp comes before
    // the multiplication because infinity times 0.0 would be NaN; a NaN in the style still reaches
    // the durations.
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["input_ids"].long()
    bert = features["bert_dur"]
    mask = features["attention_mask"].float() * bert[:, :, 1]
    speed = features["speed"][0]
    unused = features["style_s"].clamp(-1.0, 1.0).sum() * 0.0
    t = ids.shape[1]
    DURATIONS
    d = torch.zeros([1, t, 8])
    d[0, :, 0] = bert[0, :, 0]
    t_en = torch.zeros([1, 8, t])
    t_en[0, 0, :] = bert[0, :, 0]
    return {"duration": duration.reshape(SHAPE), "d": d, "t_en": t_en}
)";
    // The inserted text lands inside the function body, so each line after its first must bring
    // its own four-space indent. It has to come after `t`, `mask`, `speed` and `unused` are set,
    // and must leave a tensor with t elements for the reshape.
    replaceAll(modelSpec.source, "DURATIONS", durations);
    replaceAll(modelSpec.source, "SHAPE", threeDimensional ? "[1, 1, t]" : "[1, t]");
    ranged(modelSpec.input("input_ids", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("attention_mask", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("bert_dur", f16, {1, kTokens, 8}), {false, true, false});
    modelSpec.input("style_s", f16, {1, 128});
    modelSpec.input("speed", f16, {1});
    // The declared rank has to follow the SHAPE chosen above; in the three-dimensional case the
    // token count moves to the last dimension.
    if (threeDimensional)
        ranged(modelSpec.output("duration", f32, {1, 1, kTokens}), {false, false, true});
    else
        ranged(modelSpec.output("duration", f32, {1, kTokens}), {false, true});
    ranged(modelSpec.output("d", f16, {1, kTokens, 8}), {false, true, false});
    ranged(modelSpec.output("t_en", f16, {1, 8, kTokens}), {false, false, true});
    return modelSpec;
}

// With both masks 1 and speed 1, id 4 lasts 1 + 4 mod 3 = 2; at speed 2 it lasts 1. If either mask
// is 0 the first case becomes 12. The 10 is added after the division, so it does not shrink with
// speed and stands out in the result.
const char* kLearnedDurations =
    "duration = (1 + torch.remainder(ids, 3)).float() / speed + (1.0 - mask) * 10.0 + unused";

// Each token but the first lasts 1 and the first takes the rest: a total of 2000 over 5 tokens
// gives 1996, 1, 1, 1, 1. The total must be at least t to keep the first duration positive, which
// holds for 2000 and up to 512 tokens.
std::string durationsTotalling(int total) {
    return "duration = torch.ones([1, t]) + unused\n    duration[0, 0] = float(" + std::to_string(total) +
           " - (t - 1))";
}

// Expands tokens to frames by repeating each token's index: durations 2, 0, 3 give the indices 0,
// 0, 2, 2, 2, so F is 5 and the second token vanishes. A negative duration makes repeat_interleave
// fail. The ids reach "en" through "t_en" and "asr" through "d", two routes with opposite axis
// orders, which KokoroVocoder later compares.
modelgen::ModelSpec alignment() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroAlignment";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    durations = features["pred_dur"].long()[0]
    d = features["d"]
    t_en = features["t_en"]
    token = torch.repeat_interleave(torch.arange(durations.shape[0]), durations)
    f = token.shape[0]
    en = torch.zeros([1, 8, f])
    en[0, 0, :] = t_en[0, 0, token]
    asr = torch.zeros([1, 8, f])
    asr[0, 0, :] = d[0, token, 0]
    return {"en": en, "asr": asr}
)";
    ranged(modelSpec.input("pred_dur", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("d", f16, {1, kTokens, 8}), {false, true, false});
    ranged(modelSpec.input("t_en", f16, {1, 8, kTokens}), {false, false, true});
    ranged(modelSpec.output("en", f32, {1, 8, kFrames}), {false, false, true});
    ranged(modelSpec.output("asr", f16, {1, 8, kFrames}), {false, false, true});
    return modelSpec;
}

// Turns the ids from "en" into pitch, two equal values per frame: id 5 gives an F0 of 200 twice
// and an N of 0.05 twice. Distinct ids are 20 Hz or more apart, far beyond the vocoder's tolerance
// of 0.5.
modelgen::ModelSpec prosody() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroProsody";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["en"][0, 0, :]
    unused = features["style_s"].clamp(-1.0, 1.0).sum() * 0.0
    f0 = (100.0 + 20.0 * ids).repeat_interleave(2).reshape([1, -1]) + unused
    n = (ids * 0.01).repeat_interleave(2).reshape([1, -1])
    return {"F0": f0, "N": n}
)";
    ranged(modelSpec.input("en", f16, {1, 8, kFrames}), {false, false, true});
    modelSpec.input("style_s", f16, {1, 128});
    ranged(modelSpec.output("F0", f16, {1, 2 * kFrames}), {false, true});
    ranged(modelSpec.output("N", f16, {1, 2 * kFrames}), {false, true});
    return modelSpec;
}

// Passes the pitch curve through with an extra channel dimension and spreads the first timbre
// value over all 2F positions. KokoroVocoder receives both again by a direct route and can
// therefore tell whether this stage got the right inputs.
modelgen::ModelSpec noise() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroNoise";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    f0 = features["F0_curve"]
    timbre = features["style_timbre"]
    return {"x_source_0": f0.reshape([1, 1, -1]), "x_source_1": torch.zeros([1, 1, f0.shape[1]]) + timbre[0, 0]}
)";
    ranged(modelSpec.input("F0_curve", f32, {1, 2 * kFrames}), {false, true});
    modelSpec.input("style_timbre", f32, {1, 128});
    ranged(modelSpec.output("x_source_0", f32, {1, 1, 2 * kFrames}), {false, false, true});
    ranged(modelSpec.output("x_source_1", f32, {1, 1, 2 * kFrames}), {false, false, true});
    return modelSpec;
}

// Checks that three routes agree: ids from "asr" against the pitch made from "en", the pitch
// through KokoroNoise against the direct one, and the two timbre values. One bad frame is enough
// to silence the whole output, since `ok` covers all frames at once. Taking every second value
// undoes the doubling done by KokoroProsody. The comparisons are also false for NaN, so a NaN
// pitch counts as a disagreement.
modelgen::ModelSpec vocoder(const std::string& outputName) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroVocoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["asr"][0, 0, :]
    f0 = features["F0_curve"][0, 0::2]
    source = features["x_source_0"][0, 0, 0::2]
    timbre = features["style_timbre"][0, 0]
    routed = features["x_source_1"][0, 0, 0]
    unused = features["N_pred"].sum() * 0.0
    ok = bool(((100.0 + 20.0 * ids - f0).abs() < 0.5).all()) and bool(((source - f0).abs() < 0.5).all())
    ok = ok and bool((routed - timbre).abs() < 0.5)
    amplitude = timbre + unused
    if not ok:
        amplitude = amplitude * 0.0
    out = torch.zeros([1, 2, ids.shape[0]])
    out[0, 0, :] = f0
    out[0, 1, :] = amplitude
    return {"OUTPUT": out}
)";
    // The same name goes into the returned dictionary and into the declared output below; the two
    // have to match.
    replaceAll(modelSpec.source, "OUTPUT", outputName);
    ranged(modelSpec.input("asr", f16, {1, 8, kFrames}), {false, false, true});
    ranged(modelSpec.input("F0_curve", f16, {1, 2 * kFrames}), {false, true});
    ranged(modelSpec.input("N_pred", f16, {1, 2 * kFrames}), {false, true});
    ranged(modelSpec.input("x_source_0", f16, {1, 1, 2 * kFrames}), {false, false, true});
    ranged(modelSpec.input("x_source_1", f16, {1, 1, 2 * kFrames}), {false, false, true});
    modelSpec.input("style_timbre", f16, {1, 128});
    ranged(modelSpec.output(outputName, f16, {1, 2, kFrames}), {false, false, true});
    return modelSpec;
}

// The [F, 1] pitch times the [1, 600] time axis gives one row per frame, and the reshape lays the
// rows end to end. A frame is 600 / 24000 = 25 ms, so 200 Hz makes exactly 5 cycles. For whole ids
// the cycle count is 2.5 + 0.5 x id, so each frame ends at a zero crossing and the phase restart
// causes no large jump.
modelgen::ModelSpec tail(MLMultiArrayDataType audioType) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroTail";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["x_pre"]
    f = x.shape[2]
    n = (torch.arange(600).float() / 24000.0).reshape([1, 600])
    f0 = x[0, 0, :].reshape([f, 1])
    amplitude = x[0, 1, :].reshape([f, 1])
    audio = torch.sin(2.0 * 3.141592653589793 * f0 * n) * amplitude
    return {"audio": audio.reshape([1, f * 600])}
)";
    ranged(modelSpec.input("x_pre", f32, {1, 2, kFrames}), {false, false, true});
    // Only the declared element type varies with `audioType`; the script is the same for both.
    ranged(modelSpec.output("audio", audioType, {1, 600 * kFrames}), {false, true});
    return modelSpec;
}

void writeVocabulary(const std::filesystem::path& file) {
    std::string text = "{";
    // Each entry ends in a comma, which is valid JSON only because the next line always appends
    // further members.
    for (int i = 0; i < 26; ++i) text += "\"" + std::string(1, static_cast<char>('a' + i)) + "\": " + std::to_string(i + 1) + ", ";
    // Traps for the reader stand beside the valid "ə" and space. 4294967297 is 2^32 + 1 and would
    // become 1, the id of "a", if cut to 32 bits; -2147483649 is one below the smallest 32-bit
    // integer. "f" with a combining accent is one visible character but two code points, and its
    // value is a fraction. "x1" has a text as its value.
    text += "\"\u0259\": 27, \"ab\": 90, \"x1\": \"91\", \"\u00e6\": 4294967297, \"\u00f0\": -2147483649, \"f\u0301\": 2.5, \" \": 28}\n";
    modelgen::writeText(file, text);
}


// ---- real-size models for the benchmark ----

modelgen::NamedTensor weights(const std::string& name, std::vector<int64_t> shape, uint32_t seed, float scale) {
    // The element count is the product of the dimensions, taken before the shape is moved away
    // below. Values lie within plus or minus `scale`. The callers number their seeds 1 to 28
    // across all stages, one for each tensor.
    std::size_t count = 1;
    for (int64_t d : shape) count *= static_cast<std::size_t>(d);
    return modelgen::NamedTensor::floats(name, std::move(shape), modelgen::seededUniform(seed, count, -scale, scale));
}

modelgen::ModelSpec benchAlbert() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroAlbert";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["input_ids"].long()[0]
    mask = features["attention_mask"].float()[0]
    x = self.embedding[ids]
    bias = (1.0 - mask).reshape([1, -1]) * -10000.0
    for layer in range(12):
        qkv = x @ self.qkv
        q = qkv[:, 0:768]
        k = qkv[:, 768:1536]
        v = qkv[:, 1536:2304]
        attention = torch.softmax(q @ k.t() * 0.036 + bias, dim=1)
        x = torch.layer_norm(x + (attention @ v) @ self.out, [768])
        x = torch.layer_norm(x + torch.gelu(x @ self.up) @ self.down, [768])
    return {"bert_dur": x.unsqueeze(0)}
)";
    modelSpec.tensors.push_back(weights("embedding", {178, 768}, 1, 1.0f));
    // 2304 = 3 x 768; the slices in the script depend on this layout.
    modelSpec.tensors.push_back(weights("qkv", {768, 2304}, 2, 0.03f));
    modelSpec.tensors.push_back(weights("out", {768, 768}, 3, 0.03f));
    modelSpec.tensors.push_back(weights("up", {768, 2048}, 4, 0.03f));
    modelSpec.tensors.push_back(weights("down", {2048, 768}, 5, 0.03f));
    ranged(modelSpec.input("input_ids", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("attention_mask", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.output("bert_dur", f16, {1, kTokens, 768}), {false, true, false});
    return modelSpec;
}

// The durations depend on position alone: 3 at positions 0, 8, 16 and so on, otherwise 4. For 512
// tokens that is 64 x 3 + 448 x 4 = 1984, within the 2000 declared frames. The term 0.0 x h.mean()
// / speed ties the hidden layers and the speed to the answer without changing it, provided the
// speed is not 0, which would give NaN.
modelgen::ModelSpec benchPostAlbert() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroPostAlbert";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    bert = features["bert_dur"][0]
    style = features["style_s"].clamp(-1.0, 1.0)
    t = bert.shape[0]
    h = torch.tanh(bert @ self.project)
    for layer in range(3):
        h = torch.tanh(h @ self.hidden + style @ self.style)
    d = torch.cat([h, style.expand(t, 128)], dim=1)
    t_en = torch.tanh(bert @ self.text).t()
    positions = torch.arange(t)
    duration = 4.0 - (torch.remainder(positions, 8) == 0).float() + 0.0 * h.mean() / features["speed"][0]
    return {"duration": duration.reshape([1, t]), "d": d.unsqueeze(0), "t_en": t_en.unsqueeze(0)}
)";
    modelSpec.tensors.push_back(weights("project", {768, 512}, 6, 0.03f));
    modelSpec.tensors.push_back(weights("hidden", {512, 512}, 7, 0.04f));
    modelSpec.tensors.push_back(weights("style", {128, 512}, 8, 0.04f));
    modelSpec.tensors.push_back(weights("text", {768, 512}, 9, 0.03f));
    ranged(modelSpec.input("input_ids", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("attention_mask", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("bert_dur", f16, {1, kTokens, 768}), {false, true, false});
    modelSpec.input("style_s", f16, {1, 128});
    modelSpec.input("speed", f16, {1});
    ranged(modelSpec.output("duration", f16, {1, kTokens}), {false, true});
    // 640 = 512 hidden channels + 128 style values, joined by the concatenation in the script.
    // KokoroAlignment and KokoroProsody of the benchmark rely on this width.
    ranged(modelSpec.output("d", f16, {1, kTokens, 640}), {false, true, false});
    ranged(modelSpec.output("t_en", f16, {1, 512, kTokens}), {false, false, true});
    return modelSpec;
}

// Builds a matrix of tokens by frames with a single 1 in each column, in the row of the token that
// frame belongs to. Durations 2 and 1 give ones at (0, 0), (0, 1) and (1, 2). Multiplying by it
// copies token columns into frames, the same result as indexing but at the cost of a full product.
// "d" is transposed first because its tokens come before its channels.
modelgen::ModelSpec benchAlignment() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroAlignment";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    durations = features["pred_dur"].long()[0]
    n = durations.shape[0]
    token = torch.repeat_interleave(torch.arange(n), durations)
    alignment = torch.zeros([n, token.shape[0]])
    alignment[token, torch.arange(token.shape[0])] = 1.0
    en = features["d"][0].t() @ alignment
    asr = features["t_en"][0] @ alignment
    return {"en": en.unsqueeze(0), "asr": asr.unsqueeze(0)}
)";
    ranged(modelSpec.input("pred_dur", i32, {1, kTokens}), {false, true});
    ranged(modelSpec.input("d", f16, {1, kTokens, 640}), {false, true, false});
    ranged(modelSpec.input("t_en", f16, {1, 512, kTokens}), {false, false, true});
    ranged(modelSpec.output("en", f16, {1, 640, kFrames}), {false, false, true});
    ranged(modelSpec.output("asr", f16, {1, 512, kFrames}), {false, false, true});
    return modelSpec;
}

// The first convolution runs over F frames, and the doubling after it makes the next two run over
// 2F. Kernel 3 with padding 1 keeps the length, as does kernel 1 without padding, so both outputs
// end with 2F values. The style row becomes [1, 512, 1] and is added to each position.
modelgen::ModelSpec benchProsody() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroProsody";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    en = features["en"]
    style = features["style_s"].clamp(-1.0, 1.0)
    h = torch.tanh(torch.conv1d(en, self.first, padding=1))
    h = torch.repeat_interleave(h, 2, dim=2)
    h = torch.tanh(torch.conv1d(h, self.second, padding=1)) + (style @ self.style).unsqueeze(2)
    h = torch.tanh(torch.conv1d(h, self.third, padding=1))
    f0 = 200.0 + 50.0 * torch.conv1d(h, self.f0, padding=0)[:, 0, :]
    n = torch.conv1d(h, self.n, padding=0)[:, 0, :]
    return {"F0": f0, "N": n}
)";
    // Convolution weights are ordered output channels, input channels, kernel: 640 here is the
    // width of "en".
    modelSpec.tensors.push_back(weights("first", {512, 640, 3}, 10, 0.02f));
    modelSpec.tensors.push_back(weights("second", {512, 512, 3}, 11, 0.02f));
    modelSpec.tensors.push_back(weights("third", {512, 512, 3}, 12, 0.02f));
    modelSpec.tensors.push_back(weights("style", {128, 512}, 13, 0.04f));
    modelSpec.tensors.push_back(weights("f0", {1, 512, 1}, 14, 0.04f));
    modelSpec.tensors.push_back(weights("n", {1, 512, 1}, 15, 0.04f));
    ranged(modelSpec.input("en", f16, {1, 640, kFrames}), {false, false, true});
    modelSpec.input("style_s", f16, {1, 128});
    ranged(modelSpec.output("F0", f16, {1, 2 * kFrames}), {false, true});
    ranged(modelSpec.output("N", f16, {1, 2 * kFrames}), {false, true});
    return modelSpec;
}

// Repeating each of the 2F pitch values 300 times gives 600F samples. The running sum of pitch /
// 24000 counts cycles, so the phase stays continuous when the pitch changes. Nine harmonics are
// merged into one channel, then reduced by strides of 30 and 5 to 20F and 120F positions, the
// lengths at which the vocoder adds them.
modelgen::ModelSpec benchNoise() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroNoise";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    f0 = features["F0_curve"]
    timbre = features["style_timbre"].clamp(-1.0, 1.0)
    upsampled = torch.repeat_interleave(f0, 300, dim=1)
    phase = torch.cumsum(upsampled / 24000.0, dim=1) * 6.283185307179586
    harmonics = torch.arange(1, 10).float().reshape([9, 1])
    source = torch.sin(phase * harmonics).unsqueeze(0) * (0.1 + 0.0 * timbre.mean())
    source = torch.tanh(torch.conv1d(source, self.merge))
    x0 = torch.conv1d(source, self.down0, stride=30)
    x1 = torch.conv1d(source, self.down1, stride=5)
    return {"x_source_0": x0, "x_source_1": x1}
)";
    modelSpec.tensors.push_back(weights("merge", {1, 9, 1}, 16, 0.3f));
    // The kernel equals the stride, 30 here and 5 below, so windows neither overlap nor leave a
    // rest and 600F divides exactly.
    modelSpec.tensors.push_back(weights("down0", {22, 1, 30}, 17, 0.2f));
    modelSpec.tensors.push_back(weights("down1", {22, 1, 5}, 18, 0.2f));
    ranged(modelSpec.input("F0_curve", f32, {1, 2 * kFrames}), {false, true});
    modelSpec.input("style_timbre", f32, {1, 128});
    ranged(modelSpec.output("x_source_0", f32, {1, 22, 20 * kFrames}), {false, false, true});
    ranged(modelSpec.output("x_source_1", f32, {1, 22, 120 * kFrames}), {false, false, true});
    return modelSpec;
}

// Each upsampling has to hit the length of the source added after it. From 2F, stride 10 with
// kernel 20 and padding 5 gives (2F - 1) x 10 - 10 + 20 = 20F; stride 6 with kernel 12 and padding
// 3 then gives (20F - 1) x 6 - 6 + 12 = 120F. A change to one kernel, stride or padding breaks
// these additions. "asr" is repeated first because pitch and noise level arrive at 2F.
modelgen::ModelSpec benchVocoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroVocoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    asr = torch.repeat_interleave(features["asr"], 2, dim=2)
    timbre = features["style_timbre"].clamp(-1.0, 1.0)
    conditioning = torch.stack([features["F0_curve"] / 500.0, features["N_pred"]], dim=1)
    x = torch.cat([asr, conditioning], dim=1)
    x = torch.tanh(torch.conv1d(x, self.pre, padding=1)) + (timbre @ self.style).unsqueeze(2)
    x = torch.conv_transpose1d(x, self.up0, stride=10, padding=5)
    x = x + torch.conv1d(features["x_source_0"], self.source0)
    x = x + torch.conv1d(torch.tanh(x), self.block0, padding=1)
    x = torch.conv_transpose1d(x, self.up1, stride=6, padding=3)
    x = x + torch.conv1d(features["x_source_1"], self.source1)
    x = x + torch.conv1d(torch.tanh(x), self.block1, padding=1)
    return {"x_pre": torch.conv1d(torch.tanh(x), self.post, padding=3)}
)";
    // 514 = 512 "asr" channels + 2 conditioning channels, pitch and N.
    modelSpec.tensors.push_back(weights("pre", {512, 514, 3}, 19, 0.02f));
    modelSpec.tensors.push_back(weights("style", {128, 512}, 20, 0.04f));
    // Transposed convolutions order their weights the other way round: input channels, output
    // channels, kernel.
    modelSpec.tensors.push_back(weights("up0", {512, 256, 20}, 21, 0.01f));
    modelSpec.tensors.push_back(weights("source0", {256, 22, 1}, 22, 0.1f));
    modelSpec.tensors.push_back(weights("block0", {256, 256, 3}, 23, 0.02f));
    modelSpec.tensors.push_back(weights("up1", {256, 128, 12}, 24, 0.02f));
    modelSpec.tensors.push_back(weights("source1", {128, 22, 1}, 25, 0.1f));
    modelSpec.tensors.push_back(weights("block1", {128, 128, 3}, 26, 0.03f));
    modelSpec.tensors.push_back(weights("post", {22, 128, 7}, 27, 0.03f));
    ranged(modelSpec.input("asr", f16, {1, 512, kFrames}), {false, false, true});
    ranged(modelSpec.input("F0_curve", f16, {1, 2 * kFrames}), {false, true});
    ranged(modelSpec.input("N_pred", f16, {1, 2 * kFrames}), {false, true});
    ranged(modelSpec.input("x_source_0", f16, {1, 22, 20 * kFrames}), {false, false, true});
    ranged(modelSpec.input("x_source_1", f16, {1, 22, 120 * kFrames}), {false, false, true});
    modelSpec.input("style_timbre", f16, {1, 128});
    ranged(modelSpec.output("x_pre", f16, {1, 22, 120 * kFrames}), {false, false, true});
    return modelSpec;
}

// The transposed convolution yields (120F - 1) x 5 + 20 = 600F + 15 samples, so cutting the last
// 15 leaves exactly 600 per frame. Index 0 removes the channel dimension to match the declared [1,
// 600F].
modelgen::ModelSpec benchTail() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KokoroTail";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = torch.conv_transpose1d(features["x_pre"], self.istft, stride=5, padding=0)
    return {"audio": torch.tanh(audio[:, 0, 0:audio.shape[2] - 15])}
)";
    modelSpec.tensors.push_back(weights("istft", {22, 1, 20}, 28, 0.1f));
    ranged(modelSpec.input("x_pre", f32, {1, 22, 120 * kFrames}), {false, false, true});
    ranged(modelSpec.output("audio", f32, {1, 600 * kFrames}), {false, true});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(KokoroAne) {
    const modelgen::ModelWriter folder(writer.outputFolder() / "kokoro-ane");
    folder.writeCompiledModel(albert());
    // The seven stages of the plain chain have their input and output names adapted between stages
    // by the caller: "F0" goes on as "F0_curve", "N" as "N_pred".
    folder.writeCompiledModel(postAlbert(kLearnedDurations, false));
    folder.writeCompiledModel(alignment());
    folder.writeCompiledModel(prosody());
    folder.writeCompiledModel(noise());
    folder.writeCompiledModel(vocoder("x_pre"));
    folder.writeCompiledModel(tail(f32));
    writeVocabulary(folder.outputFolder() / "vocab.json");

    // Variants keep the model name of the stage they replace, so each needs a folder of its own to
    // leave the regular model in place.
    const auto variant = [&](const char* name) { return modelgen::ModelWriter(folder.outputFolder() / name); };
    variant("float16-audio").writeCompiledModel(tail(f16));
    variant("no-x-pre").writeCompiledModel(vocoder("x_post"));
    // Works for exactly four tokens, since the reshape to [1, t] fails otherwise. The values cover
    // a fraction below one half, two exact halves and a negative, all of which must become whole
    // counts before KokoroAlignment can take them.
    variant("scripted-durations")
        .writeCompiledModel(postAlbert("duration = torch.tensor([[0.4, 1.5, 2.5, -3.0]]) + unused", false));
    // These two sit on both sides of the limit: 2000 frames just fit the declared kFrames, 2001
    // exceed it by one.
    variant("frames-2000").writeCompiledModel(postAlbert(durationsTotalling(2000), false));
    variant("frames-2001").writeCompiledModel(postAlbert(durationsTotalling(2001), false));
    // Zero divided by zero is NaN in floating point, which gives NaN for each token whatever the
    // speed or mask.
    variant("nan-duration").writeCompiledModel(postAlbert("duration = torch.zeros([1, t]) / 0.0 + unused", false));
    variant("duration-3d").writeCompiledModel(postAlbert(kLearnedDurations, true));

    // Only the presence of the variable counts; an empty value switches the benchmark models on as
    // well.
    if (std::getenv("KOKORO_ANE_BENCH_MODELS")) {
        const modelgen::ModelWriter benchFolder(writer.outputFolder() / "kokoro-ane-bench");
        // The braced list is built completely before the loop starts, so all seven models with
        // their weights are in memory together.
        for (const auto& modelSpec : {benchAlbert(), benchPostAlbert(), benchAlignment(), benchProsody(), benchNoise(),
                                 benchVocoder(), benchTail()})
            benchFolder.writeCompiledModel(modelSpec);
        // The valid ids, 1 to 28, fit the 178-row embedding of the benchmark's first stage.
        writeVocabulary(benchFolder.outputFolder() / "vocab.json");
    }
}
