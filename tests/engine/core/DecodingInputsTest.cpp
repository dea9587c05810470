/*
 * Tests how the decoder's inputs are made ready for another decoding pass. A helper builds a small
 * set of arrays with known contents, reset is called with a prefilled length and a context length,
 * and the arrays are read back as plain numbers. The two masks and the cache length are rewritten,
 * while the prompt, input ids, caches and alignment weights must stay as they were.
 */
#include "engine/core/DecodingInputs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace auralex {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Fills through flat indices, so the same loop serves arrays of any shape.
std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type, double value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

std::vector<double> values(const MLMultiArray& array) {
    std::vector<double> out;
    for (int64_t i = 0; i < array.count(); ++i) out.push_back(array.value(i));
    return out;
}

// Inputs for a 6-token context with 2-wide caches, masks as a fresh prompt leaves them.
DecodingInputs makeInputs() {
    const int64_t L = 6, E = 2, D = 3;
    auto padding = filled({1, L}, MLMultiArrayDataType::float16, DecodingInputs::maskedPosition);
    padding->setValue(int64_t{0}, 0.0);
    auto update = filled({1, L}, MLMultiArrayDataType::int32, 0);
    update->setValue(int64_t{0}, 1.0);
    // The fill values 0.5, 0.25 and 0.125 are exact in half precision, so they can be compared for
    // equality later, and they differ so that mixed-up arrays would show.
    return DecodingInputs({50258}, filled({1}, MLMultiArrayDataType::int32, 0), filled({1}, MLMultiArrayDataType::int32, 0),
                          filled({1, E, 1, L}, MLMultiArrayDataType::float16, 0.5),
                          filled({1, E, 1, L}, MLMultiArrayDataType::float16, 0.25),
                          filled({L, D}, MLMultiArrayDataType::float16, 0.125), update, padding,
                          std::make_shared<MLMultiArray>(std::vector<int64_t>{1, E, 1, L}, MLMultiArrayDataType::float16),
                          std::make_shared<MLMultiArray>(std::vector<int64_t>{1, E, 1, L}, MLMultiArrayDataType::float16));
}

// For a prefilled length P and context N, padding is open at positions 0 to P and masked after
// that, and the update mask has its single 1 at P. With P=2, N=4 this gives 0, 0, 0, M and 0, 0,
// 1, 0. N is limited to the array length, and zero or less writes no mask.
TEST(DecodingInputsTest, ResetPreparesMasksForANewPass) {
    const double M = DecodingInputs::maskedPosition;
    struct Case {
        int64_t prefilled, context;
        std::vector<double> padding, update;
    };
    // A changed position is one the reset wrote; positions from N on keep the 7 they were given.
    const Case cases[] = {
        {0, 4, {0, M, M, M, 7, 7}, {1, 0, 0, 0, 7, 7}},
        {2, 4, {0, 0, 0, M, 7, 7}, {0, 0, 1, 0, 7, 7}},
        {3, 6, {0, 0, 0, 0, M, M}, {0, 0, 0, 1, 0, 0}},
        {5, 4, {0, 0, 0, 0, 7, 7}, {0, 0, 0, 1, 7, 7}},
        {1, 0, {7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7}},
        {1, -2, {7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7}},
        {1, 100, {0, 0, M, M, M, M}, {0, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "P=" << c.prefilled << " N=" << c.context);
        DecodingInputs inputs = makeInputs();
        // 7 is a value reset does not write, so any position still holding it was left untouched.
        for (int64_t i = 0; i < 6; ++i) {
            inputs.decoderKeyPaddingMask->setValue(i, 7);
            inputs.kvCacheUpdateMask->setValue(i, 7);
        }
        inputs.reset(c.prefilled, c.context);
        // The cache length takes P as given, even where the update position is held to the last
        // one in the context: P=5, N=4 stores 5 but marks position 3.
        EXPECT_EQ(inputs.cacheLength()->value(int64_t{0}), c.prefilled);
        EXPECT_EQ(values(*inputs.decoderKeyPaddingMask), c.padding);
        EXPECT_EQ(values(*inputs.kvCacheUpdateMask), c.update);
    }
}

TEST(DecodingInputsTest, ResetLeavesCachesPromptAndInputIdsAlone) {
    DecodingInputs inputs = makeInputs();
    inputs.inputIds()->setValue(int64_t{0}, 42);
    inputs.reset(2, 6);
    EXPECT_EQ(inputs.initialPrompt(), std::vector<int64_t>{50258});
    EXPECT_EQ(inputs.inputIds()->value(int64_t{0}), 42);
    // The counts follow from the shapes: 1 x 2 x 1 x 6 is 12 for each cache, and 6 x 3 is 18 for
    // the weights.
    EXPECT_EQ(values(*inputs.keyCache), std::vector<double>(12, 0.5));
    EXPECT_EQ(values(*inputs.valueCache), std::vector<double>(12, 0.25));
    EXPECT_EQ(values(*inputs.alignmentWeights), std::vector<double>(18, 0.125));

    // The masked value is -10000 exactly in half precision (0xF0E2), not an infinity.
    uint16_t bits = 0;
    // After reset(2, 6), positions 3 to 5 are masked, so position 5 holds the masked value.
    // Copying its bytes avoids a conversion: 0xF0E2 has the sign set, an exponent of 13 and a
    // fraction of 226/1024, and 8192 + 1808 = 10000.
    std::memcpy(&bits, inputs.decoderKeyPaddingMask->data<platform::Float16>() + 5, sizeof bits);
    EXPECT_EQ(bits, 0xF0E2);

    // Through the interface the decoders use.
    DecodingInputsType& type = inputs;
    // The reference names the same object, so a prompt set through the base type must be visible
    // through inputs.
    type.setInitialPrompt({1, 2});
    EXPECT_EQ(inputs.initialPrompt(), (std::vector<int64_t>{1, 2}));
}

} // namespace
} // namespace auralex
