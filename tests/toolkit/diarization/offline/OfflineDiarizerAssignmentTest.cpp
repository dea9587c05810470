/*
 * Tests the steps of OfflineDiarizerManager that turn embeddings into speaker labels. Usable
 * embeddings are picked, centroids are computed from VBx weights or from initial labels,
 * embeddings go to the nearest centroid by cosine, and the labels are laid out by chunk and
 * speaker. The last test covers the JSON export. Apart from the export, the steps are static
 * functions, so they are tested on small matrices worked out by hand.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"

using namespace sonexa;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;
using Manager = OfflineDiarizerManager;

namespace {

// Frames and times are fixed and value fills the vectors: rho128 holds twice the value, so an
// embedding made with 2 exports 4.0.
TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker, float value) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.startFrame = 1;
    e.endFrame = 4;
    e.startTime = 0.5;
    e.endTime = 1.25;
    e.embedding256 = std::vector<float>(256, value);
    e.rho128 = std::vector<double>(128, value * 2.0);
    return e;
}

} // namespace

TEST(OfflineDiarizerAssignmentTest, UsableEmbeddingsAndRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto poisoned = embedding(0, 1, 1.0f);
    poisoned.embedding256[7] = nan;
    EXPECT_EQ(Manager::validEmbeddingIndices({embedding(0, 0, 1), poisoned, embedding(1, 0, 2)}),
              (std::vector<std::size_t>{0, 2}));
    auto infinite = poisoned;
    infinite.embedding256[7] = std::numeric_limits<float>::infinity();
    // When no embedding is finite, all indices come back, so the result is empty only for empty
    // input.
    EXPECT_EQ(Manager::validEmbeddingIndices({poisoned, infinite, poisoned}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(Manager::validEmbeddingIndices({}).empty());
    // Rows come out in the order of the indices, not in their original order.
    EXPECT_EQ(Manager::selectRows({2, 0}, {{1}, {2}, {3}}), (Rows{{3}, {1}}));
}

TEST(OfflineDiarizerAssignmentTest, CentroidsFromVBxOrFromLabels) {
    const Rows rows{{1, 0}, {3, 0}, {0, 2}};
    VBxOutput vbx;
    // Rows of gamma are embeddings and columns are components. Column 0 weighs the rows 1, 0.5 and
    // 0, so its centroid starts with (1 * 1 + 0.5 * 3) / 1.5. Column 2 gives (0.5 * 3) / 1.5 = 1
    // and (1 * 2) / 1.5 = 4/3.
    vbx.gamma = {{1.0, 0.0, 0.0}, {0.5, 0.0, 0.5}, {0.0, 0.0, 1.0}};
    vbx.pi = {0.5, 1e-7, 2e-7};
    const auto [centroids, positions] = Manager::computeCentroids(rows, vbx, {0, 0, 1});
    // pi exactly 1e-7 gets no centroid; 2e-7 does.
    ASSERT_EQ(centroids.size(), 2u);
    EXPECT_NEAR(centroids[0][0], 2.5 / 1.5, 1e-12);
    EXPECT_EQ(centroids[0][1], 0.0);
    EXPECT_EQ(centroids[1], (std::vector<double>{1.0, 4.0 / 3.0}));
    // The map leads from component to centroid row: component 1 was dropped, so component 2 sits
    // in row 1.
    EXPECT_EQ(positions.at(2), 1u);
    // Component 2 passes the pi limit but has no weight in any row. Its centroid must be zeros,
    // not the NaN of a division by 0.
    vbx.gamma = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(Manager::computeCentroids(rows, vbx, {0, 0, 1}).first[1], (std::vector<double>{0, 0}));

    // Centroids of an adjusted result are taken as they are, even though gamma and pi are present.
    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{9, 9}};
    adjusted.gamma = vbx.gamma;
    adjusted.pi = vbx.pi;
    EXPECT_EQ(Manager::computeCentroids(rows, adjusted, {0, 0, 1}).first, (Rows{{9, 9}}));

    // Without VBx output the labels decide, in ascending order: label 1 owns row 1 and comes
    // first, label 3 averages rows 0 and 2 to {0.5, 1}.
    const auto [byLabel, labelPositions] = Manager::computeCentroids(rows, VBxOutput{}, {3, 1, 3});
    EXPECT_EQ(byLabel, (Rows{{3, 0}, {0.5, 1}}));
    EXPECT_EQ(labelPositions.at(1), 0u);
    EXPECT_EQ(labelPositions.at(3), 1u);
    EXPECT_TRUE(Manager::computeCentroids({}, vbx, {}).first.empty());
    // Two labels for three rows do not match, which gives no centroids.
    EXPECT_TRUE(Manager::centroidsFromLabels(rows, {0, 1}).first.empty());
    EXPECT_EQ(Manager::meanEmbedding(rows), (Rows{{4.0 / 3, 2.0 / 3}}));
    EXPECT_TRUE(Manager::meanEmbedding({}).empty());
}

TEST(OfflineDiarizerAssignmentTest, NearestCentroidByCosine) {
    const auto centroids = Manager::normalizeRows({{2, 0}, {0, 3}, {0, 0}});
    EXPECT_EQ(centroids, (Rows{{1, 0}, {0, 1}, {0, 0}}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // {1, 1} is equally near both axes and takes the lower index, and the NaN row falls to 0. {-1,
    // -1} has a cosine of about -0.71 to both axes but 0 to the zero centroid, so it gets 2.
    EXPECT_EQ(Manager::assignToNearestCentroid({{5, 1}, {1, 5}, {1, 1}, {nan, 1}, {-1, -1}}, centroids),
              (Labels{0, 1, 0, 0, 2}));
    EXPECT_EQ(Manager::nearestCentroidIndex({1, 1}, {}), 0u);
}

TEST(OfflineDiarizerAssignmentTest, ChunkMatrixTakesTheLastLabelInRange) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const auto matrix = Manager::buildChunkAssignments(
        segmentation, {embedding(0, 0, 1), embedding(0, 0, 1), embedding(1, 2, 1), embedding(5, 0, 1), embedding(1, 1, 1)},
        {0, 1, 1, 0, 7}, 2);
    // -2 marks a slot without a label. Chunk 0, speaker 0 is labelled 0 and then 1, and the later
    // one stays. Chunk 5 does not exist and label 7 is not below the last argument, 2, so both are
    // dropped.
    EXPECT_EQ(matrix, (std::vector<Labels>{{1, -2, -2}, {-2, -2, 1}}));
}

TEST(OfflineDiarizerAssignmentTest, ExportsEveryEmbeddingWithItsLabel) {
    testsupport::TempDir dir;
    const Manager manager;
    const auto file = (dir / "embeddings.json").string();
    std::ofstream(file) << std::string(10000, 'x'); // an older, longer file is replaced whole
    manager.exportEmbeddings({embedding(0, 0, 1), embedding(0, 1, 2), embedding(1, 0, 3)}, {0, 1, 0}, file);
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["cluster"], 0);
    EXPECT_EQ(json[1]["cluster"], 1);
    EXPECT_EQ(json[2]["cluster"], 0);
    EXPECT_EQ(json[1]["speakerIndex"], 1);
    EXPECT_EQ(json[2]["chunkIndex"], 1);
    EXPECT_EQ(json[0]["startFrame"], 1);
    EXPECT_EQ(json[0]["endFrame"], 4);
    EXPECT_EQ(json[0]["endTime"], 1.25);
    EXPECT_EQ(json[1]["embedding256"].size(), 256u);
    EXPECT_EQ(json[1]["rho128"][0], 4.0);
    EXPECT_FALSE(json[0].contains("frameWeights"));

    // Without labels the export still succeeds and writes -1 as the cluster.
    manager.exportEmbeddings({embedding(0, 0, 1), embedding(0, 1, 2)}, {}, file);
    std::ifstream again(file);
    const auto unlabelled = nlohmann::json::parse(again);
    EXPECT_EQ(unlabelled[0]["cluster"], -1);
    EXPECT_EQ(unlabelled[1]["cluster"], -1);

    auto poisoned = embedding(0, 0, 1);
    poisoned.embedding256[3] = std::numeric_limits<float>::quiet_NaN();
    const auto other = (dir / "nan.json").string();
    EXPECT_THROW(manager.exportEmbeddings({poisoned}, {0}, other), OfflineDiarizationError);
    // A failed export must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_THROW(manager.exportEmbeddings({embedding(0, 0, 1)}, {0}, (dir / "missing" / "e.json").string()),
                 OfflineDiarizationError);
}
