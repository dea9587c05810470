/*
 * Checks the transform from 256-value embeddings to 128-value rho rows: the values and their
 * order, the grouping into predictions of at most 32, the refusal of wrong sizes and the cosine
 * similarity of the rows. The probe models write facts about the prediction into their output, and
 * the pooled buffer count tells whether a model was used at all.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolkit/diarization/offline/OfflineModels.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/PLDATransform.h"

using namespace sonexa;

namespace {

// Turns an exception into its message so that a test can compare the exact text. If nothing is
// thrown, "no error" makes that comparison fail.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(PLDATransformTest, ProjectsToPairSumsInInputOrder) {
    const PLDATransform transform(testsupport::offlineModel("PldaRho"), std::vector<double>(128, 10.0));
    std::vector<float> embedding(256);
    // Multiples of 0.5 are exact in float, and each pair has its own sum 2d + 0.5: for d = 3, 3.0
    // + 3.5 = 6.5. A row out of order can't pass.
    for (std::size_t i = 0; i < 256; ++i) embedding[i] = static_cast<float>(i) * 0.5f;
    const auto rho = transform.transformOne(embedding);
    ASSERT_EQ(rho.size(), 128u);
    for (std::size_t d = 0; d < 128; ++d) EXPECT_DOUBLE_EQ(rho[d], embedding[2 * d] + embedding[2 * d + 1]);
    EXPECT_EQ(transform.psi(), std::vector<double>(128, 10.0));
}

TEST(PLDATransformTest, GroupsOfThirtyTwoAfterOneWarmUp) {
    const PLDATransform transform(testsupport::offlineModel("PldaRho", testsupport::kOfflineProbes), {});
    EXPECT_TRUE(transform.transform({}).empty());
    EXPECT_EQ(transform.memoryOptimizer().pooledBufferCount(), 0u); // the model was not touched

    std::vector<std::vector<float>> embeddings;
    // Each embedding is filled with its own index, which the probe hands back in column 1; column
    // 0 holds the size of the group. So 33 embeddings must show one group of 32 and one of 1.
    for (int j = 0; j < 33; ++j) embeddings.push_back(std::vector<float>(256, static_cast<float>(j)));
    const auto rows = transform.transform(embeddings);
    ASSERT_EQ(rows.size(), 33u);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        EXPECT_EQ(rows[j][0], j < 32 ? 32.0 : 1.0) << j; // rows of the prediction that made it
        EXPECT_EQ(rows[j][1], static_cast<double>(j)) << j;
    }
    // The warm-up input lives in the pool: one warm-up per transform, allocated once.
    EXPECT_EQ(transform.memoryOptimizer().pooledBufferCount(), 1u);
}

TEST(PLDATransformTest, RefusesWrongSizesBeforeAnyPrediction) {
    const PLDATransform transform(testsupport::offlineModel("PldaRho", testsupport::kOfflineProbes), {});
    std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 1.0f));
    // The short embedding sits in the middle, so the check has to go through the list before the
    // first prediction; the empty pool below confirms it.
    embeddings[1].pop_back();
    EXPECT_EQ(errorOf([&] { transform.transform(embeddings); }),
              "Invalid configuration: Expected 256-dim embeddings, got 255");
    EXPECT_EQ(transform.memoryOptimizer().pooledBufferCount(), 0u);
    EXPECT_EQ(errorOf([&] { transform.transformOne(std::vector<float>(10)); }),
              "Invalid configuration: Expected 256-dim embedding, got 10");
    const std::vector<std::vector<float>> forty(40, std::vector<float>(256, 1.0f));
    // transform() splits long lists itself, whereas runBatch() makes one prediction and has to
    // refuse 40.
    EXPECT_EQ(errorOf([&] { transform.runBatch(forty); }), "Invalid batch size: PldaRho batch size must be <= 32, got 40");

    // A model that returns fewer values than the rows need is refused, not read past its end.
    const PLDATransform shortOutput(testsupport::offlineModel("PldaRhoShort", testsupport::kOfflineProbes), {});
    // The first group of 32 needs 32 * 128 = 4096 values, and this model returns half of that.
    EXPECT_EQ(errorOf([&] { shortOutput.transform(forty); }),
              "Processing failed: PldaRho model produced 2048 rho values for 32 embeddings");
}

TEST(PLDATransformTest, CosineSimilarityOfRhoRows) {
    std::vector<double> a(128, 0.0), b(128, 0.0);
    a[0] = 3;
    a[1] = 4;
    b[1] = 2;
    EXPECT_DOUBLE_EQ(PLDATransform::cosineSimilarity(a, a), 1.0);
    // The dot product is 4 * 2 = 8 and the lengths are 5 and 2, so 8 / 10 = 0.8.
    EXPECT_DOUBLE_EQ(PLDATransform::cosineSimilarity(a, b), 0.8);
    // These two are equal and would score 1, but rows that are not 128 long give 0.
    EXPECT_EQ(PLDATransform::cosineSimilarity(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    // A zero row has no direction; the result is 0 instead of the NaN of 0 / 0.
    EXPECT_EQ(PLDATransform::cosineSimilarity(a, std::vector<double>(128, 0.0)), 0.0);
}
