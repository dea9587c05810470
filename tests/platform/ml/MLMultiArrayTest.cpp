/*
 * Checks how MLMultiArray turns an index into a memory position and who owns the memory behind it.
 * The first tests fix the element types and the default strides, and the later ones build on these
 * with arrays that own zeroed memory, arrays wrapped around a caller's buffer, and views into
 * another array. Most of them write or read through value and setValue, then compare with the raw
 * pointer or the source array, so that the stride arithmetic is checked from both sides. The last
 * tests cover conversion on store and the arguments that must throw MLError.
 */
#include "platform/ml/MLError.h"
#include "platform/ml/MLMultiArray.h"

#include "tests/platform/ml/MLTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using platform::Float16;
using platform::MLError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

TEST(MLMultiArrayDataType, RawCodesAndSizesAreThePlatformsOwn) {
    struct Case {
        MLMultiArrayDataType type;
        int32_t code;
        std::size_t size;
        const char* name;
    };
    for (const auto& c : std::vector<Case>{{MLMultiArrayDataType::float16, 65552, 2, "float16"},
                                           {MLMultiArrayDataType::float32, 65568, 4, "float32"},
                                           {MLMultiArrayDataType::float64, 65600, 8, "float64"},
                                           {MLMultiArrayDataType::int32, 131104, 4, "int32"}}) {
        EXPECT_EQ(static_cast<int32_t>(c.type), c.code) << c.name;
        EXPECT_EQ(platform::elementSize(c.type), c.size) << c.name;
        EXPECT_EQ(platform::toString(c.type), c.name);
        EXPECT_EQ(platform::dataTypeFromString(c.name), c.type);
    }
    // Only the exact names from the table parse back. An unlisted spelling such as "double" throws
    // instead of being mapped to float64.
    EXPECT_THROW(platform::dataTypeFromString("double"), MLError);
}

TEST(MLMultiArray, DefaultStridesAreRowMajor) {
    struct Case {
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
    };
    // Each stride is the product of the dimensions to its right: for {2, 3, 4} that is 1, then 4,
    // then 3 * 4 = 12. A zero dimension counts as 1 in that product, so {3, 0, 2} gives {2, 2, 1}
    // and not a leading 0. An empty shape has no strides at all.
    for (const auto& c : std::vector<Case>{{{2, 3, 4}, {12, 4, 1}},
                                           {{7}, {1}},
                                           {{1, 1, 51865}, {51865, 51865, 1}},
                                           {{3, 0, 2}, {2, 2, 1}},
                                           {{}, {}}}) {
        EXPECT_EQ(MLMultiArray::defaultStrides(c.shape), c.strides);
    }
}

TEST(MLMultiArray, OwnedMemoryIsAlignedZeroedAndDense) {
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                      MLMultiArrayDataType::int32}) {
        MLMultiArray array({1, 10}, type);
        // The start address must be a multiple of 64 bytes whatever the element size, even for the
        // float16 case, whose ten elements need only 20 bytes.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u) << platform::toString(type);
        EXPECT_EQ(array.count(), 10);
        EXPECT_TRUE(array.isContiguous());
        for (int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.value(i), 0.0);
    }
}

