/*
 * Gives SkipReportTest a small program to run: its four cases pass, lack a facility, or fail when
 * an environment variable asks, so that exit status, printed output and the report file can be
 * compared with known results.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/SkipUnlessCI.h"

TEST(Sample, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(Sample, LacksAFacility) {
    SKIP_UNLESS_CI("the sample lacks " << "a facility on purpose");
    ADD_FAILURE() << "went on past the missing facility";
}

TEST(Sample, FailsWhenAsked) {
    if (std::getenv("PARLORA_SAMPLE_FAIL")) ADD_FAILURE() << "asked to fail";
}

// A suite whose set-up fails when asked: GoogleTest then skips its case.
class SampleSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("PARLORA_SAMPLE_SUITE_FAIL")) ADD_FAILURE() << "the suite's server is not there";
    }
};

TEST_F(SampleSuite, Passes) { EXPECT_EQ(2 * 2, 4); }
