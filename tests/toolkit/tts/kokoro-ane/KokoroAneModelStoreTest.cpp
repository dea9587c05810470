/*
 * Checks how voice packs are validated and indexed, and how the model store loads, caches and
 * drops its contents. The store tests run on a shared hub fixture: loadIfNeeded() fetches what the
 * staged folder lacks, then loads the stages, the vocabulary and one voice. The getters work after
 * that; before it, or after unload(), they throw modelNotLoaded. Results are observed through
 * error texts, captured log lines and the fixture's request counter, with sinks and counts taken
 * just ahead of the step they judge.
 */
#include <gtest/gtest.h>

#include "KokoroAneFixtures.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneModelStore.h"
#include "toolkit/tts/kokoro-ane/KokoroAneVoicePack.h"

using namespace sonexa;
namespace fs = std::filesystem;
using Units = platform::MLComputeUnits;

namespace {

using kokoroane::errorText;

// Builds the expected half of a pack row as consecutive floats: range(2000, 128) runs from 2000 to
// 2127.
std::vector<float> range(float first, int count) {
    std::vector<float> values;
    for (int i = 0; i < count; ++i) values.push_back(first + float(i));
    return values;
}

class KokoroAneModelStoreTest : public kokoroane::HubTest {};

} // namespace

TEST(KokoroAneVoicePackTest, FileSizeAndFloatCountAreChecked) {
    testsupport::TempDir folder;
    kokoroane::writePack(folder / "good.bin");
    EXPECT_EQ(KokoroAneVoicePack::load(folder / "good.bin").storage(), kokoroane::packValues());

    // A full pack is 510 rows of 256 floats, 130560 in all or 522240 bytes. One byte less leaves
    // 522239, and the divisibility error is the one reported although the element count would be
    // wrong too.
    kokoroane::writePack(folder / "short.bin", 0, 1);
    EXPECT_EQ(errorText([&] { KokoroAneVoicePack::load(folder / "short.bin"); }, KokoroAneError::Kind::invalidVoicePack),
              "KokoroAne voice pack is invalid: file size 522239 is not a multiple of sizeof(Float)=4");
    // Four extra bytes make 522244, a multiple of 4, so only the element count can reject this
    // file.
    kokoroane::writePack(folder / "long.bin", 4);
    EXPECT_EQ(errorText([&] { KokoroAneVoicePack::load(folder / "long.bin"); }, KokoroAneError::Kind::invalidVoicePack),
              "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130561");
    EXPECT_EQ(errorText([&] { KokoroAneVoicePack::load(folder / "none.bin"); }, KokoroAneError::Kind::voicePackMissing),
              "KokoroAne voice pack not found at " + (folder / "none.bin").string() + ".");
}

// The row is the count minus one, held within 0 to 509: 12 gives row 11, -5 gives row 0 and 600
// gives row 509. Each value in the fixture's pack is its row times 1000 plus its column, so a
// wrong row or swapped halves show in the numbers. The largest, 509255, is exact in a float, which
// allows comparison for equality.
TEST(KokoroAneVoicePackTest, RowFollowsThePhonemeCount) {
    const KokoroAneVoicePack pack(kokoroane::packValues());
    const struct {
        long long count;
        int row;
    } cases[] = {{-5, 0}, {0, 0}, {1, 0}, {2, 1}, {12, 11}, {510, 509}, {600, 509}};
    for (const auto& c : cases) {
        const auto row = pack.row(c.count);
        EXPECT_EQ(row.timbre, range(float(c.row * 1000), 128)) << c.count;
        EXPECT_EQ(row.prosody, range(float(c.row * 1000 + 128), 128)) << c.count;
    }
}

