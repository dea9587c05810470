/*
 * Fits text to a token limit by splitting it into ever smaller units and then packing the results
 * together again. chunkText starts with sentences, breaks an oversized sentence into clauses and
 * an oversized clause into words, and merges neighbours greedily while they fit. Fit is measured
 * by encoding the joined candidate, not by adding up counts, because joining can change how the
 * text is tokenized. prepareChunkText and maxFrames each work on a single chunk and need no
 * tokenizer.
 */
#include "toolkit/tts/pocket/PocketTtsTextChunking.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <set>

#include "toolkit/tts/common/Regex.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::PocketTtsTextChunking {

namespace {

// Entries are lowercase and carry no period, because endsSentenceAtPeriod removes the period and
// lowercases the word before the lookup; an entry written as "Dr." would never match.
const std::set<std::string>& sentenceAbbreviations() {
    static const std::set<std::string> abbreviations = {
        "dr",  "mr",   "mrs",  "ms",     "prof", "sr",  "jr",  "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ",   "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",     "col",  "maj", "cmdr", "adm", "rev", "sen", "rep"};
    return abbreviations;
}

// An empty character gives 0, so the classifiers below need no check of their own; otherwise the
// first scalar alone decides.
char32_t firstScalar(std::string_view character) {
    std::size_t position = 0;
    return character.empty() ? 0 : UnicodeText::nextCodePoint(character, position);
}

bool isNumericCharacter(std::string_view character) { return UnicodeText::hasNumericType(firstScalar(character)); }
bool isUppercaseCharacter(std::string_view character) { return u_isUUppercase(static_cast<UChar32>(firstScalar(character))); }
bool isLetterCharacter(std::string_view character) { return u_isalpha(static_cast<UChar32>(firstScalar(character))); }

std::string trimmed(std::string_view text) { return std::string(UnicodeText::trimSpacesAndTabs(text)); }

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

// Decides whether the period at `index`, already the last character of `sentence`, closes it. The
// word before the period is examined first: "Dr." is a known abbreviation and "J." a single
// capital, so neither ends a sentence. Then a numeric character right after the period, as in
// "3.14", keeps it open too.
bool endsSentenceAtPeriod(const std::string& sentence, const std::vector<UnicodeText::Span>& characters, std::size_t index,
                          std::string_view text) {
    const auto body = UnicodeText::trimSpacesAndTabs(sentence);
    const auto spans = UnicodeText::characterSpans(body);
    const std::string rest(body.substr(0, spans.empty() ? 0 : spans.back().begin));
    const auto restWords = words(rest);
    const std::string word = restWords.empty() ? rest : restWords.back();
    if (sentenceAbbreviations().contains(UnicodeText::lowercased(word))) return false;
    const auto wordCharacters = UnicodeText::characterSpans(word);
    if (wordCharacters.size() == 1 && isUppercaseCharacter(word)) return false;
    if (index + 1 < characters.size() && isNumericCharacter(characters[index + 1].of(text))) return false;
    return true;
}

} // namespace

// Runs of blanks give no empty entries, since a piece is kept just when end > start. Tabs and line
// breaks don't separate, so they stay inside a word.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto blank = text.find(' ', start);
        const auto end = blank == std::string_view::npos ? text.size() : blank;
        if (end > start) result.emplace_back(text.substr(start, end - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    return result;
}

std::size_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    return text.empty() ? 0 : tokenizer.encode(text).size();
}

std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer, std::size_t maxTokens) {
    const std::string whole(UnicodeText::trimWhitespace(text));
    if (tokenCount(whole, tokenizer) <= maxTokens) return {whole};
    std::vector<std::string> pieces;
    for (const auto& sentence : splitSentences(whole)) {
        if (tokenCount(sentence, tokenizer) > maxTokens) {
            for (auto& piece : splitLongSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
        } else {
            pieces.push_back(sentence);
        }
    }
    std::vector<std::string> chunks;
    std::string current;
    // Greedy packing: with a limit of 50, a piece that would bring the joined text to 53 tokens
    // closes the current chunk and starts the next. A piece over the limit on its own, such as one
    // very long word, still becomes a chunk, so a caller can get one above maxTokens.
    for (const auto& piece : pieces) {
        std::string candidate = current.empty() ? piece : current + " " + piece;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) chunks.push_back(current);
            current = piece;
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) chunks.push_back(current);
    if (chunks.empty()) return {whole};
    return chunks;
}

