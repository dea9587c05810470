// Scripted text decoders under their real folder names, in testmodels/engine-decoding/<set>/:
// TextDecoder.mlmodelc emits the token of its script row at each cache position, writes real key
// and value updates (position + 1 and its negation), refuses a cache whose opened positions do not
// hold them, and peaks its alignment weights where the script says; TextDecoderContextPrefill.mlmodelc
// fills the first three positions the same way. A tokenizer.json for the script sits beside them.
// "silent" and "unsure" hold decoders whose words score low, "english" one of the English-only vocabulary.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/DecoderScript.h"
#include "tools/modelgen/families/DecoderFeatures.h"
#include "tools/modelgen/families/TextFile.h"

#include <nlohmann/json.hpp>

#include <fstream>

using platform::MLMultiArrayDataType;
namespace ds = decoderscript;

namespace {

using modelgen::replaceAll;

// Returns the TorchScript body shared by the decoders. The capitalised words are placeholders that
// decoder() replaces, and each self.* table must be pushed there under the same name. Cached key p
// must hold p + 1 and value p its negation; the 0.25 tolerance is below the spacing of 1, so an
// entry from a neighbouring position is caught. At position 0 nothing is opened, so the check
// passes. The cache check comes after the language check, so a broken cache wins when both fail.
// The token's score is written last, so a scripted timestamp keeps its own score.
std::string decoderSource() {
    return R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    position = int(features["cache_length"][0])
    key = features["key_cache"][0, :, 0, :]
    value = features["value_cache"][0, :, 0, :]
    mask = features["decoder_key_padding_mask"][0, :]
    length = key.shape[1]
    positions = torch.arange(length)
    opened = (mask == 0.0) & (positions < position)
    expected = (positions + 1).float().unsqueeze(0)
    keysOk = bool((((key - expected).abs() < 0.25) | ~opened.unsqueeze(0)).all())
    valuesOk = bool((((value + expected).abs() < 0.25) | ~opened.unsqueeze(0)).all())
    bands = features["encoder_output_embeds"][0, :, 0, 0:25].mean(1)
    row = int(self.rowOfBand[int(torch.argmax(bands))])
    step = min(position, self.script.shape[1] - 1)
    token = int(self.script[row, step])
    score = float(self.scores[row, step])
    if position == 0 and bool((mask[1:] == 0.0).any()):
        token = int(self.special[1])
    if not (keysOk and valuesOk):
        token = int(self.special[0])
        score = 20.0
    logits = torch.zeros([1, 1, VOCABULARY])
    logits[0, 0, TIMEBEGIN:] = float(self.timestampScore[row])
    logits[0, 0, token] = score
    keyUpdate = torch.full([1, EMBED, 1, 1], float(position + 1))
    alignment = torch.zeros([1, FRAMES])
    alignment[0, int(self.frames[row, step])] = 1.0
    return {"logits": logits, "key_cache_updates": keyUpdate, "value_cache_updates": -keyUpdate,
            "alignment_heads_weights": alignment}
)";
}


// What sets one scripted decoder apart from another besides its rows.
struct DecoderVocabulary {
    // Sets both the length of the logits the source builds and the shape declared for them, which
    // must agree.
    int64_t size = ds::vocabularySize;
    // Ids from here to the end of the vocabulary receive timestampScore; with the defaults that is
    // 51865 - 50364 = 1501 ids.
    int64_t timeTokenBegin = ds::timeTokenBegin;
    // Under a softmax these ids add up: at score 0 the 1501 timestamps weigh 1501 together,
    // against about 55 (e^4) for a word scored 4.
    float timestampScore = 0.0f; // the score of every timestamp the script does not choose
};

