#pragma once

#include "engine/core/FeatureProviderSupport.h"

#include <memory>

namespace auralex {

// The common part of the model output classes: a prediction result, passed through unchanged.
// Thread rule: immutable; the result provider's own rule applies.
class ModelOutputProvider : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit ModelOutputProvider(std::shared_ptr<const platform::MLFeatureProvider> provider)
        : provider_(std::move(provider)) {}

    const std::shared_ptr<const platform::MLFeatureProvider>& provider() const { return provider_; }

    std::set<std::string> featureNames() const override { return provider_->featureNames(); }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
        return provider_->featureValue(featureName);
    }

protected:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

} // namespace auralex
