/*
 * Checks how synthesised chunks become one WAV file, using constant or linear sample lists whose
 * joined values can be worked out by hand. The helpers build chunk entries and samples, the tests
 * pass them to crossfade, adjustSpeed or assembleResult, and the returned bytes are read back with
 * u16 and u32. Expected sizes rest on three numbers: 24000 samples per second, a fade of up to 192
 * samples between chunks without a pause, and a 44-byte header before 16-bit samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/kokoro/KokoroAudioAssembly.h"

using namespace sonexa;
using namespace sonexa::KokoroSynthesizer;

namespace {

testsupport::TempDir gHome;
// gHome must be defined first: objects at namespace scope in one source file are built in order of
// definition, and this one reads its path.
const testsupport::ScopedEnv gHomeVariable("HOME", gHome.path().string());

std::vector<float> ramp(std::size_t count, float start, float step) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = start + step * static_cast<float>(i);
    return samples;
}

// The pause is set in both chunk and templ, so a test gives it once and the two cannot disagree.
ChunkEntry entryAt(std::int64_t index, std::int64_t pauseAfterMs = 0) {
    ChunkEntry entry;
    entry.chunk.pauseAfterMs = pauseAfterMs;
    entry.templ.index = index;
    entry.templ.text = "chunk " + std::to_string(index);
    entry.templ.pauseAfterMs = pauseAfterMs;
    entry.templ.tokenCount = 7;
    return entry;
}

// memcpy reads from any offset without alignment trouble, but takes the host's byte order, so the
// header checks need a little-endian host. Nothing checks the range here: at + 4 must not exceed
// the size.
std::uint32_t u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::uint16_t u16(const std::string& bytes, std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

} // namespace

TEST(KokoroAudioAssemblyTest, CrossfadeBlendsTheSeam) {
    std::vector<float> output = ramp(1000, 0.5f, 0.0f);
    const std::vector<float> next = ramp(500, -0.25f, 0.0f);
    crossfade(output, next);
    // The fade overlaps 192 samples of both sides: 1000 + 500 - 192 = 1308, with the seam at 808
    // to 999.
    ASSERT_EQ(output.size(), 1308u);
    EXPECT_FLOAT_EQ(output[807], 0.5f);
    EXPECT_FLOAT_EQ(output[808], 0.5f); // ramp value 0
    EXPECT_NEAR(output[999], -0.25f, 1e-6);  // ramp value 1: the second chunk's sample 191
    // Step 95 of the fade, since 903 - 808 = 95. The weight runs over 191 steps, so the old sample
    // counts 96/191 and the new one 95/191.
    EXPECT_NEAR(output[903], 0.5f * (1 - 95.0f / 191) - 0.25f * 95.0f / 191, 1e-6);

    // One sample replaces the last one; a short chunk fades over its whole length.
    std::vector<float> shortOutput = ramp(10, 1.0f, 0.0f);
    crossfade(shortOutput, {0.25f});
    EXPECT_EQ(shortOutput.size(), 10u);
    EXPECT_FLOAT_EQ(shortOutput.back(), 0.25f);
    std::vector<float> longOutput = ramp(300, 1.0f, 0.0f);
    // Only 100 new samples are available, so the fade covers 200 to 299 and the length stays 300 +
    // 100 - 100.
    crossfade(longOutput, ramp(100, 0.0f, 0.0f));
    EXPECT_EQ(longOutput.size(), 300u);
    EXPECT_FLOAT_EQ(longOutput[200], 1.0f);
    EXPECT_FLOAT_EQ(longOutput[299], 0.0f);
}

TEST(KokoroAudioAssemblyTest, ChunksJoinInTextOrderWithPausesAndFullScale) {
    std::vector<ChunkEntry> entries = {entryAt(0), entryAt(1, 250), entryAt(2)};
    // The results come in as 2, 0, 1, so the checks below hold only if the index, not the arrival
    // order, decides the place in the file.
    std::vector<ChunkSynthesisResult> results = {{2, ramp(300, 0.1f, 0.0f), 0.5},
                                                 {0, ramp(600, 0.2f, 0.0f), 0.25},
                                                 {1, ramp(400, -0.4f, 0.0f), 0.25}};
    testsupport::ScopedLogSink sink;
    const auto result = assembleResult(results, entries, false, 1.0f, {3, 5, 8});
    ASSERT_EQ(result.chunks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(result.chunks[i].index, static_cast<std::int64_t>(i));
    // 600, cross-fade of 192 into 400, then a 250 ms pause and 300 samples.
    const std::size_t samples = 600 + 400 - 192 + 6000 + 300;
    // 44 + 2 * 7108 = 14260 bytes. This has to be an ASSERT because the reads below use fixed
    // offsets into the file.
    ASSERT_EQ(result.audio.size(), 44 + 2 * samples);
    // The diagnostics count four-byte float samples, 4 * 7108 = 28432, not the two-byte samples of
    // the file.
    EXPECT_EQ(result.diagnostics.audioSampleBytes, static_cast<std::int64_t>(4 * samples));
    EXPECT_EQ(result.diagnostics.outputWavBytes, static_cast<std::int64_t>(result.audio.size()));
    EXPECT_EQ(result.diagnostics.lexiconEntryCount, 3);
    EXPECT_EQ(result.diagnostics.lexiconEstimatedBytes, 16);
    EXPECT_EQ(result.diagnostics.variantFootprints.size(), 1u);
    // Peak -0.4 becomes full scale; per-chunk lists share the overall divisor.
    EXPECT_FLOAT_EQ(result.chunks[1].samples[0], -1.0f);
    EXPECT_FLOAT_EQ(result.chunks[0].samples[0], 0.5f);
    // The pause: 6000 zeros right after the second chunk.
    const std::size_t pauseStart = 44 + 2 * (600 + 400 - 192);
    for (std::size_t i = 0; i < 6000; ++i) ASSERT_EQ(u16(result.audio, pauseStart + 2 * i), 0u) << i;
    EXPECT_TRUE(sink->contains("Total model prediction time: 1.000s for 3 chunk(s), 1 total frame"));
    // The text checked above would also match the plural, so this line is what proves the singular
    // form.
    EXPECT_FALSE(sink->contains("1 total frames"));
    // The header of a 24 kHz 16-bit mono file.
    const std::string& wav = result.audio;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 + 2 * samples - 8.
    EXPECT_EQ(u32(wav, 4), 36 + 2 * samples);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1u);
    EXPECT_EQ(u16(wav, 22), 1u);
    EXPECT_EQ(u32(wav, 24), 24000u);
    EXPECT_EQ(u32(wav, 28), 48000u);
    EXPECT_EQ(u16(wav, 32), 2u);
    EXPECT_EQ(u16(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), 2 * samples);
}

TEST(KokoroAudioAssemblyTest, NothingSynthesisedFails) {
    try {
        // A single chunk with an empty sample list leaves nothing to write, which is an error
        // rather than a file with only a header.
        assembleResult({{0, {}, 0}}, {entryAt(0)}, false, 1.0f, {});
        FAIL();
    } catch (const TTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Synthesis produced no samples");
    }
    // Silence is not divided and still becomes a file.
    const auto silent = assembleResult({{0, std::vector<float>(10, 0.0f), 0}}, {entryAt(0)}, true, 1.0f, {});
    EXPECT_EQ(silent.audio.size(), 44u + 20u);
}

TEST(KokoroAudioAssemblyTest, SpeedResamplesEachChunkByInterpolation) {
    const auto samples = ramp(1200, 0.0f, 1.0f);
    // 1.005 and 0.995 leave the length alone, although 1200 / 1.005 would be about 1194. The
    // speeds further from 1 give 1200 / speed as a whole number, such as 324 for 3.7. Zero,
    // negative and NaN speeds give 12000, the length that belongs to speed 0.1.
    const struct {
        float speed;
        std::size_t count;
    } cases[] = {{1.005f, 1200}, {0.995f, 1200}, {1.5f, 800},  {2.0f, 600},  {3.7f, 324},
                 {0.5f, 2400},   {0.3f, 4000},   {0.0f, 12000}, {-1.0f, 12000}, {NAN, 12000}};
    for (const auto& c : cases) {
        const auto adjusted = adjustSpeed(samples, c.speed);
        ASSERT_EQ(adjusted.size(), c.count) << c.speed;
        EXPECT_FLOAT_EQ(adjusted.front(), 0.0f);
        EXPECT_FLOAT_EQ(adjusted.back(), 1199.0f);
    }
    // Interpolated, not repeated: 1.5 moves 1.5 input samples per output sample on a ramp.
    const auto faster = adjustSpeed(samples, 1.5f);
    // The first and last samples stay in place, so 799 output steps span 1199 input steps, about
    // 1.5006 each.
    EXPECT_NEAR(faster[1] - faster[0], 1199.0 / 799.0, 1e-3);

    // Adjusted chunks keep the fades and pauses between them.
    std::vector<ChunkEntry> entries = {entryAt(0, 100), entryAt(1)};
    const auto result =
        assembleResult({{0, ramp(1200, 0.5f, 0.0f), 0}, {1, ramp(1200, 0.5f, 0.0f), 0}}, entries, false, 2.0f, {});
    EXPECT_EQ(result.chunks[0].samples.size(), 600u);
    // Speed 2 halves each chunk to 600 samples, but the 100 ms pause keeps its full 2400.
    EXPECT_EQ(result.diagnostics.audioSampleBytes, 4 * (600 + 2400 + 600));
}

TEST(KokoroAudioAssemblyTest, DirectorySizeCountsFilesAtAnyDepth) {
    testsupport::TempDir folder;
    std::filesystem::create_directories(folder / "a" / "b");
    testsupport::writeFile(folder / "a" / "ten", std::string(10, 'x'));
    testsupport::writeFile(folder / "a" / "b" / "twenty", std::string(20, 'x'));
    EXPECT_EQ(directorySize(folder.path()), 30);
    // A folder that does not exist counts as 0 instead of throwing.
    EXPECT_EQ(directorySize(folder / "missing"), 0);
}
