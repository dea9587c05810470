/*
 * Encodes sample vectors to WAV bytes and compares them with stored golden files, then checks a
 * NaN sample and unusual rates by reading single samples or expecting an exception.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "toolkit/shared/audio/AudioWAV.h"

using sonexa::AudioWAV::data;

namespace {
std::string golden(const std::string& name) {
    return testsupport::readFile(testsupport::sourceDir() / "tests/toolkit/shared/audio/golden" / name);
}
// Samples follow a 44-byte header with the low byte first, so index 1 is read from bytes 46 and
// 47. The index is not checked against the size.
std::int16_t sampleAt(const std::string& bytes, size_t index) {
    const auto lo = static_cast<unsigned char>(bytes[44 + 2 * index]);
    const auto hi = static_cast<unsigned char>(bytes[45 + 2 * index]);
    return static_cast<std::int16_t>(lo | (hi << 8));
}
} // namespace

TEST(AudioWAVTest, MatchesGoldenFiles) {
    std::vector<float> ramp;
    // Runs from -10/7 to 10/7, so values beyond both ends of the -1 to 1 range are encoded too.
    for (int i = 0; i < 21; ++i) ramp.push_back((i - 10) / 7.0f);
    struct Case {
        std::vector<float> samples;
        double rate;
        const char* file;
    };
    const Case cases[] = {
        {{0.5f, -0.25f}, 16000, "half_and_quarter.wav"},
        {{}, 16000, "empty.wav"},
        {{0.0f, 0.0f}, 22050.5, "silence_22050_5.wav"},
        {ramp, 24000, "ramp_24000.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(data(c.samples, c.rate), golden(c.file)) << c.file;
}

TEST(AudioWAVTest, OddValuesAndRates) {
    const std::string withNaN = data(std::vector<float>{0.5f, NAN, -0.25f}, 8000);
    EXPECT_EQ(sampleAt(withNaN, 1), 32767);
    EXPECT_EQ(sampleAt(withNaN, 0), static_cast<std::int16_t>(0.5f * 32767));
    // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold.
    for (double rate : {-1.0, double(NAN), double(INFINITY), 4294967296.0}) EXPECT_THROW(data({}, rate), std::domain_error) << rate;
    EXPECT_NO_THROW(data({}, 0));
}
