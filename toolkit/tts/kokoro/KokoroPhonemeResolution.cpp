/*
 * Turns a text segment into chunks of phoneme tokens that fit a token capacity. atomize splits the
 * segment into words and single punctuation characters, and resolvePhonemes finds tokens for each
 * word, trying a phonetic override first, then the custom lexicon, then the general word lookup.
 * ChunkBuilder collects the results and closes a chunk when the next atom would not fit. The word
 * counter and override cursor belong to the caller and carry on from one segment to the next, so
 * segments must be resolved in text order.
 */
#include "toolkit/tts/kokoro/KokoroChunker.h"

#include <algorithm>

#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/common/WordCharacters.h"

namespace sonexa::KokoroChunker {

namespace {

// atomize folds these forms to the ASCII apostrophe, the one cleanWord tests for; unfolded, a word
// spelled with U+2019 such as "don’t" would be cleaned to "dont".
bool isApostrophe(char32_t c) {
    return c == U'\'' || c == U'\u2019' || c == U'\u02BC' || c == U'\u201B' || c == U'\u2035' || c == U'\u2032';
}

// Marks that follow the preceding text without a space when joinPiece rebuilds it; opening
// brackets are absent and so get a space before them.
bool isAttachingPunctuation(char32_t c) {
    switch (c) {
    case U',': case U';': case U':': case U'!': case U'?': case U'.': case U'\u2026': case U'\u2014':
    case U'\u2013': case U'\'': case U'"': case U')': case U']': case U'}': case U'\u201D': case U'\u2019':
        return true;
    default:
        return false;
    }
}

bool isWhiteSpaceCharacter(const std::string& character) {
    const auto points = UnicodeText::codePoints(character);
    return !points.empty() && UnicodeText::isWhiteSpace(points.front());
}

std::string trimmedText(const std::string& text) { return std::string(UnicodeText::trimWhitespace(text)); }

// The chunk being built by one resolvePhonemes call.
struct ChunkBuilder {
    std::vector<TextChunk> finished;
    std::vector<std::string> words, atoms, phonemes;
    // Equals phonemes.size(), separators included; each change to one must be matched in the
    // other, or the capacity checks drift.
    std::int64_t tokenCount = 0;
    // True while the last thing appended was a word, which means the next word needs a " " token
    // in front of it.
    bool afterWord = false;

