/*
 * Covers a pool of reusable arrays, the fill helper that writes into arrays, and the defaults for
 * model configuration and folders. Arrays leave the pool through getArray and go back through
 * returnArray, grouped by shape and element type; prewarm stocks the groups ahead of use. A budget
 * of 100 arrays is divided by the number of keys, and that share decides whether a returned array
 * is kept. A key counts until clear(), even with nothing left under it, so a drained key still
 * shrinks the share of the others.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "toolkit/shared/ml/ANEMemoryUtils.h"
#include "toolkit/shared/ml/MLArrayCache.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "tests/toolkit/shared/TestHelpers.h"

using namespace sonexa;
using DT = platform::MLMultiArrayDataType;

TEST(MLArrayCacheTest, ReturnedArraysComeBackZeroed) {
    MLArrayCache cache;
    auto a = cache.getArray({1, 5}, DT::float32);
    auto b = cache.getArray({1, 5}, DT::float32);
    EXPECT_NE(a, b);
    // A row of 5 floats is padded to 16 elements, or 64 bytes, so the row stride is 16 and not 5.
    EXPECT_EQ(a->strides(), (std::vector<std::int64_t>{16, 1}));
    a->setValue(4, 3.5);
    cache.returnArray(a);
    // The same pointer shows that the array was reused, so the 3.5 written above has to be cleared
    // somewhere between return and reuse.
    auto again = cache.getArray({1, 5}, DT::float32);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->value(4), 0.0);
    EXPECT_NE(cache.getArray({1, 5}, DT::float16), a);
}

TEST(MLArrayCacheTest, KeepRuleSharesOneHundredAmongKeys) {
    MLArrayCache cache;
    for (int i = 0; i < 101; ++i) cache.returnArray(ANEMemoryUtils::createAlignedArray({2}, DT::float32, true));
    EXPECT_EQ(cache.pooledCount({2}, DT::float32), 100u);
    cache.returnArray(ANEMemoryUtils::createAlignedArray({3}, DT::float32, true));
    EXPECT_EQ(cache.keyCount(), 2u);
    while (cache.pooledCount({2}, DT::float32) > 50) cache.getArray({2}, DT::float32);
    // With two keys the share is 100 / 2 = 50, and {2} already holds 50, so this array is not
    // kept.
    cache.returnArray(ANEMemoryUtils::createAlignedArray({2}, DT::float32, true));
    EXPECT_EQ(cache.pooledCount({2}, DT::float32), 50u);
    // A key whose list ran empty still counts.
    cache.getArray({3}, DT::float32);
    EXPECT_EQ(cache.pooledCount({3}, DT::float32), 0u);
    EXPECT_EQ(cache.keyCount(), 2u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCacheTest, PrewarmCounts) {
    struct Case {
        size_t keys, perKey;
    };
    // Each key gets the smaller of 5 and 100 / keys: 1 key gives 5, 30 keys give 3, and 101 keys
    // give 0 by integer division, though all 101 are still registered.
    for (const Case& c : {Case{1, 5}, Case{30, 3}, Case{101, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<MLArrayCache::Shape, DT>> shapes;
        for (size_t k = 0; k < c.keys; ++k) shapes.push_back({{1, static_cast<std::int64_t>(k + 1)}, DT::float32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), c.keys);
        EXPECT_EQ(cache.pooledCount({1, 1}, DT::float32), c.perKey);
    }
    MLArrayCache cache;
    auto returned = ANEMemoryUtils::createAlignedArray({1, 5}, DT::float16, true);
    cache.returnArray(returned);
    // Prewarming replaces what the key held: the count is 5, not 6, and the five draws below do
    // not yield the earlier array. The test still holds that array, so no new one can share its
    // address.
    cache.prewarm({{{1, 5}, DT::float16}});
    EXPECT_EQ(cache.pooledCount({1, 5}, DT::float16), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NE(cache.getArray({1, 5}, DT::float16), returned);
    cache.prewarm({{{-1}, DT::float32}}); // refused shape: the key keeps nothing, no error
    EXPECT_EQ(cache.pooledCount({-1}, DT::float32), 0u);
}

TEST(MLArrayCacheTest, FillByIndex) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, DT::float32, true);
    fill(*padded, 1.5);
    // value(i) counts logical elements and skips padding, so i = 3 is the first element of the
    // second row.
    for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(padded->value(i), 1.5);
    // Padding stays untouched: element 3 of the memory lies between the rows.
    EXPECT_EQ(static_cast<const float*>(padded->dataPointer())[3], 0.0f);

    auto ints = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{4}, DT::int32);
    // Conversion to int32 cuts toward zero: 2.7 gives 2 and -2.7 gives -2, where rounding down
    // would give -3. NaN and 3e9, which is above the int32 maximum of 2147483647, have to throw,
    // because such a cast is undefined in C++.
    fill(*ints, 2.7);
    EXPECT_EQ(ints->value(3), 2.0);
    fill(*ints, -2.7);
    EXPECT_EQ(ints->value(0), -2.0);
    EXPECT_THROW(fill(*ints, NAN), std::domain_error);
    EXPECT_THROW(fill(*ints, 3e9), std::domain_error);

    auto doubles = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{2}, DT::float64);
    // fill leaves a float64 array as it was: 4.0 is asked for and 0.0 is read back.
    fill(*doubles, 4.0);
    EXPECT_EQ(doubles->value(1), 0.0);
}

TEST(MLModelConfigurationUtilsTest, ConfigurationAndFolders) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(configuration.computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);

    {
        // The inner block ends this override before the same variable is overridden again below.
        testsupport::ScopedEnv data("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/data/home/Sonexa/Models");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::nemotronStreaming560),
                  "/data/home/Sonexa/Models/nemotron-streaming/560ms");
    }
    // With XDG_DATA_HOME unset, the base folder falls back to .local/share under HOME.
    testsupport::ScopedEnv noData("XDG_DATA_HOME", std::nullopt), home("HOME", "/home/someone");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::kokoroAne),
              "/home/someone/.local/share/Sonexa/Models/kokoro-82m-coreml/ANE");
}