TEST(MLMultiArray, PaddedStridesPlaceElementsThroughTheStrides) {
    // Innermost dimension 20 padded to 32 elements, as laid out for the neural engine.
    MLMultiArray array({2, 3, 20}, MLMultiArrayDataType::float16, {96, 32, 1});
    // The row stride of 32 is larger than the 20 elements in a row, so the memory has gaps and
    // can't be treated as one dense run.
    EXPECT_FALSE(array.isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    // A linear index counts elements in row-major order and skips the padding. There are 2 * 3 *
    // 20 = 120 of them, so each one stores its own index, which float16 holds exactly.
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, static_cast<double>(i % 1000));

    const Float16* raw = array.data<Float16>();
    // Index {1, 2, 19} sits in memory slot 96 + 64 + 19 = 179, while its linear index, and so its
    // value, is 60 + 40 + 19 = 119.
    EXPECT_EQ(static_cast<double>(raw[1 * 96 + 2 * 32 + 19]), array.value({1, 2, 19}));
    EXPECT_EQ(array.value({1, 2, 19}), static_cast<double>(1 * 60 + 2 * 20 + 19));
    EXPECT_EQ(array.offset(std::vector<int64_t>{1, 2, 19}), 1 * 96 + 2 * 32 + 19);
    EXPECT_EQ(array.offsetOfLinearIndex(20), 32); // first element of the second row
    // The padding between rows is never written.
    for (int64_t pad = 20; pad < 32; ++pad) EXPECT_EQ(static_cast<double>(raw[pad]), 0.0);

    std::vector<float> dense(static_cast<std::size_t>(array.count()));
    // The copy drops the padding and widens float16 to float32, so the destination needs room for
    // count() elements, not for the larger strided extent.
    array.copyElementsTo(dense.data(), MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < dense.size(); ++i) ASSERT_EQ(dense[i], static_cast<float>(i % 1000)) << i;
}

TEST(MLMultiArray, ExternalMemoryIsUsedInPlaceAndReleasedOnce) {
    auto* storage = new int32_t[6]{1, 2, 3, 4, 5, 6};
    int released = 0;
    void* releasedPointer = nullptr;
    {
        // The array takes over the buffer through this callback, which gets the original pointer
        // and frees it. The inner block ends the array's lifetime, so the counters outside can
        // show that release happens then and not earlier.
        MLMultiArray array(storage, {2, 3}, MLMultiArrayDataType::int32, {3, 1}, [&](void* bytes) {
            ++released;
            releasedPointer = bytes;
            delete[] static_cast<int32_t*>(bytes);
        });
        EXPECT_EQ(array.dataPointer(), storage);
        // With strides {3, 1}, index {1, 0} is slot 3, which holds 4.
        EXPECT_EQ(array.value({1, 0}), 4.0);
        array.setValue({0, 2}, 30.0);
        EXPECT_EQ(storage[2], 30);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(releasedPointer, static_cast<void*>(storage));
}

TEST(MLMultiArray, ExternalMemoryWithTransposedStrides) {
    // A column-major 2 x 3 matrix: element (r, c) at r + 2 c.
    float storage[6] = {0, 10, 1, 11, 2, 12};
    // No release callback is passed, because the buffer is on the stack and stays the test's own;
    // it has to outlive the array.
    MLMultiArray array(storage, {2, 3}, MLMultiArrayDataType::float32, {1, 2});
    // Row-major reading visits slots 0, 2, 4, 1, 3, 5, which puts the interleaved columns back
    // into rows.
    EXPECT_EQ(testsupport::elements(array), (std::vector<double>{0, 1, 2, 10, 11, 12}));
}

TEST(MLMultiArray, OffsetViewsShareMemoryAndKeepTheirSourceAlive) {
    auto source = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 100}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 100; ++i) source->setValue(i, static_cast<double>(i));

    // The offset is counted in elements, not bytes. Without strides the view is dense, so its {0,
    // 1} is element 51 of the source.
    auto view = MLMultiArray::view(source, 50, {1, 50});
    EXPECT_EQ(view->value({0, 0}), 50.0);
    EXPECT_EQ(view->value({0, 49}), 99.0);
    view->setValue({0, 1}, -1.0);
    EXPECT_EQ(source->value({0, 51}), -1.0);

    // A strided view: every tenth element, as a column.
    auto column = MLMultiArray::view(source, 3, {10, 1}, {10, 1});
    // Row r reads source element 3 + 10 * r, so the last row reads 93.
    EXPECT_EQ(testsupport::elements(*column), (std::vector<double>{3, 13, 23, 33, 43, 53, 63, 73, 83, 93}));

    // The raw address is taken before the reset, since source can't be dereferenced afterwards.
    const float* memory = source->data<float>();
    source.reset();
    EXPECT_EQ(view->data<float>(), memory + 50);
    EXPECT_EQ(view->value({0, 2}), 52.0); // still readable: the view holds its source
}

