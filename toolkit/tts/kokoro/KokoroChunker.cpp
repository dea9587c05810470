/*
 * Plans how text is cut so that its phoneme tokens fit the model, then has each segment resolved
 * into chunks. chunk joins lines, splits sentences, merges short neighbours, and cuts segments
 * that are still too long at clause marks. Each of these decisions is measured with
 * estimateTokenCount against the budget from segmentBudget. The finished segments go to
 * resolvePhonemes in text order, sharing one word counter and one override cursor, so that order
 * must be kept.
 */
#include "toolkit/tts/kokoro/KokoroChunker.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::KokoroChunker {

namespace {

std::string trimmed(const std::string& text) { return std::string(UnicodeText::trimWhitespace(text)); }

bool isNewline(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' ||
           c == U'\u2029';
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Compared at the position just after a clause mark, so they match when a second mark and a space
// follow it, as in "a,, b".
const std::array<std::u16string, 3> kClauseDelimiters = {u": ", u"; ", u", "};

// A word-level token that holds only punctuation characters is what a lexical-class tagger calls
// punctuation.
bool isPunctuationToken(const icu::UnicodeString& token) {
    // An empty token would pass the loop untested, so it is refused first.
    if (token.isEmpty()) return false;
    for (int32_t i = 0; i < token.length();) {
        const UChar32 c = token.char32At(i);
        if (!u_ispunct(c)) return false;
        // Characters outside the basic plane take two UTF-16 units, so the index moves by the
        // length of the character read.
        i += U16_LENGTH(c);
    }
    return true;
}

bool hasClauseMark(const icu::UnicodeString& token) {
    return token.indexOf(u',') >= 0 || token.indexOf(u';') >= 0 || token.indexOf(u':') >= 0;
}

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("com.sonexa.tts", "KokoroChunker");
    return instance;
}

// The lower bound of 1 keeps the budget usable for tiny capacities. A capacity of 142 gives 127
// with the extra token reserved and 128 without.
std::int64_t segmentBudget(std::int64_t capacity, bool reserveExtraToken) {
    return std::max<std::int64_t>(capacity - 12 - (reserveExtraToken ? 3 : 2), 1);
}

// Merging can stop below the budget: a budget of 300 still merges only up to 242, while 127 stays
// 127.
std::int64_t mergeThreshold(std::int64_t budget) { return std::min<std::int64_t>(std::max<std::int64_t>(budget, 1), 242); }

// Line breaks are removed before sentence splitting because the sentence iterator would end a
// sentence at a paragraph separator such as a line feed. Empty pieces are dropped, so a run of
// breaks becomes one space and breaks at either end vanish: "a\r\n\nb" becomes "a b". Other spaces
// are kept, and text without a break comes back unchanged.
std::string normalizeNewlines(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    bool found = false;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        const char32_t cp = UnicodeText::nextCodePoint(text, position);
        if (isNewline(cp)) {
            found = true;
            if (!current.empty()) pieces.push_back(std::move(current));
            // The string was just moved from, so it is cleared to give it a known state before the
            // next piece.
            current.clear();
        } else {
            current.append(text, start, position - start);
        }
    }
    if (!found) return text;
    if (!current.empty()) pieces.push_back(std::move(current));
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += " ";
        joined += pieces[i];
    }
    return joined;
}

// The iterator counts in UTF-16 units, so ranges are cut from the converted text and turned back
// into UTF-8. That text must outlive the iterator, which reads from it.
std::vector<std::string> splitSentences(const std::string& text) {
    std::vector<std::string> sentences;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createSentenceInstance(icu::Locale::getEnglish(), status));
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(unicode);
        int32_t start = iterator->first();
        for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
            const std::string sentence = trimmed(utf8(icu::UnicodeString(unicode, start, end - start)));
            if (!sentence.empty()) sentences.push_back(sentence);
        }
    }
    // Covers both a failed iterator and blank text, so the result has at least one element; it may
    // be blank, which is why chunk trims again.
    if (sentences.empty()) sentences.push_back(text);
    return sentences;
}

