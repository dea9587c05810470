/*
 * Holds the building blocks for replacing misheard words by vocabulary terms: turning tokens into
 * timed words, normalising text, adjusting similarity thresholds, comparing acoustic scores and
 * writing the accepted replacements back. A candidate passes from text similarity, tightened for
 * stopwords and short words, to ctcVsCtcMatch, which scores the term and the heard phrase over the
 * same frames. Winners are collected as pending replacements, and applyPendingReplacements settles
 * overlaps through a shared set of used word indices. The methods do not change the rescorer
 * itself; changing state travels through the caller's word list, index set and result list.
 */
#include "toolkit/asr/vocabulary/VocabularyRescorer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "platform/foundation/Utf8.h"
#include "toolkit/asr/vocabulary/ContextBiasingConstants.h"
#include "toolkit/asr/vocabulary/VocabularyText.h"
#include "toolkit/shared/text/StringUtils.h"

namespace sonexa {

namespace {

// A token begins a new word when it starts with this character or with a plain space.
const std::string wordMarker = "\u2581";

// snprintf cuts the text to the buffer, so a huge value is shortened in the log and cannot overrun
// it.
std::string fixed2(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Shortest text that reads back as the same float, with ".0" on whole numbers (3.0, 0.52).
std::string shortest(float value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // Infinity and NaN are left without a suffix, and so is exponent form such as 1e+20.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Runs of spaces and spaces at the ends yield no empty pieces, so the size of the result is a true
// word count.
std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (c == ' ') {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before it is
            // filled again.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::string joinedWithSpaces(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

// Whitespace that breaks a line is excluded, so trimming with this test leaves line breaks at the
// ends in place.
bool isHorizontalSpace(char32_t c) {
    return c == U'\t' || (VocabularyText::isWhitespaceOrNewline(c) && c != U'\n' && c != U'\v' && c != U'\f' &&
                          c != U'\r' && c != U'\u0085' && c != U'\u2028' && c != U'\u2029');
}

// Works on scalars rather than bytes so that a multi-byte space is removed whole. Text made only
// of such spaces becomes empty.
std::string trimmedHorizontally(const std::string& text) {
    std::u32string scalars = platform::utf8::toScalars(text);
    std::size_t start = 0, end = scalars.size();
    while (start < end && isHorizontalSpace(scalars[start])) ++start;
    while (end > start && isHorizontalSpace(scalars[end - 1])) --end;
    return platform::utf8::fromScalars(std::u32string_view(scalars).substr(start, end - start));
}

bool startsWord(const std::string& token) { return token.rfind(wordMarker, 0) == 0 || token.rfind(' ', 0) == 0; }

// Call only when startsWord is true: without the marker the first byte is dropped, whatever it is.
// The marker takes several bytes in UTF-8, hence the cut by its size.
std::string withoutWordStart(const std::string& token) {
    return token.rfind(wordMarker, 0) == 0 ? token.substr(wordMarker.size()) : token.substr(1);
}

std::int64_t characterCount(const std::string& text) { return VocabularyText::characterCount(text); }

// Truncates toward zero, kept well inside the 64-bit range so that a frame plus a margin cannot overflow.
std::int64_t frameIndex(double value) {
    // Two values of 4.0e18 add up to 8.0e18, still below the 64-bit maximum of about 9.2e18.
    // Infinity is clamped too, but NaN would pass through, so callers must check their inputs
    // first.
    constexpr double limit = 4.0e18;
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), -limit, limit));
}

} // namespace

// With a reference of 3, a term of 6 tokens gets 1 + 0.3 x log2(2) = 1.3 times `cbw`, and one of
// 12 tokens gets 1.6 times. Terms at or below the reference keep the plain boost, so it is never
// lowered for short terms.
float VocabularyRescorer::Config::adaptiveCbw(std::int64_t tokenCount, float cbw) const {
    if (!useAdaptiveThresholds || referenceTokenCount >= tokenCount) return cbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return (std::log2(ratio) * 0.3f + 1.0f) * cbw;
}

VocabularyRescorer::VocabularyRescorer(Fields fields) : fields_(std::move(fields)) {}

// The default folder is looked up only when none is given. The result starts with debug output off
// and no BK-tree, so candidates come from the full scan.
VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config, std::optional<std::filesystem::path> modelDirectory) {
    const std::filesystem::path folder = modelDirectory ? *modelDirectory : CtcTokenizer::defaultModelDirectory();
    CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    // The values are matched to Fields by position, so a member added or moved there must be
    // followed here.
    return VocabularyRescorer(Fields{std::move(spotter), std::move(vocabulary), std::move(tokenizer), false, false,
                                     std::nullopt, 3, config});
}

