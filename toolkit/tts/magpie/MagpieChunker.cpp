/*
 * Turns text into chunks that carry an estimated code count and a pause. chunk splits the trimmed
 * text into sentences with ICU and merges small neighbours, and chunkSentence then cuts what is
 * over 220 codes at clauses, at a connector and at words, moving to the next step while some piece
 * is still too long. chunkForStreaming first cuts a small head off a long first sentence and sends
 * the remainder through chunk. Sizes rest on the language's factor, so the steps of one call must
 * use the same one.
 */
#include "toolkit/tts/magpie/MagpieChunker.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::MagpieChunker {

// The spaces on both sides keep " or " from matching inside "order". Entries must be lower case,
// because splitAtConnector compares them with lower-cased text.
const std::vector<std::string> connectors{" and ",   " but ",      " or ",  " because ", " however ",
                                          " therefore ", " so ", " while ", " although ", " though "};

namespace {

std::string trimmed(const std::string& text) { return std::string(UnicodeText::trimWhitespace(text)); }

int characterCount(const std::string& text) { return int(UnicodeText::characterSpans(text).size()); }

std::string lastCharacter(const std::string& text) {
    auto spans = UnicodeText::characterSpans(text);
    return spans.empty() ? std::string() : std::string(spans.back().of(text));
}

bool isOneOf(const std::string& character, std::initializer_list<const char*> set) {
    for (const char* item : set)
        if (character == item) return true;
    return false;
}

// The two dashes end a clause as well, but pauseAfterMs does not list them, so a piece that ends
// in a dash gets the default pause.
bool isClauseSplit(const std::string& character) {
    return isOneOf(character, {",", ";", ":", "\u2014", "\u2013", "\uFF0C", "\uFF1B", "\uFF1A"});
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += " ";
        out += parts[i];
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::string current;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        if (UnicodeText::isWhiteSpace(UnicodeText::nextCodePoint(text, position))) {
            if (!current.empty()) result.push_back(std::move(current));
            // A moved-from string has an unspecified value, so this call is what makes the next
            // word start empty.
            current.clear();
        } else {
            current.append(text, start, position - start);
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

// The extra character pays for the space that joins the word to its neighbour. Each word is
// rounded up by itself, so a sum of costs is not below the estimate of the joined words: "the"
// costs ceil(2.3 x 4) = 10.
int wordCost(const std::string& word, double factor) {
    return int(std::ceil(factor * double(characterCount(word) + 1)));
}

const char* localeOf(MagpieLanguage language) {
    switch (language) {
    case MagpieLanguage::english: return "en";
    case MagpieLanguage::spanish: return "es";
    case MagpieLanguage::german: return "de";
    case MagpieLanguage::french: return "fr";
    case MagpieLanguage::italian: return "it";
    case MagpieLanguage::vietnamese: return "vi";
    case MagpieLanguage::mandarin: return "zh_Hans";
    case MagpieLanguage::hindi: return "hi";
    }
    return "en";
}

std::vector<MagpieTextChunk> toChunks(const std::vector<std::string>& pieces, double factor) {
    std::vector<MagpieTextChunk> out;
    for (const auto& piece : pieces) out.push_back({piece, estimate(piece, factor), pauseAfterMs(piece)});
    return out;
}

} // namespace

// Under the 220-code limit these factors leave room for 95 characters at 2.3, 73 at 3.0 and 31 at
// 7.0. Languages without a case of their own use 2.3.
double codesPerCharacter(MagpieLanguage language) {
    switch (language) {
    case MagpieLanguage::vietnamese: return 3.0;
    case MagpieLanguage::mandarin:
    case MagpieLanguage::hindi: return 7.0;
    default: return 2.3;
    }
}

int estimate(const std::string& text, double factor) {
    return int(std::ceil(factor * double(characterCount(text))));
}

std::vector<std::string> splitSentences(const std::string& text, MagpieLanguage language) {
    std::vector<std::string> sentences;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createSentenceInstance(icu::Locale(localeOf(language)), status));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (U_FAILURE(status) || !iterator) {
        // Without a segmenter the whole text is one sentence: nothing is lost.
        std::string whole = trimmed(text);
        if (!whole.empty()) sentences.push_back(whole);
        return sentences;
    }
    iterator->setText(unicode);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        std::string sentence;
        // ICU boundaries are UTF-16 offsets, so the piece must be cut from the UnicodeString; the
        // same numbers would hit wrong places in the UTF-8 text.
        unicode.tempSubStringBetween(start, end).toUTF8String(sentence);
        sentence = trimmed(sentence);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
    return sentences;
}

std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
    const double factor = codesPerCharacter(language);
    std::vector<std::string> out;
    for (const auto& sentence : sentences) {
        if (out.empty()) {
            out.push_back(sentence);
            continue;
        }
        const int current = estimate(sentence, factor);
        // This measures the last output piece as grown so far, not the last input sentence, so a
        // run of short sentences keeps collecting in one piece.
        const int previous = estimate(out.back(), factor);
        const int sum = current + previous;
        // When either side is under 30 codes the limit is 220, otherwise it is 165. So 20 then 190
        // merge at 210, and 100 then 25 merge at 125, but 100 then 70 stay apart because 170 is
        // over 165.
        const bool merge = previous < shortChunkCodes
                               ? sum <= maxChunkCodes
                               : sum <= maxChunkCodes && (current < shortChunkCodes || sum <= mergeLongSentencesCodes);
        if (merge)
            out.back() += " " + sentence;
        else
            out.push_back(sentence);
    }
    return out;
}

