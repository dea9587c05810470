/*
 * Tests the offline diarizer's configuration and the errors it reports. Defaults and derived
 * sample counts come first, then the validation rules with their exact messages, then the number
 * format those messages use, and last the error texts. The table tests start from a default
 * configuration, change it and look at the first error validate throws. Message texts are compared
 * in full, so rewording one in the code means changing it here as well.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"

using namespace sonexa;
using Kind = OfflineDiarizationError::Kind;

namespace {

// The error validate() reports, or none.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    try {
        // Only OfflineDiarizationError is caught; another exception type would escape and fail the
        // calling test.
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

TEST(OfflineDiarizerConfigTest, DefaultsAndDerivedSizes) {
    const OfflineDiarizerConfig config;
    EXPECT_FALSE(validationError(config));
    // The default step is a fifth of the window: 32000 of 160000 samples.
    EXPECT_EQ(config.segmentation.samplesPerWindow(), 160000);
    EXPECT_EQ(config.segmentation.samplesPerStep(), 32000);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_EQ(config.embedding.skipStrategy.kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::none);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_FALSE(config.export_.embeddingsPath);

    // The sample rate stays at its default, so the window is 10 samples. A step of 10 * 0.00001
    // would round to 0 and the window would not advance, so 1 is the smallest step.
    OfflineDiarizerConfig tiny;
    tiny.segmentation.windowDurationSeconds = 10.0 / 16000;
    tiny.segmentation.stepRatio = 0.00001;
    EXPECT_EQ(tiny.segmentation.samplesPerWindow(), 10);
    EXPECT_EQ(tiny.segmentation.samplesPerStep(), 1);

    // An exact count and a pair of bounds exclude each other: setting one clears the other. Both
    // functions return a changed copy, which is why they work on a const config.
    const auto bounded = config.withSpeakerCount(4).withSpeakerBounds(2, std::nullopt);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_FALSE(bounded.clustering.maxSpeakers);
    EXPECT_FALSE(bounded.clustering.numSpeakers);
    const auto counted = bounded.withSpeakerCount(3);
    EXPECT_EQ(counted.clustering.numSpeakers, 3);
    EXPECT_FALSE(counted.clustering.minSpeakers);
}

TEST(OfflineDiarizerConfigTest, ValidationRulesInOrder) {
    using Change = std::function<void(OfflineDiarizerConfig&)>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Change change;
        // No kind means the configuration must be accepted, and the description is then unused.
        std::optional<Kind> kind;
        const char* description;
    };
    // Limits are tested on both sides. 1.4142135623730951 is the double nearest sqrt(2) and
    // passes, while the next double up fails. NaN compares false with any number, so a rule that
    // merely looks for bad values, such as threshold <= 0, would let it through. The window cases
    // multiply by 16000: 1e300 gives 1.6e+304 and 1e-5 gives 0.16, both outside 1 to 2^53 samples.
    const Case cases[] = {
        {"threshold sqrt(2)", [](auto& c) { c.clustering.threshold = 1.4142135623730951; }, {}, ""},
        {"threshold above sqrt(2)", [](auto& c) { c.clustering.threshold = 1.4142135623730954; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.4142135623730954"},
        {"threshold 0 before window 0",
         [](auto& c) {
             // Two settings are broken here, and the expected message names the threshold, so that
             // rule must run before the window rule.
             c.clustering.threshold = 0;
             c.segmentation.windowDurationSeconds = 0;
         },
         Kind::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold NaN", [nan](auto& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"window negative", [](auto& c) { c.segmentation.windowDurationSeconds = -2; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -2.0"},
        {"sample rate 0", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio 1", [](auto& c) { c.segmentation.stepRatio = 1.0; }, {}, ""},
        {"step ratio 0", [](auto& c) { c.segmentation.stepRatio = 0.0; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"step ratio 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"window beyond any sample count", [](auto& c) { c.segmentation.windowDurationSeconds = 1e300; },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds x sampleRate must give 1 to 2^53 samples, got 1.6e+304"},
        {"window below one sample", [](auto& c) { c.segmentation.windowDurationSeconds = 1e-5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds x sampleRate must give 1 to 2^53 samples, got 0.16"},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment negative", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"gap NaN", [nan](auto& c) { c.postProcessing.minGapDurationSeconds = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"duration on negative", [](auto& c) { c.segmentation.minDurationOn = -0.1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"duration off negative", [](auto& c) { c.segmentation.minDurationOff = -0.1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset 1.5", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset equal to onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, {}, ""},
        {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
    };
    for (const Case& c : cases) {
        // A fresh configuration per case keeps one change from affecting the next.
        OfflineDiarizerConfig config;
        c.change(config);
        const auto error = validationError(config);
        if (!c.kind) {
            // The text after << is evaluated only when the check fails, so error is not
            // dereferenced while it is empty.
            EXPECT_FALSE(error) << c.name << ": " << error->what();
            continue;
        }
        // This has to be an ASSERT, because the next lines dereference error.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), *c.kind) << c.name;
        EXPECT_STREQ(error->what(), c.description) << c.name;
    }
}

TEST(OfflineDiarizerConfigTest, NumbersPrintAsShortestRoundTrip) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a ".0", and the text switches to an exponent at 1e16 and for values as
    // small as 1e-05, while 0.0001 stays decimal. 0.1 + 0.2 needs 17 digits, since "0.3" would
    // read back as a different double.
    for (const Case& c : {Case{1.5, "1.5"}, Case{0.0, "0.0"}, Case{-2.0, "-2.0"}, Case{1e-05, "1e-05"},
                          Case{0.0001, "0.0001"}, Case{1e16, "1e+16"}, Case{123456.0, "123456.0"},
                          Case{0.1 + 0.2, "0.30000000000000004"}, Case{std::nan(""), "nan"}})
        EXPECT_EQ(shortestDiarizerDecimal(c.value), c.text);
    // A float must be printed with float precision. Widened to double first, 0.6f would come out
    // as 0.6000000238418579.
    EXPECT_EQ(shortestDiarizerDecimal(0.6f), "0.6");
}

TEST(OfflineDiarizationErrorTest, DescriptionsCarryTheirPrefix) {
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    // An empty detail leaves the prefix with its colon and space.
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("FBank").what(), "Model not loaded: FBank");
    // message() returns the bare detail, while what() puts the prefix in front of it.
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("FBank").message(), "FBank");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("disk").what(), "Failed to export data: disk");
    EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("x").what(), "Invalid batch size: x");
}
