/*
 * Runs the TDT decoder over scripted encoder frames and checks which tokens it emits, on which
 * frames, and what it leaves behind for the next call. A Frame list says what the joint model
 * answers on each frame; the decode helper turns it into encoder output and runs a fresh
 * TdtDecoderV3 with the two models the suite shares. Results come back in the hypothesis and in
 * the caller's TdtDecoderState. That state holds the last token, the LSTM arrays, the cached
 * predictor output and the time jump, so tests preset it before a call or inspect it afterwards.
 */
#include <cmath>
#include <stop_token>

#include <gtest/gtest.h>

#include "TranscriberModels.h"
#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/shared/ml/ASRError.h"

using namespace sonexa;
using asrtest::Frame;

namespace {

class TdtDecoderV3Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        decoderModel = asrtest::v3Model("Decoder.mlmodelc");
        jointModel = asrtest::v3Model("JointDecisionv3.mlmodelc");
    }
    static void TearDownTestSuite() {
        decoderModel.reset();
        jointModel.reset();
    }

    static ASRConfig config(TdtConfig tdt = TdtConfig::defaultConfig()) { return ASRConfig(16000, std::move(tdt)); }

    // The decoder is built anew for each call, so anything carried between calls goes through
    // state. The real frame count is passed separately from the sequence length, which a test may
    // override to claim fewer frames than the array has.
    TdtHypothesis decode(const std::vector<Frame>& frames, TdtDecoderState& state, bool isLastChunk = false,
                         std::int64_t contextFrameAdjustment = 0, const ASRConfig& configuration = config(),
                         std::optional<std::int64_t> sequenceLength = std::nullopt,
                         const std::optional<Language>& language = std::nullopt, const AsrVocabulary* vocabulary = nullptr,
                         std::int64_t globalFrameOffset = 0) {
        const auto count = static_cast<std::int64_t>(frames.size());
        TdtDecoderV3 decoder(configuration);
        return decoder.decodeWithTimings(asrtest::encoderFrames(frames), sequenceLength.value_or(count), count,
                                         *decoderModel, *jointModel, state, contextFrameAdjustment, isLastChunk,
                                         globalFrameOffset, language, vocabulary);
    }

    static inline std::shared_ptr<platform::MLModel> decoderModel;
    static inline std::shared_ptr<platform::MLModel> jointModel;
};

} // namespace

TEST_F(TdtDecoderV3Test, StartFrameFollowsTheCarriedJumpAndTheContext) {
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        std::int64_t firstFrame;
    };
    // The start is jump plus adjustment, held at 0 or above: 3 + 1 = 4, and -40 + 0 becomes 0.
    // Without a jump the adjustment alone counts. A jump of exactly 0 with no adjustment is a case
    // of its own and starts at frame 25.
    for (const Case& c : {Case{std::nullopt, 0, 0}, Case{0, 0, 25}, Case{3, 1, 4}, Case{-40, 0, 0},
                          Case{std::nullopt, 2, 2}}) {
        TdtDecoderState state;
        state.timeJump = c.timeJump;
        const TdtHypothesis h = decode(asrtest::countingFrames(40), state, false, c.adjustment);
        ASSERT_FALSE(h.timestamps.empty());
        EXPECT_EQ(h.timestamps.front(), c.firstFrame) << "jump " << c.timeJump.value_or(-999) << " adj " << c.adjustment;
        // In countingFrames frame n carries token 10 + n, so the first token confirms which
        // encoder frame was read, independently of the reported timestamp.
        EXPECT_EQ(h.ySequence.front(), 10 + c.firstFrame);
    }
}

TEST_F(TdtDecoderV3Test, CallsThatCannotDecodeLeaveTheStateAlone) {
    TdtDecoderState state;
    // The array has eight frames but the sequence length says one, which is too short to decode.
    // The zero in the hidden state shows that not even the priming run took place.
    const TdtHypothesis tooShort = decode(asrtest::countingFrames(8), state, false, 0, config(), 1);
    EXPECT_TRUE(tooShort.ySequence.empty());
    EXPECT_FALSE(tooShort.lastToken);
    EXPECT_EQ(state.hiddenState->value(std::int64_t{0}), 0.0);
    EXPECT_FALSE(state.predictorOutput);

    // A jump of 50 starts beyond the 40 frames. It must survive unchanged, because the call
    // consumed nothing of it.
    state.timeJump = 50;
    const TdtHypothesis pastTheEnd = decode(asrtest::countingFrames(40), state);
    EXPECT_TRUE(pastTheEnd.ySequence.empty());
    EXPECT_EQ(state.timeJump, 50);
    EXPECT_EQ(state.hiddenState->value(std::int64_t{0}), 0.0);
}

