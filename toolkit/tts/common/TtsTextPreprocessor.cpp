/*
 * Rewrites input text into a speakable form and records which words have a fixed pronunciation.
 * SSML is applied first, and an anchor is placed before each of its phoneme contents; the number,
 * unit, abbreviation and alias rewrites then run in a fixed order on the whole string. A last walk
 * over the characters removes the anchors, turns "[word](/phonemes/)" into the bare word and
 * counts words, so that both kinds of override get indices on the final text. The two lists are
 * then merged by index.
 */
#include "toolkit/tts/common/TtsTextPreprocessor.h"

#include <algorithm>

#include "toolkit/tts/common/OverrideAnchors.h"
#include "toolkit/tts/common/Regex.h"
#include "toolkit/tts/common/SSMLProcessor.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/common/WordCharacters.h"

namespace sonexa::TtsTextPreprocessor {

namespace {

constexpr int inlineWordLimit = 256;
constexpr int inlineTextLimit = 512;

// Group 1 is the target between the parentheses; the bracketed word is matched but not captured.
// The lazy repeat leaves trailing white space to the "\s*" after it. Markup beyond either limit
// does not match and stays in the text.
const Regex& inlineOverridePattern() {
    static const Regex pattern("\\[[^\\[\\]]{1," + std::to_string(inlineWordLimit) + "}\\]\\(\\s*([^\\)]{1," +
                               std::to_string(inlineTextLimit) + "}?)\\s*\\)");
    return pattern;
}

// Works left to right and does not search the inserted text again. from must not be empty, since
// an empty match would never move the position forward.
std::string replacedLiterally(std::string text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, copied)) {
        out.append(text, copied, at - copied);
        out += to;
        copied = at + from.size();
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Changes ASCII letters alone, so multi-byte characters stay intact and byte offsets stay the
// same.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "1,234,567" becomes "1234567", so that the later number steps see one run of digits. The
// neighbours in groups 1 and 3 are part of the match and must be written back.
std::string removeThousandsSeparators(const std::string& text) {
    if (text.find(',') == std::string::npos) return text;
    static const Regex pattern("(^|[^\\d])(\\d+(?:,\\d+)*)([^\\d]|$)");
    return pattern.rewrite(text, [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::string_view digits = match.group(text, 2);
        if (digits.find(',') == std::string_view::npos) return std::nullopt;
        std::string out(match.group(text, 1));
        for (const char c : digits)
            if (c != ',') out.push_back(c);
        out += match.group(text, 3);
        return out;
    });
}

// "$5-$10" becomes "$5 to $10". The signs are kept because the currency step runs afterwards.
std::string expandRanges(const std::string& text) {
    if (text.find('-') == std::string::npos) return text;
    static const Regex pattern("([\\$£€]?\\d+)-([\\$£€]?\\d+)");
    return pattern.replaceAll(text, "$1 to $2");
}

// The counting rule of word indices: a word is a run of word characters, joined across characters
// made of marks only; counter holds the number of words that ended so far.
struct WordCounter {
    // Doubles as the 0-based index of the next word: in "say hi now" it is 2 when the walk reaches
    // "now", as "say" and "hi" have ended.
    std::int64_t counter = 0;
    // True while a word is open and not yet in counter. Code that wants the index after an open
    // word has to close it first, as assemble does before an override.
    bool inWord = false;
    void add(const std::string& character) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord && hasNonMarkScalar(character)) {
            ++counter;
            inWord = false;
        }
    }
};

// Finds the next ")" from a position; a walk asks with ever later positions, so one search serves
// every start up to the parenthesis it found, and many "[word](" without a ")" cost one scan.
class NextClosingParenthesis {
public:
    // Keeps a reference, so the text must outlive this object and stay unchanged.
    explicit NextClosingParenthesis(const std::string& text) : text_(text) {}
    std::size_t operator()(std::size_t start) {
        // No parenthesis lies between from_ and found_, so a start in that range has the same
        // answer. A failed search stores npos, the largest std::size_t, and therefore covers all
        // later starts too.
        if (searched_ && start >= from_ && start <= found_) return found_;
        from_ = start;
        found_ = text_.find(')', start);
        searched_ = true;
        return found_;
    }

private:
    const std::string& text_;
    std::size_t from_ = 0;
    std::size_t found_ = 0;
    bool searched_ = false;
};

