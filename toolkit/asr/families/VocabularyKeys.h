#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonexa {

// The id a "vocab.json" object key names: decimal digits with an optional sign, within 64 bits
// ("+12", "-3", "7"). Other keys name no token and are passed over by the vocabulary readers.
inline std::optional<int64_t> parseDecimalId(const std::string& key) {
    std::size_t i = 0;
    bool negative = false;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) negative = key[i++] == '-';
    if (i == key.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        const int digit = key[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace sonexa
