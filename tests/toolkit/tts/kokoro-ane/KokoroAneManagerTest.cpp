/*
 * Drives the manager from text to audio against a local model hub, with models whose output can be
 * read back: letters stand for phonemes, and each 600-sample block of audio carries the tone of
 * one token id. Tests compare the ids heard in the samples with the ids and frame counts worked
 * out from the phoneme string. Log records, the hub's request list and the files under the
 * temporary home show what was loaded, downloaded or skipped.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KokoroAneFixtures.h"
#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneManager.h"

using namespace sonexa;
namespace fs = std::filesystem;
using Kind = KokoroAneError::Kind;

namespace {

using kokoroane::errorText;

using kokoroane::spellingVocabulary;

// The staged vocabulary's ids: letters 1..26, the blank 28.
int idOf(char c) { return c == ' ' ? 28 : c - 'a' + 1; }

// Lists the id expected in each audio frame. Id 0 frames the string with one frame at either end,
// and a letter lasts 1 + id % 3 frames: "a" (1) two, "b" (2) three, "c" (3) one. So "cab" gives 0,
// 3, 1, 1, 2, 2, 2, 0.
std::vector<int> expectedFrames(const std::string& phonemes) {
    std::vector<std::pair<int, int>> held{{0, 1}};
    for (char c : phonemes) held.push_back({idOf(c), 1 + idOf(c) % 3});
    held.push_back({0, 1});
    return kokoroane::held(held);
}

// Reads 16-bit mono samples after a 44-byte header, where the sample rate sits at byte 24. The
// values are not scaled down, so full volume is 32767.
std::vector<float> wavSamples(const std::string& wav) {
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    std::uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    EXPECT_EQ(rate, 24000u);
    std::vector<float> samples((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, wav.data() + 44 + 2 * i, 2);
        samples[i] = float(value);
    }
    return samples;
}

float peak(const std::vector<float>& samples) {
    float largest = 0;
    for (float sample : samples) largest = std::max(largest, std::abs(sample));
    return largest;
}

// Adds the letter-spelling G2P vocabulary to the hub. The manager under test gets the fixture's
// own G2PModel, so a model loaded by one test does not carry over to the next.
class KokoroAneManagerTest : public kokoroane::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // This must follow HubTest::SetUp, which copies the stock g2p_vocab.json to the same
        // place.
        testsupport::writeFile(repository() / "g2p_vocab.json", spellingVocabulary());
    }
    // G2P files in place without the staged models.
    void installG2P() {
        kokoroane::fillG2PFolder(root() / "kokoro");
        testsupport::writeFile(root() / "kokoro" / "g2p_vocab.json", spellingVocabulary());
    }

    G2PModel g2p_;
};

} // namespace

TEST_F(KokoroAneManagerTest, PhonemizesWordByWord) {
    installG2P();
    KokoroAneManager manager("af_heart", std::nullopt, KokoroAneComputeUnits::defaultUnits(), nullptr, &g2p_);
    // Upper case or punctuation reaching the G2P model would come back as 64 unknown letters.
    EXPECT_EQ(manager.phonemize("Hello, world!"), "hello world");
    // Curly quotes and the final full stop are stripped, and any run of blanks, tabs and newlines
    // becomes one blank.
    EXPECT_EQ(manager.phonemize("  \u201CQuoted\u201D\n\ttext. "), "quoted text");

    testsupport::ScopedLogSink sink;
    // "big" decodes to nothing because "b" has the id of the end token. The word is left out with
    // a warning and the rest is still spoken.
    EXPECT_EQ(manager.phonemize("one big two"), "one two");
    EXPECT_TRUE(sink->contains("G2P returned nil for word 'big' \u2014 skipping"));

    // Words of punctuation alone are skipped without a warning.
    const auto warningsBefore = sink->records().size();
    // The message quotes the input with its outer blanks trimmed.
    EXPECT_EQ(errorText([&] { manager.phonemize(" \u2026 ... "); }, Kind::inputProcessingFailed),
              "KokoroAne input processing failed: G2P produced no phonemes for input '\u2026 ...'");
    EXPECT_EQ(sink->records().size(), warningsBefore);
    EXPECT_EQ(errorText([&] { manager.phonemize(" \n\t "); }, Kind::inputProcessingFailed),
              "KokoroAne input processing failed: (empty input)");
}

TEST_F(KokoroAneManagerTest, G2PFailureEndsPhonemizationAfterAWarning) {
    // No G2P files and no "CI": the model's load error comes through unchanged.
    KokoroAneManager manager("af_heart", std::nullopt, KokoroAneComputeUnits::defaultUnits(), nullptr, &g2p_);
    testsupport::ScopedLogSink sink;
    EXPECT_THROW(manager.phonemize("Hello"), G2PModel::G2PModelError);
    EXPECT_TRUE(sink->contains("G2P failed on word 'hello': Failed to load G2P g2p_vocab.json"));
}

TEST_F(KokoroAneManagerTest, InitializeMakesItAvailableUntilCleanup) {
    KokoroAneManager manager("af_heart", std::nullopt, KokoroAneComputeUnits::cpuAndGPU(), nullptr, &g2p_);
    EXPECT_FALSE(manager.isAvailable());
    // Published before the first load, so the voice is there when the staged folder is fetched.
    publishVoice("af_bella");
    manager.initialize(std::set<std::string>{"af_bella"});
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.store()->computeUnits(), KokoroAneComputeUnits::cpuAndGPU());
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(root() / "kokoro" / name)) << name;
    EXPECT_TRUE(fs::exists(staged() / "af_bella.bin"));

    // Text all the way to audio: every 600-sample block of the WAV speaks its phoneme.
    const std::string wav = manager.synthesize("Hello world!");
    EXPECT_EQ(kokoroane::spokenIds(wavSamples(wav), 30), expectedFrames("hello world"));

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // The next call loads again, from the disk.
    const int before = requestCount();
    // The terms are the frames of the start token, "a", "c", "e" (id 5, so 1 + 2) and the end
    // token.
    EXPECT_EQ(manager.synthesizeDetailed("ace").acousticFrames, 1 + 2 + 1 + 3 + 1);
    EXPECT_TRUE(manager.isAvailable());
    // An unchanged request count proves that the reload did not touch the hub.
    EXPECT_EQ(requestCount(), before);
}

TEST_F(KokoroAneManagerTest, PhonemeSynthesisNeedsNoG2P) {
    KokoroAneManager manager("af_heart", root(), KokoroAneComputeUnits::defaultUnits(), nullptr, &g2p_);
    const std::string wav = manager.synthesizePhonemes("cab");
    EXPECT_EQ(kokoroane::spokenIds(wavSamples(wav)), expectedFrames("cab"));
    // The WAV is normalised to full 16-bit volume, unlike the detailed samples checked below.
    EXPECT_NEAR(peak(wavSamples(wav)), 32767.0f, 1.0f);
    // Phoneme input must not fetch the G2P files, so their folder does not exist.
    EXPECT_FALSE(fs::exists(root() / "kokoro"));

    // The style row follows the characters of the string, known to the vocabulary or not: 12
    // characters use row 11, whose timbre starts at 11000 (the detailed samples are not normalised).
    const auto detailed = manager.synthesizePhonemesDetailed("ab?cd!efghij");
    // This 12 is not the character count: "?" and "!" get no token, and the ten letters plus start
    // and end token make twelve.
    EXPECT_EQ(detailed.encoderTokens, 12);
    EXPECT_NEAR(peak(detailed.samples), 11000.0f, 8.0f);
    EXPECT_NEAR(peak(manager.synthesizePhonemesDetailed("a").samples), 0.0f, 1.0f); // row 0: amplitude 0
}

TEST_F(KokoroAneManagerTest, VoiceChoiceAndLimits) {
    KokoroAneManager manager("af_heart", root(), KokoroAneComputeUnits::defaultUnits(), nullptr, &g2p_);
    // This loads the staged folder before the two voices are published, so each of them later
    // needs a download of its own.
    manager.synthesizePhonemes("a");
    publishVoice("af_bella");
    publishVoice("afheart");
    testsupport::ScopedLogSink sink;
    manager.setDefaultVoice("af_bella");
    EXPECT_EQ(manager.defaultVoice(), "af_bella");
    manager.synthesizePhonemes("a");
    EXPECT_TRUE(sink->contains("Loaded voice pack 'af_bella'"));
    EXPECT_EQ(requestedFiles().back(), "/Tidewell/kokoro-82m-coreml/resolve/main/ANE/af_bella.bin");
    // Too long: refused by the vocabulary once the voice pack is loaded.
    EXPECT_EQ(errorText([&] { manager.synthesizePhonemes(std::string(511, 'a'), std::string("afheart")); },
                        Kind::phonemeSequenceTooLong),
              "KokoroAne phoneme sequence has 511 characters (max 510).");
    EXPECT_TRUE(sink->contains("Loaded voice pack 'afheart'"));
    // 510 characters are the longest input accepted; start and end token bring it to 512.
    EXPECT_EQ(manager.synthesizePhonemesDetailed(std::string(510, 'a')).encoderTokens, 512);
}
