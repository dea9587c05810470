#pragma once

// A text as a JSON string literal, for the vocabulary and config files the families write beside their
// models. Only quotes and backslashes are escaped: the texts written are the generators' own pieces.

#include <string>

namespace modelgen {

inline std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace modelgen
