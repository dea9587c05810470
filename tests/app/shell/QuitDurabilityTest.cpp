// The quit on a disk whose every sync takes three seconds, in a process that ends as the program
// does (the shut-down, then `_exit`, with the real exit watchdog), recording with the program's own
// recorders from a sound server of the test's: what was asked for before the quit is in place once
// the process has ended and the disk has settled, whichever job held the writer; no sync begins after
// the quit, and the quit ends within the one sync that ran when it came, plus half a second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/Meeting.h"
#include "app/model/MeetingJson.h"
#include "platform/foundation/DiskHelper.h"
#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/app/shell/SoundOnBothSources.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/FileHolders.h"
#include "tests/support/DiskHelperRuns.h"

namespace {

using namespace parlora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the child said, and when it ended.
struct Ended {
    std::string output;
    std::int64_t quitAt = 0;       // steady clock, nanoseconds
    std::int64_t endedAt = 0;      // steady clock, nanoseconds
    std::optional<std::int64_t> syncSeenAt;
    int syncsAtQuit = -1;
    std::optional<Uuid> stopped;   // the meeting a recording of the steps stopped
    std::string state;             // how the process ended
    std::int64_t signalledAt = 0;  // steady clock, nanoseconds: when the test sent SIGTERM
    bool syncOutlivedIt = false;   // a sync was still under way when the process had ended