TEST_F(TdtDecoderV3Test, EveryEmissionAdvancesTheCallersOwnLstmArrays) {
    TdtDecoderState state;
    // Keeps hold of the arrays themselves, to show below that the decoder writes into them instead
    // of putting new ones into the state.
    const auto hidden = state.hiddenState;
    const auto cell = state.cellState;
    const TdtHypothesis h = decode(asrtest::countingFrames(6), state);
    const auto k = static_cast<double>(h.ySequence.size());
    // The last frame's token would advance past the end, so it waits for the next call.
    ASSERT_EQ(k, 5);
    // Priming ran the prediction network once, every emission once more.
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
    // The test model adds one to the LSTM values on each run, so they count its calls: 5 emissions
    // + 1 priming = 6. The indices cover both ends of the 1280 values and the end of the first
    // 640.
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{639}, std::int64_t{1279}}) {
        EXPECT_EQ(hidden->value(i), k + 1);
        EXPECT_EQ(cell->value(i), k + 1);
    }
    EXPECT_EQ(h.decoderState.hiddenState, hidden);
    EXPECT_EQ(state.lastToken, 14);
    EXPECT_TRUE(state.predictorOutput);
    // The jump is the next frame minus the frame count. The unemitted token on frame 5 had already
    // moved the position to 6, and 6 - 6 = 0.
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_FLOAT_EQ(h.score, 5 * 0.9f);
}

TEST_F(TdtDecoderV3Test, DurationsBlanksAndSecondTokensOnAFrame) {
    {
        // A token whose advance would pass the end is not emitted and ends the loop.
        auto frames = asrtest::countingFrames(10);
        // Token 18 on frame 8 would move to 8 + 4 = 12, past the ten frames. It is dropped, yet
        // its advance is kept as a jump of 2 for the next call.
        frames[8].durationClass = 4;
        TdtDecoderState state;
        const TdtHypothesis h = decode(frames, state);
        EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15, 16, 17}));
        EXPECT_EQ(state.timeJump, 8 + 4 - 10);
    }
    {
        // A blank of duration class 0 still moves on by one frame.
        std::vector<Frame> frames(4);
        frames[0].durationClass = 0;
        frames[1].token = 42;
        TdtDecoderState state;
        const TdtHypothesis h = decode(frames, state);
        EXPECT_EQ(h.ySequence, std::vector<std::int64_t>{42});
        EXPECT_EQ(h.timestamps, std::vector<std::int64_t>{1});
    }
    {
        // Two tokens on one frame with duration 0: the first stays, the second gets 1.
        std::vector<Frame> frames(4);
        // The second field is the answer after the first token is out. With duration class 0 the
        // position stays on frame 0, so both tokens get the timestamp 0 + 100, the global offset
        // passed below.
        frames[0] = Frame{42, 43, 0, 0.5f};
        TdtDecoderState state;
        const TdtHypothesis h = decode(frames, state, false, 0, config(), std::nullopt, std::nullopt, nullptr, 100);
        EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{42, 43}));
        EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{100, 100}));
        EXPECT_EQ(h.tokenDurations, (std::vector<std::int64_t>{0, 1}));
    }
    {
        // One symbol per frame forces a move to the frame after the next one.
        TdtConfig tdt;
        // After the token on frame 0 the position is already 1, and the symbol limit pushes it to
        // 2, hence the even frames. Frame 8 emits nothing, since 8 + 1 = 9 reaches the end.
        tdt.maxSymbolsPerStep = 1;
        TdtDecoderState state;
        const TdtHypothesis h = decode(asrtest::countingFrames(9), state, false, 0, config(tdt));
        EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{0, 2, 4, 6}));
    }
    {
        std::vector<Frame> frames(4);
        // Class 7 lies outside the configured duration bins and must raise an error, not be
        // clamped to a neighbour.
        frames[1] = Frame{42, asrtest::kBlankV3, 7, 0.5f};
        TdtDecoderState state;
        try {
            decode(frames, state);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            // what() carries the prefix of the error kind; message(), used elsewhere in these
            // tests, returns the text without it.
            EXPECT_STREQ(error.what(), "ASR processing failed: Duration bin index out of range: 7");
        }
    }
}

