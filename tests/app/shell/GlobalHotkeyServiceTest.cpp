#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/shell/GlobalHotkeyService.h"
#include "tests/support/SkipUnlessCI.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using Keys = GlobalHotkeyService;

// An X server of the test's own on a display number it picks itself.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The server writes the number and the line end in pieces; the pipe stays open while it runs.
        reader_ = fds[0];
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        while (number.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1)
            number += c;
        if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
        if (reader_ >= 0) ::close(reader_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    int reader_ = -1;
    std::string display_;
};

bool pressKeys(const std::string& display, const QStringList& keys) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", QStringList{"key"} + keys);
    return xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(GlobalHotkeyServiceTest, ControlShiftRAndHReachTheirHandlersOnTheUIThreadAlsoWithNumLock) {
    Xvfb server;
    if (server.display().empty()) SKIP_UNLESS_CI("Xvfb could not be started");
    if (QProcess::execute("xdotool", {"--version"}) != 0) SKIP_UNLESS_CI("xdotool is not installed");

    GlobalHotkeyService service(server.display());
    service.installEventHandler();
    ASSERT_TRUE(service.hasEventHandler());
    int recordings = 0, highlights = 0;
    const auto uiThread = QThread::currentThread();
    bool onUiThread = true;
    EXPECT_EQ(service.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [&] {
        onUiThread = onUiThread && QThread::currentThread() == uiThread;
        ++recordings;
    }), 1u);
    EXPECT_EQ(service.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [&] { ++highlights; }), 2u);
    EXPECT_TRUE(service.isRegistered(1));
    EXPECT_TRUE(service.isRegistered(2));

    ASSERT_TRUE(pressKeys(server.display(), {"ctrl+shift+r"}));
    EXPECT_TRUE(waitFor([&] { return recordings == 1; }));
    ASSERT_TRUE(pressKeys(server.display(), {"ctrl+shift+h"}));
    EXPECT_TRUE(waitFor([&] { return highlights == 1; }));
    // Without Shift the combination is not ours.
    ASSERT_TRUE(pressKeys(server.display(), {"ctrl+r"}));
    // With NumLock on the grab still holds.
    ASSERT_TRUE(pressKeys(server.display(), {"Num_Lock", "ctrl+shift+r", "Num_Lock"}));
    EXPECT_TRUE(waitFor([&] { return recordings == 2; }));
    EXPECT_EQ(recordings, 2);
    EXPECT_EQ(highlights, 1);
    EXPECT_TRUE(onUiThread);

    // A second program cannot take the same combination: dropped silently, its id used up.
    GlobalHotkeyService other(server.display());
    other.installEventHandler();
    EXPECT_EQ(other.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {}), 1u);
    EXPECT_FALSE(other.isRegistered(1));
    EXPECT_EQ(other.registerHotKey(4, Keys::commandKey | Keys::shiftKey | Keys::optionKey, [] {}), 2u);
    EXPECT_TRUE(other.isRegistered(2)); // another combination of the same key is free
}

TEST(GlobalHotkeyServiceTest, WithoutDisplayRegistrationsAreDroppedAndIdsUsedUp) {
    GlobalHotkeyService service(":59999");
    service.installEventHandler();
    EXPECT_EQ(service.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {}), 1u);
    EXPECT_EQ(service.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [] {}), 2u);
    EXPECT_FALSE(service.isRegistered(1));
    EXPECT_FALSE(service.isRegistered(2));
    service.dispatch(1); // nothing registered: nothing happens
    EXPECT_EQ(GlobalHotkeyService::keyName(15), "r");
    EXPECT_EQ(GlobalHotkeyService::keyName(4), "h");
    EXPECT_EQ(GlobalHotkeyService::keyName(999), "");
}

} // namespace
} // namespace parlora
