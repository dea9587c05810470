#pragma once

#include "platform/ml/MLFeatureProvider.h"

#include <map>
#include <memory>
#include <string>

namespace platform {

// A feature provider over a fixed map of names to values; prediction results are of this kind.
// Thread rule: immutable after construction; may be read from any thread.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);
    // Every array wrapped as a multi-array value (not copied). Throws MLError (invalidArgument) for a null array.
    explicit MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;

    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

} // namespace platform
