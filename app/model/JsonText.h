#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace parlora {

// How the recorder lays out the JSON it writes. Meeting documents are pretty: two blanks of
// indentation per level, one member per line, `"key" : value`, empty arrays and objects as
// `[]` and `{}`, no line feed at the end. The voice-print, speaker-name and template values
// are compact. Numbers are written in their shortest round-trip form (3600, 12.5), strings
// with only the escapes JSON requires (a "/" stays as it is); malformed UTF-8 in a string is
// written as U+FFFD so that the file stays readable.
enum class JsonLayout { compact, pretty };

// A number that is not finite: JSON has no form for it.
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Member order is the value's own: sorted for nlohmann::json, insertion order for ordered_json.
std::string writeJson(const nlohmann::json& value, JsonLayout layout);
std::string writeJson(const nlohmann::ordered_json& value, JsonLayout layout);

// The double whose shortest text equals the float's shortest text, so a 32-bit value such
// as 0.1f is written as 0.1 rather than 0.10000000149011612.
double shortestDouble(float value);

} // namespace parlora
