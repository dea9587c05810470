#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonexa {

// A compiled ICU regular expression over UTF-8 text ("\d", "\b", "\s" with ICU's meanings); match
// positions are byte offsets into the text. A pattern that does not compile is a programming error and
// throws std::logic_error.
// Thread rule: immutable after construction; any number of threads may match at once.
class Regex {
public:
    enum Options : unsigned { none = 0, caseInsensitive = 1 };

    struct Group {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool matched = false;
    };
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Group 0 is the whole match.
        std::vector<Group> groups;
        std::string_view text(std::string_view of) const { return of.substr(begin, end - begin); }
        std::string_view group(std::string_view of, std::size_t index) const {
            if (index >= groups.size() || !groups[index].matched) return {};
            return of.substr(groups[index].begin, groups[index].end - groups[index].begin);
        }
        bool hasGroup(std::size_t index) const { return index < groups.size() && groups[index].matched; }
    };

    explicit Regex(std::string_view pattern, unsigned options = none);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }

    // Every non-overlapping match, from the start of the text to its end.
    std::vector<Match> matches(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    // Calls `visit` for each match in order; stops early when it returns false.
    void forEachMatch(std::string_view text, const std::function<bool(const Match&)>& visit) const;
    // The same for matches inside the byte range [begin, end) of the text; word boundaries and
    // look-arounds still see the text around it, so these are the whole text's matches that lie there.
    void forEachMatch(std::string_view text, std::size_t begin, std::size_t end,
                      const std::function<bool(const Match&)>& visit) const;

    // Every match replaced by the template, where "$n" stands for group n and "\" escapes the next character.
    std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;
    // Every match replaced by what `replacement` returns for it; std::nullopt keeps the match as it is.
    // Builds the result in one pass.
    std::string rewrite(std::string_view text,
                        const std::function<std::optional<std::string>(const Match&)>& replacement) const;

    // The literal text as a pattern: every ASCII character other than a letter, a digit or a space is escaped.
    static std::string escapedPattern(std::string_view literal);
    // The template with match groups filled in.
    static std::string expandTemplate(std::string_view text, const Match& match, std::string_view replacementTemplate);

private:
    struct Implementation;
    std::string pattern_;
    std::unique_ptr<Implementation> implementation_;
};

} // namespace sonexa
