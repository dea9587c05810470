/*
 * Tests how long audio is cut into chunks and how the results of those chunks are moved back onto
 * the time line of the whole recording. The audio is synthetic, loud with chosen silent stretches,
 * so each cut position can be worked out by hand. Offsets are sample indexes at 16 kHz while clip
 * and segment times are seconds, and the expected values go back and forth between the two.
 */
#include "engine/core/WhisperError.h"
#include "engine/core/audio/EnergyVAD.h"
#include "engine/core/audio/VADAudioChunker.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using auralex::AudioChunk;
using auralex::DecodingOptions;
using auralex::VADAudioChunker;

using Span = std::pair<int64_t, int64_t>;

// Reduces each chunk to a half-open sample range, so gaps, overlaps and wrong lengths all show up
// in one comparison.
std::vector<Span> spans(const std::vector<AudioChunk>& chunks) {
    std::vector<Span> result;
    for (const auto& chunk : chunks) {
        result.emplace_back(chunk.seekOffsetIndex, chunk.seekOffsetIndex + int64_t(chunk.audioSamples.size()));
    }
    return result;
}

// Timestamps are in seconds and are read as start and end pairs; a last start without an end runs
// to the end of the audio.
DecodingOptions clips(std::vector<float> timestamps) {
    DecodingOptions::Arguments arguments;
    arguments.clipTimestamps = std::move(timestamps);
    return DecodingOptions(arguments);
}

// Loud everywhere but in the given silent ranges.
std::vector<float> loudExcept(int64_t count, std::vector<Span> silences = {}) {
    // 0.5 is far above the energy detector's default threshold of 0.02, and each silent range
    // excludes its end index.
    std::vector<float> samples(std::size_t(count), 0.5f);
    for (auto [from, to] : silences) std::fill(samples.begin() + from, samples.begin() + to, 0.0f);
    return samples;
}

TEST(VADAudioChunker, cutsAtTheMiddleOfTheLongestSilence) {
    VADAudioChunker chunker;
    testsupport::LogCapture log;
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::optional<DecodingOptions> options;
        std::vector<Span> expected;
    };
    // The silence is searched for in the second half of the 480000-sample window, in frames of
    // 1600. A silence at 304000 to 308800 is frames 40 to 43 counted from 240000; its middle
    // rounds down to frame 41, which is 240000 + 41 * 1600 = 305600. A window without silence is
    // cut at its full length, as in 328000 + 480000 = 808000.
    const Case cases[] = {
        {"one window", loudExcept(480000), std::nullopt, {{0, 480000}}},
        {"empty", {}, std::nullopt, {{0, 0}}},
        {"silence at 320000", loudExcept(1000000, {{320000, 336000}}), std::nullopt,
         {{0, 328000}, {328000, 808000}, {808000, 1000000}}},
        // Two equal silences in the searched half: the earlier one wins.
        {"two silences", loudExcept(1000000, {{304000, 308800}, {400000, 404800}}), std::nullopt,
         {{0, 305600}, {305600, 785600}, {785600, 1000000}}},
        // The tail after the last cut is chunked too, however short.
        {"one sample over", loudExcept(480001), std::nullopt, {{0, 480000}, {480000, 480001}}},
        {"clip from 10 s", loudExcept(960000), clips({10.0f}), {{160000, 640000}, {640000, 960000}}},
        {"short clip", loudExcept(960000), clips({0.0f, 0.5f}), {{0, 8000}}},
        {"clip past the end", loudExcept(960000), clips({70.0f}), {}},
    };
    // Empty audio still gives one empty chunk, while a lone start at 70 s in 60 s of audio gives
    // none and raises no error, unlike the closed clip from 70 to 80 s in the next test.
    for (const auto& c : cases) EXPECT_EQ(spans(chunker.chunkAll(c.samples, 480000, c.options)), c.expected) << c.name;
    EXPECT_EQ(log.count("Found chunk from 0.00 to 20.50"), 1u) << "the first cut of the silence case";

    // The chunk holds a copy of exactly its samples.
    auto samples = loudExcept(1000000, {{320000, 336000}});
    // Marks the first sample of the second chunk. One 0.25 among 1600 zeros has a root mean square
    // of 0.25 / 40 = 0.00625, still below the threshold, so the cut stays at 328000.
    samples[328000] = 0.25f;
    const auto chunks = chunker.chunkAll(samples, 480000, std::nullopt);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].audioSamples.front(), 0.25f);
}