// Accepts "[word](/phonemes/)" starting exactly at position and gives nullopt for anything else.
// For "[hi](/x/)" at 0, close is 3, the content runs from 5 up to the ")" at 8, raw is "x" and the
// result's end is 9, one past the markup. The word is returned untrimmed.
std::optional<InlineOverride> parseInlineAt(const std::string& text, std::size_t position, NextClosingParenthesis& closing) {
    if (position >= text.size() || text[position] != '[') return std::nullopt;
    // Searching for either bracket refuses an opening one inside the word. In "[a [b](/x/)" the
    // parse at the first "[" fails and the walk succeeds at the second.
    const std::size_t close = text.find_first_of("[]", position + 1);
    if (close == std::string::npos || text[close] != ']') return std::nullopt;
    if (close + 1 >= text.size() || text[close + 1] != '(') return std::nullopt;
    // The first ")" ends the markup, so the phonemes cannot contain one.
    const std::size_t end = closing(close + 2);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view content = UnicodeText::trimWhitespace(std::string_view(text).substr(close + 2, end - close - 2));
    if (content.empty() || content.front() != '/' || content.back() != '/') return std::nullopt;
    // A lone "/" is both front and back of the content; without the size test, size() - 2 would
    // wrap around.
    const std::string_view inner =
        content.size() >= 2 ? UnicodeText::trimWhitespace(content.substr(1, content.size() - 2)) : std::string_view{};
    if (inner.empty()) return std::nullopt;
    PhonemeTokens tokens = overridePhonemeTokens(std::string(inner));
    if (tokens.tokens.empty() && tokens.scalarTokens.empty()) return std::nullopt;
    InlineOverride result;
    result.word = text.substr(position + 1, close - position - 1);
    result.raw = std::string(inner);
    result.tokens = std::move(tokens.tokens);
    result.scalarTokens = std::move(tokens.scalarTokens);
    result.end = end + 1;
    return result;
}

