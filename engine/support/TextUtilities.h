#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// Removes up to `count` trailing copies of `character` (a text, usually one character such as "/").
std::string trimmingTrailing(std::string_view text, std::string_view character, int count);

// The names that match the shell glob pattern (fnmatch without flags: "*" and "?" also match "/"),
// in the given order.
std::vector<std::string> filterByGlob(const std::string& pattern, const std::vector<std::string>& names);

// Expands a leading "~" to the home folder; a path that does not then begin with "/" is taken
// relative to the current directory.
std::string resolveAbsolutePath(const std::string& path);

// The text up to the first zero byte, as UTF-8 with invalid sequences replaced by U+FFFD.
std::string stringFromCBuffer(std::span<const char> buffer);
// Replaces every byte outside a well-formed UTF-8 sequence with U+FFFD.
std::string repairedUtf8(std::string_view bytes);

namespace detail {
// The text after the last occurrence of any mark, trimmed of white space; absent when no mark occurs.
std::optional<std::string> textAfterLastMark(std::string_view text, std::span<const std::string_view> marks);
} // namespace detail

// The last sentence or clause of the text: the trimmed text after the last sentence end, else after
// the last clause mark, else after the last space, whichever first has at least `minimum` elements
// by `measure` (a function from text to something with a size, such as a token list).
template <typename Measure>
std::optional<std::string> lastSentence(std::size_t minimum, Measure&& measure, std::string_view text) {
    static constexpr std::string_view sentenceEnds[] = {".", "!", "?", "\n"};
    static constexpr std::string_view clauseMarks[] = {",", ";", ":", "-", "\u2013"};
    static constexpr std::string_view spaces[] = {" "};
    for (std::span<const std::string_view> marks : {std::span<const std::string_view>(sentenceEnds),
                                                    std::span<const std::string_view>(clauseMarks),
                                                    std::span<const std::string_view>(spaces)}) {
        if (auto candidate = detail::textAfterLastMark(text, marks)) {
            if (static_cast<std::size_t>(std::size(measure(*candidate))) >= minimum) return candidate;
        }
    }
    return std::nullopt;
}

} // namespace vantor
