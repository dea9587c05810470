/*
 * Looks for spans of transcribed words that may be misheard vocabulary terms and tests each
 * against its term in a CTC comparison on the log probabilities. One pass starts from the words
 * and asks for similar terms, the other starts from the terms and scans the words. In both, cheap
 * text checks come first and the acoustic comparison last. Spans that win are collected as pending
 * replacements with their word indices and handed over in one call at the end, so the word list
 * stays unchanged while the scan relies on its indices and times.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "toolkit/asr/vocabulary/VocabularyRescorer.h"
#include "toolkit/asr/vocabulary/VocabularyText.h"

namespace sonexa {

namespace {

// Spans of several words are easier to match by chance, so they never pass below this.
constexpr float multiWordSimilarityFloor = 0.55f;
// A following word this close to the term already is the term: no compound is formed over it.
constexpr float compoundBlockSimilarity = 0.9f;

std::string fixed(double value, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// to_chars without a precision writes the fewest digits that read back to the same value. The
// added ".0" keeps whole numbers recognisable as floating point: 3 becomes "3.0", while "0.5" and
// "1e+20" stay.
template <typename T>
std::string shortest(T value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Indexes unchecked, so from + count must not exceed words.size(); both passes bound their span
// before the call.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

// CTC ids win as soon as they are set, even if their list is empty: that gives null and does not
// fall back to tokenIds(). Null makes the passes leave the term out, as there is nothing to score.
const std::vector<std::int64_t>* usableTokens(const CustomVocabularyTerm& term) {
    const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    return ids && !ids->empty() ? &*ids : nullptr;
}

bool hasForm(const std::vector<VocabularyRescorer::NormalizedForm>& forms, const std::string& text) {
    return std::any_of(forms.begin(), forms.end(), [&](const auto& form) { return form.normalized == text; });
}

} // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescore(const std::string& transcript,
                                                              const std::vector<TokenTiming>& tokenTimings,
                                                              const CtcKeywordSpotter::LogProbs& logProbs,
                                                              double frameDuration, float cbw, double marginSeconds,
                                                              float minSimilarity) const {
    return fields_.useBKTree
               ? rescoreWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity)
               : rescoreTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
}

// Lets findVocabularyCandidates propose terms for spans beginning at each word, then filters by
// length, tokens, bounds, identity, other terms and similarity before paying for the CTC
// comparison.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    std::vector<WordTiming> words = tokenTimingsToWords(tokenTimings);
    if (words.empty() || logProbs.empty()) return {transcript, {}, false};
    if (fields_.debugMode) {
        debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        debug("Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()) +
              ", Vocab: " + std::to_string(fields_.vocabulary.terms.size()));
        debug("Frame duration: " + fixed(frameDuration, "%.3f") + "s");
        debug("CBW: " + shortest(cbw) + ", Margin: " + shortest(marginSeconds) + "s, MinSimilarity: " +
              shortest(minSimilarity));
        debug(std::string("Mode: ") + (fields_.useBKTree ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    }
    // A caller can raise the bar for spans of several words but not lower it: minSimilarity 0.5
    // gives 0.55, while 0.7 stays 0.7.
    const float multiWordMinimum = std::max(minSimilarity, multiWordSimilarityFloor);
    const std::set<std::string> formSet = allNormalizedVocabularyForms();
    std::vector<std::string> normWords, rawWords;
    for (const WordTiming& word : words) {
        normWords.push_back(normalize(word.word));
        rawWords.push_back(word.word);
    }
    std::vector<PendingReplacement> pending;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (normWords[i].empty()) continue;
        std::vector<std::string> following;
        // Offers at most three following words and stops at the first one that normalizes to
        // nothing, so the offered words are always adjacent. For i = 5 it looks at 6, 7 and 8.
        for (std::size_t k = i + 1; k < words.size() && k <= i + 3 && !normWords[k].empty(); ++k)
            following.push_back(normWords[k]);
        const std::vector<CandidateMatch> candidates = findVocabularyCandidates(normWords[i], following, minSimilarity);
        if (!candidates.empty() && fields_.debugMode) {
            std::string listed;
            for (std::size_t c = 0; c < std::min<std::size_t>(5, candidates.size()); ++c)
                listed += (c ? ", " : "") + candidates[c].term.text() + "(sim=" + fixed(candidates[c].similarity, "%.2f") +
                          ", span=" + std::to_string(candidates[c].spanLength) + ")";
            debug("  '" + words[i].word + "' -> " + std::to_string(candidates.size()) + " candidates: " + listed);
        }
        for (const CandidateMatch& match : candidates) {
            const CustomVocabularyTerm& term = match.term;
            if (VocabularyText::characterCount(term.text()) < fields_.vocabulary.minTermLength) continue;
            const std::vector<std::int64_t>* tokens = usableTokens(term);
            if (!tokens) continue;
            const auto k = static_cast<std::size_t>(match.spanLength);
            // A span past the last word is dropped, because the code below reads words[i + k - 1].
            if (k < 1 || i + k > words.size()) continue;
            const std::string phrase = joined(rawWords, i, k);
            const std::string normalizedPhrase = joined(normWords, i, k);
            // The words already read as the term, so there is nothing to replace. Only the term's
            // own text counts here: a phrase equal to another of its forms goes on and can still
            // be replaced by the term.
            if (normalizedPhrase == normalize(term.text())) continue;
            // A phrase that is itself a form of a different term is taken as heard correctly. The
            // second test lets through a form that both terms share.
            if (formSet.count(normalizedPhrase) && !hasForm(normalizedForms(term), normalizedPhrase)) {
                debug("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
                continue;
            }
            float threshold = k == 1 ? shortSpanAdjustedThreshold(normWords[i], term.text(), match.similarity, minSimilarity)
                                     : multiWordMinimum;
            const std::vector<std::string> spanWords =
                k == 1 ? std::vector<std::string>{} : std::vector<std::string>(normWords.begin() + i, normWords.begin() + i + k);
            // The stopword check can reject the pair outright or hand back the threshold to use
            // from here on, so the similarity must be tested after it.
            const auto [skip, raised] =
                isStopwordReplacement(normWords[i], match.spanLength, spanWords, term.text(), threshold);
            if (skip) continue;
            threshold = raised;
            // Written as a negated >= so that a NaN similarity is rejected too; a plain < would
            // let it pass.
            if (!(match.similarity >= threshold)) continue;
            CTCMatchCandidate candidate{phrase, term.text(), *tokens, match.similarity, match.spanLength, {},
                                        words[i].startTime, words[i + k - 1].endTime};
            for (std::size_t p = i; p < i + k; ++p) candidate.spanIndices.push_back(static_cast<std::int64_t>(p));
            CTCMatchResult result = ctcVsCtcMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), match.similarity});
        }
    }
    // Several pending entries may cover the same word, as nothing in the loop rules that out. Both
    // containers start empty for each call, so no state carries over between transcripts.
    std::set<std::int64_t> used;
    std::vector<RescoringResult> results;
    return applyPendingReplacements(std::move(pending), words, used, results);
}

// Handles each term in two sweeps: multi-word forms against spans of joined words, then one-word
// forms against single words and against two or three neighbours run together. One term can add
// pending entries from both.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    std::vector<WordTiming> words = tokenTimingsToWords(tokenTimings);
    if (words.empty() || logProbs.empty()) return {transcript, {}, false};
    if (fields_.debugMode) {
        debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        debug("Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()));
        debug("Frame duration: " + fixed(frameDuration, "%.3f") + "s");
        debug("CBW: " + shortest(cbw) + ", Margin: " + shortest(marginSeconds) + "s, MinSimilarity: " +
              shortest(minSimilarity));
    }
    const float multiWordMinimum = std::max(minSimilarity, multiWordSimilarityFloor);
    const std::set<std::string> formSet = allNormalizedVocabularyForms();
    std::vector<std::string> normWords, rawWords;
    for (const WordTiming& word : words) {
        normWords.push_back(normalize(word.word));
        rawWords.push_back(word.word);
    }
    std::vector<PendingReplacement> pending;
    auto compare = [&](const std::string& phrase, const CustomVocabularyTerm& term, const std::vector<std::int64_t>& tokens,
                       float similarity, std::size_t start, std::size_t span) {
        CTCMatchCandidate candidate{phrase, term.text(), tokens, similarity, static_cast<std::int64_t>(span), {},
                                    words[start].startTime, words[start + span - 1].endTime};
        for (std::size_t p = start; p < start + span; ++p) candidate.spanIndices.push_back(static_cast<std::int64_t>(p));
        CTCMatchResult result = ctcVsCtcMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
    };

    for (const CustomVocabularyTerm& term : fields_.vocabulary.terms) {
        const std::int64_t termLength = VocabularyText::characterCount(term.text());
        if (termLength < fields_.vocabulary.minTermLength) {
            debug("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
                  std::to_string(fields_.vocabulary.minTermLength) + " chars)");
            continue;
        }
        const std::vector<std::int64_t>* tokens = usableTokens(term);
        if (!tokens) continue;
        const std::vector<NormalizedForm> forms = normalizedForms(term);
        if (forms.empty()) continue;
        const std::string normTerm = normalize(term.text());
        std::vector<const NormalizedForm*> multiForms, singleForms;
        for (const NormalizedForm& form : forms) (form.wordCount >= 2 ? multiForms : singleForms).push_back(&form);
        auto isOtherTerm = [&](const std::string& text) { return formSet.count(text) && !hasForm(forms, text); };

        if (!multiForms.empty()) {
            std::int64_t smallest = multiForms.front()->wordCount, largest = smallest;
            for (const NormalizedForm* form : multiForms) {
                smallest = std::min(smallest, form->wordCount);
                largest = std::max(largest, form->wordCount);
            }
            // Spans go from the smallest form, at least two words, to one word more than the
            // largest, at most four. Two-word forms give spans of 2 and 3; a lone five-word form
            // gives low 5 and high 4, so the loop does not run for it.
            const std::int64_t low = std::max<std::int64_t>(2, smallest);
            const std::int64_t high = std::min<std::int64_t>(4, largest + 1);
            for (std::int64_t k = low; k <= high && k <= static_cast<std::int64_t>(words.size()); ++k) {
                const auto span = static_cast<std::size_t>(k);
                for (std::size_t p = 0; p + span <= words.size(); ++p) {
                    const std::string phrase = joined(rawWords, p, span);
                    // Normalizes the joined phrase as a whole, whereas the word-centric pass joins
                    // words that were normalized one by one.
                    const std::string np = normalize(phrase);
                    if (np.empty()) continue;
                    float best = 0.0f;
                    for (const NormalizedForm* form : multiForms) best = std::max(best, similarity(np, form->normalized));
                    if (np == normTerm) continue;
                    if (isOtherTerm(np)) {
                        debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
                        continue;
                    }
                    // Meeting this minimum leads straight to the CTC comparison; the stopword and
                    // short-span checks belong to the single-form sweep below.
                    if (!(best >= multiWordMinimum)) continue;
                    compare(phrase, term, *tokens, best, p, span);
                }
            }
        }

        if (singleForms.empty()) continue;
        auto bestAgainstSingles = [&](const std::string& text) {
            float best = 0.0f;
            for (const NormalizedForm* form : singleForms) best = std::max(best, similarity(text, form->normalized));
            return best;
        };
        for (std::size_t z = 0; z < words.size(); ++z) {
            const std::string& nw = normWords[z];
            if (nw.empty() || nw == normTerm) continue;
            if (isOtherTerm(nw)) {
                debug("  Skipping '" + term.text() + "': word '" + words[z].word + "' matches another vocab term");
                continue;
            }
            float best = bestAgainstSingles(nw);
            std::size_t span = 1;
            const std::string* next = z + 1 < words.size() ? &normWords[z + 1] : nullptr;
            const std::string* third = z + 2 < words.size() ? &normWords[z + 2] : nullptr;
            // Tries this word and the next run together, for a term heard in two pieces: "key" and
            // "board" are compared as "keyboard". If the next word alone already scores 0.9 or
            // more, the pair is not tried, because the span would swallow a word that is the term
            // itself.
            if (next && !next->empty() && termLength >= 4 && !(bestAgainstSingles(*next) >= compoundBlockSimilarity)) {
                const std::string compound = nw + *next;
                for (const NormalizedForm* form : singleForms) {
                    const float s = similarity(compound, form->normalized);
                    // Strictly greater, so on a tie the shorter span stays and no extra word is
                    // taken in.
                    if (s > best) {
                        best = s;
                        span = 2;
                    }
                }
            }
            // Three pieces are tried only for terms of eight characters or more. best still holds
            // the result for one or two words, so the longer span has to beat both.
            if (next && third && !next->empty() && !third->empty() && termLength >= 8 &&
                !(bestAgainstSingles(*next) >= compoundBlockSimilarity) &&
                !(bestAgainstSingles(*third) >= compoundBlockSimilarity)) {
                const std::string compound = nw + *next + *third;
                for (const NormalizedForm* form : singleForms) {
                    const float s = similarity(compound, form->normalized);
                    if (s > best) {
                        best = s;
                        span = 3;
                    }
                }
            }
            float threshold = span == 1 ? shortSpanAdjustedThreshold(nw, term.text(), best, minSimilarity) : multiWordMinimum;
            const std::vector<std::string> spanWords =
                span == 1 ? std::vector<std::string>{}
                          : std::vector<std::string>(normWords.begin() + z, normWords.begin() + z + span);
            const auto [skip, raised] =
                isStopwordReplacement(nw, static_cast<std::int64_t>(span), spanWords, term.text(), threshold);
            if (skip) continue;
            threshold = raised;
            if (!(best >= threshold)) continue;
            // Similarity was measured on the words run together, but the phrase passed on is the
            // original words with spaces between them.
            compare(span == 1 ? words[z].word : joined(rawWords, z, span), term, *tokens, best, z, span);
        }
    }
    std::set<std::int64_t> used;
    std::vector<RescoringResult> results;
    return applyPendingReplacements(std::move(pending), words, used, results);
}

} // namespace sonexa
