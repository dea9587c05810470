#pragma once

#include "engine/core/JSONForm.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace auralex {

// One decoded word with its tokens and its time span in seconds.
struct WordTiming {
    std::string word;
    std::vector<int64_t> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }
    bool operator==(const WordTiming&) const = default;
};

AURALEX_JSON_FORM(WordTiming)

} // namespace auralex

template <>
struct std::hash<auralex::WordTiming> {
    size_t operator()(const auralex::WordTiming& timing) const;
};
