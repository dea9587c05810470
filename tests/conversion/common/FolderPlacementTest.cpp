// A model folder is replaced so that a kill at any instant leaves the old or the new model, and
// whoever comes next clears what the killed process left. The kills are real: a forked child places
// a folder and dies by SIGKILL right after a chosen rename. This program's own rename and renameat2
// stand in for the C library's (the executable's definitions win over the shared library's), count
// the renames and, in the child only, kill it or pretend the file system cannot swap two folders.

#include "conversion/common/FolderPlacement.h"
#include "conversion/whisper/WhisperConverter.h"

#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// Set only in a forked child; the parent's renames pass straight through.
struct RenamePlan {
    bool active = false;
    bool swapUnsupported = false;
    int killAfterRename = 0; // 0: never
    int renames = 0;
};
RenamePlan placementRenamePlan;

int countedRename(const char* from, const char* to, unsigned flags) {
    if (placementRenamePlan.active && placementRenamePlan.swapUnsupported && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    const auto result = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
    if (result == 0 && placementRenamePlan.active && ++placementRenamePlan.renames == placementRenamePlan.killAfterRename)
        ::raise(SIGKILL);
    return result;
}

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept { return countedRename(from, to, 0); }
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept {
    if (fromFolder != AT_FDCWD || toFolder != AT_FDCWD) {
        return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
    }
    return countedRename(from, to, flags);
}

namespace {

namespace fs = std::filesystem;
using convertwhisper::FolderPlacement;
using convertwhisper::OutputError;

// A stand-in model folder: which one it is, and a file deep enough that a half-removed folder shows.
void writeModelFolder(const fs::path& folder, const std::string& which) {
    fs::create_directories(folder / "TextDecoder.mlmodelc" / "weights");
    testsupport::writeFile(folder / "which", which);
    testsupport::writeFile(folder / "TextDecoder.mlmodelc" / "weights" / "weight.bin", std::string(4096, 'w'));
}

// "old", "new", or "missing" for the target; "damaged" for a folder that is not whole.
std::string modelAt(const fs::path& folder) {
    if (!fs::exists(fs::symlink_status(folder))) return "missing";
    if (!fs::is_regular_file(folder / "which") || !fs::is_regular_file(folder / "TextDecoder.mlmodelc" / "weights" / "weight.bin"))
        return "damaged";
    return testsupport::readFile(folder / "which");
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs one placement of a "new" folder into `target` in a child; returns how the child ended.
int placeInChild(const fs::path& target, RenamePlan plan, bool dieBeforePlacing) {
    const pid_t child = ::fork();
    if (child == 0) {
        plan.active = true;
        placementRenamePlan = plan;
        try {
            FolderPlacement placement(target);
            writeModelFolder(placement.partial(), "new");
            if (dieBeforePlacing) ::raise(SIGKILL);
            placement.place();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

struct KillCase {
    std::string name;
    bool hadOld;
    bool swapUnsupported;
    bool dieBeforePlacing;
    int killAfterRename; // 0: the child lives
    std::string afterKill;  // the target right after the child ended
    std::string afterSweep; // the target once the next placement's sweep ran
};

class PlacementKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(PlacementKilled, LeavesTheOldOrTheNewModelAndTheNextRunClearsTheRest) {
    const KillCase& c = GetParam();
    testsupport::TempDir root;
    const fs::path target = root / "openai_whisper-base";
    if (c.hadOld) writeModelFolder(target, "old");

    RenamePlan plan;
    plan.swapUnsupported = c.swapUnsupported;
    plan.killAfterRename = c.killAfterRename;
    const int status = placeInChild(target, plan, c.dieBeforePlacing);
    if (c.killAfterRename == 0 && !c.dieBeforePlacing) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
    EXPECT_EQ(modelAt(target), c.afterKill);

    ASSERT_TRUE(FolderPlacement::sweep(target));
    EXPECT_EQ(modelAt(target), c.afterSweep);
    const std::vector<std::string> expected =
        c.afterSweep == "missing" ? std::vector<std::string>{} : std::vector<std::string>{"openai_whisper-base"};
    EXPECT_EQ(entriesOf(root.path()), expected) << "no partial folder, no hidden old model, no lock file";
}

INSTANTIATE_TEST_SUITE_P(
    KillInstants, PlacementKilled,
    ::testing::Values(
        KillCase{"WhileTheNewFolderIsWritten", true, false, true, 0, "old", "old"},
        KillCase{"WhileTheFirstFolderIsWritten", false, false, true, 0, "missing", "missing"},
        KillCase{"RightAfterTheSwap", true, false, false, 1, "new", "new"},
        KillCase{"BetweenTheTwoRenamesWithoutASwap", true, true, false, 1, "missing", "old"},
        KillCase{"AfterBothRenamesWithoutASwap", true, true, false, 2, "new", "new"},
        KillCase{"NotAtAllWithoutASwap", true, true, false, 0, "new", "new"},
        KillCase{"NotAtAll", true, false, false, 0, "new", "new"},
        KillCase{"FirstPlacementNotAtAll", false, false, false, 0, "new", "new"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

TEST(FolderPlacementLock, ASecondPlacementIntoTheSameFolderWaitsForNobodyAndTouchesNothing) {
    testsupport::TempDir root;
    const fs::path target = root / "models";
    writeModelFolder(target, "old");
    std::optional<FolderPlacement> first(std::in_place, target);
    writeModelFolder(first->partial(), "new");
    try {
        FolderPlacement second(target);
        FAIL() << "two placements into one folder at once";
    } catch (const OutputError& error) {
        EXPECT_NE(std::string(error.what()).find("another conversion"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(FolderPlacement::sweep(target)) << "the sweep keeps off a placement at work";
    EXPECT_EQ(modelAt(first->partial()), "new") << "the folder being written is untouched";
    EXPECT_EQ(modelAt(target), "old");

    // Another placement into a sibling folder is not held up.
    EXPECT_NO_THROW(FolderPlacement{root / "other"});

    first->place();
    first.reset();
    EXPECT_EQ(modelAt(target), "new");
    EXPECT_EQ(entriesOf(root.path()), std::vector<std::string>{"models"}) << "the lock file goes with its holder";
    EXPECT_NO_THROW(FolderPlacement{target}) << "free again";
}

TEST(FolderPlacementLock, ALockLeftByAKilledHolderIsTakenOver) {
    testsupport::TempDir root;
    const fs::path target = root / "models";
    RenamePlan plan;
    ASSERT_TRUE(WIFSIGNALED(placeInChild(target, plan, /*dieBeforePlacing=*/true)));
    const auto left = entriesOf(root.path());
    EXPECT_TRUE(std::count(left.begin(), left.end(), ".models.lock")) << "the killed child's lock file stays behind";
    FolderPlacement next(target);
    writeModelFolder(next.partial(), "next");
    next.place();
    EXPECT_EQ(modelAt(target), "next");
}

TEST(FolderPlacementSweep, AFolderThatDoesNotExistYetIsNoError) {
    testsupport::TempDir root;
    EXPECT_TRUE(FolderPlacement::sweep(root / "absent" / "models"));
    EXPECT_FALSE(fs::exists(root / "absent"));
}

} // namespace
