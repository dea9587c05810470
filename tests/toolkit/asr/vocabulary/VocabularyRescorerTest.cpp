/*
 * Exercises the steps of vocabulary rescoring one at a time, on hand-made input instead of a
 * model's output. Tokens become timed words, text is normalised and compared, guards raise the
 * similarity threshold, and a candidate term is scored against the words heard on rows of log
 * probabilities. Replacements accepted there are collected first and applied together, which is
 * where overlaps are settled and the text is rebuilt. The helpers scoredRows and candidate fix
 * both sides of the scoring, so an expected score can be worked out from their arguments.
 */
#include "toolkit/asr/vocabulary/VocabularyRescorer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/toolkit/asr/vocabulary/RescorerFixtures.h"
#include "tests/toolkit/shared/TestHelpers.h"

namespace sonexa {
namespace {

using testfixtures::letterTokenizer;
using testfixtures::rescorer;
using Words = std::vector<std::string>;

// A leading space or U+2581 opens a new word; a token without either extends the current one and
// moves its end time, so " Yor" from 0.4 and "k" up to 0.6 give York at 0.4-0.6. The first token
// opens a word even unmarked. Blank, pad and empty tokens add neither text nor time. The lone
// space closes City, which is why "hall." becomes a word of its own without a marker.
TEST(VocabularyRescorerTest, TokenTimingsBecomeWords) {
    const std::vector<TokenTiming> timings = {
        {"ing", 1, 0.0, 0.1, 1}, {" New", 2, 0.2, 0.3, 1}, {" Yor", 3, 0.4, 0.5, 1}, {"k", 4, 0.5, 0.6, 1},
        {"<blank>", 5, 0.6, 0.7, 1}, {"\u2581City", 6, 0.8, 0.9, 1}, {" ", 7, 1.0, 1.1, 1},
        {"<pad>", 8, 1.1, 1.2, 1}, {"hall.", 9, 1.2, 1.3, 1}, {"", 10, 1.3, 1.4, 1}};
    const auto words = VocabularyRescorer::tokenTimingsToWords(timings);
    ASSERT_EQ(words.size(), 5u);
    const std::vector<std::tuple<std::string, double, double>> expected = {
        {"ing", 0.0, 0.1}, {"New", 0.2, 0.3}, {"York", 0.4, 0.6}, {"City", 0.8, 0.9}, {"hall.", 1.2, 1.3}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(words[i].word, std::get<0>(expected[i]));
        EXPECT_DOUBLE_EQ(words[i].startTime, std::get<1>(expected[i])) << words[i].word;
        EXPECT_DOUBLE_EQ(words[i].endTime, std::get<2>(expected[i])) << words[i].word;
    }
}

// Punctuation goes without leaving a gap ("a,b" becomes "ab"), and whitespace shrinks to one space
// even around a removed mark ("a , b" becomes "a b"). Apostrophes and hyphens survive,
// lower-casing reaches letters outside ASCII, and text made of punctuation alone ends up empty.
TEST(VocabularyRescorerTest, NormalisationAndSimilarity) {
    const std::vector<std::pair<std::string, std::string>> normalised = {
        {"  Hello,  World!\n", "hello world"}, {"Rock'n'Roll", "rock'n'roll"}, {"x-ray", "x-ray"},
        {"a\r\nb", "a b"}, {"a,b", "ab"}, {"a , b", "a b"}, {"\t lead", "lead"}, {"Ünïcode 42", "ünïcode 42"},
        {"?!", ""}};
    for (const auto& [text, expected] : normalised) EXPECT_EQ(VocabularyRescorer::normalize(text), expected) << text;

    // Similarity is 1 minus the edit distance divided by the longer length. Two empty strings have
    // no length to divide by and count as equal.
    EXPECT_EQ(VocabularyRescorer::similarity("", ""), 1.0f);
    EXPECT_EQ(VocabularyRescorer::similarity("Kafka", "kafka"), 1.0f);
    EXPECT_EQ(VocabularyRescorer::similarity("abc", "abd"), 1.0f - 1.0f / 3.0f);
    // Lengths are counted in characters, not bytes: one edit in four gives 0.75, while the five
    // UTF-8 bytes of the accented word would give 1 - 2/5 = 0.6.
    EXPECT_EQ(VocabularyRescorer::similarity("café", "cafe"), 0.75f);
    EXPECT_EQ(VocabularyRescorer::similarity("", "abcd"), 0.0f);
}

TEST(VocabularyRescorerTest, NormalisedFormsCollectAliasesOfEqualTermsOnce) {
    const CustomVocabularyTerm github("GitHub", std::nullopt, Words{"git hub"});
    const CustomVocabularyTerm other("github", std::nullopt, Words{"gh", "GitHub!"});
    const auto r = rescorer({github, other}, std::nullopt);
    using Form = VocabularyRescorer::NormalizedForm;
    // Asking for the first term also yields the alias "gh" of the second, because both terms
    // normalise to the same text. "GitHub!" normalises to that text too and is not listed again.
    // The number in each form is its word count.
    EXPECT_EQ(r.normalizedForms(github), (std::vector<Form>{{"github", 1}, {"git hub", 2}, {"gh", 1}}));
    EXPECT_EQ(r.allNormalizedVocabularyForms(), (std::set<std::string>{"github", "git hub", "gh"}));
}

TEST(VocabularyRescorerTest, StopwordAndShortSpanGuards) {
    testsupport::ScopedLogSink sink;
    const auto r = rescorer({}, std::nullopt, true);
    // The pair is (rejected, threshold). A single word that is a stopword is refused outright. A
    // longer span containing one stays possible but needs at least 0.85, and a threshold already
    // above that, such as 0.9, is kept.
    EXPECT_EQ(r.isStopwordReplacement("the", 1, {}, "Thea", 0.5f), std::make_pair(true, 0.5f));
    EXPECT_EQ(r.isStopwordReplacement("kube", 1, {}, "Kubernetes", 0.5f), std::make_pair(false, 0.5f));
    EXPECT_EQ(r.isStopwordReplacement("in", 2, {"in", "kubernetes"}, "Kubernetes", 0.6f), std::make_pair(false, 0.85f));
    EXPECT_EQ(r.isStopwordReplacement("in", 2, {"in", "kubernetes"}, "Kubernetes", 0.9f), std::make_pair(false, 0.9f));
    EXPECT_TRUE(sink->contains("    [STOPWORD] 'the' is a stopword, skipping replacement with 'Thea'"));
    EXPECT_TRUE(sink->contains("    [STOPWORD] span 'in kubernetes' contains stopword, raising threshold to 0.85"));

    // "kub" has 3 of the term's 10 characters, a ratio of 0.30, which lifts the threshold from 0.6
    // to 0.8. With 6 of 10, "kubern" further down keeps its 0.6.
    EXPECT_EQ(r.shortSpanAdjustedThreshold("kub", "Kubernetes", 0.7f, 0.6f), 0.8f);
    EXPECT_EQ(sink->count("[LENGTH]"), 1u);
    EXPECT_TRUE(sink->contains("    [LENGTH] 'kub' too short (ratio=0.30), raising threshold to 0.80"));
    // The threshold rises to 0.8 again but no second message is written: the incoming 0.75 already
    // exceeds the 0.7 passed as third argument.
    EXPECT_EQ(r.shortSpanAdjustedThreshold("kub", "Kubernetes", 0.7f, 0.75f), 0.8f);
    EXPECT_EQ(sink->count("[LENGTH]"), 1u);
    EXPECT_EQ(r.shortSpanAdjustedThreshold("kubern", "Kubernetes", 0.7f, 0.6f), 0.6f);
    // Two empty strings offer no length ratio, so the threshold comes back as given.
    EXPECT_EQ(r.shortSpanAdjustedThreshold("", "", 0.7f, 0.6f), 0.6f);

    // A created rescorer writes no debug lines.
    testsupport::ScopedLogSink quiet;
    // The returned pair is ignored; what counts is that the same call that logged above stays
    // silent without the debug flag.
    rescorer({}, std::nullopt).isStopwordReplacement("the", 1, {}, "Thea", 0.5f);
    EXPECT_FALSE(quiet->contains("STOPWORD"));
}

TEST(VocabularyRescorerTest, AdaptiveBoostGrowsWithTokenCount) {
    const VocabularyRescorer::Config adaptive;
    const VocabularyRescorer::Config fixed{false, 3};
    // Up to three tokens the base weight is returned unchanged. Beyond that it grows with the
    // logarithm of the count: going from 3 to 6 tokens adds 0.9, and from 6 to 12 another 0.9.
    // With the adaptive flag off, six tokens still give the base of 3.0.
    EXPECT_EQ(adaptive.adaptiveCbw(2, 3.0f), 3.0f);
    EXPECT_EQ(adaptive.adaptiveCbw(3, 3.0f), 3.0f);
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(6, 3.0f), 3.9f);
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(12, 3.0f), 4.8f);
    EXPECT_EQ(fixed.adaptiveCbw(6, 3.0f), 3.0f);
}

