/*
 * Checks how a test program finds its build folder and its checkout. The build folder comes from
 * an environment value or from the nearest CMakeCache.txt above the executable, and the checkout
 * from an environment value or from entries in that cache. One test uses the real build, the
 * others lay out temporary folders. The environment value is passed as an argument, so the tables
 * need not change the process's own environment.
 */
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::paths::findBinaryDir;
using testsupport::paths::findSourceDir;

// Run by CTest, the lookups land on this very checkout and build.
TEST(TestPaths, FindTheCheckoutAndTheBuildThisProgramBelongsTo) {
    EXPECT_TRUE(fs::exists(testsupport::sourceDir() / "testing/TestPaths.h")) << testsupport::sourceDir();
    EXPECT_TRUE(fs::exists(testsupport::binaryDir() / "CMakeCache.txt")) << testsupport::binaryDir();
    EXPECT_EQ(testsupport::testModelsDir(), testsupport::binaryDir() / "testmodels");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Passing null for the environment value forces the walk up from the executable, even when
    // CTest has set the variable; the result must match what the normal lookup gave.
    EXPECT_EQ(findBinaryDir(nullptr, self), testsupport::binaryDir()) << "the walk from the executable agrees";
    EXPECT_EQ(findSourceDir(nullptr, testsupport::binaryDir()), testsupport::sourceDir()) << "the cache agrees";
}

TEST(TestPaths, BuildFolderFromTheEnvironmentOrTheNearestCacheAboveTheProgram) {
    testsupport::TempDir root;
    fs::create_directories(root / "build/tests/engine");
    testsupport::writeFile(root / "build/tests/engine/program", "");
    struct Case {
        const char* name;
        const char* environment;
        // An empty name stands for the root itself. With caches in the root, build and
        // build/tests, the walk from build/tests/engine has to stop at build/tests.
        std::vector<std::string> caches;     // folders under root holding a CMakeCache.txt
        std::optional<fs::path> expected;    // absolute, or under root; absent: none is found
    };
    const Case cases[] = {
        {"the environment wins", "/elsewhere/build", {"build"}, fs::path("/elsewhere/build")},
        {"a cache two folders up", nullptr, {"build"}, fs::path("build")},
        {"an empty variable counts as unset", "", {"build"}, fs::path("build")},
        {"the nearest cache wins", nullptr, {"", "build", "build/tests"}, fs::path("build/tests")},
        {"no cache anywhere above", nullptr, {}, std::nullopt},
    };
    const fs::path program = root / "build/tests/engine/program";
    for (const auto& c : cases) {
        // The cases share one folder tree, so caches of the case before are cleared first;
        // removing a file that is not there is no error.
        for (const char* folder : {"", "build", "build/tests"}) fs::remove(root.path() / folder / "CMakeCache.txt");
        for (const auto& folder : c.caches) testsupport::writeFile(root.path() / folder / "CMakeCache.txt", "");
        if (c.expected) {
            // Joining with an absolute path yields that path alone, so /elsewhere/build stays as
            // it is while "build" lands under the root.
            EXPECT_EQ(findBinaryDir(c.environment, program), root.path() / *c.expected) << c.name;
            continue;
        }
        try {
            const fs::path found = findBinaryDir(c.environment, program);
            ADD_FAILURE() << c.name << ": found " << found;
        } catch (const std::runtime_error& error) {
            // The message has to name the variable, so that whoever reads the failure knows what
            // to set.
            EXPECT_NE(std::string(error.what()).find("PARLORA_BINARY_DIR"), std::string::npos) << error.what();
        }
    }
}

TEST(TestPaths, SourceFolderFromTheEnvironmentOrTheBuildFoldersCache) {
    testsupport::TempDir build;
    struct Case {
        const char* name;
        const char* environment;
        std::string cache;
        std::optional<std::string> expected;
    };
    // The two entries appear in both orders to show that the project's entry wins by its name and
    // not by its place in the file. In the value "/a b/c=d" the second equals sign belongs to the
    // path, so the line may be split at the first one only.
    const Case cases[] = {
        {"the environment wins", "/from/env", "Parlora_SOURCE_DIR:STATIC=/from/cache\n", "/from/env"},
        {"the project's entry", nullptr,
         "CMAKE_HOME_DIRECTORY:INTERNAL=/home/dir\nParlora_SOURCE_DIR:STATIC=/project/dir\n", "/project/dir"},
        {"the project's entry before the home directory", nullptr,
         "Parlora_SOURCE_DIR:STATIC=/project/dir\nCMAKE_HOME_DIRECTORY:INTERNAL=/home/dir\n", "/project/dir"},
        {"the home directory alone", nullptr, "# comment\nCMAKE_HOME_DIRECTORY:INTERNAL=/home/dir\n", "/home/dir"},
        {"a value with spaces and '='", nullptr, "Parlora_SOURCE_DIR:STATIC=/a b/c=d\n", "/a b/c=d"},
        {"neither entry", nullptr, "CMAKE_BUILD_TYPE:STRING=Release\n", std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(build / "CMakeCache.txt", c.cache);
        if (c.expected) {
            EXPECT_EQ(findSourceDir(c.environment, build.path()), fs::path(*c.expected)) << c.name;
            continue;
        }
        // A lookup that returns instead of throwing reaches ADD_FAILURE, which prints the folder
        // it wrongly found.
        try {
            const fs::path found = findSourceDir(c.environment, build.path());
            ADD_FAILURE() << c.name << ": found " << found;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("PARLORA_SOURCE_DIR"), std::string::npos) << error.what();
        }
    }
    // Takes away the last case's cache: a missing file must end in the same exception type as a
    // cache with neither entry.
    fs::remove(build / "CMakeCache.txt");
    EXPECT_THROW(findSourceDir(nullptr, build.path()), std::runtime_error) << "no cache at all";
}

} // namespace
