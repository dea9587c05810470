#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>


#include "app/shell/GlobalHotkeyService.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/Xvfb.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using Keys = GlobalHotkeyService;

bool pressKeys(const std::string& display, const QStringList& keys) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", QStringList{"key"} + keys);
    // A bound for a hang: a loaded machine may keep xdotool waiting for seconds.
    return xdotool.waitForFinished(60000) && xdotool.exitCode() == 0;
}

// Waits for the key's handler; the bound is for a key that never arrives, not a guess at how long one takes.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(GlobalHotkeyServiceTest, ControlShiftRAndHReachTheirHandlersOnTheUIThreadAlsoWithNumLock) {
    testsupport::Xvfb server;
    if (!server.available()) SKIP_UNLESS_CI(server.reason());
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
