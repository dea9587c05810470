/*
 * Creates the zeroed cache tensors for a streaming encoder and collects the updated ones from a
 * prediction, both times as a tuple in the order channel, time, length, so that the two results
 * can be used interchangeably.
 */
#include "toolkit/asr/streaming/EncoderCacheManager.h"

namespace sonexa {

std::shared_ptr<platform::MLMultiArray> EncoderCacheManager::makeZeroedArray(const std::vector<std::int64_t>& shape,
                                                                             platform::MLMultiArrayDataType dataType) {
    // Owned arrays start zero-filled.
    return std::make_shared<platform::MLMultiArray>(shape, dataType);
}

EncoderCacheManager::Arrays EncoderCacheManager::makeCaches(const std::vector<std::int64_t>& channelShape,
                                                            const std::vector<std::int64_t>& timeShape,
                                                            const std::vector<std::int64_t>& lenShape) {
    auto channel = makeZeroedArray(channelShape, platform::MLMultiArrayDataType::float32);
    auto time = makeZeroedArray(timeShape, platform::MLMultiArrayDataType::float32);
    auto length = makeZeroedArray(lenShape, platform::MLMultiArrayDataType::int32);
    // All three elements have the same pointer type, so the compiler would not notice a swapped
    // order; extractCaches must keep the same one.
    return {std::move(channel), std::move(time), std::move(length)};
}

EncoderCacheManager::Arrays EncoderCacheManager::extractCaches(const platform::MLFeatureProvider& output,
                                                               const std::string& channelName,
                                                               const std::string& timeName,
                                                               const std::string& lenName) {
    auto array = [&](const std::string& name) -> std::shared_ptr<platform::MLMultiArray> {
        const auto value = output.featureValue(name);
        // A missing output becomes null here instead of an error, so callers have to test each
        // element before using it.
        return value ? value->multiArrayValue() : nullptr;
    };
    return {array(channelName), array(timeName), array(lenName)};
}

} // namespace sonexa
