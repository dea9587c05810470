/*
 * Checks how voices heard one after another are grouped into speakers. Each embedding is compared
 * by cosine with the centroids of the clusters so far: it joins the closest one if that is near
 * enough and moves its centroid, otherwise it opens a new cluster with the next label. The
 * clusterer keeps this state between calls, so the order of the calls in a test matters. The
 * letters in the labels are tested on their own at the end.
 */
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "app/services/speech/LiveSpeakerClusterer.h"
#include "app/services/speech/SpeakerLetters.h"

using namespace parlora;

namespace {

// A unit vector in the plane whose cosine to (1, 0) is `similarity`.
std::vector<float> atCosine(float similarity) {
    // The second component brings the length to 1, so the dot product with (1, 0) is the cosine
    // itself: 0.1 gives about (0.1, 0.995).
    return {similarity, std::sqrt(1 - similarity * similarity)};
}

TEST(LiveSpeakerClustererTest, FirstLabelThenLetters) {
    struct Case {
        std::optional<std::string> first;
        std::vector<std::string> expected;
    };
    // A given first label uses up no letter, so the second voice after "You" is still Speaker A.
    for (const Case& c : {Case{"You", {"You", "Speaker A", "Speaker B"}},
                          Case{std::nullopt, {"Speaker A", "Speaker B", "Speaker C"}}}) {
        LiveSpeakerClusterer clusterer;
        clusterer.reset(c.first);
        // Three orthogonal voices, then the first again.
        EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{1, 0, 0}), c.expected[0]);
        EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0, 1, 0}), c.expected[1]);
        EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0, 0, 1}), c.expected[2]);
        // Its cosine is about 0.99 to the first voice and 0.11 to the second; both reach the
        // threshold of 0.1, and the closest wins.
        EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0.9f, 0.1f, 0}), c.expected[0]);
        EXPECT_EQ(clusterer.clusterCount(), 3u);
    }
}

TEST(LiveSpeakerClustererTest, LabelsStayDistinctBeyondTwentySixSpeakers) {
    LiveSpeakerClusterer clusterer;
    std::set<std::string> labels;
    for (int i = 0; i < 30; ++i) {
        // One axis per voice keeps every cosine at 0, so none of them joins another.
        std::vector<float> voice(30, 0.0f);
        voice[std::size_t(i)] = 1;
        labels.insert(clusterer.assignEmbedding(voice));
    }
    EXPECT_EQ(labels.size(), 30u);
    EXPECT_TRUE(labels.contains("Speaker Z"));
    EXPECT_TRUE(labels.contains("Speaker AA"));
    EXPECT_TRUE(labels.contains("Speaker AD"));
}

TEST(LiveSpeakerClustererTest, ThresholdZeroVectorsLengthsAndEmpty) {
    struct Case {
        const char* name;
        std::vector<float> second;
        std::size_t clusters;
    };
    // The threshold is inclusive. A zero vector or one of another length matches no cluster but
    // still opens its own.
    const std::vector<Case> cases{
        {"exactly 0.1 joins", atCosine(0.1f), 1},
        {"just below opens", atCosine(0.0999f), 2},
        {"all zero opens", {0, 0}, 2},
        {"other length opens", {1, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveSpeakerClusterer clusterer;
        clusterer.assignEmbedding(std::vector<float>{1, 0});
        clusterer.assignEmbedding(c.second);
        EXPECT_EQ(clusterer.clusterCount(), c.clusters);
    }
    LiveSpeakerClusterer clusterer;
    // An empty embedding gets a placeholder label and leaves no cluster behind.
    EXPECT_EQ(clusterer.assignEmbedding({}), "?");
    EXPECT_EQ(clusterer.clusterCount(), 0u);
}

TEST(LiveSpeakerClustererTest, CentroidMovesHalfWayAndTiesGoToTheEarlier) {
    {
        LiveSpeakerClusterer clusterer;
        clusterer.reset("You");
        EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{1, 0}), "You");
        // Joins at 0.2 and pulls the centroid to (0.6, 0.49)...
        EXPECT_EQ(clusterer.assignEmbedding(atCosine(0.2f)), "You");
        // ...so (0, 1), orthogonal to the first voice, is now close enough to join as well.
        EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0, 1}), "You");
        EXPECT_EQ(clusterer.clusterCount(), 1u);
    }
    LiveSpeakerClusterer clusterer;
    clusterer.reset(std::nullopt);
    EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{1, 0}), "Speaker A");
    EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0, 1}), "Speaker B");
    // The cosine is about 0.71 to both, so the cluster opened first wins.
    EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0.5f, 0.5f}), "Speaker A"); // equally close
    // Speaker A's centroid is now (0.75, 0.25): (0.2, 1) is nearer to Speaker B.
    EXPECT_EQ(clusterer.assignEmbedding(std::vector<float>{0.2f, 1}), "Speaker B");
}

// There is no zero digit, so Z is followed by AA: 26 one-letter names, then 676 of two letters up
// to 701.
TEST(SpeakerLettersTest, BijectiveBase26) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{{0, "A"},   {25, "Z"},  {26, "AA"},  {27, "AB"},
                                                                  {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
    for (const auto& [index, letters] : cases) EXPECT_EQ(speakerLetters(index), letters) << index;
}

} // namespace