// Rows of 31 entries: letters at `letters`, the term's own token 30 at `term` on the frames listed.
CtcKeywordSpotter::LogProbs scoredRows(std::size_t frames, float letters, float term, std::vector<std::size_t> termFrames,
                                       float elsewhere = -50.0f) {
    // Every column but 30 gets the same value, so a phrase the window can hold scores exactly
    // `letters` however it is spelled. That works because scores are averages per token, not sums.
    CtcKeywordSpotter::LogProbs rows(frames, std::vector<float>(31, letters));
    for (std::size_t t = 0; t < frames; ++t) {
        const bool peak = std::find(termFrames.begin(), termFrames.end(), t) != termFrames.end();
        rows[t][30] = peak ? term : elsewhere;
    }
    return rows;
}

// The term consists of the single token 30, so its score is the best value of that one column
// inside the window. The default span of 0.10-0.30 s covers frame 5 at 0.04 s per frame, where the
// tests usually put the peak.
VocabularyRescorer::CTCMatchCandidate candidate(std::string phrase, std::string term, std::int64_t span = 1,
                                                double start = 0.10, double end = 0.30) {
    VocabularyRescorer::CTCMatchCandidate c;
    c.originalPhrase = std::move(phrase);
    c.vocabTerm = std::move(term);
    c.vocabTokens = {30};
    c.similarity = 0.6f;
    c.spanLength = span;
    for (std::int64_t i = 0; i < span; ++i) c.spanIndices.push_back(i);
    c.spanStartTime = start;
    c.spanEndTime = end;
    return c;
}

