#pragma once

#include <string>
#include <vector>

#include "toolkit/tts/magpie/MagpieTypes.h"

// Cuts text into pieces the Magpie decoder handles well: sentences, then clauses, then connector words,
// then word groups. Sizes are estimated code frames: ceil(factor x user-perceived characters).
// Thread rule: pure functions.
namespace sonexa {

struct MagpieTextChunk {
    std::string text;
    int estimatedCodes = 0;
    int pauseAfterMs = 0;
    bool operator==(const MagpieTextChunk&) const = default;
};

namespace MagpieChunker {

inline constexpr int maxChunkCodes = 220;
inline constexpr int shortChunkCodes = 30;
inline constexpr int sentencePauseMs = 250;
inline constexpr int clausePauseMs = 80;
inline constexpr int defaultPauseMs = 100;
inline constexpr int firstChunkMaxCodes = 50;
// Two sentences that are both not short merge only up to this sum.
inline constexpr int mergeLongSentencesCodes = 165;

double codesPerCharacter(MagpieLanguage language);
int estimate(const std::string& text, double factor);

std::vector<MagpieTextChunk> chunk(const std::string& text, MagpieLanguage language);
std::vector<MagpieTextChunk> chunkForStreaming(const std::string& text, MagpieLanguage language, int firstChunkBudget);

std::vector<std::string> splitSentences(const std::string& text, MagpieLanguage language);
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, MagpieLanguage language);
std::vector<MagpieTextChunk> chunkSentence(const std::string& text, MagpieLanguage language);
int pauseAfterMs(const std::string& text);
std::vector<std::string> splitAtConnector(const std::string& text, const std::vector<std::string>& connectors);
std::vector<std::string> splitAtWords(const std::string& text, double factor);
std::vector<std::string> splitClauses(const std::string& text);

extern const std::vector<std::string> connectors;

} // namespace MagpieChunker
} // namespace sonexa
