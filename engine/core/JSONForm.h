#pragma once

#include <nlohmann/json_fwd.hpp>

// Declares the JSON functions of an engine type for both nlohmann document kinds, without the
// weight of the whole JSON library: headers of engine types need only these declarations. The
// ordered ones are written with the type; AURALEX_JSON_PLAIN_FORM, next to them, defines the plain
// ones by converting.
#define AURALEX_JSON_FORM(Type)                                      \
    void to_json(nlohmann::ordered_json& json, const Type& value);   \
    void from_json(const nlohmann::ordered_json& json, Type& value); \
    void to_json(nlohmann::json& json, const Type& value);           \
    void from_json(const nlohmann::json& json, Type& value);
