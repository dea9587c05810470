/*
 * Finds arrays by feature name: fieldValue serves the fields of a model input, while optionalArray
 * and requiredArray read a prediction result, the second turning the first one's null into an
 * error.
 */
#include "engine/core/FeatureProviderSupport.h"

#include "platform/ml/MLError.h"

namespace auralex::features {

std::optional<platform::MLFeatureValue> fieldValue(const std::string& name,
                                                   std::initializer_list<std::pair<std::string_view, const Array*>> fields) {
    // The pairs point at the caller's own fields, and the first equal name wins.
    for (const auto& [fieldName, array] : fields) {
        if (name == fieldName) return platform::MLFeatureValue(*array);
    }
    return std::nullopt;
}

Array optionalArray(const platform::MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    // A missing feature and one of another type both end as null.
    if (!value || value->type() != platform::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

Array requiredArray(const platform::MLFeatureProvider& provider, const std::string& name) {
    Array array = optionalArray(provider, name);
    if (!array) {
        throw platform::MLError(platform::MLError::Kind::outputMissing,
                                "The prediction result has no array \"" + name + "\"", {}, name);
    }
    return array;
}

} // namespace auralex::features