TEST(VADAudioChunker, clipsStartingOutsideTheAudioFail) {
    VADAudioChunker chunker;
    // One start lies before the first sample, the other at sample 1120000 of 960000.
    for (const auto& timestamps : {std::vector<float>{-1.0f, 10.0f}, std::vector<float>{70.0f, 80.0f}}) {
        try {
            chunker.chunkAll(loudExcept(960000), 480000, clips(timestamps));
            ADD_FAILURE() << "no error for clip " << timestamps[0];
        } catch (const auralex::WhisperError& error) {
            EXPECT_EQ(error.kind(), auralex::WhisperError::Kind::audioProcessingFailed);
            EXPECT_EQ(error.message(), "startIndex is outside the buffer size");
        }
    }
}

TEST(VADAudioChunker, shiftsResultsOntoTheWholeTimeLine) {
    // The segment's single word has the same times as the segment, so a shift that misses the
    // words is noticed.
    auto segment = [](float start, float end, int64_t seek) {
        auralex::TranscriptionSegment s;
        s.start = start;
        s.end = end;
        s.seek = seek;
        s.words = std::vector<auralex::WordTiming>{{"hi", {1}, start, end, 0.9f}};
        return s;
    };
    auto first = std::make_shared<auralex::TranscriptionResult>("a", std::vector{segment(0.0f, 2.0f, 0)});
    auto third = std::make_shared<auralex::TranscriptionResult>("c", std::vector{segment(1.0f, 3.5f, 0), segment(3.5f, 4.0f, 16000)});
    // Only the offsets matter here, so the chunks hold no samples. 260800 samples are 16.3 s,
    // which a float stores slightly low; multiplied back by 16000 and truncated it would give
    // 260799.
    const std::vector<AudioChunk> chunks = {{0, {}}, {480000, {}}, {960000, {}}, {260800, {}}};
    auto fourth = std::make_shared<auralex::TranscriptionResult>("d", std::vector{segment(0.0f, 1.0f, 0)});
    // Outcome i belongs to chunk i, and each is either a list of results or the exception that
    // ended the chunk.
    const std::vector<auralex::ChunkTranscription> outcomes = {
        std::vector{first}, std::make_exception_ptr(std::runtime_error("decoder gone")), std::vector{third}, std::vector{fourth}};

    testsupport::LogCapture log;
    const auto shifted = auralex::shiftChunkResults(outcomes, chunks);
    // The failed chunk is logged and dropped, yet the results after it keep the offset of their
    // own chunk. The pointers compare equal because the shift changes the result objects in place,
    // which is why `third` and `fourth` can be read directly below.
    ASSERT_EQ(shifted.size(), 3u);
    EXPECT_EQ(shifted[0], first);
    EXPECT_EQ(shifted[1], third);
    EXPECT_EQ(log.count("Error transcribing chunk 1: decoder gone"), 1u);

    EXPECT_EQ(third->seekTime(), 60.0f);
    const auto segments = third->segments();
    EXPECT_FLOAT_EQ(segments[0].start, 61.0f);
    EXPECT_FLOAT_EQ(segments[0].end, 63.5f);
    // The segment's own seek is kept and the chunk's offset added: 16000 + 960000.
    EXPECT_EQ(segments[1].seek, 976000);
    EXPECT_FLOAT_EQ((*segments[1].words)[0].start, 63.5f);
    EXPECT_EQ(first->seekTime(), 0.0f);
    // The sample offset is the chunk's own index, not one low after a trip through float seconds.
    EXPECT_EQ(fourth->segments()[0].seek, 260800);
    EXPECT_FLOAT_EQ(fourth->segments()[0].start, 16.3f);
    EXPECT_EQ(chunks[2].seekOffsetIndex, 960000);
}

} // namespace
