#include <gtest/gtest.h>

#include "tests/toolkit/asr/vocabulary/RescorerFixtures.h"

namespace sonexa {
namespace {

using testfixtures::rescorer;
using Words = std::vector<std::string>;

std::vector<CustomVocabularyTerm> terms(std::initializer_list<const char*> texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const char* text : texts) out.emplace_back(text);
    return out;
}

// (text, spanLength, similarity) of every candidate, in the order returned.
std::vector<std::tuple<std::string, std::int64_t, float>> listed(const std::vector<VocabularyRescorer::CandidateMatch>& found) {
    std::vector<std::tuple<std::string, std::int64_t, float>> out;
    for (const auto& c : found) out.emplace_back(c.term.text(), c.spanLength, c.similarity);
    return out;
}

TEST(VocabularyCandidatesTest, LinearSearchJoinsFollowingWords) {
    const auto r = rescorer(terms({"Facebook"}), std::nullopt);
    const auto found = listed(r.findVocabularyCandidates("face", {"book"}, 0.5f));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], std::make_tuple(std::string("Facebook"), std::int64_t{2}, 1.0f));
    EXPECT_EQ(found[1], std::make_tuple(std::string("Facebook"), std::int64_t{1}, 0.5f));
    EXPECT_EQ(listed(r.findVocabularyCandidates("face", {"book"}, 0.51f)).size(), 1u);
    EXPECT_TRUE(r.findVocabularyCandidates("", {"book"}, 0.0f).empty());
    // An empty following word joins nothing.
    EXPECT_EQ(listed(r.findVocabularyCandidates("face", {""}, 0.0f)).size(), 1u);
}

TEST(VocabularyCandidatesTest, SpanLengthsFollowTheWordsAvailable) {
    // A multi-word term is compared with phrases of 2 up to 4 words.
    const auto r = rescorer(terms({"new york city hall"}), std::nullopt);
    auto spans = [&](Words following) {
        std::vector<std::int64_t> out;
        for (const auto& c : r.findVocabularyCandidates("new", following, 0.0f)) out.push_back(c.spanLength);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(spans({}), (std::vector<std::int64_t>{}));
    EXPECT_EQ(spans({"york"}), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(spans({"york", "city"}), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(spans({"york", "city", "hall", "now"}), (std::vector<std::int64_t>{2, 3, 4}));
    const auto best = r.findVocabularyCandidates("New", {"York", "City", "Hall"}, 0.0f).front();
    EXPECT_EQ(best.spanLength, 4);
    EXPECT_EQ(best.similarity, 1.0f);

    // A joined three-word string of five characters or fewer is never compared.
    const auto one = rescorer(terms({"abcde"}), std::nullopt);
    for (const auto& c : one.findVocabularyCandidates("ab", {"c", "de"}, 0.0f)) EXPECT_NE(c.spanLength, 3);
    bool sawThree = false;
    for (const auto& c : one.findVocabularyCandidates("ab", {"c", "def"}, 0.0f)) sawThree |= c.spanLength == 3;
    EXPECT_TRUE(sawThree);
}

TEST(VocabularyCandidatesTest, EqualSimilaritiesListTheLongerSpanFirst) {
    const auto r = rescorer(terms({"abab"}), std::nullopt);
    // "ab" alone and "ab"+"ab" against "abab": span 2 gives 1.0, span 1 gives 0.5.
    const auto found = listed(r.findVocabularyCandidates("abab", {"abab"}, 0.0f));
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(std::get<1>(found[0]), 1);
    EXPECT_EQ(std::get<2>(found[0]), 1.0f);
    const auto twins = rescorer(terms({"ab cd", "abcd"}), std::nullopt);
    const auto tied = listed(twins.findVocabularyCandidates("ab", {"cd"}, 0.9f));
    // "ab cd" as a phrase (span 2, 1.0) and "abcd" joined (span 2, 1.0), then nothing shorter.
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_EQ(std::get<0>(tied[0]), "ab cd");
}

TEST(VocabularyCandidatesTest, MinimumAboveOneFindsNothingOnEitherPath) {
    for (const bool tree : {false, true}) {
        const auto vocabulary = terms({"kafka", "Facebook"});
        const auto r = rescorer(vocabulary, std::nullopt, false, tree ? std::optional<BKTree>(BKTree(vocabulary)) : std::nullopt);
        EXPECT_TRUE(r.findVocabularyCandidates("kafka", {"face", "book"}, 1.01f).empty()) << tree;
        EXPECT_TRUE(r.findVocabularyCandidates("kafka", {"face", "book"}, std::numeric_limits<float>::infinity()).empty());
        // Far below zero every term qualifies, and the radius stays bounded by the cap.
        EXPECT_FALSE(r.findVocabularyCandidates("kafka", {}, -1e30f).empty()) << tree;
        EXPECT_FALSE(r.findVocabularyCandidates("kafka", {}, -std::numeric_limits<float>::infinity()).empty());
        EXPECT_TRUE(r.findVocabularyCandidates("kafka", {}, std::nanf("")).empty());
    }
}

TEST(VocabularyCandidatesTest, TreeRadiusComesFromSimilarityLengthAndCap) {
    const auto vocabulary = terms({"cat", "cart", "carts", "ox", "oxen", "facebook", "new york"});
    const auto r = rescorer(vocabulary, std::nullopt, false, BKTree(vocabulary));
    auto single = [&](const std::string& word, float minimum) {
        std::set<std::string> out;
        for (const auto& c : r.findVocabularyCandidates(word, {}, minimum)) out.insert(c.term.text());
        return out;
    };
    // 0.5 x 3 = 1.5 truncates to radius 1: "cart" (one edit) is found, "carts" (two) is not.
    // "carts" would pass 0.5 (similarity 0.6) but lies two edits away, outside the radius.
    EXPECT_EQ(single("cat", 0.0f), (std::set<std::string>{"cat", "cart", "carts", "ox"}));
    EXPECT_EQ(single("cat", 0.5f), (std::set<std::string>{"cat", "cart"}));
    // Two letters count as three: radius 1 again, so "oxen" (similarity 0.5, two edits) is not found.
    EXPECT_EQ(single("ox", 0.5f), (std::set<std::string>{"ox"}));
    EXPECT_EQ(single("ox", 0.3f), (std::set<std::string>{"ox", "oxen"}));
    EXPECT_EQ(single("ox", 0.0f), (std::set<std::string>{"ox", "oxen", "cat"}));
}

TEST(VocabularyCandidatesTest, PhrasesGetOneEditMoreThanTheCap) {
    const auto vocabulary = terms({"new york city"});
    const auto r = rescorer(vocabulary, std::nullopt, false, BKTree(vocabulary));
    // Four edits from "new york city" (cap 3, phrases 4); the similarity 1 - 4/13 stays above 0.
    const auto found = r.findVocabularyCandidates("knew", {"yolk", "sit", "ee"}, 0.0f);
    bool phrase = false;
    for (const auto& c : found) phrase |= c.spanLength == 3 && c.similarity == 1.0f - 4.0f / 13.0f;
    // "knew yolk sit" is 13 characters, distance 4 from "new york city".
    EXPECT_TRUE(phrase);
    // A single joined word four edits away is never found.
    const auto words = terms({"abcdefghij"});
    const auto joined = rescorer(words, std::nullopt, false, BKTree(words));
    EXPECT_TRUE(joined.findVocabularyCandidates("abcdefxxxx", {}, 0.0f).empty());
    EXPECT_EQ(joined.findVocabularyCandidates("abcdefgxxx", {}, 0.0f).size(), 1u);
}

} // namespace
} // namespace sonexa