// Flattens the rows into tables the model indexes by [row, position]. Each row needs at least one
// event, since the last one is looked up by size() - 1. rowOfBand needs one entry per encoder band
// (encoderWidth, 4), each a valid index into rows.
modelgen::ModelSpec decoder(const std::vector<std::vector<ds::Event>>& rows, std::vector<int32_t> rowOfBand,
                            const DecoderVocabulary& vocabulary = {}) {
    const int64_t width = ds::maxSequenceLength;
    std::vector<int32_t> script, frames;
    std::vector<float> scores, timestampScores;
    for (const auto& row : rows) {
        for (int64_t p = 0; p < width; ++p) {
            // Past its end a row repeats its last event, so a row of 8 events ending in endOfText
            // gives endOfText at positions 7 to 223.
            const ds::Event& event = row[std::min<std::size_t>(static_cast<std::size_t>(p), row.size() - 1)];
            script.push_back(static_cast<int32_t>(event.token));
            scores.push_back(event.score);
            // Rounds the time to a 20 ms encoder frame: 0.5 s gives 25.5, cut to 25. The cap
            // matters at 30 s, which would give 1500, one past the last alignment index of 1499.
            frames.push_back(static_cast<int32_t>(std::min<double>(event.seconds / 0.02 + 0.5, ds::encoderFrames - 1)));
        }
        // Stored once per row because forward looks it up by the chosen row, though all rows of a
        // decoder share the value.
        timestampScores.push_back(vocabulary.timestampScore);
    }
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "TextDecoder";
    modelSpec.source = decoderSource();
    // The replacements work on plain text, so a placeholder must not occur inside any other word
    // of the source.
    replaceAll(modelSpec.source, "VOCABULARY", std::to_string(vocabulary.size));
    replaceAll(modelSpec.source, "TIMEBEGIN", std::to_string(vocabulary.timeTokenBegin));
    replaceAll(modelSpec.source, "EMBED", std::to_string(ds::embedDim));
    replaceAll(modelSpec.source, "FRAMES", std::to_string(ds::encoderFrames));
    const auto rowCount = static_cast<int64_t>(rows.size());
    modelSpec.tensors.push_back(modelgen::NamedTensor::ints("script", {rowCount, width}, script));
    modelSpec.tensors.push_back(modelgen::NamedTensor::ints("frames", {rowCount, width}, frames));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("scores", {rowCount, width}, scores));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("timestampScore", {rowCount}, timestampScores));
    modelSpec.tensors.push_back(modelgen::NamedTensor::ints("rowOfBand", {ds::encoderWidth}, rowOfBand));
    // Order matters: forward reads index 0 for a broken cache and index 1 for a language detection
    // that sees later positions.
    modelSpec.tensors.push_back(modelgen::NamedTensor::ints(
        "special", {2}, {static_cast<int32_t>(ds::brokenCacheToken), static_cast<int32_t>(ds::leakedLanguageToken)}));
    ds::declareDecoderFeatures(modelSpec, vocabulary.size);
    return modelSpec;
}

// Produces keys 1, 2, 3 for positions 0 to 2 and their negations as values, exactly what the
// decoder would have written there, so its cache check accepts a prefilled cache. Task and
// language are read but multiplied by 0.0, so they do not change the result.
modelgen::ModelSpec prefill() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "TextDecoderContextPrefill";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    keys = (torch.arange(PREFILL) + 1).float().reshape([1, 1, 1, PREFILL]).expand([1, EMBED, 1, PREFILL])
    keys = keys + 0.0 * (features["task"][0] + features["language"][0]).float()
    return {"key_cache_prefill": keys, "value_cache_prefill": -keys}
)";
    replaceAll(modelSpec.source, "PREFILL", std::to_string(ds::prefillLength));
    replaceAll(modelSpec.source, "EMBED", std::to_string(ds::embedDim));
    modelSpec.input("task", MLMultiArrayDataType::int32, {1});
    modelSpec.input("language", MLMultiArrayDataType::int32, {1});
    modelSpec.output("key_cache_prefill", MLMultiArrayDataType::float16, {1, ds::embedDim, 1, ds::prefillLength});
    modelSpec.output("value_cache_prefill", MLMultiArrayDataType::float16, {1, ds::embedDim, 1, ds::prefillLength});
    return modelSpec;
}

// The byte-level alphabet of published BPE vocabularies: printable bytes stand for themselves,
// every other byte for 256 + its rank among them.
std::string byteLevel(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        // Counts the unprintable bytes met so far, restarting for each input byte. A space is byte
        // 32 with 32 unprintable bytes before it, so it maps to 256 + 32 = 288.
        int shifted = 0;
        uint32_t scalar = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const uint32_t mapped = printable ? static_cast<uint32_t>(b) : static_cast<uint32_t>(256 + shifted++);
            if (b == byte) scalar = mapped;
        }
        // Writes the scalar as UTF-8. The 68 unprintable bytes reach at most 256 + 67 = 323, so
        // two bytes are enough; 288 becomes C4 A0.
        if (scalar < 0x80) {
            out += static_cast<char>(scalar);
        } else {
            out += static_cast<char>(0xC0 | (scalar >> 6));
            out += static_cast<char>(0x80 | (scalar & 0x3F));
        }
    }
    return out;
}

