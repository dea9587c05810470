/*
 * Checks three small helpers against fixed results: edit distance between strings or vectors, the
 * sample and frame arithmetic for speech models, and the text and JSON forms of a metrics record.
 * The metrics are written out and read back, with and without the optional GPU value.
 */
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "toolkit/shared/ml/ASRConstants.h"
#include "toolkit/shared/ml/ASRPerformanceMetrics.h"
#include "toolkit/shared/text/StringUtils.h"

using namespace sonexa;

TEST(StringUtilsTest, LevenshteinDistance) {
    struct Case {
        std::string a, b;
        std::int64_t distance;
    };
    // Distance counts user-visible characters, not bytes: "e" plus a combining accent equals the
    // single accented letter, and ü to u costs 1 although ü takes two bytes. Straße to Strasse
    // costs 2, one replacement and one insertion.
    const Case cases[] = {
        {"book", "back", 2}, {"", "abc", 3}, {"abc", "", 3}, {"abc", "abc", 0},
        {"e\u0301", "\u00e9", 0}, {"kitten", "sitting", 3}, {"Straße", "Strasse", 2}, {"über", "uber", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << "/" << c.b;
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(ASRConstantsTest, Computations) {
    // A started block of 1280 samples counts as a whole frame: 1281 gives 2, and 240000 / 1280 =
    // 187.5 gives 188.
    const std::pair<std::int64_t, std::int64_t> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (auto [samples, expected] : frames) EXPECT_EQ(ASRConstants::encoderFrames(samples), expected) << samples;
    // The minimum grows with the rate, at 0.3 of a second: 0.3 * 16000 = 4800.
    EXPECT_EQ(ASRConstants::minimumSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::maxModelSamples, ASRConstants::sampleRate * 15);
}

TEST(ASRPerformanceMetricsTest, SummaryAndCoding) {
    ASRPerformanceMetrics m{0.1234, 1.5, 0.25, 2.0, 12.34f, 256.0f, std::nullopt};
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 1.500s\n- Decoder: 0.250s\n- Total: "
              "2.000s\n- RTFx: 12.3x real-time\n- Peak Memory: 256.0 MB\n- GPU Utilization: N/A");
    const auto json = m.toJSON();
    // An absent GPU value is left out of the JSON, so six keys remain. The first key shows that
    // insertion order is kept; sorted keys would start with decoderTime.
    EXPECT_EQ(json.size(), 6u);
    EXPECT_EQ(json.begin().key(), "preprocessorTime");
    EXPECT_EQ(ASRPerformanceMetrics::fromJSON(json), m);

    m.gpuUtilization = 42.5f;
    EXPECT_NE(m.summary().find("GPU Utilization: 42.5%"), std::string::npos);
    EXPECT_EQ(ASRPerformanceMetrics::fromJSON(m.toJSON()), m);

    // totalProcessingTime is missing here and gets the wrong type below; both must throw.
    auto missing = nlohmann::json::parse(R"({"preprocessorTime":1,"encoderTime":1,"decoderTime":1,"rtfx":1,"peakMemoryMB":1})");
    EXPECT_THROW(ASRPerformanceMetrics::fromJSON(missing), nlohmann::json::exception);
    missing["totalProcessingTime"] = "fast";
    EXPECT_THROW(ASRPerformanceMetrics::fromJSON(missing), nlohmann::json::exception);
}
