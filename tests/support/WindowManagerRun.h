#pragma once

#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/XDisplayState.h"
#include "tests/support/Xvfb.h"

namespace testsupport {

// Where the child run of a test finds the window manager's process.
inline constexpr const char* windowManagerPidVariable = "PARLORA_TEST_WINDOW_MANAGER_PID";

// Holds the window manager of a child run still while it lives, as a busy machine holds it: what
// the program asks of the X server meanwhile reaches the window manager only afterwards, in one go.
class WindowManagerHeld {
public:
    WindowManagerHeld() : pid_(pid_t(qEnvironmentVariableIntValue(windowManagerPidVariable))) {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~WindowManagerHeld() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    WindowManagerHeld(const WindowManagerHeld&) = delete;
    WindowManagerHeld& operator=(const WindowManagerHeld&) = delete;
    // False outside a child run, where there is no window manager of the test's own to hold.
    bool holds() const { return pid_ > 0; }

private:
    pid_t pid_;
};

// Runs xprop to its end and returns what it printed. A loaded machine may keep it waiting for a
// long time; it is never left running, which would also end the test with QProcess's warning about
// a process destroyed while it runs.
inline QString runXprop(const QStringList& arguments,
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xprop"), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(-1);
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Whether a window manager has named itself on the root window of the display `environment` names.
inline bool windowManagerNamedItself(const QProcessEnvironment& environment) {
    return runXprop({QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, environment)
        .contains(QStringLiteral("window id"));
}

// Runs the current test once more as a child of this test program, on an X server of its own under
// openbox (the test program draws offscreen otherwise), and checks that the child passed. The child
// finds the display in `childVariable` and takes the test's second road on it. Skips, with the
// reason, where one of `tools` (besides Xvfb, openbox and xprop), the server or openbox is missing.
// `screen` is the server's, as Xvfb takes it. The calling test returns right after: a skip or
// failure here ends it.
inline void runThisTestUnderWindowManager(const char* childVariable, std::initializer_list<const char*> tools = {},
                                          const std::string& screen = "1280x900x24") {
    std::vector<const char*> needed{"Xvfb", "openbox", "xprop"};
    needed.insert(needed.end(), tools);
    for (const char* tool : needed)
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            SKIP_UNLESS_CI(tool << " is not installed (scripts/setup installs it)");
    Xvfb server(screen);
    if (!server.available())
        SKIP_UNLESS_CI(server.reason());
    TempDir logs;
    ChildProcess windowManager({"openbox", "--sm-disable"}, {{"DISPLAY", server.display()}},
                               ChildStreams{logs / "openbox.log", {}});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(server.display()));
    // The window manager is ready once it names itself on the root window; one that has ended, or a
    // server that has, will not get there. The bound is for a hang: openbox starts within seconds.
    bool managed = false;
    const bool settled = QTest::qWaitFor([&] {
        managed = windowManagerNamedItself(environment);
        return managed || !windowManager.running() || !server.running();
    }, 120000);
    if (!managed)
        SKIP_UNLESS_CI("openbox did not start on " << server.display() << ": openbox (pid " << windowManager.pid() << ") "
                       << windowManager.state()
                       << (settled ? "" : " but has not named itself on the root window in 120 s")
                       << "; its output:\n" << outputExcerpt(logs / "openbox.log") << server.describe());

    environment.insert(QString::fromLatin1(childVariable), QString::fromStdString(server.display()));
    environment.insert(QString::fromLatin1(windowManagerPidVariable), QString::number(windowManager.pid()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromStdString(filter)});
    // A bound for a hang only: a test of several recordings, each processed, took 200 s of it on two
    // cores beside eight busy loops, and more beside another test program.
    if (!child.waitForFinished(900000)) {
        child.kill();
        child.waitForFinished(-1);
        FAIL() << "the run on the X display did not end: " << child.readAll().toStdString() << server.describe();
    }
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString() << server.describe();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString() << server.describe();
}

} // namespace testsupport
