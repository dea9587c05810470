/*
 * Converts between JSON members and engine values more strictly than nlohmann does by itself. A
 * read goes through required or optional, which find the member, and then convert, which checks
 * its JSON type before nlohmann extracts the value. Failures leave as JSONCodingError with the key
 * in the message where one is known. The templates are defined here and not in the header, so a
 * new type can be read only after it joins the instantiations at the end.
 */
#include "engine/core/JSONCoding.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <type_traits>
#include <typeinfo>

namespace auralex::jsoncoding {

double floatValue(float value) {
    // Infinities and NaN are only widened; the decimal detour below is for finite values.
    if (!std::isfinite(value)) return value;
    char buffer[32];
    // Without a precision, to_chars writes the fewest digits that read back as the same float,
    // which fit easily in 32 bytes. It adds no terminator, and strtod needs one. For 0.2f the text
    // is "0.2" and the result the double 0.2.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    *result.ptr = '\0';
    return std::strtod(buffer, nullptr);
}

Json floatArray(const std::vector<float>& values) {
    Json array = Json::array();
    // Storing the floats directly would widen them, and 0.2f would be written as
    // 0.20000000298023224.
    for (float value : values) array.push_back(floatValue(value));
    return array;
}

void typeMismatch(std::string_view what, const std::string& detail) {
    throw JSONCodingError(JSONCodingError::Kind::typeMismatch,
                          "Type mismatch for " + std::string(what) + ": " + detail);
}

namespace {

[[noreturn]] void keyNotFound(const char* key) {
    throw JSONCodingError(JSONCodingError::Kind::keyNotFound,
                          std::string("No value associated with key \"") + key + "\"");
}

template <typename T>
struct IsIntegerList : std::false_type {};
template <>
struct IsIntegerList<std::vector<int64_t>> : std::true_type {};

// An integer that fits: 1.5 is not 1, and 5e117 fits no 64-bit integer.
bool isInt64(const Json& value) {
    // nlohmann keeps parsed non-negative integers as unsigned, so these need the upper bound:
    // 9223372036854775807 passes and 9223372036854775808 does not. Signed ones fit already.
    return value.is_number_integer() &&
           (!value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX));
}

template <typename T>
T convert(const Json& value, const char* key) {
    // nlohmann converts between numbers and booleans freely; the engine's forms do not.
    bool matches = true;
    const char* expected = "a number";
    // The bool branch must come first, because bool also counts as an integral type and would
    // otherwise demand an integer. Types with no branch, such as strings, keep matches true and
    // are checked by get below.
    if constexpr (std::is_same_v<T, bool>) {
        matches = value.is_boolean();
        expected = "a boolean";
    } else if constexpr (std::is_integral_v<T>) {
        matches = isInt64(value);
        expected = "an integer";
    } else if constexpr (std::is_floating_point_v<T>) {
        // Integers are accepted here, so a float field may be written as 1.
        matches = value.is_number();
    } else if constexpr (IsIntegerList<T>::value) {
        // Token ids: every element an integer, as the scalar fields require.
        if (!value.is_array()) {
            typeMismatch(std::string("key \"") + key + "\"", std::string("expected an array, found ") + value.type_name());
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!isInt64(value[i])) {
                typeMismatch(std::string("key \"") + key + "\" element " + std::to_string(i),
                             std::string("expected an integer, found ") + value[i].type_name());
            }
        }
    }
    if (!matches) typeMismatch(std::string("key \"") + key + "\"", "expected " + std::string(expected) + ", found " + value.type_name());
    try {
        return value.get<T>();
    } catch (const JSONCodingError&) {
        throw;
    } catch (const nlohmann::json::exception& error) {
        // Turns nlohmann's own exceptions into the engine's error, so callers need to catch one
        // type.
        typeMismatch(std::string("key \"") + key + "\"", error.what());
    }
}

} // namespace

template <typename T>
T required(const Json& object, const char* key) {
    if (!object.is_object()) typeMismatch(std::string("key \"") + key + "\"", "expected an object");
    const auto it = object.find(key);
    // Only a missing key ends here. An explicit null is found and goes to convert, which rejects
    // it for a number or string but returns it as it is for Json.
    if (it == object.end()) keyNotFound(key);
    return convert<T>(*it, key);
}

template <typename T>
std::optional<T> optional(const Json& object, const char* key) {
    if (!object.is_object()) typeMismatch(std::string("key \"") + key + "\"", "expected an object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return convert<T>(*it, key);
}

// For an optional float, overload resolution prefers this plain function to the header's template,
// which would store the widened value.
void putOptional(Json& object, const char* key, const std::optional<float>& value) {
    if (value) object[key] = floatValue(*value);
}

std::string singleCaseKey(const Json& object, std::initializer_list<std::string_view> cases, std::string_view typeName) {
    if (!object.is_object()) typeMismatch(typeName, "expected an object");
    std::string found;
    int count = 0;
    for (std::string_view name : cases) {
        if (object.contains(std::string(name))) {
            found = name;
            ++count;
        }
    }
    // An object with none of the cases counts 0 and one with both of two cases counts 2; both
    // fail. Unknown keys are not counted, so they do not fail beside one known case.
    if (count != 1) {
        throw JSONCodingError(JSONCodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    return found;
}

// The types the engine's JSON forms read.
template bool required<bool>(const Json&, const char*);
template int64_t required<int64_t>(const Json&, const char*);
template float required<float>(const Json&, const char*);
template double required<double>(const Json&, const char*);
template std::string required<std::string>(const Json&, const char*);
template std::vector<float> required<std::vector<float>>(const Json&, const char*);
template std::vector<int64_t> required<std::vector<int64_t>>(const Json&, const char*);
template std::vector<std::string> required<std::vector<std::string>>(const Json&, const char*);
template Json required<Json>(const Json&, const char*);
template std::optional<bool> optional<bool>(const Json&, const char*);
template std::optional<int64_t> optional<int64_t>(const Json&, const char*);
template std::optional<float> optional<float>(const Json&, const char*);
template std::optional<std::string> optional<std::string>(const Json&, const char*);
template std::optional<std::vector<int64_t>> optional<std::vector<int64_t>>(const Json&, const char*);
template std::optional<Json> optional<Json>(const Json&, const char*);

} // namespace auralex::jsoncoding