// The flag is tested after the caller has built the message, so costly messages need their own
// check around them.
void VocabularyRescorer::debug(const std::string& message) const {
    if (fields_.debugMode) logger_.debug(message);
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::tokenTimingsToWords(
    const std::vector<TokenTiming>& timings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0.0, end = 0.0;
    auto flush = [&] {
        if (current.empty()) return;
        std::string word = trimmedHorizontally(current);
        if (!word.empty()) words.push_back({std::move(word), start, end});
    };
    for (const TokenTiming& timing : timings) {
        const std::string& token = timing.token;
        // Skipped before any time is touched, so blanks and padding neither split a word nor
        // stretch its end.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        if (startsWord(token)) {
            // flush does not reset the collected state; the three assignments after it do.
            flush();
            // A token that is only a marker leaves this empty. The next piece then opens the word
            // below and brings its own start time.
            current = withoutWordStart(token);
            start = timing.startTime;
            end = timing.endTime;
        } else if (!current.empty()) {
            current += token;
            end = timing.endTime;
        } else {
            current = token;
            start = timing.startTime;
            end = timing.endTime;
        }
    }
    // No word start follows the last word, so it would be lost without this call.
    flush();
    return words;
}

// Brings heard words and terms to one comparable form: lower case, single spaces, and only
// letters, digits, apostrophes and hyphens. "Hello,  World!" becomes "hello world". Text of
// punctuation alone becomes empty, which callers in this class skip.
std::string VocabularyRescorer::normalize(const std::string& text) {
    std::string out;
    bool lastWasSeparator = false;
    for (char32_t c : platform::utf8::toScalars(VocabularyText::lowercased(text))) {
        // Only tab, newline and space separate words. Leading ones are ignored because `out` is
        // still empty, and a run adds a single space.
        if (c == U'\t' || c == U'\n' || c == U' ') {
            if (!out.empty() && !lastWasSeparator) {
                out += ' ';
                lastWasSeparator = true;
            }
            continue;
        }
        std::string scalar;
        platform::utf8::appendScalar(scalar, c);
        // A dropped character leaves `lastWasSeparator` as it is, so in "a & b" the second space
        // is still seen as part of the run and the result is "a b". Inside a word it joins the
        // parts: "r&d" becomes "rd".
        if (c == U'\'' || c == U'-' || VocabularyText::isAlphanumeric(c)) {
            out += scalar;
            lastWasSeparator = false;
        }
    }
    // Removes the single space that trailing separators may have left.
    return VocabularyText::trimmed(out);
}