// The pause depends on the last character alone, so callers pass trimmed text: a trailing space
// would hide the full stop and give the default. Empty text also gets the default.
int pauseAfterMs(const std::string& text) {
    const std::string last = lastCharacter(text);
    if (isOneOf(last, {".", "?", "!", "\u3002", "\uFF1F", "\uFF01"})) return sentencePauseMs;
    if (isOneOf(last, {",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A"})) return clausePauseMs;
    return defaultPauseMs;
}

std::vector<std::string> splitClauses(const std::string& text) {
    std::vector<std::string> clauses;
    std::string buffer;
    for (const auto& span : UnicodeText::characterSpans(text)) {
        const std::string character(span.of(text));
        // The separator stays at the end of its clause, where pauseAfterMs later finds it: "a, b"
        // gives "a," and "b".
        buffer += character;
        if (isClauseSplit(character)) {
            std::string clause = trimmed(buffer);
            if (!clause.empty()) clauses.push_back(std::move(clause));
            buffer.clear();
        }
    }
    std::string rest = trimmed(buffer);
    if (!rest.empty()) clauses.push_back(std::move(rest));
    return clauses;
}

// Cuts the text at most once, at the connector hit nearest its middle. The halves may still be too
// long, which is why chunkSentence measures them again.
std::vector<std::string> splitAtConnector(const std::string& text, const std::vector<std::string>& connectorList) {
    // Search a lower-cased copy character by character so that offsets map back onto the text's own
    // characters even where lower-casing changes byte lengths.
    const auto spans = UnicodeText::characterSpans(text);
    std::vector<std::string> lowered;
    lowered.reserve(spans.size());
    for (const auto& span : spans) lowered.push_back(UnicodeText::lowercased(span.of(text)));
    const int total = int(spans.size());

    int bestStart = -1, bestImbalance = 0;
    for (const auto& connector : connectorList) {
        const auto parts = UnicodeText::characters(connector);
        const int length = int(parts.size());
        // An empty connector would match at each position and advance by 0, so the loop below
        // would never end.
        if (length == 0) continue;
        for (int i = 0; i + length <= total;) {
            bool hit = true;
            for (int j = 0; j < length && hit; ++j) hit = lowered[std::size_t(i + j)] == parts[std::size_t(j)];
            if (!hit) {
                ++i;
                continue;
            }
            // The imbalance is the difference between the characters before and after the hit. In
            // a text of 40, a five-character hit at 10 leaves 10 and 25, so 15; one at 20 leaves
            // 20 and 15, so 5, and wins. On a tie the hit found first stays, which makes the order
            // of the connector list matter.
            const int imbalance = std::abs(i - (total - i - length));
            if (bestStart < 0 || imbalance < bestImbalance) {
                bestStart = i;
                bestImbalance = imbalance;
            }
            i += length;
        }
    }
    // Without a hit the text comes back as one untouched piece, left for splitAtWords.
    if (bestStart < 0) return {text};
    // The connector's words open the second part, so every word is still spoken, in order.
    const std::size_t cut = spans[std::size_t(bestStart)].begin;
    std::vector<std::string> pieces;
    for (std::string part : {trimmed(text.substr(0, cut)), trimmed(text.substr(cut))})
        if (!part.empty()) pieces.push_back(std::move(part));
    return pieces;
}

std::vector<std::string> splitAtWords(const std::string& text, double factor) {
    const auto list = words(text);
    if (list.empty()) return {text};
    std::vector<std::string> pieces;
    std::string current;
    int running = 0;
    for (const auto& word : list) {
        const int cost = wordCost(word, factor);
        // Fills each piece as far as the limit allows. English words of four characters cost 12
        // each, so 18 of them reach 216 and the next would make 228 and opens a new piece. The
        // empty check keeps a single word over the limit whole instead of pushing an empty piece
        // before it.
        if (running + cost > maxChunkCodes && !current.empty()) {
            pieces.push_back(trimmed(current));
            current.clear();
            running = 0;
        }
        if (!current.empty()) current += " ";
        current += word;
        running += cost;
    }
    if (!trimmed(current).empty()) pieces.push_back(trimmed(current));
    // Joins a short last piece to the one before it if both fit. After the 18 words above, "to"
    // costs 7 and opens a piece because 223 is over 220. Measured as text the two pieces are 205
    // and 5, so their sum of 210 lets them join.
    if (pieces.size() >= 2) {
        const int last = estimate(pieces.back(), factor);
        const int before = estimate(pieces[pieces.size() - 2], factor);
        if (last < shortChunkCodes && last + before <= maxChunkCodes) {
            pieces[pieces.size() - 2] += " " + pieces.back();
            pieces.pop_back();
        }
    }
    return pieces;
}

