#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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

} // namespace platform::boundedjson
