#include "platform/foundation/TemporaryFiles.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/TempDir.h"
#include "tests/support/EndedProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::tempfiles;

TEST(TemporaryFiles, TemplateIsHiddenBesideTheTargetAndNamesTheWriter) {
    const std::string made = temporaryTemplate("/data/Parlora/Meetings/ABC.json");
    EXPECT_EQ(made, "/data/Parlora/Meetings/.ABC.json.parlora-tmp-" + std::to_string(::getpid()) + "-XXXXXX");
}

// The longest names a file system holds (255 bytes) still get a temporary that it holds: the name is
// cut in it, never inside a character, and the sweep still knows it for a temporary of this process.
TEST(TemporaryFiles, TheLongestNamesGetATemporaryTheFileSystemHolds) {
    testsupport::TempDir dir;
    const std::string tail = ".parlora-tmp-" + std::to_string(::getpid()) + "-XXXXXX";
    struct Case {
        std::string name;
        std::string kept; // what of the name the temporary keeps
    };
    const std::string ascii(251, 'a');
    const std::string umlauts = [] {
        std::string text = "x";
        while (text.size() < 251) text += "\xC3\xA4"; // ä
        return text;
    }();
    const std::size_t room = 255 - 1 - tail.size();
    const Case cases[] = {
        {ascii + ".pdf", ascii.substr(0, room)},
        // "x" and then two bytes per "ä": an odd room ends before an "ä" it would split.
        {umlauts + ".pdf", umlauts.substr(0, room % 2 == 1 ? room : room - 1)},
        {"kurz.pdf", "kurz.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        std::string made = temporaryTemplate(dir / c.name);
        EXPECT_EQ(made, (dir / ("." + c.kept + tail)).string());
        ASSERT_LE(fs::path(made).filename().string().size(), 255u);
        const int fd = ::mkstemp(made.data());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        fs::last_write_time(made, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        EXPECT_EQ(removeStaleTemporaries(dir.path(), Patterns::ownMarkOnly), 1); // written by an earlier process with this id
    }
}

// Which leftovers a sweep removes: those of ended writers and, in the program's own folders, of
// earlier versions; never those of a writer that may still run, never anything else. Outside its own
// folders (downloads, a folder a person chose) only names with the program's mark go: other programs
// name their temporaries like the earlier versions did ("Bericht.pdf.tmp-a1B2c3").
TEST(TemporaryFiles, SweepRemovesOnlyWhatEndedWritersLeft) {
    const pid_t ended = testsupport::endedProcessID();
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool old; // written before this process started
        bool removed;
        bool earlierPattern = false; // removed only where the earlier writers' patterns are swept
    };
    const Case cases[] = {
        {".a.json.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd", false, true},
        {".b.json.parlora-tmp-1-Ab12Cd", true, false},             // pid 1 lives
        {".c.json.parlora-tmp-" + self + "-Ab12Cd", false, false}, // this process, writing now
        {".d.json.parlora-tmp-" + self + "-Ab12Cd", true, true},   // an earlier process with this id
        {".e.json.tmpAb12Cd", true, true, true},                   // earlier naming, from before this process
        {".f.json.tmpAb12Cd", false, false, true},                 // earlier naming, written just now
        {"defaults.json.tmp-Ab12Cd", true, true, true},
        {"Bericht.pdf.tmp-a1B2c3", true, true, true},
        {".notizen.txt.tmpAbC123", true, true, true},
        {"g.json", true, false},
        {".g.json.parlora-tmp-x-Ab12Cd", true, false},
        {".h.json.parlora-tmp-" + std::to_string(ended) + "-Ab12", true, false},
        {"defaults.json.corrupt-20250101T000000Z", true, false},
    };
    for (const Patterns patterns : {Patterns::ownMarkOnly, Patterns::withEarlierWriters}) {
        const bool earlier = patterns == Patterns::withEarlierWriters;
        SCOPED_TRACE(earlier ? "with the earlier writers' patterns" : "own mark only");
        testsupport::TempDir dir;
        int expected = 0;
        for (const Case& c : cases) {
            testsupport::writeFile(dir / c.name, "x");
            if (c.old)
                fs::last_write_time(dir / c.name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
            expected += c.removed && (earlier || !c.earlierPattern) ? 1 : 0;
        }
        fs::create_directory(dir / (".i.json.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd"));

        EXPECT_EQ(removeStaleTemporaries(dir.path(), patterns), expected);
        for (const Case& c : cases)
            EXPECT_EQ(fs::exists(dir / c.name), !(c.removed && (earlier || !c.earlierPattern))) << c.name;
        EXPECT_TRUE(fs::is_directory(dir / (".i.json.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd")));
        EXPECT_EQ(removeStaleTemporaries(dir / "missing", patterns), 0);
    }
}

// What a writer holds stays through every sweep of another process, whichever process id its name
// carries; once the writer lets go (or ends), the next sweep takes it. A sweep in the writer's own
// process leaves its work alone.
TEST(TemporaryFiles, WhatAWriterHoldsStaysThroughSweepsUntilItLetsGo) {
    testsupport::TempDir dir;
    std::string partial = temporaryTemplate(dir / "Bericht.zip");
    const int file = createHeldTemporary(partial);
    ASSERT_GE(file, 0) << std::strerror(errno);
    ASSERT_TRUE(fs::exists(partial));
    const fs::path folder = dir / "zip-1-staging";
    fs::create_directories(folder / "Bericht");
    const int staging = holdFolder(folder);
    ASSERT_GE(staging, 0) << std::strerror(errno);
    // A copy of the program elsewhere: another process, whose sweep sees only the locks.
    const auto sweepElsewhere = [&] {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(removeUnheldTemporaries(dir.path()) * 10 + (removeFolderUnlessHeld(folder, 1) ? 1 : 0));
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    // A meeting file's write by a process id that ended here (it runs in another namespace).
    const fs::path meeting = dir / (".a.json.parlora-tmp-" + std::to_string(testsupport::endedProcessID()) + "-Ab12Cd");
    testsupport::writeFile(meeting, "{}");
    const int writing = ::open(meeting.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(writing, LOCK_EX), 0);

    EXPECT_EQ(removeUnheldTemporaries(dir.path()), 0);
    EXPECT_EQ(sweepElsewhere(), 0);
    EXPECT_EQ(removeStaleTemporaries(dir.path(), Patterns::withEarlierWriters), 0);
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(folder / "Bericht"));
    EXPECT_TRUE(fs::exists(meeting));

    ::close(writing);
    EXPECT_EQ(removeStaleTemporaries(dir.path(), Patterns::withEarlierWriters), 1);
    EXPECT_FALSE(fs::exists(meeting));
    ::close(file);
    ::close(staging);
    EXPECT_EQ(sweepElsewhere(), 11);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
