/*
 * Drives the TTS manager from start to finish against a local fixture server: choosing a voice,
 * initialising, synthesizing, writing files and cleaning up. Synthesis is refused until initialize
 * or initializeWithModels has run, and again after cleanup. The audio is checked by rebuilding the
 * ids of each chunk from the fixture lexicon and vocabulary and comparing them with the tones in
 * the samples. Server request counts and pool counts show whether a second run does needless work.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "KokoroHubFixture.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/kokoro/KokoroChunker.h"
#include "toolkit/tts/kokoro/KokoroTtsManager.h"
#include "toolkit/tts/kokoro/KokoroVocabulary.h"
#include "toolkit/tts/kokoro/MultiArrayPool.h"

using namespace sonexa;
using namespace kokorotest;
using Variant = ModelNames::TTS::Variant;

namespace {

// CI stays set as long as the fixture object lives, so the check for G2P models does not reject
// words that the fixture lexicon lacks. The request total covers everything the server has
// answered, so tests compare it before and after a step or expect zero.
class KokoroManager : public KokoroHubTest {
protected:
    int requests() const { return server_->stats()["total"].get<int>(); }

    testsupport::ScopedEnv ci_{"CI", "1"};
};

// The ids a chunk's atoms give with the fixture lexicon: words separated by " ", marks as they are.
std::vector<std::int32_t> expectedIds(const KokoroSynthesizer::ChunkInfo& chunk) {
    // This rebuilds the ids independently of the synthesizer. For the atoms "cat", "dog", "." it
    // gives 0, the tokens of cat, a space, the tokens of dog, the full stop and 0. A space goes
    // only between two neighbouring words, not next to a mark.
    const auto table = KokoroVocabulary::parse(vocabularyJson(), AppLogger("test")).table;
    const auto lexicon = nlohmann::json::parse(lexiconJson())["lower"];
    std::vector<std::int32_t> ids{0};
    bool afterWord = false;
    for (const auto& atom : chunk.atoms) {
        const std::string word = KokoroChunker::cleanWord(atom);
        if (!lexicon.contains(word)) {
            // An atom without a lexicon entry is taken for a mark. If the vocabulary lacks it too,
            // at() throws and the test fails instead of comparing against a shortened list.
            ids.push_back(table.at(atom));
            afterWord = false;
            continue;
        }
        if (afterWord) ids.push_back(table.at(" "));
        for (const auto& token : lexicon[word])
            if (table.count(token.get<std::string>())) ids.push_back(table.at(token.get<std::string>()));
        afterWord = true;
    }
    ids.push_back(0);
    return ids;
}

// Expects a 44-byte header followed by 16-bit mono samples. The input must have at least 44 bytes,
// because the subtraction is unsigned and would wrap to a huge size.
std::vector<float> wavSamples(const std::string& wav) {
    std::vector<float> samples((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value;
        // The bytes are copied because a char buffer need not be aligned for a 16-bit read.
        // Dividing by 32767 maps the largest positive sample to exactly 1.
        std::memcpy(&value, wav.data() + 44 + 2 * i, 2);
        samples[i] = value / 32767.0f;
    }
    return samples;
}

} // namespace

// Ids past the end of the voice list wrap around: with 54 voices, 57 leads to 3 and 54 to 0. The
// id 1000 is the manager's own default speaker, so it gives the default voice instead of wrapping.
TEST(KokoroTtsManagerTest, SpeakerIdsIndexTheBuiltInVoices) {
    KokoroTtsManager manager(" bf_emma\n", 1000);
    EXPECT_EQ(manager.defaultVoice(), "bf_emma");
    const struct {
        std::int64_t id;
        const char* voice;
    } cases[] = {{0, "af_alloy"}, {3, "af_heart"}, {57, "af_heart"}, {-2, "af_bella"}, {54, "af_alloy"},
                 {1000, "bf_emma"}};
    for (const auto& c : cases) EXPECT_EQ(manager.resolveVoice(std::nullopt, c.id), c.voice) << c.id;
    // A blank name counts as no name and leaves the choice to the id, while a real name is trimmed
    // and wins over the id.
    EXPECT_EQ(manager.resolveVoice("   ", 1000), "bf_emma");
    EXPECT_EQ(manager.resolveVoice(" am_adam ", 0), "am_adam");
    EXPECT_EQ(manager.resolveVoice(std::nullopt, std::nullopt), "bf_emma");
    // INT64_MIN has no positive counterpart in 64 bits, so plain negation would overflow. Any
    // voice will do here, as long as the call returns one.
    EXPECT_FALSE(manager.resolveVoice(std::nullopt, INT64_MIN).empty());
    EXPECT_EQ(KokoroTtsManager("   ", 3).defaultVoice(), "af_heart");
}

TEST_F(KokoroManager, NothingRunsBeforeInitialisation) {
    KokoroTtsManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureOf([&] { manager.synthesize("hello world"); }), "Model Kokoro model not initialized not found");
    const fs::path destination = home_ / "out.wav";
    // An older file is already at the destination. It must be gone after the failure, or a caller
    // could take the old audio for the new result.
    testsupport::writeFile(destination, "old");
    EXPECT_EQ(failureOf([&] { manager.synthesizeToFile("hello world", destination); }),
              "Model Kokoro model not initialized not found");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(requests(), 0);
}

TEST_F(KokoroManager, ThreeChunksComeBackInTextOrderAndDecodeToTheirIds) {
    KokoroTtsManager manager("af_heart", 3, std::nullopt, platform::MLComputeUnits::cpuOnly);
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());
    // A rejected voice must leave the former default in place; a half-applied change would show in
    // the next line.
    EXPECT_FALSE(failureOf([&] { manager.setDefaultVoice("zz_nobody", 9); }).empty());
    EXPECT_EQ(manager.defaultVoice(), "af_heart");

    std::string text;
    for (int i = 0; i < 20; ++i) text += "Cat dog bus fox run hello world. ";
    const auto result = manager.synthesizeDetailed(text);
    ASSERT_EQ(result.chunks.size(), 3u);
    const auto wav = wavSamples(result.audio);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& chunk = result.chunks[i];
        EXPECT_EQ(chunk.index, static_cast<std::int64_t>(i));
        EXPECT_EQ(chunk.variant, Variant::fifteenSecond);
        const auto ids = expectedIds(chunk);
        EXPECT_EQ(chunk.tokenCount, static_cast<std::int64_t>(ids.size()));
        // Each id gives 1200 samples and the 15 s variant loses no tail. The size is asserted
        // because the loop below reads through raw pointers and would otherwise run past the end.
        ASSERT_EQ(chunk.samples.size(), 1200 * ids.size()) << i;
        for (std::size_t p = 0; p < ids.size(); ++p)
            ASSERT_EQ(toneOf(chunk.samples.data() + 1200 * p), ids[p] % 32) << "chunk " << i << " block " << p;
        // The file agrees away from the seams the cross-fades blend: every block but the first and the last.
        ASSERT_GT(ids.size(), 2u);
        for (std::size_t p = 1; p + 1 < ids.size(); ++p)
            ASSERT_EQ(toneOf(wav.data() + offset + 1200 * p), ids[p] % 32) << "chunk " << i << " block " << p;
        // Neighbouring chunks overlap by 192 samples, so the next one starts that much before the
        // end of this one.
        offset += chunk.samples.size() - 192;
    }
    // The last chunk has no successor, so its overlap is added back. Three chunks of 120000
    // samples would give 360000 - 2 x 192 = 359616.
    EXPECT_EQ(wav.size(), offset + 192);
    EXPECT_EQ(result.chunks[0].words.front(), "Cat");
    EXPECT_EQ(result.diagnostics.variantFootprints.count(Variant::fifteenSecond), 1u);
    EXPECT_GT(result.diagnostics.variantFootprints.at(Variant::fifteenSecond), 0);
}

TEST_F(KokoroManager, SecondSynthesisReusesThePoolAndFilesSurviveCleanup) {
    KokoroTtsManager manager("af_heart", 3, std::nullopt, platform::MLComputeUnits::cpuOnly);
    // The set contains an empty voice name, which must not make initialisation fail.
    manager.initialize(std::set<std::string>{"", "af_bella"});
    // With a single worker both runs borrow arrays in the same order. Parallel workers could need
    // more arrays at once in the second run and upset the comparison.
    const KokoroSynthesizer::InferenceOptions oneWorker{1};
    manager.synthesizeDetailed("Hello world. Cat dog.", std::nullopt, 0, 1.0f, std::nullopt, true, oneWorker);
    const auto created = KokoroSynthesizer::multiArrayPool().createdCount();
    // Both counts are taken after the first run. Speaker 0 is af_alloy, which is not among the
    // voices given to initialize, so that run may still have to fetch something.
    const auto requestsBefore = requests();
    const auto result =
        manager.synthesizeDetailed("Hello world. Cat dog.", std::nullopt, 0, 1.0f, std::nullopt, true, oneWorker);
    EXPECT_EQ(KokoroSynthesizer::multiArrayPool().createdCount(), created);
    EXPECT_EQ(requests(), requestsBefore);
    ASSERT_EQ(result.chunks.size(), 1u);
    EXPECT_EQ(result.chunks[0].variant, Variant::fiveSecond);

    // The file is written; after cleanup syntheses fail, and the cache's models serve a new start.
    const fs::path destination = home_ / "speech.wav";
    manager.synthesizeToFile("cat dog", destination);
    EXPECT_EQ(fs::file_size(destination), manager.synthesize("cat dog").size());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(failureOf([&] { manager.synthesize("cat"); }).empty());
    TtsModels models;
    // The model is taken from the cache after cleanup, so cleanup has to leave the loaded models
    // there.
    models.kokoroModels[Variant::fiveSecond] = manager.modelCache()->model(Variant::fiveSecond);
    manager.initializeWithModels(models);
    EXPECT_EQ(manager.synthesizeDetailed("cat", std::nullopt, std::nullopt, 1.0f, Variant::fiveSecond).chunks.size(), 1u);

    // A text without speakable words fails before any model runs.
    EXPECT_EQ(failureOf([&] { manager.synthesize("qqqq"); }), "Processing failed: No valid words found in text");
}
