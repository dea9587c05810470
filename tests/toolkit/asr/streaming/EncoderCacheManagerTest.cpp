// Zeroed encoder caches and picking updated caches out of a prediction.

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/streaming/EncoderCacheManager.h"

using namespace sonexa;
using platform::MLMultiArrayDataType;

TEST(EncoderCacheManagerTest, MakesZeroedCachesOfTheGivenShapesAndTypes) {
    // The three shapes and the two element types are independent: the length cache is int32, while
    // the channel cache is float32.
    const auto [channel, time, length] = EncoderCacheManager::makeCaches({17, 1, 70, 512}, {17, 1, 512, 8}, {1});
    EXPECT_EQ(channel->shape(), (std::vector<std::int64_t>{17, 1, 70, 512}));
    EXPECT_EQ(channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(time->shape(), (std::vector<std::int64_t>{17, 1, 512, 8}));
    EXPECT_EQ(length->dataType(), MLMultiArrayDataType::int32);
    // The channel cache alone has 17 * 70 * 512 = 609280 values, so the loop samples every 997th
    // one instead of reading all.
    for (const auto& array : {channel, time, length})
        for (std::int64_t i = 0; i < array->count(); i += 997) ASSERT_EQ(array->value(i), 0.0);
    // That stride ends at 69 * 997 = 68793 in the time cache of 69632 values, so the last value is
    // read on its own.
    EXPECT_EQ(time->value(time->count() - 1), 0.0);
}

TEST(EncoderCacheManagerTest, ExtractsPresentMultiArraysOnly) {
    auto array = EncoderCacheManager::makeZeroedArray({2}, MLMultiArrayDataType::float32);
    const platform::MLDictionaryFeatureProvider output(std::map<std::string, platform::MLFeatureValue>{
        {"channel_out", platform::MLFeatureValue(array)}, {"len_out", platform::MLFeatureValue(std::int64_t{3})}});
    // Two different absences are covered: "time_out" is not in the output at all, while "len_out"
    // is there but holds an integer and not an array. Both come back as null, without an
    // exception.
    const auto [channel, time, length] = EncoderCacheManager::extractCaches(output, "channel_out", "time_out", "len_out");
    EXPECT_EQ(channel, array);
    EXPECT_EQ(time, nullptr);
    EXPECT_EQ(length, nullptr);

    const platform::MLDictionaryFeatureProvider empty(std::map<std::string, platform::MLFeatureValue>{});
    const auto none = EncoderCacheManager::extractCaches(empty, "a", "b", "c");
    EXPECT_EQ(none, EncoderCacheManager::Arrays{});
}
