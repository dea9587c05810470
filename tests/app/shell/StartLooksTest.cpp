// The start's looks at its folders, made before the application exists: a folder that does not answer
// holds none of the others, and is told once it answers.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "app/shell/StartLooks.h"
#include "testing/ChildProcess.h"
#include "testing/FuseHangingFolder.h"
#include "testing/TempDir.h"
#include "tests/support/FolderSync.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using Look = StartLooks::Look;

// The indexes told by whenAnswered, from the looks' threads.
struct Told {
    std::set<std::size_t> has() const {
        std::lock_guard lock(mutex);
        return indexes;
    }
    void operator()(std::size_t index) {
        std::lock_guard lock(mutex);
        indexes.insert(index);
    }
    mutable std::mutex mutex;
    std::set<std::size_t> indexes;
};

TEST(StartLooks, AFolderThatDoesNotAnswerHoldsNoneOfTheOthersAndIsToldOnceItAnswers) {
    testsupport::FuseHangingFolder share(testsupport::toolPath("hung_folder"));
    if (!share.available()) SKIP_UNLESS_CI(share.reason());
    std::filesystem::create_directories(share.source() / "home");
    const testsupport::TempDir healthy;
    share.hold();
    // A folder a first start does not find answers too.
    StartLooks looks({{healthy.path()}, {share.folder() / "home"}, {healthy / "missing", Look::entries}});
    EXPECT_TRUE(looks.waitFor({0, 2}, std::chrono::steady_clock::now() + 30s));
    EXPECT_FALSE(looks.waitFor({1}, std::chrono::steady_clock::now() + 200ms)) << "the held folder answered";
    EXPECT_FALSE(looks.answered(1));
    Told told;
    looks.whenAnswered([&told](std::size_t index) { told(index); });
    EXPECT_EQ(told.has(), (std::set<std::size_t>{0, 2})) << "those that answered already are told at once";

    share.letGo();
    EXPECT_TRUE(testsupport::waitFor([&] { return told.has().count(1) == 1; }, 30s));
    EXPECT_TRUE(looks.answered(1));
    EXPECT_TRUE(looks.waitFor({0, 1, 2}, std::chrono::steady_clock::now()));
    looks.whenAnswered({});
}

// A share's mount point that answers for itself while every name in it waits (its attribute cache
// answers while the server is gone): a look at a name in it waits, one at the folder alone does not.
TEST(StartLooks, ALookAtANameInAFolderWaitsWhereTheFolderAnswersButItsNamesWait) {
    testsupport::FuseHangingFolder share(testsupport::toolPath("hung_folder"));
    if (!share.available()) SKIP_UNLESS_CI(share.reason());
    std::filesystem::create_directories(share.source() / "icons");
    share.holdNames();
    StartLooks looks({{share.folder()}, {share.folder(), Look::attributes, "icons"}, {share.folder(), Look::attributes, "missing"}});
    EXPECT_TRUE(looks.waitFor({0}, std::chrono::steady_clock::now() + 30s)) << "the folder itself did not answer";
    EXPECT_FALSE(looks.waitFor({1}, std::chrono::steady_clock::now() + 200ms)) << "the look at a name in it did not wait";
    EXPECT_FALSE(looks.answered(2)) << "the look at a name it lacks did not wait";
    share.letGo();
    EXPECT_TRUE(looks.waitFor({1, 2}, std::chrono::steady_clock::now() + 30s));
}

// A sync of a folder under way (as the last run's disk helper makes it on a slow share) holds a
// listing of the folder, not a look at its attributes: the start's listing would wait for it.
TEST(StartLooks, ALookAtTheEntriesOfAFolderWaitsForASyncOfItUnderWay) {
    // Before the folder, whose end lets a sync still held go before the sync is joined.
    std::optional<testsupport::FolderSync> sync;
    testsupport::FuseHangingFolder share(testsupport::toolPath("hung_folder"), 0ms);
    if (!share.available()) SKIP_UNLESS_CI(share.reason());
    const auto meetings = share.source() / "Meetings";
    std::filesystem::create_directories(meetings);
    share.holdSyncs(meetings);
    const std::filesystem::path shown = share.folder() / "Meetings";
    sync.emplace(shown);
    ASSERT_TRUE(testsupport::waitFor([&] { return share.isSyncing(meetings); }, 30s)) << "the sync did not begin";
    StartLooks looks({{shown, Look::attributes}, {shown, Look::entries}});
    EXPECT_TRUE(looks.waitFor({0}, std::chrono::steady_clock::now() + 30s));
    EXPECT_FALSE(looks.waitFor({1}, std::chrono::steady_clock::now() + 300ms)) << "the listing did not wait for the sync";
    share.releaseSyncs();
    sync.reset();
    EXPECT_TRUE(looks.waitFor({1}, std::chrono::steady_clock::now() + 30s));
}

} // namespace
} // namespace parlora
