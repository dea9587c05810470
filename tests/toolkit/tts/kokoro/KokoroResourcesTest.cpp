/*
 * Checks how voice, lexicon and vocabulary files get from the hub to disk and from there into
 * memory. The KokoroResources tests run against the fake server and compare its request counts
 * with the files in the home folder, while the plain tests use files or JSON they make themselves.
 * The shared vocabulary, the lexicon cache and the loaded voices outlive a single test, so tests
 * stay apart only through their own home folders and voice names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KokoroHubFixture.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/kokoro/KokoroLexiconCache.h"
#include "toolkit/tts/kokoro/KokoroVocabulary.h"
#include "toolkit/tts/kokoro/KokoroVoiceEmbeddings.h"
#include "toolkit/tts/kokoro/LexiconAssetManager.h"

using namespace sonexa;
using namespace kokorotest;

namespace {

class KokoroResources : public KokoroHubTest {
protected:
    // Counts from zero in each test, because the fixture starts a new server every time.
    int fileRequests() const { return server_->stats()["files"].get<int>(); }
    fs::path kokoroFolder() const { return home_.path() / ".cache" / "sonexa" / "Models" / "kokoro"; }
};

} // namespace

TEST_F(KokoroResources, VoiceFilesAreFetchedOnceAndCheckedFirst) {
    TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
    EXPECT_TRUE(fs::exists(kokoroFolder() / "voices" / "af_heart.json"));
    EXPECT_EQ(fileRequests(), 1);
    TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
    // Still 1: the file on disk answers the second call.
    EXPECT_EQ(fileRequests(), 1);

    const std::string missing = failureOf([] { TtsResourceDownloader::ensureVoiceEmbedding("zz_nobody"); });
    EXPECT_EQ(missing.rfind("Model Voice embedding JSON unavailable for zz_nobody: ", 0), 0u) << missing;
    // A failed download must leave no file behind, or the next call would take it for the voice.
    EXPECT_FALSE(fs::exists(kokoroFolder() / "voices" / "zz_nobody.json"));

    // A voice id with a path in it reaches neither the disk nor the network.
    const int before = server_->stats()["total"].get<int>();
    for (const std::string voice : {"../x", "a/b", "", "af heart"}) {
        try {
            TtsResourceDownloader::ensureVoiceEmbedding(voice);
            // Not fatal, so the remaining ids are still tried.
            ADD_FAILURE() << voice;
        } catch (const TTSError& error) {
            EXPECT_EQ(error.kind(), TTSError::Kind::modelNotFound) << voice;
        }
    }
    EXPECT_EQ(server_->stats()["total"].get<int>(), before);
    // Read as a path from the voices folder, "../x" would land here, one level up.
    EXPECT_FALSE(fs::exists(kokoroFolder() / "x.json"));
}

TEST_F(KokoroResources, LexiconFileIsFetchedWhenMissingAndItsFailureOnlyWarns) {
    testsupport::ScopedLogSink sink;
    LexiconAssetManager assets;
    assets.ensureCoreAssets();
    EXPECT_TRUE(fs::exists(kokoroFolder() / "us_lexicon_cache.json"));
    // Finds the file and makes no request, so the count below stays 1.
    assets.ensureCoreAssets();
    EXPECT_EQ(fileRequests(), 1);

    // With the file still in place no request would be made, and the rule below would not come
    // into play.
    fs::remove(kokoroFolder() / "us_lexicon_cache.json");
    server_->addRule({"*us_lexicon_cache.json", 503, "text", -1, 0});
    assets.ensureCoreAssets();
    EXPECT_TRUE(sink->contains("Failed to download lexicon cache: Model Failed to download us_lexicon_cache.json: "
                               "Unexpected response (status 503) while downloading us_lexicon_cache.json"));
}

TEST_F(KokoroResources, VocabularyDownloadsOnceAndFailsAsDownloadFailed) {
    // The rule answers 404 once, so the first load fails and the one after the catch can succeed.
    server_->addRule({"*vocab_index.json", 404, "text", 1, 0});
    try {
        KokoroVocabulary::shared().loadVocabulary();
        FAIL();
    } catch (const TTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::downloadFailed);
        EXPECT_EQ(error.message().rfind("Failed to obtain Kokoro vocabulary: ", 0), 0u);
    }
    // The failed attempt must not be remembered: the same shared object has to load on the next
    // call.
    KokoroVocabulary::shared().loadVocabulary();
    EXPECT_EQ(KokoroVocabulary::shared().vocabulary().at("ə"), 30);
    fs::remove(kokoroFolder() / "vocab_index.json");
    // The file is gone by now, so the answer comes from memory.
    EXPECT_EQ(KokoroVocabulary::shared().getVocabulary().size(), symbols().size());
}

// The process-wide vocabulary, lexicon and voice caches answer for the folder they were read from:
// once the synthesis cache lies elsewhere (another home), each is read again from there instead of
// handing out the first folder's data.
TEST_F(KokoroResources, SharedCachesFollowTheFolderTheyWereReadFrom) {
    testsupport::TempDir otherHome;
    const fs::path otherFolder = otherHome.path() / ".cache" / "sonexa" / "Models" / "kokoro";
    struct Home {
        fs::path kokoro;
        std::int32_t id;
        const char* phoneme;
        float level;
    };
    // Each field differs between the two homes, so a value from the wrong folder cannot pass.
    const Home homes[] = {{kokoroFolder(), 30, "a", 0.25f}, {otherFolder, 31, "b", 0.75f}};
    for (const Home& home : homes) {
        fs::create_directories(home.kokoro / "voices");
        // a and b are listed so that the phonemes of the lexicon below belong to this vocabulary,
        // since the lexicon cache drops tokens outside its allowed set.
        testsupport::writeFile(home.kokoro / "vocab_index.json",
                               R"({"vocab": {"ə": )" + std::to_string(home.id) + R"(, "a": 1, "b": 2}})");
        // For the first home this gives {"lower": {"hallo": ["a"]}, "caseSensitive": {"Hallo":
        // ["a"]}}. The second map must not be empty, or the cache would read the file on every
        // call and pass without noticing the change of folder.
        testsupport::writeFile(home.kokoro / "us_lexicon_cache.json",
                               std::string(R"({"lower": {"hallo": [")") + home.phoneme +
                                   R"("]}, "caseSensitive": {"Hallo": [")" + home.phoneme + R"("]}})");
        testsupport::writeFile(home.kokoro / "voices" / "vt_keyed.json", voiceJson(home.level));
    }
    // The folders are visited as first, other, first, other, so the expected ids are 30, 31, 30,
    // 31. The second round covers the way back to a folder that was read before.
    for (int round = 0; round < 2; ++round) {
        for (const Home& home : homes) {
            SCOPED_TRACE(home.kokoro.string() + " round " + std::to_string(round));
            // Lives for one pass of the loop, so HOME names the fixture's folder again before the
            // next pass.
            std::optional<testsupport::ScopedEnv> elsewhere;
            if (home.kokoro == otherFolder) elsewhere.emplace("HOME", otherHome.path().string());
            EXPECT_EQ(KokoroVocabulary::shared().getVocabulary().at("ə"), home.id);
            KokoroSynthesizer::loadLexicon();
            EXPECT_EQ(KokoroSynthesizer::lexiconCache().wordToPhonemes().at("hallo"), std::vector<std::string>{home.phoneme});
            const auto voice = KokoroSynthesizer::loadVoiceEmbedding("vt_keyed", 12, 256);
            EXPECT_FLOAT_EQ(voice.vector[0], home.level);
        }
    }
}

TEST(KokoroLexiconCacheTest, LoadsFiltersAndMeasures) {
    testsupport::TempDir folder;
    testsupport::ScopedLogSink sink;
    KokoroSynthesizer::LexiconCache cache;
    const std::unordered_set<std::string> allowed = {"a", "b", "k"};
    EXPECT_EQ(cache.estimatedFootprint().entryCount, 0);
    // A missing file is an error for the caller but leaves no log line, unlike the bad content
    // further down.
    EXPECT_EQ(failureOf([&] { cache.ensureLoaded(folder.path(), allowed); }),
              "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_TRUE(sink->records().empty());

    // An empty lower map is refused even though the other map has an entry.
    testsupport::writeFile(folder / "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {"A": ["a"]}})");
    EXPECT_FALSE(cache.loadCache(folder / "us_lexicon_cache.json", allowed));
    // Here the caseSensitive key is absent, which fails too, while an empty map under that key is
    // accepted below.
    testsupport::writeFile(folder / "us_lexicon_cache.json", R"({"lower": {"ab": ["a"]}})");
    EXPECT_FALSE(cache.loadCache(folder / "us_lexicon_cache.json", allowed));
    EXPECT_TRUE(sink->contains("Failed to load lexicon cache: "));
    EXPECT_FALSE(cache.isLoaded());

    testsupport::writeFile(folder / "us_lexicon_cache.json",
                           R"({"lower": {"ab": ["a", "b"], "xy": ["x"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder.path(), allowed);
    // x is not allowed, so xy keeps its key with an empty list and still counts as one of the 2
    // entries.
    EXPECT_EQ(cache.wordToPhonemes().at("xy"), std::vector<std::string>{});
    cache.ensureLoaded(folder.path(), allowed);
    // An empty case-sensitive map reads the file again on every call.
    EXPECT_EQ(sink->count("Loaded lexicon cache: 2 entries"), 2u);

    testsupport::writeFile(folder / "us_lexicon_cache.json", R"({"lower": {"ab": ["a", "b"]}, "caseSensitive": {}})");
    // Reads the new file because the case-sensitive map is empty, and replaces the old content
    // instead of adding to it: xy is gone and one entry is left.
    cache.ensureLoaded(folder.path(), allowed);
    const auto footprint = cache.estimatedFootprint();
    EXPECT_EQ(footprint.entryCount, 1);
    EXPECT_EQ(footprint.tokenCount, 2);
    // Key and tokens count together: 2 units for ab plus 1 each for a and b.
    EXPECT_EQ(footprint.utf16Count, 4);
}

TEST(KokoroVoiceEmbeddingTest, LayoutsPickAVectorPerCount) {
    // Keys are compared as numbers, and the largest one not above the count wins: 25 picks 20 and
    // 100 picks 40. A count below the smallest key takes that key, so 5 picks 10. The key "a" is
    // passed over.
    const nlohmann::json keyed = {{"10", {1.0}}, {"20", {2.0}}, {"40", {4.0}}, {"a", {9.0}}};
    const struct {
        std::int64_t count;
        float first;
    } cases[] = {{20, 2.0f}, {25, 2.0f}, {100, 4.0f}, {5, 1.0f}};
    for (const auto& c : cases) {
        const auto vector = KokoroSynthesizer::parseVoiceEmbedding(keyed, "v", c.count);
        ASSERT_TRUE(vector) << c.count;
        EXPECT_EQ(vector->front(), c.first) << c.count;
    }
    const nlohmann::json withEmbedding = {{"embedding", {7.0, 8.0}}, {"10", {1.0}}};
    // The "embedding" key wins even over a key that matches the count exactly.
    EXPECT_EQ(KokoroSynthesizer::parseVoiceEmbedding(withEmbedding, "v", 10), (std::vector<float>{7, 8}));
    EXPECT_EQ(KokoroSynthesizer::parseVoiceEmbedding(nlohmann::json{{"v", {3.0}}}, "v", 1), std::vector<float>{3});
    // An empty array parses to an empty vector, while the text value in the next check gives no
    // vector at all. Callers can tell the two apart.
    EXPECT_EQ(KokoroSynthesizer::parseVoiceEmbedding(nlohmann::json::array(), "v", 1), std::vector<float>{});
    EXPECT_FALSE(KokoroSynthesizer::parseVoiceEmbedding(nlohmann::json{{"v", {"x"}}}, "v", 1));
}

TEST(KokoroVoiceEmbeddingTest, FilesAreFoundLengthCheckedAndFallBack) {
    testsupport::TempDir home, workingDirectory;
    testsupport::ScopedEnv homeVariable("HOME", home.path().string());
    // The working directory belongs to the whole process, so it is kept here and put back at the
    // end for the tests that follow.
    const fs::path previous = fs::current_path();
    fs::current_path(workingDirectory.path());
    const fs::path voices = home.path() / ".cache" / "sonexa" / "Models" / "kokoro" / "voices";
    fs::create_directories(voices);
    fs::create_directories(workingDirectory / "voices");
    testsupport::writeFile(voices / "vt_local.json", voiceJson(0.1f));
    // The same voice lies in both places with different levels, so the 0.7 below proves that the
    // working directory is searched before the home folder.
    testsupport::writeFile(workingDirectory / "voices" / "vt_local.json", voiceJson(0.7f));
    testsupport::writeFile(voices / "vt_short.json", voiceJson(0.2f, 255));

    testsupport::ScopedLogSink sink;
    const auto local = KokoroSynthesizer::loadVoiceEmbedding("vt_local", 12, 256);
    EXPECT_FLOAT_EQ(local.vector[0], 0.7f);
    EXPECT_EQ(local.voiceID, "vt_local");
    // The result is not used; this second call is there for the log line it has to leave.
    KokoroSynthesizer::loadVoiceEmbedding("vt_local", 12, 256);
    EXPECT_TRUE(sink->contains("Reusing cached voice embedding: vt_local, dim=256"));

    // A file of the wrong length is an error of its own: 255 values against 256 asked for, with no
    // fallback to af_heart.
    EXPECT_EQ(failureOf([] { KokoroSynthesizer::loadVoiceEmbedding("vt_short", 12, 256); }),
              "Model Voice embedding for vt_short has unexpected length (expected 256, got 255) not found");

    // Neither the voice nor the fallback has a file anywhere.
    const std::string both = failureOf([] { KokoroSynthesizer::loadVoiceEmbedding("vt_none", 12, 256); });
    // The path comes from current_path() because that may be spelled differently from
    // workingDirectory.path(), for example when a symbolic link is resolved.
    EXPECT_EQ(both, "Model Voice embedding unavailable for vt_none, af_heart; checked " +
                        (fs::current_path() / "voices" / "af_heart.json").string() + " not found");
    EXPECT_TRUE(sink->contains("Voice embedding for vt_none not found; falling back to af_heart"));
    fs::current_path(previous);
}