    double quitSeconds() const { return double(endedAt - quitAt) / 1e9; }
    double signalSeconds() const { return double(endedAt - signalledAt) / 1e9; }
};

// How the child is quit, and what the test waits for afterwards.
struct QuitBy {
    // SIGTERM once the steps are taken (the steps then end in "-until-signal"); else the steps quit.
    bool signal = false;
    // Until the disk has no sync under way any more; without, the folder is read as the process left it.
    bool settle = true;
};

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The program over a data folder on `slow`, driven through `steps` and quit; returns once the process
// has ended and the disk has no sync under way any more.
Ended runAndQuit(testsupport::FuseHangingFolder& slow, const std::string& steps, const std::vector<std::string>& ids,
                 QuitBy by = {}) {
    testsupport::TempDir logs;
    const fs::path output = logs.path() / "child.txt";
    std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").parent_path() / "quit_child", slow.folder().string(),
                                  slow.controlFolder().string(), steps};
    argv.insert(argv.end(), ids.begin(), ids.end());
    Ended ended;
    {
        testsupport::ChildProcess child(argv, {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        if (by.signal) {
            while (child.running() && std::chrono::steady_clock::now() < deadline
                   && testsupport::readFile(output).find("awaiting-signal") == std::string::npos)
                std::this_thread::sleep_for(2ms);
            ended.signalledAt = steadyNanoseconds();
            ::kill(child.pid(), SIGTERM);
        }
        while (child.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ended.endedAt = steadyNanoseconds();
        ended.syncOutlivedIt = slow.syncsBegun() != slow.syncsDone();
        EXPECT_FALSE(child.running()) << "the child never ended";
        ended.state = child.state();
    }
    // Once the syncs under way are done, the folder holds what the kernel had: FUSE hands every write
    // on before it returns.
    const auto settled = std::chrono::steady_clock::now() + 30s;
    while (by.settle && slow.syncsBegun() != slow.syncsDone() && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(20ms);
    // What the quit handed to the disk helper is in place once the helper lets go of its lock.
    while (by.settle && platform::diskhelper::savingLockHeld(slow.controlFolder() / "parlora-saving.lock")
           && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(20ms);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    ended.output = text.str();
    std::istringstream lines(ended.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "quit") {
            std::string syncs;
            words >> ended.quitAt >> syncs >> ended.syncsAtQuit;
        } else if (word == "sync-seen") {
            std::int64_t at = 0;
            words >> at;
            ended.syncSeenAt = at;
        } else if (word == "meeting") {
            std::string id;
            words >> id;
            ended.stopped = Uuid::fromString(id);
        }
    }
    return ended;
}

// The syncs begun after the quit that are not the disk helper's of the files the quit handed it (each
// placed file once, and its folder once, as it syncs what it placed): the program began them.
std::vector<fs::path> syncsOfTheProgramAfterTheQuit(const testsupport::FuseHangingFolder& slow, int syncsAtQuit,
                                                    const std::string& output) {
    std::multiset<fs::path> helpers;
    std::istringstream lines(output);
    const std::string handed = "Quit: ", tail = " goes to the disk helper";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(handed), end = line.find(tail);
        if (at == std::string::npos || end == std::string::npos || end < at) continue;
        const fs::path file = slow.source() / fs::path(line.substr(at + handed.size(), end - at - handed.size())).lexically_relative(slow.folder());
        helpers.insert(file);
        helpers.insert(file.parent_path());
    }
    // A track's last seconds the quit handed over: the helper writes and syncs them, then the header.
    std::set<fs::path> tracks;
    std::istringstream again(output);
    const std::string of = " s of ", meeting = " of meeting ", handedTrack = ": handed to the disk helper";
    for (std::string line; std::getline(again, line);) {
        const auto name = line.find(of), id = line.find(meeting), end = line.find(handedTrack);
        if (line.find(handed) == std::string::npos || name == std::string::npos || id == std::string::npos
            || end == std::string::npos || !(name < id && id < end))
            continue;
        const std::string track = line.substr(name + of.size(), id - name - of.size());
        const std::string uuid = line.substr(id + meeting.size(), line.find(' ', id + meeting.size()) - id - meeting.size());
        tracks.insert(slow.source() / "Parlora" / "Audio" / uuid / track);
    }
    const std::vector<fs::path> all = slow.syncsLog();
    std::vector<fs::path> program;
    for (std::size_t i = std::size_t(std::max(syncsAtQuit, 0)); i < all.size(); ++i) {
        const auto helper = helpers.find(all[i]);
        if (helper != helpers.end()) helpers.erase(helper);
        else if (!tracks.contains(all[i])) program.push_back(all[i]);
    }
    return program;
}

struct Folder {
    testsupport::FuseHangingFolder& slow;
    // Settings past the first start's reminder, as a person's are.
    void settleIn() const {
        fs::create_directories(settings().parent_path());
        std::ofstream(settings()) << R"({"disableDisclosureReminder": true})";
    }
    fs::path meetings() const { return slow.source() / "Parlora" / "Meetings"; }
    fs::path audio(const Uuid& id) const { return slow.source() / "Parlora" / "Audio" / id.uuidString(); }
    fs::path settings() const { return slow.source() / "config" / "Parlora" / "defaults.json"; }

    // A completed meeting as an earlier run left it, with a track.
    Meeting leftBefore(const std::string& title) const {
        Meeting meeting = Meeting::startingNow(title, std::chrono::system_clock::now() - 24h);
        meeting.status = MeetingStatus::completed;
        fs::create_directories(meetings());
        std::ofstream(meetings() / (meeting.id.uuidString() + ".json")) << MeetingJson::encode(meeting);
        fs::create_directories(audio(meeting.id));
        std::ofstream(audio(meeting.id) / "mic.wav") << "RIFF";
        return meeting;
    }
    std::optional<Meeting> onDisk(const Uuid& id) const {
        std::ifstream in(meetings() / (id.uuidString() + ".json"));
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return MeetingJson::tryDecode(text.str());
    }
    nlohmann::json json(const fs::path& file) const {
        std::ifstream in(file);
        return nlohmann::json::parse(in, nullptr, false);
    }
    // The stopped recording's file says the stop, with the length recorded.
    void expectStopped(const Ended& ended) const {
        ASSERT_TRUE(ended.stopped) << ended.output;
        const auto meeting = onDisk(*ended.stopped);
        ASSERT_TRUE(meeting) << "the stopped meeting has no file";
        EXPECT_NE(meeting->status, MeetingStatus::recording) << "its file does not say the stop";
        EXPECT_GT(meeting->duration, 0.5) << "its file does not say the length recorded";
    }
};

// What each case starts from: the program's data folder on a FUSE disk whose every sync takes
// `syncTime`, settled in where the machine has FUSE, and where the quit's disk helper holds its
// lock and keeps what it holds.
struct SlowFolder {
    explicit SlowFolder(std::chrono::milliseconds syncTime) : slow(testsupport::toolPath("hung_folder"), syncTime) {
        if (slow.available()) folder.settleIn();
    }
    testsupport::FuseHangingFolder slow;
    const Folder folder{slow};
    const fs::path savingLock = slow.controlFolder() / "parlora-saving.lock";
    const fs::path spool = platform::diskhelper::spoolFolder(savingLock);
};

struct QuitCase {
    const char* name;
    const char* steps;
    // Sets the folder up as the steps find it, and returns the meeting ids they take.
    std::function<std::vector<std::string>(const Folder&, std::vector<Meeting>&)> setUp;
    std::function<void(const Folder&, const std::vector<Meeting>&, const Ended&)> check;
};

// The sync under way when the quit came may have just begun: the quit may take all of it, and half a
// second more; a loaded machine another half. Never more than the program's own bound of 5 s.
constexpr double syncSeconds = 3.0;
constexpr double quitBound = syncSeconds + 0.5 + 0.5;

} // namespace

TEST(QuitDurability, EverythingAskedForBeforeTheQuitIsInPlaceWhenTheProcessHasEnded) {
    const auto takenUp = [](std::size_t count) {
        return [count](const Folder& folder, std::vector<Meeting>& meetings) {
            std::vector<std::string> ids;
            for (std::size_t i = 0; i < count; ++i) {
                meetings.push_back(folder.leftBefore("Vom Vortag " + std::to_string(i + 1)));
                ids.push_back(meetings.back().id.uuidString());
            }
            return ids;
        };
    };
    const std::vector<QuitCase> cases = {
        {"two renames, the second while the first is in its folder's sync, the quit 0.5 s later", "two-renames", takenUp(1),
         [](const Folder& folder, const std::vector<Meeting>& meetings, const Ended& ended) {
             const auto meeting = folder.onDisk(meetings[0].id);
             ASSERT_TRUE(meeting);
             EXPECT_EQ(meeting->title, "Zweiter Titel");
             // That sync holds the second rename out of the folder: the quit waits for it, and for no more.
             EXPECT_TRUE(ended.syncSeenAt) << ended.output;
         }},
        {"a setting changed 0.5 s before the quit", "setting", takenUp(0),
         [](const Folder& folder, const std::vector<Meeting>&, const Ended&) {
             const auto settings = folder.json(folder.settings());
             EXPECT_EQ(settings.value("lastExportFolder", ""), "/home/anna/Protokolle") << settings.dump();
             EXPECT_EQ(settings.value("disableDisclosureReminder", false), true) << settings.dump();
         }},
        {"a stopped meeting's write behind a speaker rename in its sync", "stop-behind-speaker-rename", takenUp(0),
         [](const Folder& folder, const std::vector<Meeting>&, const Ended& ended) {
             folder.expectStopped(ended);
             EXPECT_EQ(folder.json(folder.slow.source() / "Parlora" / "speakers.json"), nlohmann::json({{"Sprecher 1", "Anna"}}));
         }},
        {"a stopped meeting's write behind a delete in its sync", "stop-behind-delete", takenUp(1),
         [](const Folder& folder, const std::vector<Meeting>& meetings, const Ended& ended) {
             folder.expectStopped(ended);
             EXPECT_FALSE(fs::exists(folder.meetings() / (meetings[0].id.uuidString() + ".json"))) << "the deleted meeting is back";
             EXPECT_FALSE(fs::exists(folder.audio(meetings[0].id))) << "the deleted meeting's audio is back";
         }},
        {"the quit while recording, a sync of the recording under way", "while-recording", takenUp(0),
         [](const Folder& folder, const std::vector<Meeting>&, const Ended& ended) { folder.expectStopped(ended); }},
    };
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    // Sound on both sources the recordings hear, for as long as the test runs.
    const auto played = shelltest::soundOnBothSources();
    ASSERT_FALSE(played.empty()) << "a source the recordings hear never began to play";
    for (const QuitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFolder at(3s);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        auto& [slow, folder, savingLock, spool] = at;
        std::vector<Meeting> meetings;
        const std::vector<std::string> ids = c.setUp(folder, meetings);

        const Ended ended = runAndQuit(slow, c.steps, ids);
        ASSERT_EQ(ended.output.find("step-failed"), std::string::npos) << ended.output;
        ASSERT_GT(ended.quitAt, 0) << "the child never quit: " << ended.output;
        std::printf("%s: the process ended %.2f s after the quit\n", c.name, ended.quitSeconds());
        // Ended as the program ends, by its own `_exit` or the watchdog's: a crash after the files
        // were in place would pass every other check.
        EXPECT_EQ(ended.state, "exited with status 0");
        c.check(folder, meetings, ended);
        EXPECT_EQ(syncsOfTheProgramAfterTheQuit(slow, ended.syncsAtQuit, ended.output), std::vector<fs::path>())
            << "a sync of the program's began after the quit";
        EXPECT_LT(ended.quitSeconds(), quitBound) << "the quit took longer than the sync under way and half a second";
        // Where the steps waited for a sync to begin before the quit, the quit ends within that sync and
        // half a second, counted from its beginning.
        if (ended.syncSeenAt) {
            const double fromSync = double(ended.endedAt - *ended.syncSeenAt) / 1e9;
            std::printf("%s: the process ended %.2f s after the sync under way at the quit began\n", c.name, fromSync);
            EXPECT_LT(fromSync, quitBound) << "one sync of this disk and half a second, with room for a loaded machine";
        }
        // The program's own word of its quit, where something was missing.
        if (::testing::Test::HasFailure()) std::printf("%s\n", ended.output.c_str());
    }
}

// A folder whose every sync takes 20 s (a stick that stalls, a network home that stopped answering):
// SIGTERM ends the process within the quit's own bound of 5 s while the sync under way goes on, and
// the setting changed just before it is in place. The bound has room for a loaded machine, and is
// far below the sync's time.
TEST(QuitDurability, TheProcessEndsWithinFiveSecondsOfTheSignalWhateverTheRunningSyncDoes) {
    SlowFolder at(20s);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;

    // The settings' sync has begun when the signal comes: the step waits half a second after the change.
    const Ended ended = runAndQuit(slow, "setting-until-signal", {}, {.signal = true, .settle = false});
    ASSERT_EQ(ended.output.find("step-failed"), std::string::npos) << ended.output;
    ASSERT_GT(ended.signalledAt, 0);
    ASSERT_GT(ended.quitAt, 0) << "the child never quit: " << ended.output;
    std::printf("the process ended %.2f s after SIGTERM\n", ended.signalSeconds());
    EXPECT_EQ(ended.state, "exited with status 0") << ended.output;
    EXPECT_TRUE(ended.syncOutlivedIt) << "the sync under way at the quit ended before the process did: the case is not shown";
    EXPECT_LT(ended.signalSeconds(), 5.0 + 3.0) << "the process waited for the disk's sync\n" << ended.output;
    const auto settings = folder.json(folder.settings());
    EXPECT_EQ(settings.value("lastExportFolder", ""), "/home/anna/Protokolle") << settings.dump();
    EXPECT_EQ(settings.value("disableDisclosureReminder", false), true) << settings.dump();
    EXPECT_EQ(syncsOfTheProgramAfterTheQuit(slow, ended.syncsAtQuit, ended.output), std::vector<fs::path>())
        << "a sync of the program's began after the quit";
}

// The quit comes while the meetings' folder is in a sync that hangs (a network home that stopped
// answering): nothing can be put into that folder until the sync ends, the second rename included.
// The process ends within the quit's bound all the same, and nothing of it is left in the kernel;
// the rename lands once the disk lets it, after the process has ended, and the saving lock tells a
// start to wait for it until then.
TEST(QuitDurability, AQuitDuringAFolderSyncThatHangsEndsInTimeAndItsLastRenameLandsOnceTheDiskLetsIt) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("Vom Vortag");
    slow.holdSyncs(slow.source() / "Parlora" / "Meetings");

    testsupport::TempDir logs;
    const fs::path output = logs.path() / "child.txt";
    const std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").parent_path() / "quit_child",
                                        slow.folder().string(), slow.controlFolder().string(), "two-renames-until-signal",
                                        before.id.uuidString()};
    std::optional<double> endedAfter;
    bool lockHeldAfterTheEnd = false;
    std::string state;
    {
        testsupport::ChildProcess child(argv, {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
        ASSERT_TRUE(testsupport::waitFor([&] {
            return !child.running() || testsupport::readFile(output).find("awaiting-signal") != std::string::npos;
        }, 90s)) << testsupport::readFile(output);
        ASSERT_TRUE(child.running()) << child.state() << testsupport::readFile(output);
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(child.pid(), SIGTERM);
        // Far past the quit's bound: a process held by the disk shows here, and is let go below.
        if (testsupport::waitFor([&] { return !child.running(); }, 30s))
            endedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        lockHeldAfterTheEnd = platform::diskhelper::savingLockHeld(savingLock);
        slow.releaseSyncs();
        EXPECT_TRUE(testsupport::waitFor([&] { return !child.running(); }, 60s));
        state = child.state();
    }
    const std::string said = testsupport::readFile(output);
    ASSERT_EQ(said.find("step-failed"), std::string::npos) << said;
    ASSERT_TRUE(endedAfter) << "the process waited for the folder's sync\n" << said;
    std::printf("the process ended %.2f s after SIGTERM\n", *endedAfter);
    EXPECT_LT(*endedAfter, 5.0) << said;
    EXPECT_EQ(state, "exited with status 0") << said;
    EXPECT_TRUE(lockHeldAfterTheEnd) << "a start would read the meeting before its rename is in place";

    // The log says where the last file went before the process could end, and calls nothing lost
    // that the helper places.
    const std::string meetingFile = (slow.folder() / "Parlora" / "Meetings" / (before.id.uuidString() + ".json")).string();
    EXPECT_NE(said.find("Quit: " + meetingFile + " goes to the disk helper"), std::string::npos) << said;
    EXPECT_EQ(said.find("was not saved"), std::string::npos) << said;
    // Its word on them comes before the watchdog ends the process, which happens at the same time.
    EXPECT_NE(said.find("Quit: the disk holds the folder of the last writes"), std::string::npos) << said;

    EXPECT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));
    const auto meeting = folder.onDisk(before.id);
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->title, "Zweiter Titel");
    for (const auto& entry : fs::directory_iterator(folder.meetings()))
        EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();
}

