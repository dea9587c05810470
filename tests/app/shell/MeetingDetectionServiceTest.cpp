#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/shell/FileLookPool.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/NotificationCenter.h"
#include "testing/FuseHangingFolder.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SkipUnlessCI.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

// A process table of our own: /<pid>/{stat,status,cmdline,exe} as the kernel writes them.
class FakeProc {
public:
    explicit FakeProc(std::filesystem::path root) : root_(std::move(root)) { std::filesystem::create_directories(root_); }

    void add(pid_t pid, pid_t ppid, uid_t uid, const std::string& exe, const std::string& argv0 = {}) {
        const auto dir = root_ / std::to_string(pid);
        std::filesystem::create_directories(dir);
        const std::string name = std::filesystem::path(exe).filename().string();
        testsupport::writeFile(dir / "stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0\n");
        testsupport::writeFile(dir / "status", "Name:\t" + name + "\nUid:\t" + std::to_string(uid) + "\t" +
                                                   std::to_string(uid) + "\t0\t0\n");
        testsupport::writeFile(dir / "cmdline", (argv0.empty() ? exe : argv0) + std::string(1, '\0'));
        std::filesystem::create_symlink(exe, dir / "exe");
    }
    void setCommandLine(pid_t pid, const std::string& text) {
        testsupport::writeFile(root_ / std::to_string(pid) / "cmdline", text);
    }
    void remove(pid_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

private:
    std::filesystem::path root_;
};

constexpr uid_t me = 1000;
constexpr pid_t ownPid = 500;

struct Fixture {
    testsupport::TempDir temp;
    FakeProc proc{temp / "proc"};
    NotificationCenter notifications;
    FileLookPool looks{FileLookPool::Options{}};
    MeetingDetectionService service{notifications, looks,
                                    {.procRoot = temp / "proc", .uid = me, .ownPid = ownPid, .interval = 10ms,
                                     .applicationFolders = {temp / "applications"}}};
};

TEST(MeetingDetectionServiceTest, ReportsEachNewMeetingApplicationOncePerRun) {
    Fixture f;
    testsupport::writeFile(f.temp / "applications/Zoom.desktop",
                           "[Desktop Entry]\nName=Zoom Workplace\n[Desktop Action New]\nName=Neu\n");
    f.proc.add(1, 0, 0, "/sbin/init");
    f.proc.add(ownPid, 1, me, "/usr/bin/parlora");
    f.proc.add(100, 1, me, "/usr/bin/zoom"); // already running at start
    QSignalSpy posted(&f.notifications, &NotificationCenter::posted);
    f.service.start();
    EXPECT_TRUE(f.service.scan().empty());

    struct Launch {
        pid_t pid, ppid;
        uid_t uid;
        const char* exe;
        const char* argv0;
        const char* expected; // "" when nothing is due
    };
    const Launch launches[] = {
        {200, 1, me, "/opt/google/chrome/chrome", "", "com.google.Chrome"},
        {201, 200, me, "/opt/google/chrome/chrome", "", ""},               // its helper: same id, seen
        {202, 1, me, "/usr/bin/teams", "", "com.microsoft.teams"},
        {203, 1, me, "/usr/bin/teams-for-linux", "", "com.microsoft.teams2"}, // other client, other id
        {204, 1, me, "/usr/bin/zoom", "", "us.zoom.xos"},                     // first start after ours
        {205, 1, 0, "/usr/bin/slack", "", ""},                                // another user's
        {206, ownPid, me, "/usr/bin/slack", "", ""},                          // our own child
        {207, 1, me, "/usr/bin/sleep", "slack", "com.tinyspeck.slackmacgap"}, // named by its argv[0]
        {208, 1, me, "/usr/bin/gedit", "", ""},
    };
    for (const Launch& launch : launches) {
        f.proc.add(launch.pid, launch.ppid, launch.uid, launch.exe, launch.argv0);
        const auto ids = f.service.scan();
        const auto due = *launch.expected ? std::vector<std::string>{launch.expected} : std::vector<std::string>{};
        EXPECT_EQ(ids, due) << launch.pid;
    }
    // Quitting and starting again posts nothing more.
    f.proc.remove(204);
    f.service.scan();
    f.proc.add(204, 1, me, "/usr/bin/zoom");
    EXPECT_TRUE(f.service.scan().empty());

    QCoreApplication::processEvents();
    ASSERT_EQ(posted.size(), 5);
    const auto info = [&](int i) { return posted.at(i).at(1).toMap(); };
    EXPECT_EQ(posted.at(0).at(0).toString(), QStringLiteral("ParloraDidDetectMeeting"));
    EXPECT_EQ(info(0).value("bundleID").toString(), QStringLiteral("com.google.Chrome"));
    EXPECT_EQ(info(0).value("name").toString(), QStringLiteral("Google Chrome")); // no desktop entry: as known
    EXPECT_EQ(info(3).value("name").toString(), QStringLiteral("Zoom Workplace"));
    EXPECT_EQ(info(3).size(), 2);
}

// A meeting application we launched ourselves is passed over while it is our child; once its
// launcher ends and init adopts it, it is the user's, and is reported although its name never changed.
TEST(MeetingDetectionServiceTest, OurChildHandedToInitIsReportedAtTheNextScan) {
    Fixture f;
    f.proc.add(1, 0, 0, "/sbin/init");
    f.proc.add(ownPid, 1, me, "/usr/bin/parlora");
    f.service.start();
    f.proc.add(300, ownPid, me, "/usr/bin/zoom");
    EXPECT_TRUE(f.service.scan().empty());
    f.proc.remove(300);
    f.proc.add(300, 1, me, "/usr/bin/zoom");
    EXPECT_EQ(f.service.scan(), std::vector<std::string>{"us.zoom.xos"});
}

// Inside exec the kernel shows the new name and file before the arguments: a scan that lands there
// must look again, or a program named by its arguments is never reported.
TEST(MeetingDetectionServiceTest, AProgramCaughtInsideItsExecIsReadAgain) {
    Fixture f;
    f.proc.add(1, 0, 0, "/sbin/init");
    f.proc.add(ownPid, 1, me, "/usr/bin/parlora");
    f.service.start();
    f.proc.add(300, 1, me, "/usr/bin/sleep", "zoom");
    f.proc.setCommandLine(300, "");
    EXPECT_TRUE(f.service.scan().empty());
    f.proc.setCommandLine(300, std::string("zoom") + '\0');
    EXPECT_EQ(f.service.scan(), std::vector<std::string>{"us.zoom.xos"});
}

using testsupport::ScopedEnvironment;

// A detected application is named as a person knows it: by "Name=" of its desktop entry, found in
// the XDG data folders in their order (the user's own first), else by the name the program knows
// it by; an identifier is shown only for an application that is neither.
TEST(MeetingDetectionServiceTest, NamesTheApplicationAsAPersonKnowsItFromTheXdgDataFoldersOrItsKnownName) {
    testsupport::TempDir temp;
    const auto home = temp / "home-data";
    const auto system = temp / "system-data";
    const auto later = temp / "later-data";
    // Groups other than [Desktop Entry], localized keys and keys that only begin with "Name" name nothing.
    testsupport::writeFile(system / "applications/Zoom.desktop",
                           "[Desktop Action New]\nName=Neues Meeting\n[Desktop Entry]\nType=Application\n"
                           "NameX=Falsch\nName[de]=Zoom (de)\nName = Zoom Workplace \nExec=zoom %U\n");
    testsupport::writeFile(later / "applications/Zoom.desktop", "[Desktop Entry]\nName=Zoom von später\n");
    testsupport::writeFile(home / "applications/slack.desktop", "[Desktop Entry]\nName=Slack (eigener Eintrag)\n");
    testsupport::writeFile(system / "applications/slack.desktop", "[Desktop Entry]\nName=Slack\n");
    testsupport::writeFile(system / "applications/ms-teams.desktop", "[Desktop Entry]\nName=\nComment=leer\n");
    testsupport::writeFile(later / "applications/chromium.desktop", "[Desktop Entry]\nName=Chromium\n");

    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", home.string());
    environment.set("XDG_DATA_DIRS", system.string() + ":" + later.string());
    NotificationCenter notifications;
    FileLookPool looks{FileLookPool::Options{}};
    // No folders given: those of the environment.
    MeetingDetectionService service(notifications, looks, {.procRoot = temp / "proc", .uid = me, .ownPid = ownPid,
                                                    .interval = 10ms, .applicationFolders = {}});

    const std::pair<const char*, const char*> cases[] = {
        {"us.zoom.xos", "Zoom Workplace"},                     // the first data folder's entry
        {"com.tinyspeck.slackmacgap", "Slack (eigener Eintrag)"}, // the user's own entry hides the system's
        {"com.google.Chrome", "Chromium"},                     // the entry of the program installed
        {"com.microsoft.teams2", "Microsoft Teams"},           // an entry that names nothing: as known
        {"com.microsoft.teams", "Microsoft Teams (klassisch)"},
        {"us.zoom.ZoomClips", "Zoom Clips"},
        {"com.apple.Safari", "Safari"},
        {"com.example.unknown", "com.example.unknown"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(service.applicationName(id), name) << id;
}

// The prompt and the new meeting's title read "Zoom", not "us.zoom.xos", where no desktop entry is.
TEST(MeetingDetectionServiceTest, AMeetingApplicationWithoutDesktopEntryIsPostedByItsKnownName) {
    Fixture f;
    f.proc.add(1, 0, 0, "/sbin/init");
    f.proc.add(ownPid, 1, me, "/usr/bin/parlora");
    QSignalSpy posted(&f.notifications, &NotificationCenter::posted);
    f.service.start();
    f.proc.add(300, 1, me, "/usr/bin/zoom");
    EXPECT_EQ(f.service.scan(), std::vector<std::string>{"us.zoom.xos"});
    QCoreApplication::processEvents();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.at(0).at(1).toMap().value("bundleID").toString(), QStringLiteral("us.zoom.xos"));
    EXPECT_EQ(posted.at(0).at(1).toMap().value("name").toString(), QStringLiteral("Zoom"));
}

TEST(MeetingDetectionServiceTest, SevenIdentifiersAreWatched) {
    EXPECT_EQ(MeetingDetectionService::meetingBundleIDs(),
              (std::vector<std::string>{"com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos", "us.zoom.ZoomClips",
                                        "com.google.Chrome", "com.apple.Safari", "com.tinyspeck.slackmacgap"}));
}

// A real process named like a meeting application, started so that it is not our child (its parent
// ends at once), is found in the real process table by the timer.
TEST(MeetingDetectionServiceTest, FindsARealProcessStartedAfterItInTheRealProcessTable) {
    NotificationCenter notifications;
    FileLookPool looks{FileLookPool::Options{}};
    MeetingDetectionService service(notifications, looks, {.interval = 20ms, .applicationFolders = {"/nonexistent"}});
    QSignalSpy posted(&notifications, &NotificationCenter::posted);
    service.start();

    int pidPipe[2];
    ASSERT_EQ(::pipe(pidPipe), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t app = ::fork();
        if (app == 0) {
            // Lives until the test ends it, however long a loaded machine takes to look.
            ::execl("/bin/sleep", "zoom", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        [[maybe_unused]] const auto written = ::write(pidPipe[1], &app, sizeof app);
        ::_exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    pid_t app = 0;
    ASSERT_EQ(::read(pidPipe[0], &app, sizeof app), static_cast<ssize_t>(sizeof app));
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);

    const bool seen = testsupport::waitForEvents([&] { return !posted.isEmpty(); }, 60s);
    ::kill(app, SIGKILL);
    ASSERT_TRUE(seen);
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.at(0).at(1).toMap().value("bundleID").toString(), QStringLiteral("us.zoom.xos"));
    service.stop();
    EXPECT_FALSE(service.isRunning());
}

// The timer's looks at the process table and at the desktop entries run off the window's thread: with
// the person's data folder on a share that stops answering, the application is posted all the same,
// by the name the program knows it by once its entry keeps silent for the patience, and the event
// loop runs on meanwhile. An entry that answers names it, also on the timer's road.
TEST(MeetingDetectionServiceTest, TheTimersLooksLeaveTheWindowsThreadAndASilentEntryDelaysThePostOnlyByThePatience) {
    testsupport::FuseHangingFolder share(testsupport::toolPath("hung_folder"));
    if (!share.available()) SKIP_UNLESS_CI(share.reason());
    testsupport::writeFile(share.source() / "applications/Zoom.desktop", "[Desktop Entry]\nName=Zoom Workplace\n");
    testsupport::writeFile(share.source() / "applications/slack.desktop", "[Desktop Entry]\nName=Slack Eigen\n");
    testsupport::TempDir temp;
    FakeProc proc(temp / "proc");
    proc.add(1, 0, 0, "/sbin/init");
    proc.add(ownPid, 1, me, "/usr/bin/parlora");
    NotificationCenter notifications;
    FileLookPool looks{FileLookPool::Options{}};
    MeetingDetectionService service(notifications, looks,
                                    {.procRoot = temp / "proc", .uid = me, .ownPid = ownPid, .interval = 10ms,
                                     .applicationFolders = {share.folder() / "applications"}, .namePatience = 300ms});
    QSignalSpy posted(&notifications, &NotificationCenter::posted);
    service.start();
    const auto nameOf = [&](int i) { return posted.at(i).at(1).toMap().value("name").toString(); };

    // The entry answers: its name, through the timer.
    proc.add(300, 1, me, "/usr/bin/slack");
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !posted.isEmpty(); }, 60s));
    EXPECT_EQ(nameOf(0), QStringLiteral("Slack Eigen"));

    // The share stops answering: the window's thread never waits for it.
    share.hold();
    testsupport::LetGoAtLast watchdog(share, 30s);
    const int heldBefore = share.held();
    proc.add(301, 1, me, "/usr/bin/zoom");
    ASSERT_TRUE(testsupport::waitForEvents([&] { return posted.size() == 2 || watchdog.fired(); }, 60s));
    EXPECT_FALSE(watchdog.fired()) << "the window's thread waited for the share";
    EXPECT_GT(share.held(), heldBefore) << "the entry was never looked for: the case shows nothing";
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted.at(1).at(1).toMap().value("bundleID").toString(), QStringLiteral("us.zoom.xos"));
    EXPECT_EQ(nameOf(1), QStringLiteral("Zoom"));
    // The late answer posts nothing more.
    share.letGo();
    EXPECT_FALSE(testsupport::waitForEvents([&] { return posted.size() > 2; }, 1s));
    service.stop();
}

} // namespace
} // namespace parlora