// A known punctuation mark costs 1, and a word costs its tokens plus 1 for the gap when the last
// counted atom was also a word. Words of 3 and 4 tokens, a comma and a word of 2 tokens give 3 + 5
// + 1 + 2 = 11. Atoms that yield no tokens cost nothing and leave the gap state alone. The count
// is exact up to the limit; beyond it, it says only that the limit was passed.
std::int64_t estimateTokenCount(const std::string& text, const LookupSources& sources, std::int64_t limit) {
    std::int64_t count = 0;
    bool afterWord = false;
    // Filled by the lookup with missing words, and dropped here since this is only an estimate.
    std::set<std::string> discarded;
    for (const AtomToken& atom : atomize(text)) {
        if (atom.kind == AtomKind::punctuation) {
            if (!sources.vocabulary.count(atom.text)) continue;
            ++count;
            afterWord = false;
            if (count > limit) break;
            continue;
        }
        const std::string cleaned = cleanWord(atom.text);
        if (cleaned.empty()) continue;
        std::optional<std::vector<std::string>> tokens;
        if (sources.customLexicon)
            if (const auto entry = sources.customLexicon->phonemes(atom.text)) {
                auto filtered = filterToVocabulary(*entry, sources.vocabulary);
                // A custom entry counts only if some of its tokens are in the vocabulary;
                // otherwise the normal lookup decides.
                if (!filtered.empty()) tokens = std::move(filtered);
            }
        if (!tokens) tokens = lookupWordPhonemes(atom.text, cleaned, sources, discarded);
        if (!tokens || tokens->empty()) continue;
        count += static_cast<std::int64_t>(tokens->size()) + (afterWord ? 1 : 0);
        afterWord = true;
        if (count > limit) break;
    }
    return count;
}

// Greedy and in text order. With a threshold of 100, sentences of 40, 50, 30 and 120 tokens, each
// ending in a known mark, give segments of 90, 30 and 120. The estimates stop at the budget, which
// is never below the threshold for budgets of at least 1, so comparing them with the threshold is
// still right.
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, std::int64_t budget,
                                             const LookupSources& sources) {
    const std::int64_t threshold = mergeThreshold(budget);
    std::vector<std::string> segments;
    std::string current;
    bool merged = false;
    auto flush = [&] {
        const std::string text = trimmed(current);
        if (!text.empty()) segments.push_back(text);
        current.clear();
    };
    for (const auto& raw : sentences) {
        const std::string sentence = trimmed(raw);
        if (sentence.empty()) continue;
        if (estimateTokenCount(sentence, sources, budget) > threshold) {
            // What has been gathered comes earlier in the text, so it must go out before the long
            // sentence.
            flush();
            segments.push_back(sentence);
        } else if (current.empty()) {
            current = sentence;
        } else {
            const std::string candidate = joinPiece(current, sentence);
            // The joined text is measured again instead of adding two counts, because joining can
            // add a gap token between words.
            if (estimateTokenCount(candidate, sources, budget) > threshold) {
                flush();
                current = sentence;
            } else {
                current = candidate;
                merged = true;
            }
        }
    }
    flush();
    if (merged)
        logger().debug("Merged short sentences into " + std::to_string(segments.size()) +
                       " segments (threshold=" + std::to_string(threshold) + " tokens)");
    return segments;
}

// Each mark stays with the clause before it: "Wait, stop; go" gives "Wait,", "stop;" and "go". A
// number such as "1,000" is a single word token with digits in it, so its comma does not split it.
std::vector<std::string> splitClauses(const std::string& text) {
    if (text.empty()) return {};
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::vector<std::string> pieces;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
    int32_t splitStart = 0;
    auto append = [&](int32_t from, int32_t to) {
        const std::string piece = trimmed(utf8(icu::UnicodeString(unicode, from, to - from)));
        if (!piece.empty()) pieces.push_back(piece);
    };
    if (U_SUCCESS(status) && words) {
        words->setText(unicode);
        int32_t start = words->first();
        for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
            const icu::UnicodeString token(unicode, start, end - start);
            if (!isPunctuationToken(token) || !hasClauseMark(token)) continue;
            // A delimiter skipped after a doubled mark can carry the split start past this token.
            if (end <= splitStart) continue;
            int32_t splitPoint = end;
            for (const auto& delimiter : kClauseDelimiters) {
                const icu::UnicodeString mark(delimiter.data(), static_cast<int32_t>(delimiter.size()));
                if (unicode.compare(splitPoint, mark.length(), mark) == 0) {
                    splitPoint += mark.length();
                    break;
                }
            }
            append(splitStart, splitPoint);
            splitStart = splitPoint;
        }
    }
    // Takes the text after the last mark, or the whole text when no mark was found or the iterator
    // could not be made.
    if (splitStart < unicode.length()) append(splitStart, unicode.length());
    if (pieces.empty()) pieces.push_back(text);
    return pieces;
}

