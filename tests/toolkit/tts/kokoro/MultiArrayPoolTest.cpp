/*
 * Checks that the pool hands out recycled arrays again only for the same shape and element type,
 * and that contents are cleared only on request. Callers rent an array, use it and recycle it;
 * created and stored counts show whether memory was reused.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/kokoro/MultiArrayPool.h"

using namespace sonexa::KokoroSynthesizer;
using platform::MLMultiArrayDataType;

TEST(MultiArrayPoolTest, RecycledArraysComeBackByTypeAndShape) {
    MultiArrayPool pool;
    auto first = pool.rent({1, 4}, MLMultiArrayDataType::int32, false);
    EXPECT_EQ(pool.createdCount(), 1);
    first->setValue(2, 7);
    // The address serves as the array's identity. While the pool holds the array, no new one can
    // get the same address, so the comparisons are reliable.
    auto* raw = first.get();
    pool.recycle(std::move(first), false);
    // Another type or shape never receives it.
    EXPECT_NE(pool.rent({1, 4}, MLMultiArrayDataType::float32, false).get(), raw);
    EXPECT_NE(pool.rent({1, 5}, MLMultiArrayDataType::int32, false).get(), raw);
    auto again = pool.rent({1, 4}, MLMultiArrayDataType::int32, false);
    EXPECT_EQ(again.get(), raw);
    // The old 7 is still there, so a caller renting without clearing has to overwrite every
    // element it relies on.
    EXPECT_EQ(again->value(2), 7);
    pool.recycle(again, false);
    // The flag clears what the last user left.
    auto cleared = pool.rent({1, 4}, MLMultiArrayDataType::int32, true);
    EXPECT_EQ(cleared.get(), raw);
    EXPECT_EQ(cleared->value(2), 0);
    cleared->setValue(0, 3);
    pool.recycle(cleared, true);
    // The array was cleared on its way in, so it comes back as zeros although this rent does not
    // ask for clearing.
    EXPECT_EQ(pool.rent({1, 4}, MLMultiArrayDataType::int32, false)->value(0), 0);

    auto half = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{0}, MLMultiArrayDataType::float16);
    // An array without elements has to be accepted as well.
    MultiArrayPool::zeroFill(*half);
}

TEST(MultiArrayPoolTest, PrewarmFillsUpToTheCount) {
    MultiArrayPool pool;
    pool.recycle(std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 9}, MLMultiArrayDataType::float32),
                 false);
    pool.prewarm({1, 9}, MLMultiArrayDataType::float32, 3, true);
    // One array was already stored, so reaching three takes two new ones. The array made outside
    // the pool does not count as created.
    EXPECT_EQ(pool.createdCount(), 2);
    EXPECT_EQ(pool.storedCount({1, 9}, MLMultiArrayDataType::float32), 3u);
    // The count is a minimum, not a target size: asking for 2 or 0 neither creates arrays nor
    // discards any of the three.
    pool.prewarm({1, 9}, MLMultiArrayDataType::float32, 2, true);
    pool.prewarm({1, 9}, MLMultiArrayDataType::float32, 0, true);
    EXPECT_EQ(pool.createdCount(), 2);
    EXPECT_EQ(pool.storedCount({1, 9}, MLMultiArrayDataType::float32), 3u);
}
