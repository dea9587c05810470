/*
 * Checks the two feature extractors, which turn 8000 Hz audio into rows of 345 values, against
 * fixed sample counts and against each other. The streaming one takes audio by pushes and ends
 * with a flush, while the offline one takes it all at once. A helper pushes a signal in pieces of
 * chosen sizes and joins the rows, so that comparing whole matrices shows whether the cutting
 * changed a value.
 */
#include <gtest/gtest.h>

#include "tests/toolkit/diarization/streaming/StreamingVoices.h"
#include "toolkit/diarization/streaming/lseend/LSEENDFeatureExtractor.h"

using namespace sonexa;

namespace {

LSEENDModelMetadata defaults() {
    LSEENDModelMetadata m;
    m.inputDim = 345;
    m.fullOutputDim = 4;
    m.realOutputDim = 2;
    m.maxNspks = 4;
    m.frameHz = 10;
    m.targetSampleRate = 8000;
    return m;
}

std::vector<float> speech(double seconds) { return streamingtest::voices({{0, 0.3}, {200, seconds}}, 8000, 0.3f); }

// All rows of pushing the audio in pieces of the given sizes (repeated), then flushing.
LSEENDMatrix streamed(const std::vector<float>& audio, const std::vector<std::size_t>& pieces, bool flush = true) {
    LSEENDStreamingFeatureExtractor extractor(defaults());
    LSEENDMatrix rows = LSEENDMatrix::empty(345);
    std::size_t at = 0, k = 0;
    while (at < audio.size()) {
        // Piece sizes are taken in turn and start again after the last. The final piece is cut to
        // what is left, since subspan must not run past the end.
        const std::size_t n = std::min(pieces[k++ % pieces.size()], audio.size() - at);
        rows = rows.appendingRows(extractor.pushAudio(std::span(audio).subspan(at, n)));
        at += n;
    }
    if (flush) rows = rows.appendingRows(extractor.flush());
    return rows;
}

} // namespace

TEST(LSEENDFeatureExtractorTest, ConfigurationFromMetadata) {
    const LSEENDFeatureConfig config(defaults());
    EXPECT_EQ(config.sampleRate, 8000);
    EXPECT_EQ(config.winLength, 200);
    EXPECT_EQ(config.hopLength, 80);
    EXPECT_EQ(config.nFFT, 256);
    EXPECT_EQ(config.nMels, 23);
    EXPECT_EQ(config.contextRecp, 7);
    EXPECT_EQ(config.subsampling, 10);
    EXPECT_EQ(config.samplesPerModelFrame(), 800);
}

TEST(LSEENDFeatureExtractorTest, RowsAppearOnceTheirContextIsComplete) {
    const auto audio = speech(3.0);
    LSEENDStreamingFeatureExtractor extractor(defaults());
    EXPECT_EQ(extractor.pushAudio({}).rows, 0);
    EXPECT_EQ(extractor.pushAudio({}).columns, 345);
    // Row 0 is centred on frame 0 and needs 7 more hops plus half an FFT: 7 x 80 + 128 = 688
    // samples, so 687 are one too few. Each later row needs 800 more, hence 1488 and 2288.
    EXPECT_EQ(extractor.pushAudio(std::span(audio).first(687)).rows, 0);
    EXPECT_EQ(extractor.pushAudio(std::span(audio).subspan(687, 1)).rows, 1);
    EXPECT_EQ(extractor.pushAudio(std::span(audio).subspan(688, 799)).rows, 0);
    EXPECT_EQ(extractor.pushAudio(std::span(audio).subspan(1487, 1)).rows, 1);
    EXPECT_EQ(extractor.pushAudio(std::span(audio).subspan(1488, 800)).rows, 1);
    // Memory stays bounded.
    EXPECT_LT(extractor.bufferedSamples(), 256u);
    // 14 is one less than the 15 frames (7 + 1 + 7) a row spans.
    EXPECT_LE(extractor.bufferedFrames(), 14);
}

TEST(LSEENDFeatureExtractorTest, PieceSizesDoNotMatter) {
    const auto audio = speech(2.5);
    const auto whole = streamed(audio, {audio.size()});
    // 2.8 s make 28 model frames; the check keeps the comparisons below from passing on near-empty
    // matrices.
    ASSERT_GT(whole.rows, 20);
    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1}, {7, 801, 33}, {800}, {1600, 5}})
        EXPECT_EQ(streamed(audio, pieces), whole) << pieces[0];
}

TEST(LSEENDFeatureExtractorTest, StreamAndOfflineAgree) {
    const auto audio = streamingtest::voices({{0, 0.2}, {200, 0.8}}, 8000, 0.3f);
    ASSERT_EQ(audio.size(), 8000u);
    LSEENDOfflineFeatureExtractor offline(defaults());
    const auto reference = offline.extract(audio);
    ASSERT_EQ(reference.rows, 10);
    EXPECT_EQ(streamed(audio, {1000, 333}), reference);

    // Trailing samples that do not fill a model frame are ignored offline.
    auto longer = audio;
    longer.resize(8799, 0.25f);
    EXPECT_EQ(offline.extract(longer), reference);
    EXPECT_EQ(offline.extract(std::span(audio).first(799)).rows, 0);

    // 700 samples: the push gives a row, the flush none, offline none.
    LSEENDStreamingFeatureExtractor extractor(defaults());
    // The push needs 688 samples for its row, whereas offline counts whole model frames of 800.
    EXPECT_EQ(extractor.pushAudio(std::span(audio).first(700)).rows, 1);
    EXPECT_EQ(extractor.flush().rows, 0);
    EXPECT_EQ(offline.extract(std::span(audio).first(700)).rows, 0);
}

TEST(LSEENDFeatureExtractorTest, FirstRowStartsWithZerosAndANormalisedFrame) {
    LSEENDOfflineFeatureExtractor offline(defaults());
    const auto rows = offline.extract(speech(1.0));
    // A row is 15 blocks of 23 bands, and the first 7 blocks lie before the start of the audio.
    for (int value = 0; value < 7 * 23; ++value) EXPECT_EQ(rows.element(0, value), 0.0f) << value;
    // Frame 0 minus its own mean.
    for (int band = 0; band < 23; ++band) EXPECT_EQ(rows.element(0, 7 * 23 + band), 0.0f) << band;

    // Without context or subsampling, rows are the normalised frames themselves.
    auto plain = defaults();
    plain.inputDim = 23;
    plain.nMels = 23;
    plain.contextRecp = 0;
    plain.subsampling = 1;
    const auto frames = LSEENDOfflineFeatureExtractor(plain).extract(speech(1.0));
    EXPECT_EQ(frames.columns, 23);
    // 1.3 s are 10400 samples, or 130 hops, and one frame fewer comes out: 129.
    EXPECT_EQ(frames.rows, 8000 * 13 / 10 / 80 - 1);
    // With subsampling 10, row 7 is centred on frame 70, and its centre block starts at 7 x 23 =
    // 161.
    for (int band = 0; band < 23; ++band) EXPECT_EQ(frames.element(70, band), rows.element(7, 7 * 23 + band)) << band;
}
