#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"

namespace sonexa {

// A model input over ready feature values; the arrays inside are shared, never copied.
// Thread rule: immutable after construction; read from any thread.
class ZeroCopyFeatureProvider : public platform::MLFeatureProvider {
public:
    using Features = std::map<std::string, platform::MLFeatureValue>;

    explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;
    const Features& features() const { return features_; }

    // The source's value under `sourceName`, offered under `targetName`; null when the source has none.
    static std::shared_ptr<ZeroCopyFeatureProvider> forwarding(const platform::MLFeatureProvider& source,
                                                               const std::string& sourceName,
                                                               const std::string& targetName);

private:
    Features features_;
};

// The diarizer's zero-copy model input.
class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

    // The further features plus the source's `outputName` value stored under `inputName`; null
    // when the source has no such value.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> initChaining(const platform::MLFeatureProvider& source,
                                                                         const std::string& outputName,
                                                                         const std::string& inputName,
                                                                         Features furtherFeatures = {});
    // One provider per (waveform, mask) pair, up to the shorter list.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProviders(
        const std::vector<std::shared_ptr<platform::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<platform::MLMultiArray>>& masks);
};

} // namespace sonexa
