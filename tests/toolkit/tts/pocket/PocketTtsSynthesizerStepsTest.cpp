/*
 * Exercises the synthesizer one step at a time against small generated models whose outputs reveal
 * what they were fed. The order follows synthesis: a voice snapshot or prompt fills the key-value
 * cache, text rows extend it, flow steps produce hidden states and latents, and the Mimi decoder
 * turns latents into samples while its own state moves on. Helpers build inputs with recognisable
 * values, so a wrong offset or row shows up as a wrong number. Voice cloning through the encoder
 * is checked at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstantsLoader.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"
#include "toolkit/tts/pocket/PocketTtsVoiceCloner.h"
#include "PocketTtsFixtures.h"
#include "PocketTtsModels.h"

namespace sonexa {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using test::PocketPack;

// Returns the bare message, without the prefix that what() adds. An exception of another type
// passes through and fails the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.message();
    }
    return "no error";
}

// Zero-filled caches of 2 × 16 × 64 = 2048 floats per position, with each layer's offset equal to
// seqLen. Tests damage or fill the result when they need more than a valid snapshot.
PocketTtsVoiceCacheSnapshot snapshot(std::size_t layers, std::int64_t seqLen) {
    PocketTtsVoiceCacheSnapshot result;
    result.cacheSeqLen = seqLen;
    for (std::size_t i = 0; i < layers; ++i)
        result.layers.push_back({std::vector<float>(static_cast<std::size_t>(seqLen) * 2048, 0.0f), seqLen});
    return result;
}

// Row r holds the value r in all 1024 columns, so a looked-up embedding tells which row it came
// from.
PocketTtsConstantsBundle tableOf(std::int64_t rows) {
    PocketTtsConstantsBundle bundle;
    bundle.textEmbedTable.resize(static_cast<std::size_t>(rows) * 1024);
    for (std::size_t i = 0; i < bundle.textEmbedTable.size(); ++i) bundle.textEmbedTable[i] = static_cast<float>(i / 1024);
    return bundle;
}

TEST(PocketTtsSynthesizerStepsTest, VoiceSnapshotsAreCheckedAndPlaced) {
    EXPECT_EQ(failure([] { S::loadVoiceSnapshot(snapshot(6, 4), 24); }), "voice snapshot layer count 6 != model layer count 24");
    // 513 is the first length that does not fit; the full 512 is accepted further down.
    EXPECT_EQ(failure([] { S::loadVoiceSnapshot(snapshot(2, 513), 2); }), "voice snapshot seqLen 513 exceeds model capacity 512");
    auto broken = snapshot(6, 2);
    // Two positions need 2 × 2048 = 4096 floats. Removing one from layer 3 shows that the sizes of
    // later layers are checked too, and that the message names the layer.
    broken.layers[3].cache.pop_back();
    EXPECT_EQ(failure([&] { S::loadVoiceSnapshot(broken, 6); }), "voice snapshot layer 3 has 4095 floats, expected 4096");

    auto full = snapshot(2, 512);
    const auto state = S::loadVoiceSnapshot(full, 2);
    EXPECT_EQ(S::filledPositions(state), 512);

    auto small = snapshot(1, 2);
    // Values start at 1, so a zero in the result marks a cell that the copy did not fill.
    for (std::size_t i = 0; i < small.layers[0].cache.size(); ++i) small.layers[0].cache[i] = static_cast<float>(i + 1);
    const auto placed = S::loadVoiceSnapshot(small, 1);
    // The snapshot is packed for 2 positions and the model cache for 512, so the halves cannot be
    // copied as one block. Each half has 1024 floats per position: source index 2048, the start of
    // the second half, moves to 512 × 1024 = 524288.
    const auto* data = placed.caches[0]->data<float>();
    EXPECT_EQ(data[0], 1.0f);
    EXPECT_EQ(data[2047], 2048.0f);
    EXPECT_EQ(data[2048], 0.0f);                // positions 2.. of the first half stay empty
    EXPECT_EQ(data[512 * 1024], 2049.0f);       // the second half starts at its own offset
    EXPECT_EQ(data[512 * 1024 + 2048], 0.0f);

    // Writing to the copy must leave the source alone. A copy that shared its tensors would let
    // one chunk's positions overwrite the voice state kept for the next.
    auto copy = S::copyKVCacheState(placed);
    copy.caches[0]->data<float>()[0] = 99.0f;
    EXPECT_EQ(data[0], 1.0f);
}

// With 24 layers the numbers run from 1 to 47 for caches and from 3 to 210 for positions. Their
// digit counts differ, so text order and layer order part ways.
TEST(PocketTtsSynthesizerStepsTest, TwentyFourLayerPackIsDiscoveredInLayerOrder) {
    const auto pack = test::pocketModels() / "v2" / "french_24l";
    const auto cond = platform::MLModel::load(pack / "cond_step.mlmodelc");
    const auto step = platform::MLModel::load(pack / "flowlm_step.mlmodelc");
    const auto condKeys = PocketTtsLayerKeys::discover(*cond, false, 24, "cond_step");
    const auto stepKeys = PocketTtsLayerKeys::discover(*step, true, 24, "flowlm_step");
    ASSERT_EQ(condKeys.cacheKeys.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(condKeys.cacheKeys[i], "new_cache_" + std::to_string(2 * i + 1) + "_out");
        EXPECT_EQ(stepKeys.positionKeys[i], "var_" + std::to_string(3 + 9 * i));
    }
    EXPECT_EQ(stepKeys.transformerOut, "hidden");
    EXPECT_EQ(stepKeys.eosLogit, "eos_logit");
    // Asking a 24-layer model for 6 layers has to fail; taking the first six would run the model
    // with most of its state missing.
    try {
        PocketTtsLayerKeys::discover(*cond, false, 6, "cond_step");
        FAIL();
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS layer-key discovery on cond_step: expected 6 cache outputs, found 24");
    }
}

TEST(PocketTtsSynthesizerStepsTest, TokensBecomeClampedRows) {
    const auto bundle = tableOf(4000);
    // The table has rows 0 to 3999. Token −1 is clamped to row 0 and token 4000 to row 3999, so
    // neither reads outside the table.
    const auto rows = S::embedTextTokens({-1, 4000, 7}, bundle);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], 0.0f);
    EXPECT_EQ(rows[1][1023], 3999.0f);
    EXPECT_EQ(rows[2][5], 7.0f);
    EXPECT_TRUE(S::embedTextTokens({}, bundle).empty());
    EXPECT_EQ(failure([] { S::makeBosEmbedding(std::vector<float>(31)); }), "BOS embedding holds 31 values, expected 32");
}

TEST(PocketTtsSynthesizerStepsTest, PrefillFeedsVoiceThenTextThroughTheModel) {
    const auto& pack = PocketPack::english();
    ASSERT_EQ(pack.condKeys.cacheKeys.front(), "new_cache_1_out");
    ASSERT_EQ(pack.condKeys.positionKeys.front(), "var_3");
    const auto bundle = tableOf(64);
    // Twelve tokens with ids 10 to 21 give rows filled with 10 to 21, and the values in the cache
    // then identify the token.
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(10 + i);
    const auto rows = S::embedTextTokens(ids, bundle);

    PocketTtsVoiceData cloned;
    cloned.promptLength = 50;
    cloned.audioPrompt.assign(50 * 1024, 0.0f);
    // Element 1 of each voice frame is −1, a value that no text row contains. The model leaves 2
    // there for voice frames and 1 for text, so the checks below can tell which kind of input
    // reached a position.
    for (int f = 0; f < 50; ++f) cloned.audioPrompt[static_cast<std::size_t>(f) * 1024 + 1] = -1.0f;
    const auto state = S::prefillChunk(cloned, rows, *pack.cond, pack.condKeys);
    // 50 voice frames and 12 tokens fill positions 0 to 61, one prediction each.
    EXPECT_EQ(S::filledPositions(state), 62);
    // All layers are read, since a mix-up of output keys could leave the first one right and
    // others wrong. Position p starts at p × 1024 in the first half.
    for (std::size_t layer = 0; layer < 6; ++layer) {
        const auto* cache = state.caches[layer]->data<float>();
        EXPECT_EQ(cache[49 * 1024 + 1], 2.0f) << layer; // voice frame 49
        EXPECT_EQ(cache[50 * 1024], 10.0f);              // first text token, row 10
        EXPECT_EQ(cache[61 * 1024], 21.0f);
        EXPECT_EQ(cache[61 * 1024 + 1], 1.0f);
    }

    // A snapshot voice starts with its 4 positions already filled. Without text nothing is added;
    // with 12 rows the count becomes 16.
    PocketTtsVoiceData alba;
    alba.cacheSnapshot = snapshot(6, 4);
    EXPECT_EQ(S::filledPositions(S::prefillChunk(alba, {}, *pack.cond, pack.condKeys)), 4);
    EXPECT_EQ(S::filledPositions(S::prefillChunk(alba, rows, *pack.cond, pack.condKeys)), 16);

    // A prompt shorter than its frame count would be read past its end.
    PocketTtsVoiceData shortPrompt;
    // Two frames need 2 × 1024 = 2048 values, and the prompt has half of that.
    shortPrompt.promptLength = 2;
    shortPrompt.audioPrompt.assign(1024, 0.0f);
    EXPECT_EQ(failure([&] { S::prefillChunk(shortPrompt, {}, *pack.cond, pack.condKeys); }),
              "voice prompt holds 1024 values, expected 2048");
    // The cache has 512 positions; a prefill past them is refused before any prediction.
    PocketTtsVoiceData nearlyFull;
    // 505 + 12 = 517. The end is exclusive, so the last position needed would be 516, while the
    // cache ends at 511.
    nearlyFull.cacheSnapshot = snapshot(6, 505);
    EXPECT_EQ(failure([&] { S::prefillChunk(nearlyFull, rows, *pack.cond, pack.condKeys); }),
              "text needs positions 505 to 517, past the cache capacity 512");
}

TEST(PocketTtsSynthesizerStepsTest, FlowStepAndLatentSampling) {
    const auto& pack = PocketPack::english();
    auto state = S::loadVoiceSnapshot(snapshot(6, 4), 6);
    // 4 voice positions and 2 tokens leave 6 filled before the first flow step.
    state = S::prefillText(std::move(state), S::embedTextTokens({5, 6}, tableOf(64)), *pack.cond, pack.condKeys);
    const auto bos = S::makeBosEmbedding(std::vector<float>(32, 0.25f));
    auto sequence = S::makeStartSequence();
    // The start sequence is NaN to mark that no latent exists yet. NaN is unequal to itself, so
    // the check uses isnan rather than a comparison.
    EXPECT_TRUE(std::isnan(sequence->data<float>()[31]));
    SeededRNG rng(1);
    std::vector<float> eos;
    for (int step = 0; step < 5; ++step) {
        // Each call advances the state in place by one position, so the loop must pass the same
        // state on.
        const auto result = S::runFlowLMStep(sequence, bos, state, *pack.step, pack.stepKeys);
        const auto* hidden = result.transformerOut->data<float>();
        EXPECT_EQ(hidden[0], static_cast<float>(step));
        EXPECT_EQ(hidden[2], 1.0f) << "the previous latent (or NaN) reached the model at step " << step;
        // 8 equals 32 × 0.25, which fits the whole BOS embedding having arrived.
        EXPECT_EQ(hidden[3], 8.0f);
        eos.push_back(result.eosLogit);
        // Temperature 0 removes the noise, so the latent depends on the hidden state alone and its
        // first value can be compared with the step number.
        const auto latent = S::sampleLatent(result.transformerOut, 8, *pack.flow, rng, 0.0f);
        EXPECT_FLOAT_EQ(latent[0], static_cast<float>(step));
        // The latent just sampled is the input of the next step; without this line each step would
        // see the NaN start again.
        sequence = S::makeLatentSequence(latent);
    }
    // With two text tokens the logit rises from −10 to 0 at step 4.
    EXPECT_EQ(eos, (std::vector<float>{-10, -10, -10, -10, 0}));
    EXPECT_EQ(S::filledPositions(state), 4 + 2 + 5);

    // Eight Euler steps see (0, 1/8), (1/8, 2/8), ... (7/8, 1): the probe decoder answers 1 only there.
    auto probe = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1, 1024},
                                                          platform::MLMultiArrayDataType::float32);
    std::fill(probe->data<float>(), probe->data<float>() + 1024, 0.0f);
    probe->data<float>()[1023] = 1.0f;
    // Each of the first eight slots gets the answer 1 in a single step, and a step adds 1 × 1/8 =
    // 0.125. A wrong time pair would leave its slot at 0.
    const auto probed = S::sampleLatent(probe, 8, *pack.flow, rng, 0.0f);
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(probed[static_cast<std::size_t>(i)], i < 8 ? 0.125f : 0.0f) << i;

    // No Euler step: no decoder prediction at all (the Mimi decoder would fail as a flow decoder).
    SeededRNG a(7), b(7);
    // Two generators with the same seed make the noise comparable. Equal states afterwards show
    // that sampling drew exactly as much as latentNoise, so later frames stay reproducible.
    EXPECT_EQ(S::sampleLatent(probe, 0, *pack.mimi, a, 0.7f), S::latentNoise(b, 0.7f));
    EXPECT_EQ(a.state, b.state);
    // One step does call the decoder and fails, which proves that the zero-step case above really
    // skipped it.
    EXPECT_THROW(S::sampleLatent(probe, 1, *pack.mimi, a, 0.7f), std::exception);

    // Altering a copy leaves the shared pack intact for other tests. The sequence and state are
    // still usable, so the missing key is what causes the error.
    PocketTtsLayerKeys missing = pack.stepKeys;
    missing.eosLogit.reset();
    EXPECT_EQ(failure([&] { S::runFlowLMStep(sequence, bos, state, *pack.step, missing); }),
              "flowlm_step layer keys missing transformer/eos outputs");
}

// 2000 draws of 32 values give 64,000 samples from a fixed seed, so the result is the same on each
// run. A mean square near 0.5 means a standard deviation of about 0.707; using the temperature
// itself as deviation would give 0.25.
TEST(PocketTtsSynthesizerStepsTest, NoiseHasTheTemperatureAsVariance) {
    SeededRNG rng(3);
    double sum = 0, squares = 0;
    constexpr int draws = 2000;
    for (int i = 0; i < draws; ++i)
        for (const float value : S::latentNoise(rng, 0.5f)) {
            sum += value;
            squares += double(value) * value;
        }
    const double n = draws * 32.0;
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(squares / n, 0.5, 0.03);
    SeededRNG zero(3);
    for (const float value : S::latentNoise(zero, 0.0f)) EXPECT_EQ(value, 0.0f);
}

TEST(PocketTtsSynthesizerStepsTest, MimiStateCarriesFromFrameToFrame) {
    const auto& pack = PocketPack::english();
    EXPECT_EQ(pack.mimiKeys.stateMapping,
              (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_cache", "attn0_cache"}, {"conv0_prev", "out_17"}}));
    // The shapes found by discovery decide which tensors exist; the files supply starting values
    // where there are any.
    auto state = S::loadMimiInitialState(test::englishPack(), pack.mimiKeys.stateShapes);
    EXPECT_EQ(state.tensors.at("attn0_cache")->data<float>()[0], 5.0f); // from its file
    EXPECT_EQ(state.tensors.at("conv0_prev")->data<float>()[0], 0.0f);  // no file: zeros
    std::vector<float> latent(32, 0.0f);
    // The decoder's new states are stored back into state, so the order of the two calls matters:
    // sample 0 goes from 5 to 6.
    const auto first = S::runMimiDecoder(latent, state, *pack.mimi, pack.mimiKeys.audioOutput, pack.mimiKeys.stateMapping);
    latent[0] = 1.0f;
    const auto second = S::runMimiDecoder(latent, state, *pack.mimi, pack.mimiKeys.audioOutput, pack.mimiKeys.stateMapping);
    ASSERT_EQ(first.size(), 1920u);
    EXPECT_EQ(first[0], 5.0f);
    EXPECT_EQ(second[0], 6.0f);
    EXPECT_NEAR(first[60], 0.5f, 1e-4);                                     // 100 Hz: a quarter period at 60
    // A latent of 1 raises the tone from 100 to 110 Hz. The phase is counted from the start of
    // this frame, not carried over.
    EXPECT_NEAR(second[60], 0.5f * std::sin(2 * M_PI * 110 * 60 / 24000.0), 1e-4);
    // Counts the two frames decoded, which shows that a state paired by shape (conv0_prev with
    // out_17) is carried on as well.
    EXPECT_EQ(state.tensors.at("conv0_prev")->data<float>()[100], 2.0f);

    // A decoder that answers in float16 gives the same samples.
    const auto half = platform::MLModel::load(test::pocketModels() / "variants" / "half" / "mimi_decoder.mlmodelc");
    // A fresh state is needed because the other one is two frames ahead and would start at 7
    // instead of 5. The latent goes back to 0 for the same tone as the first frame.
    auto halfState = S::loadMimiInitialState(test::englishPack(), pack.mimiKeys.stateShapes);
    latent[0] = 0.0f;
    const auto halfSamples = S::runMimiDecoder(latent, halfState, *half, "audio_out", pack.mimiKeys.stateMapping);
    for (std::size_t i = 0; i < 1920; i += 97) EXPECT_NEAR(halfSamples[i], first[i], 2e-3) << i;

    // A state without tensors is refused with the name of the first one missing.
    auto empty = S::MimiState{};
    EXPECT_EQ(failure([&] { S::runMimiDecoder(latent, empty, *pack.mimi, "audio_out", pack.mimiKeys.stateMapping); }),
              "Mimi state missing tensor 'attn0_cache'");
}

TEST(PocketTtsSynthesizerStepsTest, MimiInitialStateFiles) {
    // The process id keeps parallel runs apart, and the removal clears anything left by an earlier
    // process with the same id.
    const auto root = fs::temp_directory_path() / ("pocket-mimi-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto folder = root / "constants_bin" / "mimi_init_state";
    test::writeBytes(folder / "a.bin", test::floatBytes({1, 2, 3, 4}));
    test::writeBytes(folder / "b.bin", test::floatBytes({1, 2, 3}));
    // Shape [1, 4] needs 4 floats, which a.bin has. [1, 0, 3] multiplies to zero elements and must
    // still give a tensor, and none has no file.
    const auto state = S::loadMimiInitialState(root, {{"a", {1, 4}}, {"empty", {1, 0, 3}}, {"none", {2}}});
    EXPECT_EQ(state.tensors.at("a")->data<float>()[3], 4.0f);
    EXPECT_EQ(state.tensors.at("empty")->count(), 0);
    EXPECT_EQ(state.tensors.at("none")->data<float>()[1], 0.0f);
    // A file of the wrong size is named, never silently replaced by zeros.
    EXPECT_EQ(failure([&] { S::loadMimiInitialState(root, {{"b", {1, 4}}}); }),
              "Mimi initial state b.bin holds 12 bytes, expected 16");
    fs::remove_all(root);
}

TEST(PocketTtsSynthesizerStepsTest, VoiceCloningThroughTheEncoder) {
    const auto encoder = platform::MLModel::load(test::pocketModels() / "mimi_encoder.mlmodelc");
    // 24000 / 1920 = 12.5, so the audio is extended to 13 whole frames of 1920 samples.
    const auto voice = PocketTtsVoiceCloner::cloneVoice(std::vector<float>(24000, 0.1f), *encoder);
    EXPECT_EQ(voice.promptLength, 13); // 24000 samples extended to 24960
    ASSERT_EQ(voice.audioPrompt.size(), 13u * 1024);
    // The encoder writes the frame number into element 0, so the last frame reads 12 if the rows
    // were copied in order.
    EXPECT_EQ(voice.audioPrompt[12 * 1024], 12.0f);
    EXPECT_EQ(voice.audioPrompt[12 * 1024 + 1], -1.0f);
    EXPECT_FALSE(voice.cacheSnapshot);

    // Exactly 30 seconds, 720000 samples at 24 kHz, is still accepted; 720000 / 1920 gives the 375
    // frames.
    const auto longest = PocketTtsVoiceCloner::cloneVoice(std::vector<float>(720000, 0.0f), *encoder);
    EXPECT_EQ(longest.promptLength, 250); // 375 encoded, 250 kept
    EXPECT_EQ(longest.audioPrompt[249 * 1024], 249.0f);

    // Both limits are tested one sample outside. The durations round to 1.0 and 30.0 seconds in
    // the text, so the decision has to be made on the sample count and not on the printed figure.
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(23999), *encoder); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(720001), *encoder); }),
              "Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
    // A width of 512 cannot fill rows of 1024 values, so it must be refused before copying.
    const auto narrow = platform::MLModel::load(test::pocketModels() / "variants" / "narrow" / "mimi_encoder.mlmodelc");
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(24000), *narrow); }),
              "Encoder conditioning width 512 != 1024");
}

} // namespace
} // namespace sonexa
