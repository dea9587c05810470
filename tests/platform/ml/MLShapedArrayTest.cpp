/*
 * Checks the typed value containers, MLShapedArray and MLTensor, and their conversions to and from
 * MLMultiArray. Data passes from scalars and a shape into one container, then through another, and
 * is compared at the far end, with padded or transposed strides on the way in to show that
 * elements are read by index and not by memory order. The remaining tests cover mismatched shapes
 * and reads as an unsupported scalar type, which throw MLError.
 */
#include "platform/ml/MLError.h"
#include "platform/ml/MLShapedArray.h"
#include "platform/ml/MLTensor.h"

#include "tests/platform/ml/MLTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using platform::Float16;
using platform::MLError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLShapedArray;
using platform::MLTensor;

namespace {

TEST(MLShapedArray, ConvertsBothWaysWithTheMultiArray) {
    const MLShapedArray<int32_t> ints({50258, 50259, -7, 0, 1, 2}, {1, 2, 3});
    MLMultiArray array(ints);
    EXPECT_EQ(array.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(array.value({0, 1, 0}), 0.0);
    // The round trip must restore both shape and scalars, since the comparison is between whole
    // shaped arrays.
    EXPECT_EQ(MLShapedArray<int32_t>(array), ints);

    // A padded float32 array read as half precision: strides honoured, values rounded.
    MLMultiArray padded({2, 3}, MLMultiArrayDataType::float32, {16, 1});
    for (int64_t i = 0; i < 6; ++i) padded.setValue(i, 0.1 * static_cast<double>(i));
    const MLShapedArray<Float16> halves(padded);
    ASSERT_EQ(halves.shape(), (std::vector<int64_t>{2, 3}));
    // The expected value is rounded twice, first to float32 as the padded array stores it and then
    // to half precision, to follow the path the data took.
    for (int64_t i = 0; i < 6; ++i)
        EXPECT_EQ(halves.scalars()[static_cast<std::size_t>(i)], static_cast<Float16>(static_cast<float>(0.1 * static_cast<double>(i))));
    // Index {1, 2} is scalar 1 * 3 + 2 = 5, as the padding is gone after the conversion. The extra
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ((halves[{1, 2}]), halves.scalars()[5]);
}

TEST(MLShapedArray, RejectsScalarsThatDoNotFillTheShape) {
    // The shape needs 2 * 2 = 4 scalars and gets three.
    EXPECT_THROW(MLShapedArray<float>({1, 2, 3}, {2, 2}), MLError);
    const MLShapedArray<float> filled(1.5f, {2, 2});
    EXPECT_EQ(filled.count(), 4);
    EXPECT_THROW((filled[{2, 0}]), MLError);
}

TEST(MLTensor, FloatScalarsWidenHalfAndIntegerValues) {
    // -65504 is the lowest finite half-precision value and widens exactly, whereas 0.1 is already
    // rounded when stored, so the float read must show the rounded value.
    const MLShapedArray<Float16> halves({static_cast<Float16>(0.1f), static_cast<Float16>(-65504.0f)}, {2});
    const MLTensor tensor(halves);
    EXPECT_EQ(tensor.scalarType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(tensor.floatScalars(), (std::vector<float>{static_cast<float>(static_cast<Float16>(0.1f)), -65504.0f}));

    const MLTensor ints(MLShapedArray<int32_t>({3, -4}, {1, 2}));
    EXPECT_EQ(ints.intScalars(), (std::vector<int64_t>{3, -4}));
    EXPECT_EQ(ints.floatScalars(), (std::vector<float>{3.0f, -4.0f}));
    auto array = ints.multiArray();
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(array->shape(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(MLShapedArray<int32_t>(*array), MLShapedArray<int32_t>({3, -4}, {1, 2}));
}

TEST(MLTensor, ReadsOfAnotherScalarTypeNameTheType) {
    struct Case {
        MLTensor tensor;
        bool ints;
        std::string message;
    };
    // Integer reads refuse float32, and float reads refuse float64 rather than narrowing it
    // silently.
    const std::vector<Case> cases{{MLTensor(MLShapedArray<float>({1.0f}, {1})), true, "Unsupported scalar type: float32"},
                                  {MLTensor(MLShapedArray<double>({1.0}, {1})), false, "Unsupported scalar type: float64"}};
    for (const auto& c : cases) {
        try {
            if (c.ints) c.tensor.intScalars();
            else c.tensor.floatScalars();
            // Reached only if the read did not throw.
            ADD_FAILURE() << c.message;
        } catch (const MLError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(MLTensor, CopiesAStridedMultiArray) {
    float storage[6] = {0, 10, 1, 11, 2, 12}; // column-major 2 x 3
    MLMultiArray array(storage, {2, 3}, MLMultiArrayDataType::float32, {1, 2});
    const MLTensor tensor(array);
    storage[0] = 99; // the tensor holds its own copy
    EXPECT_EQ(tensor.floatScalars(), (std::vector<float>{0, 1, 2, 10, 11, 12}));
    // Asking for a shaped array of double converts the stored float32 values.
    EXPECT_EQ(tensor.shapedArray<double>().scalars(), (std::vector<double>{0, 1, 2, 10, 11, 12}));
}

} // namespace
