/*
 * Exercises the helpers between the decoder and the raw model arrays: finding the time and hidden
 * axes of the encoder output, copying one frame, bringing the decoder projection into one shape,
 * reading typed outputs and managing the decoder state. No model is loaded; small arrays built in
 * memory stand in for model outputs. Error cases go through failureOf, which turns the expected
 * ASRError into its message for comparison. Frame copies depend on the view that
 * validateEncoderOutput returns, so that call comes first.
 */
#include <functional>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/asr/offline/TdtModelInference.h"
#include "toolkit/shared/ml/ASRError.h"

using namespace sonexa;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// Runs the call and returns the message of its ASRError, after checking the kind. A call that does
// not throw yields "no error", which then fails the comparison with a readable text. Other
// exception types pass through and fail the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        return error.message();
    }
    return "no error";
}

} // namespace

TEST(TdtModelInferenceTest, EncoderLayouts) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t sequenceLength;
        std::int64_t validFrames, timeAxis, hiddenAxis;
    };
    // Valid frames are the smaller of the sequence length and the time axis: 190 is cut to 188,
    // while 100 stays 100. When both axes are 1024 the shape is ambiguous, and axis 1 is taken as
    // the hidden one.
    for (const Case& c : {Case{{1, 1024, 188}, 190, 188, 2, 1}, Case{{1, 188, 1024}, 100, 100, 1, 2},
                          Case{{1, 1024, 1024}, 2000, 1024, 2, 1}}) {
        const EncoderFrameView view = TdtDecoderV3::validateEncoderOutput(floats(c.shape), c.sequenceLength, 1024);
        EXPECT_EQ(view.validFrames, c.validFrames);
        EXPECT_EQ(view.timeAxis, c.timeAxis);
        EXPECT_EQ(view.hiddenAxis, c.hiddenAxis);
    }
    struct Failure {
        std::shared_ptr<MLMultiArray> array;
        std::string message;
    };
    // Each array breaks a single rule, so the message shows which check refused it: rank, batch
    // size, hidden size, frame count or element type.
    const Failure failures[] = {
        {floats({1, 1024}), "Invalid encoder output shape: [1, 1024]"},
        {floats({2, 1024, 10}), "Unsupported batch dimension: 2"},
        {floats({1, 512, 188}), "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        {floats({1, 1024, 0}), "Encoder output has no frames"},
        {std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1024, 4}, MLMultiArrayDataType::float16),
         "Unsupported encoder output type: float16"},
    };
    for (const Failure& f : failures)
        EXPECT_EQ(failureOf([&] { TdtDecoderV3::validateEncoderOutput(f.array, 300, 1024); }), f.message);
}

TEST(TdtModelInferenceTest, FrameCopiesHonourBothLayouts) {
    // The same frames in [1, H, T] and [1, T, H] copy to the same strided step array.
    auto hiddenMajor = floats({1, 8, 3});
    auto timeMajor = floats({1, 3, 8});
    for (std::int64_t t = 0; t < 3; ++t)
        for (std::int64_t h = 0; h < 8; ++h) {
            // The value 10t + h encodes frame and hidden index, so a mix-up of the axes would show
            // in the copied numbers.
            hiddenMajor->setValue({0, h, t}, 10.0 * t + h);
            timeMajor->setValue({0, t, h}, 10.0 * t + h);
        }
    for (const auto& array : {hiddenMajor, timeMajor}) {
        const EncoderFrameView view = TdtDecoderV3::validateEncoderOutput(array, 3, 8);
        // With stride 4 the eight hidden values land at 0, 4, 8 up to 28, so the buffer needs 8 x
        // 4 floats. Frame 2 holds 20 to 27.
        float step[8 * 4] = {};
        TdtDecoderV3::copyEncoderFrame(2, view, step, 4);
        for (int h = 0; h < 8; ++h) EXPECT_EQ(step[h * 4], 20.0f + h);
        // Three valid frames allow indices 0 to 2, so 3 is the first one refused.
        EXPECT_EQ(failureOf([&] { TdtDecoderV3::copyEncoderFrame(3, view, step, 4); }),
                  "Encoder frame index out of range: 3");
    }
}