TEST(VocabularyRescorerTest, BoostedTermMustStrictlyBeatTheWordsHeard) {
    testsupport::TempDir dir;
    const auto r = rescorer({}, letterTokenizer(dir));
    const auto replaced = r.ctcVsCtcMatch(candidate("Cooper netties", "kubernetes", 2), scoredRows(30, -12.0f, -10.5f, {5}),
                                          0.04, 3.0f, 0.5);
    // The term scores -10.5 on its peak, plus the weight of 3.0 makes -7.5, which beats the -12.0
    // of the words heard. The replacement takes a capital because the phrase it replaces starts
    // with one.
    EXPECT_TRUE(replaced.shouldReplace);
    EXPECT_EQ(replaced.originalScore, -12.0f);
    EXPECT_EQ(replaced.boostedVocabScore, -7.5f);
    EXPECT_EQ(replaced.replacement, "Kubernetes");
    EXPECT_EQ(replaced.reason, "CTC-vs-CTC (multi-word): 'kubernetes'=-7.50 > 'Cooper netties'=-12.00");

    // -10.5 + 3.0 equals the -7.5 of the words heard, and an equal score keeps the transcript. The
    // reason has the same form as for an accepted replacement, so callers must read shouldReplace
    // and not the text.
    const auto tie = r.ctcVsCtcMatch(candidate("cooper", "kubernetes"), scoredRows(30, -7.5f, -10.5f, {5}), 0.04, 3.0f, 0.5);
    EXPECT_FALSE(tie.shouldReplace);
    EXPECT_EQ(tie.replacement, "kubernetes");
    EXPECT_EQ(tie.reason, "CTC-vs-CTC: 'kubernetes'=-7.50 > 'cooper'=-7.50");

    struct CaseRule {
        std::string phrase, term, replacement;
    };
    // A capital at the start of the phrase raises only the first letter of the term, hence
    // "IPhone". A lower-case phrase never lowers the term's own capital, and the rule holds for
    // letters outside ASCII as well.
    for (const CaseRule& c : std::vector<CaseRule>{{"Eye phone", "iPhone", "IPhone"},
                                                   {"Cooper", "kubernetes", "Kubernetes"},
                                                   {"cooper", "kubernetes", "kubernetes"},
                                                   {"eye phone", "Kubernetes", "Kubernetes"},
                                                   {"Über", "ärger", "Ärger"}}) {
        EXPECT_EQ(r.ctcVsCtcMatch(candidate(c.phrase, c.term), scoredRows(30, -12.0f, -1.0f, {5}), 0.04, 3.0f, 0.5).replacement,
                  c.replacement);
    }
}

