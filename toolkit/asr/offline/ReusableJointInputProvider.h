#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace sonexa {

// The joint network's inputs for a whole decoding call: "encoder_step" and "decoder_step" are two
// fixed arrays whose contents the decoder refills before each call, so nothing is built per step.
// Thread rule: immutable; the arrays belong to one decoding call.
class ReusableJointInputProvider final : public platform::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<platform::MLMultiArray> encoderStep,
                               std::shared_ptr<platform::MLMultiArray> decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
        if (featureName == "encoder_step") return platform::MLFeatureValue(encoderStep_);
        if (featureName == "decoder_step") return platform::MLFeatureValue(decoderStep_);
        return std::nullopt;
    }

    const std::shared_ptr<platform::MLMultiArray>& encoderStep() const { return encoderStep_; }
    const std::shared_ptr<platform::MLMultiArray>& decoderStep() const { return decoderStep_; }

private:
    std::shared_ptr<platform::MLMultiArray> encoderStep_;
    std::shared_ptr<platform::MLMultiArray> decoderStep_;
};

} // namespace sonexa
