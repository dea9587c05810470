/*
 * Wraps named feature values as model input, so that one model's output can feed the next without
 * copying array data. A provider takes its map at construction and answers lookups from it; the
 * factories build that map from another provider or from lists of arrays. Forwarding and chaining
 * return null when the source lacks the value, so the result must be tested before use.
 */
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

#include <algorithm>

namespace sonexa {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<platform::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& featureName) const {
    const auto found = features_.find(featureName);
    if (found == features_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::forwarding(const platform::MLFeatureProvider& source,
                                                                             const std::string& sourceName,
                                                                             const std::string& targetName) {
    auto value = source.featureValue(sourceName);
    if (!value) return nullptr;
    // The new provider holds this one value; the source's other features cannot be reached through
    // it.
    return std::make_shared<ZeroCopyFeatureProvider>(Features{{targetName, std::move(*value)}});
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::initChaining(
    const platform::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
    Features furtherFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    // The chained value wins when furtherFeatures already has inputName; a plain insert would keep
    // the old one.
    furtherFeatures.insert_or_assign(inputName, std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(furtherFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProviders(
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Surplus entries are ignored: 3 waveforms with 2 masks give 2 providers, and an empty list
    // gives none.
    const size_t n = std::min(waveforms.size(), masks.size());
    for (size_t i = 0; i < n; ++i)
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            Features{{"waveform", platform::MLFeatureValue(waveforms[i])}, {"mask", platform::MLFeatureValue(masks[i])}}));
    return providers;
}

} // namespace sonexa
