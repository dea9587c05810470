/*
 * Checks a tree that finds the vocabulary terms within a given edit distance of a query. Each tree
 * is built once from a list of terms and then only searched. Most results pass through a helper
 * that sorts them, so the expectations do not depend on traversal order. Hand-written cases pin
 * the distances at the edge of a radius, and a comparison with a plain scan over the whole
 * vocabulary would expose a branch pruned by mistake.
 */
#include "toolkit/asr/vocabulary/BKTree.h"
#include "toolkit/shared/text/StringUtils.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace sonexa {
namespace {

std::vector<CustomVocabularyTerm> treeTerms(std::initializer_list<const char*> texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const char* text : texts) out.emplace_back(text);
    return out;
}

// (text, distance) pairs in a fixed order, since the search order is not part of the contract.
std::vector<std::pair<std::string, std::int64_t>> found(const BKTree& tree, const std::string& query, std::int64_t radius) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& result : tree.search(query, radius)) {
        // The normalized text is the lowercased term, while the pair below keeps the original
        // spelling, so "Kubernetes" and "kubernetes" stay distinct results.
        EXPECT_EQ(result.normalizedText, result.term.textLowercased());
        out.emplace_back(result.term.text(), result.distance);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BKTreeTest, EmptyTreeHasNoRootAndFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.termCount(), 0);
    EXPECT_TRUE(tree.search("anything", 100).empty());
}

// Once lowercased, the two spellings are at distance 0 from each other, yet both must survive
// insertion: the count is 3, not 2. The query differs from each by one letter.
TEST(BKTreeTest, EqualLowercasedTextsAreBothFound) {
    const BKTree tree(treeTerms({"Kubernetes", "kubernetes", "Docker"}));
    EXPECT_EQ(tree.termCount(), 3);
    using Found = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(found(tree, "kubernetis", 1), (Found{{"Kubernetes", 1}, {"kubernetes", 1}}));
}

TEST(BKTreeTest, SearchIsCaseInsensitiveAndRadiusIsExact) {
    const BKTree tree(treeTerms({"book", "books", "boo", "cook", "cake", "Facebook", "Café"}));
    using Found = std::vector<std::pair<std::string, std::int64_t>>;
    struct Case {
        std::string query;
        std::int64_t radius;
        Found expected;
    };
    const std::vector<Case> cases = {
        {"BOOK", 0, {{"book", 0}}},
        {"book", 1, {{"boo", 1}, {"book", 0}, {"books", 1}, {"cook", 1}}},
        {"cake", 2, {{"Café", 2}, {"cake", 0}}},
        {"cake", 3, {{"Café", 2}, {"cake", 0}, {"cook", 3}}},
        {"faceboo", 1, {{"Facebook", 1}}},
        {"fcebo", 2, {}},
        {"fcebo", 3, {{"Facebook", 3}}},
        // Distances count characters, not bytes: é is one character away from e.
        {"cafe", 1, {{"Café", 1}, {"cake", 1}}},
        {"book", -1, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(found(tree, c.query, c.radius), c.expected) << c.query << " r=" << c.radius;
}

TEST(BKTreeTest, MatchesLinearScanOnEveryQuery) {
    const auto vocabulary = treeTerms({"alpha", "alpine", "alps", "beta", "better", "bet", "gamma", "gamut", "game",
                                   "delta", "deltoid", "a", "", "zeta", "eta"});
    const BKTree tree(vocabulary);
    // Seven queries at five radii give 35 searches. The empty query meets the empty term: radius 0
    // finds only that term, radius 1 adds "a".
    for (const std::string query : {"alp", "bta", "gam", "", "eta", "deltas", "zzzz"}) {
        for (std::int64_t radius = 0; radius <= 4; ++radius) {
            std::vector<std::pair<std::string, std::int64_t>> expected;
            for (const auto& term : vocabulary) {
                const auto d = StringUtils::levenshteinDistance(query, term.textLowercased());
                if (d <= radius) expected.emplace_back(term.text(), d);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(found(tree, query, radius), expected) << query << " r=" << radius;
        }
    }
}

// The distances from "x" are 3, 3 and 5, so a search bound computed as distance + radius would not
// fit in int64.
TEST(BKTreeTest, HugeRadiusFindsEverythingWithoutOverflow) {
    const BKTree tree(treeTerms({"one", "two", "three"}));
    EXPECT_EQ(tree.search("x", std::numeric_limits<std::int64_t>::max()).size(), 3u);
}

} // namespace
} // namespace sonexa
