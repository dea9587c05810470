/*
 * Turns SSML phoneme, sub and say-as elements into plain text plus pronunciation overrides tied to
 * word positions. The tag parser finds the elements with regular expressions and lists them last
 * first; apply replaces them in one pass and notes the byte offset where each phoneme content
 * lands in the output. Only process then converts those offsets to word indices and puts the
 * overrides in text order, so overrides taken straight from apply have no word index assigned yet.
 * Elements that lack their required attribute, and other markup, stay in the text.
 */
#include "toolkit/tts/common/SSMLProcessor.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "toolkit/tts/common/SayAsInterpreter.h"
#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/common/WordCharacters.h"

namespace sonexa {

namespace {

// Group 1 holds the attributes and group 2 the content, a layout the sub and say-as patterns share
// and the parsers depend on. The content may not hold "<", so an element that wraps another tag
// does not match.
const Regex& phonemePattern() {
    static const Regex pattern("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", Regex::caseInsensitive);
    return pattern;
}
const Regex& subPattern() {
    static const Regex pattern("<sub\\s+([^>]+)>([^<]*)</sub>", Regex::caseInsensitive);
    return pattern;
}
const Regex& sayAsPattern() {
    static const Regex pattern("<say-as\\s+([^>]+)>([^<]*)</say-as>", Regex::caseInsensitive);
    return pattern;
}

// The values index the pattern array in attributePattern, so both must keep the same order.
enum class Attribute { ph, alphabet, alias, interpretAs, format };

// One pattern per attribute, compiled once: a word boundary, the name, "=", a quoted value.
const Regex& attributePattern(Attribute attribute) {
    // Regex can be neither copied nor moved, hence the pointers in the array. The leading word
    // boundary keeps a name from matching at the tail of a longer word.
    auto make = [](const char* name) {
        return std::make_unique<Regex>(std::string("\\b") + name + "\\s*=\\s*[\"']([^\"']*)[\"']",
                                       Regex::caseInsensitive);
    };
    static const std::unique_ptr<Regex> patterns[] = {make("ph"), make("alphabet"), make("alias"), make("interpret-as"),
                                                      make("format")};
    return *patterns[static_cast<int>(attribute)];
}

// The first occurrence wins. An attribute with an empty quoted value counts as present and gives
// an empty string; only a missing one gives nullopt.
std::optional<std::string> attribute(std::string_view attributes, Attribute name) {
    const auto match = attributePattern(name).firstMatch(attributes);
    if (!match) return std::nullopt;
    return std::string(match->group(attributes, 1));
}

} // namespace

namespace SSMLTagParser {

// Without ph there is no pronunciation to apply, so nullopt makes parseTags skip the element. A
// missing alphabet is read as "ipa".
std::optional<SSMLParsedTag::TagType> parsePhonemeAttributes(const std::string& text, const Regex::Match& match) {
    const std::string_view attributes = match.group(text, 1);
    auto ph = attribute(attributes, Attribute::ph);
    if (!ph) return std::nullopt;
    return SSMLParsedTag::Phoneme{attribute(attributes, Attribute::alphabet).value_or("ipa"), std::move(*ph),
                                  std::string(match.group(text, 2))};
}

std::optional<SSMLParsedTag::TagType> parseSubAttributes(const std::string& text, const Regex::Match& match) {
    auto alias = attribute(match.group(text, 1), Attribute::alias);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), std::string(match.group(text, 2))};
}

std::optional<SSMLParsedTag::TagType> parseSayAsAttributes(const std::string& text, const Regex::Match& match) {
    const std::string_view attributes = match.group(text, 1);
    auto interpretAs = attribute(attributes, Attribute::interpretAs);
    if (!interpretAs) return std::nullopt;
    // The format stays optional, so the interpreter can tell a missing format from an empty one.
    return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(attributes, Attribute::format),
                                std::string(match.group(text, 2))};
}

// Each pattern scans the whole text by itself, so the tags arrive grouped by kind and need
// sorting. In descending order a caller can replace elements from the back without shifting the
// offsets still to be used.
std::vector<SSMLParsedTag> parseTags(const std::string& text) {
    using Parser = std::optional<SSMLParsedTag::TagType> (*)(const std::string&, const Regex::Match&);
    const std::pair<const Regex*, Parser> kinds[] = {{&phonemePattern(), &parsePhonemeAttributes},
                                                     {&subPattern(), &parseSubAttributes},
                                                     {&sayAsPattern(), &parseSayAsAttributes}};
    std::vector<SSMLParsedTag> tags;
    for (const auto& [pattern, parser] : kinds)
        for (const auto& match : pattern->matches(text))
            if (auto type = parser(text, match)) tags.push_back({std::move(*type), match.begin, match.end});
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.begin > b.begin; });
    return tags;
}

} // namespace SSMLTagParser

