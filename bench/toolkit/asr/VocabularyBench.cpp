// Candidate search of a 10-minute transcript (1,500 words) against 5,000 vocabulary terms, linear
// scan and BK-tree side by side, and one term-centric rescoring of a 15-s window with 100 terms.
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "toolkit/asr/vocabulary/VocabularyRescorer.h"

namespace {

using namespace sonexa;

// Times two ways of looking up words in a vocabulary and one rescoring pass, all on generated
// data. Term lists and transcripts come from fixed seeds, so the linear and the BK-tree search see
// exactly the same 5,000 terms and 1,500 words, and their times and candidate counts can be
// compared directly. The rescorers are assembled from their fields with a null model in the
// keyword spotter, and the rescoring benchmark passes in its own log-probability rows. All of this
// setup happens before the timed loops, so building the tree is not part of the search time.
std::string randomWord(std::mt19937& random, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength), letter(0, 25);
    std::string word;
    for (int i = length(random); i > 0; --i) word += static_cast<char>('a' + letter(random));
    return word;
}

std::vector<CustomVocabularyTerm> vocabulary(std::size_t count) {
    // The generator restarts at the same seed on each call, so the list is repeatable and a
    // shorter list is a prefix of a longer one: the 100 rescoring terms are the first 100 of the
    // 5,000.
    std::mt19937 random(7);
    std::vector<CustomVocabularyTerm> terms;
    for (std::size_t i = 0; i < count; ++i)
        terms.emplace_back(randomWord(random, 5, 12), std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 2, 3});
    return terms;
}

// Mostly short everyday-length words, every tenth a misspelt vocabulary term.
std::vector<std::string> transcript(const std::vector<CustomVocabularyTerm>& terms, std::size_t count) {
    std::mt19937 random(11);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        // Indices 0, 10, 20 and so on take this branch: 150 of 1,500 words, or 4 of 40. The terms
        // must not be empty, because both the list size and the word length are used as divisors.
        if (i % 10 == 0) {
            std::string word = terms[random() % terms.size()].textLowercased();
            // One letter becomes q, so the length stays the same; a letter that already was q
            // leaves the term spelt correctly.
            word[random() % word.size()] = 'q';
            words.push_back(word);
        } else {
            words.push_back(randomWord(random, 2, 8));
        }
    }
    return words;
}

VocabularyRescorer makeRescorer(std::vector<CustomVocabularyTerm> terms, bool tree) {
    CustomVocabularyContext context;
    // A copy, not a move: the tree is built from the same list further down.
    context.terms = terms;
    return VocabularyRescorer(VocabularyRescorer::Fields{CtcKeywordSpotter(nullptr, 27), context, std::nullopt, false,
                                                         tree, tree ? std::optional<BKTree>(BKTree(terms)) : std::nullopt,
                                                         3, {}});
}

void searchTranscript(benchmark::State& state, bool tree) {
    const auto terms = vocabulary(5000);
    const auto words = transcript(terms, 1500);
    const VocabularyRescorer rescorer = makeRescorer(terms, tree);
    for (auto _ : state) {
        std::size_t found = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::vector<std::string> following;
            // The word gets up to three successors, fewer at the end: word 1,498 of 1,500 has one
            // and the last has none.
            for (std::size_t k = i + 1; k < words.size() && k <= i + 3; ++k) following.push_back(words[k]);
            found += rescorer.findVocabularyCandidates(words[i], following, 0.6f).size();
        }
        benchmark::DoNotOptimize(found);
        state.counters["candidates"] = static_cast<double>(found);
    }
}

void BM_CandidateSearchLinear(benchmark::State& state) { searchTranscript(state, false); }
void BM_CandidateSearchBKTree(benchmark::State& state) { searchTranscript(state, true); }
BENCHMARK(BM_CandidateSearchLinear)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CandidateSearchBKTree)->Unit(benchmark::kMillisecond)->Iterations(1);

// 15 s at 0.08 s per frame: 188 frames of 1025 log-probabilities, about 40 words.
void BM_TermCentricRescoring15s(benchmark::State& state) {
    testsupport::TempDir dir;
    nlohmann::json vocab = {{"\u2581", 0}, {"<unk>", 28}};
    // Letters take ids 1 to 26. With no merges in the file BPE has nothing to join, so a term is
    // encoded letter by letter.
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i + 1;
    testsupport::writeFile(dir / "tokenizer.json",
                           nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}}.dump());
    const auto terms = vocabulary(100);
    std::vector<CustomVocabularyTerm> spelled;
    const CtcTokenizer tokenizer = CtcTokenizer::load(dir.path());
    // The generated terms all carry the ids 1, 2, 3, so they are rebuilt here with the ids of
    // their own spelling.
    for (const auto& term : terms) spelled.emplace_back(term.text(), std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(term.text()));
    CustomVocabularyContext context;
    context.terms = spelled;
    const VocabularyRescorer rescorer(VocabularyRescorer::Fields{CtcKeywordSpotter(nullptr, 1024), context, tokenizer,
                                                                  false, false, std::nullopt, 3, {}});
    std::mt19937 random(3);
    std::vector<TokenTiming> timings;
    const auto words = transcript(terms, 40);
    // Words start 0.37 s apart, so the fortieth runs from 14.43 to 14.73 s and still lies within
    // the 188 frames, which cover 15.04 s.
    for (std::size_t i = 0; i < words.size(); ++i)
        timings.push_back({" " + words[i], 0, i * 0.37, i * 0.37 + 0.3, 1.0f});
    std::normal_distribution<float> noise(-8.0f, 2.0f);
    CtcKeywordSpotter::LogProbs rows(188, std::vector<float>(1025));
    // Log-probabilities cannot be above zero, so the rare positive draws are cut to 0.
    for (auto& row : rows)
        for (float& value : row) value = std::min(0.0f, noise(random));
    for (auto _ : state) {
        auto output = rescorer.rescoreTermCentric("", timings, rows, 0.08, 3.0f, 0.5, 0.5f);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_TermCentricRescoring15s)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