// Edit distance over the longer length, ignoring case: "kitten" and "sitting" differ by 3 edits in
// 7 characters, so about 0.57. Two empty texts count as equal, which also avoids dividing by zero.
float VocabularyRescorer::similarity(const std::string& a, const std::string& b) {
    const auto left = StringUtils::characters(VocabularyText::lowercased(a));
    const auto right = StringUtils::characters(VocabularyText::lowercased(b));
    const std::size_t longest = std::max(left.size(), right.size());
    if (longest == 0) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(left, right);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

// The lookup is exact and the list is lower case, so pass a normalised word. The set is built once
// on first use, which C++ guarantees to be thread-safe.
bool VocabularyRescorer::isStopword(const std::string& word) {
    static const std::unordered_set<std::string> stopwords = {
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
        "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know",
        "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them",
        "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what", "which",
        "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there", "very",
        "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
    return stopwords.count(word) > 0;
}

// The term's own text comes first, then its aliases, and that order is kept. Forms that normalise
// to the same text are listed once, at their first place.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<std::string> texts{term.text()};
    // Entries that share the same lower-cased text pool their aliases, so a term listed twice is
    // found under the aliases of both.
    for (const CustomVocabularyTerm& other : fields_.vocabulary.terms) {
        if (other.textLowercased() == term.textLowercased() && other.aliases())
            texts.insert(texts.end(), other.aliases()->begin(), other.aliases()->end());
    }
    // Needed for a term that is not in the vocabulary itself; for one that is, the repeats are
    // dropped by `seen`.
    if (term.aliases()) texts.insert(texts.end(), term.aliases()->begin(), term.aliases()->end());
    std::vector<NormalizedForm> forms;
    std::set<std::string> seen;
    for (const std::string& text : texts) {
        std::string normalized = normalize(text);
        if (normalized.empty() || !seen.insert(normalized).second) continue;
        // Count the words before the next line moves the string away.
        const auto words = static_cast<std::int64_t>(splitAtSpaces(normalized).size());
        forms.push_back({std::move(normalized), words});
    }
    return forms;
}

// Joins the normalised texts and aliases of all terms, without empty forms or duplicates, so that
// a caller can test whether a heard form is already a vocabulary form.
std::set<std::string> VocabularyRescorer::allNormalizedVocabularyForms() const {
    std::set<std::string> forms;
    for (const CustomVocabularyTerm& term : fields_.vocabulary.terms) {
        if (std::string n = normalize(term.text()); !n.empty()) forms.insert(std::move(n));
        if (!term.aliases()) continue;
        for (const std::string& alias : *term.aliases())
            if (std::string n = normalize(alias); !n.empty()) forms.insert(std::move(n));
    }
    return forms;
}

// A single stopword is never replaced, since common words easily resemble short terms. A longer
// span is never skipped, only held to a stricter threshold, because a real phrase may contain a
// stopword.
std::pair<bool, float> VocabularyRescorer::isStopwordReplacement(const std::string& normalizedWord,
                                                                 std::int64_t spanLength,
                                                                 const std::vector<std::string>& spanWords,
                                                                 const std::string& termText, float threshold) const {
    if (spanLength == 1) {
        if (isStopword(normalizedWord)) {
            debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + termText + "'");
            return {true, threshold};
        }
        return {false, threshold};
    }
    for (const std::string& word : spanWords) {
        if (!isStopword(word)) continue;
        // max means the threshold can rise but never fall below what the caller asked for. One
        // stopword is enough, so the loop ends here.
        const float raised = std::max(threshold, ContextBiasingConstants::stopwordSpanMinSimilarity);
        debug("    [STOPWORD] span '" + joinedWithSpaces(spanWords) + "' contains stopword, raising threshold to " +
              fixed2(raised));
        return {false, raised};
    }
    return {false, threshold};
}

// Guards against short words matching much longer terms. A word of 3 characters against a term of
// 10 has a ratio of 0.3; the threshold rises only if that is below the limit and the word has at
// most 4 characters.
float VocabularyRescorer::shortSpanAdjustedThreshold(const std::string& normalizedWord, const std::string& termText,
                                                     float similarity, float threshold) const {
    const std::int64_t wordLength = characterCount(normalizedWord);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(characterCount(termText));
    // Written as a negated comparison so that NaN, from an empty word and an empty term, also
    // leaves the threshold unchanged.
    if (!(ratio < ContextBiasingConstants::shortSpanLengthRatio) || wordLength > 4) return threshold;
    const float raised = std::max(threshold, ContextBiasingConstants::shortSpanMinSimilarity);
    // Logged only when the match would have passed before. The returned threshold does not depend
    // on `similarity`.
    if (similarity >= threshold)
        debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + fixed2(ratio) + "), raising threshold to " +
              fixed2(raised));
    return raised;
}

