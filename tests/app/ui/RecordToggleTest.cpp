#include "app/ui/main/RecordToggle.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "tests/support/SystemLogLines.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using namespace std::chrono_literals;
using screens::FixtureApp;
using screens::UiFixtures;

// A record button of the window's view model on a shown window, beside the tray's view model; the
// screens' clock moves only when a test moves it.
class RecordToggleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.services().defaults().set("disableDisclosureReminder", true);
        window.resize(300, 100);
        surface.setParentItem(window.contentItem());
        surface.setSize(QSizeF(200, 40));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        toggle.setViewModel(&app.viewModel());
        toggle.setSurface(&surface);
    }
    RecordingRegistry& running() { return app.services().recordings(); }
    void record(MeetingListViewModel& vm)
    {
        vm.startRecordingTitled(QStringLiteral("Jour fixe"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm.isRecording(); }, 5000));
    }
    // Stops the running recording as the tray or the hot key does, and waits for it.
    void stopElsewhere()
    {
        running().stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !running().isBusy(); }, 5000));
    }
    // Stops whatever runs and waits until every meeting is processed.
    void finish()
    {
        if (running().isBusy())
            stopElsewhere();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const Meeting& meeting : app.viewModel().meetings())
                if (app.viewModel().isBusy(meeting.id) || tray->isBusy(meeting.id))
                    return false;
            return true;
        }, 10000));
    }

    FixtureApp app{UiFixtures::meetings(), false};
    std::unique_ptr<MeetingListViewModel> tray = app.makeViewModel();
    QQuickWindow window;
    QQuickItem surface;
    RecordToggle toggle;
};

// Whose recording the button offers to stop, and how the start that took the stop's place came into
// sight: the press is taken once the start was offered in sight for a second, or at once where the
// person saw only the start. What counts is the moment the button went down.
TEST_F(RecordToggleTest, AStartIsTakenOnlyOnceItWasOfferedInSightForASecond)
{
    // How the button was seen: shown at the stop, hidden at it (the button or its window), or shown at
    // the stop and then closed and opened again (the tray panel) before the press.
    enum class Sight { shown, itemHidden, windowHidden, closedAfter };
    struct Case {
        const char* name;
        bool trayRecords;
        Sight atTheStop;
        std::chrono::milliseconds pressAfter;
        std::chrono::milliseconds clickAfter; // after the press
        bool starts;
    };
    const Case cases[] = {
        {"the window's recording, pressed at once", false, Sight::shown, 0ms, 0ms, false},
        {"the tray's recording, pressed at once", true, Sight::shown, 0ms, 0ms, false},
        {"pressed just under a second later", true, Sight::shown, 999ms, 0ms, false},
        {"pressed a second later", true, Sight::shown, 1000ms, 0ms, true},
        {"pressed a minute later", false, Sight::shown, 60s, 0ms, true},
        {"pressed too soon, let go after the second", true, Sight::shown, 900ms, 300ms, false},
        {"the button was hidden at the stop", true, Sight::itemHidden, 0ms, 0ms, true},
        {"its window was hidden at the stop", false, Sight::windowHidden, 0ms, 0ms, true},
        {"its window was closed and opened again after the stop", true, Sight::closedAfter, 300ms, 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingListViewModel& recorder = c.trayRecords ? *tray : app.viewModel();
        ASSERT_NO_FATAL_FAILURE(record(recorder));
        EXPECT_TRUE(toggle.offersStop());
        if (c.atTheStop == Sight::itemHidden)
            surface.setVisible(false);
        if (c.atTheStop == Sight::windowHidden)
            window.hide();
        ASSERT_NO_FATAL_FAILURE(stopElsewhere());
        EXPECT_FALSE(toggle.offersStop());
        if (c.atTheStop == Sight::closedAfter)
            window.hide();
        surface.setVisible(true);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::size_t meetings = app.viewModel().meetings().size();
        QSignalSpy notices(&toggle, &RecordToggle::noticeChanged);

        app.screenOffset += c.pressAfter;
        toggle.press();
        app.screenOffset += c.clickAfter;
        const bool taken = toggle.click();
        EXPECT_EQ(taken, c.starts);
        if (c.starts) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000)) << "nothing started";
            EXPECT_EQ(toggle.notice(), "");
        } else {
            EXPECT_EQ(toggle.notice(), "Aufnahme wurde gerade beendet");
            EXPECT_EQ(notices.count(), 1);
            QTest::qWait(50); // a start would be queued
            EXPECT_FALSE(app.viewModel().isRecording());
            EXPECT_FALSE(running().isBusy());
            EXPECT_EQ(app.viewModel().meetings().size(), meetings) << "a meeting was made";
        }
        ASSERT_NO_FATAL_FAILURE(finish());
        app.screenOffset += 1min; // each case begins with a start long shown
    }
}

