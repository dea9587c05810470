/*
 * Checks which models the cache asks its loader for and what it then knows about them.
 * RecordingLoader takes the place of the download: it notes each requested set and loads generated
 * models from disk, so a test can compare the calls with the cache's ready variants and sizes. The
 * last test reads input sizes straight from models, without a cache.
 */
#include <gtest/gtest.h>

#include "KokoroFixtures.h"
#include "platform/ml/MLModel.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/KokoroModelShapes.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/kokoro/KokoroModelCache.h"

using namespace sonexa;
using namespace kokorotest;
using Variant = ModelNames::TTS::Variant;

namespace {

std::shared_ptr<platform::MLModel> loadVariant(Variant variant) {
    return platform::MLModel::load(kModels / ModelNames::TTS::fileName(variant));
}

// A loader over the generated models that records what it was asked for; `withhold` is never delivered.
struct RecordingLoader {
    std::vector<std::set<Variant>> calls;
    // Empty means that nothing is withheld, because an empty optional is unequal to every Variant.
    std::optional<Variant> withhold;
    KokoroModelCache::Downloader downloader() {
        // The lambda keeps a pointer to this loader, so the loader must stay in place and outlive
        // the cache. The tests declare it before the cache, which gives that order.
        return [this](const std::set<Variant>& variants) {
            calls.push_back(variants);
            TtsModels models;
            for (const Variant v : variants)
                if (v != withhold) models.kokoroModels[v] = loadVariant(v);
            return models;
        };
    }
};

} // namespace

TEST(KokoroModelCacheTest, LoadsOnlyWhatIsMissing) {
    RecordingLoader loader;
    KokoroModelCache cache(std::nullopt, platform::MLComputeUnits::cpuOnly, loader.downloader());
    cache.registerPreloadedModels({{Variant::fiveSecond, loadVariant(Variant::fiveSecond)}});
    testsupport::ScopedLogSink sink;
    cache.loadModelsIfNeeded(std::set<Variant>{Variant::fiveSecond});
    EXPECT_TRUE(loader.calls.empty());
    // A call that finds its models in place also stays silent in the log.
    EXPECT_TRUE(sink->records().empty());
    // The 5 s model set the width before the 15 s one arrived, and keeps it.
    EXPECT_EQ(cache.getReferenceDimension(), 256);
    cache.loadModelsIfNeeded(std::set<Variant>{Variant::fifteenSecond});
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_EQ(loader.calls[0], std::set<Variant>{Variant::fifteenSecond});
    EXPECT_TRUE(sink->contains("Kokoro models ready: [15s, 5s]"));
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 124);
    EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 250);
    // An empty set asks for nothing, so the count stays at 1.
    cache.loadModelsIfNeeded(std::set<Variant>{});
    EXPECT_EQ(loader.calls.size(), 1u);
}

TEST(KokoroModelCacheTest, EmptyCacheWidthLoadsTheLongModelAlone) {
    RecordingLoader loader;
    KokoroModelCache cache(std::nullopt, platform::MLComputeUnits::cpuOnly, loader.downloader());
    // Asking an empty cache for its width triggers a load by itself.
    EXPECT_EQ(cache.getReferenceDimension(), 256);
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_EQ(loader.calls[0], std::set<Variant>{Variant::fifteenSecond});
    EXPECT_EQ(cache.readyVariants(), std::set<Variant>{Variant::fifteenSecond});
}

TEST(KokoroModelCacheTest, UndeliveredVariantFailsByItsFolderName) {
    RecordingLoader loader;
    loader.withhold = Variant::fiveSecond;
    KokoroModelCache cache(std::nullopt, platform::MLComputeUnits::cpuOnly, loader.downloader());
    try {
        cache.loadModelsIfNeeded();
        FAIL();
    } catch (const TTSError& error) {
        EXPECT_STREQ(error.what(), "Model kokoro_21_5s.mlmodelc not found");
    }
    // The error does not undo a partial delivery: the 15 s model that did arrive stays ready.
    EXPECT_EQ(cache.readyVariants(), std::set<Variant>{Variant::fifteenSecond});
}

TEST(KokoroModelCacheTest, InputReadersFallBackToTheirDefaults) {
    // Only the first row differs from 124 and 256, so it shows that the sizes are read from the
    // model. The other three expect the fallback, not an error or a length of 0.
    const struct {
        const char* name;
        std::int64_t ids, style;
    } cases[] = {{"ids-249", 249, 128}, {"ids-flat", 124, 256}, {"ids-zero", 124, 256}, {"no-ids", 124, 256}};
    for (const auto& c : cases) {
        const auto model = platform::MLModel::load(kModels / "readers" / (std::string(c.name) + ".mlmodelc"));
        EXPECT_EQ(inputIdsLength(*model), c.ids) << c.name;
        EXPECT_EQ(refStyleDimension(*model), c.style) << c.name;
    }
}
