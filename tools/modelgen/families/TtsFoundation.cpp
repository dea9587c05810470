// The speech-synthesis foundation's models under their real folder names and feature shapes, in
// testmodels/tts-foundation:
//   kokoro_21_5s.mlmodelc   "input_ids", "attention_mask" int32 [1, 124], "ref_s" [1, 256],
//                           "random_phases" [1, 9] -> "audio" [1, 120000]: a tone whose level is the
//                           mean of the attention mask.
//   kokoro_21_15s.mlmodelc  the same at 250 ids and 360000 samples, with "source_noise" float16
//                           [1, 360000, 9].
//   warmup-fails/kokoro_21_5s.mlmodelc  the 5-second model whose prediction fails (its audio breaks
//                           the declared shape).
//   G2PEncoder.mlmodelc     "input_ids" int32 [1, 1..64] -> "encoder_hidden_states" [1, L, 4] carrying
//                           the ids in channel 0.
//   G2PDecoder.mlmodelc     "decoder_input_ids", "position_ids" int32 [1, t], "encoder_hidden_states",
//                           "causal_mask" [1, t, t] -> "logits" [1, t, 32]: at step j the id of encoder
//                           position j + 1 (the word's characters, then the end id); the marker id 30
//                           when the positions, the mask or the start id are wrong; id 4 forever when
//                           the word holds the unknown id 3.
//   g2p_vocab.json          "a".."z" -> 4..29; ids 4..29 -> "A".."Z", 30 -> "<inputs-wrong>".
//   MultilingualG2PEncoder.mlmodelc  "input_ids", "attention_mask" int32 [1, 1..256]
//                           -> "last_hidden_state" [1, n, 4] carrying the ids.
//   MultilingualG2PDecoder.mlmodelc  "decoder_input_ids" int32 [1, t], "encoder_hidden_states",
//                           "encoder_attention_mask" -> "logits" [1, t, 260]: echoes the bytes after the
//                           tag ">: ", then the end id 1; "~" comes back as id 259 (no byte), "|" makes
//                           it emit "a" forever, and a wrong mask or start id gives "!".

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/TextFile.h"

#include <fstream>
#include <string>

using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;

namespace {

using modelgen::replaceAll;


// Lets a feature vary in size: one inclusive (lowest, highest) pair per dimension, in dimension
// order, where equal ends pin the dimension. {{1, 1}, {1, 64}, {4, 4}} admits [1, 5, 4] but not
// [1, 65, 4]. The feature must already hold a multi-array constraint, which is dereferenced here.
void flexible(platform::MLFeatureDescription& feature, std::vector<std::pair<int64_t, int64_t>> ranges) {
    feature.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
}

// Builds both lengths and the failing variant from one script by filling its placeholders. At
// 24000 samples a second, 120000 samples last 5 s and 360000 last 15 s; 1382.3 radians a second is
// a tone of about 220 Hz. The level is a tenth of the mask's mean, so 62 ones among 124 ids give
// an amplitude of 0.05. The other inputs are summed and multiplied by zero: the script reads them,
// yet finite values leave the tone unchanged.
modelgen::ModelSpec kokoro(const std::string& name, int ids, int samples, bool withNoise, bool failing) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = name;
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mask = features["attention_mask"].float()
    unused = features["input_ids"].float().sum() + features["ref_s"].sum() + features["random_phases"].sum()
    NOISE
    t = torch.arange(SAMPLES).float() / 24000.0
    level = 0.1 * mask.mean() + 0.0 * unused
    audio = (torch.sin(t * 1382.3) * level).reshape([1, SAMPLES])
    return {"audio": RESULT}
)";
    // Matching is case-sensitive, so the lower-case "source_noise" in the inserted line is not
    // taken for the placeholder. Without noise the line stays blank and the script never looks up
    // an input that is not declared.
    replaceAll(modelSpec.source, "NOISE",
               withNoise ? "unused = unused + features[\"source_noise\"].abs().max() * 0.0" : "");
    // The failing variant returns [1, 7] while the output below is still declared as [1, samples];
    // that mismatch is what breaks its prediction.
    replaceAll(modelSpec.source, "RESULT", failing ? "torch.zeros([1, 7])" : "audio");
    replaceAll(modelSpec.source, "SAMPLES", std::to_string(samples));
    modelSpec.input("input_ids", MLMultiArrayDataType::int32, {1, ids});
    modelSpec.input("attention_mask", MLMultiArrayDataType::int32, {1, ids});
    modelSpec.input("ref_s", MLMultiArrayDataType::float32, {1, 256});
    modelSpec.input("random_phases", MLMultiArrayDataType::float32, {1, 9});
    // Declared under the same condition that puts the lookup into the script; the two must change
    // together.
    if (withNoise) modelSpec.input("source_noise", MLMultiArrayDataType::float16, {1, samples, 9});
    modelSpec.output("audio", MLMultiArrayDataType::float32, {1, samples});
    return modelSpec;
}

