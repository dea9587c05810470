/*
 * Checks the synthesizer, which turns token ids and two style vectors into audio by running seven
 * stages in order. Frame counts rounded from the postAlbert durations set the length of the audio,
 * at 600 samples per frame and 24000 samples per second. Rounding and array conversion are tested
 * directly; the other tests get a loaded store from store() and usually go through run(), which
 * picks the styles from a voice pack. The generated stages follow simple rules, so lengths and
 * spoken ids can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <limits>

#include "KokoroAneFixtures.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/kokoro-ane/KokoroAneArrays.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneModelStore.h"
#include "toolkit/tts/kokoro-ane/KokoroAneSynthesizer.h"
#include "toolkit/tts/kokoro-ane/KokoroAneVoicePack.h"

using namespace sonexa;
namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;
using Kind = KokoroAneError::Kind;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

using kokoroane::errorText;

// A store over a local copy of the generated stages (one stage swapped for a variant where asked).
class KokoroAneSynthesizerTest : public ::testing::Test {
protected:
    // Refills the folder, then replaces the store the fixture owns. The returned reference dies
    // with that store, so a test that needs two variants must finish with the first before it asks
    // for the second. The fixture sets up no hub, so the filled folder has to hold everything
    // loadIfNeeded() wants.
    KokoroAneModelStore& store(const std::vector<std::pair<std::string, std::string>>& variants = {}) {
        kokoroane::fillStagedFolder(root_.path() / "kokoro-82m-coreml" / "ANE", variants);
        store_ = std::make_unique<KokoroAneModelStore>(root_.path());
        store_->loadIfNeeded();
        return *store_;
    }
    // The row argument is a phoneme count, not an index: the default 3 selects row 2, whose timbre
    // half starts at 2000 and whose prosody half starts at 2128.
    KokoroAneSynthesisResult run(const Ids& ids, KokoroAneModelStore& models, float speed = 1.0f, long long row = 3) {
        const auto styles = pack_.row(row);
        return KokoroAneSynthesizer::synthesize(ids, styles.prosody, styles.timbre, models, speed);
    }

    // Declared before store_ and so destroyed after it: the folder outlives the models loaded from
    // it.
    testsupport::TempDir root_;
    std::unique_ptr<KokoroAneModelStore> store_;
    const KokoroAneVoicePack pack_{kokoroane::packValues()};
};

} // namespace

TEST(KokoroAneFrameCountsTest, RoundsHalvesAwayFromZeroAndKeepsOneFrame) {
    // 2.5 becoming 3 tells rounding away from zero apart from rounding to even, which would give
    // 2. 0.4 rounds to 0 and -3.0 stays negative; both are raised to one frame.
    const auto counts = KokoroAneSynthesizer::frameCounts(std::vector<float>{0.4f, 1.5f, 2.5f, -3.0f});
    EXPECT_EQ(counts.frames, (Ids{1, 2, 3, 1}));
    EXPECT_EQ(counts.total, 7);
    // 1 + 1 + 1 + 1997 lands exactly on the cap, which is still allowed.
    EXPECT_EQ(KokoroAneSynthesizer::frameCounts(std::vector<float>{0.5f, -0.5f, 0.0f, 1997.0f}).total, 2000);
    EXPECT_TRUE(KokoroAneSynthesizer::frameCounts({}).frames.empty());
    // 1000.5 rounds up to 1001, so the total is 2001, one frame over the cap.
    EXPECT_EQ(errorText([] { KokoroAneSynthesizer::frameCounts(std::vector<float>{1000.0f, 1000.5f}); },
                        Kind::acousticFramesExceedCap),
              "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
}

TEST(KokoroAneFrameCountsTest, RefusesDurationsThatAreNoFrameCount) {
    const float inf = std::numeric_limits<float>::infinity();
    // 2147483648.0f is one past the largest 32-bit integer. A float cannot hold 2147483647, which
    // rounds up to this same value, so a limit check made in float with a plain "greater than"
    // would let it through. Large negative values are refused too, not raised to one frame as -3.0
    // is.
    for (float broken : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3.0e9f, -3.0e9f, 2147483648.0f}) {
        const std::string text = errorText(
            [&] { KokoroAneSynthesizer::frameCounts(std::vector<float>{1.0f, broken}); }, Kind::unexpectedOutputShape);
        // rfind from position 0 is a prefix test. The printed duration is left out of the
        // comparison because it differs from case to case.
        EXPECT_EQ(text.rfind("KokoroAne stage 'postAlbert' returned unexpected shape (expected finite durations "
                             "within 32-bit integers, got duration ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find(" at index 1)."), std::string::npos) << text;
    }
}

TEST(KokoroAneArraysTest, CopiesReadPaddedOutputsThroughTheirStrides) {
    // A [2, 3] float32 output whose rows are padded to 4 elements.
    auto padded = std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3}, MLMultiArrayDataType::float32,
                                                 std::vector<int64_t>{4, 1});
    // With strides 4 and 1 the second row starts at element 4. Elements 3 and 7 are padding, set
    // to -99 so that a copy which ignores the strides shows up in the result.
    float* raw = padded->data<float>();
    const float values[] = {1.5f, 2, 3, -99, 4, 5, 6.25f, -99};
    std::copy(std::begin(values), std::end(values), raw);
    EXPECT_EQ(KokoroAneArrays::readFloats(*padded), (std::vector<float>{1.5f, 2, 3, 4, 5, 6.25f}));
    // The copy keeps the shape but drops the padding. All six values have exact half-precision
    // forms, so they can be compared for equality.
    const auto half = KokoroAneArrays::copyToFloat16(*padded);
    EXPECT_EQ(half->shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_TRUE(half->isContiguous());
    EXPECT_EQ(KokoroAneArrays::readFloats(*half), (std::vector<float>{1.5f, 2, 3, 4, 5, 6.25f}));
    // Integer outputs go through their values too.
    const auto ints = KokoroAneArrays::makeInt32Array({3}, Ids{7, -2, 40000});
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::copyToFloat32(*ints)), (std::vector<float>{7, -2, 40000}));
    // The shape 1 by 4 needs four values, so three are refused.
    EXPECT_THROW(KokoroAneArrays::makeFloat16Array({1, 4}, std::vector<float>{1, 2, 3}), std::invalid_argument);
}

TEST_F(KokoroAneSynthesizerTest, EachFrameSpeaksItsTokenForItsDuration) {
    auto& models = store();
    // (1 + id mod 3) frames each: ids 0, 3, 1, 2, 0 -> 1, 1, 2, 3, 1.
    const auto result = run({0, 3, 1, 2, 0}, models);
    EXPECT_EQ(result.encoderTokens, 5);
    EXPECT_EQ(result.acousticFrames, 8);
    EXPECT_EQ(result.sampleRate, 24000);
    // 8 frames of 600 samples are 4800 samples, which is 0.2 seconds at 24000 per second.
    ASSERT_EQ(result.samples.size(), 8u * 600u);
    EXPECT_DOUBLE_EQ(result.duration(), 0.2);
    EXPECT_EQ(kokoroane::spokenIds(result.samples), kokoroane::held({{0, 1}, {3, 1}, {1, 2}, {2, 3}, {0, 1}}));
    // The amplitude is the timbre half's first value of row 2, unnormalised.
    float peak = 0;
    for (float sample : result.samples) peak = std::max(peak, std::abs(sample));
    EXPECT_NEAR(peak, 2000.0f, 2.0f);

    const auto& t = result.timings;
    for (double stage : {t.albert, t.postAlbert, t.alignment, t.prosody, t.noise, t.vocoder, t.tail}) EXPECT_GT(stage, 0.0);
    EXPECT_DOUBLE_EQ(t.total(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise + t.vocoder + t.tail);
}

TEST_F(KokoroAneSynthesizerTest, MaskIsAllOnesAndSpeedArrivesAsHalfPrecision) {
    auto& models = store();
    // A mask other than all ones would add 10 frames per token.
    const auto normal = run({0, 50, 0}, models);
    EXPECT_EQ(normal.encoderTokens, 3);
    // 50 mod 3 is 2, so token 50 lasts 3 frames: 1 + 3 + 1 = 5.
    EXPECT_EQ(normal.acousticFrames, 5);
    const auto faster = run({0, 50, 0}, models, 1.5f);
    // At speed 1.5 the 3 frames of token 50 become 2, while the outer tokens come to about 0.67
    // and round back to 1, giving 4 in all.
    EXPECT_EQ(faster.acousticFrames, 4);
    EXPECT_EQ(kokoroane::spokenIds(faster.samples, 60), kokoroane::held({{0, 1}, {50, 2}, {0, 1}}));
}

TEST_F(KokoroAneSynthesizerTest, ScriptedDurationsBecomeFrameCounts) {
    auto& models = store({{"scripted-durations", "KokoroPostAlbert.mlmodelc"}});
    // 0.4, 1.5, 2.5, -3.0 -> 1, 2, 3, 1: "pred_dur" holds four counts for four tokens.
    const auto result = run({0, 5, 7, 0}, models);
    EXPECT_EQ(result.acousticFrames, 7);
    EXPECT_EQ(kokoroane::spokenIds(result.samples), kokoroane::held({{0, 1}, {5, 2}, {7, 3}, {0, 1}}));
}

TEST_F(KokoroAneSynthesizerTest, DurationsOfAnyShapeAreReadInStorageOrder) {
    auto& models = store({{"duration-3d", "KokoroPostAlbert.mlmodelc"}});
    // 4 mod 3 is 1, so each of the ten inner tokens lasts 2 frames and each boundary zero lasts 1,
    // 22 frames together.
    Ids ids(12, 4);
    ids.front() = ids.back() = 0;
    const auto result = run(ids, models);
    EXPECT_EQ(result.acousticFrames, 1 + 10 * 2 + 1);
}

TEST_F(KokoroAneSynthesizerTest, FrameCapIsTwoThousand) {
    {
        auto& models = store({{"frames-2000", "KokoroPostAlbert.mlmodelc"}});
        const auto result = run({0, 1, 0}, models);
        EXPECT_EQ(result.acousticFrames, 2000);
        // The cap equals 50 seconds of audio: 2000 * 600 = 1200000 samples at 24000 per second.
        EXPECT_EQ(result.samples.size(), 2000u * 600u);
        EXPECT_DOUBLE_EQ(result.duration(), 50.0);
    }
    // This call destroys the store used in the block above; the block ends the life of the old
    // reference first.
    auto& models = store({{"frames-2001", "KokoroPostAlbert.mlmodelc"}});
    EXPECT_EQ(errorText([&] { run({0, 1, 0}, models); }, Kind::acousticFramesExceedCap),
              "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
}

TEST_F(KokoroAneSynthesizerTest, BrokenStageOutputsAreReported) {
    {
        auto& models = store({{"nan-duration", "KokoroPostAlbert.mlmodelc"}});
        EXPECT_EQ(errorText([&] { run({0, 1, 0}, models); }, Kind::unexpectedOutputShape),
                  "KokoroAne stage 'postAlbert' returned unexpected shape (expected finite durations within 32-bit "
                  "integers, got duration nan at index 0).");
    }
    // Here an output is absent rather than malformed, and the error names both the stage and the
    // missing output.
    auto& models = store({{"no-x-pre", "KokoroVocoder.mlmodelc"}});
    EXPECT_EQ(errorText([&] { run({0, 1, 0}, models); }, Kind::unexpectedOutputShape),
              "KokoroAne stage 'vocoder' returned unexpected shape (expected MLMultiArray for 'x_pre', got nil).");
}

TEST_F(KokoroAneSynthesizerTest, HalfPrecisionAudioIsConverted) {
    // The first result must be complete before the next line calls store() again, which destroys
    // the store it ran on.
    const auto exact = run({0, 9, 0}, store());
    const auto half = run({0, 9, 0}, store({{"float16-audio", "KokoroTail.mlmodelc"}}));
    ASSERT_EQ(half.samples.size(), exact.samples.size());
    // Between 1024 and 2048 neighbouring half-precision values lie 1 apart, so samples near the
    // 2000 peak may shift a little. The tolerance leaves room for that, while the recovered ids
    // still have to match exactly.
    for (std::size_t i = 0; i < exact.samples.size(); ++i)
        ASSERT_NEAR(half.samples[i], exact.samples[i], 2.0f) << i;
    EXPECT_EQ(kokoroane::spokenIds(half.samples), kokoroane::spokenIds(exact.samples));
}

TEST_F(KokoroAneSynthesizerTest, InputsOutsideTheContract) {
    auto& models = store();
    const auto styles = pack_.row(1);
    // One value short of a style half, to show that the length must be exactly 128.
    const std::vector<float> short127(127, 0.0f);
    EXPECT_EQ(errorText([&] { KokoroAneSynthesizer::synthesize(Ids{0, 1, 0}, short127, styles.timbre, models, 1.0f); },
                        Kind::inputProcessingFailed),
              "KokoroAne input processing failed: prosody style has 127 values (expected 128)");
    EXPECT_EQ(errorText([&] { KokoroAneSynthesizer::synthesize(Ids{0, 1, 0}, styles.prosody, {}, models, 1.0f); },
                        Kind::inputProcessingFailed),
              "KokoroAne input processing failed: timbre style has 0 values (expected 128)");
    EXPECT_EQ(errorText([&] { KokoroAneSynthesizer::synthesize(Ids{}, styles.prosody, styles.timbre, models, 1.0f); },
                        Kind::inputProcessingFailed),
              "KokoroAne input processing failed: no token ids");
    // More ids than the model takes: its prediction fails, named by stage.
    const std::string text = errorText([&] { run(Ids(513, 1), models); }, Kind::predictionFailed);
    EXPECT_EQ(text.rfind("KokoroAne stage 'albert' failed: ", 0), 0u) << text;

    // Built over a filled folder but not loaded: files on disk do not count until loadIfNeeded()
    // has run, and the first stage is the one reported.
    KokoroAneModelStore empty(root_.path());
    EXPECT_EQ(errorText([&] { run({0, 1, 0}, empty); }, Kind::modelNotLoaded),
              "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
}