    // Closes the current chunk and resets the builder for the next; with no phonemes it does
    // nothing, so calling it at the end of a segment is harmless.
    void finish() {
        if (phonemes.empty()) return;
        if (phonemes.back() == " ") {
            phonemes.pop_back();
            --tokenCount;
        }
        std::string text;
        // The text is rebuilt from the atoms that were kept, so words without phonemes and
        // punctuation outside the vocabulary do not appear in it.
        for (const auto& atom : atoms) text = joinPiece(text, atom);
        TextChunk chunk;
        chunk.words = words;
        chunk.atoms = atoms;
        chunk.phonemes = phonemes;
        chunk.text = trimmedText(text);
        finished.push_back(std::move(chunk));
        words.clear();
        atoms.clear();
        phonemes.clear();
        tokenCount = 0;
        afterWord = false;
    }
};

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace

bool isWordCharacter(const std::string& character) {
    const auto points = UnicodeText::codePoints(character);
    if (points.empty()) return false;
    const char32_t first = points.front();
    if (UnicodeText::isAlphabetic(first) || UnicodeText::hasNumericType(first) || isApostrophe(first)) return true;
    // Emoji are judged on the whole character, since one may span several code points, whereas the
    // tests above look only at the first.
    return isEmojiCharacter(character);
}

// Splits on white space and makes each other non-word character an atom of its own: "It’s 5pm!"
// gives the words "It's" and "5pm" and the punctuation "!".
std::vector<AtomToken> atomize(const std::string& text) {
    std::vector<AtomToken> atoms;
    std::string buffer;
    auto flush = [&] {
        if (!buffer.empty()) atoms.push_back({std::move(buffer), AtomKind::word});
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        buffer.clear();
    };
    UnicodeText::forEachCharacter(text, [&](const UnicodeText::Span& span) {
        const std::string character(span.of(text));
        if (isWhiteSpaceCharacter(character)) {
            flush();
        } else if (isWordCharacter(character)) {
            const auto points = UnicodeText::codePoints(character);
            buffer += (points.size() == 1 && isApostrophe(points.front())) ? std::string("'") : character;
        } else {
            flush();
            atoms.push_back({character, AtomKind::punctuation});
        }
        return true;
    });
    flush();
    return atoms;
}

// Builds the lookup form: lowercase letters, marks, decimal digits and ASCII apostrophes. A word
// with none of these, such as "½", yields an empty string.
std::string cleanWord(const std::string& word) {
    const std::string lower = UnicodeText::lowercased(word);
    std::string cleaned;
    std::size_t position = 0;
    while (position < lower.size()) {
        const std::size_t start = position;
        const char32_t cp = UnicodeText::nextCodePoint(lower, position);
        if (UnicodeText::isLetterOrMark(cp) || UnicodeText::isDecimalDigit(cp) || cp == U'\'')
            cleaned.append(lower, start, position - start);
    }
    return cleaned;
}

// Adds one piece with the spacing of running text: "Hello" and "," give "Hello,", and adding
// "world" gives "Hello, world". A blank piece leaves the text unchanged.
std::string joinPiece(const std::string& text, const std::string& piece) {
    const std::string trimmedPiece = trimmedText(piece);
    if (trimmedPiece.empty()) return text;
    if (text.empty()) return trimmedPiece;
    std::size_t position = 0;
    const char32_t first = UnicodeText::nextCodePoint(trimmedPiece, position);
    return isAttachingPunctuation(first) ? text + trimmedPiece : text + " " + trimmedPiece;
}

// Overrides must be sorted by wordIndex, because the cursor only moves forward. Both wordCounter
// and cursor are updated in place for the next call.
std::vector<TextChunk> resolvePhonemes(const std::string& segment, const LookupSources& sources, std::int64_t capacity,
                                       std::int64_t& wordCounter,
                                       const std::vector<TtsPhoneticOverride>& overrides,
                                       std::size_t& cursor) {
    ChunkBuilder builder;
    std::set<std::string> missingWords;
    std::set<std::string> warnedWords;
    for (const AtomToken& atom : atomize(segment)) {
        if (atom.kind == AtomKind::punctuation) {
            // Unknown punctuation is dropped without touching afterWord, so the words on either
            // side of it still get a separator token.
            if (!sources.vocabulary.count(atom.text)) continue;
            if (builder.tokenCount + 1 > capacity && !builder.phonemes.empty()) builder.finish();
            builder.phonemes.push_back(atom.text);
            builder.atoms.push_back(atom.text);
            ++builder.tokenCount;
            builder.afterWord = false;
            continue;
        }
        const std::string& w = atom.text;
        const std::string c = cleanWord(w);
        if (c.empty()) {
            // A word that cleans to nothing still counts, which keeps later override indexes
            // aligned with the words.
            ++wordCounter;
            continue;
        }
        std::optional<std::vector<std::string>> tokens;
        while (cursor < overrides.size()) {
            const TtsPhoneticOverride& o = overrides[cursor];
            if (o.wordIndex < wordCounter) {
                logger().warning("Skipping stale phonetic override for word: " + o.word + " (index " +
                                 std::to_string(o.wordIndex) + ")");
                ++cursor;
                continue;
            }
            // This override belongs to a later word, so the cursor stays on it.
            if (o.wordIndex > wordCounter) break;
            auto candidate = filterToVocabulary(o.tokens, sources.vocabulary);
            // The fallbacks run in order: the tokens as given, the same tokens split against the
            // vocabulary, then the scalar tokens.
            if (candidate.empty()) candidate = TtsTextPreprocessor::tokenizePhonemes(o.tokens, sources.vocabulary);
            if (candidate.empty() && !o.scalarTokens.empty())
                candidate = TtsTextPreprocessor::tokenizePhonemes(o.scalarTokens, sources.vocabulary);
            // The override is used up whether or not it gave tokens; a second one for the same
            // index is skipped as stale at a later word.
            ++cursor;
            if (!candidate.empty()) {
                tokens = std::move(candidate);
            } else {
                logger().warning("Phonetic override for word index " + std::to_string(wordCounter) + " (word: " +
                                 o.word + ") produced no valid tokens; falling back to lexicon");
            }
            break;
        }
        if (!tokens && sources.customLexicon) {
            // The custom lexicon is asked for the word as written, not its cleaned lowercase form.
            if (const auto entry = sources.customLexicon->phonemes(w)) {
                auto filtered = filterToVocabulary(*entry, sources.vocabulary);
                if (!filtered.empty()) {
                    tokens = std::move(filtered);
                } else if (warnedWords.insert(w).second) {
                    std::vector<std::string> invalid;
                    for (const auto& token : *entry)
                        if (!sources.vocabulary.count(token) && invalid.size() < 12) invalid.push_back(token);
                    if (!invalid.empty())
                        logger().warning("Custom lexicon entry for '" + w + "' has no tokens in Kokoro vocabulary " +
                                         "(first invalid: " + joined(invalid, " ") + "). " +
                                         "Ensure your custom phonemes match the Kokoro vocabulary.");
                    else
                        logger().warning("Custom lexicon entry for '" + w + "' produced no usable phoneme tokens.");
                }
            }
        }
        if (!tokens) tokens = lookupWordPhonemes(w, c, sources, missingWords);
        if (tokens && !tokens->empty()) {
            const auto n = static_cast<std::int64_t>(tokens->size());
            // The separator counts toward the limit: with capacity 10, 7 tokens held after a word
            // and 3 to add, 7 + 3 + 1 = 11 closes the chunk. The new chunk then starts with the 3
            // tokens and no separator, as finish() clears afterWord. A word is never split, so one
            // longer than the capacity gets an over-long chunk.
            if (builder.tokenCount + n + (builder.afterWord ? 1 : 0) > capacity && !builder.phonemes.empty())
                builder.finish();
            if (builder.afterWord) {
                builder.phonemes.push_back(" ");
                ++builder.tokenCount;
            }
            builder.phonemes.insert(builder.phonemes.end(), tokens->begin(), tokens->end());
            builder.tokenCount += n;
            builder.words.push_back(w);
            builder.atoms.push_back(w);
            builder.afterWord = true;
        }
        // Words without phonemes are counted too, since override indexes refer to positions among
        // all words.
        ++wordCounter;
    }
    builder.finish();
    if (!missingWords.empty()) {
        // std::set orders UTF-8 bytewise, which is code-point order.
        logger().warning("Missing phoneme entries for: " +
                         joined(std::vector<std::string>(missingWords.begin(), missingWords.end()), ", "));
    }
    // A member of a local object is not moved implicitly on return, so the explicit move avoids
    // copying the chunks.
    return std::move(builder.finished);
}

} // namespace sonexa::KokoroChunker
