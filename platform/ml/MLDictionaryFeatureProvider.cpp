/*
 * Serves feature values from a name-sorted map filled at construction, and answers an unknown name
 * with an empty optional rather than an error.
 */
#include "platform/ml/MLDictionaryFeatureProvider.h"

#include "platform/ml/MLError.h"

namespace platform {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
    for (const auto& [name, array] : arrays) {
        // Unchecked, a null array would become a value whose type() is invalid; the empty braces
        // mean that no model folder is involved.
        if (!array)
            throw MLError(MLError::Kind::invalidArgument, "feature \"" + name + "\" has no array", {}, name);
        dictionary_.emplace(name, MLFeatureValue(array));
    }
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& featureName) const {
    auto found = dictionary_.find(featureName);
    if (found == dictionary_.end()) return std::nullopt;
    // The returned copy shares its multi-array with the map, so writes to the array's elements
    // show in later lookups.
    return found->second;
}

} // namespace platform
