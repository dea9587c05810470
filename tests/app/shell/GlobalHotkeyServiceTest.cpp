#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>


#include "app/shell/GlobalHotkeyService.h"
#include "tests/support/ProcessThreads.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/Xvfb.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using Keys = GlobalHotkeyService;

// The milliseconds of the monotonic clock, as X11 stamps its events.
std::uint64_t monotonicMs() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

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

// A timed handler gets the X server's time of the key press, which is the monotonic clock's: the
// moment the key went down, between the press sent and the handler run (Xorg may read a coarse clock
// a tick behind), however late the UI thread gets to it.
TEST(GlobalHotkeyServiceTest, ControlShiftRAndHReachTheirHandlersOnTheUIThreadWithThePressesTimeAlsoWithNumLock) {
    testsupport::Xvfb server;
    if (!server.available()) SKIP_UNLESS_CI(server.reason());
    if (QProcess::execute("xdotool", {"--version"}) != 0) SKIP_UNLESS_CI("xdotool is not installed");

    GlobalHotkeyService service(server.display());
    service.installEventHandler();
    ASSERT_TRUE(service.hasEventHandler());
    int recordings = 0, highlights = 0;
    const auto uiThread = QThread::currentThread();
    bool onUiThread = true;
    std::optional<std::uint64_t> stamp;
    std::uint64_t handledAt = 0;
    EXPECT_EQ(service.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [&](std::optional<std::uint64_t> pressedAt) {
        onUiThread = onUiThread && QThread::currentThread() == uiThread;
        ++recordings;
        stamp = pressedAt;
        handledAt = monotonicMs();
    }), 1u);
    EXPECT_EQ(service.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [&] { ++highlights; }), 2u);
    EXPECT_TRUE(service.isRegistered(1));
    EXPECT_TRUE(service.isRegistered(2));

    const std::uint64_t sentAt = monotonicMs();
    ASSERT_TRUE(pressKeys(server.display(), {"ctrl+shift+r"}));
    ASSERT_TRUE(waitFor([&] { return recordings == 1; }));
    ASSERT_TRUE(stamp.has_value()) << "the press came without its time";
    // In the stamps' 32 bits: how long before the handler the key went down.
    const std::uint32_t before = std::uint32_t(handledAt) - std::uint32_t(*stamp);
    constexpr std::uint32_t coarseTick = 10;
    EXPECT_LE(before, std::uint32_t(handledAt - sentAt) + coarseTick)
        << "stamp " << *stamp << ", sent at " << sentAt << ", handled at " << handledAt;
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

    EXPECT_FALSE(service.isHeldByAnother(1));
    EXPECT_FALSE(service.isHeldByAnother(2));

    // A second program cannot take the same combination: dropped, its id used up, and the caller
    // learns that another program holds it.
    GlobalHotkeyService other(server.display());
    other.installEventHandler();
    EXPECT_EQ(other.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {}), 1u);
    EXPECT_FALSE(other.isRegistered(1));
    EXPECT_TRUE(other.isHeldByAnother(1));
    EXPECT_EQ(other.registerHotKey(4, Keys::commandKey | Keys::shiftKey | Keys::optionKey, [] {}), 2u);
    EXPECT_TRUE(other.isRegistered(2)); // another combination of the same key is free
    EXPECT_FALSE(other.isHeldByAnother(2));
}

// The quit lets the combinations go at its first moment, while the program may still take long to
// end: another program takes them at once, the reader's thread has ended, and a press that was on its
// way reaches no handler.
TEST(GlobalHotkeyServiceTest, ReleasingLetsAnotherProgramTakeTheKeysAtOnceAndEndsTheReader) {
    testsupport::Xvfb server;
    if (!server.available()) SKIP_UNLESS_CI(server.reason());
    const auto before = testsupport::threadIds();
    GlobalHotkeyService service(server.display());
    service.installEventHandler();
    int recordings = 0;
    const std::uint32_t record = service.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [&] { ++recordings; });
    ASSERT_TRUE(service.isRegistered(record));
    const auto reader = testsupport::threadsStartedSince(before);
    ASSERT_FALSE(reader.empty());
    GlobalHotkeyService other(server.display());
    other.installEventHandler();
    EXPECT_FALSE(other.isRegistered(other.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {})));

    service.releaseHotKeys();
    service.releaseHotKeys(); // the quit's and the end's
    EXPECT_FALSE(service.isRegistered(record));
    const auto now = testsupport::threadIds();
    for (long thread : reader)
        EXPECT_FALSE(std::binary_search(now.begin(), now.end(), thread)) << "thread " << thread << " outlived the release";
    EXPECT_TRUE(other.isRegistered(other.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {})))
        << "the released combination is still held";
    service.dispatch(record);
    EXPECT_EQ(recordings, 0);
    // Nothing is grabbed any more after the release.
    EXPECT_FALSE(service.isRegistered(service.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [] {})));
}

// The X server ends under the registered keys (the session ended): the reader meets the broken
// connection and ends, the process goes on (Xlib's default ends it with exit() on the reader's thread,
// while every other thread runs on), registrations fail from then on, and the release is safe.
TEST(GlobalHotkeyServiceTest, AnXServerThatEndsEndsTheReaderAndNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::optional<testsupport::Xvfb> server(std::in_place);
            if (!server->available()) std::_Exit(0); // nothing to show here; the skip is said by the parent
            const auto before = testsupport::threadIds();
            GlobalHotkeyService service(server->display());
            service.installEventHandler();
            if (!service.isRegistered(service.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {}))) std::_Exit(3);
            const auto reader = testsupport::threadsStartedSince(before);
            if (reader.empty()) std::_Exit(4);
            server.reset();
            const auto gone = [&] {
                const auto now = testsupport::threadIds();
                return std::none_of(reader.begin(), reader.end(),
                                    [&](long thread) { return std::binary_search(now.begin(), now.end(), thread); });
            };
            if (!waitFor(gone)) std::_Exit(5);
            if (service.isRegistered(service.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [] {}))) std::_Exit(6);
            service.releaseHotKeys();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    testsupport::Xvfb probe;
    if (!probe.available()) SKIP_UNLESS_CI(probe.reason());
}

TEST(GlobalHotkeyServiceTest, WithoutDisplayRegistrationsAreDroppedAndIdsUsedUp) {
    GlobalHotkeyService service(":59999");
    service.installEventHandler();
    EXPECT_EQ(service.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [] {}), 1u);
    EXPECT_EQ(service.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [] {}), 2u);
    EXPECT_FALSE(service.isRegistered(1));
    EXPECT_FALSE(service.isRegistered(2));
    // No display is no other program's doing.
    EXPECT_FALSE(service.isHeldByAnother(1));
    service.dispatch(1); // nothing registered: nothing happens
    EXPECT_EQ(GlobalHotkeyService::keyName(15), "r");
    EXPECT_EQ(GlobalHotkeyService::keyName(4), "h");
    EXPECT_EQ(GlobalHotkeyService::keyName(999), "");
    // As the screens write the combinations.
    EXPECT_EQ(GlobalHotkeyService::shownName(15, Keys::commandKey | Keys::shiftKey), "Strg+Umschalt+R");
    EXPECT_EQ(GlobalHotkeyService::shownName(4, Keys::controlKey | Keys::shiftKey | Keys::optionKey), "Strg+Alt+Umschalt+H");
}

} // namespace
} // namespace parlora
