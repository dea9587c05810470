/*
 * Runs the synthesizer end to end on generated models whose output can be predicted: the scripted
 * fixture makes the language model speak 500, 501 and so on, and the vocoder turns a token into a
 * sine of that frequency. Tokens, sample counts and waveform values can therefore be worked out by
 * hand. Further tests cover the token budget, replay, stop tokens, refused inputs, and two inner
 * steps called directly: the vocoder window and the seeding of the decode cache.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3Synthesizer.h"

#include "CosyVoice3TestModels.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3ModelStore.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace sonexa {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// The models are loaded once and shared by the whole suite, so a test must not change them. The
// pointers are valid only between SetUpTestSuite and TearDownTestSuite.
class CosyVoice3SynthesizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TempDir;
        testing::fillModelFolder(folder_->path());
        CosyVoice3ModelStore store(folder_->path(), platform::MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        // The store is local to this function, so its models are kept in an object that outlives
        // it.
        models_ = new CosyVoice3Models(store.models());
        synthesizer_ = new CosyVoice3Synthesizer(*models_, CosyVoice3SpeechEmbeddings::load(store.speechEmbeddingsFile()));
    }
    static void TearDownTestSuite() {
        // Reverse of the order of creation: the synthesizer was built from *models_, so it goes
        // first, and the folder goes last.
        delete synthesizer_;
        delete models_;
        delete folder_;
    }

    static std::string failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    static inline testsupport::TempDir* folder_ = nullptr;
    static inline CosyVoice3Models* models_ = nullptr;
    static inline CosyVoice3Synthesizer* synthesizer_ = nullptr;
};

TEST_F(CosyVoice3SynthesizerTest, SpeaksTheScriptThroughAllFourModels) {
    testsupport::ScopedLogSink log;
    const auto result = synthesizer_->synthesize(testing::scriptFixture(6, 10), std::nullopt, 0, false);
    EXPECT_EQ(result.decodedTokens, (std::vector<std::int32_t>{500, 501, 502, 503, 504, 505}));
    EXPECT_EQ(result.generatedTokenCount, 6);
    EXPECT_EQ(result.sampleRate, 24000);
    // One token gives 960 samples, which at 24000 Hz is 40 ms.
    ASSERT_EQ(result.samples.size(), 6u * 960);
    // The vocoder pitches each frame by its token: the first new frame is token 500.
    EXPECT_NEAR(result.samples[7], 0.5 * std::sin(2 * M_PI * 500 * 7 / 24000.0), 1e-4);
    // This is sample 7 of the sixth token. The 4800 samples before it hold 505 * 4800 / 24000 =
    // 101 whole cycles, so the phase depends on the offset 7 alone.
    EXPECT_NEAR(result.samples[5 * 960 + 7], 0.5 * std::sin(2 * M_PI * 505 * 7 / 24000.0), 1e-4);
}

TEST_F(CosyVoice3SynthesizerTest, BudgetFollowsTheFlowWindow) {
    {
        testsupport::ScopedLogSink log;
        // Prompt and new tokens share a window of 250, so a prompt of 249 leaves room for one
        // token although the script has six.
        const auto one = synthesizer_->synthesize(testing::scriptFixture(6, 249), std::nullopt, 0, false);
        EXPECT_EQ(one.decodedTokens, std::vector<std::int32_t>{500});
        EXPECT_EQ(one.samples.size(), 960u);
        bool reported = false;
        // The log line may arrive after synthesize returns, so wait for it up to 200 * 10 ms = 2
        // s. The single token needs no decode step, and the rate must then print as 0.00.
        for (int i = 0; i < 200 && !reported; ++i) {
            reported = log->contains("decode=") && log->contains("(0 steps, 0.00 tok/s)");
            if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(reported);
    }
    // A prompt of 250 leaves no room at all, and that is an error, not an empty result.
    EXPECT_EQ(failure([] { synthesizer_->synthesize(testing::scriptFixture(6, 250), std::nullopt, 0, false); }),
              "KV cache length 250 exceeds max 768");
    // The window would allow 150 tokens and the script has 20, so the cap of 5 decides.
    const auto capped = synthesizer_->synthesize(testing::scriptFixture(20, 100), 5, 0, false);
    EXPECT_EQ(capped.decodedTokens, (std::vector<std::int32_t>{500, 501, 502, 503, 504}));
    // A cap of zero or less means no cap: the whole script of 8 is spoken.
    for (int noBound : {0, -3}) EXPECT_EQ(synthesizer_->synthesize(testing::scriptFixture(8, 100), noBound, 0, false).generatedTokenCount, 8);
}

TEST_F(CosyVoice3SynthesizerTest, ReplayAndStopTokens) {
    auto fixture = testing::scriptFixture(30, 10);
    // In replay these tokens take the place of the script's 30. 6700 lies in the stop range 6561
    // to 6760, so it ends the run and is left out of the result.
    fixture.decodedTokens = {700, 701, 6700};
    const auto replayed = synthesizer_->synthesize(fixture, std::nullopt, 0, true);
    EXPECT_EQ(replayed.decodedTokens, (std::vector<std::int32_t>{700, 701}));

    // A stop token in first place leaves nothing to vocode, which must be reported as a failure.
    fixture.decodedTokens = {6562};
    EXPECT_EQ(failure([&] { synthesizer_->synthesize(fixture, std::nullopt, 0, true); }),
              "CosyVoice3 prediction failed at stage: LLM produced no speech tokens");
}

TEST_F(CosyVoice3SynthesizerTest, RefusesInputsThePrefillCannotTake) {
    // One leading row + 6 text rows + 250 extra rows = 257, one more than the prefill takes.
    EXPECT_EQ(failure([] { synthesizer_->synthesize(testing::scriptFixture(6, 10, 250), std::nullopt, 0, false); }),
              "Prefill sequence length 257 exceeds max 256");
    auto empty = testing::scriptFixture(0, 10, 0);
    // Length and data are cleared together so that they still agree; the refusal is then due to
    // the emptiness itself. rfind with position 0 tests for a prefix.
    empty.tPre = 0;
    empty.lmInputEmbeds.clear();
    EXPECT_EQ(failure([&] { synthesizer_->synthesize(empty, std::nullopt, 0, false); }).rfind("CosyVoice3 shape mismatch: ", 0), 0u);
    auto shortFixture = testing::scriptFixture(6, 10);
    // Three rows hold 3 * 896 = 2688 values, while the fixture still claims 1 + 6 + 2 = 9 rows, or
    // 8064.
    shortFixture.lmInputEmbeds.resize(896 * 3);
    EXPECT_EQ(failure([&] { synthesizer_->synthesize(shortFixture, std::nullopt, 0, false); }),
              "CosyVoice3 shape mismatch: lmInputEmbeds holds 2688 values, tPre=9 needs 8064");
}

TEST_F(CosyVoice3SynthesizerTest, VocoderWindowChecksTheFlowStart) {
    MLMultiArray mel({1, 80, 500}, MLMultiArrayDataType::float16);
    EXPECT_EQ(failure([&] { synthesizer_->runHiFT(mel, 501, 10); }),
              "CosyVoice3 shape mismatch: runHiFT: newMelStart=501 out of range [0, 500]");
    EXPECT_EQ(failure([&] { synthesizer_->runHiFT(mel, -1, 10); }),
              "CosyVoice3 shape mismatch: runHiFT: newMelStart=-1 out of range [0, 500]");
    // A start equal to the frame count is allowed and simply gives no audio.
    EXPECT_TRUE(synthesizer_->runHiFT(mel, 500, 10).empty());
    MLMultiArray ints({1, 80, 500}, MLMultiArrayDataType::int32);
    EXPECT_EQ(failure([&] { synthesizer_->runHiFT(ints, 0, 10); }),
              "CosyVoice3 prediction failed at stage: runHiFT: unexpected Flow mel dtype 131104 (expected fp16 or fp32)");
}

TEST_F(CosyVoice3SynthesizerTest, SeedingCopiesThePrefillCacheIntoHalfPrecisionState) {
    MLMultiArray kvK({24, 1, 2, 768, 64}, MLMultiArrayDataType::float32);
    MLMultiArray kvV({24, 1, 2, 768, 64}, MLMultiArrayDataType::float32);
    // The leading index picks the layer, and the state keeps one array per layer: {3, 0, 1, 700,
    // 5} must turn up in kv_k_3 at {0, 1, 700, 5}.
    kvK.setValue({3, 0, 1, 700, 5}, 1.5);
    kvV.setValue({23, 0, 0, 767, 63}, -2.25);
    kvK.setValue({0, 0, 0, 0, 0}, 1.0001); // rounds to the nearest half: 1.0
    const auto state = models_->decode->makeState();
    CosyVoice3Synthesizer::seedDecodeState(*state, kvK, kvV);
    state->withMultiArray("kv_k_3", [](MLMultiArray& a) { EXPECT_EQ(a.value({0, 1, 700, 5}), 1.5); });
    state->withMultiArray("kv_v_23", [](MLMultiArray& a) { EXPECT_EQ(a.value({0, 0, 767, 63}), -2.25); });
    state->withMultiArray("kv_k_0", [](MLMultiArray& a) { EXPECT_EQ(a.value({0, 0, 0, 0}), 1.0); });

    MLMultiArray halfK({24, 1, 2, 768, 64}, MLMultiArrayDataType::float16);
    // The numbers in the message are raw data type values: 65552 for the half-precision keys,
    // 65568 for the float32 values.
    EXPECT_EQ(failure([&] { CosyVoice3Synthesizer::seedDecodeState(*state, halfK, kvV); }),
              "CosyVoice3 prediction failed at stage: seedDecodeState: expected fp32 KV from prefill (kv_k=65552 kv_v=65568)");
    MLMultiArray shortCache({24, 1, 2, 100, 64}, MLMultiArrayDataType::float32);
    EXPECT_EQ(failure([&] { CosyVoice3Synthesizer::seedDecodeState(*state, shortCache, kvV); }).rfind("CosyVoice3 shape mismatch: ", 0), 0u);
}

} // namespace
} // namespace sonexa
