#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace platform {

// Kinds of feature values, with the platform's raw values (a multi-array is 5).
enum class MLFeatureType : int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

// "invalid", "int64", "double", "string", "image", "multiArray", "dictionary", "sequence", "state".
std::string toString(MLFeatureType type);

// One named value handed to or returned from a model: a multi-array (shared, not copied), an integer,
// a double or a string.
// Thread rule: a small value; copies share the multi-array, whose own rule applies.
class MLFeatureValue {
public:
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray);
    explicit MLFeatureValue(int64_t value);
    explicit MLFeatureValue(double value);
    explicit MLFeatureValue(std::string value);

    MLFeatureType type() const;
    // The array for a multi-array value, else null.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    // The number for an int64 or double value (converted), else 0.
    int64_t int64Value() const;
    double doubleValue() const;
    // The text for a string value, else empty.
    const std::string& stringValue() const;

private:
    std::variant<std::shared_ptr<MLMultiArray>, int64_t, double, std::string> value_;
};

} // namespace platform
