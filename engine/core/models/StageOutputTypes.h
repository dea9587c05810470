#pragma once

#include "platform/ml/MLMultiArray.h"

#include <memory>

namespace auralex {

// The values handed from one pipeline stage to the next: the audio processor's window of samples,
// the mel features and the encoder embeddings. They name what flows between the stages without
// fixing its type; today only MultiArrayOutput adopts them, and each stage tests for it before use.
class AudioProcessorOutputType {
public:
    virtual ~AudioProcessorOutputType() = default;
};

class FeatureExtractorOutputType {
public:
    virtual ~FeatureExtractorOutputType() = default;
};

class AudioEncoderOutputType {
public:
    virtual ~AudioEncoderOutputType() = default;
};

// A multi-array travelling between stages; shares the array, never copies it.
class MultiArrayOutput final : public AudioProcessorOutputType,
                               public FeatureExtractorOutputType,
                               public AudioEncoderOutputType {
public:
    explicit MultiArrayOutput(std::shared_ptr<platform::MLMultiArray> array) : array_(std::move(array)) {}
    const std::shared_ptr<platform::MLMultiArray>& array() const { return array_; }

private:
    std::shared_ptr<platform::MLMultiArray> array_;
};

// The array inside a stage value, or null when the value is not a multi-array.
template <typename StageValue>
std::shared_ptr<platform::MLMultiArray> multiArrayOf(const StageValue* value) {
    const auto* output = dynamic_cast<const MultiArrayOutput*>(value);
    return output ? output->array() : nullptr;
}

} // namespace auralex