// Passes the ids through as floats in channel 0 and leaves the other three channels zero, so the
// decoder can read the word back from the hidden states by rounding.
modelgen::ModelSpec g2pEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "G2PEncoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = features["input_ids"].float()
    hidden = torch.zeros([1, ids.shape[1], 4])
    hidden[0, :, 0] = ids[0]
    return {"encoder_hidden_states": hidden}
)";
    flexible(modelSpec.input("input_ids", MLMultiArrayDataType::int32, {1, 64}), {{1, 1}, {1, 64}});
    flexible(modelSpec.output("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 64, 4}), {{1, 1}, {1, 64}, {4, 4}});
    return modelSpec;
}

// Answers by lookup, after checking what the caller feeds it: positions count from 2, the first id
// is 1, and the mask is 0 up to the diagonal and -10000 above it, within 0.5. For t = 3 its first
// row is [0, -10000, -10000]. Encoder ids [1, 6, 4, 23, 2] ("cat") give 6, 4, 23, 2 at steps 0 to
// 3, then 2 for every later step. A failed check outranks the unknown id. One logit of 10 among
// zeros makes the choice unambiguous.
modelgen::ModelSpec g2pDecoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "G2PDecoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    sequence = features["decoder_input_ids"]
    positions = features["position_ids"]
    mask = features["causal_mask"]
    ids = features["encoder_hidden_states"][0, :, 0].round().long()
    t = sequence.shape[1]
    length = ids.shape[0]
    steps = torch.arange(t)
    expectedMask = (steps.unsqueeze(0) > steps.unsqueeze(1)).float() * -10000.0
    ok = bool((positions[0].long() == steps + 2).all())
    ok = ok and bool(((mask[0] - expectedMask).abs() < 0.5).all()) and int(sequence[0, 0]) == 1
    unknown = bool((ids == 3).any())
    logits = torch.zeros([1, t, 32])
    for j in range(t):
        token = 2
        if not ok:
            token = 30
        elif unknown:
            token = 4
        elif j + 1 < length:
            token = int(ids[j + 1])
        logits[0, j, token] = 10.0
    return {"logits": logits}
)";
    flexible(modelSpec.input("decoder_input_ids", MLMultiArrayDataType::int32, {1, 64}), {{1, 1}, {1, 64}});
    flexible(modelSpec.input("position_ids", MLMultiArrayDataType::int32, {1, 64}), {{1, 1}, {1, 64}});
    flexible(modelSpec.input("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 64, 4}), {{1, 1}, {1, 64}, {4, 4}});
    // Both mask dimensions vary, as the script compares the mask with a t by t square.
    flexible(modelSpec.input("causal_mask", MLMultiArrayDataType::float32, {1, 64, 64}), {{1, 1}, {1, 64}, {1, 64}});
    flexible(modelSpec.output("logits", MLMultiArrayDataType::float32, {1, 64, 32}), {{1, 1}, {1, 64}, {32, 32}});
    return modelSpec;
}

// Multiplying by the mask turns masked ids into 0 before they enter channel 0, so a wrong mask on
// the encoder's side shows up in what the decoder reads.
modelgen::ModelSpec multilingualEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "MultilingualG2PEncoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = (features["input_ids"] * features["attention_mask"]).float()
    hidden = torch.zeros([1, ids.shape[1], 4])
    hidden[0, :, 0] = ids[0]
    return {"last_hidden_state": hidden}
)";
    flexible(modelSpec.input("input_ids", MLMultiArrayDataType::int32, {1, 256}), {{1, 1}, {1, 256}});
    flexible(modelSpec.input("attention_mask", MLMultiArrayDataType::int32, {1, 256}), {{1, 1}, {1, 256}});
    flexible(modelSpec.output("last_hidden_state", MLMultiArrayDataType::float32, {1, 256, 4}), {{1, 1}, {1, 256}, {4, 4}});
    return modelSpec;
}

