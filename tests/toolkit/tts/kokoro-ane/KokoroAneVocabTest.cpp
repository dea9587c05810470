/*
 * Checks the error texts, the stage names, and the vocabulary that maps phoneme characters to
 * token ids. Loading keeps the entries with a one-character key and a 32-bit integer id, and skips
 * others without failing. encode() looks characters up in that map, puts a zero at each end and
 * refuses more than 510 characters. A missing file or a wrong top-level type is reported as a
 * KokoroAneError with the path, while broken JSON keeps the parser's exception type.
 */
#include <gtest/gtest.h>

#include "KokoroAneFixtures.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneStage.h"
#include "toolkit/tts/kokoro-ane/KokoroAneVocab.h"

using namespace sonexa;
using Ids = std::vector<std::int32_t>;
namespace fs = std::filesystem;

namespace {

using kokoroane::errorText;

// Built in memory so that the encode() tests need no file: a to z are 1 to 26 and the schwa is 27.
// Id 0 is not used, so a zero in an encoded result can only be a boundary token.
KokoroAneVocab letters() {
    KokoroAneVocab vocab;
    for (int i = 0; i < 26; ++i) vocab.map[std::string(1, char('a' + i))] = i + 1;
    vocab.map["\u0259"] = 27;
    return vocab;
}

} // namespace