std::vector<MagpieTextChunk> chunkSentence(const std::string& text, MagpieLanguage language) {
    const double factor = codesPerCharacter(language);
    if (estimate(text, factor) <= maxChunkCodes) return {{text, estimate(text, factor), pauseAfterMs(text)}};

    auto clauses = splitClauses(text);
    if (clauses.empty()) return {};
    auto fits = [&](const std::vector<std::string>& pieces) {
        for (const auto& piece : pieces)
            if (estimate(piece, factor) > maxChunkCodes) return false;
        return true;
    };
    // Clauses are not joined again: a sentence over the limit with five clauses that fit becomes
    // five chunks.
    if (fits(clauses)) return toChunks(clauses, factor);

    // Just the clauses over the limit go on to the connector step; the others are copied across in
    // place, which keeps the text in order.
    std::vector<std::string> pieces;
    for (const auto& clause : clauses) {
        if (estimate(clause, factor) <= maxChunkCodes) {
            pieces.push_back(clause);
            continue;
        }
        for (auto& piece : splitAtConnector(clause, connectors)) pieces.push_back(std::move(piece));
    }
    if (fits(pieces)) return toChunks(pieces, factor);

    std::vector<std::string> finalPieces;
    for (const auto& piece : pieces) {
        if (estimate(piece, factor) <= maxChunkCodes) {
            finalPieces.push_back(piece);
            continue;
        }
        for (auto& part : splitAtWords(piece, factor)) finalPieces.push_back(std::move(part));
    }
    // There is no further fit test, since splitAtWords is the last step and may return a single
    // long word as it is.
    return toChunks(finalPieces, factor);
}

std::vector<MagpieTextChunk> chunk(const std::string& text, MagpieLanguage language) {
    const std::string whole = trimmed(text);
    if (whole.empty()) return {};
    // Sentences are merged before they are measured for splitting, so a piece given to
    // chunkSentence can hold several of them.
    const auto sentences = splitSentences(whole, language);
    std::vector<MagpieTextChunk> chunks;
    for (const auto& piece : mergeShortSentences(sentences, language))
        for (auto& c : chunkSentence(piece, language)) chunks.push_back(std::move(c));
    return chunks;
}

std::vector<MagpieTextChunk> chunkForStreaming(const std::string& text, MagpieLanguage language,
                                               int firstChunkBudget) {
    const std::string whole = trimmed(text);
    if (whole.empty()) return {};
    const auto sentences = splitSentences(whole, language);
    if (sentences.empty()) return {};
    const double factor = codesPerCharacter(language);
    const std::string& first = sentences.front();
    // A first sentence within the budget takes the plain path, merging included.
    if (estimate(first, factor) <= firstChunkBudget) return chunk(whole, language);

    // Takes units from the start while their sum stays within the budget; the first is always taken.
    auto cut = [&](const std::vector<std::string>& units, auto cost) -> std::pair<std::string, std::string> {
        int sum = 0;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const int c = cost(units[i]);
            // With a budget of 50 and unit costs of 20, 25 and 15, the sum reaches 45 and the
            // third unit would make 60, so the head is the first two units and the tail is the
            // third.
            if (i > 0 && sum + c > firstChunkBudget) return {join(units, 0, i), join(units, i, units.size())};
            sum += c;
        }
        // An empty pair means that no cut was found. After the clause attempt it sends the caller
        // on to words, and after the word attempt to plain chunking.
        return {};
    };
    std::pair<std::string, std::string> headTail;
    const auto clauses = splitClauses(first);
    if (clauses.size() >= 2) headTail = cut(clauses, [&](const std::string& s) { return estimate(s, factor); });
    if (headTail.first.empty()) {
        const auto list = words(first);
        if (list.size() >= 2) headTail = cut(list, [&](const std::string& s) { return wordCost(s, factor); });
    }
    if (headTail.first.empty() || headTail.second.empty()) return chunk(whole, language);

    // The tail of the first sentence is joined with the later sentences and segmented afresh, so
    // it can merge with what follows it.
    std::vector<std::string> rest{headTail.second};
    rest.insert(rest.end(), sentences.begin() + 1, sentences.end());
    // The head breaks off inside a sentence, so it gets the clause pause whatever its last
    // character is.
    std::vector<MagpieTextChunk> chunks{{headTail.first, estimate(headTail.first, factor), clausePauseMs}};
    for (auto& c : chunk(join(rest, 0, rest.size()), language)) chunks.push_back(std::move(c));
    return chunks;
}

} // namespace sonexa::MagpieChunker
