/*
 * Checks how speaker activity from segmentation becomes embeddings: input sizes, masks, batching,
 * times and refused input. The extractor is built from small test models, and handmade
 * segmentations give exact control over which local speaker is active in which frame. One test
 * runs the real segmentation step first, so that frame times and speaker order are checked across
 * both stages. Others read the log for counts that the returned embeddings do not carry.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/VectorOps.h"
#include "testing/Voices.h"
#include "tests/toolkit/diarization/offline/OfflineModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineEmbeddingExtractor.h"
#include "toolkit/diarization/offline/OfflineSegmentationProcessor.h"

using namespace sonexa;
using Shape = std::vector<std::int64_t>;

namespace {

// A different PLDA model and folder can be passed in, which the batching test uses to observe
// group sizes. The configuration is copied, so later changes to the caller's object affect new
// extractors only.
OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}, const std::string& plda = "PldaRho",
                                    const std::filesystem::path& pldaFolder = testsupport::kOfflineModels) {
    return OfflineEmbeddingExtractor(testsupport::offlineModel("FBank"), testsupport::offlineModel("Embedding"),
                                     PLDATransform(testsupport::offlineModel(plda, pldaFolder), std::vector<double>(128, 10.0)),
                                     std::move(config));
}

// Divides the dot product by the root of both sums of squares, so scale drops out: (3, 4) with
// itself gives 25 / sqrt(25 x 25) = 1. Both vectors must have the same length and must not be all
// zeros.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    return platform::dsp::dotpr(a.data(), b.data(), a.size()) /
           std::sqrt(platform::dsp::svesq(a.data(), a.size()) * platform::dsp::svesq(b.data(), b.size()));
}

// A segmentation of `chunks` windows at offset 0 whose local speakers are active on the given frames.
SegmentationOutput segmentation(std::size_t chunks, std::size_t frames, const std::vector<std::vector<float>>& row) {
    SegmentationOutput out;
    out.numChunks = static_cast<std::int64_t>(chunks);
    out.numFrames = static_cast<std::int64_t>(frames);
    // Each window spans 10 s, so 100 frames last 0.1 s each and 50 frames last 0.2 s.
    out.frameDuration = 10.0 / static_cast<double>(frames);
    for (std::size_t c = 0; c < chunks; ++c) {
        // Rows are reused in turn when there are more chunks than rows, so one row serves every
        // chunk; the list must not be empty.
        out.speakerWeights.push_back(std::vector<std::vector<float>>(frames, row[c % row.size()]));
        out.chunkOffsets.push_back(0.0);
    }
    return out;
}

} // namespace

TEST(OfflineEmbeddingExtractorTest, SizesComeFromTheModelsAndTheConfiguration) {
    OfflineDiarizerConfig config;
    const auto x = extractor(config);
    EXPECT_EQ(x.audioSampleCount(), 160000);
    EXPECT_EQ(x.fbankInputShape(), (Shape{1, 1, 160000}));
    EXPECT_EQ(x.weightFrameCount(), 589);
    EXPECT_EQ(x.weightInputShape(), (Shape{1, 589}));
    EXPECT_EQ(x.modelBatchLimit(), 32);
    // The limit stays between 1 and 32: a size of 0 is raised to 1, and 100 is lowered to 32.
    config.embedding.batchSize = 0;
    EXPECT_EQ(extractor(config).modelBatchLimit(), 1);
    config.embedding.batchSize = 100;
    EXPECT_EQ(extractor(config).modelBatchLimit(), 32);
    // A 5 s window is 5 x 16000 = 80,000 samples. The model's input shape does not shrink with it,
    // so the audio count and the tensor length are separate values.
    config.segmentation.windowDurationSeconds = 5.0;
    EXPECT_EQ(extractor(config).audioSampleCount(), 80000); // the window, below the model's dimension
    EXPECT_EQ(extractor(config).fbankInputShape(), (Shape{1, 1, 160000}));
}

TEST(OfflineEmbeddingExtractorTest, ShapeRules) {
    using Constraint = platform::MLMultiArrayConstraint;
    using Type = platform::MLMultiArrayShapeConstraint::Type;
    // An open last dimension takes the one just before it if that is positive, here 1, and the
    // fallback of 160000 is not used.
    Constraint flexible{{1, 1, -1}, platform::MLMultiArrayDataType::float32, {}};
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveLastDimension(flexible, 160000), 1); // the dimension before it
    // The neighbour is 0 and thus unusable. The leading 1 is not considered, so the fallback 589
    // applies.
    Constraint flexibleBoth{{1, 0, -1}, platform::MLMultiArrayDataType::float32, {}};
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveLastDimension(flexibleBoth, 589), 589);
    Constraint none{};
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveLastDimension(none, 589), 589);
    EXPECT_EQ(OfflineEmbeddingExtractor::featureRank(none), 0u);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveInputShape(none, OfflineEmbeddingExtractor::defaultShape(0, 2, 589)), (Shape{1, 589}));
    EXPECT_EQ(OfflineEmbeddingExtractor::defaultShape(0, 3, 160000), (Shape{1, 1, 160000}));
    // Non-positive entries are filled from the default at the same position: -1 becomes 5. The
    // third entry has no counterpart in the two defaults and takes the last of them, again 5.
    EXPECT_EQ(OfflineEmbeddingExtractor::normalizedShape({1, -1, 0}, {1, 5}), (Shape{1, 5, 5}));
    // With no fixed shape, the rank comes from the number of ranges. A positive first number is
    // used as the size, giving 3 for the second dimension; the first range starts at 0, so the
    // default 7 stays, even though it exceeds 4.
    Constraint ranged{{}, platform::MLMultiArrayDataType::float32, {Type::range, {{0, 4}, {3, 9}}, {}}};
    EXPECT_EQ(OfflineEmbeddingExtractor::featureRank(ranged), 2u);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveInputShape(ranged, {7, 7}), (Shape{7, 3}));
    // The listed shape outranks the fixed one, so the rank is 3 and not 2. Its 0 is filled from
    // the default at the same position, giving {2, 6, 8}.
    Constraint enumerated{{1, 1}, platform::MLMultiArrayDataType::float32, {Type::enumerated, {}, {{2, 0, 8}}}};
    EXPECT_EQ(OfflineEmbeddingExtractor::featureRank(enumerated), 3u);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveInputShape(enumerated, {1, 6}), (Shape{2, 6, 8}));
}

TEST(OfflineEmbeddingExtractorTest, ModelsWithoutTheirFeaturesAreRefused) {
    testsupport::ScopedLogSink log;
    const PLDATransform plda(testsupport::offlineModel("PldaRho"), {});
    try {
        // An embedding model in the FBANK place has no `audio` input, so the constructor throws
        // before any audio is seen. The second block swaps the other model in the same way.
        OfflineEmbeddingExtractor(testsupport::offlineModel("Embedding"), testsupport::offlineModel("Embedding"), plda, {});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    EXPECT_TRUE(log->contains("FBANK model is missing `audio` multiarray input"));
    try {
        OfflineEmbeddingExtractor(testsupport::offlineModel("FBank"), testsupport::offlineModel("FBank"), plda, {});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Embedding model missing `fbank_features` multiarray input");
    }
}

TEST(OfflineEmbeddingExtractorTest, VoicesBecomeEmbeddingsWithTheirTimesAndRho) {
    std::vector<float> audio;
    testsupport::addVoice(audio, 110, 0.0, 12.0);
    testsupport::addVoice(audio, 260, 12.0, 22.0);
    const auto segmentationModel = testsupport::offlineModel("Segmentation");
    const ArrayAudioSampleSource source(audio);
    // Real segmentation output is used here, so the offsets and the frame duration below are those
    // the extractor meets in a full run.
    const auto segmented = OfflineSegmentationProcessor().segmentStream(source, *segmentationModel, OfflineDiarizerConfig());
    const auto embeddings = extractor().extractEmbeddingsFromOutput(audio, segmented);
    ASSERT_FALSE(embeddings.empty());
    std::vector<float> low, high;
    for (const auto& e : embeddings) {
        ASSERT_EQ(e.embedding256.size(), 256u);
        ASSERT_EQ(e.rho128.size(), 128u);
        // The test PLDA model adds neighbouring pairs, turning 256 values into 128: rho128[3] must
        // equal embedding256[6] + embedding256[7]. A mix-up of rows within a batch would break
        // this.
        for (std::size_t d = 0; d < 128; ++d)
            ASSERT_NEAR(e.rho128[d], static_cast<double>(e.embedding256[2 * d]) + e.embedding256[2 * d + 1], 1e-4);
        const double offset = segmented.chunkOffsets[static_cast<std::size_t>(e.chunkIndex)];
        EXPECT_DOUBLE_EQ(e.startTime, offset + segmented.frameDuration * static_cast<double>(e.startFrame));
        // endFrame is the last active frame and belongs to the segment, hence the added 1. With
        // 0.1 s frames, frames 10 to 19 run from 1.0 s to 2.0 s after the chunk's offset.
        EXPECT_DOUBLE_EQ(e.endTime, offset + segmented.frameDuration * static_cast<double>(e.endFrame + 1));
        EXPECT_EQ(e.frameWeights.size(), 589u);
        EXPECT_GT(e.frameWeights[static_cast<std::size_t>(e.startFrame)], 0.001f);
        // The first embedding of each local speaker becomes the reference for later ones, so
        // similarity is checked across windows and not just inside one.
        if (e.speakerIndex == 0 && low.empty()) low = e.embedding256;
        if (e.speakerIndex == 1 && high.empty()) high = e.embedding256;
        if (e.speakerIndex == 0) {
            EXPECT_GT(cosine(e.embedding256, low), 0.9);
        }
        if (e.speakerIndex == 1) {
            EXPECT_GT(cosine(e.embedding256, high), 0.9);
        }
    }
    ASSERT_FALSE(low.empty());
    ASSERT_FALSE(high.empty());
    // Being alike within a voice is not enough, since a constant embedding would pass that; the
    // two voices must also lie far apart.
    EXPECT_LT(cosine(low, high), 0.3);
    // In production order: chunks ascending, local speakers ascending inside a chunk.
    for (std::size_t i = 1; i < embeddings.size(); ++i)
        EXPECT_LT(std::pair(embeddings[i - 1].chunkIndex, embeddings[i - 1].speakerIndex),
                  std::pair(embeddings[i].chunkIndex, embeddings[i].speakerIndex));
}

TEST(OfflineEmbeddingExtractorTest, SeventySpeakersProjectInGroupsOfThirtyTwo) {
    OfflineDiarizerConfig config;
    // All three speakers are active in nearly every window, so excluding overlap would leave them
    // no clean frames and no embeddings.
    config.embedding.excludeOverlap = false;
    // 24 windows of three active local speakers, the last window with only one: 70 embeddings.
    auto segmented = segmentation(24, 50, {{1, 1, 1}});
    // 23 windows with three speakers and one with a single speaker make 69 + 1 = 70.
    for (auto& frame : segmented.speakerWeights.back()) frame = {1, 0, 0};
    const std::vector<float> audio = testsupport::voice(110, 3.0);
    const auto embeddings =
        extractor(config, "PldaRho", testsupport::kOfflineProbes).extractEmbeddingsFromOutput(audio, segmented);
    ASSERT_EQ(embeddings.size(), 70u);
    // The probe model reports the size of its group in the first value. Seventy split into 32 + 32
    // + 6, so indices 0 to 63 read 32 and the remaining six read 6.
    for (std::size_t i = 0; i < embeddings.size(); ++i) EXPECT_EQ(embeddings[i].rho128[0], i < 64 ? 32.0 : 6.0) << i;
}

TEST(OfflineEmbeddingExtractorTest, MasksOverlapFallbackAndSkips) {
    const std::vector<float> audio = testsupport::voice(110, 10.0);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows; // per chunk, the row every frame carries
        std::size_t chunks;
        bool excludeOverlap;
        std::size_t embeddings;
    };
    const Case cases[] = {
        {"silent speakers are empty masks", {{1, 0, 0}}, 1, true, 1},
        {"overlap leaves nothing clean", {{1, 1, 0}}, 1, true, 0},
        {"overlap kept when not excluded", {{1, 1, 0}}, 1, false, 2},
        {"tiny weights are not activity", {{0.0005f, 0, 0}}, 1, false, 0},
    };
    // Silent speakers yield nothing, so {1, 0, 0} gives one embedding. In {1, 1, 0} neither
    // speaker has a clean frame, which gives none with exclusion and two without. A weight of
    // 0.0005 is too small to count as activity.
    for (const Case& c : cases) {
        OfflineDiarizerConfig config;
        config.embedding.excludeOverlap = c.excludeOverlap;
        const auto embeddings = extractor(config).extractEmbeddingsFromOutput(audio, segmentation(c.chunks, 100, c.rows));
        EXPECT_EQ(embeddings.size(), c.embeddings) << c.name;
    }

    // Clean activity of 30 frames of 0.1 s: above 0.2 x 100 frames, below the 50 frames of a
    // 5-second minimum: the full weights are used and counted as a fallback.
    auto partly = segmentation(1, 100, {{1, 0, 0}});
    // Speaker 1 talks over speaker 0 in frames 0 to 69, leaving speaker 0 clean in frames 70 to
    // 99. Speaker 1 has no clean frame at all and is dropped, hence one embedding.
    for (std::size_t f = 0; f < 70; ++f) partly.speakerWeights[0][f][1] = 1;
    OfflineDiarizerConfig longer;
    longer.embedding.minSegmentDurationSeconds = 5.0;
    testsupport::ScopedLogSink log;
    const auto fallback = extractor(longer).extractEmbeddingsFromOutput(audio, partly);
    ASSERT_EQ(fallback.size(), 1u);
    // The full mask of 100 ones is returned; a mask without the overlap would hold zeros in its
    // first 70 frames.
    EXPECT_EQ(fallback[0].frameWeights, std::vector<float>(100, 1.0f));
    EXPECT_TRUE(log->contains("fallbackMasks=1"));

    // Mask similarity with threshold 0 reuses every local speaker's embedding inside a batch.
    OfflineDiarizerConfig skipping;
    skipping.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f);
    const auto reused = extractor(skipping).extractEmbeddingsFromOutput(audio, segmentation(3, 100, {{1, 0, 0}}));
    // Skipping saves computation but not entries: the three windows still give three embeddings,
    // the first computed and the other two copied from it.
    ASSERT_EQ(reused.size(), 3u);
    EXPECT_EQ(reused[1].embedding256, reused[0].embedding256);
    EXPECT_TRUE(log->contains(", skipped=2/3"));
}

TEST(OfflineEmbeddingExtractorTest, RefusesRaggedWeightsAndSkipsWindowsPastTheAudio) {
    const std::vector<float> audio = testsupport::voice(110, 4.0);
    auto ragged = segmentation(1, 100, {{1, 0, 0}});
    // One frame has two speakers where the others have three. The mismatch is refused with its
    // chunk and frame named.
    ragged.speakerWeights[0][40] = {1, 0};
    try {
        extractor().extractEmbeddingsFromOutput(audio, ragged);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Speaker weights of chunk 0 have 2 values in frame 40, expected 3");
    }
    auto late = segmentation(2, 100, {{1, 0, 0}});
    // The audio lasts 4 s, so the second window starts exactly where it ends and has no samples.
    // It is passed over without an error, and the first still gives its embedding.
    late.chunkOffsets = {0.0, 4.0};
    auto noFrames = segmentation(1, 100, {{1, 0, 0}});
    // A window without frames is not an error either: the result is empty and the log says why.
    noFrames.speakerWeights[0].clear();
    testsupport::ScopedLogSink log;
    EXPECT_EQ(extractor().extractEmbeddingsFromOutput(audio, late).size(), 1u);
    EXPECT_TRUE(extractor().extractEmbeddingsFromOutput(audio, noFrames).empty());
    EXPECT_TRUE(log->contains("Embedding extractor produced no valid speaker masks"));
}
