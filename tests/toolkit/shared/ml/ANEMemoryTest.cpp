/*
 * Tests the memory helpers that prepare arrays for the Neural Engine: padded strides, aligned
 * allocation, copies between layouts, views, pooled buffers and feature providers that share
 * arrays. Most checks fill an array with values that reveal their own index, pass it through a
 * helper and read it back by logical index, so a layout mistake shows up as a wrong number.
 * ANEMemoryUtils reports failures as ANEMemoryError, while ANEMemoryOptimizer reports them as
 * DiarizerError, and the tests keep the two apart.
 */
#include <cstdint>
#include <numeric>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/ml/DiarizerError.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

using namespace sonexa;
using platform::MLMultiArray;
using DT = platform::MLMultiArrayDataType;
using ANEMemoryUtils::Shape;

namespace {
// Stores each element's logical index as its value, so a value read through a view or a copy tells
// which source element it came from.
std::shared_ptr<MLMultiArray> ramp(const Shape& shape) {
    auto array = std::make_shared<MLMultiArray>(shape, DT::float32);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<double>(i));
    return array;
}
// Runs the call and returns the kind of the DiarizerError it throws. Without a throw it records a
// failure and returns processingFailed, a kind that no caller here expects. Exceptions of other
// types pass through.
DiarizerError::Kind diarizerKind(const std::function<void()>& call) {
    try {
        call();
    } catch (const DiarizerError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Kind::processingFailed;
}
} // namespace