// assembleResult, reporting for each anchor met (in text order) the word index at its place.
TtsPreprocessingResult assemble(const std::string& text, std::vector<std::int64_t>* anchorIndices) {
    TtsPreprocessingResult result;
    const bool hasAnchors = anchorIndices && OverrideAnchors::contains(text);
    // Without a "[" there is no inline override to find, and without anchors nothing to remove, so
    // the text passes unchanged.
    if (text.find('[') == std::string::npos && !hasAnchors) {
        result.text = text;
        return result;
    }
    std::string& out = result.text;
    out.reserve(text.size());
    WordCounter words;
    NextClosingParenthesis closing(text);
    // Byte offset just past the last override's markup. The walk still visits the characters
    // inside it, and this is how they are passed over.
    std::size_t skipUntil = 0;
    UnicodeText::forEachCharacter(text, [&](const UnicodeText::Span& span) {
        if (span.end <= skipUntil) return true;
        // A character that began inside the override's markup (a mark right after its ")") keeps its rest.
        const std::size_t begin = std::max(span.begin, skipUntil);
        std::string character = text.substr(begin, span.end - begin);
        if (hasAnchors) {
            // An anchor is no character of the text: note the index at its place and drop it (also
            // from inside a cluster, which a prepended mark can make of it).
            for (std::size_t at = character.find(OverrideAnchors::anchor); at != std::string::npos;
                 at = character.find(OverrideAnchors::anchor, at)) {
                // Stores the number of words ended before the anchor, which is the index of the
                // word that starts after it.
                anchorIndices->push_back(words.counter);
                character.erase(at, OverrideAnchors::anchor.size());
            }
            // The character was nothing but anchor. Leaving here keeps it from ending an open
            // word.
            if (character.empty()) return true;
        }
        // Compares the whole character, so a "[" carrying a combining mark is ordinary text.
        if (character == "[") {
            if (auto parsed = parseInlineAt(text, begin, closing)) {
                // Anchors within the markup are about to be skipped with it. They are counted here
                // so that preprocess still gets one index for each SSML override.
                const std::size_t anchorsInside = hasAnchors ? [&] {
                    std::size_t count = 0;
                    for (std::size_t at = text.find(OverrideAnchors::anchor, begin);
                         at != std::string::npos && at < parsed->end; at = text.find(OverrideAnchors::anchor, at + 1))
                        ++count;
                    return count;
                }() : 0;
                const std::string word =
                    UnicodeText::nfc(UnicodeText::trimWhitespace(OverrideAnchors::removed(parsed->word)));
                if (!word.empty()) {
                    // A word that runs right up to the bracket is closed, so the override takes
                    // the next index and not that word's own.
                    if (words.inWord) ++words.counter;
                    words.inWord = false;
                    for (std::size_t i = 0; i < anchorsInside; ++i) anchorIndices->push_back(words.counter);
                    TtsPhoneticOverride override;
                    override.wordIndex = words.counter;
                    override.tokens = std::move(parsed->tokens);
                    override.scalarTokens = std::move(parsed->scalarTokens);
                    override.raw = OverrideAnchors::removed(parsed->raw);
                    override.word = word;
                    result.phoneticOverrides.push_back(std::move(override));
                    out += word;
                    // The replacement may hold several words, and each has to count. In "[New
                    // York](/x/) city" the override has index 0, the one of "New", and "city" gets
                    // index 2.
                    for (const auto& wordCharacter : UnicodeText::characters(word)) words.add(wordCharacter);
                    skipUntil = parsed->end;
                    return true;
                }
            }
        }
        // Also reached by a "[" that starts no valid override or whose word is blank; the markup
        // then stays as plain text.
        out += character;
        words.add(character);
        return true;
    });
    return result;
}

} // namespace

std::vector<std::string> phonemeScalars(const std::string& text) { return UnicodeText::codePointTexts(text); }

// Tells a real separator from a character made of combining marks alone, which must not end a
// word. An empty string gives false.
bool hasNonMarkScalar(const std::string& character) {
    std::size_t position = 0;
    while (position < character.size())
        if (!UnicodeText::isMark(UnicodeText::nextCodePoint(character, position))) return true;
    return false;
}

// White space decides the cut: "a b" gives the tokens "a" and "b", while "ab" stays one token.
// scalarTokens keeps the space, so "a b" has three of them. Blank input leaves both lists empty,
// which parseInlineAt treats as no override.
PhonemeTokens overridePhonemeTokens(const std::string& phonemeText) {
    PhonemeTokens result;
    const std::string trimmed(UnicodeText::trimWhitespace(phonemeText));
    if (trimmed.empty()) return result;
    result.scalarTokens = phonemeScalars(trimmed);
    std::vector<std::string> pieces;
    std::string piece;
    for (const auto& character : UnicodeText::characters(trimmed)) {
        std::size_t position = 0;
        if (UnicodeText::isWhiteSpace(UnicodeText::nextCodePoint(character, position))) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // piece.
            piece.clear();
        } else {
            piece += character;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    result.tokens = pieces.size() < 2 ? std::vector<std::string>{trimmed} : std::move(pieces);
    return result;
}

// Abbreviations must not be empty, since the pattern builder reads their last character. The
// spoken text is used as a replacement template, where "$1" stands for a group, so a "$" in a new
// row would not be taken literally.
const std::vector<std::pair<std::string, std::string>>& abbreviationTable() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"vs", "versus"},         {"vs.", "versus"},  {"etc", "etcetera"}, {"etc.", "etcetera"},
        {"e.g.", "for example"},  {"i.e.", "that is"}, {"Mr.", "Mister"},   {"Mrs.", "Missus"},
        {"Dr.", "Doctor"},        {"Prof.", "Professor"}, {"St.", "Saint"}};
    return table;
}