namespace {

// Two runs of the program over `slow`: the first renames a meeting twice and switches a setting
// while the meetings' folder hangs in a sync, and is quit by SIGTERM; `afterTheQuit` runs once it has
// ended. The second is the next start, whose output (see quit_child's "start") is returned once it
// has shown what it read; `whileShown` runs then, before it ends.
struct TwoRuns {
    std::string first;
    std::string next;
    std::optional<double> quitSeconds;
};

TwoRuns quitThenStart(testsupport::FuseHangingFolder& slow, const std::string& id, const std::function<void()>& beforeTheSignal,
                      const std::function<void()>& afterTheQuit, const std::function<void()>& whileShown,
                      const std::string& start = "start") {
    TwoRuns runs;
    testsupport::TempDir logs;
    const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "quit_child";
    {
        const fs::path output = logs.path() / "first.txt";
        testsupport::ChildProcess first({child, slow.folder().string(), slow.controlFolder().string(),
                                         "renames-and-setting-until-signal", id},
                                        {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
        const bool asked = testsupport::waitFor([&] {
            return !first.running() || testsupport::readFile(output).find("awaiting-signal") != std::string::npos;
        }, 90s);
        if (asked && first.running()) {
            beforeTheSignal();
            const auto signalled = std::chrono::steady_clock::now();
            ::kill(first.pid(), SIGTERM);
            if (testsupport::waitFor([&] { return !first.running(); }, 30s))
                runs.quitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        }
        runs.first = testsupport::readFile(output);
        if (!runs.quitSeconds) {
            slow.releaseSyncs();
            return runs;
        }
    }
    afterTheQuit();
    const fs::path output = logs.path() / "next.txt";
    testsupport::ChildProcess next({child, slow.folder().string(), slow.controlFolder().string(), start, id},
                                   {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
    const std::string shown = start == "start-and-rename" ? "renamed" : "shown";
    testsupport::waitFor([&] { return !next.running() || testsupport::readFile(output).find(shown) != std::string::npos; }, 90s);
    whileShown();
    testsupport::waitFor([&] { return !next.running(); }, 90s);
    runs.next = testsupport::readFile(output);
    return runs;
}

bool says(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

// The helper is SIGKILLed (an out-of-memory kill, a logout) while the disk holds every sync: neither
// the meeting's second title nor the setting is lost. The next start puts them in place, in order,
// before it reads them, and shows them.
TEST(QuitDurability, WhatAKilledHelperHeldIsPutInPlaceByTheNextStartBeforeItReadsIt) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("Vom Vortag");
    slow.holdSyncs(slow.source() / "Parlora" / "Meetings");

    bool killed = false;
    const TwoRuns runs = quitThenStart(
        slow, before.id.uuidString(), [&] { slow.holdSyncs(); },
        [&] {
            const std::vector<pid_t> helpers = testsupport::holdersOf(savingLock);
            killed = helpers.size() == 1 && ::kill(helpers.front(), SIGKILL) == 0;
            // Its threads in the folder's lock end once the folder answers.
            slow.releaseSyncs();
            EXPECT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));
            // The first title is in place, its folder's sync was under way: the second is the helper's.
            EXPECT_EQ(folder.onDisk(before.id)->title, "Erster Titel") << "the killed helper placed it: the case is not shown";
        },
        [] {});
    ASSERT_TRUE(runs.quitSeconds) << runs.first;
    EXPECT_LT(*runs.quitSeconds, 5.0) << runs.first;
    EXPECT_TRUE(killed) << "no helper held the saving lock after the quit";
    EXPECT_TRUE(says(runs.next, "disk-title Helfer Titel")) << runs.next;
    EXPECT_TRUE(says(runs.next, "disk-setting /home/anna/Protokolle")) << runs.next;
    EXPECT_TRUE(says(runs.next, "title Helfer Titel")) << runs.next;
    EXPECT_TRUE(says(runs.next, "setting /home/anna/Protokolle")) << runs.next;
    EXPECT_TRUE(says(runs.next, "landed")) << runs.next;
    EXPECT_EQ(folder.onDisk(before.id)->title, "Helfer Titel");
    EXPECT_TRUE(fs::is_empty(slow.controlFolder() / "parlora-spool"));
}

// The disk refuses the meeting's new name once its folder answers: the helper lets go of the lock,
// the next start shows the new title, names the meeting in its window as a save the disk refused, and
// puts it in place once the disk takes it. The setting, in a folder of its own, lands at once. A
// change the new run makes meanwhile is never overwritten by the last run's state.
TEST(QuitDurability, APlacementTheDiskRefusesIsKeptNamedInTheWindowAndLandsOnceTheDiskTakesIt) {
    const struct {
        const char* start;
        const char* landed;
    } cases[] = {{"start", "Helfer Titel"}, {"start-and-rename", "Neuer Titel"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("Vom Vortag");
        const fs::path meetingFile = folder.meetings() / (before.id.uuidString() + ".json");
        slow.holdSyncs(slow.source() / "Parlora" / "Meetings");

        const TwoRuns runs = quitThenStart(
            slow, before.id.uuidString(), [&] { slow.fail(testsupport::FuseHangingFolder::Look::rename, meetingFile, EACCES); },
            [&] {
                slow.releaseSyncs();
                EXPECT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s))
                    << "a refused placement holds the saving lock";
                EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), "/home/anna/Protokolle");
            },
            [&] { slow.heal(); }, c.start);
        ASSERT_TRUE(runs.quitSeconds) << runs.first;
        EXPECT_TRUE(says(runs.next, "disk-title Erster Titel")) << runs.next;
        EXPECT_TRUE(says(runs.next, "title Helfer Titel")) << runs.next;
        EXPECT_NE(runs.next.find("banner Speichern fehlgeschlagen: „Helfer Titel“"), std::string::npos) << runs.next;
        EXPECT_TRUE(says(runs.next, "refused „Helfer Titel“")) << runs.next;
        EXPECT_TRUE(says(runs.next, "landed")) << runs.next;
        EXPECT_EQ(folder.onDisk(before.id)->title, c.landed);
        for (const auto& entry : fs::directory_iterator(folder.meetings()))
            EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();
    }
}