TEST(ANEMemoryUtilsTest, PaddedStrides) {
    // Strides count elements. The innermost stride is 1, and the row length is rounded up to a
    // multiple of 16 before outer strides build on it: for {2, 3, 20}, 20 becomes 32 and 3 * 32
    // gives 96. A single dimension has no row to pad.
    const std::pair<Shape, Shape> cases[] = {
        {{1, 100}, {112, 1}}, {{3, 16}, {16, 1}}, {{7}, {1}}, {{2, 3, 20}, {96, 32, 1}}, {{4, 32}, {32, 1}}, {{}, {}},
    };
    for (const auto& [shape, strides] : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
}

TEST(ANEMemoryUtilsTest, AlignedArrays) {
    struct Case {
        Shape shape;
        DT type;
        std::int64_t extent;
    };
    // The extent is the outermost dimension times its stride, padding included: 2 * 96 = 192 for
    // {2, 3, 20}, though only 120 elements are addressable. An empty shape has extent 0.
    for (const Case& c : {Case{{1, 10}, DT::float16, 16}, Case{{2, 3, 20}, DT::float32, 192}, Case{{3}, DT::float64, 3},
                          Case{{}, DT::int32, 0}}) {
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_EQ(array->shape(), c.shape);
        EXPECT_EQ(array->strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
        EXPECT_EQ(ANEMemoryUtils::storageExtent(c.shape), c.extent);
        // New aligned arrays must start out as zeros.
        for (std::int64_t i = 0; i < array->count(); ++i) EXPECT_EQ(array->value(i), 0.0);
    }
    EXPECT_EQ(ANEMemoryUtils::elementSize(DT::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::elementSize(DT::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::elementSize(DT::int32), 4u);
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({-1, 4}, DT::float32, true), ANEMemoryUtils::ANEMemoryError);
}

TEST(ANEMemoryUtilsTest, CopyArrayHonoursBothLayouts) {
    auto dense = ramp({3, 20});
    // With a padded row of 32, logical element 20 sits at offset 32, so a plain block copy of 60
    // packed values would misplace the second and third rows.
    auto padded = ANEMemoryUtils::createAlignedArray({3, 20}, DT::float32, true);
    ANEMemoryUtils::copyArray(*dense, *padded);
    auto back = std::make_shared<MLMultiArray>(Shape{3, 20}, DT::float32);
    ANEMemoryUtils::copyArray(*padded, *back);
    auto samePadded = ANEMemoryUtils::createAlignedArray({3, 20}, DT::float32, true);
    ANEMemoryUtils::copyArray(*padded, *samePadded);
    for (std::int64_t i = 0; i < 60; ++i) {
        EXPECT_EQ(padded->value(i), static_cast<double>(i));
        EXPECT_EQ(back->value(i), static_cast<double>(i));
        EXPECT_EQ(samePadded->value(i), static_cast<double>(i));
    }
    auto other = std::make_shared<MLMultiArray>(Shape{3, 21}, DT::float32);
    // Shapes must match exactly; a larger destination is refused too.
    EXPECT_THROW(ANEMemoryUtils::copyArray(*dense, *other), ANEMemoryUtils::ANEMemoryError);
}

TEST(ANEMemoryUtilsTest, ViewsAndHalfConversion) {
    auto source = ramp({1, 100});
    auto view = ANEMemoryUtils::makeView(source, 10, {1, 20});
    EXPECT_EQ(view->value(std::int64_t{0}), 10.0);
    // The last element would be 90 + 19 = 109, past the final source index 99.
    EXPECT_THROW(ANEMemoryUtils::makeView(source, 90, {1, 20}), ANEMemoryUtils::ANEMemoryError);

    auto padded = ANEMemoryUtils::createAlignedArray({2, 10}, DT::float32, true);
    // Multiples of 0.5 below 10 are exact in half precision, which allows the exact comparison
    // after conversion.
    for (std::int64_t i = 0; i < 20; ++i) padded->setValue(i, i * 0.5);
    auto half = ANEMemoryUtils::convertToFloat16(*padded);
    EXPECT_EQ(half->dataType(), DT::float16);
    for (std::int64_t i = 0; i < 20; ++i) EXPECT_EQ(half->value(i), i * 0.5) << i;
    auto ints = std::make_shared<MLMultiArray>(Shape{4}, DT::int32);
    try {
        ANEMemoryUtils::convertToFloat16(*ints);
        ADD_FAILURE();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType);
    }
}

TEST(ANEMemoryOptimizerTest, PoolReusesByNameShapeAndType) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("in", {1, 8}, DT::float32);
    first->setValue(3, 7.0);
    auto again = optimizer.getPooledBuffer("in", {1, 8}, DT::float32);
    // Pointer equality proves reuse. Holding on to first keeps its memory alive, so a later buffer
    // cannot take the same address by chance.
    EXPECT_EQ(first, again);
    // A reused buffer keeps its old contents, so callers must overwrite it and not count on zeros.
    EXPECT_EQ(again->value(3), 7.0);
    auto reshaped = optimizer.getPooledBuffer("in", {1, 9}, DT::float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(reshaped->value(3), 0.0);
    auto retyped = optimizer.getPooledBuffer("in", {1, 9}, DT::float16);
    EXPECT_NE(retyped, reshaped);
    optimizer.preallocateBuffer("out", {2}, DT::float32);
    // A name owns one slot: asking for "in" with another shape or type replaced its buffer,
    // leaving "in" and "out".
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
    ANEMemoryOptimizer other;
    // Pools belong to their optimizer, so equal keys in two instances give different buffers.
    EXPECT_NE(other.getPooledBuffer("in", {1, 8}, DT::float32), optimizer.getPooledBuffer("in", {1, 8}, DT::float32));
    EXPECT_EQ(diarizerKind([&] { optimizer.createAlignedArray({-2}, DT::float32); }),
              DiarizerError::Kind::memoryAllocationFailed);
}

TEST(ANEMemoryOptimizerTest, ZeroCopyViewBounds) {
    auto source = ramp({100});
    // The view covers elements 50 to 99, exactly up to the end of the source.
    auto view = ANEMemoryOptimizer::createZeroCopyView(source, {1, 50}, 50);
    EXPECT_EQ(view->value(std::int64_t{0}), 50.0);
    EXPECT_EQ(view->value(49), 99.0);
    view->setValue(std::int64_t{0}, -1.0);
    EXPECT_EQ(source->value(50), -1.0); // shared memory
    EXPECT_EQ(diarizerKind([&] { ANEMemoryOptimizer::createZeroCopyView(source, {1, 50}, 60); }),
              DiarizerError::Kind::invalidArrayBounds);
    // Two padded rows of 50 reach element 64 + 49: past a 100-element source even at offset 0.
    EXPECT_EQ(diarizerKind([&] { ANEMemoryOptimizer::createZeroCopyView(source, {2, 50}, 0); }),
              DiarizerError::Kind::invalidArrayBounds);
    auto rows = ANEMemoryOptimizer::createZeroCopyView(source, {2, 32}, 10);
    // The second row starts one stride of 32 after the offset: 10 + 32 = 42.
    EXPECT_EQ(rows->value({1, 0}), 42.0);
    EXPECT_EQ(diarizerKind([&] { ANEMemoryOptimizer::createZeroCopyView(source, {1, 4}, -1); }),
              DiarizerError::Kind::invalidArrayBounds);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopy) {
    const std::vector<float> five{1, 2, 3, 4, 5};
    auto dense = std::make_shared<MLMultiArray>(Shape{8}, DT::float32);
    for (std::int64_t i = 0; i < 8; ++i) dense->setValue(i, 9);
    // Writes the values from index 2 to 6 and, with the last argument true, zeroes what follows.
    // Elements before the offset keep their 9.
    ANEMemoryOptimizer::optimizedCopy(five, *dense, 2, true);
    const std::vector<double> expected{9, 9, 1, 2, 3, 4, 5, 0};
    for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(dense->value(i), expected[i]) << i;

    auto half = std::make_shared<MLMultiArray>(Shape{8}, DT::float16);
    // None of the five values show up in a float16 destination, which reads as zeros throughout.
    ANEMemoryOptimizer::optimizedCopy(five, *half, 0, true);
    for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(half->value(i), 0.0);

    // A padded destination receives the values at their indices, not in its padding.
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, DT::float32, true);
    // Seven values go into six elements: the surplus is dropped and not written past the end.
    ANEMemoryOptimizer::optimizedCopy(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, *padded, 0, false);
    for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(padded->value(i), i + 1.0);
    ANEMemoryOptimizer::optimizedCopy(five, *dense, 9, true); // offset past the end: nothing happens
    // Index 7 still holds the zero from the first copy, which shows that the call wrote nothing
    // there.
    EXPECT_EQ(dense->value(7), 0.0);
    // Has no result to compare; the test merely requires that it returns normally.
    ANEMemoryOptimizer::prefetchToNeuralEngine(*dense);
}

TEST(ZeroCopyFeatureProviderTest, ProvidersShareValues) {
    auto array = ramp({4});
    platform::MLFeatureValue value(array);
    ZeroCopyFeatureProvider empty({});
    EXPECT_TRUE(empty.featureNames().empty());
    EXPECT_FALSE(empty.featureValue("x"));

    ZeroCopyFeatureProvider source({{"logits", value}});
    EXPECT_EQ(source.featureNames(), (std::set<std::string>{"logits"}));
    // Compares pointers, not contents: the provider hands out the same array without copying it.
    EXPECT_EQ(source.featureValue("logits")->multiArrayValue(), array);
    EXPECT_FALSE(ZeroCopyFeatureProvider::forwarding(source, "missing", "input"));
    // Forwarding publishes the same array under a new name, so one model's output can feed the
    // next model's input; a missing source name gives an empty result.
    auto forwarded = ZeroCopyFeatureProvider::forwarding(source, "logits", "input");
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->featureNames(), (std::set<std::string>{"input"}));
    EXPECT_EQ(forwarded->featureValue("input")->multiArrayValue(), array);

    // Chaining also accepts extra features, which are published beside the renamed one.
    auto chained = ZeroCopyDiarizerFeatureProvider::initChaining(source, "logits", "embedding",
                                                                 {{"mask", platform::MLFeatureValue(ramp({2}))}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"embedding", "mask"}));
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::initChaining(source, "nope", "embedding"));

    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProviders({ramp({3}), ramp({3}), ramp({3})},
                                                                        {ramp({1}), ramp({1})});
    // Three arrays paired with two stop at the shorter list. The check is fatal because batch[1]
    // is read next.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
}
