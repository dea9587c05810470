/*
 * Checks the way from input text to audio samples step by step: cleaning the text, mapping
 * phonemes to ids, choosing the 5 s or 15 s model, filling its input arrays and deciding how much
 * of the output to keep. Those steps are called directly, while synthesizeChunk runs on fixture
 * models whose tones reveal which ids they received. Models are reached through a cache that
 * withModelCache binds for the length of a callback, so model calls outside it must fail. The
 * array pool outlives a single test, so its counts are compared with earlier readings instead of
 * fixed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KokoroFixtures.h"
#include "platform/ml/MLModel.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/kokoro/KokoroSynthesisContext.h"
#include "toolkit/tts/kokoro/KokoroSynthesizer.h"
#include "toolkit/tts/kokoro/MultiArrayPool.h"

using namespace sonexa;
using namespace sonexa::KokoroSynthesizer;
using namespace kokorotest;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// A cache whose 5 s model is the given folder's and whose 15 s model is the regular one.
std::shared_ptr<KokoroModelCache> cacheWith(const fs::path& fiveSecondModel) {
    // The loader callback throws, so a test that asks for a model not registered below fails at
    // once instead of trying to fetch one.
    auto cache = std::make_shared<KokoroModelCache>(std::nullopt, platform::MLComputeUnits::cpuOnly,
                                                    [](const std::set<Variant>&) -> TtsModels { throw std::logic_error("no loads"); });
    cache->registerPreloadedModels({{Variant::fiveSecond, platform::MLModel::load(fiveSecondModel)},
                                    {Variant::fifteenSecond, platform::MLModel::load(kModels / "kokoro_21_15s.mlmodelc")}});
    return cache;
}

// The whole text becomes a single word, even for "a b", because these tests pass the ids
// separately. The word is copied from chunk.text, as the parameter has been moved from by then.
TextChunk chunkOf(std::string text) {
    TextChunk chunk;
    chunk.text = std::move(text);
    chunk.words = {chunk.text};
    return chunk;
}


} // namespace

// Without a preferred variant the short model takes a chunk up to the smaller of 71 and its own
// capacity. With capacity 124 the limit is 71, so 72 tokens are promoted; with capacity 60 the
// limit is 60, so 61 are.
TEST(KokoroSynthesizerTest, VariantsFollowTheTokenCount) {
    testsupport::ScopedLogSink sink;
    EXPECT_EQ(chooseVariant(71, std::nullopt, 124, 250), Variant::fiveSecond);
    EXPECT_EQ(chooseVariant(72, std::nullopt, 124, 250), Variant::fifteenSecond);
    EXPECT_TRUE(sink->contains("Promoting chunk to Kokoro 15s variant: token count 72 exceeds short threshold=71 "
                               "(short capacity=124, long capacity=250)"));
    EXPECT_EQ(chooseVariant(60, std::nullopt, 60, 250), Variant::fiveSecond);
    EXPECT_EQ(chooseVariant(61, std::nullopt, 60, 250), Variant::fifteenSecond);
    EXPECT_EQ(failureOf([] { chooseVariant(251, std::nullopt, 124, 250); }),
              "Processing failed: Chunk token count 251 exceeds supported capacities (short=124, long=250)");
    // A preferred variant replaces the threshold of 71 with the model's real capacity: 100 tokens
    // stay on the 5 s model, while 130 fail instead of being moved to the longer one.
    EXPECT_EQ(failureOf([] { chooseVariant(130, Variant::fiveSecond, 124, 124); }),
              "Processing failed: Chunk token count 130 exceeds 5s capacity 124");
    EXPECT_EQ(chooseVariant(100, Variant::fiveSecond, 124, 124), Variant::fiveSecond);

    const TokenCapacities capacities{124, 250};
    EXPECT_EQ(capacities.capacity(Variant::fifteenSecond), 250);
    EXPECT_EQ((TokenCapacities{124, 124}).capacity(Variant::fifteenSecond), 124);
}

TEST(KokoroSynthesizerTest, TokenIdsAndModelInputs) {
    const VocabularyTable table = {{"a", 4}, {"b", 5}, {"c", 6}};
    testsupport::ScopedLogSink sink;
    // A 0 is put at both ends of the sequence, so three known phonemes give five ids and an empty
    // list still gives two.
    EXPECT_EQ(tokenIds({"a", "b", "c", "a"}, table), (std::vector<std::int32_t>{0, 4, 5, 6, 4, 0}));
    // An unknown phoneme is left out and logged; it neither fails the call nor leaves a
    // placeholder id behind.
    EXPECT_EQ(tokenIds({"a", "b", "c", "q"}, table), (std::vector<std::int32_t>{0, 4, 5, 6, 0}));
    EXPECT_EQ(sink->count("Missing phoneme in vocab: 'q'"), 1u);
    EXPECT_EQ(tokenIds({}, table), (std::vector<std::int32_t>{0, 0}));

    MLMultiArray ids({1, 124}, MLMultiArrayDataType::int32), mask({1, 124}, MLMultiArrayDataType::int32);
    // Position 50 holds leftovers, as an array reused from the pool may. Ten tokens have to
    // overwrite positions 0 to 9 and clear everything after them, or the model would read an old
    // token as part of this chunk.
    ids.setValue(50, 9);
    mask.setValue(50, 1);
    std::vector<std::int32_t> ten(10, 7);
    fillTokenInputs(ten, 124, ids, mask);
    for (int i = 0; i < 124; ++i) {
        EXPECT_EQ(ids.value(i), i < 10 ? 7 : 0) << i;
        EXPECT_EQ(mask.value(i), i < 10 ? 1 : 0) << i;
    }
    // 130 ids exceed the 124 positions, so the surplus is dropped and the mask is full. Writing
    // all 130 would run past the end of both arrays.
    std::vector<std::int32_t> many(130, 3);
    fillTokenInputs(many, 124, ids, mask);
    for (int i = 0; i < 124; ++i) EXPECT_EQ(mask.value(i), 1);
}

TEST(KokoroSynthesizerTest, KeptSamplesFollowDurationsAndTheTailCut) {
    // A frame stands for 600 samples, so 10.5 frames are 6300. The 5 s variant then loses a tail
    // of 2400 samples, which leaves 3900; the 15 s variant keeps all 6300.
    EXPECT_EQ(keptSampleCount(120000, 10.5, Variant::fiveSecond), 3900);
    EXPECT_EQ(keptSampleCount(120000, 10.5, Variant::fifteenSecond), 6300);
    // Without durations the tail cut must not empty a chunk: 2400 samples stay whole, while 2401
    // lose 2400 and keep 1. An output as long as 108000 samples is not cut at all.
    EXPECT_EQ(keptSampleCount(2400, std::nullopt, Variant::fiveSecond), 2400);
    EXPECT_EQ(keptSampleCount(2401, std::nullopt, Variant::fiveSecond), 1);
    EXPECT_EQ(keptSampleCount(108000, std::nullopt, Variant::fiveSecond), 108000);
    EXPECT_EQ(keptSampleCount(200000, std::nullopt, Variant::fifteenSecond), 200000);
    // Zero predicted frames count as no prediction, so the full 5000 samples are kept instead of
    // none.
    EXPECT_EQ(keptSampleCount(5000, 0.0, Variant::fifteenSecond), 5000);

    // Durations are read by their element type; unusable sums are ignored with a warning.
    MLMultiArray half({1, 4}, MLMultiArrayDataType::float16);
    for (int i = 0; i < 4; ++i) half.setValue(i, 2.5);
    EXPECT_EQ(predictedFrames(half), 10.0);
    MLMultiArray broken({1, 2}, MLMultiArrayDataType::float32);
    broken.setValue(0, INFINITY);
    testsupport::ScopedLogSink sink;
    // The result is an optional, so this asks whether a value is absent, not whether it is zero.
    EXPECT_FALSE(predictedFrames(broken));
    // A finite sum can be unusable too: 3.0e37 frames at 600 samples each would be 1.8e40 samples,
    // far beyond a 64-bit count.
    broken.setValue(0, 3.0e37);
    EXPECT_FALSE(predictedFrames(broken));
    EXPECT_EQ(sink->count("Ignoring unusable pred_dur sum"), 2u);
}

TEST(KokoroSynthesizerTest, SourceNoiseFillsTheWholeArrayWithinRange) {
    MLMultiArray noise({1, noiseSamples(Variant::fifteenSecond), 9}, MLMultiArrayDataType::float16);
    // 3240000 values are 1 x 360000 x 9, so one noise channel of the 15 s model has 360000
    // samples.
    EXPECT_EQ(noise.count(), 3240000);
    // The fixed seed makes each run draw the same numbers, so the bounds below cannot fail by
    // chance from one run to the next.
    std::mt19937 random(7);
    fillSourceNoise(noise, random);
    const auto* values = noise.data<platform::Float16>();
    // Both start outside the permitted range on the far side, so the first value read replaces
    // each of them.
    float low = 2, high = -2;
    double sum = 0;
    for (std::int64_t i = 0; i < noise.count(); ++i) {
        const float v = static_cast<float>(values[i]);
        low = std::min(low, v), high = std::max(high, v);
        sum += v;
    }
    EXPECT_GE(low, -1.0f);
    EXPECT_LE(high, 1.0f);
    // Staying within -1 to 1 would also hold for an array of zeros. Coming close to both ends
    // shows that the range is really used, and the mean near 0 that it is used evenly on both
    // sides.
    EXPECT_LT(low, -0.99f);
    EXPECT_GT(high, 0.99f);
    EXPECT_NEAR(sum / static_cast<double>(noise.count()), 0.0, 0.01);
}

// Each id yields 2 frames, or 1200 samples, so the tone at offset 1200 x n must match id n. The
// peak is expected to equal style[0], which shows that the style vector reached the model. Both 5
// s models have to give the same result, whatever element type their audio has.
TEST(KokoroSynthesizerTest, OneChunkThroughEachModel) {
    const std::vector<float> style = [] {
        std::vector<float> v(256, 0.0f);
        v[0] = 0.5f;
        return v;
    }();
    const std::vector<std::int32_t> ids = {0, 3, 9, 0};
    for (const fs::path& fiveSecond : {kModels / "kokoro_21_5s.mlmodelc", kModels / "float16-audio" / "kokoro_21_5s.mlmodelc"}) {
        withModelCache(cacheWith(fiveSecond), [&] {
            // 4 ids: 4 x 2 frames = 4800 samples, less the 2400-sample tail.
            const auto [samples, seconds] = synthesizeChunk(chunkOf("a b"), ids, Variant::fiveSecond, 124, style);
            ASSERT_EQ(samples.size(), 2400u) << fiveSecond;
            EXPECT_GE(seconds, 0.0);
            EXPECT_EQ(toneOf(samples.data()), 0);
            // The second block carries id 3. The blocks for 9 and the closing 0 fell to the tail
            // cut, so there is nothing further to read.
            EXPECT_EQ(toneOf(samples.data() + 1200), 3);
            EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 0.5f, 0.01f);
        });
    }
    withModelCache(cacheWith(kModels / "no-pred-dur" / "kokoro_21_5s.mlmodelc"), [&] {
        const auto samples = synthesizeChunk(chunkOf("a"), ids, Variant::fiveSecond, 124, style).first;
        // Without predicted durations there is nothing to trim by, so the model's full output
        // comes back: 120000 samples, or 5 s at 24 kHz.
        EXPECT_EQ(samples.size(), 120000u);
    });
    // The long model stays silent unless its noise is drawn in range.
    withModelCache(cacheWith(kModels / "kokoro_21_5s.mlmodelc"), [&] {
        const auto samples = synthesizeChunk(chunkOf("a"), ids, Variant::fifteenSecond, 250, style).first;
        // The 15 s variant has no tail cut, so all 4 x 1200 samples remain and the third block, at
        // offset 2400, can be checked for id 9.
        ASSERT_EQ(samples.size(), 4800u);
        EXPECT_EQ(toneOf(samples.data() + 2400), 9);
        EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 0.5f, 0.01f);
    });
    // No cache is bound here, yet the message is about the ids. The check for empty ids therefore
    // has to come before the model lookup.
    EXPECT_EQ(failureOf([&] { synthesizeChunk(chunkOf("a"), {}, Variant::fiveSecond, 124, style); }),
              "Processing failed: No input IDs generated for chunk: a");
}

TEST(KokoroSynthesizerTest, ContextOperationsNeedTheirBinding) {
    const std::string cacheMessage = "Processing failed: KokoroSynthesizer requires a model cache context. Use "
                                     "KokoroTtsManager or withModelCache(_:operation:).";
    EXPECT_EQ(failureOf([] { model(Variant::fiveSecond); }), cacheMessage);
    EXPECT_EQ(failureOf([] { loadModels(std::nullopt); }), cacheMessage);
    EXPECT_EQ(failureOf([] { ensureLexiconAssets(); }),
              "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
              "withLexiconAssets(_:operation:).");
    // The binding ends with its scope.
    withModelCache(cacheWith(kModels / "kokoro_21_5s.mlmodelc"), [] { EXPECT_TRUE(model(Variant::fiveSecond)); });
    // The same call that just succeeded inside the callback fails again, so the binding must not
    // leak into later code on this thread.
    EXPECT_EQ(failureOf([] { model(Variant::fiveSecond); }), cacheMessage);
}

// Brackets vanish without leaving a space, so "cat(dog)bus" becomes one word, and each run of
// whitespace shrinks to one space. Blank input and input that is blank only once its brackets are
// gone give different messages, so emptiness is tested both before and after stripping.
TEST(KokoroSynthesizerTest, PreparedText) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {{"  (hello) [world] ", "hello world"},
                 {"cat\n\n\tdog", "cat dog"},
                 {"cat(dog)bus", "catdogbus"},
                 {"{a}  {b}", "a b"}};
    for (const auto& c : cases) EXPECT_EQ(prepareText(c.input), c.output) << c.input;
    EXPECT_EQ(failureOf([] { prepareText(" \n\t "); }), "Processing failed: Input text is empty");
    EXPECT_EQ(failureOf([] { prepareText(" ( ) [ ] "); }),
              "Processing failed: Input text is empty after stripping parentheses");
}

TEST(KokoroSynthesizerTest, MissingG2PNamesASampleOfUnknownWords) {
    testsupport::TempDir home;
    // HOME points to an empty folder so that G2P models installed on the developer's machine are
    // not found, and CI is unset because its presence turns the check off.
    testsupport::ScopedEnv homeVariable("HOME", home.path().string());
    testsupport::ScopedEnv noCi("CI", std::nullopt);
    // Twelve distinct unknown words; only the first eight are collected, the sample names five.
    const std::string text = "zeta Eta theta iota kappa lambda mu nu xi omicron pi rho - 42 it’s";
    // The words are lower-cased and sorted before five are named: the first eight are zeta to nu,
    // which sort as eta, iota, kappa, lambda, mu, nu, theta, zeta. Only the start of the message
    // is compared, as the cause follows it.
    const std::string failure = failureOf([&] { validateG2PAvailability(text); });
    EXPECT_EQ(failure.rfind("Processing failed: G2P models unavailable but required for OOV words (eta, iota, "
                            "kappa, lambda, mu): ", 0), 0u) << failure;
    // An empty value is enough: it matters that CI is set, not what it holds.
    testsupport::ScopedEnv ci("CI", "");
    EXPECT_NO_THROW(validateG2PAvailability(text));
}

TEST(KokoroSynthesizerTest, FailedPredictionReturnsItsArraysToThePool) {
    // This model's audio breaks its declared shape, so every prediction fails.
    const auto cache = cacheWith(kFoundationModels / "warmup-fails" / "kokoro_21_5s.mlmodelc");
    MultiArrayPool& pool = multiArrayPool();
    const std::vector<float> style(256, 0.5f);
    withModelCache(cache, [&] {
        // The 15 s model works, so this run succeeds and leaves its arrays in the pool before the
        // counts are read.
        synthesizeChunk(chunkOf("warm"), {0, 1, 0}, Variant::fifteenSecond, 250, style);
        const auto ids = pool.storedCount({1, 124}, MLMultiArrayDataType::int32);
        const auto styles = pool.storedCount({1, 256}, MLMultiArrayDataType::float32);
        const auto phases = pool.storedCount({1, 9}, MLMultiArrayDataType::float32);
        EXPECT_THROW(synthesizeChunk(chunkOf("a"), {0, 1, 0}, Variant::fiveSecond, 124, style), std::exception);
        // The failing call needs two int32 arrays of this shape, ids and mask. If 0 were stored,
        // two are created and handed back, giving 2; if 5 were stored, two are borrowed and
        // returned, giving 5 again. A leak would show as a lower count.
        EXPECT_EQ(pool.storedCount({1, 124}, MLMultiArrayDataType::int32), std::max<std::size_t>(ids, 2));
        EXPECT_EQ(pool.storedCount({1, 256}, MLMultiArrayDataType::float32), std::max<std::size_t>(styles, 1));
        EXPECT_EQ(pool.storedCount({1, 9}, MLMultiArrayDataType::float32), std::max<std::size_t>(phases, 1));
    });
}
