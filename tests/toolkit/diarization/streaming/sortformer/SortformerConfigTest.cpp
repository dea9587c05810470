/*
 * Pins down how a Sortformer configuration is built from settings, which sizes its presets give,
 * and how the streaming state is sized from it. Building one corrects out-of-range lengths without
 * an error, but throws when a derived size overflows. The error texts are checked word for word.
 */
#include <gtest/gtest.h>

#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/diarization/streaming/sortformer/SortformerStreamingState.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/SortformerConfig.h"

using namespace sonexa;
namespace MN = sonexa::ModelNames;

TEST(SortformerConfigTest, ConstructionRules) {
    struct Case {
        SortformerConfig::Settings settings;
        std::int64_t chunkLen, spkcacheLen, period;
    };
    // Settings not named keep their defaults. A chunkLen below 1 becomes 1, and a spkcacheLen of
    // 10 becomes 16. The update period is held between chunkLen and fifoLen + chunkLen: with 6 and
    // 40 + 6, 2 becomes 6, 100 becomes 46 and 31 stays.
    const Case cases[] = {
        {{.chunkLen = 0}, 1, 188, 31},
        {{.chunkLen = -5}, 1, 188, 31},
        {{.spkcacheLen = 10}, 6, 16, 31},
        {{.spkcacheLen = 188}, 6, 188, 31},
        {{.spkcacheUpdatePeriod = 100}, 6, 188, 46},
        {{.spkcacheUpdatePeriod = 2}, 6, 188, 6},
        {{.spkcacheUpdatePeriod = 31}, 6, 188, 31},
    };
    for (const Case& c : cases) {
        const auto config = SortformerConfig::make(c.settings);
        EXPECT_EQ(config.chunkLen, c.chunkLen);
        EXPECT_EQ(config.spkcacheLen, c.spkcacheLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.period);
        EXPECT_EQ(config.numSpeakers, 4);
        EXPECT_EQ(config.maxIndex, 99999);
        EXPECT_FALSE(config.modelVariant);
    }
    // A derived size beyond 64 bits is refused, naming what overflowed.
    try {
        SortformerConfig::make({.fifoLen = std::numeric_limits<std::int64_t>::max()});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        // Looks for the name of the sum alone, so the rest of the message may change.
        EXPECT_NE(std::string(error.what()).find("fifoLen + chunkLen"), std::string::npos);
    }
}

TEST(SortformerConfigTest, PresetsAndDerivedValues) {
    EXPECT_EQ(SortformerConfig::defaultConfig(), MN::Sortformer::config(SortformerVariant::fastV2_1));
    for (const auto variant : MN::Sortformer::allVariants) {
        const auto config = MN::Sortformer::config(variant);
        EXPECT_EQ(config.frameDurationSeconds(), 0.08f);
        const bool highContext = variant == SortformerVariant::highContextV2 || variant == SortformerVariant::highContextV2_1;
        EXPECT_EQ(config.chunkFeatureFramesWithContext(), highContext ? 3048 : 112);
        EXPECT_EQ(config.chunkFeatureFrames(), highContext ? 2720 : 48);
    }
    const auto fast = MN::Sortformer::config(SortformerVariant::fastV2);
    const auto balanced = MN::Sortformer::config(SortformerVariant::balancedV2);
    // Compatibility spans the model versions of one preset, but not the fast and balanced presets.
    EXPECT_TRUE(SortformerConfig::defaultConfig().isCompatible(fast));
    EXPECT_TRUE(balanced.isCompatible(MN::Sortformer::config(SortformerVariant::balancedV2_1)));
    EXPECT_FALSE(fast.isCompatible(balanced));
    auto debug = fast;
    debug.debugMode = true;
    debug.silenceThreshold = 0.5f;
    // Debug mode and the silence threshold play no part in compatibility.
    EXPECT_TRUE(debug.isCompatible(fast));
}

TEST(SortformerConfigTest, StateAndErrors) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerStreamingState state(config);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    // Room is reserved ahead for a full cache plus one update period, and below for a full queue
    // plus one chunk. A vector may reserve more than asked, hence the lower bound.
    EXPECT_GE(state.spkcache.capacity(), std::size_t((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), std::size_t((40 + 6) * 512));
    EXPECT_FALSE(state.fifoPreds);
    state.clear();
    // Clearing empties the embedding; it does not bring back the 512 zeros of a new state.
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());

    StreamingUpdateResult result{std::vector<float>(24), std::vector<float>(28), 4};
    // 24 values / 4 speakers = 6 frames, and 28 / 4 = 7.
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);

    EXPECT_STREQ(SortformerError::notInitialized().what(), "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::insufficientPredsLength("12 > 8").what(), "Insufficient preds length: 12 > 8");
    EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
    EXPECT_STREQ(SortformerError(SortformerError::Kind::invalidAudioData).what(), "Invalid audio data provided.");
    EXPECT_STREQ(SortformerError(SortformerError::Kind::configurationError, "y").what(), "Configuration error: y");
}