std::vector<std::string> packPieces(const std::vector<std::string>& pieces, std::int64_t budget,
                                    const LookupSources& sources) {
    std::vector<std::string> segments;
    std::string current;
    auto flush = [&] {
        const std::string text = trimmed(current);
        if (!text.empty()) segments.push_back(text);
        current.clear();
    };
    for (const auto& raw : pieces) {
        const std::string piece = trimmed(raw);
        if (piece.empty()) continue;
        const std::string candidate = current.empty() ? piece : joinPiece(current, piece);
        if (estimateTokenCount(candidate, sources, budget) > budget && !current.empty()) {
            flush();
            current = piece;
            // A piece that is too long even on its own, after a flush, gives up the whole packing.
            // The empty result tells chunk to pass the segment on unsplit.
            if (estimateTokenCount(piece, sources, budget) > budget) return {};
        } else {
            current = candidate;
        }
    }
    flush();
    return segments;
}

std::vector<TextChunk> chunk(const std::string& text, const PhonemeMap& wordToPhonemes,
                             const PhonemeMap& caseSensitiveWordToPhonemes, const TtsCustomLexicon* customLexicon,
                             std::int64_t capacity, bool reserveExtraToken, const Vocabulary& vocabulary,
                             const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                             std::optional<MultilingualG2PLanguage> language) {
    const std::string trimmedText = trimmed(text);
    if (trimmedText.empty()) return {};
    // Holds references to the caller's tables, so it must not outlive this call.
    const LookupSources sources{wordToPhonemes, caseSensitiveWordToPhonemes, customLexicon, vocabulary, language};
    const std::int64_t budget = segmentBudget(capacity, reserveExtraToken);

    std::vector<std::string> sentences;
    for (const auto& sentence : splitSentences(normalizeNewlines(trimmedText))) {
        const std::string kept = trimmed(sentence);
        if (!kept.empty()) sentences.push_back(kept);
    }
    if (sentences.empty()) {
        logger().info("Kokoro chunker produced no segments after refinement");
        return {};
    }
    const auto merged = mergeShortSentences(sentences, budget, sources);
    std::vector<std::string> refined;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // Merged segments are within the threshold and pass at once; only a single long sentence
        // can reach the clause split.
        if (estimateTokenCount(merged[i], sources, budget) <= budget) {
            refined.push_back(merged[i]);
            continue;
        }
        const auto packed = packPieces(splitClauses(merged[i]), budget, sources);
        if (packed.empty()) {
            logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                             "]: no punctuation-based split within capacity; deferring to chunk builder");
            refined.push_back(merged[i]);
        } else {
            refined.insert(refined.end(), packed.begin(), packed.end());
        }
    }

    std::vector<TtsPhoneticOverride> sorted = phoneticOverrides;
    // Stable, so overrides for the same word index keep the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    // Both run on across segments, so override word indexes refer to the whole text and not to one
    // segment.
    std::int64_t wordCounter = 0;
    std::size_t cursor = 0;
    std::vector<TextChunk> chunks;
    for (const auto& segment : refined) {
        auto made = resolvePhonemes(segment, sources, budget, wordCounter, sorted, cursor);
        chunks.insert(chunks.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    }
    // Overrides the cursor never passed were not used; at most five of their words are named to
    // keep the log line short.
    if (cursor < sorted.size()) {
        std::string names;
        for (std::size_t i = cursor; i < std::min(cursor + 5, sorted.size()); ++i) {
            if (i > cursor) names += ", ";
            names += sorted[i].word;
        }
        logger().warning("Unused phonetic overrides for words: " + names);
    }
    return chunks;
}

} // namespace sonexa::KokoroChunker
