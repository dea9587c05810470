#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "StyleTTS2ErrorText.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"
#include "toolkit/tts/styletts2/StyleTTS2Synthesizer.h"

using namespace sonexa;
namespace fs = std::filesystem;

namespace {

const fs::path kSynthesizerModels = testsupport::testModelsDir() / "styletts2";

using styletts2test::errorOf;

// A store over a copy of the generated bundle in its cache place, so nothing is downloaded.
class StyleTTS2SynthesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = base_.path() / "Models" / "styletts2";
        fs::create_directories(bundle_.parent_path());
        fs::copy(kSynthesizerModels / "bundle", bundle_, fs::copy_options::recursive);
        store_ = std::make_shared<StyleTTS2ModelStore>(base_.path());
        store_->loadIfNeeded();
        LogSink::setCurrent(sink_);
    }
    void TearDown() override { LogSink::setCurrent(nullptr); }

    // Puts a generated variant of the 256-frame decoder in the bundle's place.
    void useDecoderVariant(const std::string& variant) {
        const fs::path decoder = bundle_ / "compiled" / "styletts2_decoder_256.mlmodelc";
        fs::remove_all(decoder);
        fs::copy(kSynthesizerModels / "variants" / variant / "styletts2_decoder_256.mlmodelc", decoder,
                 fs::copy_options::recursive);
    }

    testsupport::TempDir base_;
    fs::path bundle_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<testsupport::RecordingLogSink> sink_ = std::make_shared<testsupport::RecordingLogSink>();
    const StyleTTS2VoiceStyle voice_ = StyleTTS2VoiceStyle::load(kSynthesizerModels / "voices" / "plain.bin");
};

// The token id each frame carries into the F0 predictor and the decoder: the pad and every caller id
// held for 1 + (id mod 8) frames, shifted right by one frame.
std::vector<std::int32_t> shiftedFrameIds(const std::vector<std::int32_t>& callerIds) {
    std::vector<std::int32_t> frameIds{0};
    for (const auto id : callerIds) frameIds.insert(frameIds.end(), static_cast<std::size_t>(1 + id % 8), id);
    for (std::size_t t = frameIds.size() - 1; t >= 1; --t) frameIds[t] = frameIds[t - 1];
    return frameIds;
}

// Frame t of the generated decoder is 600 samples of a sine at the F0 of its (shifted) token, with the
// decoder style's first value as amplitude.
std::vector<float> expectedWaveform(const std::vector<std::int32_t>& callerIds, float amplitude) {
    std::vector<float> wave;
    for (const auto id : shiftedFrameIds(callerIds))
        for (int k = 0; k < 600; ++k)
            wave.push_back(amplitude *
                           static_cast<float>(std::sin(2.0 * M_PI * (100.0 + 20.0 * id) * k / 24000.0)));
    wave.resize(wave.size() - 50);
    return wave;
}

} // namespace

TEST(StyleTTS2SynthesizerStepsTest, DurationsFramesAndStyleMixing) {
    std::vector<float> logits(4 * 50, -30.0f);
    for (int j = 0; j < 50; ++j) logits[50 + j] = 30.0f;
    for (int j = 0; j < 5; ++j) logits[100 + j] = 0.0f; // sigmoid sum 2.5
    for (int j = 0; j < 2; ++j) logits[150 + j] = 30.0f;
    EXPECT_EQ(StyleTTS2Synthesizer::durationsFromLogits(logits, 4), (std::vector<std::int32_t>{1, 50, 3, 2}));
    EXPECT_EQ(StyleTTS2Synthesizer::frameTokenIndices({2, 1, 3}, 6), (std::vector<std::int32_t>{0, 0, 1, 2, 2, 2}));
    std::vector<float> m{1, 2, 3, 4, 5, 6};
    StyleTTS2Synthesizer::shiftFramesRight(m, 2, 3);
    EXPECT_EQ(m, (std::vector<float>{1, 1, 2, 4, 4, 5}));
    const float sampled[] = {2.0f, 4.0f};
    const float reference[] = {10.0f, 20.0f};
    EXPECT_EQ(StyleTTS2Synthesizer::mixStyle(sampled, reference, 2, 0.0f), (std::vector<float>{10.0f, 20.0f}));
    EXPECT_EQ(StyleTTS2Synthesizer::mixStyle(sampled, reference, 2, 1.0f), (std::vector<float>{2.0f, 4.0f}));
}

TEST(StyleTTS2SynthesizerStepsTest, SeededNoiseIsSplitMix64BoxMullerAndRepeatable) {
    std::uint64_t state = 1;
    EXPECT_FLOAT_EQ(static_cast<float>(StyleTTS2Synthesizer::splitMix64(state) >> 40) * 0x1p-24f, 0.56656152f);
    EXPECT_FLOAT_EQ(static_cast<float>(StyleTTS2Synthesizer::splitMix64(state) >> 40) * 0x1p-24f, 0.74578172f);
    const auto unused = [] { return std::uint32_t{0}; };
    const auto a = StyleTTS2Synthesizer::gaussianNoise(256, 1, unused);
    EXPECT_EQ(a, StyleTTS2Synthesizer::gaussianNoise(256, 1, unused));
    const float r = std::sqrt(-2.0f * std::log(0.56656152f));
    EXPECT_NEAR(a[0], r * std::cos(6.283185f * 0.74578172f), 1e-5f);
    EXPECT_NE(a, StyleTTS2Synthesizer::gaussianNoise(256, 2, unused));
    std::uint32_t counter = 0;
    const auto source = [&] { return (counter += 0x123457u) & 0xFFFFFFu; };
    const auto b = StyleTTS2Synthesizer::gaussianNoise(256, std::nullopt, source);
    EXPECT_NE(b, StyleTTS2Synthesizer::gaussianNoise(256, std::nullopt, source));
    EXPECT_EQ(counter / 0x123457u, 512u);
}