TEST(VocabularyRescorerTest, WindowReachesOneMarginAroundTheSpan) {
    testsupport::TempDir dir;
    const auto r = rescorer({}, letterTokenizer(dir));
    // 0.5 s margin at 0.04 s per frame is 12 frames: the span 0.10-0.30 s scores frames 0 up to 19.
    EXPECT_TRUE(r.ctcVsCtcMatch(candidate("cooper", "kubernetes"), scoredRows(40, -12.0f, -1.0f, {18}), 0.04, 3.0f, 0.5)
                    .shouldReplace);
    const auto outside =
        r.ctcVsCtcMatch(candidate("cooper", "kubernetes"), scoredRows(40, -12.0f, -1.0f, {19}), 0.04, 3.0f, 0.5);
    // The peak on frame 19 lies just past the window, so the term is left with the filler value:
    // -50 + 3.0 = -47, well below -12.
    EXPECT_FALSE(outside.shouldReplace);
    EXPECT_EQ(outside.boostedVocabScore, -47.0f);
}

TEST(VocabularyRescorerTest, UnscorableSidesAndBadTimingNeverReplace) {
    testsupport::TempDir dir;
    const auto rows = scoredRows(30, -12.0f, -1.0f, {5});
    // Without a tokenizer the words heard cannot be turned into tokens and score minus infinity.
    // The term brings its own tokens and is still scored, but the field then holds the bare -1.0
    // without the weight, and nothing is replaced.
    const auto noTokenizer = rescorer({}, std::nullopt).ctcVsCtcMatch(candidate("cooper", "kubernetes"), rows, 0.04, 3.0f, 0.5);
    EXPECT_FALSE(noTokenizer.shouldReplace);
    EXPECT_EQ(noTokenizer.reason, "No tokenizer available");
    EXPECT_EQ(noTokenizer.originalScore, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(noTokenizer.boostedVocabScore, -1.0f);

    const auto r = rescorer({}, letterTokenizer(dir));
    // A term without tokens has nothing to score and must lose, even on rows where the words heard
    // score as low as -12.
    auto unscorable = candidate("cooper", "kubernetes");
    unscorable.vocabTokens = {};
    EXPECT_FALSE(r.ctcVsCtcMatch(unscorable, rows, 0.04, 3.0f, 0.5).shouldReplace);
    // A phrase longer than the window cannot be scored and loses to any scorable term.
    EXPECT_TRUE(r.ctcVsCtcMatch(candidate("cooperative netties", "kubernetes", 2), scoredRows(10, -12.0f, -1.0f, {5}), 0.04,
                                3.0f, 0.0)
                    .shouldReplace);
    // The frame duration divides the span times, so zero, negative, NaN and infinite values give
    // no usable window. They are refused although the rows favour the term.
    for (double duration : {0.0, -0.04, std::nan(""), std::numeric_limits<double>::infinity()}) {
        const auto bad = r.ctcVsCtcMatch(candidate("cooper", "kubernetes"), rows, duration, 3.0f, 0.5);
        EXPECT_FALSE(bad.shouldReplace) << duration;
    }
    // Frame numbers beyond the integer range are held inside it: the window is then all rows.
    EXPECT_EQ(r.ctcVsCtcMatch(candidate("cooper", "kubernetes", 1, 0.1, 1e300), rows, 1e-300, 3.0f, 0.5).boostedVocabScore,
              2.0f);
}

TEST(VocabularyRescorerTest, PendingReplacementsResolveOverlapsAndRebuildText) {
    const auto r = rescorer({}, std::nullopt);
    auto pending = [](std::vector<std::int64_t> indices, float similarity, std::string replacement) {
        VocabularyRescorer::PendingReplacement p;
        p.candidate.spanIndices = indices;
        // spanLength has to agree with the indices, since it takes part in deciding between
        // overlapping replacements.
        p.candidate.spanLength = static_cast<std::int64_t>(indices.size());
        p.candidate.originalPhrase = "phrase";
        p.result = {true, -12.0f, -7.5f, std::move(replacement), "reason"};
        p.similarity = similarity;
        return p;
    };
    auto words = [](Words texts) {
        std::vector<VocabularyRescorer::WordTiming> out;
        for (auto& text : texts) out.push_back({text, 0.0, 0.0});
        return out;
    };
    struct Case {
        std::vector<VocabularyRescorer::PendingReplacement> pending;
        std::string text;
        std::size_t applied;
    };
    const Words five = {"a", "b", "c", "d", "e"};
    // Among overlapping replacements the shorter span wins even with a lower similarity: B covers
    // one word at 0.7 and beats A, which covers two at 0.9. Similarity decides only between spans
    // of equal length, as with "low" and "high".
    const std::vector<Case> cases = {
        {{pending({3, 4}, 0.9f, "A"), pending({3}, 0.7f, "B")}, "a b c B e", 1},
        {{pending({3}, 0.7f, "low"), pending({3}, 0.8f, "high")}, "a b c high e", 1},
        {{pending({0, 1}, 0.9f, "X"), pending({3, 4}, 0.6f, "Y")}, "X c Y", 2},
        // Positions outside the words are ignored rather than written.
        {{pending({7}, 0.9f, "Z"), pending({}, 0.9f, "E")}, "a b c d e", 0},
        {{}, "a b c d e", 0},
    };
    for (const Case& c : cases) {
        // Words, used positions and results are built anew for each case, because the call records
        // what it has taken in the sets it is given and leftovers would block later replacements.
        auto list = words(five);
        std::set<std::int64_t> used;
        std::vector<VocabularyRescorer::RescoringResult> results;
        const auto output = r.applyPendingReplacements(c.pending, list, used, results);
        EXPECT_EQ(output.text, c.text);
        EXPECT_EQ(output.replacements.size(), c.applied);
        EXPECT_EQ(output.wasModified, c.applied > 0);
    }

    auto list = words({"the", "cooper", "netties", "cluster"});
    std::set<std::int64_t> used;
    std::vector<VocabularyRescorer::RescoringResult> results;
    auto kubernetes = pending({1, 2}, 0.8f, "Kubernetes");
    kubernetes.candidate.originalPhrase = "cooper netties";
    const auto output = r.applyPendingReplacements({kubernetes}, list, used, results);
    // The replacement stands where the span began and the remaining word of the span disappears.
    // Both positions, 1 and 2, end up in `used`.
    EXPECT_EQ(output.text, "the Kubernetes cluster");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "cooper netties");
    EXPECT_EQ(output.replacements[0].replacementWord, "Kubernetes");
    // The reported score is the weighted one of the term, -7.5, not the -12.0 of the words it
    // replaced.
    EXPECT_EQ(output.replacements[0].replacementScore, -7.5f);
    EXPECT_TRUE(output.replacements[0].shouldReplace);
    EXPECT_EQ(used, (std::set<std::int64_t>{1, 2}));
}

TEST(VocabularyRescorerTest, CreationLoadsTheTokenizerOrFails) {
    testsupport::TempDir dir;
    // The returned tokenizer is not needed here; the call is made for the files it leaves in the
    // directory, which create() then loads.
    letterTokenizer(dir);
    const auto created = VocabularyRescorer::create(CtcKeywordSpotter(nullptr, 27), {}, {}, dir.path());
    // A tree is not built unless asked for, yet the maximum distance still reports its default of
    // 3.
    ASSERT_TRUE(created.ctcTokenizer());
    EXPECT_FALSE(created.debugMode());
    EXPECT_FALSE(created.useBKTree());
    EXPECT_FALSE(created.bkTree());
    EXPECT_EQ(created.bkTreeMaxDistance(), 3);
    testsupport::TempDir empty;
    // An empty directory makes creation throw instead of yielding a rescorer that has no
    // tokenizer.
    EXPECT_THROW(VocabularyRescorer::create(CtcKeywordSpotter(nullptr, 27), {}, {}, empty.path()), CtcTokenizer::Error);
}

} // namespace
} // namespace sonexa