TEST_F(TdtDecoderV3Test, TheTokenLimitEndsTheCallWithANegativeJump) {
    TdtDecoderState state;
    const TdtHypothesis h = decode(asrtest::countingFrames(200), state);
    // The call stops at 150 tokens although 200 frames are given. One token per frame puts the
    // last one on frame 149 with id 10 + 149 = 159.
    ASSERT_EQ(h.ySequence.size(), 150u);
    EXPECT_EQ(h.ySequence.back(), 10 + 149);
    // The 151st token (frame 150, next frame 151) was not emitted.
    EXPECT_EQ(state.timeJump, 151 - 200);
    EXPECT_EQ(state.lastToken, 159);
}

TEST_F(TdtDecoderV3Test, LastChunkFlush) {
    {
        // Only blanks: nothing is emitted, and the state ends without cached output or jump.
        TdtDecoderState state;
        const TdtHypothesis h = decode(std::vector<Frame>(10), state, true);
        EXPECT_TRUE(h.ySequence.empty());
        // A last chunk has no following call, so nothing may stay cached for one; the jump is
        // absent here, not 0.
        EXPECT_FALSE(state.predictorOutput);
        EXPECT_FALSE(state.timeJump);
        EXPECT_EQ(state.hiddenState->value(std::int64_t{0}), 1.0); // priming only
    }
    {
        // Alternating tokens on the flush's candidate frames never give a blank: the flush emits
        // its ten steps' tokens at min(f, last frame), after the main loop's advance ran past the end.
        std::vector<Frame> frames(10);
        // The main loop ends on frame 8, since 8 + 4 = 12 passes the ten frames, and emits nothing
        // itself. All ten tokens therefore come from the flush, and its position of 12 is cut to
        // frame 9 in each timestamp.
        frames[8] = Frame{42, 43, 4, 0.5f};
        frames[9] = Frame{42, 43, 4, 0.5f};
        TdtDecoderState state;
        const TdtHypothesis h = decode(frames, state, true);
        ASSERT_EQ(h.ySequence.size(), 10u);
        EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{42, 43, 42, 43, 42, 43, 42, 43, 42, 43}));
        for (std::int64_t ts : h.timestamps) EXPECT_EQ(ts, 9);
        EXPECT_EQ(state.lastToken, 43);
        EXPECT_FALSE(state.predictorOutput);
    }
}

TEST_F(TdtDecoderV3Test, FlushStopsAfterTheLimitOfBlanksInARow) {
    // The main loop stops on frame 8, whose token would jump past the end; the flush then asks
    // frames 9, 9 and 8 (= F - 2) in turn, so the token on frame 8 comes only with a third step.
    std::vector<Frame> frames(10);
    frames[8] = Frame{42, asrtest::kBlankV3, 4, 0.5f};
    // A limit of 2 is used up by the two blanks on frame 9, so frame 8 is not asked. Limits of 3
    // and 5 leave room for the third step, which finds token 42.
    for (std::int64_t limit : {2, 3, 5}) {
        TdtConfig tdt;
        tdt.consecutiveBlankLimit = limit;
        TdtDecoderState state;
        const TdtHypothesis h = decode(frames, state, true, 0, config(tdt));
        EXPECT_EQ(h.ySequence, limit >= 3 ? std::vector<std::int64_t>{42} : std::vector<std::int64_t>{}) << limit;
        // stamped min(f, last frame)
        EXPECT_EQ(h.timestamps, limit >= 3 ? std::vector<std::int64_t>{9} : std::vector<std::int64_t>{}) << limit;
    }
}

TEST_F(TdtDecoderV3Test, SpecialTokensClearTheCachedOutput) {
    for (std::int64_t token : {std::int64_t{7952}, std::int64_t{7883}, std::int64_t{7948}, std::int64_t{42}}) {
        std::vector<Frame> frames(6);
        // The other frames are blank, so this is the last emission and the state checked below is
        // the one it left. Token 42 is the control: its output stays cached. The last token is
        // recorded in either case.
        frames[2].token = token;
        TdtDecoderState state;
        decode(frames, state);
        EXPECT_EQ(state.lastToken, token);
        EXPECT_EQ(static_cast<bool>(state.predictorOutput), token == 42) << token;
    }
}