TEST(TdtModelInferenceTest, DecoderProjections) {
    // Either position of the single time step is accepted, and the copy comes out as [1, 640, 1].
    // Checking the last value, 639, shows that the copy runs to the end of the hidden axis.
    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{1, 1, 640}, std::vector<std::int64_t>{1, 640, 1}}) {
        auto projection = floats(shape);
        for (std::int64_t i = 0; i < 640; ++i) projection->setValue(i, double(i));
        const auto copied = TdtDecoderV3::normalizeDecoderProjection(*projection);
        EXPECT_EQ(copied->shape(), (std::vector<std::int64_t>{1, 640, 1}));
        EXPECT_EQ(copied->value({0, 639, 0}), 639.0);
    }
    EXPECT_EQ(failureOf([] { TdtDecoderV3::normalizeDecoderProjection(*floats({1, 640, 2})); }),
              "Decoder projection time axis must be 1: [1, 640, 2]");
    EXPECT_EQ(failureOf([] { TdtDecoderV3::normalizeDecoderProjection(*floats({1, 640})); }),
              "Invalid decoder projection rank: [1, 640]");
    EXPECT_EQ(failureOf([] { TdtDecoderV3::normalizeDecoderProjection(*floats({1, 320, 1})); }),
              "Decoder projection hidden size mismatch: [1, 320, 1]");
    // The optional second argument is a prepared destination. It is held to the same [1, 640, 1]
    // shape, so here the source is valid and the destination is refused.
    EXPECT_EQ(failureOf([] { TdtDecoderV3::normalizeDecoderProjection(*floats({1, 640, 1}), floats({1, 640, 2})); }),
              "Prepared decoder step shape mismatch: 1x640x2");
}

TEST(TdtModelInferenceTest, ListOutputsAndTheirTypes) {
    auto ids = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 3}, MLMultiArrayDataType::int32);
    // Index 1 is left unset and is expected to read as 0 below, which relies on new arrays being
    // filled with zeros.
    ids->setValue(std::int64_t{0}, -5);
    ids->setValue(std::int64_t{2}, 7);
    const platform::MLDictionaryFeatureProvider output(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"top_k_ids", ids}, {"top_k_logits", floats({1, 1, 3})}});
    EXPECT_EQ(TdtModelInference::int32Values(output, "top_k_ids"), (std::vector<std::int64_t>{-5, 0, 7}));
    EXPECT_EQ(TdtModelInference::float32Values(output, "top_k_logits"), (std::vector<float>{0, 0, 0}));
    // A missing output is an empty result, not an error, so the caller decides whether it was
    // required. An output of the wrong type does raise an error.
    EXPECT_FALSE(TdtModelInference::int32Values(output, "absent"));
    // The message gives the element type as its number: 65568 for a float32 array here, 131104 for
    // the int32 array below.
    EXPECT_EQ(failureOf([&] { TdtModelInference::int32Values(output, "top_k_logits"); }),
              "Expected Int32 for top_k_logits, got 65568");
    const platform::MLDictionaryFeatureProvider floatIds(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"top_k_ids", floats({1, 1, 3})}});
    EXPECT_EQ(failureOf([&] { TdtModelInference::int32Values(floatIds, "top_k_ids"); }),
              "Expected Int32 for top_k_ids, got 65568");
    EXPECT_EQ(failureOf([&] { TdtModelInference::float32Values(output, "top_k_ids"); }),
              "Expected Float32 for top_k_ids, got 131104");
}

TEST(TdtModelInferenceTest, DecoderStateAllocationAndReset) {
    TdtDecoderState state = TdtDecoderState::make(1);
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    state.hiddenState->setValue(std::int64_t{5}, 3.0);
    state.lastToken = 4;
    state.timeJump = -2;
    state.predictorOutput = floats({1, 640, 1});
    // Copying the state copies the pointers to its arrays. The reset writes zeros into the same
    // memory, so the 3.0 vanishes from the copy as well; a snapshot that must survive a reset
    // needs arrays of its own.
    const TdtDecoderState copy = state;
    state.reset();
    EXPECT_EQ(copy.hiddenState->value(std::int64_t{5}), 0.0); // copies share the arrays
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);
    // A state that cannot be allocated is an error for the caller, never the end of the process.
    const std::string message = failureOf([] { TdtDecoderState::make(std::int64_t{1} << 50); });
    // Asking for 2^50 layers means 640 x 2^50, about 7.2e17 values, more than can be allocated.
    // rfind with position 0 tests only the prefix, because the rest of the text depends on the
    // underlying failure.
    EXPECT_EQ(message.rfind("Failed to allocate decoder state: ", 0), 0u) << message;
}
