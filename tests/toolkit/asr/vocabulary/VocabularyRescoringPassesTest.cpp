/*
 * Runs whole rescoring passes over a made-up transcript and a made-up recording. The two are
 * independent: timings says what was transcribed and when, recording says which letters the audio
 * supports, so a test can let them agree or differ. A rescorer without a tree takes the
 * term-centric pass, and one given a tree takes the word-centric pass. The letter ids used for
 * terms and recordings must match those of the letter tokenizer, or the scores compare unrelated
 * columns.
 */
#include <gtest/gtest.h>

#include "tests/toolkit/asr/vocabulary/RescorerFixtures.h"
#include "tests/toolkit/shared/TestHelpers.h"

namespace sonexa {
namespace {

using testfixtures::letterTokenizer;
using testfixtures::rescorer;
using Ids = std::vector<std::int64_t>;

// Letters a-z are ids 1-26, the word marker 0, blank 27 (the letter tokenizer's table).
Ids spell(const std::string& text) {
    Ids ids;
    // Accepts only a-z and spaces, since the id is plain arithmetic: "ab c" becomes 1, 2, 0, 3.
    // Capitals would give negative ids, which is why spelledTerm lowers its text first.
    for (char c : text) ids.push_back(c == ' ' ? 0 : c - 'a' + 1);
    return ids;
}

// 20 frames of 0.08 s; the spelled tokens from frame 2 on, blank elsewhere.
CtcKeywordSpotter::LogProbs recording(const std::string& spoken) {
    CtcKeywordSpotter::LogProbs rows(20, std::vector<float>(29, -100.0f));
    for (auto& row : rows) row[27] = -0.1f;
    const Ids ids = spell(spoken);
    // One frame per token, starting at frame 2. The bound cuts off whatever passes the last row,
    // so at most 18 tokens fit; " kubernetes" takes 11 and fills frames 2 to 12.
    for (std::size_t i = 0; i < ids.size() && i + 2 < rows.size(); ++i) {
        // The blank is pushed down on a spelled frame, which leaves the letter as the only likely
        // token there.
        rows[i + 2][27] = -100.0f;
        rows[i + 2][static_cast<std::size_t>(ids[i])] = -0.1f;
    }
    return rows;
}

std::vector<TokenTiming> timings(const std::vector<std::string>& words) {
    std::vector<TokenTiming> out;
    double t = 0.0;
    for (const std::string& word : words) {
        // The leading space makes each entry a word of its own. Words last 0.3 s and start 0.36 s
        // apart, so four of them begin at 0, 0.36, 0.72 and 1.08 s, inside the 1.6 s of the
        // recording.
        out.push_back({" " + word, 0, t, t + 0.3, 1.0f});
        t += 0.36;
    }
    return out;
}

CustomVocabularyTerm spelledTerm(const std::string& text) {
    std::string lower;
    // The cast matters because tolower is undefined for negative char values.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The space in front puts the word marker 0 before the letters, matching recordings that are
    // spelled with a leading space.
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, spell(" " + lower));
}

TEST(VocabularyRescoringPassesTest, NothingToRescoreReturnsTheTranscript) {
    testsupport::TempDir dir;
    const auto r = rescorer({spelledTerm("Kubernetes")}, letterTokenizer(dir));
    // Both passes are called directly, because rescore() would pick just one of them for this
    // rescorer.
    for (const bool wordCentric : {false, true}) {
        auto run = [&](const std::vector<TokenTiming>& t, const CtcKeywordSpotter::LogProbs& rows) {
            return wordCentric ? r.rescoreWordCentric(" raw  text ", t, rows, 0.08, 3.0f, 0.5, 0.5f)
                               : r.rescoreTermCentric(" raw  text ", t, rows, 0.08, 3.0f, 0.5, 0.5f);
        };
        // With no timings or no rows the input text comes back untouched, odd spacing included.
        for (const auto& output : {run({}, recording("x")), run(timings({"word"}), {})}) {
            EXPECT_EQ(output.text, " raw  text ");
            EXPECT_FALSE(output.wasModified);
            EXPECT_TRUE(output.replacements.empty());
        }
        const std::vector<TokenTiming> punctuated = {
            {" Hello", 0, 0.0, 0.2, 1}, {",", 0, 0.2, 0.3, 1}, {" world", 0, 0.3, 0.5, 1}, {".", 0, 0.5, 0.6, 1}};
        const auto rebuilt = run(punctuated, recording("hello world"));
        // Once there are timings and rows, the text is rebuilt from the words even if none is
        // replaced. The input text is lost that way, and wasModified still stays false because it
        // reports replacements only.
        EXPECT_EQ(rebuilt.text, "Hello, world.");
        EXPECT_FALSE(rebuilt.wasModified);
    }
}

TEST(VocabularyRescoringPassesTest, SpokenTermReplacesTheMisheardWords) {
    testsupport::TempDir dir;
    const auto r = rescorer({spelledTerm("Kubernetes")}, letterTokenizer(dir));
    const auto heard = timings({"the", "kuber", "netties", "cluster"});
    // The span "kuber netties" runs from 0.36 to 1.02 s. With a margin of 0.5 s the window reaches
    // from the start to about 1.52 s and so holds all the frames that spell the term, 0.16 to 1.04
    // s.
    const auto output = r.rescore("the kuber netties cluster", heard, recording(" kubernetes"), 0.08, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(output.text, "the Kubernetes cluster");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "kuber netties");
    EXPECT_EQ(output.replacements[0].replacementWord, "Kubernetes");
    EXPECT_TRUE(output.wasModified);

    // The word-centric pass finds the same span through the candidate search.
    const auto words = rescorer({spelledTerm("Kubernetes")}, letterTokenizer(dir), false,
                                BKTree({spelledTerm("Kubernetes")}));
    // The transcript argument can be empty, since the output is put together from the timed words.
    EXPECT_EQ(words.rescore("", heard, recording(" kubernetes"), 0.08, 3.0f, 0.5, 0.5f).text, "the Kubernetes cluster");
}

TEST(VocabularyRescoringPassesTest, WordsActuallySpokenAreKept) {
    testsupport::TempDir dir;
    const auto r = rescorer({spelledTerm("Kubernetes")}, letterTokenizer(dir));
    // Here the recording spells the words that were transcribed, so the term must not take their
    // place, even with its weight of 3.0.
    const auto output = r.rescore("", timings({"the", "cooper", "nets", "cluster"}), recording(" the cooper nets"), 0.08,
                                  3.0f, 0.5, 0.5f);
    EXPECT_EQ(output.text, "the cooper nets cluster");
    EXPECT_FALSE(output.wasModified);
}

TEST(VocabularyRescoringPassesTest, CompoundsAndGuardsDecideWhichSpansAreCompared) {
    testsupport::TempDir dir;
    testsupport::ScopedLogSink sink;
    // Every span that reaches the comparison is replaced, so the text shows what was compared.
    const auto rows = recording(" openai");
    auto run = [&](std::vector<CustomVocabularyTerm> terms, std::vector<std::string> words, float minimum = 0.5f) {
        return rescorer(std::move(terms), letterTokenizer(dir), true).rescore("", timings(words), rows, 0.08, 3.0f, 0.5, minimum);
    };
    // "open" and "ai" join to exactly the term, so the two words are taken as one compound and
    // replaced together.
    EXPECT_EQ(run({spelledTerm("OpenAI")}, {"we", "open", "ai", "now"}).text, "we OpenAI now");
    // The next word already is the term: no compound, and the exact word is left alone.
    EXPECT_EQ(run({spelledTerm("OpenAI")}, {"open", "openai"}).text, "open openai");
    // Identical after normalisation: no case correction.
    EXPECT_EQ(run({spelledTerm("Kubernetes")}, {"Kubernetes"}).text, "Kubernetes");
    // Shorter than the minimum term length: skipped with its message.
    EXPECT_EQ(run({spelledTerm("AI")}, {"ay"}).text, "ay");
    EXPECT_TRUE(sink->contains("  Skipping 'AI': too short (2 < 3 chars)"));
    // A word that already is another term is not offered to this one.
    EXPECT_EQ(run({spelledTerm("Kafka"), spelledTerm("Kafkas")}, {"kafka"}).text, "kafka");
    // "kafka" is only one letter short of "Kafkas" and would pass on similarity. Being equal to
    // the other term protects it.
    EXPECT_TRUE(sink->contains("  Skipping 'Kafkas': word 'kafka' matches another vocab term"));
    // Two words of similarity 0.5 stay under the floor of 0.55 even with a minimum of 0.4.
    EXPECT_EQ(run({CustomVocabularyTerm("abc defg", std::nullopt, std::nullopt, std::nullopt, spell(" openai"))},
                  {"abc", "wxyz"}, 0.4f)
                  .text,
              "abc wxyz");
    // One word of similarity 0.5 passes a minimum of 0.4.
    EXPECT_EQ(run({CustomVocabularyTerm("abcdefgh", std::nullopt, std::nullopt, std::nullopt, spell(" openai"))},
                  {"abcdwxyz"}, 0.4f)
                  .text,
              "abcdefgh");
    // The heading names the term-centric pass, which these runs take because none of the rescorers
    // was given a tree.
    EXPECT_TRUE(sink->contains("=== VocabularyRescorer (Constrained CTC - Term-Centric) ==="));
}

// Span sizes run from the shortest multi-word form to one word more than the longest, but never
// past four words or the length of the transcript.
TEST(VocabularyRescoringPassesTest, MultiWordFormsSetTheSpanSizes) {
    testsupport::TempDir dir;
    const CtcTokenizer tokenizer = letterTokenizer(dir);
    auto phrase = [](std::size_t words) {
        std::string out;
        for (std::size_t i = 0; i < words; ++i) out += (i ? " " : "") + std::string("abcdefgh");
        return out;
    };
    // The span sizes the comparison saw, read from its head lines.
    auto spanSizes = [&](std::vector<std::size_t> formWords, std::size_t transcriptWords) {
        std::vector<std::string> aliases;
        for (std::size_t i = 1; i < formWords.size(); ++i) aliases.push_back(phrase(formWords[i]));
        // The first count makes the term's own text and the others its aliases. With a single
        // count the alias list is left unset rather than empty.
        const CustomVocabularyTerm term(phrase(formWords[0]), std::nullopt,
                                        aliases.empty() ? std::nullopt : std::optional(aliases), std::nullopt, spell(" openai"));
        // A new sink for each call keeps the sizes logged by one call out of the next result.
        testsupport::ScopedLogSink sink;
        std::vector<std::string> heard(transcriptWords, "abcdefgh");
        heard.back() = "abcdefgx";  // no span equals the term exactly
        rescorer({term}, tokenizer, true).rescore("", timings(heard), recording(" openai"), 0.08, 3.0f, 0.5, 0.5f);
        std::set<int> sizes;
        for (const std::string& line : sink->messages()) {
            const auto at = line.find(", span=");
            // rfind with position 0 tests for a prefix. The 7 skips the length of ", span=", and
            // stoi stops at the first character that is not a digit.
            if (line.rfind("  [MULTI] '", 0) == 0 && at != std::string::npos) sizes.insert(std::stoi(line.substr(at + 7)));
        }
        return sizes;
    };
    EXPECT_EQ(spanSizes({2}, 6), (std::set<int>{2, 3}));
    EXPECT_EQ(spanSizes({3}, 6), (std::set<int>{3, 4}));
    // Forms of two and five words would allow sizes 2 to 6, which the limit cuts to 2, 3 and 4. A
    // five-word form alone starts above the limit, so nothing is compared.
    EXPECT_EQ(spanSizes({2, 5}, 6), (std::set<int>{2, 3, 4}));
    EXPECT_EQ(spanSizes({5}, 6), (std::set<int>{}));
    EXPECT_EQ(spanSizes({2}, 2), (std::set<int>{2}));
}

} // namespace
} // namespace sonexa