namespace SSMLProcessor {

Application apply(const std::string& text) {
    Application application;
    // No element can start without "<", so plain text skips the three searches.
    if (text.find('<') == std::string::npos) {
        application.text = text;
        return application;
    }
    // Elements never overlap and no replacement is searched again, so replacing them in one pass
    // from the front gives what replacing them from the back would, with positions known at once.
    std::vector<SSMLParsedTag> tags = SSMLTagParser::parseTags(text);
    std::reverse(tags.begin(), tags.end());
    std::string& out = application.text;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const SSMLParsedTag& tag : tags) {
        // Copies the untouched text between the previous element and this one, then moves past the
        // whole element, closing tag included.
        out.append(text, copied, tag.begin - copied);
        copied = tag.end;
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            TtsPhoneticOverride override;
            override.tokens = phonemeTokens(phoneme->ph);
            override.scalarTokens = TtsTextPreprocessor::phonemeScalars(phoneme->ph);
            override.raw = phoneme->ph;
            override.word = std::string(UnicodeText::trimSpacesAndTabs(phoneme->content));
            application.overrides.push_back(std::move(override));
            // The offset counts in the output, not the source, so it must be taken before the
            // content is appended. If "say " precedes a phoneme element around "tomato", the start
            // is 4 however long the tag and its attributes are.
            application.contentStarts.push_back(out.size());
            out += phoneme->content;
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            out += sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            out += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        }
    }
    out.append(text, copied, std::string::npos);
    // The two lists run in parallel, entry by entry, so they must be reversed together. Both end
    // up with the last element of the text first, the order process expects.
    std::reverse(application.overrides.begin(), application.overrides.end());
    std::reverse(application.contentStarts.begin(), application.contentStarts.end());
    return application;
}

namespace {
// Word indices at ascending positions, in one walk over the characters.
std::vector<std::int64_t> wordIndicesBefore(const std::string& text, const std::vector<std::size_t>& ascending) {
    std::vector<std::int64_t> indices;
    indices.reserve(ascending.size());
    std::int64_t counter = 0;
    bool inWord = false;
    std::size_t next = 0; // the next position to answer
    UnicodeText::forEachCharacter(text, [&](const UnicodeText::Span& span) {
        // A position is answered before the character covering it is counted, so a position inside
        // a word gets that word's own index. In "go to it", positions 3 and 6 give 1 and 2. The
        // positions must ascend, because the walk never goes back.
        for (; next < ascending.size() && ascending[next] < span.end; ++next) indices.push_back(counter);
        if (next == ascending.size()) return false;
        if (isWordCharacter(span.of(text))) {
            inWord = true;
        } else if (inWord) {
            // A word counts once the first non-word character after it is reached, so a run of
            // spaces or punctuation adds only one.
            ++counter;
            inWord = false;
        }
        return true;
    });
    // Positions at or past the end of the text get the final count, which leaves out a word that
    // runs up to the end. This also ensures one answer per position, on which wordIndexBefore
    // relies when it takes the front, even for empty text.
    for (; next < ascending.size(); ++next) indices.push_back(counter);
    return indices;
}
} // namespace

std::int64_t wordIndexBefore(const std::string& text, std::size_t position) {
    return wordIndicesBefore(text, {position}).front();
}

SSMLProcessingResult process(const std::string& text) {
    Application application = apply(text);
    SSMLProcessingResult result;
    if (!application.overrides.empty()) {
        // Overrides are in reverse text order, so their positions descend.
        std::vector<std::size_t> ascending(application.contentStarts.rbegin(), application.contentStarts.rend());
        const auto indices = wordIndicesBefore(application.text, ascending);
        const std::size_t n = application.overrides.size();
        // The indices ascend while the overrides descend, so they pair up mirrored: of three
        // overrides, the first takes indices[2].
        for (std::size_t i = 0; i < n; ++i) application.overrides[i].wordIndex = indices[n - 1 - i];
        // Overrides with the same word index keep their relative order, which at this point is the
        // later one in the text first.
        std::stable_sort(application.overrides.begin(), application.overrides.end(),
                         [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    }
    // The text is moved out only now, since the word indices above are computed from it.
    result.text = std::move(application.text);
    result.phoneticOverrides = std::move(application.overrides);
    return result;
}

// Only spaces separate tokens; a tab inside the value stays part of its token. A value without
// inner spaces becomes a single token, however many symbols it holds, and an empty one gives one
// empty token.
std::vector<std::string> phonemeTokens(const std::string& ph) {
    const std::string_view trimmed = UnicodeText::trimSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        const std::size_t end = trimmed.find(' ', start);
        const std::string_view piece = trimmed.substr(start, end == std::string_view::npos ? trimmed.npos : end - start);
        // Two spaces in a row produce an empty piece, which is dropped here.
        if (!piece.empty()) tokens.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return tokens;
}

} // namespace SSMLProcessor
} // namespace sonexa