// Each row builds an error through its factory and pins both the kind and the full text. Where a
// factory takes several payloads, as in (2001, 2000), the values differ, so swapped arguments
// would show.
TEST(KokoroAneErrorTest, DescriptionsCarryTheirPayloads) {
    using Kind = KokoroAneError::Kind;
    const struct {
        KokoroAneError error;
        Kind kind;
        const char* text;
    } cases[] = {
        {KokoroAneError::modelNotLoaded("vocab.json"), Kind::modelNotLoaded,
         "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("Invalid voice name: ../"), Kind::downloadFailed,
         "KokoroAne download failed: Invalid voice name: ../"},
        {KokoroAneError::vocabMissing("/m/vocab.json"), Kind::vocabMissing, "KokoroAne vocab.json not found at /m/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"), Kind::vocabParseFailed,
         "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {KokoroAneError::voicePackMissing("/m/x.bin"), Kind::voicePackMissing, "KokoroAne voice pack not found at /m/x.bin."},
        {KokoroAneError::invalidVoicePack("why"), Kind::invalidVoicePack, "KokoroAne voice pack is invalid: why"},
        {KokoroAneError::phonemeSequenceTooLong(511), Kind::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 511 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("(empty input)"), Kind::inputProcessingFailed,
         "KokoroAne input processing failed: (empty input)"},
        {KokoroAneError::acousticFramesExceedCap(2001, 2000), Kind::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("albert", "boom"), Kind::predictionFailed, "KokoroAne stage 'albert' failed: boom"},
        {KokoroAneError::unexpectedOutputShape("vocoder", "MLMultiArray for 'x_pre'", "nil"), Kind::unexpectedOutputShape,
         "KokoroAne stage 'vocoder' returned unexpected shape (expected MLMultiArray for 'x_pre', got nil)."},
        {KokoroAneError::audioConversionFailed("bad"), Kind::audioConversionFailed, "KokoroAne audio conversion failed: bad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

// allCases, the raw names and the fixture's folder names must agree position by position;
// reordering one without the others fails here. Parsing a raw name must also lead back to the same
// stage.
TEST(KokoroAneStageTest, RawValuesAndFoldersInPipelineOrder) {
    const char* raw[] = {"albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail"};
    for (std::size_t i = 0; i < KokoroAneStages::allCases.size(); ++i) {
        const KokoroAneStage stage = KokoroAneStages::allCases[i];
        EXPECT_EQ(toString(stage), raw[i]);
        EXPECT_EQ(fileName(stage), kokoroane::kStageFiles[i]);
        EXPECT_EQ(kokoroAneStageFromString(raw[i]), stage);
    }
    // Parsing is exact: a capital letter or a folder name gives no stage.
    EXPECT_EQ(kokoroAneStageFromString("Albert"), std::nullopt);
    EXPECT_EQ(kokoroAneStageFromString("KokoroAlbert.mlmodelc"), std::nullopt);
}

TEST(KokoroAneVocabTest, EncodesCharactersBetweenBoundaryTokens) {
    const KokoroAneVocab vocab = letters();
    // Empty input is not an error and yields the two boundary tokens alone.
    EXPECT_EQ(vocab.encode(""), (Ids{0, 0}));
    // A character the vocabulary lacks is dropped; the others keep their order.
    EXPECT_EQ(vocab.encode("b?c"), (Ids{0, 2, 3, 0}));
    // The limit of 510 leaves out the boundaries, so the longest input gives 512 ids.
    const Ids full = vocab.encode(std::string(510, 'a'));
    ASSERT_EQ(full.size(), 512u);
    EXPECT_EQ(full.front(), 0);
    EXPECT_EQ(full[1], 1);
    EXPECT_EQ(full.back(), 0);
    // Characters are counted, not bytes: 300 two-byte characters fit.
    std::string schwas;
    // The schwa takes two bytes in UTF-8, so 300 of them are 600 bytes, which would break the
    // limit if bytes were counted. The result has 300 + 2 = 302 ids.
    for (int i = 0; i < 300; ++i) schwas += "\u0259";
    EXPECT_EQ(vocab.encode(schwas).size(), 302u);
    // One character over the limit raises an error; the text is not cut short.
    EXPECT_EQ(errorText([&] { vocab.encode(std::string(511, 'a')); }, KokoroAneError::Kind::phonemeSequenceTooLong),
              "KokoroAne phoneme sequence has 511 characters (max 510).");
}

TEST(KokoroAneVocabTest, LoadKeepsOneCharacterIntegerMembers) {
    testsupport::TempDir folder;
    const fs::path file = folder / "vocab.json";
    // The key "ab" has two characters and "c" has a string for its value, so only "d" is left. The
    // skipped members do not make the load fail.
    testsupport::writeFile(file, R"({"ab": 1, "c": "x", "d": 4})");
    EXPECT_EQ(KokoroAneVocab::load(file).map, (std::unordered_map<std::string, std::int32_t>{{"d", 4}}));

    // The generated vocabulary also carries a fraction, a combining sequence, and ids beyond 32 bits
    // that would wrap to other phonemes: only the letters, the schwa and the blank remain.
    const KokoroAneVocab generated = KokoroAneVocab::load(kokoroane::kModels / "vocab.json");
    EXPECT_EQ(generated.map.size(), 28u);
    EXPECT_EQ(generated.map.at("\u0259"), 27);
    // These keys must be absent, not present with a changed id. Cut down to 32 bits, 4294967297
    // for example would turn into 1 and stand for a different phoneme.
    EXPECT_EQ(generated.map.count("\u00e6"), 0u);
    EXPECT_EQ(generated.map.count("\u00f0"), 0u);
    // The letter with its combining accent looks like one character but consists of two code
    // points, and it is not kept.
    EXPECT_EQ(generated.map.count("f\u0301"), 0u);

    // Both ends of the 32-bit range are kept, and 2147483648, one past the top, is dropped. The
    // expected minimum is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // literal.
    testsupport::writeFile(file, R"({"a": 2147483647, "b": -2147483648, "c": 2147483648})");
    EXPECT_EQ(KokoroAneVocab::load(file).map,
              (std::unordered_map<std::string, std::int32_t>{{"a", 2147483647}, {"b", -2147483647 - 1}}));
}

TEST(KokoroAneVocabTest, LoadFailures) {
    testsupport::TempDir folder;
    const fs::path file = folder / "vocab.json";
    // Has to run before the first write below, since the later cases create a file at the same
    // path.
    EXPECT_EQ(errorText([&] { KokoroAneVocab::load(file); }, KokoroAneError::Kind::vocabMissing),
              "KokoroAne vocab.json not found at " + file.string() + ".");
    // Valid JSON, so it passes the parser and fails only at the check for an object.
    testsupport::writeFile(file, "[1, 2]");
    EXPECT_EQ(errorText([&] { KokoroAneVocab::load(file); }, KokoroAneError::Kind::vocabParseFailed),
              "KokoroAne vocab.json at " + file.string() + " is malformed: expected top-level JSON object");
    // Broken JSON is the parser's own error.
    testsupport::writeFile(file, "{\"a\": ");
    // The text ends before the value, so parsing itself throws, and a caller that catches only
    // KokoroAneError will not catch this.
    EXPECT_THROW(KokoroAneVocab::load(file), nlohmann::json::parse_error);
}