namespace {

// What the test does once the child has said `marker`, while it runs.
struct WhenSaid {
    std::string marker;
    std::function<void(testsupport::ChildProcess&)> act;
};

// quit_child with `steps` for the meeting `id` over `slow`: each of `phases` acts, in its order, once
// the child has said its marker, and its output is returned once it has ended.
// `program` is another copy of quit_child to run (empty: the build's).
std::string runChildThrough(testsupport::FuseHangingFolder& slow, const std::string& steps, const std::string& id,
                            const std::vector<WhenSaid>& phases, const fs::path& program = {}) {
    testsupport::TempDir logs;
    const fs::path output = logs.path() / "child.txt";
    testsupport::ChildProcess child({program.empty() ? fs::read_symlink("/proc/self/exe").parent_path() / "quit_child" : program,
                                     slow.folder().string(), slow.controlFolder().string(), steps, id},
                                    {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
    for (const WhenSaid& phase : phases) {
        testsupport::waitFor([&] { return !child.running() || testsupport::readFile(output).find(phase.marker) != std::string::npos; }, 90s);
        if (child.running() && phase.act) phase.act(child);
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return !child.running(); }, 90s)) << steps << " never ended";
    return testsupport::readFile(output);
}

// runChildThrough with one phase: `whenSaid` runs once it has said `marker` (where one is given).
std::string runChild(testsupport::FuseHangingFolder& slow, const std::string& steps, const std::string& id,
                     const std::string& marker = {}, const std::function<void(testsupport::ChildProcess&)>& whenSaid = {},
                     const fs::path& program = {}) {
    std::vector<WhenSaid> phases;
    if (!marker.empty()) phases.push_back({marker, whenSaid});
    return runChildThrough(slow, steps, id, phases, program);
}

// The next start over `slow`, the disk taking writes again: it shows `title` for `before` and has it
// on the disk once what it took up has landed. Its output.
std::string expectTheNextStartHas(testsupport::FuseHangingFolder& slow, const Folder& folder, const Meeting& before,
                                  const std::string& title) {
    const std::string next = runChild(slow, "start", before.id.uuidString());
    EXPECT_TRUE(says(next, "title " + title)) << next;
    EXPECT_TRUE(says(next, "landed")) << next;
    const auto onDisk = folder.onDisk(before.id);
    EXPECT_EQ(onDisk ? onDisk->title : std::string("-"), title);
    return next;
}

} // namespace

// Run 1 leaves a meeting's new title and a setting in the spool: the disk refuses them from just
// before its quit. Run 2, the disk still refusing, shows them, changes both again and quits, or is
// killed. Run 3, the disk taking writes again, has run 2's changes on the disk and on the screen, also
// where run 2 was killed (the journal held them from the moment they were asked for): nothing the disk
// refused is lost by a run that could not place it.
TEST(QuitDurability, WhatTheDiskStillRefusesOutlivesTheNextRunsQuitAndItsKill) {
    const struct {
        const char* second;
        bool killed;
        const char* title;
        const char* setting;
    } cases[] = {{"start-change-and-quit", false, "Neu Titel", "/home/anna/Neu"},
                 {"start-change-until-kill", true, "Neu Titel", "/home/anna/Neu"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("S13 Fertig");
        const std::string id = before.id.uuidString();
        slow.holdSyncs(folder.meetings());

        // Run 1: its quit hands the new title and the setting to the helper, which the disk refuses.
        const std::string first = runChild(slow, "renames-and-setting-until-signal", id, "awaiting-signal",
                                           [&](testsupport::ChildProcess& child) {
                                               slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.meetings() / (id + ".json"), EACCES);
                                               slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.settings(), EACCES);
                                               ::kill(child.pid(), SIGTERM);
                                           });
        ASSERT_NE(first.find("quit "), std::string::npos) << first;
        slow.releaseSyncs();
        ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));
        ASSERT_NE(folder.onDisk(before.id)->title, "Helfer Titel") << "the disk took the title: the case is not shown";
        ASSERT_NE(folder.json(folder.settings()).value("lastExportFolder", ""), "/home/anna/Protokolle");

        // Run 2, the disk still refusing.
        const std::string second = runChild(slow, c.second, id, c.killed ? "awaiting-signal" : "",
                                            [](testsupport::ChildProcess& child) { ::kill(child.pid(), SIGKILL); });
        ASSERT_TRUE(says(second, "title Helfer Titel")) << second;
        ASSERT_TRUE(says(second, "setting /home/anna/Protokolle")) << second;
        ASSERT_TRUE(says(second, "changed")) << second;
        if (!c.killed) {
            EXPECT_EQ(second.find("is not written, the disk refused it"), std::string::npos) << second;
            EXPECT_NE(second.find("Quit: " + (slow.folder() / "config" / "Parlora" / "defaults.json").string() + " goes to the disk helper"),
                      std::string::npos)
                << second;
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));
        EXPECT_NE(folder.onDisk(before.id)->title, c.title) << "the disk took the title: the case is not shown";

        // Run 3, the disk taking writes again.
        slow.heal();
        const std::string third = runChild(slow, "start", id);
        EXPECT_TRUE(says(third, std::string("disk-title ") + c.title)) << third;
        EXPECT_TRUE(says(third, std::string("disk-setting ") + c.setting)) << third;
        EXPECT_TRUE(says(third, std::string("title ") + c.title)) << third;
        EXPECT_TRUE(says(third, std::string("setting ") + c.setting)) << third;
        EXPECT_TRUE(says(third, "landed")) << third;
        EXPECT_EQ(folder.onDisk(before.id)->title, c.title);
        EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), c.setting);
        EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s))
            << "what is in place and synced stays in the spool";
    }
}

// The quit's files are in place once their folder answers, but the sync of the meeting's file hangs
// (a disk that stopped answering syncs): the next start comes up while it still hangs, shows what the
// last run placed, and leaves the entry to the helper that syncs it; it leaves the spool once synced.
TEST(QuitDurability, AStartComesUpWhileTheSyncOfWhatTheLastQuitPlacedStillHangs) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("Vom Vortag");
    const fs::path meetingFile = folder.meetings() / (before.id.uuidString() + ".json");
    slow.holdSyncs(folder.meetings());

    bool stillSyncing = false;
    const TwoRuns runs = quitThenStart(
        slow, before.id.uuidString(), [] {},
        [&] {
            // The folder's sync returns and lets the helper put the title in place; the file's own sync
            // hangs from then on.
            slow.holdSyncs(meetingFile);
            EXPECT_TRUE(testsupport::waitFor([&] { return slow.isSyncing(meetingFile); }, 60s))
                << "the helper never synced the meeting's file: the case is not shown";
        },
        [&] {
            stillSyncing = slow.isSyncing(meetingFile);
            slow.releaseSyncs();
        });
    ASSERT_TRUE(runs.quitSeconds) << runs.first;
    EXPECT_TRUE(says(runs.next, "shown")) << runs.next;
    EXPECT_TRUE(stillSyncing) << "the start came up only once the sync had returned";
    EXPECT_TRUE(says(runs.next, "disk-title Helfer Titel")) << runs.next;
    EXPECT_TRUE(says(runs.next, "title Helfer Titel")) << runs.next;
    EXPECT_TRUE(says(runs.next, "setting /home/anna/Protokolle")) << runs.next;
    EXPECT_TRUE(says(runs.next, "landed")) << runs.next;
    EXPECT_EQ(runs.next.find("goes to the writer"), std::string::npos) << "the start redid what the helper holds\n" << runs.next;
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(platform::diskhelper::spoolFolder(savingLock)).empty(); }, 30s))
        << "the synced file stays in the spool";
    EXPECT_EQ(folder.onDisk(before.id)->title, "Helfer Titel");
}

namespace {

// Run 1 renames `before` and changes a setting; its quit hands both to the helper, whose syncs of the
// two files then hang: the helper, named in `helpers`, holds their entries, the saving lock let go.
void leaveAHelperInItsSyncs(SlowFolder& at, const Meeting& before, std::vector<pid_t>& helpers) {
    auto& [slow, folder, savingLock, spool] = at;
    const std::string id = before.id.uuidString();
    const fs::path meetingFile = folder.meetings() / (id + ".json");
    slow.holdSyncs(folder.meetings());
    const std::string first = runChild(slow, "renames-and-setting-until-signal", id, "awaiting-signal",
                                       [&](testsupport::ChildProcess& child) {
                                           slow.holdSyncs(std::vector<fs::path>{folder.meetings(), meetingFile, folder.settings()});
                                           ::kill(child.pid(), SIGTERM);
                                       });
    ASSERT_NE(first.find("quit "), std::string::npos) << first;
    slow.holdSyncs(std::vector<fs::path>{meetingFile, folder.settings()});
    ASSERT_TRUE(testsupport::waitFor([&] {
        return slow.isSyncing(meetingFile) && slow.isSyncing(folder.settings()) && !platform::diskhelper::savingLockHeld(savingLock);
    }, 60s)) << "the helper never synced what it placed: the case is not shown";
    ASSERT_EQ(folder.onDisk(before.id)->title, "Helfer Titel");
    for (const auto& entry : platform::diskhelper::readSpool(spool, nullptr, true))
        for (const pid_t holder : testsupport::holdersOf(entry.entry))
            if (std::find(helpers.begin(), helpers.end(), holder) == helpers.end()) helpers.push_back(holder);
    ASSERT_EQ(helpers.size(), 1u) << "no helper holds the entries";
}

} // namespace

