/*
 * Maps each element type to its byte size and its name, and finds a type by its name. The lookup
 * compares against toString, so each spelling is written once.
 */
#include "platform/ml/MLMultiArrayDataType.h"

#include "platform/ml/MLError.h"

namespace platform {

std::size_t elementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32: return 4;
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return 4;
}

std::string toString(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown(" + std::to_string(static_cast<int32_t>(dataType)) + ")";
}

MLMultiArrayDataType dataTypeFromString(const std::string& text) {
    // A new type must join this list as well as both switches, or its name will not be found. The
    // match is exact and case-sensitive.
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                      MLMultiArrayDataType::int32}) {
        if (toString(type) == text) return type;
    }
    throw MLError(MLError::Kind::descriptionInvalid, "unknown multi-array data type \"" + text + "\"");
}

} // namespace platform
