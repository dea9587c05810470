/*
 * Pins the plain value types and pure functions of diarization: configuration defaults, timing
 * totals and their JSON form, segments, error texts, audio checks and powerset decoding. Nothing
 * here needs a model or shared state, so each test stands alone. Most work from small tables whose
 * rows sit on ties, limits or non-finite input.
 */
#include <nlohmann/json.hpp>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "toolkit/diarization/AudioValidation.h"
#include "toolkit/diarization/DiarizationResult.h"
#include "toolkit/diarization/DiarizerConfig.h"
#include "toolkit/diarization/SegmentationProcessor.h"
#include "toolkit/shared/ml/DiarizerError.h"

using namespace sonexa;

TEST(DiarizerValuesTest, DefaultConfiguration) {
    const DiarizerConfig c = DiarizerConfig::defaultConfig();
    EXPECT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_EQ(c.minSpeechDuration, 1.0f);
    EXPECT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(c.minSilenceGap, 0.5f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_EQ(c.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(c.debugMode);
    EXPECT_EQ(c.chunkDuration, 10.0f);
    EXPECT_EQ(c.chunkOverlap, 0.0f);
}

TEST(DiarizerValuesTest, TimingsTotalsPercentagesAndBottleneck) {
    // The arguments are compilation, audio loading, segmentation, embedding, clustering and post
    // processing. Inference sums the middle three, 2 + 3 + 4 = 9, and processing adds the rest, 9
    // + 1 + 0 + 0.5 = 10.5. Segmentation's share is therefore 2 / 10.5, or 19.05 percent.
    const PipelineTimings t(1, 0, 2, 3, 4, 0.5);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 9);
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, 10.5);
    const auto percent = t.stagePercentages();
    EXPECT_EQ(percent.size(), 6u);
    EXPECT_NEAR(percent.at("Segmentation"), 19.05, 0.01);
    EXPECT_NEAR(percent.at("Post Processing"), 4.76, 0.01);
    EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");

    // On a tie the earlier stage wins: 3 against 3 gives segmentation, and six zeros give the
    // first stage, model compilation.
    struct Case {
        PipelineTimings timings;
        const char* bottleneck;
    };
    for (const Case& c : {Case{PipelineTimings(0, 0, 3, 3, 1, 0), "Segmentation"},
                          Case{PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation"},
                          Case{PipelineTimings(0, 2, 1, 0, 0, 2), "Audio Loading"}})
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
    // A total of zero or less yields an empty map, so no share is ever divided by it.
    EXPECT_TRUE(PipelineTimings(0, 0, 0, 0, 0, 0).stagePercentages().empty());
    EXPECT_TRUE(PipelineTimings(-1, 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(DiarizerValuesTest, TimingsCodingKeepsStoredTotals) {
    const nlohmann::json encoded = PipelineTimings(1, 0, 2, 3, 4, 0.5);
    // Six stage times plus the two totals.
    EXPECT_EQ(encoded.size(), 8u);
    EXPECT_EQ(encoded["totalProcessingSeconds"], 10.5);
    nlohmann::json stored = encoded;
    // The stages still add up to 9, so reading back 99 proves that decoding takes the stored total
    // and does not recompute it.
    stored["totalInferenceSeconds"] = 99;
    EXPECT_EQ(stored.get<PipelineTimings>().totalInferenceSeconds, 99);
    // One stage and one total stand for both groups of keys. A missing key gets no default, and a
    // numeric string is not converted.
    for (const char* key : {"audioLoadingSeconds", "totalProcessingSeconds"}) {
        nlohmann::json missing = encoded;
        missing.erase(key);
        EXPECT_THROW(missing.get<PipelineTimings>(), nlohmann::json::exception) << key;
        nlohmann::json text = encoded;
        text[key] = "1";
        EXPECT_THROW(text.get<PipelineTimings>(), nlohmann::json::exception) << key;
    }
}

TEST(DiarizerValuesTest, SegmentsAndErrors) {
    const TimedSpeakerSegment a("1", {1, 2}, 1.5f, 4.0f, 0.5f), b("1", {1, 2}, 1.5f, 4.0f, 0.5f);
    // Equal contents still give distinct ids, so an id identifies one constructed segment, not its
    // values.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.durationSeconds(), 2.5f);
    EXPECT_STREQ(DiarizerError::processingFailed("boom").what(), "Processing failed: boom");
    EXPECT_STREQ(DiarizerError(DiarizerError::Kind::notInitialized).what(),
                 "Diarization system not initialized. Call initialize() first.");
}

TEST(DiarizerValuesTest, AudioValidation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    std::vector<float> loudWithNaN(16000, 0.5f);
    loudWithNaN[10] = nan;
    std::vector<float> loudWithInf(16000, 0.5f);
    loudWithInf[10] = std::numeric_limits<float>::infinity();
    // Durations follow from 16000 samples per second, so 8000 samples last 0.5 seconds. The issues
    // are compared as an ordered list: empty input reports three of them in this order, whereas a
    // NaN or infinite sample reports just the one.
    const Case cases[] = {
        {{}, 0, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
        {std::vector<float>(16000, 0.005f), 1.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.5f), 1.0f, {}},
        {loudWithNaN, 1.0f, {"Audio contains invalid samples (NaN or Inf)"}},
        {loudWithInf, 1.0f, {"Audio contains invalid samples (NaN or Inf)"}},
    };
    for (const Case& c : cases) {
        const auto result = AudioValidation::validateAudio(c.samples);
        EXPECT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
    // The root of (9 + 16 + 0 + 0) / 4 is 2.5. Empty input must give 0 rather than divide by a
    // zero count.
    EXPECT_FLOAT_EQ(AudioValidation::calculateRMSEnergy(std::vector<float>{3, 4, 0, 0}), 2.5f);
    EXPECT_EQ(AudioValidation::calculateRMSEnergy({}), 0.0f);

    // The two finite vectors have lengths of about 0.07 and 0.14, one on each side of the accepted
    // minimum. Empty and non-finite embeddings are rejected.
    struct EmbeddingCase {
        std::vector<float> values;
        bool valid;
    };
    for (const EmbeddingCase& c : {EmbeddingCase{{0.05f, 0.05f}, false}, EmbeddingCase{{0.1f, 0.1f}, true},
                                   EmbeddingCase{{nan, 1.0f}, false}, EmbeddingCase{{}, false},
                                   EmbeddingCase{{std::numeric_limits<float>::infinity(), 1}, false}})
        EXPECT_EQ(AudioValidation::validateEmbedding(c.values), c.valid);
}

TEST(DiarizerValuesTest, PowersetDecoding) {
    struct Case {
        std::vector<float> scores;
        std::vector<float> speakers;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The highest score picks the class, and the class picks the speakers: 0 is silence, 1 to 3
    // are single speakers, 4 to 6 are the pairs 0+1, 0+2 and 1+2. On a tie the lower class wins,
    // so 0.5 at classes 2 and 5 decodes to speaker 1 alone. A leading NaN is passed over, and an
    // empty frame is silence.
    const Case cases[] = {
        {{0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0, 0}, {1, 1, 0}},
        {{0.9f, 0.1f, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {{0, 0, 0.5f, 0, 0, 0.5f, 0}, {0, 1, 0}},
        {{0, 0, 0, 0.4f, 0, 0, 0}, {0, 0, 1}},
        {{0, 0, 0, 0, 0, 0.2f, 0}, {1, 0, 1}},
        {{0, 0, 0, 0, 0, 0, 0.2f}, {0, 1, 1}},
        {{}, {0, 0, 0}},
        {{0, 0, 0, 0, 0, 0, 0, 5}, {0, 0, 0}}, // a class beyond the table is silence
        {{nan, 0.2f, 0.1f, 0, 0, 0, 0}, {1, 0, 0}},
    };
    // The cases become consecutive frames of a single chunk, so the frame index in the result is
    // also the case index.
    std::vector<std::vector<std::vector<float>>> scores(1);
    for (const Case& c : cases) scores[0].push_back(c.scores);
    const auto decoded = SegmentationProcessor::decodePowersetSegments(scores);
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].size(), std::size(cases));
    for (size_t f = 0; f < std::size(cases); ++f) EXPECT_EQ(decoded[0][f], cases[f].speakers) << "frame " << f;
}