std::vector<std::string> splitSentences(std::string_view text) {
    std::vector<std::string> sentences;
    const auto characters = UnicodeText::characterSpans(text);
    std::string current;
    auto finish = [&] {
        auto sentence = trimmed(current);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto character = characters[i].of(text);
        current += character;
        if (character == "!" || character == "?")
            finish();
        else if (character == "." && endsSentenceAtPeriod(current, characters, i, text))
            finish();
    }
    // Text after the last terminator has no mark to trigger this, so it is flushed here.
    finish();
    return sentences;
}

// Packs clauses the way chunkText packs pieces, but sends a clause that is too long alone to
// splitByWords. Those word groups go straight to the result and `group` stays empty, so the
// following clause starts afresh; chunkText may still join it to the last word group.
std::vector<std::string> splitLongSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                           std::size_t maxTokens) {
    std::vector<std::string> result;
    std::string group;
    for (const auto& clause : splitClauses(sentence)) {
        std::string candidate = group.empty() ? clause : group + " " + clause;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!group.empty()) result.push_back(group);
            group.clear();
            if (tokenCount(clause, tokenizer) > maxTokens) {
                for (auto& piece : splitByWords(clause, tokenizer, maxTokens)) result.push_back(std::move(piece));
            } else {
                group = clause;
            }
        } else {
            group = std::move(candidate);
        }
    }
    if (!group.empty()) result.push_back(group);
    if (result.empty()) return {std::string(sentence)};
    return result;
}

std::vector<std::string> splitClauses(std::string_view text) {
    std::vector<std::string> clauses;
    const auto characters = UnicodeText::characterSpans(text);
    std::string current;
    auto finish = [&] {
        auto clause = trimmed(current);
        if (!clause.empty()) clauses.push_back(std::move(clause));
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto character = characters[i].of(text);
        current += character;
        if (character == ";" || character == ":") {
            finish();
        } else if (character == ",") {
            // A comma between two numeric characters belongs to the number, so "1,000" stays whole
            // while "one, two" is cut after the comma. The index tests come first to keep i - 1
            // and i + 1 in range.
            const bool inNumber = i > 0 && i + 1 < characters.size() && isNumericCharacter(characters[i - 1].of(text)) &&
                                  isNumericCharacter(characters[i + 1].of(text));
            if (!inNumber) finish();
        }
    }
    finish();
    return clauses;
}

std::vector<std::string> splitByWords(std::string_view clause, const SentencePieceTokenizer& tokenizer,
                                      std::size_t maxTokens) {
    const auto all = words(clause);
    if (all.size() < 2) return {std::string(clause)};
    std::vector<std::string> result;
    std::vector<std::string> group;
    for (const auto& word : all) {
        auto candidate = group;
        candidate.push_back(word);
        // The non-empty test lets an oversized word into an empty group; without it an empty
        // string would be pushed as a piece.
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !group.empty()) {
            result.push_back(joined(group));
            group = {word};
        } else {
            group = std::move(candidate);
        }
    }
    if (!group.empty()) result.push_back(joined(group));
    return result;
}

PreparedChunk prepareChunkText(std::string_view chunk) {
    static const Regex whitespaceRuns("\\s+");
    std::string text(UnicodeText::trimWhitespace(chunk));
    text = whitespaceRuns.replaceAll(text, " ");
    while (!text.empty() && (text.back() == ',' || text.back() == ';' || text.back() == ':')) text.pop_back();
    // Removing a trailing mark can expose a blank, as in "wait ,", so the end is trimmed again
    // before punctuation is added.
    text = trimmed(text);
    const auto characters = UnicodeText::characterSpans(text);
    if (!characters.empty() && isLetterCharacter(characters.front().of(text))) {
        const auto first = characters.front().of(text);
        std::string upper;
        // Uppercasing goes through ICU because the result can be longer than the input: "ß"
        // becomes "SS". The root locale keeps the outcome independent of the machine's language
        // settings.
        icu::UnicodeString::fromUTF8(icu::StringPiece(first.data(), static_cast<int32_t>(first.size())))
            .toUpper(icu::Locale::getRoot())
            .toUTF8String(upper);
        text = upper + text.substr(characters.front().end);
    }
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    // "hello there" arrives here as "Hello there.", two words, and so gets eight leading blanks
    // and 3 extra frames.
    if (words(text).size() > 4) return {text, 1};
    return {std::string(8, ' ') + text, 3};
}

// The cast cuts the fraction: 5 words give 7 × 12.5 = 87.5, hence 87. A blank chunk still gets 25.
int maxFrames(std::string_view chunk) {
    return static_cast<int>((static_cast<double>(words(chunk).size()) + 2.0) * 12.5);
}

} // namespace sonexa::PocketTtsTextChunking
