#include "platform/foundation/TemporaryFiles.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::tempfiles;

TEST(TemporaryFiles, TemplateIsHiddenBesideTheTargetAndNamesTheWriter) {
    const std::string made = temporaryTemplate("/data/Parlora/Meetings/ABC.json");
    EXPECT_EQ(made, "/data/Parlora/Meetings/.ABC.json.parlora-tmp-" + std::to_string(::getpid()) + "-XXXXXX");
}

// Which leftovers a sweep removes: those of ended writers and of earlier versions, never those of a
// writer that may still run, never anything else.
TEST(TemporaryFiles, SweepRemovesOnlyWhatEndedWritersLeft) {
    testsupport::TempDir dir;
    const pid_t ended = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    }();
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool old; // written before this process started
        bool removed;
    };
    const Case cases[] = {
        {".a.json.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd", false, true},
        {".b.json.parlora-tmp-1-Ab12Cd", true, false},             // pid 1 lives
        {".c.json.parlora-tmp-" + self + "-Ab12Cd", false, false}, // this process, writing now
        {".d.json.parlora-tmp-" + self + "-Ab12Cd", true, true},   // an earlier process with this id
        {".e.json.tmpAb12Cd", true, true},                         // earlier naming, from before this process
        {".f.json.tmpAb12Cd", false, false},                       // earlier naming, written just now
        {"defaults.json.tmp-Ab12Cd", true, true},
        {"g.json", true, false},
        {".g.json.parlora-tmp-x-Ab12Cd", true, false},
        {".h.json.parlora-tmp-" + std::to_string(ended) + "-Ab12", true, false},
        {"defaults.json.corrupt-20250101T000000Z", true, false},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(dir / c.name, "x");
        if (c.old)
            fs::last_write_time(dir / c.name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    fs::create_directory(dir / (".i.json.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd"));

    EXPECT_EQ(removeStaleTemporaries(dir.path()), 4);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / (".i.json.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd")));
    EXPECT_EQ(removeStaleTemporaries(dir / "missing"), 0);
}

} // namespace