void writeTokenizer(const std::filesystem::path& folder) {
    nlohmann::json vocab = nlohmann::json::object();
    // Single bytes take their own value as id, which lets the script write '.' or ')' directly as
    // a token.
    for (int b = 0; b < 256; ++b) vocab[byteLevel(std::string(1, static_cast<char>(b)))] = b;
    // Keys must be in the byte-level alphabet too, or the ByteLevel decoder could not turn the
    // leading space of " Hello" back into a space.
    for (const auto& [text, id] : ds::words()) vocab[byteLevel(text)] = id;
    nlohmann::json added = nlohmann::json::array();
    auto add = [&added](int64_t id, const std::string& content) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // so this appends one object per token.
        added.push_back({{"id", id}, {"content", content}, {"special", true}, {"lstrip", false}, {"rstrip", false}});
    };
    add(ds::endOfText, "<|endoftext|>");
    add(ds::startOfTranscript, "<|startoftranscript|>");
    add(ds::english, "<|en|>");
    add(ds::chinese, "<|zh|>");
    add(ds::german, "<|de|>");
    add(ds::translate, "<|translate|>");
    add(ds::transcribe, "<|transcribe|>");
    add(ds::startOfPrevious, "<|startofprev|>");
    add(ds::noSpeech, "<|nospeech|>");
    add(ds::noTimestamps, "<|notimestamps|>");
    // Inclusive bound: step 1500 is "<|30.00|>" with id 50364 + 1500 = 51864, the last id of the
    // multilingual vocabulary.
    for (int64_t i = 0; i <= 1500; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "<|%.2f|>", static_cast<double>(i) * 0.02);
        add(ds::timeTokenBegin + i, text);
    }
    // The merge list is empty, so BPE encoding joins no bytes; the word ids serve for turning
    // scripted tokens back into text.
    const nlohmann::json tokenizer = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}, {"unk_token", nullptr}}},
    };
    // The folder has to exist first, because opening an output stream creates no directories.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
}

} // namespace

PARLORA_MODELGEN_FAMILY(DecoderModels) {
    const auto base = writer.outputFolder() / "engine-decoding";
    const modelgen::ModelWriter scripted(base / "scripted");
    // Bands 0 to 2 each pick their own row; band 3 has none and shares row 2.
    scripted.writeCompiledModel(decoder(ds::rows(), {0, 1, 2, 2}));
    scripted.writeCompiledModel(prefill());
    writeTokenizer(base / "scripted");
    const modelgen::ModelWriter repetitive(base / "repetitive");
    // There is a single row, so whichever band is strongest must lead to row 0.
    repetitive.writeCompiledModel(decoder(ds::repetitiveRows(), {0, 0, 0, 0}));
    writeTokenizer(base / "repetitive");
    // Decoders that barely prefer their words, with and without the no-speech marker after the
    // start of transcript. No prefill: the start of transcript is fed through the decoder.
    const DecoderVocabulary quietTimestamps{ds::vocabularySize, ds::timeTokenBegin, ds::unsureTimestampScore};
    // The two decoders differ only in the event at position 0: the no-speech marker or a language.
    for (const bool silent : {true, false}) {
        const auto folder = base / (silent ? "silent" : "unsure");
        modelgen::ModelWriter(folder).writeCompiledModel(decoder(ds::unsureRows(silent), {0, 0, 0, 0}, quietTimestamps));
        writeTokenizer(folder);
    }
    // The English-only decoder; its tokenizer is the published one, which the tests bring.
    const DecoderVocabulary englishVocabulary{ds::englishOnly::vocabularySize, ds::englishOnly::timeTokenBegin};
    // Timestamps the script does not choose stay at score 0 here. Position 1 already emits "
    // Hello", since this prompt is only two tokens long.
    modelgen::ModelWriter(base / "english").writeCompiledModel(decoder(ds::englishOnly::rows(), {0, 0, 0, 0}, englishVocabulary));
}
