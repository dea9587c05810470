/*
 * Keeps one value in a variant and reads it back leniently: an accessor that does not match the
 * content gives null, zero or an empty string instead of throwing. A caller that must tell a real
 * zero from a mismatch therefore asks type() first.
 */
#include "platform/ml/MLFeatureValue.h"

namespace platform {

std::string toString(MLFeatureType type) {
    switch (type) {
    case MLFeatureType::invalid: return "invalid";
    case MLFeatureType::int64: return "int64";
    case MLFeatureType::double_: return "double";
    case MLFeatureType::string: return "string";
    case MLFeatureType::image: return "image";
    case MLFeatureType::multiArray: return "multiArray";
    case MLFeatureType::dictionary: return "dictionary";
    case MLFeatureType::sequence: return "sequence";
    case MLFeatureType::state: return "state";
    }
    return "invalid";
}

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray) : value_(std::move(multiArray)) {}
MLFeatureValue::MLFeatureValue(int64_t value) : value_(value) {}
MLFeatureValue::MLFeatureValue(double value) : value_(value) {}
MLFeatureValue::MLFeatureValue(std::string value) : value_(std::move(value)) {}

MLFeatureType MLFeatureValue::type() const {
    // The case numbers are positions in the variant's declaration, so reordering its alternatives
    // would silently change the reported types.
    switch (value_.index()) {
    case 0: return std::get<0>(value_) ? MLFeatureType::multiArray : MLFeatureType::invalid;
    case 1: return MLFeatureType::int64;
    case 2: return MLFeatureType::double_;
    default: return MLFeatureType::string;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    // The static gives the returned reference an object that outlives the call.
    static const std::shared_ptr<MLMultiArray> none;
    if (auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *array;
    return none;
}

int64_t MLFeatureValue::int64Value() const {
    if (auto* value = std::get_if<int64_t>(&value_)) return *value;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto* value = std::get_if<double>(&value_)) return static_cast<int64_t>(*value);
    return 0;
}

double MLFeatureValue::doubleValue() const {
    if (auto* value = std::get_if<double>(&value_)) return *value;
    // Integers beyond 2^53 in magnitude may be rounded, as 9007199254740993 becomes
    // 9007199254740992.
    if (auto* value = std::get_if<int64_t>(&value_)) return static_cast<double>(*value);
    return 0.0;
}

const std::string& MLFeatureValue::stringValue() const {
    static const std::string none;
    if (auto* value = std::get_if<std::string>(&value_)) return *value;
    return none;
}

} // namespace platform
