/*
 * Declares the rescorer that corrects a transcript with a custom vocabulary, along with the
 * records passed between its steps. Token timings become WordTiming entries, similar terms become
 * candidates, and each candidate is scored into a CTCMatchResult. Those accepted wait as
 * PendingReplacement until all are known, because overlaps can only be settled together. The
 * outcome is a RescoreOutput with the new text and a record of each replacement. Settings and
 * models sit in one Fields value that the operations only read.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/asr/vocabulary/BKTree.h"
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"
#include "toolkit/asr/vocabulary/CtcTokenizer.h"
#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"
#include "toolkit/shared/ml/ASRResult.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Replaces transcript spans by vocabulary terms when the term's constrained CTC score over the
// span's frames, raised by a boost, beats the score of the words heard.
// Thread rule: an immutable value; every operation may run on any thread, copies concurrently.
class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = true;
        // Terms with more tokens than this get a larger boost. It is used as a divisor, so keep it
        // above zero.
        std::int64_t referenceTokenCount = 3;
        static Config defaultConfig() { return {}; }
        // Longer terms collect more negative log-probability, so their boost grows with log2 of their length.
        float adaptiveCbw(std::int64_t tokenCount, float cbw) const;
    };

    // One word with the time range of its tokens, in the same unit as the token timings.
    struct WordTiming {
        std::string word;
        double startTime = 0.0;
        double endTime = 0.0;
    };

    // One possible replacement, with what is needed to score it and to write it back.
    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        // Scored against the audio; their number also sets the size of the adaptive boost.
        std::vector<std::int64_t> vocabTokens;
        float similarity = 0.0f;
        // Used for ordering and log text, while `spanIndices` decides which words are overwritten.
        // Keep the two in step.
        std::int64_t spanLength = 0;
        // Positions in the word list. The first one receives the replacement text, so list them in
        // spoken order.
        std::vector<std::int64_t> spanIndices;
        double spanStartTime = 0.0;
        double spanEndTime = 0.0;
    };

    // Outcome of one comparison. The other fields may be filled even when `shouldReplace` is
    // false.
    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0.0f;
        // Includes the boost after a full comparison; results that stop early hold the plain score
        // or negative infinity.
        float boostedVocabScore = 0.0f;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        // This value, not the one inside `candidate`, breaks ties between spans of equal length.
        float similarity = 0.0f;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0.0f;
        std::optional<std::string> replacementWord;
        // Holds the boosted score, so it is not directly comparable with an unboosted one.
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    // A normalised spelling of a term with its number of words, which tells how long a heard span
    // to compare it with.
    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct CandidateMatch {
        // Held by value, so a match does not depend on the lifetime of the vocabulary or the tree.
        CustomVocabularyTerm term;
        // Already reduced by the length penalty when the span's words were run together.
        float similarity = 0.0f;
        std::int64_t spanLength = 0;
    };

    // Every field; `create` is the usual way to build one.
    struct Fields {
        CtcKeywordSpotter spotter;
        CustomVocabularyContext vocabulary;
        // May be absent; ctcVsCtcMatch then never replaces anything.
        std::optional<CtcTokenizer> ctcTokenizer;
        bool debugMode = false;
        // Takes effect in the candidate search only when `bkTree` is set as well.
        bool useBKTree = false;
        std::optional<BKTree> bkTree;
        // Upper limit of edits in a tree search; phrases of several words are allowed one more.
        // The full scan ignores it.
        std::int64_t bkTreeMaxDistance = 3;
        Config config;
    };

    // Takes over the fields as given and checks nothing, so a matching tokenizer, vocabulary and
    // tree are up to the caller.
    explicit VocabularyRescorer(Fields fields);
    // Loads the tokenizer from `modelDirectory` (the small CTC model folder when absent); its
    // errors pass through unchanged.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                     Config config = Config::defaultConfig(),
                                     std::optional<std::filesystem::path> modelDirectory = std::nullopt);

    static std::vector<WordTiming> tokenTimingsToWords(const std::vector<TokenTiming>& timings);
    // Apply it to both sides of a comparison; isStopword and the normalised forms rely on its
    // output.
    static std::string normalize(const std::string& text);
    static float similarity(const std::string& a, const std::string& b);
    static bool isStopword(const std::string& word);

    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    std::set<std::string> allNormalizedVocabularyForms() const;
    // (skip, threshold)
    std::pair<bool, float> isStopwordReplacement(const std::string& normalizedWord, std::int64_t spanLength,
                                                 const std::vector<std::string>& spanWords, const std::string& termText,
                                                 float threshold) const;
    // Returns the threshold to use, never lower than the one given; the caller still has to
    // compare the similarity with it.
    float shortSpanAdjustedThreshold(const std::string& normalizedWord, const std::string& termText, float similarity,
                                     float threshold) const;
    CTCMatchResult ctcVsCtcMatch(const CTCMatchCandidate& candidate, const CtcKeywordSpotter::LogProbs& logProbs,
                                 double frameDuration, float cbw, double marginSeconds) const;
    // Takes `pending` by value because it is sorted, while the other three are the caller's own
    // and are updated in place.
    RescoreOutput applyPendingReplacements(std::vector<PendingReplacement> pending, std::vector<WordTiming>& words,
                                           std::set<std::int64_t>& usedIndices,
                                           std::vector<RescoringResult>& results) const;
    // Terms the word (and up to three words after it) may stand for, best first.
    std::vector<CandidateMatch> findVocabularyCandidates(const std::string& word,
                                                         const std::vector<std::string>& followingWords,
                                                         float minSimilarity) const;

    // The term-centric pass, or the word-centric one when `useBKTree` is set. Never fails; without
    // words or frames the transcript comes back unchanged.
    RescoreOutput rescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                          const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                          double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWordCentric(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                     const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreTermCentric(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                     const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;

    // The accessors return references into this object, so they must not outlive it.
    const CtcKeywordSpotter& spotter() const { return fields_.spotter; }
    const CustomVocabularyContext& vocabulary() const { return fields_.vocabulary; }
    const std::optional<CtcTokenizer>& ctcTokenizer() const { return fields_.ctcTokenizer; }
    bool debugMode() const { return fields_.debugMode; }
    bool useBKTree() const { return fields_.useBKTree; }
    const std::optional<BKTree>& bkTree() const { return fields_.bkTree; }
    std::int64_t bkTreeMaxDistance() const { return fields_.bkTreeMaxDistance; }
    const Config& config() const { return fields_.config; }

private:
    // Writes only when `debugMode` is set.
    void debug(const std::string& message) const;

    AppLogger logger_{"VocabularyRescorer"};
    Fields fields_;
};

} // namespace sonexa
