/*
 * Runs ICU regular expressions over UTF-8 text and builds rewritten strings from the matches. The
 * constructor compiles the pattern once; each search then makes its own matcher from it and walks
 * the text in the ranged forEachMatch, which the other search and replace methods reach directly
 * or indirectly. Matches carry byte offsets and no text, so the string that was searched must be
 * passed along whenever a group is read.
 */
#include "toolkit/tts/common/Regex.h"

#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace sonexa {

// Keeps the ICU type out of the header. The compiled pattern is only read after construction,
// while the changing search state lives in the matchers.
struct Regex::Implementation {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
} // namespace

Regex::Regex(std::string_view pattern, unsigned options)
    : pattern_(pattern), implementation_(std::make_unique<Implementation>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    uint32_t flags = 0;
    if (options & caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    implementation_->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
        parseError, status));
    // ICU reports errors through the status and not by exceptions, so it is checked here, before a
    // search could use a null pattern.
    if (U_FAILURE(status) || !implementation_->pattern)
        throw std::logic_error("regular expression does not compile: " + pattern_ + " (" + u_errorName(status) + ")");
}

// Defined here because unique_ptr needs the complete Implementation type to delete it, and the
// header only declares that type.
Regex::~Regex() = default;

void Regex::forEachMatch(std::string_view text, const std::function<bool(const Match&)>& visit) const {
    forEachMatch(text, 0, text.size(), visit);
}

// The matcher and the text handle are local to the call, so a visitor may itself search with the
// same Regex. The bytes behind the view must stay valid until the last visit returns.
void Regex::forEachMatch(std::string_view text, std::size_t begin, std::size_t end,
                         const std::function<bool(const Match&)>& visit) const {
    UErrorCode status = U_ZERO_ERROR;
    // ICU reads the UTF-8 text in place and reports native (byte) offsets.
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::RegexMatcher> matcher(implementation_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) throw std::logic_error("regular expression cannot match: " + pattern_);
    // The reset has to come before the region is set, because resetting a matcher clears its
    // region.
    matcher->reset(utext.get());
    if (begin != 0 || end != text.size()) {
        matcher->region(static_cast<int64_t>(begin), static_cast<int64_t>(end), status);
        // By default ICU treats region edges like the ends of the text. With these two settings, a
        // search of bytes 1 to 3 in "abcd" finds no word boundary before b, and ^ does not match
        // there.
        matcher->useTransparentBounds(true);
        matcher->useAnchoringBounds(false);
    }
    const int32_t groupCount = matcher->groupCount();
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match;
        match.groups.resize(static_cast<std::size_t>(groupCount) + 1);
        for (int32_t g = 0; g <= groupCount; ++g) {
            const int64_t begin = matcher->start64(g, status);
            const int64_t end = matcher->end64(g, status);
            // ICU gives -1 for a group that took no part in the match. Such a group keeps matched
            // false, which tells it apart from a group that matched empty text, where begin equals
            // end.
            if (begin >= 0 && end >= begin) match.groups[g] = {static_cast<std::size_t>(begin), static_cast<std::size_t>(end), true};
        }
        match.begin = match.groups[0].begin;
        match.end = match.groups[0].end;
        if (!visit(match)) break;
    }
}

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
    std::vector<Match> out;
    forEachMatch(text, [&](const Match& match) {
        out.push_back(match);
        return true;
    });
    return out;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
    std::optional<Match> out;
    forEachMatch(text, [&](const Match& match) {
        out = match;
        return false;
    });
    return out;
}

// The text must be the one the match came from. A group that is absent or did not take part
// expands to nothing, while a dollar sign without a digit after it and a lone backslash at the end
// are copied as they are.
std::string Regex::expandTemplate(std::string_view text, const Match& match, std::string_view replacementTemplate) {
    std::string out;
    for (std::size_t i = 0; i < replacementTemplate.size(); ++i) {
        const char c = replacementTemplate[i];
        if (c == '\\' && i + 1 < replacementTemplate.size()) {
            out.push_back(replacementTemplate[++i]);
        } else if (c == '$' && i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
                   replacementTemplate[i + 1] <= '9') {
            std::size_t index = 0;
            while (i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
                   replacementTemplate[i + 1] <= '9') {
                // Like ICU: take further digits only while the number still names a group.
                const std::size_t longer = index * 10 + static_cast<std::size_t>(replacementTemplate[i + 1] - '0');
                // With groups 0 to 2, "$12" takes 1, then sees that 12 names no group and stops,
                // giving group 1 followed by a literal 2. With 13 or more groups it would give
                // group 12.
                if (index != 0 && longer >= match.groups.size()) break;
                index = longer;
                ++i;
            }
            out += match.group(text, index);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The variable copied marks how far the source has been taken over. A match that is kept does not
// move it, so its text goes out with the next append: in "a1b2", keeping 1 and replacing 2 by X
// first appends "a1b", then "X". Matches are found in the source only, so replacements are never
// searched.
std::string Regex::rewrite(std::string_view text,
                           const std::function<std::optional<std::string>(const Match&)>& replacement) const {
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    forEachMatch(text, [&](const Match& match) {
        std::optional<std::string> replaced = replacement(match);
        if (!replaced) return true;
        if (!changed) out.reserve(text.size() + text.size() / 8);
        changed = true;
        out.append(text.substr(copied, match.begin - copied));
        out += *replaced;
        copied = match.end;
        return true;
    });
    if (!changed) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    return rewrite(text, [&](const Match& match) { return expandTemplate(text, match, replacementTemplate); });
}

std::string Regex::escapedPattern(std::string_view literal) {
    std::string out;
    for (const char c : literal) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters, and a backslash between them
        // would break the sequence. Thus "3.5" gains one backslash before the dot, while "é" stays
        // unchanged.
        const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '_';
        if (!plain) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace sonexa