std::string expandAbbreviations(const std::string& text) {
    struct Row {
        std::string abbreviation;
        std::string lowered;
        std::string spoken;
        std::unique_ptr<Regex> pattern;
    };
    // Patterns are compiled once, on the first call. The order is part of the result: if "vs" ran
    // first, "vs." would become "versus." and keep its dot.
    static const std::vector<Row> rows = [] {
        std::vector<Row> made;
        for (const auto& [abbreviation, spoken] : abbreviationTable()) {
            const char last = abbreviation.back();
            const bool endsInWordCharacter =
                (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') || (last >= '0' && last <= '9');
            // After a final dot, "\b" would demand a word character next, the opposite of what is
            // wanted. The lookahead instead accepts white space, the end of the text or a
            // character that is neither a word character nor a dot, without consuming it.
            const std::string ending = endsInWordCharacter ? "\\b" : "(?=\\s|$|[^\\w.])";
            made.push_back({abbreviation, asciiLowercased(abbreviation), spoken,
                            std::make_unique<Regex>("\\b" + Regex::escapedPattern(abbreviation) + ending,
                                                    Regex::caseInsensitive)});
        }
        // Longest first, so "vs." is handled before "vs".
        std::stable_sort(made.begin(), made.end(),
                         [](const Row& a, const Row& b) { return a.abbreviation.size() > b.abbreviation.size(); });
        return made;
    }();
    std::string current = text;
    std::string lowered = asciiLowercased(current);
    for (const Row& row : rows) {
        // A cheap search that spares most texts the regular expression. Both sides are lower-cased
        // because the pattern ignores case: "DR. Smith" passes and becomes "Doctor Smith".
        if (lowered.find(row.lowered) == std::string::npos) continue;
        std::string next = row.pattern->replaceAll(current, row.spoken);
        if (next != current) {
            current = std::move(next);
            // The copy must follow the text, or later rows would be tested against words that have
            // been replaced.
            lowered = asciiLowercased(current);
        }
    }
    return current;
}

// Replaces "[word](target)" by its target, so "[NASA](space agency)" becomes "space agency".
// Targets between slashes are phonemes and stay as they are, because assemble reads them later.
std::string resolveInlineAliases(const std::string& text) {
    if (text.find('[') == std::string::npos || text.find("](") == std::string::npos) return text;
    return inlineOverridePattern().rewrite(text, [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::string_view target = UnicodeText::trimWhitespace(match.group(text, 1));
        const auto characters = UnicodeText::characters(target);
        // The length test makes a lone "/" an alias, as it cannot both open and close a phoneme
        // text.
        if (characters.size() >= 2 && characters.front() == "/" && characters.back() == "/") return std::nullopt;
        // keep gets the whole match along with the target, since preprocess relies on no rewrite
        // dropping an anchor.
        return OverrideAnchors::keep(match.text(text), std::string(target));
    });
}

std::optional<InlineOverride> parseInlineOverride(const std::string& text, std::size_t position) {
    // The finder lives for this call alone, so its saved search helps no later call; assemble
    // shares one finder over its whole walk.
    NextClosingParenthesis closing(text);
    return parseInlineAt(text, position, closing);
}


TtsPreprocessingResult assembleResult(const std::string& text) { return assemble(text, nullptr); }

// Merges two lists that must each be ascending by wordIndex. On equal indices the SSML override
// comes first and both are kept: SSML 1, 4 and inline 1, 2 give SSML 1, inline 1, inline 2, SSML
// 4.
std::vector<TtsPhoneticOverride> mergeOverrides(const std::vector<TtsPhoneticOverride>& ssml,
                                                const std::vector<TtsPhoneticOverride>& inlineOverrides) {
    if (ssml.empty()) return inlineOverrides;
    if (inlineOverrides.empty()) return ssml;
    std::vector<TtsPhoneticOverride> merged;
    merged.reserve(ssml.size() + inlineOverrides.size());
    std::size_t s = 0, i = 0;
    while (s < ssml.size() && i < inlineOverrides.size()) {
        if (inlineOverrides[i].wordIndex < ssml[s].wordIndex)
            merged.push_back(inlineOverrides[i++]);
        else
            merged.push_back(ssml[s++]);
    }
    merged.insert(merged.end(), ssml.begin() + static_cast<std::ptrdiff_t>(s), ssml.end());
    merged.insert(merged.end(), inlineOverrides.begin() + static_cast<std::ptrdiff_t>(i), inlineOverrides.end());
    return merged;
}

TtsPreprocessingResult preprocess(const std::string& input) {
    // The anchor is a noncharacter that carries no meaning in text; any in the input would be taken for ours.
    std::string text = OverrideAnchors::removed(input);
    // Curly quotes become ASCII before SSML and the patterns run, so the later steps meet one form
    // of each quote.
    text = replacedLiterally(std::move(text), "\u2018", "'");
    text = replacedLiterally(std::move(text), "\u2019", "'");
    text = replacedLiterally(std::move(text), "\u201C", "\"");
    text = replacedLiterally(std::move(text), "\u201D", "\"");

    // SSML overrides are indexed on the final text: an anchor before each phoneme content travels
    // through the rewrites below, which would otherwise shift the words before it.
    SSMLProcessor::Application application = SSMLProcessor::apply(text);
    const SSMLProcessingResult ssmlIndexed = [&] {
        std::string anchored;
        anchored.reserve(application.text.size() + application.contentStarts.size() * OverrideAnchors::anchor.size());
        std::size_t copied = 0;
        // contentStarts runs from the end of the text to its beginning. Walking it backwards gives
        // rising offsets, without which *start - copied would wrap around.
        for (auto start = application.contentStarts.rbegin(); start != application.contentStarts.rend(); ++start) {
            anchored.append(application.text, copied, *start - copied);
            anchored += OverrideAnchors::anchor;
            copied = *start;
        }
        anchored.append(application.text, copied, std::string::npos);
        return SSMLProcessingResult{std::move(anchored), application.overrides};
    }();
    std::vector<TtsPhoneticOverride> ssmlOverrides = ssmlIndexed.phoneticOverrides; // reverse text order
    text = ssmlIndexed.text;

    // Comes first so that the steps below meet numbers without commas. A new rewrite belongs above
    // the call to assemble, since the word indices are counted there and later changes to the text
    // would shift them.
    text = removeThousandsSeparators(text);
    text = expandRanges(text);
    text = expandCurrency(text);
    text = expandClockTimes(text);
    text = expandDecimals(text);
    for (const UnitTable* table : {&massUnits(), &volumeUnits(), &lengthUnits(), &temperatureUnits(), &timeUnits()})
        text = expandUnits(text, *table);
    text = expandAbbreviations(text);
    text = resolveInlineAliases(text);
    text = expandIntegers(text);

    std::vector<std::int64_t> anchorIndices;
    TtsPreprocessingResult result = assemble(text, &anchorIndices);
    // Anchors stand in text order; the overrides were made in reverse text order.
    const std::size_t n = ssmlOverrides.size();
    if (anchorIndices.size() == n) {
        // Reverses the pairing: with three overrides, the first anchor in the text belongs to
        // ssmlOverrides[2] and the last to ssmlOverrides[0].
        for (std::size_t k = 0; k < n; ++k) ssmlOverrides[n - 1 - k].wordIndex = anchorIndices[k];
    } else {
        // No rewrite drops an anchor; should one ever go missing, the indices on the SSML step's text
        // are the best there is.
        for (std::size_t i = 0; i < n; ++i)
            ssmlOverrides[i].wordIndex = SSMLProcessor::wordIndexBefore(application.text, application.contentStarts[i]);
    }
    // mergeOverrides needs ascending input, and the list is still in reverse text order here.
    std::stable_sort(ssmlOverrides.begin(), ssmlOverrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    result.phoneticOverrides = mergeOverrides(ssmlOverrides, result.phoneticOverrides);
    return result;
}

} // namespace sonexa::TtsTextPreprocessor
