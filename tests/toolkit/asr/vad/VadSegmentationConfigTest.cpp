/*
 * Checks the value types of the voice detector apart from any model: the default settings, the
 * conversion of durations and segment times to sample positions, the derived threshold pair, the
 * constructor's limits, and the initial states and error texts. Durations convert at 16000 samples
 * a second, so the defaults are checked both in seconds and in samples. Much of the code feeds
 * NaN, infinite and huge values, because the results have to stay defined integers that later
 * arithmetic can use.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/asr/vad/VadConfig.h"
#include "toolkit/asr/vad/VadError.h"
#include "toolkit/asr/vad/VadSegment.h"
#include "toolkit/asr/vad/VadSegmentationConfig.h"
#include "toolkit/asr/vad/VadState.h"
#include "toolkit/asr/vad/VadStream.h"

using namespace sonexa;

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
// Comparisons such as x < 0 and x > 1 are both false for NaN, so a range check built from them
// alone would let it through. The refusal and conversion cases below therefore pass it explicitly.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
} // namespace

TEST(VadSegmentationConfigTest, DefaultsAndTheirSampleCounts) {
    const VadConfig detector = VadConfig::defaultConfig();
    EXPECT_FLOAT_EQ(detector.defaultThreshold, 0.85f);
    EXPECT_FALSE(detector.debugMode);
    EXPECT_EQ(detector.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);

    const VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
    // Compares the whole object, with the arguments in constructor order, so changing a single
    // default fails here even if its sample count stays the same.
    EXPECT_EQ(config, VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));
    EXPECT_EQ(vadDurationSamples(config.minSpeechDuration), 2400);
    EXPECT_EQ(vadDurationSamples(config.minSilenceDuration), 12000);
    EXPECT_EQ(vadDurationSamples(config.speechPadding), 1600);
    // 0.098 s * 16000 = 1568. The conversion truncates, so a product that came out slightly below
    // the whole number would give 1567.
    EXPECT_EQ(vadDurationSamples(config.minSilenceAtMaxSpeech), 1568);
    EXPECT_EQ(vadDurationSamples(config.maxSpeechDuration), 224000);
}

TEST(VadSegmentationConfigTest, ThresholdPairs) {
    struct Case {
        // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which row caused
        // it.
        const char* name;
        float detectorThreshold;
        std::optional<float> negativeThreshold;
        float offset;
        float speech, silence;
    };
    // Without a negative threshold, speech is the detector's threshold and silence lies one offset
    // below it, but not under 0.01: 0.1 - 0.15 would be negative and becomes 0.01. With one,
    // silence is that value and speech lies one offset above it, capped at 1: 0.4 + 0.15 = 0.55,
    // while 0.9 + 0.15 = 1.05 becomes 1.0. The detector's threshold then plays no part.
    const Case cases[] = {
        {"defaults", 0.85f, std::nullopt, 0.15f, 0.85f, 0.85f - 0.15f},
        {"negative threshold clamps the speech threshold", 0.85f, 0.9f, 0.15f, 1.0f, 0.9f},
        {"negative threshold sets both", 0.85f, 0.4f, 0.15f, 0.55f, 0.4f},
        {"low threshold floors the silence threshold", 0.1f, std::nullopt, 0.15f, 0.1f, 0.01f},
        {"zero offset", 0.5f, std::nullopt, 0.0f, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        config.negativeThreshold = c.negativeThreshold;
        config.negativeThresholdOffset = c.offset;
        const VadThresholds pair = config.thresholds(c.detectorThreshold);
        // EXPECT_EQ compares floats exactly, so the pair has to be computed in single precision;
        // going through double could change the last bit.
        EXPECT_EQ(pair.speech, c.speech);
        EXPECT_EQ(pair.silence, c.silence);
        EXPECT_EQ(config.effectiveNegativeThreshold(c.detectorThreshold),
                  c.negativeThreshold ? *c.negativeThreshold : c.silence);
    }
    // 0.85 - 0.15 in single precision, not the decimal 0.7.
    EXPECT_EQ(VadSegmentationConfig().thresholds(0.85f).silence, 0.85f - 0.15f);
}

TEST(VadSegmentationConfigTest, ConstructorRefusesValuesOutsideTheLimitsNamingTheField) {
    struct Case {
        const char* field;
        // A function pointer rather than a finished object, since building the object is what
        // throws. The lambdas capture nothing, which lets them convert to this type.
        VadSegmentationConfig (*make)();
    };
    // Each row passes valid values up to the field under test and leaves the later ones at their
    // defaults, so the field named in the message has to be the one that was refused.
    const Case refused[] = {
        {"minSpeechDuration", [] { return VadSegmentationConfig(-0.01); }},
        {"minSpeechDuration", [] { return VadSegmentationConfig(notANumber); }},
        {"minSilenceDuration", [] { return VadSegmentationConfig(0.15, -1); }},
        {"maxSpeechDuration", [] { return VadSegmentationConfig(0.15, 0.75, 0); }},
        {"maxSpeechDuration", [] { return VadSegmentationConfig(0.15, 0.75, notANumber); }},
        {"speechPadding", [] { return VadSegmentationConfig(0.15, 0.75, 14, -0.1); }},
        {"silenceThresholdForSplit", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.01f); }},
        {"silenceThresholdForSplit", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, -0.1f); }},
        {"negativeThreshold", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, 1.5f); }},
        {"negativeThreshold", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, float(notANumber)); }},
        {"negativeThresholdOffset", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.1f); }},
        {"minSilenceAtMaxSpeech", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -1); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.field);
        try {
            c.make();
            // Does not end the test, so the remaining rows still run after a value was wrongly
            // accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
        }
    }
    // The limits themselves are accepted, and infinity means "never split".
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, infinity, 0, 0, 0.0f, 0, 0, false));
    // The maximum speech duration has an exclusive lower limit: 0 is refused above, while 1e-9
    // passes. The two probability thresholds include both 0 and 1.
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e-9, 0, 1, 1.0f, 0, 0, true));
}

TEST(VadSegmentationConfigTest, DurationSamplesTruncateAndSaturate) {
    // 0.0000624 * 16000 = 0.9984 gives 0 and 1.99999 * 16000 = 31999.84 gives 31999; rounding
    // would give 1 and 32000. Negative and NaN durations count as no samples.
    EXPECT_EQ(vadDurationSamples(0.0000624), 0);
    EXPECT_EQ(vadDurationSamples(1.99999), 31999);
    EXPECT_EQ(vadDurationSamples(-1), 0);
    EXPECT_EQ(vadDurationSamples(notANumber), 0);
    // Huge values stay far enough below the 64-bit limit to be added and doubled.
    const std::int64_t huge = vadDurationSamples(infinity);
    // The lower bound keeps the saturated value longer than real audio. The upper bound, a quarter
    // of the type's range, leaves room to add two such values and double the sum.
    EXPECT_GT(huge, std::int64_t(1) << 50);
    EXPECT_EQ(vadDurationSamples(1e300), huge);
    EXPECT_LT(huge, std::numeric_limits<std::int64_t>::max() / 4);
}

TEST(VadSegmentTest, DerivedValues) {
    const VadSegment segment{1.5, 2.25};
    EXPECT_DOUBLE_EQ(segment.duration(), 0.75);
    // 1.5 * 16000 = 24000 and 2.25 * 16000 = 36000, so the count is 12000; at 8000 samples a
    // second it halves to 6000.
    EXPECT_EQ(segment.startSample(16000), 24000);
    EXPECT_EQ(segment.endSample(16000), 36000);
    EXPECT_EQ(segment.sampleCount(16000), 12000);
    EXPECT_EQ(segment.sampleCount(8000), 6000);
    // Truncation toward zero, also below zero.
    EXPECT_EQ((VadSegment{-0.00009, 0.00009}).startSample(16000), -1);
    // 0.00009 * 16000 = 1.44, which gives 1 here and -1 for the negated start; rounding down would
    // have made the start -2.
    EXPECT_EQ((VadSegment{-0.00009, 0.00009}).endSample(16000), 1);
}

TEST(VadSegmentTest, NonFiniteTimesNeitherOverflowNorTrap) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Converting a NaN or out-of-range double to an integer is undefined behaviour in C++, so
    // these cases have to be settled before the cast: NaN becomes 0, and the infinities become the
    // ends of the 64-bit range.
    EXPECT_EQ((VadSegment{notANumber, 1}).startSample(16000), 0);
    EXPECT_EQ((VadSegment{0, infinity}).endSample(16000), max);
    EXPECT_EQ((VadSegment{-infinity, 0}).startSample(16000), min);
    // The count has to saturate as well. Subtracting the already saturated ends, max - min, would
    // overflow a signed 64-bit integer.
    EXPECT_EQ((VadSegment{-infinity, infinity}).sampleCount(16000), max);
    EXPECT_EQ((VadSegment{infinity, -infinity}).sampleCount(16000), min);
    EXPECT_EQ((VadSegment{0, 1e300}).sampleCount(16000), max);
}

TEST(VadRecordsTest, InitialStatesAndErrorTexts) {
    const VadState initial = VadState::initial();
    // The lengths are part of the check, since vectors of different sizes never compare equal: 128
    // values for each of the two recurrent states and 64 for the context.
    EXPECT_EQ(initial.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.context, std::vector<float>(64, 0.0f));

    const VadStreamState stream;
    EXPECT_EQ(stream.modelState, initial);
    EXPECT_FALSE(stream.triggered);
    // Tests that the optional is empty, not that the position is zero; a stored position of 0
    // would fail here.
    EXPECT_FALSE(stream.tempEndSample);
    EXPECT_EQ(stream.processedSamples, 0);

    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    const VadError failed = VadError::modelProcessingFailed("No VAD output");
    EXPECT_STREQ(failed.what(), "Model processing failed: No VAD output");
    // The kind and the bare detail stay available separately, so callers need not parse the text
    // of what(), which puts a prefix before the detail.
    EXPECT_EQ(failed.kind(), VadError::Kind::modelProcessingFailed);
    EXPECT_EQ(failed.message(), "No VAD output");

    EXPECT_LT(VadStreamEvent::Kind::speechStart, VadStreamEvent::Kind::speechEnd);
    EXPECT_NE(std::hash<VadStreamEvent::Kind>{}(VadStreamEvent::Kind::speechStart),
              std::hash<VadStreamEvent::Kind>{}(VadStreamEvent::Kind::speechEnd));
}