TEST_F(KokoroAneModelStoreTest, MissingStageLeavesTheStoreEmpty) {
    // The cache holds a broken link where the prosody model belongs and the hub has none to
    // replace it: the download passes, and loading stops at that stage.
    kokoroane::fillStagedFolder(staged());
    // create_symlink fails on an existing path, so the real model folder has to go first.
    fs::remove_all(staged() / "KokoroProsody.mlmodelc");
    fs::create_symlink(staged() / "gone", staged() / "KokoroProsody.mlmodelc");
    fs::remove_all(repository() / "ANE" / "KokoroProsody.mlmodelc");
    testsupport::ScopedLogSink sink;
    KokoroAneModelStore store(root());
    // Stages load in pipeline order, so three are loaded by the time prosody fails, and noise is
    // not tried.
    EXPECT_EQ(errorText([&] { store.loadIfNeeded(); }, KokoroAneError::Kind::modelNotLoaded),
              "KokoroAne model 'KokoroProsody.mlmodelc' not loaded. Call initialize() first.");
    for (const char* loaded : {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment"})
        EXPECT_TRUE(sink->contains(std::string("  loaded ") + loaded + ".mlmodelc in ")) << loaded;
    EXPECT_FALSE(sink->contains("  loaded KokoroNoise.mlmodelc"));
    // The stages that did load must not be kept. Even albert, whose load was logged, is refused,
    // so a failed load cannot leave a half-filled store behind.
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THROW(store.model(KokoroAneStage::albert), KokoroAneError);
    EXPECT_THROW(store.voicePack("af_heart"), KokoroAneError);
}

TEST_F(KokoroAneModelStoreTest, LoadsSevenModelsWithTheirUnitsAndTheVocabulary) {
    for (const KokoroAneComputeUnits& units : {KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::cpuAndGPU()}) {
        // A new sink and store for each pass keep the log lines of the first unit set from
        // satisfying the checks of the second.
        testsupport::ScopedLogSink sink;
        KokoroAneModelStore store(root(), units);
        EXPECT_FALSE(store.isLoaded());
        store.loadIfNeeded();
        EXPECT_TRUE(store.isLoaded());
        for (KokoroAneStage stage : KokoroAneStages::allCases) {
            const auto model = store.model(stage);
            EXPECT_EQ(model->modelURL(), staged() / fileName(stage));
            EXPECT_EQ(model->configuration().computeUnits, units.forStage(stage)) << toString(stage);
            EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
            EXPECT_TRUE(sink->contains("  loaded " + fileName(stage) + " in ")) << toString(stage);
        }
        // 26 letters, the schwa and the blank make 28 entries.
        EXPECT_EQ(store.vocabulary()->map.size(), 28u);
        EXPECT_TRUE(sink->contains("Loading 7 KokoroAne CoreML models from " + staged().string() + "..."));
        EXPECT_TRUE(sink->contains("All 7 KokoroAne models loaded in "));
        EXPECT_TRUE(sink->contains("Loaded vocab (28 entries)"));
        EXPECT_TRUE(sink->contains("Loaded voice pack 'af_heart'"));
    }
    // The loop compares models with whatever forStage() answers, so changed defaults would pass
    // it; these two lines pin default units to fixed values.
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits().prosody, Units::all);
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits().vocoder, Units::cpuAndNeuralEngine);
}

TEST_F(KokoroAneModelStoreTest, LoadedStoreKeepsItsModelsUntilUnload) {
    KokoroAneModelStore store(root());
    EXPECT_EQ(errorText([&] { store.model(KokoroAneStage::tail); }, KokoroAneError::Kind::modelNotLoaded),
              "KokoroAne model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(errorText([&] { store.vocabulary(); }, KokoroAneError::Kind::modelNotLoaded),
              "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
    store.loadIfNeeded();
    // Kept to compare identity: the same object after a second load, another one after unloading
    // and reloading.
    const auto albert = store.model(KokoroAneStage::albert);

    // A second load does nothing, even with the vocabulary gone from the disk.
    fs::remove(staged() / "vocab.json");
    store.loadIfNeeded();
    EXPECT_EQ(store.model(KokoroAneStage::albert), albert);

    store.unload();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(errorText([&] { store.voicePack("af_heart"); }, KokoroAneError::Kind::modelNotLoaded),
              "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");

    // Reloading with every file on disk asks the hub for nothing.
    kokoroane::fillStagedFolder(staged());
    // Counted after the refill, which puts back the vocab.json removed above; without it that file
    // would have to be fetched again.
    const int before = requestCount();
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_NE(store.model(KokoroAneStage::albert), albert);
    EXPECT_EQ(requestCount(), before);
}

// The cache is keyed by the name as given, while the file is found by the filtered name.
TEST_F(KokoroAneModelStoreTest, VoicePacksAreReadOncePerName) {
    KokoroAneModelStore store(root());
    store.loadIfNeeded();
    // Published after the load, so the first lookup below has to download the pack.
    publishVoice("af_bella");
    testsupport::ScopedLogSink sink;
    const auto bella = store.voicePack("af_bella");
    EXPECT_EQ(store.voicePack("af_bella"), bella);
    EXPECT_EQ(sink->count("Loaded voice pack 'af_bella'"), 1u);
    EXPECT_EQ(requestedFiles().back(), "/Tidewell/kokoro-82m-coreml/resolve/main/ANE/af_bella.bin");

    // A name that differs only in filtered characters is an entry of its own over the same file.
    const int before = requestCount();
    const auto spaced = store.voicePack("af_bella ");
    EXPECT_NE(spaced, bella);
    EXPECT_EQ(spaced->storage(), bella->storage());
    EXPECT_EQ(requestCount(), before);

    // A broken file is not cached.
    kokoroane::writePack(staged() / "af_broken.bin", 4);
    // The extra 4 bytes fail the element count. Had anything been stored under the name at this
    // point, the good file written next would not be read.
    EXPECT_THROW(store.voicePack("af_broken"), KokoroAneError);
    kokoroane::writePack(staged() / "af_broken.bin");
    EXPECT_EQ(store.voicePack("af_broken")->storage(), kokoroane::packValues());
}
