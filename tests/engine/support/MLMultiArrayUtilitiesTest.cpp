/*
 * Checks the helpers that create multi-dimensional arrays, turn indexes into memory offsets, fill
 * chosen elements and read tensors back as plain vectors. Many cases use arrays whose strides
 * leave gaps between rows, because code that assumes packed memory passes on dense arrays and
 * fails on those. Results are compared as doubles in logical order, so one helper serves all
 * element types. Refused input is tested along with the accepted kind.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/MLMultiArrayUtilities.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLShapedArray.h"
#include "platform/ml/MLTensor.h"

using namespace vantor;
using platform::Float16;
using platform::MLError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Walks the elements in logical order, not slot by slot in memory, so padding does not show up.
// Half, float and int32 values fit a double exactly, which allows comparison without a tolerance.
std::vector<double> allValues(const MLMultiArray& array) {
    std::vector<double> values;
    for (int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

} // namespace

TEST(MLMultiArrayUtilitiesTest, MakeFillsOnlyWithAMatchingInitialValue) {
    struct Case {
        std::string name;
        std::shared_ptr<MLMultiArray> array;
        double expected;
    };
    const std::vector<int64_t> shape{2, 3, 17}; // 102 elements: vector steps plus a tail
    // The fill needs the exact C++ type of the element: an int 7 is not converted for a float32
    // array. The chosen fractions are exact in binary, so even the half precision case compares
    // equal.
    const Case cases[] = {
        {"float16 half", makeMultiArray(shape, MLMultiArrayDataType::float16, Float16(1.5)), 1.5},
        {"float32 float", makeMultiArray(shape, MLMultiArrayDataType::float32, -2.25f), -2.25},
        {"int32 int32", makeMultiArray(shape, MLMultiArrayDataType::int32, int32_t{50257}), 50257},
        {"float64 double", makeMultiArray(shape, MLMultiArrayDataType::float64, 0.125), 0.125},
        // Other pairings leave the array as created: zero, never uninitialised memory.
        {"float32 int", makeMultiArray(shape, MLMultiArrayDataType::float32, 7), 0},
        {"float16 double", makeMultiArray(shape, MLMultiArrayDataType::float16, 7.0), 0},
        {"int32 float", makeMultiArray(shape, MLMultiArrayDataType::int32, 7.0f), 0},
        {"float64 int64", makeMultiArray(shape, MLMultiArrayDataType::float64, int64_t{7}), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.array->shape(), shape) << c.name;
        EXPECT_EQ(allValues(*c.array), std::vector<double>(102, c.expected)) << c.name;
    }
}

TEST(MLMultiArrayUtilitiesTest, MakeHalfPrecisionLogitsSized) {
    auto logits = makeMultiArray({1, 1, 51865}, MLMultiArrayDataType::float16, Float16(0));
    EXPECT_EQ(logits->dataType(), MLMultiArrayDataType::float16);
    // Strides are counted in elements, and packed ones have no gaps: both outer dimensions of size
    // 1 step over the full 51865. That is what lets the loop below walk the raw pointer up to
    // count().
    EXPECT_EQ(logits->strides(), (std::vector<int64_t>{51865, 51865, 1}));
    const Float16* data = logits->data<Float16>();
    int nonZero = 0;
    for (int64_t i = 0; i < logits->count(); ++i) nonZero += data[i] != Float16(0);
    EXPECT_EQ(nonZero, 0);
}

// Half precision arrays sit on a pixel buffer, which needs a real width and height. A shape with
// no dimensions, or with a zero in it, therefore fails with the creation error.
TEST(MLMultiArrayUtilitiesTest, HalfPrecisionWithoutImageShapeFails) {
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{}, std::vector<int64_t>{1, 0, 4}}) {
        try {
            makeMultiArray(shape, MLMultiArrayDataType::float16, Float16(0));
            // Non-fatal, so the second shape is still tried when the first one does not throw.
            ADD_FAILURE() << "no error for shape of rank " << shape.size();
        } catch (const MLMultiArrayCreationError& error) {
            EXPECT_EQ(error, MLMultiArrayCreationError(MLMultiArrayCreationError::Kind::pixelBufferFailed));
            EXPECT_STREQ(error.what(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
        }
    }
    // Other element types report a bad shape with the general array error instead.
    EXPECT_THROW(makeMultiArray({2, -1}, MLMultiArrayDataType::float32, 0.0f), MLError);
}

TEST(MLMultiArrayUtilitiesTest, MakeFromInts) {
    struct Case {
        std::vector<int64_t> values;
        int dims;
        std::vector<int64_t> shape;
    };
    // The second number is the rank: the values fill the last dimension and the ones before it
    // have size 1, so two values at rank 3 give {1, 1, 2}. An empty list is allowed and gives an
    // array of length 0.
    const Case cases[] = {
        {{50258, 50259}, 1, {2}},
        {{50258, 50259}, 3, {1, 1, 2}},
        {{-1}, 2, {1, 1}},
        {{}, 1, {0}},
    };
    for (const auto& c : cases) {
        auto array = makeMultiArrayFromInts(c.values, c.dims);
        EXPECT_EQ(array->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(array->shape(), c.shape);
        std::vector<double> expected(c.values.begin(), c.values.end());
        EXPECT_EQ(allValues(*array), expected);
    }
    EXPECT_EQ(allValues(*copyToIntArray(std::vector<int>{7, 8, 9})), (std::vector<double>{7, 8, 9}));
    EXPECT_THROW(makeMultiArrayFromInts(std::vector<int64_t>{1}, 0), MLError);
    // 2^31 is one above the largest int32, 2147483647. It is refused instead of wrapping to a
    // negative token.
    EXPECT_THROW(makeMultiArrayFromInts(std::vector<int64_t>{int64_t{1} << 31}), MLError);
}

TEST(MLMultiArrayUtilitiesTest, LinearOffset) {
    MLMultiArray dense({1, 1, 10}, MLMultiArrayDataType::float16);
    // Rows hold 5 elements but start 16 apart, and each block takes 3 x 16 = 48 slots, so 11 slots
    // after each row are padding.
    MLMultiArray padded({2, 3, 5}, MLMultiArrayDataType::float32, {48, 16, 1});
    struct Case {
        const MLMultiArray* array;
        std::vector<int64_t> index;
        std::optional<std::vector<int64_t>> strides;
        int64_t expected;
    };
    // The offset is the sum of index times stride: {1, 2, 3} gives 48 + 32 + 3 = 83 with the
    // array's own strides and 28 with the packed ones passed in. When one list is shorter, the
    // surplus entries of the other are ignored.
    const Case cases[] = {
        {&dense, {0, 0, 7}, std::nullopt, 7},
        {&dense, {}, std::nullopt, 0},
        {&padded, {1, 2, 3}, std::nullopt, 48 + 32 + 3},
        {&padded, {1, 2, 3}, std::vector<int64_t>{15, 5, 1}, 15 + 10 + 3},
        {&padded, {1, 2}, std::nullopt, 48 + 32},                       // shorter index
        {&padded, {1, 2, 3}, std::vector<int64_t>{100}, 100},          // shorter strides
    };
    for (const auto& c : cases) EXPECT_EQ(linearOffset(*c.array, c.index, c.strides), c.expected);
}

TEST(MLMultiArrayUtilitiesTest, FillIndexesHonoursStrides) {
    MLMultiArray padded({2, 3, 5}, MLMultiArrayDataType::float16, {48, 16, 1});
    // -65504 is the lowest finite half precision value, so it is stored without rounding. Index
    // {1, 2, 4} belongs at slot 48 + 32 + 4 = 84; ignoring the strides would put it at 15 + 10 + 4
    // = 29.
    fillIndexes(padded, {{0, 0, 0}, {1, 2, 4}, {0, 1, 3}}, Float16(-65504));
    for (int64_t a = 0; a < 2; ++a)
        for (int64_t b = 0; b < 3; ++b)
            for (int64_t c = 0; c < 5; ++c) {
                // Checks all 30 logical elements, so a write that landed on a wrong one shows up
                // as well as a missing one.
                bool filled = (a == 0 && b == 0 && c == 0) || (a == 1 && b == 2 && c == 4) || (a == 0 && b == 1 && c == 3);
                EXPECT_EQ(padded.value({a, b, c}), filled ? -65504.0 : 0.0) << a << b << c;
            }
    // Nothing written for an empty list; an index outside the shape is refused before any write.
    MLMultiArray plain({1, 1, 4}, MLMultiArrayDataType::float16);
    fillIndexes(plain, {}, Float16(1));
    // The first index is valid and the second is one past the end. The array must still be all
    // zero afterwards, which shows that the whole list is checked before writing starts.
    EXPECT_THROW(fillIndexes(plain, {{0, 0, 1}, {0, 0, 4}}, Float16(1)), MLError);
    EXPECT_EQ(allValues(plain), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_THROW(fillIndexes(plain, {{0, 0, 1}}, 1.0f), MLError); // wrong scalar type
}

TEST(MLMultiArrayUtilitiesTest, FillLastDimension) {
    struct Case {
        int64_t from, to;
        std::vector<double> expected;
    };
    // The range includes its start and excludes its end: 2 to 5 fills elements 2, 3 and 4, and 3
    // to 3 fills nothing.
    const Case cases[] = {
        {3, 3, {0, 0, 0, 0, 0, 0}},
        {0, 6, {9, 9, 9, 9, 9, 9}},
        {2, 5, {0, 0, 9, 9, 9, 0}},
    };
    for (const auto& c : cases) {
        auto array = makeMultiArray({1, 1, 6}, MLMultiArrayDataType::float16, Float16(0));
        fillLastDimension(*array, c.from, c.to, Float16(9));
        EXPECT_EQ(allValues(*array), c.expected) << c.from << ".." << c.to;
    }
    // Through the stride of a padded layout.
    MLMultiArray padded({1, 1, 3}, MLMultiArrayDataType::float16, {6, 6, 2});
    // With a stride of 2, elements 1 and 2 live in slots 2 and 4.
    fillLastDimension(padded, 1, 3, Float16(4));
    EXPECT_EQ(allValues(padded), (std::vector<double>{0, 4, 4}));
    // Looks at raw slot 1, a gap between two elements, which a fill running through consecutive
    // slots would have overwritten.
    EXPECT_EQ(padded.data<Float16>()[1], Float16(0));

    auto array = makeMultiArray({1, 1, 6}, MLMultiArrayDataType::float16, Float16(0));
    // A reversed range and an end beyond the 6 elements are errors; neither is clipped to fit.
    EXPECT_THROW(fillLastDimension(*array, 4, 2, Float16(1)), MLError);
    EXPECT_THROW(fillLastDimension(*array, 0, 7, Float16(1)), MLError);
    // The same six elements in two dimensions are refused: the fill wants the three-dimensional
    // shape used above.
    auto wrongShape = makeMultiArray({1, 6}, MLMultiArrayDataType::float16, Float16(0));
    EXPECT_THROW(fillLastDimension(*wrongShape, 0, 1, Float16(1)), MLError);
}

TEST(MLMultiArrayUtilitiesTest, TensorReads) {
    platform::MLTensor halves(platform::MLShapedArray<Float16>({Float16(0.5), Float16(-1.25), Float16(3)}, {1, 3}));
    EXPECT_EQ(floatScalars(halves), (std::vector<float>{0.5f, -1.25f, 3.0f}));
    EXPECT_EQ(floatScalarsAsync(halves), floatScalars(halves));

    platform::MLTensor ints(platform::MLShapedArray<int32_t>({50257, 3, -4, 0}, {2, 2}));
    EXPECT_EQ(intScalars(ints), (std::vector<int>{50257, 3, -4, 0}));
    EXPECT_EQ(intScalarsAsync(ints), intScalars(ints));
    // Integers may be read as floats, and 50257 is small enough to be exact. The other direction
    // is refused, since it would drop fractions such as 0.5.
    EXPECT_EQ(floatScalars(ints), (std::vector<float>{50257, 3, -4, 0}));
    EXPECT_THROW(intScalars(halves), MLError);

    // Unlike the scalar reads, which flatten the tensor row by row, this keeps its shape and
    // element type.
    auto copy = multiArrayAsync(ints);
    EXPECT_EQ(copy->shape(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(copy->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(allValues(*copy), (std::vector<double>{50257, 3, -4, 0}));
}

TEST(MLMultiArrayUtilitiesTest, ComputeUnitNames) {
    using platform::MLComputeUnits;
    struct Case {
        MLComputeUnits units;
        std::string name, display;
    };
    // The last entry casts a number that none of the listed units is expected to have, to reach
    // the fallback names.
    const Case cases[] = {
        {MLComputeUnits::cpuOnly, "cpuOnly", "CPU"},
        {MLComputeUnits::cpuAndGPU, "cpuAndGPU", "GPU"},
        {MLComputeUnits::all, "all", "All"},
        {MLComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine", "Neural Engine"},
        {static_cast<MLComputeUnits>(9), "unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computeUnitsName(c.units), c.name);
        EXPECT_EQ(computeUnitsDisplayName(c.units), c.display);
    }
}
