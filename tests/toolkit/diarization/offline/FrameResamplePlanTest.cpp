/*
 * Tests FrameResamplePlan, which maps target frames onto source frames by linear interpolation.
 * make works out two source indices and two weights per target frame, and apply uses them to blend
 * a vector of source values. The tests check the plan's numbers first, then the blended output,
 * then the refused shapes.
 */
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/diarization/offline/FrameResamplePlan.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"

using namespace sonexa;

TEST(FrameResamplePlanTest, WorkedPlans) {
    struct Step {
        std::int64_t lower, upper;
        float lowerWeight, upperWeight;
    };
    struct Case {
        std::int64_t source, target;
        std::vector<Step> steps;
    };
    // The expected steps fit a position of (i + 0.5) * source / target - 0.5, held within the
    // source range. For 3 -> 5, target 1 lands at 1.5 * 0.6 - 0.5 = 0.4, giving weights 0.6 and
    // 0.4; target 4 lands at 2.2 and is held at 2.
    const Case cases[] = {
        {2, 4, {{0, 1, 1, 0}, {0, 1, 0.75f, 0.25f}, {0, 1, 0.25f, 0.75f}, {1, 1, 1, 0}}},
        {4, 2, {{0, 1, 0.5f, 0.5f}, {2, 3, 0.5f, 0.5f}}},
        {1, 3, {{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}}},
        {3, 3, {{0, 1, 1, 0}, {1, 2, 1, 0}, {2, 2, 1, 0}}},
        {3, 5, {{0, 1, 1, 0}, {0, 1, 0.6f, 0.4f}, {1, 2, 1, 0}, {1, 2, 0.4f, 0.6f}, {2, 2, 1, 0}}},
    };
    for (const Case& c : cases) {
        const auto plan = FrameResamplePlan::make(c.source, c.target);
        ASSERT_EQ(plan.targetCount, c.target);
        std::int64_t maxIndex = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.target) + " target " + std::to_string(i));
            EXPECT_EQ(plan.lowerIndices[i], c.steps[i].lower);
            EXPECT_EQ(plan.upperIndices[i], c.steps[i].upper);
            EXPECT_NEAR(plan.lowerWeights[i], c.steps[i].lowerWeight, 1e-6);
            EXPECT_NEAR(plan.upperWeights[i], c.steps[i].upperWeight, 1e-6);
            maxIndex = std::max(maxIndex, c.steps[i].upper);
        }
        EXPECT_EQ(plan.maxIndex, maxIndex);
    }
}

TEST(FrameResamplePlanTest, AppliesWithoutRenormalising) {
    EXPECT_EQ(FrameResamplePlan::make(3, 3).apply({0.2f, 0.7f, 1.0f}), (std::vector<float>{0.2f, 0.7f, 1.0f}));
    EXPECT_EQ(FrameResamplePlan::make(1, 4).apply({0.5f}), (std::vector<float>(4, 0.5f)));
    EXPECT_EQ(FrameResamplePlan::make(4, 2).apply({1, 0, 1, 1}), (std::vector<float>{0.5f, 1.0f}));
    // Target 1 lies at 0.25, so it becomes 0.75 * 1 + 0.25 * 3 = 1.5. The ends copy the outer
    // source values.
    const auto up = FrameResamplePlan::make(2, 4).apply({1, 3});
    EXPECT_EQ(up.front(), 1.0f);
    EXPECT_EQ(up.back(), 3.0f);
    EXPECT_FLOAT_EQ(up[1], 1.5f);
    // Empty input gives empty output, although it is shorter than the plan's reach.
    EXPECT_TRUE(FrameResamplePlan::make(4, 2).apply({}).empty());
}

TEST(FrameResamplePlanTest, RefusesImpossibleShapes) {
    EXPECT_THROW(FrameResamplePlan::make(0, 3), OfflineDiarizationError);
    EXPECT_THROW(FrameResamplePlan::make(3, 0), OfflineDiarizationError);
    // A vector shorter than the plan's reach would be read past its end.
    EXPECT_THROW(FrameResamplePlan::make(4, 2).apply({1, 1}), OfflineDiarizationError);
}
