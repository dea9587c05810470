#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "toolkit/tts/common/Regex.h"
#include "toolkit/tts/common/TtsPhoneticOverride.h"

namespace sonexa {

// One recognised SSML element of a text: phoneme, sub or say-as, with its values exactly as written
// (nothing trimmed or entity-decoded). Thread rule: a plain value.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // Byte range of the whole element, from the "<" of its opening tag to past the ">" of its closing tag.
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const SSMLParsedTag&) const = default;
};

// Finds the phoneme, sub and say-as elements of a text. Thread rule: pure functions.
namespace SSMLTagParser {
// The recognised elements, from the last in the text to the first.
std::vector<SSMLParsedTag> parseTags(const std::string& text);
// Each reads one element match (group 1 the attribute text, group 2 the content); nothing when a
// required attribute is missing.
std::optional<SSMLParsedTag::TagType> parsePhonemeAttributes(const std::string& text, const Regex::Match& match);
std::optional<SSMLParsedTag::TagType> parseSubAttributes(const std::string& text, const Regex::Match& match);
std::optional<SSMLParsedTag::TagType> parseSayAsAttributes(const std::string& text, const Regex::Match& match);
} // namespace SSMLTagParser

struct SSMLProcessingResult {
    std::string text;
    // Ascending by wordIndex; equal indices in reverse text order.
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const SSMLProcessingResult&) const = default;
};

// Applies the SSML subset (phoneme, sub, say-as) to plain text; every phoneme element yields one
// override for its word. Nothing is reported: markup it does not understand stays as written.
// Thread rule: pure functions; the element patterns are compiled once and only read afterwards.
namespace SSMLProcessor {

SSMLProcessingResult process(const std::string& text);

// The elements applied, with where each phoneme content begins in the returned text: overrides
// (word index not yet set) and contentStarts in the order they were made, which is reverse text order.
struct Application {
    std::string text;
    std::vector<TtsPhoneticOverride> overrides;
    std::vector<std::size_t> contentStarts;
};
Application apply(const std::string& text);

// The number of words that end before a byte position: a word running into the position is not counted.
std::int64_t wordIndexBefore(const std::string& text, std::size_t position);
std::vector<std::string> phonemeTokens(const std::string& ph);

} // namespace SSMLProcessor
} // namespace sonexa