TEST(StyleTTS2SynthesizerStepsTest, BadInputsFailBeforeAnyModel) {
    // The store holds no bundle: any model request would fail with "repo not loaded".
    StyleTTS2Synthesizer synthesizer(std::make_shared<StyleTTS2ModelStore>(fs::path("/nonexistent")));
    const StyleTTS2VoiceStyle voice(std::vector<float>(256, 1.0f));
    EXPECT_EQ(errorOf([&] { synthesizer.synthesizeDetailed(std::vector<std::int32_t>(512, 3), voice, {5, 0, 0, 1}); }),
              "StyleTTS2 processing failed: input length 513 exceeds largest text_predictor bucket 512");
    EXPECT_EQ(errorOf([&] { synthesizer.synthesizeDetailed({3}, voice, {0, 0, 0, 1}); }),
              "StyleTTS2 processing failed: diffusionSteps must be at least 1, got 0");
}

TEST_F(StyleTTS2SynthesisTest, WaveformBlocksReadBackEachTokenForItsDuration) {
    StyleTTS2Synthesizer synthesizer(store_);
    const std::vector<std::int32_t> ids{5, 12, 7, 3};
    const auto samples = synthesizer.synthesizeDetailed(ids, voice_, {5, 0.0f, 0.0f, 1});
    const auto expected = expectedWaveform(ids, voice_.concatenated()[0]);
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 2e-3f) << i;

    // The sampled style of the generated denoiser is the reference itself, so full weight on it
    // sounds the same; a fixed seed gives the same samples again.
    const auto sampled = synthesizer.synthesizeDetailed(ids, voice_, {5, 1.0f, 1.0f, 7});
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(sampled[i], expected[i], 2e-3f) << i;
    EXPECT_EQ(sampled, synthesizer.synthesizeDetailed(ids, voice_, {5, 1.0f, 1.0f, 7}));

    const auto wav = synthesizer.synthesize(ids, voice_, {5, 0.0f, 0.0f, 1});
    EXPECT_EQ(wav.size(), 44 + 2 * expected.size());
}

TEST_F(StyleTTS2SynthesisTest, LengthsBucketsAndTheSummaryLine) {
    StyleTTS2Synthesizer synthesizer(store_);
    // 30 tokens lasting 141 frames plus the pad's one: T = 142, decoder 256.
    std::vector<std::int32_t> ids(27, 4);
    ids.insert(ids.end(), 3, 1);
    const auto samples = synthesizer.synthesizeDetailed(ids, voice_, {5, 0.0f, 0.0f, 1});
    EXPECT_EQ(samples.size(), 85150u);
    EXPECT_TRUE(sink_->contains("Synthesized 31 tokens \xE2\x86\x92 T_mel=142 \xE2\x86\x92 85150 samples (3.55s)"));

    // Only the pad: T = 1, 550 samples.
    EXPECT_EQ(synthesizer.synthesizeDetailed({}, voice_, {1, 0.0f, 0.0f, 1}).size(), 550u);
    // 511 ids of one frame each use the largest text bucket.
    EXPECT_EQ(synthesizer.synthesizeDetailed(std::vector<std::int32_t>(511, 8), voice_, {1, 0.0f, 0.0f, 1}).size(),
              512u * 600u - 50u);
}

TEST_F(StyleTTS2SynthesisTest, DecoderGetsTwoValuesPerFrameFromPositionZeroAndZerosToItsBucket) {
    // The echo decoder answers with what it was handed: count and values of "F0_curve", then of "N".
    useDecoderVariant("decoder_echo");
    StyleTTS2Synthesizer synthesizer(store_);
    std::vector<std::int32_t> ids(27, 4);
    ids.insert(ids.end(), 3, 1);
    const auto frameIds = shiftedFrameIds(ids);
    ASSERT_EQ(frameIds.size(), 142u);
    const auto samples = synthesizer.synthesizeDetailed(ids, voice_, {5, 0.0f, 0.0f, 1});
    ASSERT_EQ(samples.size(), 85150u);

    // The generated F0 predictor answers 100 + 20 x id for both values of a frame, and the energy
    // predictor the first value of its style (the voice's trailing half at beta 0).
    const float energy = voice_.trailingHalf()[0];
    ASSERT_EQ(samples[0], 512.0f);
    ASSERT_EQ(samples[513], 512.0f);
    for (std::size_t i = 0; i < 512; ++i) {
        const bool filled = i < 284;
        EXPECT_FLOAT_EQ(samples[1 + i], filled ? 100.0f + 20.0f * static_cast<float>(frameIds[i / 2]) : 0.0f) << i;
        EXPECT_FLOAT_EQ(samples[514 + i], filled ? energy : 0.0f) << i;
    }
}

TEST_F(StyleTTS2SynthesisTest, HalfPrecisionWaveformIsReadByItsType) {
    useDecoderVariant("decoder_fp16");
    StyleTTS2Synthesizer synthesizer(store_);
    const std::vector<std::int32_t> ids{2, 9};
    const auto samples = synthesizer.synthesizeDetailed(ids, voice_, {2, 0.0f, 0.0f, 1});
    const auto expected = expectedWaveform(ids, voice_.concatenated()[0]);
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 2e-3f) << i;
}
