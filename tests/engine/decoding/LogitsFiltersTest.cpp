/*
 * Checks which token scores each logits filter sets to minus infinity for a given list of tokens
 * so far. Most tests fill logits with a flat score, run one filter and compare the suppressed ids
 * with an expected list. The timestamp rules get two tests, one for pairing and order and one for
 * the comparison of probability mass, with scores chosen so that the two can be told apart.
 */
#include "DecodingFixtures.h"

#include "engine/decoding/LanguageLogitsFilter.h"
#include "engine/decoding/SuppressBlankFilter.h"
#include "engine/decoding/SuppressTokensFilter.h"
#include "engine/decoding/TimestampRulesFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

using namespace testsupport;
using auralex::SpecialTokens;

constexpr int64_t V = ds::vocabularySize;
const SpecialTokens special{};
// Ids from T up to V are timestamps; text and special tokens lie below T.
const int64_t T = special.timeTokenBegin;

// The set sorts the ids and removes duplicates, which matches the ascending order of suppressedIds
// even where ranges overlap.
std::vector<int64_t> unionOf(std::initializer_list<std::vector<int64_t>> parts) {
    std::set<int64_t> all;
    for (const auto& part : parts) all.insert(part.begin(), part.end());
    return {all.begin(), all.end()};
}

TEST(SuppressFilters, WriteMinusInfinityOnlyWhereTheirRuleSays) {
    struct Case {
        const char* name;
        std::shared_ptr<auralex::LogitsFiltering> filter;
        std::vector<int64_t> tokens;
        std::vector<int64_t> expected;
    };
    // The blank filter acts only when the token count equals its sample begin of 3, so neither 2
    // nor 4 tokens trigger it. Ids of -1, V and V + 40 must be skipped, not written outside the
    // array.
    const std::vector<Case> cases = {
        {"token list, any step", std::make_shared<auralex::SuppressTokensFilter>(std::vector<int64_t>{5, 900, 77}), {1, 2}, {5, 77, 900}},
        {"ids beyond the vocabulary are ignored", std::make_shared<auralex::SuppressTokensFilter>(std::vector<int64_t>{3, V, V + 40, -1}), {}, {3}},
        {"empty list", std::make_shared<auralex::SuppressTokensFilter>(std::vector<int64_t>{}), {1}, {}},
        {"blank at the first sampled position", std::make_shared<auralex::SuppressBlankFilter>(special, 3), {1, 2, 3},
         {special.whitespaceToken, special.endToken}},
        {"blank one before", std::make_shared<auralex::SuppressBlankFilter>(special, 3), {1, 2}, {}},
        {"blank one after", std::make_shared<auralex::SuppressBlankFilter>(special, 3), {1, 2, 3, 4}, {}},
    };
    for (const auto& c : cases) {
        auto logits = halfLogits(V, 1.0f);
        auto returned = c.filter->filterLogits(logits, c.tokens);
        // Filters write into the array they are given and return that same array, so the caller's
        // logits change.
        EXPECT_EQ(returned.get(), logits.get()) << c.name;
        EXPECT_EQ(suppressedIds(*logits), c.expected) << c.name;
    }
}

TEST(LanguageLogitsFilter, KeepsOnlyLanguageTokensFromSampleBegin) {
    auralex::LanguageLogitsFilter filter({3, 7}, 10, 2);
    EXPECT_EQ(filter.nonLanguageTokenIndexes, (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 8, 9}));
    // Unlike the blank rule, this one stays active after sample begin: with a begin of 2, both two
    // and three tokens suppress the same ids. Only the count matters, not the token values.
    for (const auto& [count, expected] : std::vector<std::pair<std::size_t, std::vector<int64_t>>>{
             {1, {}}, {2, {0, 1, 2, 4, 5, 6, 8, 9}}, {3, {0, 1, 2, 4, 5, 6, 8, 9}}}) {
        auto logits = halfLogits(10, 0.0f);
        filter.filterLogits(logits, std::vector<int64_t>(count, 1));
        EXPECT_EQ(suppressedIds(*logits), expected) << count;
    }
}