// Decides on sound rather than spelling: the term and the heard phrase are scored over the same
// frames, and the term gets a boost. The result is filled in even when the heard words stay, so
// callers must look at `shouldReplace`.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::ctcVsCtcMatch(const CTCMatchCandidate& candidate,
                                                                     const CtcKeywordSpotter::LogProbs& logProbs,
                                                                     double frameDuration, float cbw,
                                                                     double marginSeconds) const {
    const float negativeInfinity = -std::numeric_limits<float>::infinity();
    // Without a usable time base no frame window can be told, so nothing may be replaced.
    if (!(frameDuration > 0.0) || !std::isfinite(frameDuration) || !std::isfinite(marginSeconds) ||
        !std::isfinite(candidate.spanStartTime) || !std::isfinite(candidate.spanEndTime)) {
        return {false, negativeInfinity, negativeInfinity, candidate.vocabTerm, "Invalid frame timing"};
    }
    // With frames of 0.08 s, a span from 1.0 to 1.5 s and a margin of 0.5 s give frames 12 and 18
    // and a margin of 6, so the window runs from 6 to 24.
    const std::int64_t marginFrames = frameIndex(marginSeconds / frameDuration);
    const std::int64_t startFrame = frameIndex(candidate.spanStartTime / frameDuration);
    const std::int64_t endFrame = frameIndex(candidate.spanEndTime / frameDuration);
    // The margin may reach past either end of the audio, so the window is cut to the frames that
    // exist.
    const std::int64_t windowStart = std::max<std::int64_t>(0, startFrame - marginFrames);
    const std::int64_t windowEnd = std::min(static_cast<std::int64_t>(logProbs.size()), endFrame + marginFrames);
    const CtcKeywordSpotter& spotter = fields_.spotter;
    // Scored before the tokenizer checks so that their early results can still report it; in those
    // results it carries no boost.
    const float vocabScore = spotter.scoreTokensInWindow(logProbs, candidate.vocabTokens, windowStart, windowEnd).score;

    if (!fields_.ctcTokenizer) {
        debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return {false, negativeInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    }
    const std::vector<std::int64_t> originalTokens = fields_.ctcTokenizer->encode(candidate.originalPhrase);
    // Without tokens the heard phrase has no score to compare, so the words are kept.
    if (originalTokens.empty()) {
        debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return {false, negativeInfinity, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = spotter.scoreTokensInWindow(logProbs, originalTokens, windowStart, windowEnd).score;
    const auto tokenCount = static_cast<std::int64_t>(candidate.vocabTokens.size());
    const float boost = fields_.config.adaptiveCbw(tokenCount, cbw);
    const float boosted = vocabScore + boost;
    // The comparison is strict, so a tie keeps the heard words. With -5.0 for the phrase, -7.5 for
    // the term and a boost of 3.0, the term reaches -4.5 and wins.
    const bool shouldReplace = originalScore < boosted;

    // The check here saves building these strings when debugging is off.
    if (fields_.debugMode) {
        debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
              "' vs '" + candidate.vocabTerm + "' (sim=" + fixed2(candidate.similarity) +
              ", span=" + std::to_string(candidate.spanLength) + ")");
        debug("    TDT span: [" + fixed2(candidate.spanStartTime) + "-" + fixed2(candidate.spanEndTime) + "s]");
        debug("    CTC('" + candidate.originalPhrase + "'): " + fixed2(originalScore));
        const std::string boostText = fields_.config.useAdaptiveThresholds
                                          ? "adaptive=" + fixed2(boost) + " (base=" + shortest(cbw) +
                                                ", tokens=" + std::to_string(tokenCount) + ")"
                                          : fixed2(cbw);
        debug("    CTC('" + candidate.vocabTerm + "'): " + fixed2(vocabScore) + " + cbw=" + boostText + " = " +
              fixed2(boosted));
        debug(std::string("    -> ") + (shouldReplace ? "REPLACE (vocab > original)" : "KEEP (vocab <= original)"));
    }

    // A capitalised first word (sentence start, name) carries over to a term written in lower case.
    std::string replacement = candidate.vocabTerm;
    const std::vector<std::string> phraseWords = splitAtSpaces(candidate.originalPhrase);
    const std::string firstWord = phraseWords.empty() ? candidate.originalPhrase : phraseWords.front();
    const std::u32string firstScalars = platform::utf8::toScalars(firstWord);
    const std::u32string termScalars = platform::utf8::toScalars(candidate.vocabTerm);
    // A term that already starts with a capital, a digit or a sign is left as the vocabulary
    // writes it.
    if (!firstScalars.empty() && !termScalars.empty() && VocabularyText::isUppercase(firstScalars.front()) &&
        VocabularyText::isLowercase(termScalars.front())) {
        const std::vector<std::string> termCharacters = StringUtils::characters(candidate.vocabTerm);
        // Only the first character changes and the rest is copied, so inner capitals survive:
        // "Keybord" heard for "keyboard" gives "Keyboard".
        replacement = VocabularyText::uppercased(termCharacters.front());
        for (std::size_t i = 1; i < termCharacters.size(); ++i) replacement += termCharacters[i];
    }
    const std::string reason = std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") +
                               ": '" + candidate.vocabTerm + "'=" + fixed2(boosted) + " > '" +
                               candidate.originalPhrase + "'=" + fixed2(originalScore);
    return {shouldReplace, originalScore, boosted, std::move(replacement), reason};
}

// Applies the pending replacements to `words` and rebuilds the text. `shouldReplace` is not tested
// here, so pass only candidates that won. `usedIndices` and `results` may already hold entries
// from earlier work: used words stay protected, and old results count towards `wasModified`.
VocabularyRescorer::RescoreOutput VocabularyRescorer::applyPendingReplacements(
    std::vector<PendingReplacement> pending, std::vector<WordTiming>& words, std::set<std::int64_t>& usedIndices,
    std::vector<RescoringResult>& results) const {
    // The shorter span wins an overlap; among equal spans the closer written form.
    std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& l, const PendingReplacement& r) {
        // A pending span of one word is placed before one of two words that covers it, and the
        // later one is then refused.
        if (l.candidate.spanLength != r.candidate.spanLength) return l.candidate.spanLength < r.candidate.spanLength;
        return l.similarity > r.similarity;
    });
    for (const PendingReplacement& replacement : pending) {
        const auto& indices = replacement.candidate.spanIndices;
        // One bad index rejects the whole replacement before anything is written, so a span is
        // never half replaced.
        const bool valid = !indices.empty() && std::all_of(indices.begin(), indices.end(), [&](std::int64_t i) {
            return i >= 0 && i < static_cast<std::int64_t>(words.size());
        });
        if (!valid) continue;
        // Each word can be replaced once; sharing a single index with an accepted span is enough
        // to be dropped.
        if (std::any_of(indices.begin(), indices.end(), [&](std::int64_t i) { return usedIndices.count(i) > 0; }))
            continue;
        for (std::size_t k = 0; k < indices.size(); ++k) {
            // The whole replacement goes into the first word of the span and the others are
            // emptied. Erasing them instead would shift the indices that later replacements rely
            // on. The times of the entries are not changed.
            words[static_cast<std::size_t>(indices[k])].word = k == 0 ? replacement.result.replacement : "";
            usedIndices.insert(indices[k]);
        }
        results.push_back({replacement.candidate.originalPhrase, replacement.result.originalScore,
                           replacement.result.replacement, replacement.result.boostedVocabScore, true,
                           replacement.result.reason});
    }
    // Emptied words are left out, otherwise the joined text would contain double spaces.
    std::vector<std::string> kept;
    for (const WordTiming& word : words)
        if (!word.word.empty()) kept.push_back(word.word);
    RescoreOutput output{joinedWithSpaces(kept), results, !results.empty()};
    debug("Final: " + output.text);
    debug("Replacements: " + std::to_string(results.size()));
    debug("===========================================");
    return output;
}

} // namespace sonexa