// Run 1's helper has put the meeting's new title and the setting in place and waits for their syncs,
// which the disk holds, when run 2 starts: it leaves those entries to the helper. Run 2 renames the
// meeting again and changes the setting (or deletes the meeting), which land once the helper's syncs
// fail with EIO (or the helper is SIGKILLed in them). Run 3 has run 2's state on the disk and on the
// screen, the meeting still deleted: an entry of the spool never lands over a newer state of its file.
TEST(QuitDurability, AnEntryAHelperHeldNeverLandsOverWhatTheNextRunPutInPlaceSince) {
    const struct {
        const char* name;
        const char* second;
        bool kill;
        const char* title;
        const char* setting;
    } cases[] = {
        {"the helper's syncs fail", "start-change-landing-and-quit", false, "Neu Titel", "/home/anna/Neu"},
        {"the helper is killed in its syncs", "start-change-landing-and-quit", true, "Neu Titel", "/home/anna/Neu"},
        {"run 2 deletes the meeting", "start-delete-landing-and-quit", false, "-", "/home/anna/Protokolle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("S13 Fertig");
        const std::string id = before.id.uuidString();
        const fs::path meetingFile = folder.meetings() / (id + ".json");
        std::vector<pid_t> helpers;
        ASSERT_NO_FATAL_FAILURE(leaveAHelperInItsSyncs(at, before, helpers));

        // Run 2, while the helper still holds its entries: its change waits for the helper's syncs.
        const std::string second = runChild(slow, c.second, id, "changing", [&](testsupport::ChildProcess&) {
            if (c.kill) {
                ::kill(helpers.front(), SIGKILL);
            } else {
                slow.fail(testsupport::FuseHangingFolder::Look::sync, meetingFile, EIO);
                slow.fail(testsupport::FuseHangingFolder::Look::sync, folder.settings(), EIO);
            }
            slow.releaseSyncs();
        });
        ASSERT_TRUE(says(second, "title Helfer Titel")) << second;
        ASSERT_TRUE(says(second, std::string(c.second).find("delete") == std::string::npos ? "changes-landed" : "deleted")) << second;
        ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(fs::path("/proc") / std::to_string(helpers.front())); }, 60s))
            << "run 1's helper never ended";

        // Run 3, the disk healthy again.
        slow.heal();
        const std::string third = runChild(slow, "start", id);
        EXPECT_TRUE(says(third, std::string("disk-title ") + c.title)) << third;
        EXPECT_TRUE(says(third, std::string("disk-setting ") + c.setting)) << third;
        EXPECT_TRUE(says(third, std::string("title ") + c.title)) << third;
        EXPECT_TRUE(says(third, std::string("setting ") + c.setting)) << third;
        EXPECT_TRUE(says(third, "landed")) << third;
        if (std::string(c.title) == "-") EXPECT_FALSE(fs::exists(meetingFile)) << "the deleted meeting came back";
        else EXPECT_EQ(folder.onDisk(before.id)->title, c.title);
        EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), c.setting);
        EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
    }
}

namespace {

void sigterm(testsupport::ChildProcess& child) { ::kill(child.pid(), SIGTERM); }

} // namespace

// A copy of the program whose helper cannot be run (installed or built where no helper is beside it):
// the disk refuses a meeting's new title and a setting up to the quit, which keeps both in the spool;
// the next start, the disk taking writes again, shows them and puts them in place.
TEST(QuitDurability, WithoutAHelperWhatTheDiskRefusesAtTheQuitIsKeptForTheNextStart) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("S13 Fertig");
    const std::string id = before.id.uuidString();
    testsupport::TempDir elsewhere;
    const fs::path copy = elsewhere.path() / "quit_child";
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "quit_child", copy);
    slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.meetings() / (id + ".json"), EACCES);
    slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.settings(), EACCES);

    const std::string first = runChild(slow, "rename-and-setting-until-signal", id, "awaiting-signal", sigterm, copy);
    ASSERT_NE(first.find("quit "), std::string::npos) << first;
    ASSERT_NE(first.find("cannot be run"), std::string::npos) << "a helper ran: the case is not shown\n" << first;
    EXPECT_NE(first.find("; kept in " + spool.string() + " for the next start"), std::string::npos) << first;
    EXPECT_EQ(platform::diskhelper::readSpool(spool).size(), 2u) << first;

    slow.heal();
    const std::string next = runChild(slow, "start", id, {}, {}, copy);
    EXPECT_TRUE(says(next, "disk-title S13 Fertig")) << next;
    EXPECT_TRUE(says(next, "title Helfer Titel")) << next;
    EXPECT_TRUE(says(next, "setting /home/anna/Protokolle")) << next;
    EXPECT_TRUE(says(next, "landed")) << next;
    EXPECT_EQ(folder.onDisk(before.id)->title, "Helfer Titel");
    EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), "/home/anna/Protokolle");
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
}

// The quit's question while the disk refuses a meeting's new title and a setting: where the spool has
// room, it says they wait for the next start, which puts them in place; where it has room for the
// title only (the one asked for first), it names the setting as the one lost; where the runtime
// folder's disk is full, or read-only (the spool cannot be made there), it names them as lost. The
// quit's log says of each what became of it, by the same look as the question, and the next start
// shows what the spool kept.
TEST(QuitDurability, TheQuitsQuestionNamesWhatTheSpoolHasNoRoomForAsLost) {
    const struct {
        const char* name;
        std::uintmax_t files; // the entries the runtime folder's disk has room for; 0: any number
        bool full;
        bool readOnly;
        const char* question;
        bool titleKept;
        bool settingKept;
    } cases[] = {
        {"room in the spool", 0, false, false, "Parlora bewahrt sie bis zum nächsten Start auf und versucht es dann erneut.", true, true},
        {"room for one of the two", 1, false, false,
         "Parlora bewahrt sie bis zum nächsten Start auf, bis auf die Einstellungen: Dafür ist kein Platz mehr, wer jetzt "
         "beendet, verliert das.",
         true, false},
        {"the runtime folder's disk full", 0, true, false, "Wer jetzt beendet, verliert sie.", false, false},
        {"the runtime folder's disk read-only", 0, false, true, "Wer jetzt beendet, verliert sie.", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("S13 Fertig");
        const std::string id = before.id.uuidString();
        testsupport::SmallDisk runtime(spool, 256 << 10, c.files);
        if (!runtime.available()) SKIP_UNLESS_CI(runtime.reason());
        if (c.full) runtime.fill();
        if (c.readOnly) {
            ASSERT_TRUE(runtime.remountReadOnly());
        }
        const fs::path meetingFile = folder.meetings() / (id + ".json");
        slow.fail(testsupport::FuseHangingFolder::Look::rename, meetingFile, EACCES);
        slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.settings(), EACCES);

        const std::string first = runChild(slow, "rename-and-setting-ask-until-signal", id, "awaiting-signal", sigterm);
        EXPECT_TRUE(says(first, std::string("question Der Datenträger hat diese Änderungen noch nicht angenommen: die "
                                            "Einstellungen und „Helfer Titel“. ")
                                    + c.question))
            << first;
        // Each named in the log, by the program's path of its file: that the spool keeps it for the
        // helper and the next start, or that it is lost.
        const struct {
            std::string key;
            fs::path file;
            bool kept;
        } changes[] = {{"meeting " + id, slow.folder() / "Parlora" / "Meetings" / (id + ".json"), c.titleKept},
                       {"file " + (slow.folder() / "config" / "Parlora" / "defaults.json").string(),
                        slow.folder() / "config" / "Parlora" / "defaults.json", c.settingKept}};
        for (const auto& change : changes) {
            const bool handedOver = first.find("Quit: " + change.file.string() + " goes to the disk helper") != std::string::npos;
            const bool lost = first.find("Quit: " + change.key + " is not written, the disk refused it: Permission denied; it is lost")
                              != std::string::npos;
            EXPECT_EQ(handedOver, change.kept) << change.key << "\n" << first;
            EXPECT_EQ(lost, !change.kept) << change.key << "\n" << first;
        }

        slow.heal();
        const std::string next = runChild(slow, "start", id);
        const std::string title = c.titleKept ? "Helfer Titel" : "S13 Fertig";
        EXPECT_TRUE(says(next, "title " + title)) << next;
        EXPECT_EQ(says(next, "setting /home/anna/Protokolle"), c.settingKept) << next;
        EXPECT_TRUE(says(next, "landed")) << next;
        EXPECT_EQ(folder.onDisk(before.id)->title, title);
        EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", "") == "/home/anna/Protokolle", c.settingKept);
    }
}