TEST(TimestampRulesFilter, KeepsTimestampsPairedAndMonotonic) {
    const std::vector<int64_t> prompt = {special.startOfTranscriptToken, special.englishToken, special.transcribeToken, T};
    auto with = [](std::vector<int64_t> head, std::initializer_list<int64_t> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    // After text and a timestamp only timestamps or the end may follow; with the text gone, the
    // timestamps outweigh what is left (the special tokens), so those go as well.
    const std::vector<int64_t> textForcedOut = range(special.endToken, T);
    const std::vector<int64_t> previousText = {special.startOfPreviousToken, 100, 101};
    struct Case {
        const char* name;
        bool multilingual;
        int64_t sampleBegin;
        std::vector<int64_t> tokens;
        std::vector<int64_t> expected;
    };
    // After text and T + 50, times before T + 50 are blocked but T + 50 itself stays open, so the
    // pair can close at the same time. After T + 10 and then text, T + 10 is blocked too, so the
    // next time must be later. A single sampled timestamp counts as a complete pair, which blocks
    // all timestamps next. A multilingual list without a task token is left untouched, even the
    // no-timestamps token.
    const std::vector<Case> cases = {
        {"prompt only", true, 4, prompt, {special.noTimestampsToken}},
        {"text then timestamp", true, 4, with(prompt, {100, T + 50}),
         unionOf({range(0, special.endToken), range(T, T + 50), {special.noTimestampsToken}, textForcedOut})},
        {"timestamp pair", true, 4, with(prompt, {T + 10, T + 10}), unionOf({range(T, V), {special.noTimestampsToken}})},
        {"timestamp then text", true, 4, with(prompt, {T + 10, 100}), unionOf({range(T, T + 11), {special.noTimestampsToken}})},
        {"lone leading timestamp", true, 4, with(prompt, {T + 5}), unionOf({range(T, V), {special.noTimestampsToken}})},
        {"no task token among the first three", true, 1, {special.startOfTranscriptToken, special.englishToken, 100, T + 5}, {}},
        {"empty token list", true, 0, {}, {}},
        {"previous-text prompt in front", true, 7,
         with(with(previousText, {special.startOfTranscriptToken, special.englishToken, special.transcribeToken, T}), {100, T + 50}),
         unionOf({range(0, special.endToken), range(T, T + 50), {special.noTimestampsToken}, textForcedOut})},
        {"english-only model", false, 1, {special.startOfTranscriptToken, T}, unionOf({range(T, V), {special.noTimestampsToken}})},
        {"below sample begin", false, 5, {special.startOfTranscriptToken, T}, {}},
    };
    for (const auto& c : cases) {
        auralex::TimestampRulesFilter filter(special, c.sampleBegin, std::nullopt, c.multilingual);
        // One strong text token keeps the probability-mass rule out of these cases.
        auto logits = halfLogits(V, 0.0f, {{100, 20.0f}});
        filter.filterLogits(logits, c.tokens);
        EXPECT_EQ(suppressedIds(*logits), c.expected) << c.name;
    }
}

TEST(TimestampRulesFilter, ForcesATimestampOnlyWhenTimestampsOutweighTheBestText) {
    const float minusInfinity = -INFINITY;
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, float>> scores;
        bool textSuppressed;
    };
    // The summed mass of the timestamps is compared with the single best score below T, and must
    // be strictly greater. Two timestamps at 5 give 5 + ln 2, about 5.69, and beat text at 5; one
    // alone only equals it and changes nothing.
    const std::vector<Case> cases = {
        {"equal mass", {{100, 5.0f}, {T + 3, 5.0f}}, false},
        {"two timestamps outweigh", {{100, 5.0f}, {T + 3, 5.0f}, {T + 9, 5.0f}}, true},
        {"text stronger", {{100, 5.0f}, {T + 3, 4.0f}}, false},
        {"special tokens count as text", {{special.endToken, 6.0f}, {T + 3, 5.5f}}, false},
    };
    for (const auto& c : cases) {
        auto logits = halfLogits(V, minusInfinity, c.scores);
        const auto vector = auralex::filters::lastDimension(*logits);
        EXPECT_EQ(auralex::TimestampRulesFilter::timestampMassExceedsText(vector, T), c.textSuppressed) << c.name;
        // With no tokens and a sample begin of 0 the pairing rules have nothing to act on, so any
        // text suppressed here comes from the mass rule.
        auralex::TimestampRulesFilter filter(special, 0, std::nullopt, false);
        filter.filterLogits(logits, {});
        // The first score of each case is the one below T; the timestamp at T + 3 has to survive
        // either way.
        EXPECT_EQ(std::isinf(logits->value(c.scores[0].first)), c.textSuppressed) << c.name;
        EXPECT_FALSE(std::isinf(logits->value(T + 3))) << c.name;
    }
}

TEST(LogitsFilters, RefuseLogitsOfAnotherShapeOrType) {
    auralex::SuppressTokensFilter filter({1});
    // Each array is wrong in one respect only: this one has two dimensions instead of three, the
    // next has the right shape but float32 values.
    auto wrongShape = vantor::makeMultiArray({1, 10}, platform::MLMultiArrayDataType::float16, platform::Float16{0});
    auto wrongType = vantor::makeMultiArray({1, 1, 10}, platform::MLMultiArrayDataType::float32, 0.0f);
    EXPECT_THROW(filter.filterLogits(wrongShape, {}), auralex::WhisperError);
    EXPECT_THROW(filter.filterLogits(wrongType, {}), auralex::WhisperError);
}

} // namespace
