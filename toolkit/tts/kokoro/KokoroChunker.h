#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/MultilingualG2PLanguage.h"
#include "toolkit/tts/common/TtsCustomLexicon.h"
#include "toolkit/tts/common/TtsPhoneticOverride.h"
#include "toolkit/tts/kokoro/TextChunk.h"

namespace sonexa {

// The Kokoro text front end: sentences, merged and split to a token budget, then words resolved to
// phoneme tokens (override, custom lexicon, lexicon, suffix rules, grapheme-to-phoneme model, spelled
// numbers, letter names) and packed into chunks that fit the budget.
// Thread rule: stateless; the tables are made once and only read. Only the grapheme-to-phoneme
// models' errors are thrown.
namespace KokoroChunker {

using PhonemeMap = std::unordered_map<std::string, std::vector<std::string>>;
using Vocabulary = std::unordered_set<std::string>;

// The lexicon maps, the custom lexicon, the vocabulary and the language every lookup needs.
struct LookupSources {
    const PhonemeMap& wordToPhonemes;
    const PhonemeMap& caseSensitiveWordToPhonemes;
    const TtsCustomLexicon* customLexicon = nullptr;
    const Vocabulary& vocabulary;
    std::optional<MultilingualG2PLanguage> language;
};

enum class AtomKind { word, punctuation };
struct AtomToken {
    std::string text;
    AtomKind kind = AtomKind::word;
    bool operator==(const AtomToken&) const = default;
};

const AppLogger& logger();

std::vector<TextChunk> chunk(const std::string& text, const PhonemeMap& wordToPhonemes,
                             const PhonemeMap& caseSensitiveWordToPhonemes, const TtsCustomLexicon* customLexicon,
                             std::int64_t capacity, bool reserveExtraToken, const Vocabulary& vocabulary,
                             const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                             std::optional<MultilingualG2PLanguage> language);

// max(capacity - 12 - (reserve ? 3 : 2), 1).
std::int64_t segmentBudget(std::int64_t capacity, bool reserveExtraToken);
// The budget clamped to 1 ... 242.
std::int64_t mergeThreshold(std::int64_t budget);

// Planning.
std::string normalizeNewlines(const std::string& text);
std::vector<std::string> splitSentences(const std::string& text);
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, std::int64_t budget,
                                             const LookupSources& sources);
std::vector<std::string> splitClauses(const std::string& text);
std::vector<std::string> packPieces(const std::vector<std::string>& pieces, std::int64_t budget,
                                    const LookupSources& sources);
// Counts as resolvePhonemes would, stopping once the count passes the limit.
std::int64_t estimateTokenCount(const std::string& text, const LookupSources& sources, std::int64_t limit);

// Atoms and text rules.
std::vector<AtomToken> atomize(const std::string& text);
bool isWordCharacter(const std::string& character);
std::string cleanWord(const std::string& word);
std::string joinPiece(const std::string& text, const std::string& piece);

// One segment into chunks; the word counter and override cursor run across segments.
std::vector<TextChunk> resolvePhonemes(const std::string& segment, const LookupSources& sources, std::int64_t capacity,
                                       std::int64_t& wordCounter,
                                       const std::vector<TtsPhoneticOverride>& sortedOverrides,
                                       std::size_t& overrideCursor);

// Word lookup.
std::optional<std::vector<std::string>> lookupWordPhonemes(const std::string& word, const std::string& cleaned,
                                                           const LookupSources& sources,
                                                           std::set<std::string>& missingWords);
std::vector<std::string> filterToVocabulary(const std::vector<std::string>& tokens, const Vocabulary& vocabulary);
std::optional<std::vector<std::string>> lookupPlural(const std::string& cleaned, const PhonemeMap& wordToPhonemes,
                                                     const Vocabulary& vocabulary);
std::optional<std::vector<std::string>> lookupPastTense(const std::string& cleaned, const PhonemeMap& wordToPhonemes,
                                                        const Vocabulary& vocabulary);
std::optional<std::vector<std::string>> lookupIng(const std::string& cleaned, const PhonemeMap& wordToPhonemes,
                                                  const Vocabulary& vocabulary);
std::vector<std::string> pluralSuffixPhonemes(std::vector<std::string> tokens);
std::vector<std::string> pastSuffixPhonemes(std::vector<std::string> tokens);
std::vector<std::string> ingSuffixPhonemes(std::vector<std::string> tokens);
std::optional<std::vector<std::string>> spellNumber(const std::string& cleaned);
const std::unordered_map<std::string, std::vector<std::string>>& letterNames();

} // namespace KokoroChunker
} // namespace sonexa