// With renames refused, a meeting's new title and a setting are named as tried again; then the
// program is SIGKILLed (an out-of-memory kill, a crash) before any quit. The journal held both from
// the moment they were asked for: the next start, the disk taking writes again, puts them in place
// and shows them, through its helper before it reads them, or without one through its writer.
TEST(QuitDurability, ARefusedChangeOutlivesAKillOfTheProgram) {
    const struct {
        const char* name;
        bool withoutAHelper;
        const char* diskTitle; // what the start reads first
    } cases[] = {{"with its helper", false, "Helfer Titel"}, {"without a helper", true, "S13 Fertig"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("S13 Fertig");
        const std::string id = before.id.uuidString();
        testsupport::TempDir elsewhere;
        fs::path program;
        if (c.withoutAHelper) {
            program = elsewhere.path() / "quit_child";
            fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "quit_child", program);
        }
        slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.meetings() / (id + ".json"), EACCES);
        slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.settings(), EACCES);

        const std::string first = runChild(slow, "rename-and-setting-until-signal", id, "awaiting-signal",
                                           [](testsupport::ChildProcess& child) { ::kill(child.pid(), SIGKILL); }, program);
        ASSERT_NE(first.find("awaiting-signal"), std::string::npos) << first;
        ASSERT_EQ(first.find("quit "), std::string::npos) << "it quit before the kill: the case is not shown\n" << first;

        slow.heal();
        const std::string next = runChild(slow, "start", id, {}, {}, program);
        EXPECT_TRUE(says(next, std::string("disk-title ") + c.diskTitle)) << next;
        EXPECT_TRUE(says(next, "title Helfer Titel")) << next;
        EXPECT_TRUE(says(next, "setting /home/anna/Protokolle")) << next;
        EXPECT_TRUE(says(next, "landed")) << next;
        EXPECT_EQ(folder.onDisk(before.id)->title, "Helfer Titel");
        EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), "/home/anna/Protokolle");
        EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
    }
}

// Run 1's helper has put the meeting's new title and a setting in place and waits for their syncs,
// which the disk holds. Run 2 comes up, renames the meeting and changes the setting again while its
// writer waits behind those files, and is quit (SIGTERM) before the disk answers: it ends within the
// program's bound, with its changes in the journal. Once the disk answers, run 3 has run 2's state on
// the disk and on the screen, never run 1's.
TEST(QuitDurability, AChangeMadeWhileTheLastRunsHelperStillSyncsOutlivesAQuitBeforeTheDiskAnswers) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("S13 Fertig");
    const std::string id = before.id.uuidString();
    const fs::path meetingFile = folder.meetings() / (id + ".json");
    std::vector<pid_t> helpers;
    ASSERT_NO_FATAL_FAILURE(leaveAHelperInItsSyncs(at, before, helpers));

    // Run 2, quit while run 1's helper still waits for the disk.
    std::optional<double> quitSeconds;
    std::string second;
    {
        testsupport::TempDir logs;
        const fs::path output = logs.path() / "second.txt";
        testsupport::ChildProcess child({fs::read_symlink("/proc/self/exe").parent_path() / "quit_child", slow.folder().string(),
                                         slow.controlFolder().string(), "start-change-until-signal", id},
                                        {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
        const bool asked = testsupport::waitFor([&] {
            return !child.running() || testsupport::readFile(output).find("awaiting-signal") != std::string::npos;
        }, 90s);
        if (asked && child.running()) {
            const auto signalled = std::chrono::steady_clock::now();
            ::kill(child.pid(), SIGTERM);
            if (testsupport::waitFor([&] { return !child.running(); }, 30s))
                quitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        }
        if (!quitSeconds) slow.releaseSyncs();
        testsupport::waitFor([&] { return !child.running(); }, 60s);
        second = testsupport::readFile(output);
    }
    ASSERT_TRUE(says(second, "title Helfer Titel")) << second;
    ASSERT_TRUE(says(second, "changed")) << second;
    ASSERT_TRUE(quitSeconds) << "run 2 never ended\n" << second;
    EXPECT_LT(*quitSeconds, 5.0) << second;
    EXPECT_TRUE(slow.isSyncing(meetingFile)) << "the disk answered before run 2 ended: the case is not shown";

    // The disk answers.
    slow.releaseSyncs();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(fs::path("/proc") / std::to_string(helpers.front())); }, 60s))
        << "run 1's helper never ended";
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));

    const std::string third = runChild(slow, "start", id);
    EXPECT_TRUE(says(third, "disk-title Neu Titel")) << third;
    EXPECT_TRUE(says(third, "disk-setting /home/anna/Neu")) << third;
    EXPECT_TRUE(says(third, "title Neu Titel")) << third;
    EXPECT_TRUE(says(third, "setting /home/anna/Neu")) << third;
    EXPECT_TRUE(says(third, "landed")) << third;
    EXPECT_EQ(folder.onDisk(before.id)->title, "Neu Titel");
    EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), "/home/anna/Neu");
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
}

// Run 1 changes a setting; its helper places the settings file and holds its entry while the disk
// holds that file's sync. The runtime folder's contents are removed meanwhile (the end of the person's
// last session). Run 2, the disk refusing renames of the meeting's file, renames the meeting and quits:
// its change is kept in a spool made anew. Once the old helper's sync returns, it ends only the entry
// it held; run 3, the disk taking writes again, shows run 2's title and has it on the disk.
TEST(QuitDurability, AHelperThatOutlivedAWipedRuntimeFolderLeavesTheNextRunsChangeInItsSpool) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("S13 Fertig");
    const std::string id = before.id.uuidString();
    const fs::path meetingFile = folder.meetings() / (id + ".json");

    // The settings' folder holds what goes into it while it syncs: the quit hands the setting over.
    const fs::path settingsFolder = folder.settings().parent_path();
    slow.holdSyncs(settingsFolder);
    const std::string first = runChild(slow, "setting-until-signal", id, "awaiting-signal", [&](testsupport::ChildProcess& child) {
        slow.holdSyncs(std::vector<fs::path>{settingsFolder, folder.settings()});
        ::kill(child.pid(), SIGTERM);
    });
    ASSERT_NE(first.find("quit "), std::string::npos) << first;
    slow.holdSyncs(folder.settings());
    ASSERT_TRUE(testsupport::waitFor([&] {
        return slow.isSyncing(folder.settings()) && !platform::diskhelper::savingLockHeld(savingLock)
               && !platform::diskhelper::readSpool(spool, nullptr, true).empty();
    }, 60s)) << "no helper syncs the setting: the case is not shown\n" << first;
    std::vector<pid_t> helpers;
    for (const auto& entry : platform::diskhelper::readSpool(spool, nullptr, true))
        for (const pid_t holder : testsupport::holdersOf(entry.entry)) helpers.push_back(holder);
    ASSERT_EQ(helpers.size(), 1u) << "no helper holds the setting's entry";

    // The end of the session removes the runtime folder's contents; the FUSE folder's own files stay.
    for (const auto& entry : fs::directory_iterator(slow.controlFolder()))
        if (entry.path().filename().string().starts_with("parlora")) fs::remove_all(entry.path());

    slow.fail(testsupport::FuseHangingFolder::Look::rename, meetingFile, EACCES);
    const std::string second = runChild(slow, "rename-until-signal", id, "awaiting-signal", sigterm);
    ASSERT_NE(second.find("quit "), std::string::npos) << second;
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));
    ASSERT_EQ(platform::diskhelper::readSpool(spool).size(), 1u) << "run 2's change is not kept\n" << second;

    slow.releaseSyncs();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(fs::path("/proc") / std::to_string(helpers.front())); }, 60s))
        << "run 1's helper never ended";
    slow.heal();
    const std::string third = runChild(slow, "start", id);
    EXPECT_TRUE(says(third, "disk-title Helfer Titel")) << third;
    EXPECT_TRUE(says(third, "title Helfer Titel")) << third;
    EXPECT_TRUE(says(third, "landed")) << third;
    EXPECT_EQ(folder.onDisk(before.id)->title, "Helfer Titel");
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
}