// Ids here are byte values plus 3, so the tag ">: " is 65, 61, 35, and the echo starts right after
// its first occurrence. If "hi" follows, steps 0 and 1 give 107 and 108; past the last encoder
// position the token is 1. A missing tag gives "!" (36) just as a mask with a zero or a start id
// other than 0 does. "|" (127) counts only after the tag and turns every step into "a" (100).
modelgen::ModelSpec multilingualDecoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "MultilingualG2PDecoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    sequence = features["decoder_input_ids"]
    mask = features["encoder_attention_mask"]
    ids = features["encoder_hidden_states"][0, :, 0].round().long()
    t = sequence.shape[1]
    n = ids.shape[0]
    start = -1
    for i in range(n - 2):
        if start < 0 and int(ids[i]) == 65 and int(ids[i + 1]) == 61 and int(ids[i + 2]) == 35:
            start = i + 3
    ok = start >= 0 and bool((mask == 1).all()) and int(sequence[0, 0]) == 0
    endless = False
    if ok:
        for i in range(start, n):
            if int(ids[i]) == 127:
                endless = True
    logits = torch.zeros([1, t, 260])
    for j in range(t):
        token = 1
        if not ok:
            token = 36
        elif endless:
            token = 100
        elif start + j < n:
            token = int(ids[start + j])
            if token == 129:
                token = 259
        logits[0, j, token] = 10.0
    return {"logits": logits}
)";
    flexible(modelSpec.input("decoder_input_ids", MLMultiArrayDataType::int32, {1, 129}), {{1, 1}, {1, 129}});
    flexible(modelSpec.input("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 256, 4}), {{1, 1}, {1, 256}, {4, 4}});
    flexible(modelSpec.input("encoder_attention_mask", MLMultiArrayDataType::int32, {1, 256}), {{1, 1}, {1, 256}});
    flexible(modelSpec.output("logits", MLMultiArrayDataType::float32, {1, 129, 260}), {{1, 1}, {1, 129}, {260, 260}});
    return modelSpec;
}

// Assembles the JSON by hand; its ids must agree with those the G2P decoder's script emits and
// checks.
void writeVocabulary(const std::filesystem::path& file) {
    std::string graphemes, phonemes;
    for (int i = 0; i < 26; ++i) {
        const char letter = static_cast<char>('a' + i);
        // The separator goes before each entry but the first, since JSON allows no trailing comma.
        if (i) {
            graphemes += ", ";
            phonemes += ", ";
        }
        // The offset of 4 keeps letters clear of the special ids 1 to 3: "a" is 4 and "z" is 4 +
        // 25 = 29.
        graphemes += "\"" + std::string(1, letter) + "\": " + std::to_string(4 + i);
        phonemes += "\"" + std::to_string(4 + i) + "\": \"" + std::string(1, static_cast<char>('A' + i)) + "\"";
    }
    // Opening a stream creates no folders, so the target folder must exist by now.
    std::ofstream out(file, std::ios::trunc);
    out << "{\"grapheme_to_id\": {" << graphemes << "},\n \"id_to_phoneme\": {" << phonemes
        << ", \"30\": \"<inputs-wrong>\"},\n \"bos_token_id\": 1, \"eos_token_id\": 2, \"unk_token_id\": 3}\n";
    if (!out) throw std::runtime_error("g2p_vocab.json: cannot write " + file.string());
}

} // namespace

PARLORA_MODELGEN_FAMILY(TtsFoundation) {
    const modelgen::ModelWriter folder(writer.outputFolder() / "tts-foundation");
    folder.writeCompiledModel(kokoro("kokoro_21_5s", 124, 120000, false, false));
    folder.writeCompiledModel(kokoro("kokoro_21_15s", 250, 360000, true, false));
    // The failing model shares its name with the working 5-second one, so it needs a folder of its
    // own.
    const modelgen::ModelWriter failing(folder.outputFolder() / "warmup-fails");
    failing.writeCompiledModel(kokoro("kokoro_21_5s", 124, 120000, false, true));
    folder.writeCompiledModel(g2pEncoder());
    folder.writeCompiledModel(g2pDecoder());
    folder.writeCompiledModel(multilingualEncoder());
    folder.writeCompiledModel(multilingualDecoder());
    writeVocabulary(folder.outputFolder() / "g2p_vocab.json");
}
