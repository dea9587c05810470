/*
 * Cuts a text into an ordered list of plain runs and IPA sections in one pass, flipping a flag at
 * each bar. What stands inside a closed section is split into tokens code point by code point,
 * while plain runs keep their bytes unchanged.
 */
#include "toolkit/tts/magpie/MagpieIpaOverride.h"

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::MagpieIpaOverride {

namespace {
std::vector<std::string> splitAtWhitespace(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        const char32_t c = UnicodeText::nextCodePoint(text, position);
        if (UnicodeText::isWhiteSpace(c)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            // The move leaves the string in an unspecified state, so it is cleared before the next
            // token is gathered.
            current.clear();
        } else {
            current.append(text, start, position - start);
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}
} // namespace

std::vector<Segment> parse(const std::string& text) {
    std::vector<Segment> segments;
    if (text.find('|') == std::string::npos) {
        if (!text.empty()) segments.push_back(Segment::plain(text));
        return segments;
    }
    std::string buffer;
    bool insideIpa = false;
    for (char c : text) { // '|' is ASCII, so bytes are safe to walk
        if (c != '|') {
            buffer.push_back(c);
            continue;
        }
        if (insideIpa) {
            auto tokens = splitAtWhitespace(buffer);
            // An empty or blank section yields no segment, so "a||b" gives the plain runs "a" and
            // "b", left unmerged.
            if (!tokens.empty()) segments.push_back(Segment::ipa(std::move(tokens)));
        } else if (!buffer.empty()) {
            segments.push_back(Segment::plain(buffer));
        }
        buffer.clear();
        insideIpa = !insideIpa;
    }
    // An odd number of bars ends here: "a|b c" gives plain "a", then plain "|b c".
    if (insideIpa)
        segments.push_back(Segment::plain("|" + buffer));
    else if (!buffer.empty())
        segments.push_back(Segment::plain(buffer));
    return segments;
}

} // namespace sonexa::MagpieIpaOverride
