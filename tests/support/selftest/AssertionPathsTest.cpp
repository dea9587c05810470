// What an assertion's message names is the file relative to the checkout, whichever folder the
// checkout is in: an object the compiler cache hands over from another clone names no folder of that
// clone's.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/TestPaths.h"

namespace {

namespace fs = std::filesystem;

TEST(AssertionPaths, AFailedAssertionNamesItsFileRelativeToTheCheckout)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        ADD_FAILURE() << "a sample failure";
    }
    ASSERT_EQ(results.size(), 1);
    ASSERT_NE(results.GetTestPartResult(0).file_name(), nullptr);
    const fs::path named = results.GetTestPartResult(0).file_name();
    EXPECT_FALSE(named.is_absolute()) << named;
    const fs::path here = testsupport::sourceDir() / "tests/support/selftest/AssertionPathsTest.cpp";
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(testsupport::sourceDir() / named, here, error)) << named << ": " << error.message();
}

} // namespace