TEST(MLMultiArray, ViewsThatReachOutsideTheirSourceAreRefused) {
    auto source = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 100}, MLMultiArrayDataType::float32);
    struct Case {
        int64_t offset;
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
        bool fits;
    };
    // A view fits when its first and last elements both lie within the 100 source elements. The
    // last one is at offset plus the sum of (dimension - 1) * stride: 60 + 49 = 109 is outside, 64
    // + 49 = 113 is outside, but 64 + 29 = 93 fits although two full rows of 64 would not.
    for (const auto& c : std::vector<Case>{{50, {1, 50}, {}, true},
                                           {60, {1, 50}, {}, false},
                                           {-1, {1, 10}, {}, false},
                                           {0, {2, 50}, {64, 1}, false}, // padded rows run past the end
                                           {0, {2, 30}, {64, 1}, true},
                                           {99, {1}, {}, true}}) {
        if (c.fits) {
            EXPECT_NO_THROW(MLMultiArray::view(source, c.offset, c.shape, c.strides)) << c.offset;
        } else {
            // Caught by hand because the kind of the error matters as well as its type.
            try {
                MLMultiArray::view(source, c.offset, c.shape, c.strides);
                ADD_FAILURE() << "view at " << c.offset << " accepted";
            } catch (const MLError& error) {
                EXPECT_EQ(error.kind(), MLError::Kind::invalidArgument);
            }
        }
    }
}

TEST(MLMultiArray, StoresConvertToTheElementType) {
    struct Case {
        MLMultiArrayDataType type;
        double stored;
        double read;
    };
    // Stores to int32 cut off the fraction towards zero and clamp at the type's limit, so 1e12
    // reads back as 2147483647. For the floating types the expected value goes through the same
    // narrowing cast, because 0.1 has no exact binary form and 70000 is above the largest finite
    // float16, 65504.
    for (const auto& c : std::vector<Case>{{MLMultiArrayDataType::int32, 2.7, 2},
                                           {MLMultiArrayDataType::int32, -2.7, -2},
                                           {MLMultiArrayDataType::int32, 1e12, 2147483647},
                                           {MLMultiArrayDataType::float16, 0.1, static_cast<double>(static_cast<Float16>(0.1))},
                                           {MLMultiArrayDataType::float16, 70000, static_cast<double>(static_cast<Float16>(70000.0))},
                                           {MLMultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
                                           {MLMultiArrayDataType::float64, 0.1, 0.1}}) {
        MLMultiArray array({1}, c.type);
        array.setValue(0, c.stored);
        EXPECT_EQ(array.value(0), c.read) << platform::toString(c.type) << " " << c.stored;
    }
}

TEST(MLMultiArray, BadIndexesShapesAndTypesAreErrors) {
    MLMultiArray array({2, 3}, MLMultiArrayDataType::float32);
    // Indexes are checked per dimension: 2 is one past the last row, negative values don't count
    // from the end, and too few indexes are refused. The linear index 6 equals count(), so it is
    // one past the end too.
    EXPECT_THROW(array.value({2, 0}), MLError);
    EXPECT_THROW(array.value({0, -1}), MLError);
    EXPECT_THROW(array.value({0}), MLError);
    EXPECT_THROW(array.value(6), MLError);
    // Typed access must match the element type itself; int32_t has the same size as float32 and is
    // still refused.
    EXPECT_THROW(array.data<int32_t>(), MLError);
    EXPECT_THROW(MLMultiArray({2, -1}, MLMultiArrayDataType::float32), MLError);
    // One stride is needed for each dimension.
    EXPECT_THROW(MLMultiArray({2, 3}, MLMultiArrayDataType::float32, {3}), MLError);
    EXPECT_THROW(MLMultiArray(nullptr, {2}, MLMultiArrayDataType::float32, {1}), MLError);
}

} // namespace