TEST_F(TdtDecoderV3Test, ScriptFilterTakesTheBestTopKCandidateOfTheHintedScript) {
    const AsrVocabulary vocabulary{{100, "▁alpha"}, {101, "▁bravo"}, {105, "▁привет"}, {106, "▁мир"}, {110, "▁"}};
    auto framesWith = [](std::int64_t token) {
        std::vector<Frame> frames(4);
        // The confidence 0.8 belongs to the token the joint chose. The candidate lists come with
        // raw logits, so a replacement needs its confidence worked out from them.
        frames[1] = Frame{token, asrtest::kBlankV3, 1, 0.8f, {token, 101, 106, 100}, {3.0f, 1.0f, 2.0f, 0.5f}};
        return frames;
    };
    // Softmax denominator with the largest logit, 3, subtracted first; this leaves the ratios
    // unchanged. The sum is about 1 + 0.135 + 0.368 + 0.082 = 1.585, so token 101 gets 0.135 /
    // 1.585 = 0.085 and token 106 gets 0.232.
    const float sum = std::exp(0.0f) + std::exp(-2.0f) + std::exp(-1.0f) + std::exp(-2.5f);
    struct Case {
        std::int64_t token;
        std::optional<Language> language;
        std::int64_t expected;
        float confidence;
    };
    // A Cyrillic 105 under German yields to 101, whose logit 1.0 beats the 0.5 of 100, while the
    // higher 106 is Cyrillic too and is passed over. Token 110 has no letters and fits either
    // script. Where the token already fits, or no language is given, it keeps its own confidence.
    for (const Case& c : {Case{105, Language::german, 101, std::exp(-2.0f) / sum},
                          Case{100, Language::russian, 106, std::exp(-1.0f) / sum},
                          Case{110, Language::german, 110, 0.8f}, Case{105, Language::russian, 105, 0.8f},
                          Case{105, std::nullopt, 105, 0.8f}}) {
        TdtDecoderState state;
        const TdtHypothesis h = decode(framesWith(c.token), state, false, 0, config(), std::nullopt, c.language,
                                       &vocabulary);
        ASSERT_EQ(h.ySequence.size(), 1u);
        EXPECT_EQ(h.ySequence[0], c.expected) << c.token;
        EXPECT_NEAR(h.tokenConfidences[0], c.confidence, 1e-5) << c.token;
    }
}

TEST_F(TdtDecoderV3Test, StopRequestEndsTheCall) {
    std::stop_source source;
    source.request_stop();
    TdtDecoderState state;
    TdtDecoderV3 decoder(config());
    // Called directly because the decode helper takes no stop token. The frames hold tokens, so
    // without the request this call would return a result.
    EXPECT_THROW(decoder.decodeWithTimings(asrtest::encoderFrames(asrtest::countingFrames(8)), 8, 8, *decoderModel,
                                           *jointModel, state, 0, false, 0, std::nullopt, nullptr, source.get_token()),
                 DecodingCancelled);
}

TEST_F(TdtDecoderV3Test, TopKOutputsMustComeAsAPairWhenAsked) {
    const auto halfJoint = platform::MLModel::load(asrtest::kRepositories / "JointWithoutLogits.mlmodelc");
    std::vector<Frame> frames(4);
    frames[1].token = 42;
    const auto encoder = asrtest::encoderFrames(frames);
    const AsrVocabulary vocabulary{{42, "▁x"}};
    TdtDecoderV3 decoder(config());
    TdtDecoderState state;
    // Without a language the top-K outputs are not needed, so a joint model lacking one of them
    // still decodes.
    EXPECT_EQ(decoder.decodeWithTimings(encoder, 4, 4, *decoderModel, *halfJoint, state, 0, false, 0).ySequence,
              std::vector<std::int64_t>{42});
    // The jump left by the first call would otherwise shift the second one. A jump of 0, for
    // example, starts at frame 25, beyond these four frames, and the call would return empty
    // before reaching the joint model.
    state.reset();
    try {
        decoder.decodeWithTimings(encoder, 4, 4, *decoderModel, *halfJoint, state, 0, false, 0, Language::german,
                                  &vocabulary);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
}