// A stop does what it showed, once pressed, also when the recording ended before the click; the
// hold applies to a start only.
TEST_F(RecordToggleTest, AStopPressedIsAStopAndNeverAStart)
{
    ASSERT_NO_FATAL_FAILURE(record(*tray));
    toggle.press();
    ASSERT_NO_FATAL_FAILURE(stopElsewhere()); // the tray's stop came first
    EXPECT_TRUE(toggle.click());
    QTest::qWait(50);
    EXPECT_FALSE(running().isBusy());
    EXPECT_FALSE(app.viewModel().isRecording());
    EXPECT_EQ(toggle.notice(), "");
    ASSERT_NO_FATAL_FAILURE(finish());
}

// The notice says what happened for a while, and goes when a recording starts or after its time; a
// recording started meanwhile elsewhere is offered to stop.
TEST_F(RecordToggleTest, TheNoticeGoesWithItsTimeOrWhenARecordingStarts)
{
    for (const bool startsElsewhere : {true, false}) {
        SCOPED_TRACE(startsElsewhere ? "a recording starts in the tray" : "its time passes");
        ASSERT_NO_FATAL_FAILURE(record(app.viewModel()));
        ASSERT_NO_FATAL_FAILURE(stopElsewhere());
        EXPECT_FALSE(toggle.click());
        ASSERT_EQ(toggle.notice(), "Aufnahme wurde gerade beendet");
        if (startsElsewhere) {
            ASSERT_NO_FATAL_FAILURE(record(*tray));
            EXPECT_TRUE(toggle.offersStop());
            EXPECT_EQ(toggle.notice(), "");
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return toggle.notice().isEmpty(); }, 20000));
            EXPECT_FALSE(toggle.offersStop());
        }
        ASSERT_NO_FATAL_FAILURE(finish());
        app.screenOffset += 1min;
    }
}

// Every press says in the log where it was made, what the button offered and what it did, also one
// that did nothing: let go away from the button, taken away, or aimed at a stop just made.
TEST_F(RecordToggleTest, EveryPressIsLoggedWithItsRoadAndWhatItDid)
{
    enum class Before { nothing, recording, justStopped, reminderDue };
    enum class End { onTheButton, awayFromIt, takenAway };
    struct Case {
        const char* name;
        Before before;
        End end;
        std::string line;
        bool recordsAfter;
    };
    const std::string offeredStop = "Press: tray panel, Aufnahme beenden: ";
    const std::string offeredStart = "Press: tray panel, Aufnahme starten: ";
    const Case cases[] = {
        {"a stop", Before::recording, End::onTheButton, offeredStop + "stops the recording „Jour fixe“", false},
        {"a start", Before::nothing, End::onTheButton, offeredStart + "starts a recording", true},
        {"a start with the reminder due", Before::reminderDue, End::onTheButton,
         offeredStart + "shows the consent reminder first", false},
        {"a start right after a stop", Before::justStopped, End::onTheButton,
         offeredStart + "nothing, it came right after the recording stopped", false},
        {"a stop let go away from the button", Before::recording, End::awayFromIt,
         offeredStop + "nothing, let go away from the button", true},
        {"a stop taken away", Before::recording, End::takenAway,
         offeredStop + "nothing, the press was taken away before it was let go", true},
    };
    toggle.setRoad(QStringLiteral("tray panel"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.services().defaults().set("disableDisclosureReminder", c.before != Before::reminderDue);
        if (c.before == Before::recording || c.before == Before::justStopped) {
            ASSERT_NO_FATAL_FAILURE(record(*tray));
        }
        if (c.before == Before::justStopped) {
            ASSERT_NO_FATAL_FAILURE(stopElsewhere());
        }
        testsupport::SystemLogLines log;
        toggle.press();
        if (c.end == End::takenAway)
            toggle.cancel();
        else
            toggle.release(c.end == End::onTheButton);
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{c.line});
        // A stop or a start is carried out on a later turn: waited for; a start that must not come is
        // given a moment to show.
        EXPECT_TRUE(QTest::qWaitFor([&] { return running().isRecording() == c.recordsAfter; }, 5000));
        if (!c.recordsAfter) {
            QTest::qWait(50);
            EXPECT_FALSE(running().isRecording());
        }
        app.viewModel().setPendingDisclosure(false);
        ASSERT_NO_FATAL_FAILURE(finish());
        app.screenOffset += 1min;
    }
}

} // namespace
} // namespace parlora::ui
