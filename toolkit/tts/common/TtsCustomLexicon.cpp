/*
 * Turns "word=phonemes" text into three lookup maps and answers word queries from the strictest
 * map to the loosest. A file is read, checked as UTF-8, cut into lines and parsed into entries;
 * the constructor then derives the lower-case and normalized maps from them. Lookups fold their
 * query with the same functions that built the maps, so a change to the folding must reach both
 * sides. Merging builds a new lexicon and leaves both sources as they were.
 */
#include "toolkit/tts/common/TtsCustomLexicon.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

namespace {

// Six code points that normalizedKey writes as the ASCII apostrophe, so that "don't" is one key
// whichever of them was typed.
const std::array<char32_t, 6>& lexiconApostrophes() {
    static constexpr std::array<char32_t, 6> apostrophes{U'\u0027', U'\u2019', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};
    return apostrophes;
}

bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Lines cut at every newline character, except that CR LF ends one line, not two.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t at = position;
        const char32_t c = UnicodeText::nextCodePoint(text, position);
        if (!isNewline(c)) continue;
        out.push_back(text.substr(start, at - start));
        if (c == 0x0D && position < text.size() && text[position] == '\n') ++position;
        start = position;
    }
    // What follows the last newline is a line even when empty, so "a\n" gives "a" and "". parse
    // skips blank lines, so the extra one does no harm there.
    out.push_back(text.substr(start));
    return out;
}

struct Candidate {
    std::string key;
    // Points into entries_, which the constructor no longer changes once the groups are being
    // filled.
    const std::vector<std::string>* phonemes;
    bool isCanonical;
};

// Chooses among words that fold to one key, without depending on the unordered map's iteration
// order. A word already spelled like the key wins; otherwise the smallest by bytes does. With
// "NASA" and "Nasa" the choice is "NASA", since "A" sorts before "a"; adding "nasa" makes that one
// win. The group must not be empty, or best stays null.
const std::vector<std::string>& pickCandidate(const std::vector<Candidate>& candidates) {
    const bool anyCanonical = std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.isCanonical; });
    const Candidate* best = nullptr;
    for (const Candidate& candidate : candidates) {
        if (anyCanonical && !candidate.isCanonical) continue;
        // Keys are composed already, so byte order is code point order.
        if (!best || candidate.key < best->key) best = &candidate;
    }
    return *best->phonemes;
}

[[noreturn]] void fail(std::size_t line, const std::string& message) {
    throw TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(line) + ": " + message);
}

} // namespace

TtsCustomLexicon::TtsCustomLexicon(const Entries& entries) {
    for (const auto& [word, tokens] : entries) entries_[UnicodeText::nfc(word)] = tokens;
    std::unordered_map<std::string, std::vector<Candidate>> lowercaseGroups;
    std::unordered_map<std::string, std::vector<Candidate>> normalizedGroups;
    for (const auto& [word, tokens] : entries_) {
        const std::string lower = UnicodeText::nfc(UnicodeText::lowercased(word));
        lowercaseGroups[lower].push_back({word, &tokens, word == lower});
        const std::string normalized = normalizedKey(word);
        // A word made of punctuation alone has an empty key. Indexing it would make unrelated
        // symbols share one pronunciation.
        if (!normalized.empty()) normalizedGroups[normalized].push_back({word, &tokens, word == normalized});
    }
    for (const auto& [key, group] : lowercaseGroups) lowercaseEntries_[key] = pickCandidate(group);
    for (const auto& [key, group] : normalizedGroups) normalizedEntries_[key] = pickCandidate(group);
}

// Lower-cases the word, folds the apostrophe variants and drops whatever is not a letter, mark,
// decimal digit or apostrophe: "U.S." becomes "us". The closing composition is needed because
// dropping characters can bring a letter and a combining mark together.
std::string TtsCustomLexicon::normalizedKey(const std::string& word) {
    const std::string lower = UnicodeText::lowercased(word);
    std::string key;
    const auto& apostrophes = lexiconApostrophes();
    for (const auto& character : UnicodeText::characters(lower)) {
        const auto points = UnicodeText::codePoints(character);
        if (points.size() == 1 && std::find(apostrophes.begin(), apostrophes.end(), points[0]) != apostrophes.end()) {
            key.push_back('\'');
            continue;
        }
        for (const char32_t c : points)
            if (UnicodeText::isLetterOrMark(c) || UnicodeText::isDecimalDigit(c) || c == U'\'') UnicodeText::appendCodePoint(key, c);
    }
    return UnicodeText::nfc(key);
}

