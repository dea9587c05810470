#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlora {

// A compiled PCRE2 pattern (no options: case-sensitive, "." stops at a line feed) over UTF-8 bytes.
// Thread rule: one instance may be used from several threads at once.
class PcreRegex {
public:
    // Groups of one match; an absent entry is a group that took no part in the match.
    using Match = std::vector<std::optional<std::string>>;

    // Throws std::invalid_argument with the compiler's message when the pattern is malformed.
    explicit PcreRegex(const std::string& pattern);
    ~PcreRegex();
    PcreRegex(const PcreRegex&) = delete;
    PcreRegex& operator=(const PcreRegex&) = delete;

    bool search(std::string_view text) const { return firstMatch(text).has_value(); }
    std::optional<Match> firstMatch(std::string_view text) const;
    // Every non-overlapping match from left to right.
    std::vector<Match> allMatches(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parlora