// Run 1 renames a meeting and sets the last export folder while the disk refuses both renames, and
// quits: both wait in the journal. The disk then takes renames again but holds every write (a share
// that stalls). Run 2's helper takes both up and waits in their writes; run 2 comes up meanwhile (its
// take-up is bounded), shows them, and rewrites both files whole with changes of its own (the
// meeting's expected speakers, another setting). Once the disk takes writes, run 3 has run 1's title
// and folder and run 2's changes, on the disk and on the screen: run 1's states are neither lost under
// run 2's nor put back over them.
TEST(QuitDurability, AStartThatComesUpBeforeTheLastRunsFilesLandShowsThemAndBuildsOnThem) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("S13 Fertig");
    const std::string id = before.id.uuidString();
    slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.meetings() / (id + ".json"), EACCES);
    slow.fail(testsupport::FuseHangingFolder::Look::rename, folder.settings(), EACCES);
    const std::string first = runChild(slow, "rename-and-setting-until-signal", id, "awaiting-signal", sigterm);
    ASSERT_NE(first.find("quit "), std::string::npos) << first;
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));
    ASSERT_EQ(platform::diskhelper::readSpool(spool, nullptr, true).size(), 2u) << "run 1 left no journal\n" << first;

    slow.heal();
    slow.holdWrites();
    bool stillHeld = false;
    const std::string second = runChild(slow, "start-build-on-it-and-quit", id, "shown", [&](testsupport::ChildProcess&) {
        stillHeld = slow.writesHeld() > 0 && folder.onDisk(before.id)->title == "S13 Fertig";
    });
    EXPECT_TRUE(stillHeld) << "the disk let run 1's files in before run 2 came up: the case is not shown";
    EXPECT_TRUE(says(second, "title Helfer Titel")) << second;
    EXPECT_TRUE(says(second, "setting /home/anna/Protokolle")) << second;
    EXPECT_TRUE(says(second, "changed")) << second;

    slow.takeWrites();
    ASSERT_TRUE(testsupport::waitFor([&] {
        return !platform::diskhelper::savingLockHeld(savingLock) && platform::diskhelper::readSpool(spool, nullptr, true).empty();
    }, 60s)) << "what the helpers hold never landed";
    const std::string third = runChild(slow, "start", id);
    EXPECT_TRUE(says(third, "disk-title Helfer Titel")) << third;
    EXPECT_TRUE(says(third, "disk-setting /home/anna/Protokolle")) << third;
    EXPECT_TRUE(says(third, "title Helfer Titel")) << third;
    EXPECT_TRUE(says(third, "setting /home/anna/Protokolle")) << third;
    const auto landed = folder.onDisk(before.id);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->title, "Helfer Titel");
    EXPECT_EQ(landed->expectedSpeakerCount, 3) << "run 2's change is lost";
    const nlohmann::json settings = folder.json(folder.settings());
    EXPECT_EQ(settings.value("lastExportFolder", ""), "/home/anna/Protokolle");
    EXPECT_EQ(settings.value("recordSystemAudio", true), false) << "run 2's setting is lost";
}

// While the disk holds the write of a meeting's new title (a share that stalls), the program is
// SIGKILLed: the journal held the title before the disk was asked for it, and the next start, the
// disk taking writes again, puts it in place and shows it.
TEST(QuitDurability, AKillWhileTheDiskHoldsTheWriteOfAChangeLosesNothing) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("S13 Fertig");
    const std::string id = before.id.uuidString();
    slow.holdWrites();
    const std::string first = runChild(slow, "rename-held-until-signal", id, "awaiting-signal", [&](testsupport::ChildProcess& child) {
        ::kill(child.pid(), SIGKILL);
        // Its thread in the held write leaves the kernel only once the disk answers: the process is
        // gone once its main thread is, and nothing of it renames anything any more.
        testsupport::waitFor([&] {
            std::ifstream status(fs::path("/proc") / std::to_string(child.pid()) / "status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("State:")) return line.find("Z") != std::string::npos;
            return true;
        }, 30s);
        slow.takeWrites();
    });
    ASSERT_NE(first.find("awaiting-signal"), std::string::npos) << first;
    ASSERT_EQ(first.find("quit "), std::string::npos) << "it quit before the kill: the case is not shown\n" << first;
    EXPECT_EQ(folder.onDisk(before.id)->title, "S13 Fertig") << "the disk took the title: the case is not shown";
    const std::string next = expectTheNextStartHas(slow, folder, before, "Helfer Titel");
    EXPECT_TRUE(says(next, "disk-title Helfer Titel")) << next;
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
}

// The journal takes a meeting's first new title ("Erster Titel"), which the disk refuses; then the
// runtime folder is full, and the second ("Zweiter Titel") finds no room there. The disk takes
// renames again, and the writer's next try puts the second title in place; the program is SIGKILLed
// while the disk holds the sync of that file's folder. The first title never goes back over the
// second: the next start has the second on the disk and on the screen.
TEST(QuitDurability, AStateTheJournalHasNoRoomForEndsTheOlderOnesOfItsFile) {
    SlowFolder at(0ms);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting before = folder.leftBefore("S13 Fertig");
    const std::string id = before.id.uuidString();
    const fs::path meetingFile = folder.meetings() / (id + ".json");
    testsupport::SmallDisk runtime(spool, 256 << 10);
    if (!runtime.available()) SKIP_UNLESS_CI(runtime.reason());
    slow.fail(testsupport::FuseHangingFolder::Look::rename, meetingFile, EACCES);

    bool syncHeld = false;
    const std::string first = runChildThrough(
        slow, "rename-twice-full-until-signal", id,
        {{"first-refused",
          [&](testsupport::ChildProcess&) {
              runtime.fill();
              // The file is synced under its temporary name; the folder's sync after the rename holds.
              slow.holdSyncs(folder.meetings());
              std::ofstream(slow.controlFolder() / "filled") << "filled";
          }},
         {"awaiting-signal", [&](testsupport::ChildProcess& child) {
              slow.heal();
              syncHeld = testsupport::waitFor([&] {
                  const auto onDisk = folder.onDisk(before.id);
                  return onDisk && onDisk->title == "Zweiter Titel" && slow.isSyncing(folder.meetings());
              }, 60s);
              ::kill(child.pid(), SIGKILL);
          }}});
    slow.releaseSyncs();
    ASSERT_NE(first.find("second-refused"), std::string::npos) << first;
    ASSERT_NE(first.find("is not kept in the journal"), std::string::npos) << "the journal took it: the case is not shown\n" << first;
    ASSERT_TRUE(syncHeld) << "the second title never reached the disk: the case is not shown\n" << first;
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));

    const std::string next = expectTheNextStartHas(slow, folder, before, "Zweiter Titel");
    EXPECT_TRUE(says(next, "disk-title Zweiter Titel")) << next;
}

