#pragma once

#include <nlohmann/json.hpp>

#include "engine/core/JSONForm.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace auralex {

// A JSON document that does not decode into an engine value.
class JSONCodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, typeMismatch, dataCorrupted };
    JSONCodingError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Helpers for the engine's JSON forms. Values are written with nlohmann::ordered_json so that
// keys keep the order of the fields; 32-bit floats are written in their shortest decimal form.
namespace jsoncoding {

using Json = nlohmann::ordered_json;

// The double whose shortest text is the float's shortest text (0.2f is written as 0.2).
double floatValue(float value);
Json floatArray(const std::vector<float>& values);

// The member `key` converted to T; keyNotFound when missing, typeMismatch when of another type.
template <typename T>
T required(const Json& object, const char* key);
// The member `key`, absent when missing or null; typeMismatch when of another type.
template <typename T>
std::optional<T> optional(const Json& object, const char* key);

// Writes the member only when the value is present.
template <typename T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}
void putOptional(Json& object, const char* key, const std::optional<float>& value);

// An enumeration case written as {"case": {...}}: returns the one known case key of the
// object; typeMismatch "Invalid number of keys found, expected one." unless exactly one is present.
std::string singleCaseKey(const Json& object, std::initializer_list<std::string_view> cases, std::string_view typeName);

[[noreturn]] void typeMismatch(std::string_view what, const std::string& detail);

} // namespace jsoncoding

// Defines the plain-document JSON functions of an engine type (declared by AURALEX_JSON_FORM) by
// converting to and from the ordered form; used in the file that defines the ordered ones.
#define AURALEX_JSON_PLAIN_FORM(Type)                                 \
    void to_json(nlohmann::json& json, const Type& value) {           \
        nlohmann::ordered_json ordered;                               \
        to_json(ordered, value);                                      \
        json = nlohmann::json(ordered);                               \
    }                                                                 \
    void from_json(const nlohmann::json& json, Type& value) {         \
        from_json(nlohmann::ordered_json(json), value);               \
    }

} // namespace auralex
