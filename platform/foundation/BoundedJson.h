#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Parsing of JSON that comes from outside the process (servers, model folders, files on disk).
// nlohmann copies, compares and dumps a value by recursion, so a document nested a hundred
// thousand deep (a few hundred kilobytes) overflows the stack long after it was parsed. Such
// documents are refused before anything is built.
namespace platform::boundedjson {

// Deeper than any document this program reads or writes.
inline constexpr std::size_t maximumNesting = 256;

// The byte offset of the bracket that opens level `limit` + 1, outside strings; absent when the
// text never nests that deep.
std::optional<std::size_t> nestingLimitPassedAt(std::string_view text, std::size_t limit = maximumNesting);

// nlohmann::json::parse with the nesting limit. Throws nlohmann::json::parse_error for text that
// is not JSON and for nesting past the limit (naming the limit and the byte).
nlohmann::json parse(std::string_view text, std::size_t limit = maximumNesting);
// The same, but any failure gives a discarded value (is_discarded()).
nlohmann::json parseOrDiscarded(std::string_view text, std::size_t limit = maximumNesting);

// One member of an object, or one element of an array, as it is written.
struct Member {
    std::string key;        // the member's name; empty for an element of an array
    std::string_view value; // its text, without the white space around it: a view into the text read
};
// The members of the object, or the elements of the array, that `text` is, in their order, each
// as the text it is written with: for a reader that takes what it can of a document one part of
// which it cannot use (nested past the limit, or not of the kind it expects) and skips that part
// alone. Nothing is built but the names; the whole text is checked first (by nlohmann's parser
// without building a value, which takes any depth). The values view `text`, which must outlive
// them. Absent for text that is not JSON or is neither an object nor an array.
std::optional<std::vector<Member>> members(std::string_view text);

// What the JSON value written as `text` is ("object", "array", "string", "number", "boolean" or
// "null"), from its first character: for a log line that says a value by its kind and size rather
// than by its text. Empty for text that begins with no JSON value.
std::string_view kindOf(std::string_view text);

} // namespace platform::boundedjson