// A meeting's new title ("Alt Titel") is made while the runtime folder is full and the disk refuses
// it: the journal has no room for it. Then room comes back there. A SIGKILL once the writer has tried
// the disk again, or the quit's question and the quit (Ctrl+Q), find it in the journal: the question
// says it waits for the next start, and the next start has it. Where no room comes back, the question
// names it as lost, and the quit loses it as said: the next start has the old title.
TEST(QuitDurability, AChangeTheJournalHadNoRoomForEntersItOnceRoomComesBack) {
    const struct {
        const char* name;
        const char* steps;
        bool roomBack;
        bool kill;
        const char* question; // empty: none asked
        const char* title;    // at the next start
    } cases[] = {
        {"killed once room came back", "rename-then-room-until-signal", true, true, "", "Alt Titel"},
        {"asked once room came back", "rename-then-room-ask", true, false,
         "Parlora bewahrt sie bis zum nächsten Start auf und versucht es dann erneut.", "Alt Titel"},
        {"asked while there is still no room", "rename-then-room-ask", false, false, "Wer jetzt beendet, verliert sie.",
         "S13 Fertig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        SKIP_UNLESS_THE_DISK_HELPER_RUNS();
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("S13 Fertig");
        const std::string id = before.id.uuidString();
        const fs::path meetingFile = folder.meetings() / (id + ".json");
        testsupport::SmallDisk runtime(spool, 256 << 10);
        if (!runtime.available()) SKIP_UNLESS_CI(runtime.reason());
        runtime.fill();
        slow.fail(testsupport::FuseHangingFolder::Look::rename, meetingFile, EACCES);

        bool journaled = false;
        std::vector<WhenSaid> phases{{"refused", [&](testsupport::ChildProcess&) {
                                          if (c.roomBack) fs::remove(spool / "füllung");
                                          std::ofstream(slow.controlFolder() / "room-back") << "back";
                                      }}};
        if (c.kill)
            phases.push_back({"awaiting-signal", [&](testsupport::ChildProcess& child) {
                                  journaled = testsupport::waitFor([&] { return !platform::diskhelper::readSpool(spool, nullptr, true).empty(); }, 30s);
                                  ::kill(child.pid(), SIGKILL);
                              }});
        const std::string first = runChildThrough(slow, c.steps, id, phases);
        ASSERT_NE(first.find("is not kept in the journal"), std::string::npos) << "the journal took it: the case is not shown\n" << first;
        if (c.kill) {
            EXPECT_TRUE(journaled) << "the journal never took the change once it had room\n" << first;
        } else {
            EXPECT_TRUE(says(first, std::string("question Der Datenträger hat diese Änderungen noch nicht angenommen: „Alt Titel“. ")
                                        + c.question))
                << first;
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));

        slow.heal();
        expectTheNextStartHas(slow, folder, before, c.title);
    }
}

namespace {

// How many entries of `spool` the process `pid` holds open.
std::size_t heldBy(const fs::path& spool, pid_t pid) {
    std::size_t held = 0;
    for (const auto& entry : platform::diskhelper::readSpool(spool, nullptr, true)) {
        const std::vector<pid_t> holders = testsupport::holdersOf(entry.entry);
        if (std::find(holders.begin(), holders.end(), pid) != holders.end()) ++held;
    }
    return held;
}

} // namespace

// Run 1's helper has put the meeting's new title and a setting in place and waits for their syncs,
// which the disk holds. Run 2 changes both again; its own helper takes them, to put them in place
// behind those syncs. The two helpers end in either order: run 1's stops once its syncs return and is
// SIGKILLed once run 2's has synced and ended its own entries, or it is SIGKILLed in its syncs before
// run 2's go on. Either way run 2's helper has ended run 1's older entries once its own syncs
// returned: they never come back over run 2's state at run 3.
TEST(QuitDurability, TheNewerHelpersSyncEndsTheOlderHelpersEntriesWhicheverEndsFirst) {
    const struct {
        const char* name;
        bool newerFirst;
    } cases[] = {{"run 2's helper's syncs return first", true}, {"run 1's helper ends first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFolder at(0ms);
        if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
        SKIP_UNLESS_THE_DISK_HELPER_RUNS();
        auto& [slow, folder, savingLock, spool] = at;
        const Meeting before = folder.leftBefore("S13 Fertig");
        const std::string id = before.id.uuidString();
        std::vector<pid_t> helpers;
        ASSERT_NO_FATAL_FAILURE(leaveAHelperInItsSyncs(at, before, helpers));
        const pid_t older = helpers.front();

        const std::string second = runChild(slow, "start-change-landing-and-quit", id);
        ASSERT_TRUE(says(second, "changes-landed")) << second;
        // Run 2's helper has its files, behind run 1's syncs (a rename over a file waits for its sync).
        ASSERT_EQ(platform::diskhelper::readSpool(spool, nullptr, true).size(), 4u) << second;
        ASSERT_EQ(heldBy(spool, older), 2u) << second;

        if (c.newerFirst) {
            // Run 1's helper stops once its syncs return, before it ends anything; run 2's then put its
            // files in place, sync them, and end its own entries.
            ::kill(older, SIGSTOP);
            slow.releaseSyncs();
            ASSERT_TRUE(testsupport::waitFor([&] {
                return heldBy(spool, older) == platform::diskhelper::readSpool(spool, nullptr, true).size();
            }, 60s)) << "run 2's helper never ended its entries";
            ::kill(older, SIGKILL);
        } else {
            // Its threads in the syncs leave the kernel once the disk answers them, and then end: it
            // ends nothing, and lets go of its entries before run 2's helper can put a file in place.
            ::kill(older, SIGKILL);
            slow.releaseSyncs();
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(fs::path("/proc") / std::to_string(older)); }, 60s));
        EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool, nullptr, true).empty(); }, 60s))
            << "run 1's older entries outlived run 2's synced ones";

        const std::string third = runChild(slow, "start", id);
        EXPECT_TRUE(says(third, "disk-title Neu Titel")) << third;
        EXPECT_TRUE(says(third, "disk-setting /home/anna/Neu")) << third;
        EXPECT_TRUE(says(third, "title Neu Titel")) << third;
        EXPECT_EQ(folder.onDisk(before.id)->title, "Neu Titel");
        EXPECT_EQ(folder.json(folder.settings()).value("lastExportFolder", ""), "/home/anna/Neu");
    }
}

// A recording is stopped on a folder whose every sync takes three seconds: its meeting's file waits
// for the tracks and their folder. 3.5 s after the stop the person renames it, and the meeting below
// it (processed the day before); a second later, the file still waiting, the program is SIGKILLed.
// The hold delays the disk, never the journal: once the disk answers quickly again, the next start
// shows both new titles and puts them on the disk.
TEST(QuitDurability, AChangeToAStoppedMeetingWhoseFileWaitsForItsTracksOutlivesAKill) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    const auto played = shelltest::soundOnBothSources();
    ASSERT_FALSE(played.empty()) << "a source the recordings hear never began to play";
    SlowFolder at(3s);
    if (!at.slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << at.slow.reason());
    auto& [slow, folder, savingLock, spool] = at;
    const Meeting below = folder.leftBefore("Vom Vortag");

    const std::string first = runChild(slow, "stop-and-rename-until-signal", below.id.uuidString(), "awaiting-signal",
                                       [](testsupport::ChildProcess& child) { ::kill(child.pid(), SIGKILL); });
    ASSERT_NE(first.find("awaiting-signal"), std::string::npos) << first;
    ASSERT_EQ(first.find("quit "), std::string::npos) << "it quit before the kill: the case is not shown\n" << first;
    ASSERT_TRUE(says(first, "held")) << "the stopped meeting's file no longer waited: the case is not shown\n" << first;
    const std::string said = "\nmeeting ";
    const auto from = ("\n" + first).find(said);
    ASSERT_NE(from, std::string::npos) << first;
    const auto stopped = Uuid::fromString(("\n" + first).substr(from + said.size(), 36));
    ASSERT_TRUE(stopped) << first;
    const auto left = folder.onDisk(*stopped);
    ASSERT_TRUE(left) << "the recording's meeting has no file";
    EXPECT_EQ(left->status, MeetingStatus::recording) << "its file did not wait for the tracks: the case is not shown";

    // The syncs the killed run began end in the folder; from then on the disk answers quickly.
    ASSERT_TRUE(testsupport::waitFor([&] { return slow.syncsBegun() == slow.syncsDone(); }, 60s));
    slow.syncsTake(0ms);
    testsupport::TempDir logs;
    const fs::path output = logs.path() / "next.txt";
    std::string next;
    {
        testsupport::ChildProcess child({fs::read_symlink("/proc/self/exe").parent_path() / "quit_child", slow.folder().string(),
                                         slow.controlFolder().string(), "start", stopped->uuidString(), below.id.uuidString()},
                                        {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
        EXPECT_TRUE(testsupport::waitFor([&] { return !child.running(); }, 90s)) << "the start never ended";
        next = testsupport::readFile(output);
    }
    EXPECT_TRUE(says(next, "disk-title Getippter Titel")) << next;
    EXPECT_TRUE(says(next, "disk-title Unterer Titel")) << next;
    EXPECT_TRUE(says(next, "title Getippter Titel")) << next;
    EXPECT_TRUE(says(next, "title Unterer Titel")) << next;
    EXPECT_TRUE(says(next, "landed")) << next;
    EXPECT_EQ(folder.onDisk(*stopped).value_or(Meeting()).title, "Getippter Titel");
    EXPECT_EQ(folder.onDisk(below.id).value_or(Meeting()).title, "Unterer Titel");
}
