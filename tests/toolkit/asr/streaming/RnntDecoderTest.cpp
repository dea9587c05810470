// The greedy RNNT decoder over the generated end-of-utterance prediction network and joint.

#include <gtest/gtest.h>

#include "StreamingModels.h"
#include "testing/TestPaths.h"
#include "toolkit/asr/streaming/RnntDecoder.h"

using namespace sonexa;
using streamingtest::Frame;

// GoogleTest builds a new fixture for each test, so every test begins with a decoder that has
// decoded nothing and whose state counter reads 0.
class RnntDecoderTest : public ::testing::Test {
protected:
    RnntDecoder decoder{streamingtest::eouModel("decoder.mlmodelc"), streamingtest::eouModel("joint_decision.mlmodelc")};
    // The generated prediction network adds 1 to its state for every emitted symbol.
    double stateSteps() const { return streamingtest::firstValue(*decoder.hState()); }
};

TEST_F(RnntDecoderTest, EmitsEachFramesTokenOnceAndContinuesTheHypothesisAcrossCalls) {
    const auto frames = streamingtest::eouFrames({{5}, {5}, {6}});
    // Frame 0 emits 5. Frame 1 offers 5 again, but 5 is now the last token, so the joint answers
    // blank. Frame 2 emits 6. Two emissions mean two prediction steps, which is why both state
    // arrays then read 2.
    EXPECT_EQ(decoder.decode(*frames, 0), (DecodeResult{{5, 6}, false}));
    EXPECT_EQ(decoder.lastToken(), 6);
    EXPECT_EQ(stateSteps(), 2);
    EXPECT_EQ(streamingtest::firstValue(*decoder.cState()), 2);

    // The held token is not repeated by the next chunk; after a reset it is new again.
    const auto held = streamingtest::eouFrames({{6}});
    EXPECT_TRUE(decoder.decode(*held, 0).tokenIds.empty());
    decoder.reset();
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(stateSteps(), 0);
    EXPECT_EQ(decoder.decode(*held, 0).tokenIds, (std::vector<std::int64_t>{6}));
}

TEST_F(RnntDecoderTest, AllBlankFramesLeaveTheStateUntouched) {
    const auto frames = streamingtest::eouFrames({{1026}, {1026}, {1026}});
    const auto before = decoder.hState();
    EXPECT_EQ(decoder.decode(*frames, 0), (DecodeResult{{}, false}));
    // This compares the handles and not the values: without an emission the decoder must keep the
    // state array it had, not swap in an equal one.
    EXPECT_EQ(decoder.hState(), before);
    EXPECT_EQ(stateSteps(), 0);
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
}

// The decoder has to bound the symbols it takes from one frame, or a joint that never answers
// blank would hold it there forever. The bound is two, so three frames give 3 * 2 = 6 tokens.
TEST_F(RnntDecoderTest, ATokenThatNeverTurnsBlankGivesTwoPerFrame) {
    const auto frames = streamingtest::eouFrames({{9, true, true}, {9, true, true}, {9, true, true}});
    EXPECT_EQ(decoder.decode(*frames, 0).tokenIds, (std::vector<std::int64_t>(6, 9)));
    EXPECT_EQ(stateSteps(), 6);
}

TEST_F(RnntDecoderTest, EndOfUtteranceStopsAtOnceAndKeepsTheEarlierTokens) {
    const auto frames = streamingtest::eouFrames({{5}, {6}, {0, false}, {7}});
    EXPECT_EQ(decoder.decode(*frames, 0), (DecodeResult{{5, 6}, true}));
    // The end-of-utterance symbol is neither returned as a token nor fed to the prediction
    // network: the last token stays 6, the state stays at two steps, and the 7 behind it is never
    // decoded.
    EXPECT_EQ(decoder.lastToken(), 6);
    EXPECT_EQ(stateSteps(), 2);
}

TEST_F(RnntDecoderTest, FrameRangeFollowsTheStartAndTheValidFrames) {
    const auto frames = streamingtest::eouFrames({{5}, {6}, {7}});
    struct Case {
        std::int64_t start;
        std::optional<std::int64_t> valid;
        std::vector<std::int64_t> tokens;
    };
    // The valid count is an end position in the chunk, not a length from the start: start 2 with 2
    // valid frames is empty, where a length would give 7. A count of 10 is cut to the three frames
    // there are, and a start of 3 is an empty range, not an error.
    for (const auto& c : {Case{0, 10, {5, 6, 7}}, Case{0, 1, {5}}, Case{1, std::nullopt, {6, 7}}, Case{3, std::nullopt, {}},
                          Case{2, 2, {}}, Case{0, 0, {}}}) {
        // The cases share one decoder, so without the reset the step counts would add up: 3 after
        // the first case, then 4 instead of 1.
        decoder.reset();
        const auto result = decoder.decode(*frames, c.start, c.valid);
        EXPECT_EQ(result.tokenIds, c.tokens) << c.start;
        EXPECT_FALSE(result.eouDetected);
        EXPECT_EQ(stateSteps(), double(c.tokens.size())) << "one step per emitted token; none for an empty range";
    }
}

TEST(RnntDecoderOutputTest, APredictionOutputOfSeveralStepsIsReducedToItsLast) {
    RnntDecoder decoder(platform::MLModel::load(testsupport::testModelsDir() / "asr-streaming" /
                                                "eou-three-steps" / "decoder.mlmodelc"),
                        streamingtest::eouModel("joint_decision.mlmodelc"));
    // The joint only turns a held token into blank when it reads that token from the last step.
    const auto frames = streamingtest::eouFrames({{5}, {5}});
    // Reading the last step turns the second 5 into blank and leaves one token; reading another
    // step would let the same 5 through twice.
    EXPECT_EQ(decoder.decode(*frames, 0).tokenIds, (std::vector<std::int64_t>{5}));
}

TEST(RnntDecoderErrorTest, NamesTheMissingOutput) {
    EXPECT_STREQ(RnntDecoderError::missingOutput("token_id").what(), "RNNT decoder missing expected output: token_id");
}