// Gives one token per user-perceived character, so a letter and its combining marks stay together.
// A run of white space becomes a single " ", written only once another character follows: "a  b "
// gives "a", " ", "b".
std::vector<std::string> TtsCustomLexicon::splitPhonemes(const std::string& phonemeText) {
    std::vector<std::string> tokens;
    const std::string_view trimmed = UnicodeText::trimSpacesAndTabs(phonemeText);
    bool pendingSpace = false;
    for (const auto& character : UnicodeText::characters(trimmed)) {
        std::size_t position = 0;
        if (UnicodeText::isWhiteSpace(UnicodeText::nextCodePoint(character, position))) {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace && !tokens.empty()) tokens.emplace_back(" ");
        pendingSpace = false;
        tokens.push_back(character);
    }
    return tokens;
}

TtsCustomLexicon TtsCustomLexicon::parse(const std::string& text) {
    Entries entries;
    std::size_t number = 0;
    for (const std::string_view rawLine : lines(text)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the file.
        ++number;
        const std::string_view line = UnicodeText::trimSpacesAndTabs(rawLine);
        if (line.empty() || line.front() == '#') continue;
        // The first "=" separates, so "a=b=c" gives the word "a" and the phonemes "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) fail(number, "missing '=' separator");
        const std::string word(UnicodeText::trimSpacesAndTabs(line.substr(0, equals)));
        const std::string phonemeText(UnicodeText::trimSpacesAndTabs(line.substr(equals + 1)));
        if (word.empty()) fail(number, "empty word");
        if (phonemeText.empty()) fail(number, "empty phonemes for '" + word + "'");
        std::vector<std::string> tokens = splitPhonemes(phonemeText);
        // Reached when the phonemes consist of white space other than spaces and tabs, which the
        // trimming above leaves in place.
        if (tokens.empty()) fail(number, "no valid phonemes for '" + word + "'");
        // A later line for the same word replaces the earlier one.
        entries[UnicodeText::nfc(word)] = std::move(tokens);
    }
    return TtsCustomLexicon(entries);
}

TtsCustomLexicon TtsCustomLexicon::initContentsOf(const std::filesystem::path& file) {
    // Binary mode keeps the bytes as stored; the line cutting deals with CR LF itself.
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw std::filesystem::filesystem_error("cannot read lexicon file", file,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad())
        throw std::filesystem::filesystem_error("cannot read lexicon file", file, std::make_error_code(std::errc::io_error));
    if (!UnicodeText::isValidUtf8(text))
        throw std::filesystem::filesystem_error("lexicon file is not UTF-8 text", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    return parse(text);
}

// With "NASA" as the one entry, "nasa" is found by its lower-case form and "N.A.S.A." by its
// normalized key. An exact entry wins over both folded forms.
std::optional<std::vector<std::string>> TtsCustomLexicon::phonemes(const std::string& word) const {
    const std::string composed = UnicodeText::nfc(word);
    if (const auto found = entries_.find(composed); found != entries_.end()) return found->second;
    if (const auto found = lowercaseEntries_.find(UnicodeText::nfc(UnicodeText::lowercased(composed)));
        found != lowercaseEntries_.end())
        return found->second;
    const std::string key = normalizedKey(composed);
    if (!key.empty())
        if (const auto found = normalizedEntries_.find(key); found != normalizedEntries_.end()) return found->second;
    return std::nullopt;
}

// Going through the constructor rebuilds the folded maps over the union. If this lexicon has
// "NASA" and the other "nasa", a query for "Nasa" now gives the other's phonemes.
TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    Entries combined = entries_;
    for (const auto& [word, tokens] : other.entries_) combined[word] = tokens;
    return TtsCustomLexicon(combined);
}

} // namespace sonexa
