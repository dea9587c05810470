#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <QColor>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QStyleHints>
#include <QImage>
#include <QTemporaryDir>
#include <QWindow>
#include <QScopeGuard>
#include <QProcess>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QSpontaneKeyEvent>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/model/Theme.h"
#include "app/shell/AppServices.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/NotificationCenter.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/detail/LiveLinesModel.h"
#include "app/ui/kit/BlockedWindowClose.h"
#include "app/ui/kit/Format.h"
#include "app/ui/kit/Theme.h"
#include "app/ui/kit/XcbConnection.h"
#include "app/ui/main/RecordToggle.h"
#include "app/ui/main/Sections.h"
#include "app/ui/main/TrayPanel.h"
#include "app/ui/onboarding/VoiceEnrollmentModel.h"
#include "app/ui/panels/FloatingPanels.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "testing/Voices.h"
#include "tests/support/HeldThreadPool.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SystemLogLines.h"
#include "tests/app/ui/FocusDrawn.h"
#include "tests/app/ui/SceneGeometry.h"
#include "tests/app/ui/detail/HeldRecording.h"
#include "tests/support/WindowClose.h"
#include "tests/support/WindowManagerRun.h"
#include "tests/support/Xvfb.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The program's main window over the fixture root, with the tray panel's view model beside it.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = std::make_unique<FixtureApp>(UiFixtures::meetings(), ollamaHost(), soundServer(), adjustment());
        panelModel = app->makeViewModel();
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        // As the program has it on a desktop with a tray host: the tray icon says its messages.
        parloraApp->setTrayShown(true);
        ASSERT_TRUE(scene.load(FixtureApp::mainWindowSource, app->mainWindowProperties(parloraApp.get(), panelModel.get())))
            << scene.warnings().join('\n').toStdString();
    }
    void TearDown() override
    {
        // The fixture root has no speech model, so a stopped recording's processing fails and says
        // so in the log; the screens themselves must not warn.
        for (const QString& warning : scene.warnings())
            EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
        scene.clearWarnings();
    }
    // How a test's root differs from the fixtures' (its live transcriber, say); none by default.
    virtual std::function<void(AppServices::Options&)> adjustment() { return {}; }
    // Whether the recordings use the default sound server instead of the fixtures' tone tracks.
    virtual bool soundServer() const { return false; }
    // The language-model server the chat asks; none by default.
    virtual std::string ollamaHost() const { return {}; }
    QQuickWindow* window() { return scene.window(); }
    bool asking()
    {
        auto* question = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("keepRecordingQuestion")));
        return question && question->isVisible();
    }
    void click(const QString& name)
    {
        auto* target = qobject_cast<QQuickItem*>(scene.find(name));
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // The fixtures' completed meeting, with its summary and chat, as the list holds it.
    std::optional<Uuid> completedMeetingID()
    {
        const std::string title = UiFixtures::completedMeeting().title;
        for (const Meeting& m : app->viewModel().meetings())
            if (m.title == title)
                return m.id;
        return std::nullopt;
    }
    // Opens the meeting in the meetings section and its chat, as a person does: the wheel turns the
    // page until the chat's chip is in sight, and it is clicked.
    void openChatOf(const Uuid& id)
    {
        click(QStringLiteral("sidebar-meetings"));
        app->viewModel().setSelectedMeetingID(id);
        scene.settle(60);
        QQuickItem* list = item(QStringLiteral("detailList"));
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(scene.wheelDown(list, [&] {
            QQuickItem* chip = item(QStringLiteral("tab-Chat"));
            return chip && sceneRectOf(*chip).bottom() <= window()->height();
        })) << "the chat's chip cannot be scrolled to";
        click(QStringLiteral("tab-Chat"));
    }
    QString text(const QString& name)
    {
        QObject* found = scene.find(name);
        return found ? found->property("text").toString() : QStringLiteral("<%1 missing>").arg(name);
    }
    bool shown(const QString& name)
    {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    // What the window's banner says while it shows; empty while it does not.
    QString shownBanner()
    {
        QObject* found = scene.find("rootErrorBanner");
        return found && shown("rootErrorBanner") ? found->property("message").toString() : QString();
    }
    // Home's record button pressed at `size`, once the recording runs: its meeting.
    std::optional<Uuid> startFromHome(QSize size)
    {
        window()->resize(size);
        click(QStringLiteral("sidebar-home"));
        app->screenOffset += RecordToggle::startSettle;
        click(QStringLiteral("homeRecordButton"));
        if (!QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000)) return std::nullopt;
        scene.settle(30);
        return app->viewModel().currentMeetingID();
    }
    void record(MeetingListViewModel& vm)
    {
        vm.startRecordingTitled(QStringLiteral("Jour fixe"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm.isRecording(); }, 5000));
        scene.settle(30);
    }
    void stop(MeetingListViewModel& vm)
    {
        vm.stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.isRecording(); }, 5000));
        scene.settle(30);
    }
    // The stop has ended: no recording is busy and the hero offers a start again.
    void expectStopEnded()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().recordings().isBusy(); }, 5000)) << "the stop did not stop";
        scene.settle(30);
        ASSERT_EQ(text("heroRecordText"), "Aufnahme starten");
    }
    // The hero's start pressed after a stop: where it `starts` the recording runs and is stopped again
    // to its end; where not, the button says why, and no recording and no meeting beside the
    // `meetings` there were came of it.
    void expectStartAfterStop(bool starts, std::size_t meetings)
    {
        scene.settle(30);
        if (starts) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000)) << "nothing started";
            const Uuid started = *app->viewModel().currentMeetingID();
            stop(app->viewModel());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(started); }, 10000));
        } else {
            EXPECT_EQ(text("heroRecordText"), "Aufnahme wurde gerade beendet");
            EXPECT_FALSE(app->services().recordings().isBusy()) << "a recording started";
            EXPECT_EQ(app->viewModel().meetings().size(), meetings) << "a meeting was made";
        }
    }

    // A dialog of a section that dims the window, opened by `open`, open while `isOpen` and ended by
    // `end`: the hot key's refusal coming meanwhile lies under its dimmed layer, as under a section's
    // sheet: the window's pixels where the banner lies do not change and a click on its × does not
    // dismiss it. Ended, the dialog leaves the banner in sight. While it is open the window counts
    // it among its questions, for which the floating panels step aside. At the window's smallest and
    // first size; the screenshots go under `dialog`.
    void expectBannerUnderDialog(const QString& dialog, const std::function<void()>& open,
                                 const std::function<bool()>& isOpen, const std::function<void()>& end)
    {
        for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
            SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
            app->viewModel().dismissLastError();
            window()->resize(size);
            scene.settle(30);
            ASSERT_NO_FATAL_FAILURE(open());
            ASSERT_TRUE(QTest::qWaitFor(isOpen, 5000)) << "the dialog did not open";
            scene.settle(60);
            EXPECT_TRUE(window()->property("questionShown").toBool()) << "the panels would lie over the dialog";
            const QImage before = scene.grab();

            app->viewModel().refuseStart(RecordingRegistry::justStoppedMessage());
            QQuickItem* banner = item(QStringLiteral("rootErrorBanner"));
            ASSERT_NE(banner, nullptr);
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 5000));
            scene.settle(60);
            const QImage under = scene.grab();
            const QRect bannerAt = sceneRectOf(*banner).toAlignedRect().intersected(QRect(QPoint(0, 0), window()->size()));
            ASSERT_FALSE(bannerAt.isEmpty());
            const qreal ratio = under.devicePixelRatio();
            const QRect pixels(QPoint(int(bannerAt.left() * ratio), int(bannerAt.top() * ratio)),
                               QSize(int(bannerAt.width() * ratio), int(bannerAt.height() * ratio)));
            EXPECT_TRUE(under.copy(pixels) == before.copy(pixels)) << "the banner is drawn above the dialog's dimmed layer";
            if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
                under.save(folder + QStringLiteral("/banner-under-%1-%2.png").arg(dialog).arg(size.width()));

            // Its × lies under the dimmed layer: a click there (outside the dialog, which may close
            // it) keeps the banner meant.
            QQuickItem* close = item(QStringLiteral("rootErrorBannerDismiss"));
            ASSERT_NE(close, nullptr);
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*close).center().toPoint());
            scene.settle(30);
            EXPECT_EQ(QString::fromStdString(app->viewModel().lastError()), RecordingRegistry::justStoppedMessage());
            if (isOpen())
                end();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !isOpen(); }, 5000)) << "the dialog did not end";
            scene.settle(60);
            EXPECT_FALSE(window()->property("questionShown").toBool()) << "the panels would stay aside after the dialog";
            EXPECT_FALSE(scene.grab().copy(pixels) == before.copy(pixels)) << "the banner did not come back with the dialog's end";
        }
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }

    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    std::unique_ptr<ParloraApp> parloraApp;
    QmlScene scene;
};

TEST_F(MainWindowTest, ClosingWithoutARecordingClosesTheWindow)
{
    ASSERT_TRUE(window()->isVisible());
    window()->close();
    scene.settle(30);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(MainWindowTest, ClosingWhileRecordingAsksAndTheRecordingGoesOnWithoutTheWindowUntilItEnds)
{
    QSignalSpy background(window(), SIGNAL(continuedInBackground()));
    record(app->viewModel());
    window()->close();
    scene.settle(30);
    // The window stays and asks; nothing has gone yet.
    EXPECT_TRUE(window()->isVisible());
    ASSERT_TRUE(asking());
    EXPECT_EQ(background.count(), 0);
    // Its buttons are drawn in the window's dark palette, not the style's light grey.
    auto* cancelPalette = qvariant_cast<QObject*>(scene.find(QStringLiteral("keepRecordingCancel"))->property("palette"));
    ASSERT_NE(cancelPalette, nullptr);
    EXPECT_LT(cancelPalette->property("button").value<QColor>().lightnessF(), 0.3);

    // "Abbrechen" keeps everything as it was.
    click(QStringLiteral("keepRecordingCancel"));
    EXPECT_FALSE(asking());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(app->viewModel().isRecording());

    // "Weiter aufnehmen": the window goes, the recording goes on, and the program says so.
    window()->close();
    scene.settle(30);
    ASSERT_TRUE(asking());
    click(QStringLiteral("keepRecordingContinue"));
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(app->viewModel().isRecording());
    EXPECT_EQ(background.count(), 1);

    // When the recording ends (from the floating recorder, a hot key), the window comes back with it.
    stop(app->viewModel());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(asking());
}

// The question over a window closed while recording hides what lies behind it, as the consent
// reminder does: drawn, the margin around its text holds the box's own colour and nothing else.
TEST_F(MainWindowTest, TheQuestionOnClosingWhileRecordingCoversWhatIsBehindIt)
{
    record(app->viewModel());
    window()->close();
    scene.settle(30);
    ASSERT_TRUE(asking());
    auto* box = item(QStringLiteral("keepRecordingBox"));
    ASSERT_NE(box, nullptr);
    const QColor boxColour = box->property("color").value<QColor>();
    EXPECT_EQ(boxColour.alpha(), 255) << "the screen behind shows through";

    const QImage image = scene.grab().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull());
    const qreal scale = image.devicePixelRatio();
    const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    ASSERT_FALSE(box->childItems().isEmpty());
    QQuickItem* content = box->childItems().first();
    const QRectF contentRect = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
    // Inside the rounded border, outside the text and buttons, and the focus drawn around the default
    // one, a few points outside it.
    const qreal inset = box->property("radius").toReal() + 2;
    const QRectF inner = boxRect.adjusted(inset, inset, -inset, -inset);
    int checked = 0, differing = 0;
    for (qreal y = inner.top(); y < inner.bottom(); y += 1) {
        for (qreal x = inner.left(); x < inner.right(); x += 1) {
            if (contentRect.adjusted(-5, -5, 5, 5).contains(x, y))
                continue;
            const QColor drawn = image.pixelColor(int(x * scale), int(y * scale));
            ++checked;
            if (std::abs(drawn.red() - boxColour.red()) > 2 || std::abs(drawn.green() - boxColour.green()) > 2 ||
                std::abs(drawn.blue() - boxColour.blue()) > 2)
                ++differing;
        }
    }
    EXPECT_GT(checked, 1000) << "the margin around the question's text";
    EXPECT_EQ(differing, 0) << "of " << checked << " points of the margin, drawn in " << boxColour.name().toStdString();
    QTest::keyClick(window(), Qt::Key_Escape);
    scene.settle(30);
    EXPECT_FALSE(asking());
}

TEST_F(MainWindowTest, StoppingFromTheQuestionEndsTheRecordingAndKeepsTheWindow)
{
    record(app->viewModel());
    window()->close();
    scene.settle(30);
    ASSERT_TRUE(asking());
    click(QStringLiteral("keepRecordingStop"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(asking());
    // With the recording over, closing ends as it always does.
    window()->close();
    scene.settle(30);
    EXPECT_FALSE(window()->isVisible());
}

// The consent reminder over home: its box hides what lies behind it, and its checkbox stands out
// from the box in either state.
TEST_F(MainWindowTest, TheConsentReminderCoversWhatIsBehindItAndItsCheckboxShows)
{
    app->viewModel().toggleRecording(); // nothing confirmed yet: the reminder is due
    scene.settle(30);
    ASSERT_TRUE(shown("disclosureReminder"));
    QObject* box = scene.find("disclosureBox");
    ASSERT_NE(box, nullptr);
    const QColor boxColour = box->property("color").value<QColor>();
    EXPECT_EQ(boxColour.alpha(), 255) << "the heading behind shows through";
    auto* checkbox = item("disableReminder");
    ASSERT_NE(checkbox, nullptr);
    auto* indicator = qvariant_cast<QQuickItem*>(checkbox->property("indicator"));
    ASSERT_NE(indicator, nullptr);
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        if (checked) {
            click(QStringLiteral("disableReminder"));
            ASSERT_TRUE(checkbox->property("checked").toBool());
        }
        const QColor edge = qvariant_cast<QObject*>(indicator->property("border"))->property("color").value<QColor>();
        const QColor fill = indicator->property("color").value<QColor>();
        const double shown = std::max(std::abs(edge.lightnessF() - boxColour.lightnessF()) * edge.alphaF(),
                                      std::abs(fill.lightnessF() - boxColour.lightnessF()) * fill.alphaF());
        EXPECT_GT(shown, 0.3) << "dark on dark: edge " << edge.name().toStdString() << ", fill "
                              << fill.name().toStdString() << " on " << boxColour.name().toStdString();
    }
    QTest::keyClick(window(), Qt::Key_Escape);
    scene.settle(30);
}

// Each answer to the consent reminder in the window, by its button, its key or a click beside it, is
// logged with its road and what it did, as every other press on a road to a recording; the one that
// confirms starts the recording, the others start none.
TEST_F(MainWindowTest, EveryAnswerToTheConsentReminderIsLoggedWithWhatItDid)
{
    const std::string road = "Press: window's consent reminder";
    const std::string starts = "Habe Bescheid gegeben — weiter: starts a recording";
    const std::string cancels = "Abbrechen: nothing, no recording starts";
    struct Case {
        const char* name;
        const char* button; // clicked; none: `key` is pressed, or with no key the dimmed layer beside it is clicked
        Qt::Key key;
        std::string line;
        bool records;
    };
    const Case cases[] = {
        {"Habe Bescheid gegeben — weiter", "disclosureContinue", Qt::Key_unknown, road + ", " + starts, true},
        {"Return", nullptr, Qt::Key_Return, road + " key Return, " + starts, true},
        {"Enter", nullptr, Qt::Key_Enter, road + " key Enter, " + starts, true},
        {"Abbrechen", "disclosureCancel", Qt::Key_unknown, road + ", " + cancels, false},
        {"Escape", nullptr, Qt::Key_Escape, road + " key Escape, " + cancels, false},
        {"a click beside it", nullptr, Qt::Key_unknown, road + ", a click beside it, " + cancels, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Never confirmed: the reminder is due.
        app->services().defaults().remove(AppSettings::Key::lastDisclosureShown);
        const std::size_t meetings = app->viewModel().meetings().size();
        app->viewModel().toggleRecording();
        scene.settle(30);
        ASSERT_TRUE(shown("disclosureReminder"));
        testsupport::SystemLogLines log;
        if (c.button)
            click(QString::fromLatin1(c.button));
        else if (c.key != Qt::Key_unknown)
            QTest::keyClick(window(), c.key);
        else
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
        scene.settle(30);
        EXPECT_FALSE(shown("disclosureReminder"));
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{c.line});
        if (c.records) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000)) << "nothing started";
            stop(app->viewModel());
            const Uuid id = *app->viewModel().currentMeetingID();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
        } else {
            QTest::qWait(50);
            EXPECT_FALSE(app->services().recordings().isBusy()) << "a recording started";
            EXPECT_EQ(app->viewModel().meetings().size(), meetings) << "a meeting was made";
        }
    }
}

// "Aufzeichnen" in the prompt of a detected meeting is logged with its road and what it did, as every
// other press on a road to a recording: a start, and nothing while the tray's panel records.
TEST_F(MainWindowTest, TheDetectedMeetingsRecordButtonIsLoggedWithWhatItDid)
{
    const std::string road = "Press: window's prompt „Meeting erkannt“, Aufzeichnen: ";
    for (const bool trayRecords : {false, true}) {
        SCOPED_TRACE(trayRecords ? "while the tray's panel records" : "nothing records");
        // What the detection posts when a meeting application opens.
        app->services().notifications().post(QString::fromUtf8(MeetingDetectionService::notificationName),
                                             {{"bundleID", "us.zoom.xos"}, {"name", "Zoom"}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("detectedMeetingPrompt"); }, 5000));
        if (trayRecords)
            record(*panelModel);
        ASSERT_TRUE(shown("detectedMeetingPrompt"));
        testsupport::SystemLogLines log;
        click(QStringLiteral("recordButton"));
        EXPECT_EQ(log.holding("Press: "),
                  std::vector<std::string>{road + (trayRecords ? "nothing, another recording runs" : "starts a recording")});
        MeetingListViewModel& recorder = trayRecords ? *panelModel : app->viewModel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.isRecording(); }, 5000)) << "nothing records";
        EXPECT_EQ(app->viewModel().isRecording(), !trayRecords);
        const Uuid id = *recorder.currentMeetingID();
        stop(recorder);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.isBusy(id); }, 10000));
        app->viewModel().dismissLastError();
        app->screenOffset += RecordToggle::startSettle;
    }
}

TEST_F(MainWindowTest, ARecordingOfTheTrayPanelCountsAsWell)
{
    record(*panelModel);
    window()->close();
    scene.settle(30);
    EXPECT_TRUE(window()->isVisible());
    ASSERT_TRUE(asking());
    QTest::keyClick(window(), Qt::Key_Escape); // Escape is "Abbrechen"
    scene.settle(30);
    EXPECT_FALSE(asking());
    window()->close();
    scene.settle(30);
    click(QStringLiteral("keepRecordingStop"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    EXPECT_TRUE(window()->isVisible());
}

// Each answer to the question on closing while recording, by its button or its key, whichever view
// model records, is logged with its road and what it did, and does it.
TEST_F(MainWindowTest, EveryAnswerToTheClosingQuestionIsLoggedWithWhatItDid)
{
    enum class Then { windowStays, windowGoes, recordingStops };
    const std::string road = "Press: window's closing question";
    struct Case {
        const char* name;
        bool trayRecords;
        const char* button;     // clicked; none: `key` is pressed
        Qt::Key key;
        std::string line;       // the press's line in the log
        Then then;
    };
    const std::string stays = "Abbrechen: nothing, the window stays and the recording „Jour fixe“ runs on";
    const std::string goes = "Weiter aufnehmen: the window goes, the recording „Jour fixe“ runs on";
    const std::string stops = "Aufnahme beenden: stops the recording „Jour fixe“";
    const Case cases[] = {
        {"Abbrechen", false, "keepRecordingCancel", Qt::Key_unknown, road + ", " + stays, Then::windowStays},
        {"Escape", true, nullptr, Qt::Key_Escape, road + " key Escape, " + stays, Then::windowStays},
        {"Weiter aufnehmen", true, "keepRecordingContinue", Qt::Key_unknown, road + ", " + goes, Then::windowGoes},
        {"Return", false, nullptr, Qt::Key_Return, road + " key Return, " + goes, Then::windowGoes},
        {"Enter", false, nullptr, Qt::Key_Enter, road + " key Enter, " + goes, Then::windowGoes},
        {"Aufnahme beenden", false, "keepRecordingStop", Qt::Key_unknown, road + ", " + stops, Then::recordingStops},
        {"Aufnahme beenden, the tray records", true, "keepRecordingStop", Qt::Key_unknown, road + ", " + stops,
         Then::recordingStops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingListViewModel& recorder = c.trayRecords ? *panelModel : app->viewModel();
        app->screenOffset += RecordToggle::startSettle;
        record(recorder);
        window()->close();
        scene.settle(30);
        ASSERT_TRUE(asking());
        testsupport::SystemLogLines log;
        if (c.button)
            click(QString::fromLatin1(c.button));
        else
            QTest::keyClick(window(), c.key);
        scene.settle(30);
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{c.line});
        EXPECT_FALSE(asking());
        if (c.then == Then::recordingStops) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !recorder.isRecording(); }, 5000)) << "the recording runs on";
            EXPECT_TRUE(window()->isVisible());
        } else {
            EXPECT_TRUE(recorder.isRecording());
            EXPECT_EQ(window()->isVisible(), c.then == Then::windowStays);
            stop(recorder);
            EXPECT_TRUE(window()->isVisible()) << "the window did not come back with the recording's end";
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().recordings().isBusy(); }, 5000));
    }
}

// The closing question from the keyboard: "Weiter aufnehmen" has the focus when it comes, drawn
// around it; Tab and Shift+Tab go among its three buttons and nowhere else; Space presses the one
// with the focus, Return and Enter too, each logged with its road.
TEST_F(MainWindowTest, TheClosingQuestionAnswersTheKeys)
{
    enum class Then { windowStays, windowGoes, recordingStops };
    const std::string road = "Press: window's closing question";
    const std::string stays = "Abbrechen: nothing, the window stays and the recording „Jour fixe“ runs on";
    const std::string goes = "Weiter aufnehmen: the window goes, the recording „Jour fixe“ runs on";
    const std::string stops = "Aufnahme beenden: stops the recording „Jour fixe“";
    const QKeyCombination tab(Qt::Key_Tab), backtab(Qt::ShiftModifier | Qt::Key_Backtab);
    const struct {
        const char* name;
        std::vector<QKeyCombination> keys;
        std::vector<const char*> focus; // where the focus is before each key
        std::string line;
        Then then;
    } cases[] = {
        {"Space: Weiter aufnehmen", {QKeyCombination(Qt::Key_Space)}, {"keepRecordingContinue"}, road + ", " + goes, Then::windowGoes},
        {"Tab, Space: Abbrechen", {tab, QKeyCombination(Qt::Key_Space)}, {"keepRecordingContinue", "keepRecordingCancel"},
         road + ", " + stays, Then::windowStays},
        {"Tab, Tab, Return: Aufnahme beenden", {tab, tab, QKeyCombination(Qt::Key_Return)},
         {"keepRecordingContinue", "keepRecordingCancel", "keepRecordingStop"}, road + " key Return, " + stops, Then::recordingStops},
        {"Shift+Tab, Enter: Aufnahme beenden", {backtab, QKeyCombination(Qt::Key_Enter)},
         {"keepRecordingContinue", "keepRecordingStop"}, road + " key Enter, " + stops, Then::recordingStops},
        {"Shift+Tab, Shift+Tab, Return: Abbrechen", {backtab, backtab, QKeyCombination(Qt::Key_Return)},
         {"keepRecordingContinue", "keepRecordingStop", "keepRecordingCancel"}, road + " key Return, " + stays, Then::windowStays},
        {"Tab three times, Return: Weiter aufnehmen", {tab, tab, tab, QKeyCombination(Qt::Key_Return)},
         {"keepRecordingContinue", "keepRecordingCancel", "keepRecordingStop", "keepRecordingContinue"}, road + " key Return, " + goes,
         Then::windowGoes},
    };
    const QStringList buttons{QStringLiteral("keepRecordingCancel"), QStringLiteral("keepRecordingStop"),
                              QStringLiteral("keepRecordingContinue")};
    const auto focused = [&] { return focusedButton(buttons, [&](const QString& name) { return item(name); }); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingListViewModel& recorder = app->viewModel();
        app->screenOffset += RecordToggle::startSettle;
        record(recorder);
        window()->close();
        scene.settle(30);
        ASSERT_TRUE(asking());
        testsupport::SystemLogLines log;
        for (std::size_t k = 0; k < c.keys.size(); ++k) {
            EXPECT_EQ(focused(), c.focus[k]) << "before key " << k + 1;
            QTest::keyClick(window(), c.keys[k].key(), c.keys[k].keyboardModifiers());
            scene.settle(30);
        }
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{c.line});
        EXPECT_FALSE(asking());
        if (c.then == Then::recordingStops) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !recorder.isRecording(); }, 5000)) << "the recording runs on";
        } else {
            EXPECT_TRUE(recorder.isRecording());
            EXPECT_EQ(window()->isVisible(), c.then == Then::windowStays);
            stop(recorder);
        }
        EXPECT_TRUE(window()->isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().recordings().isBusy(); }, 5000));
    }
}

// A root whose settings file cannot be written (its folder is a file): every change of a setting is
// refused by the disk, as on a full or broken disk, until the folder is there.
class MainWindowRefusedChangeTest : public MainWindowTest {
protected:
    std::function<void(AppServices::Options&)> adjustment() override
    {
        return [this](AppServices::Options& o) {
            testsupport::writeFile(blocked(), "a file where the settings' folder should be");
            o.defaultsFile = blocked() / "defaults.json";
        };
    }
    std::filesystem::path blocked() const { return settings.path() / "Parlora"; }
    // Changes a setting and waits until the writer has heard the disk refuse it.
    void refuseASetting()
    {
        app->services().defaults().set("lastExportFolder", std::string("/home/anna/Protokolle"));
        ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        ASSERT_FALSE(app->services().writer().refused().empty());
    }
    bool questionShown() { return shown(QStringLiteral("quitQuestion")); }
    // Saves the window as it is where the screenshots are collected.
    void screenshot(const QString& name)
    {
        const QImage shot = scene.grab();
        ASSERT_FALSE(shot.isNull());
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            shot.save(folder + QStringLiteral("/%1.png").arg(name));
    }

    testsupport::TempDir settings;
};

// Strg+Q while the disk refuses a change: the window asks first, as for the tray's "Beenden", and a
// second press while it asks does nothing more; each is logged with what it did.
TEST_F(MainWindowRefusedChangeTest, StrgQWhileTheDiskRefusesAChangeAsksFirst)
{
    QSignalSpy confirmed(parloraApp.get(), &ParloraApp::quitConfirmed);
    ASSERT_NO_FATAL_FAILURE(refuseASetting());
    for (const char* then : {"the window asks first, the disk refuses changes", "nothing, the window asks already"}) {
        SCOPED_TRACE(then);
        testsupport::SystemLogLines log;
        QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier);
        scene.settle(30);
        EXPECT_EQ(confirmed.count(), 0);
        EXPECT_TRUE(questionShown());
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{std::string("Press: window shortcut Strg+Q, Beenden: ") + then});
    }
}

// Closing the window (which ends the program) or quitting from the tray while the disk refuses a
// change: the window says so first, naming each change, and follows what is still refused while it
// asks. Escape and "Nicht beenden" call the quit off; "Trotzdem beenden" quits; "Warten" ends the
// program once the disk has taken everything, and says so meanwhile. Without a refused change the
// quit goes ahead unasked.
TEST_F(MainWindowRefusedChangeTest, AQuitWhileTheDiskRefusesAChangeAsksFirstAndFollowsTheDisk)
{
    QSignalSpy confirmed(parloraApp.get(), &ParloraApp::quitConfirmed);
    QSignalSpy raised(parloraApp.get(), &ParloraApp::mainWindowRequested);
    parloraApp->quit();
    scene.settle(30);
    EXPECT_EQ(confirmed.count(), 1) << "nothing refused: the quit goes ahead";
    EXPECT_FALSE(questionShown());

    // The settings and a delete, refused.
    const Meeting& doomed = app->viewModel().meetings().at(1);
    const Uuid doomedID = doomed.id;
    const QString doomedTitle = QString::fromStdString(doomed.title);
    auto meetingsLocked = std::make_unique<testsupport::ImmutableFile>(app->services().storage().subdirectory("Meetings"));
    if (!meetingsLocked->available())
        SKIP_UNLESS_CI(meetingsLocked->reason());
    refuseASetting();
    app->viewModel().deleteMeeting(doomedID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().writer().refused().size() == 2; }, 30000));

    window()->resize(980, 660);
    window()->close();
    scene.settle(50);
    EXPECT_TRUE(window()->isVisible()) << "the window went with the changes";
    ASSERT_TRUE(questionShown());
    const QString named = QStringLiteral("die Einstellungen und das Löschen von „%1“").arg(doomedTitle);
    EXPECT_EQ(text(QStringLiteral("quitQuestionText")),
              QStringLiteral("Der Datenträger hat diese Änderungen noch nicht angenommen: %1. Wer jetzt beendet, verliert sie.").arg(named));
    EXPECT_TRUE(shown(QStringLiteral("quitQuestionWait")));
    EXPECT_FALSE(shown(QStringLiteral("quitQuestionCancel")));
    screenshot(QStringLiteral("quit-question"));
    QTest::keyClick(window(), Qt::Key_Escape);
    scene.settle(30);
    EXPECT_FALSE(questionShown());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(confirmed.count(), 1) << "Escape quits nothing";

    // The tray's "Beenden" while the window is away: it comes up to ask, as the program raises it.
    QObject::connect(parloraApp.get(), &ParloraApp::mainWindowRequested, window(), [this] { window()->show(); });
    window()->hide();
    parloraApp->quit();
    scene.settle(50);
    EXPECT_EQ(raised.count(), 1);
    EXPECT_TRUE(window()->isVisible());
    ASSERT_TRUE(questionShown());
    click(QStringLiteral("quitQuestionWait"));
    ASSERT_TRUE(questionShown()) << "waiting keeps the question, which now says the program ends by itself";
    EXPECT_EQ(text(QStringLiteral("quitQuestionText")),
              QStringLiteral("Parlora wird beendet, sobald der Datenträger diese Änderungen angenommen hat: %1.").arg(named));
    EXPECT_FALSE(shown(QStringLiteral("quitQuestionWait")));
    EXPECT_TRUE(shown(QStringLiteral("quitQuestionCancel")));
    screenshot(QStringLiteral("quit-question-waiting"));
    click(QStringLiteral("quitQuestionCancel"));
    EXPECT_FALSE(questionShown());
    EXPECT_EQ(confirmed.count(), 1) << "called off";

    window()->close();
    scene.settle(50);
    ASSERT_TRUE(questionShown());
    click(QStringLiteral("quitQuestionQuit"));
    EXPECT_FALSE(questionShown());
    EXPECT_EQ(confirmed.count(), 2) << "quit anyway";

    // Waiting while the disk takes one change after the other: the question follows, and once the
    // last has landed the program ends by itself.
    window()->close();
    scene.settle(50);
    ASSERT_TRUE(questionShown());
    click(QStringLiteral("quitQuestionWait"));
    std::filesystem::remove(blocked()); // the settings' folder can be made now
    ASSERT_TRUE(QTest::qWaitFor([&] { return !text(QStringLiteral("quitQuestionText")).contains(QStringLiteral("Einstellungen")); }, 30000))
        << text(QStringLiteral("quitQuestionText")).toStdString();
    EXPECT_EQ(text(QStringLiteral("quitQuestionText")),
              QStringLiteral("Parlora wird beendet, sobald der Datenträger diese Änderungen angenommen hat: das Löschen von „%1“.").arg(doomedTitle));
    screenshot(QStringLiteral("quit-question-waiting-one-left"));
    EXPECT_EQ(confirmed.count(), 2) << "the program ended with a change still refused";
    meetingsLocked.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirmed.count() == 3; }, 30000)) << "the program never ended by itself";
    scene.settle(30);
    EXPECT_FALSE(questionShown());
    EXPECT_FALSE(std::filesystem::exists(app->services().storage().meetingFile(doomedID)));
    EXPECT_EQ(platform::UserDefaults(blocked() / "defaults.json").string("lastExportFolder"), "/home/anna/Protokolle");
}

// The quit's question from the keyboard: "Warten" has the focus when it comes, drawn around it; Tab
// and Shift+Tab go between its two buttons and nowhere else; Space presses the one with the focus,
// Return as well, and Escape calls the quit off. While the program waits, "Nicht beenden" takes the
// focus and is the default.
TEST_F(MainWindowRefusedChangeTest, TheQuitsQuestionAnswersTheKeys)
{
    enum class Then { waits, quits, callsOff };
    const struct {
        const char* name;
        std::vector<QKeyCombination> keys;
        Then then;
    } cases[] = {
        {"Return: Warten", {QKeyCombination(Qt::Key_Return)}, Then::waits},
        {"Space: Warten", {QKeyCombination(Qt::Key_Space)}, Then::waits},
        {"Tab, Space: Trotzdem beenden", {QKeyCombination(Qt::Key_Tab), QKeyCombination(Qt::Key_Space)}, Then::quits},
        {"Shift+Tab, Enter: Trotzdem beenden", {Qt::ShiftModifier | Qt::Key_Backtab, QKeyCombination(Qt::Key_Enter)}, Then::quits},
        {"Tab, Tab, Return: Warten",
         {QKeyCombination(Qt::Key_Tab), QKeyCombination(Qt::Key_Tab), QKeyCombination(Qt::Key_Return)}, Then::waits},
        {"Escape", {QKeyCombination(Qt::Key_Escape)}, Then::callsOff},
        {"Return, Return: Warten, then Nicht beenden", {QKeyCombination(Qt::Key_Return), QKeyCombination(Qt::Key_Return)},
         Then::callsOff},
        {"Space, Tab, Space: Warten, then Trotzdem beenden",
         {QKeyCombination(Qt::Key_Space), QKeyCombination(Qt::Key_Tab), QKeyCombination(Qt::Key_Space)}, Then::quits},
    };
    const QStringList buttons{QStringLiteral("quitQuestionWait"), QStringLiteral("quitQuestionCancel"), QStringLiteral("quitQuestionQuit")};
    const auto focused = [&] { return focusedButton(buttons, [&](const QString& name) { return item(name); }, "no button has the focus"); };
    QSignalSpy confirmed(parloraApp.get(), &ParloraApp::quitConfirmed);
    ASSERT_NO_FATAL_FAILURE(refuseASetting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int confirmedBefore = confirmed.count();
        window()->close();
        scene.settle(50);
        ASSERT_TRUE(questionShown());
        EXPECT_EQ(focused(), "quitQuestionWait");
        for (const QKeyCombination keys : c.keys) {
            QTest::keyClick(window(), keys.key(), keys.keyboardModifiers());
            scene.settle(30);
            if (!questionShown())
                continue;
            if (parloraApp->quitWaiting() && keys.key() != Qt::Key_Tab) {
                EXPECT_EQ(focused(), "quitQuestionCancel") << "the focus did not go to „Nicht beenden“";
            } else {
                EXPECT_EQ(focused().rfind("quitQuestion", 0), 0u) << focused();
            }
        }
        switch (c.then) {
        case Then::waits:
            EXPECT_TRUE(questionShown());
            EXPECT_TRUE(parloraApp->quitWaiting()) << "the program does not wait";
            EXPECT_EQ(confirmed.count(), confirmedBefore);
            QTest::keyClick(window(), Qt::Key_Escape);
            scene.settle(30);
            EXPECT_FALSE(questionShown()) << "Escape does not call the waiting off";
            break;
        case Then::quits:
            EXPECT_FALSE(questionShown());
            EXPECT_EQ(confirmed.count(), confirmedBefore + 1) << "the program does not quit";
            break;
        case Then::callsOff:
            EXPECT_FALSE(questionShown());
            EXPECT_FALSE(parloraApp->quitWaiting());
            EXPECT_EQ(confirmed.count(), confirmedBefore);
            break;
        }
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }
}

// The same root with a runtime folder for the quit's spool, as the program has it: what the disk still
// refuses at the quit is kept there for the next start, as far as the runtime folder's disk has room.
class MainWindowQuitSpoolTest : public MainWindowRefusedChangeTest {
protected:
    std::function<void(AppServices::Options&)> adjustment() override
    {
        return [this, blocking = MainWindowRefusedChangeTest::adjustment()](AppServices::Options& o) {
            blocking(o);
            o.savingLock = runtime.path() / "parlora-saving.lock";
        };
    }
    testsupport::TempDir runtime;
};

// The quit's question while the disk refuses a setting and a meeting's new title, by what the runtime
// folder's disk had room for when they were made (each change goes into the spool then): both kept,
// the setting only (the one made first), or neither. Each names the changes, and the one lost where
// the spool had room for one of the two; Escape and "Trotzdem beenden" answer it, and no screen warns.
TEST_F(MainWindowQuitSpoolTest, TheQuitsQuestionSaysWhatTheSpoolKeepsForTheNextStart)
{
    QSignalSpy confirmed(parloraApp.get(), &ParloraApp::quitConfirmed);
    const Uuid renamed = app->viewModel().meetings().at(0).id;
    auto meetingsLocked = std::make_unique<testsupport::ImmutableFile>(app->services().storage().subdirectory("Meetings"));
    if (!meetingsLocked->available())
        SKIP_UNLESS_CI(meetingsLocked->reason());

    const struct {
        const char* name;
        std::uintmax_t files; // the files the runtime folder's disk has room for; 0: any number
        bool full;
        const char* title; // each case's own, so that each renames anew
        QString question;
        bool quit; // answered with "Trotzdem beenden"; else with Escape
    } cases[] = {
        {"all-kept", 0, false, "Budgetrunde 2027",
         QStringLiteral("Parlora bewahrt sie bis zum nächsten Start auf und versucht es dann erneut."), false},
        // The spool's folder and one entry.
        {"one-kept", 2, false, "Budgetrunde 2028",
         QStringLiteral("Parlora bewahrt sie bis zum nächsten Start auf, bis auf „Budgetrunde 2028“: Dafür ist kein Platz mehr, "
                        "wer jetzt beendet, verliert das."),
         true},
        {"none-kept", 0, true, "Budgetrunde 2029", QStringLiteral("Wer jetzt beendet, verliert sie."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SmallDisk disk(runtime.path(), 1 << 20, c.files);
        if (!disk.available())
            SKIP_UNLESS_CI(disk.reason());
        if (c.full)
            disk.fill();
        app->services().defaults().set("lastExportFolder", std::string("/home/anna/Protokolle/") + c.name);
        app->viewModel().renameMeeting(renamed, c.title);
        ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().writer().refused().size() == 2; }, 30000));
        scene.settle(30);
        scene.clearWarnings();
        const int confirmedBefore = confirmed.count();

        window()->close();
        scene.settle(50);
        EXPECT_TRUE(window()->isVisible()) << "the window went with the changes";
        ASSERT_TRUE(questionShown());
        const QString refused = QStringLiteral("Der Datenträger hat diese Änderungen noch nicht angenommen: die Einstellungen und „%1“. ")
                                    .arg(QString::fromUtf8(c.title));
        EXPECT_EQ(text(QStringLiteral("quitQuestionText")).toStdString(), (refused + c.question).toStdString());
        // The whole text within its box, the box within the window, its buttons whole within it.
        QQuickItem* box = item(QStringLiteral("quitQuestionBox"));
        QQuickItem* words = item(QStringLiteral("quitQuestionText"));
        ASSERT_NE(box, nullptr);
        ASSERT_NE(words, nullptr);
        EXPECT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(sceneRectOf(*box)));
        EXPECT_TRUE(sceneRectOf(*box).contains(sceneRectOf(*words)));
        EXPECT_LE(words->property("contentWidth").toReal(), words->width());
        for (const char* button : {"quitQuestionWait", "quitQuestionQuit"}) {
            QQuickItem* shownButton = item(QString::fromLatin1(button));
            ASSERT_NE(shownButton, nullptr) << button;
            EXPECT_TRUE(sceneRectOf(*box).contains(sceneRectOf(*shownButton))) << button;
            EXPECT_GE(shownButton->width(), shownButton->implicitWidth()) << button;
        }
        screenshot(QStringLiteral("quit-question-%1").arg(QString::fromLatin1(c.name)));

        if (c.quit) {
            click(QStringLiteral("quitQuestionQuit"));
            EXPECT_EQ(confirmed.count(), confirmedBefore + 1) << "quit anyway";
        } else {
            QTest::keyClick(window(), Qt::Key_Escape);
            scene.settle(30);
            EXPECT_EQ(confirmed.count(), confirmedBefore) << "Escape quits nothing";
        }
        EXPECT_FALSE(questionShown());
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }

    // The disk takes both again: nothing is left for a question.
    meetingsLocked.reset();
    std::filesystem::remove(blocked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().writer().refused().empty(); }, 30000));
}

// The popups the window draws above all its items (tooltips, menus) that show now.
std::vector<QQuickItem*> shownPopups(QQuickWindow* window)
{
    std::vector<QQuickItem*> shown;
    for (QQuickItem* child : window->contentItem()->childItems()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickOverlay") != 0)
            continue;
        for (QQuickItem* popup : child->childItems())
            if (popup->isVisible() && popup->opacity() > 0)
                shown.push_back(popup);
    }
    return shown;
}

// The window on a desktop whose controls show hover (the offscreen platform's do not).
class MainWindowHoverTest : public MainWindowRefusedChangeTest {
protected:
    void SetUp() override
    {
        hoverBefore = QGuiApplication::styleHints()->useHoverEffects();
        QGuiApplication::styleHints()->setUseHoverEffects(true);
        MainWindowRefusedChangeTest::SetUp();
    }
    void TearDown() override
    {
        MainWindowRefusedChangeTest::TearDown();
        QGuiApplication::styleHints()->setUseHoverEffects(hoverBefore);
    }
    bool hoverBefore = false;
};

// The pointer rests on the meeting's title until its tooltip ("Klick zum Umbenennen …") shows; then a
// question comes up over the window: the one before a quit that would lose a refused change, and the
// one before the window goes while the tray records. Nothing is drawn above the question's dimmed
// layer: the tooltip was drawn bright above it.
TEST_F(MainWindowHoverTest, NothingIsDrawnAboveAQuestionsDimmedLayer)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    click(QStringLiteral("sidebar-meetings"));
    app->viewModel().setSelectedMeetingID(completed);
    scene.settle(60);
    refuseASetting();
    struct Case {
        const char* name;
        const char* question;
        std::function<void()> ask;
        std::function<void()> answer;
    };
    const Case cases[] = {
        {"the quit question", "quitQuestion", [&] { window()->close(); }, [&] { QTest::keyClick(window(), Qt::Key_Escape); }},
        {"the question while the tray records", "keepRecordingQuestion",
         [&] {
             record(*panelModel);
             window()->close();
         },
         [&] {
             const Uuid id = *panelModel->currentMeetingID();
             click(QStringLiteral("keepRecordingStop"));
             ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(id); }, 30000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* title = item(QStringLiteral("editableTitle"));
        ASSERT_NE(title, nullptr);
        QTest::mouseMove(window(), QPoint(0, 0));
        scene.settle(30);
        QTest::mouseMove(window(), sceneRectOf(*title).center().toPoint());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shownPopups(window()).empty(); }, 10000)) << "the title's tooltip did not show";

        c.ask();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QString::fromLatin1(c.question)); }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return shownPopups(window()).empty(); }, 5000))
            << "a popup is drawn above the question's dimmed layer";
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            scene.grab().save(folder + QStringLiteral("/%1-over-title.png").arg(QString::fromLatin1(c.question)));
        // Resting there, the pointer opens none either.
        scene.settle(1000);
        EXPECT_TRUE(shownPopups(window()).empty()) << "a popup came up above the question's dimmed layer";
        ASSERT_NO_FATAL_FAILURE(c.answer());
        ASSERT_FALSE(shown(QString::fromLatin1(c.question)));
    }
    EXPECT_FALSE(panelModel->isRecording());
}

// The template editor's sheet dims its section; the hot key's refusal coming meanwhile lies under
// that dimmed layer, at the smallest and the first size: the window's pixels where the banner lies do
// not change and a click on its × goes to the dimmed layer. Closed, the sheet leaves the banner in
// sight. It was drawn bright above the dimmed layer.
TEST_F(MainWindowTest, TheWindowsBannerLiesUnderASectionsSheet)
{
    expectBannerUnderDialog(
        QStringLiteral("template-sheet"),
        [&] {
            click(QStringLiteral("sidebar-templates"));
            click(QStringLiteral("newTemplate"));
        },
        [&] { return shown(QStringLiteral("templateEditorTitle")); }, [&] { click(QStringLiteral("templateCancel")); });
}

// The window over the fixtures' completed meeting, whose speakers are renamed through their chips.
class MainWindowSpeakerTest : public MainWindowTest {
protected:
    // Opens the meeting and the rename dialog of its speaker `label`, as a person does: the chip,
    // then its menu's entry.
    void openRename(const QString& label = QStringLiteral("You"))
    {
        click(QStringLiteral("sidebar-meetings"));
        const std::optional<Uuid> id = completedMeetingID();
        ASSERT_TRUE(id);
        app->viewModel().setSelectedMeetingID(*id);
        scene.settle(60);
        QQuickItem* chip = nullptr;
        ASSERT_TRUE(scene.wheelDown(item(QStringLiteral("detailList")), [&] {
            chip = item(QStringLiteral("speakerChip-") + label);
            return chip && chip->isVisible() && sceneRectOf(*chip).bottom() <= window()->height() - 200;
        })) << "the speaker's chip cannot be scrolled to";
        click(QStringLiteral("speakerChip-") + label);
        QQuickItem* rename = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            QObject* menu = scene.find(QStringLiteral("speakerMenu-") + label);
            rename = menu ? menu->findChild<QQuickItem*>(QStringLiteral("renameSpeaker")) : nullptr;
            // Open once its opening transition is over: a click lands where the entry stays.
            return menu && menu->property("opened").toBool() && rename && rename->isVisible();
        }, 5000)) << "the speaker's menu";
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*rename).center().toPoint());
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("renameField")); }, 5000)) << "the rename dialog";
        scene.settle(60);
    }
};

// A new speaker name that the disk does not take for later meetings yet (the folder of the speaker
// list is locked) is said under a heading of its own: no export took place. It was headed "Export
// fehlgeschlagen". Once the disk takes the list, the word goes.
TEST_F(MainWindowSpeakerTest, ASpeakerNameTheDiskRefusesIsSaidUnderItsOwnHeading)
{
    SpeakerDirectory& directory = app->services().speakerDirectory();
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        window()->resize(size);
        auto locked = std::make_unique<testsupport::ImmutableFile>(directory.legacyURL().parent_path());
        if (!locked->available())
            SKIP_UNLESS_CI(locked->reason());
        // Each size renames a speaker of its own: the first one's chip has its new name after it.
        ASSERT_NO_FATAL_FAILURE(openRename(size.width() < 1000 ? QStringLiteral("You") : QStringLiteral("Speaker A")));
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        scene.type(size.width() < 1000 ? QStringLiteral("Anna") : QStringLiteral("Torben"));
        click(QStringLiteral("renameSave"));
        QQuickItem* banner = item(QStringLiteral("speakerNamesErrorBanner"));
        ASSERT_NE(banner, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }, 30000)) << "the refusal was not said";
        scene.settle(60);
        EXPECT_EQ(banner->property("title").toString(), "Sprecherliste nicht gespeichert");
        EXPECT_EQ(banner->property("message").toString(),
                  "Die Sprecherliste ist noch nicht gespeichert: Der Name gilt vorerst nur für dieses Meeting. Parlora "
                  "versucht es alle paar Sekunden erneut.");
        EXPECT_FALSE(shown(QStringLiteral("exportErrorBanner"))) << "said as an export that failed";
        const QImage shot = scene.grab();
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            shot.save(folder + QStringLiteral("/speaker-names-refused-%1.png").arg(size.width()));

        locked.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, 30000)) << "never said the list was saved";
    }
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The rename dialog of a speaker dims the window; the hot key's refusal coming meanwhile lies under
// its dimmed layer, as under a section's sheet: the window's pixels where the banner lies do not
// change and a click on its × does not dismiss it. Closed, the dialog leaves the banner in sight. It
// was drawn bright above the dimmed layer, its × in reach.
TEST_F(MainWindowSpeakerTest, TheWindowsBannerLiesUnderTheSpeakerRenameDialog)
{
    expectBannerUnderDialog(
        QStringLiteral("speaker-rename"), [&] { openRename(); }, [&] { return shown(QStringLiteral("renameField")); },
        [&] { click(QStringLiteral("renameCancel")); });
}

// The meeting list's delete confirmation and the detail's save dialog dim the window as the rename
// dialog does; the window's banner lies under them too. It was drawn bright above their dimmed
// layer, its × in reach.
TEST_F(MainWindowTest, TheWindowsBannerLiesUnderTheDeleteConfirmation)
{
    click(QStringLiteral("sidebar-meetings"));
    const std::optional<Uuid> id = completedMeetingID();
    ASSERT_TRUE(id);
    const QString rowName = QStringLiteral("meetingRow-") + QString::fromStdString(id->uuidString());
    const auto confirmation = [&]() -> QObject* {
        QQuickItem* row = item(rowName);
        return row ? row->findChild<QObject*>(QStringLiteral("deleteConfirmation")) : nullptr;
    };
    expectBannerUnderDialog(
        QStringLiteral("delete-confirmation"),
        [&] {
            QQuickItem* row = item(rowName);
            ASSERT_NE(row, nullptr);
            QTest::mouseMove(window(), row->mapToScene(QPointF(40, row->height() / 2)).toPoint());
            scene.settle(30);
            QQuickItem* button = row->findChild<QQuickItem*>(QStringLiteral("deleteButton"));
            ASSERT_TRUE(button && button->isVisible());
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*button).center().toPoint());
        },
        [&] {
            QObject* dialog = confirmation();
            // Open once its opening transition is over: what it shows stays as it is.
            return dialog && dialog->property("opened").toBool();
        },
        [&] {
            auto* cancel = confirmation()->findChild<QQuickItem*>(QStringLiteral("cancelDelete"));
            ASSERT_NE(cancel, nullptr);
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*cancel).center().toPoint());
        });
    EXPECT_NE(app->viewModel().findMeeting(*id), nullptr) << "the meeting went";
}

TEST_F(MainWindowTest, TheWindowsBannerLiesUnderTheSaveDialog)
{
    click(QStringLiteral("sidebar-meetings"));
    const std::optional<Uuid> id = completedMeetingID();
    ASSERT_TRUE(id);
    app->viewModel().setSelectedMeetingID(*id);
    scene.settle(60);
    expectBannerUnderDialog(
        QStringLiteral("save-dialog"),
        [&] {
            click(QStringLiteral("exportMenuButton"));
            QQuickItem* entry = nullptr;
            ASSERT_TRUE(QTest::qWaitFor([&] {
                QObject* menu = scene.find(QStringLiteral("exportMenu"));
                entry = item(QStringLiteral("export-markdown"));
                return menu && menu->property("opened").toBool() && entry && entry->isVisible();
            }, 5000)) << "the export menu";
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*entry).center().toPoint());
        },
        [&] {
            QObject* dialog = scene.find(QStringLiteral("saveDialog"));
            return dialog && dialog->property("opened").toBool();
        },
        [&] { QTest::keyClick(window(), Qt::Key_Escape); });
}

// Started from the tray, the recording is the window's to see and to stop: home's record button, the
// meeting list's and its recorder pane count its time and stop it on the tray's view model, and the
// meeting's detail counts with it. A start refused meanwhile says so under its own heading and goes
// with the recording it named.
TEST_F(MainWindowTest, ARecordingOfTheTrayIsShownAndStoppedInTheWindow)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    const Uuid id = *panelModel->currentMeetingID();
    const RecordingRegistry& running = app->services().recordings();
    app->recordingOffset = std::chrono::seconds(29);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running.elapsed() >= 29; }, 5000));
    scene.settle(30);

    // Home.
    EXPECT_EQ(text("homeRecordText"), "Aufnahme stoppen");
    ASSERT_TRUE(shown("homeRecordElapsed"));
    EXPECT_EQ(text("homeRecordElapsed"), Format::elapsed(running.elapsed()));
    // A start on another road (a calendar event's "Jetzt aufnehmen") is refused, under a heading of its own.
    app->viewModel().startRecordingTitled(QStringLiteral("Daily"));
    scene.settle(30);
    ASSERT_TRUE(shown("rootErrorBanner"));
    EXPECT_EQ(scene.find("rootErrorBanner")->property("title").toString(), "Aufnahme nicht gestartet");
    EXPECT_EQ(scene.find("rootErrorBanner")->property("message").toString(),
              "Es läuft bereits eine Aufnahme („Jour fixe“). Beende sie, bevor du eine neue startest.");

    // The meeting list: its record button and, with nothing selected, the recorder pane.
    click(QStringLiteral("sidebar-meetings"));
    EXPECT_EQ(text("heroRecordText"), "Aufnahme stoppen");
    ASSERT_TRUE(shown("heroElapsed"));
    EXPECT_EQ(text("heroElapsed"), Format::clockTime(running.elapsed()));
    ASSERT_TRUE(shown("recordingHero"));
    EXPECT_EQ(text("heroClock"), Format::elapsed(running.elapsed()));
    EXPECT_TRUE(shown("heroStopButton"));

    // The meeting's detail, opened from the tray's recent meetings.
    parloraApp->openMeeting(QString::fromStdString(id.uuidString()));
    scene.settle(50);
    ASSERT_TRUE(shown("meetingDetail"));
    EXPECT_EQ(text("metaDuration"), Format::minutesSeconds(running.elapsed()));
    EXPECT_NE(text("metaDuration"), "0:00");
    EXPECT_TRUE(shown("liveTranscript"));
    EXPECT_TRUE(shown("liveBadge"));

    // Its stop in the list ends the tray's recording, which the tray processes; the refusal goes.
    click(QStringLiteral("heroRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_FALSE(running.isRecording());
    EXPECT_EQ(text("heroRecordText"), "Aufnahme starten");
    EXPECT_FALSE(shown("heroElapsed"));
    EXPECT_FALSE(shown("liveBadge"));
    EXPECT_FALSE(shown("rootErrorBanner"));
    EXPECT_EQ(app->viewModel().lastError(), "");
    EXPECT_FALSE(app->viewModel().isRecording()) << "the click stopped, it did not start one here";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(id); }, 10000));
}

TEST_F(MainWindowTest, HomesButtonStopsTheTraysRecordingAndAFullDiskEndingItIsToldInTheWindow)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    Uuid id = *panelModel->currentMeetingID();
    click(QStringLiteral("homeRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    EXPECT_FALSE(app->viewModel().isRecording()) << "the click stopped, it did not start one here";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(id); }, 10000));

    // The tray's next recording ends on a full disk: the window says so, the audio is the tray's.
    record(*panelModel);
    id = *panelModel->currentMeetingID();
    app->fillDisk();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    scene.settle(30);
    ASSERT_TRUE(shown("rootErrorBanner"));
    EXPECT_EQ(scene.find("rootErrorBanner")->property("message").toString(), AudioCaptureService::storageFullMessage());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(id); }, 10000));
}

// A disk that holds the tracks of a recording started in the window: its banner says so while the
// disk holds them, then what the hold cost, and keeps that after the stop.
TEST_F(MainWindowTest, ADiskThatHoldsTheRecordingIsSaidInTheWindowAndWhatItCostAfterwards)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    click(QStringLiteral("homeRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_FALSE(shown("rootErrorBanner"));
    const Uuid id = *app->viewModel().currentMeetingID();
    const auto banner = [&] {
        QObject* found = scene.find("rootErrorBanner");
        return found ? found->property("message").toString() : QString();
    };

    const struct Step {
        bool holding;
        double lostSeconds;
        QString said;
    } steps[] = {
        {true, 0, QStringLiteral("Der Datenträger hält die Aufnahme auf. Sie läuft weiter und wartet im Arbeitsspeicher, "
                                 "bis er wieder schreibt.")},
        {true, 3.2, QStringLiteral("Der Datenträger hält die Aufnahme zu lange auf: Bisher fehlen 3,2 Sekunden, an ihrer "
                                   "Stelle steht Stille. Die Aufnahme läuft weiter.")},
        {false, 10.4, QStringLiteral("Der Datenträger hat die Aufnahme aufgehalten: 10,4 Sekunden fehlen, an ihrer Stelle "
                                     "steht Stille.")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.said.toStdString());
        app->holdDisk(step.holding, step.lostSeconds);
        ASSERT_TRUE(QTest::qWaitFor([&] { return banner() == step.said; }, 5000)) << banner().toStdString();
        scene.settle(30);
        EXPECT_TRUE(shown("rootErrorBanner"));
        EXPECT_TRUE(app->viewModel().isRecording()) << "a hold does not end the recording";
    }

    click(QStringLiteral("heroRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_TRUE(shown("rootErrorBanner"));
    EXPECT_EQ(banner(), steps[2].said) << "what the hold cost is still said after the stop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
}

// A stop while the disk holds the tracks up: the recording no longer goes on, and the banner says
// that its last part waits in memory until the disk writes it, and what the hold cost before. It
// said the stopped recording went on.
TEST_F(MainWindowTest, AStopWhileTheDiskHoldsTheRecordingSaysItsLastPartWaitsInMemory)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    const auto banner = [&] { return shownBanner(); };
    const struct {
        double lostSeconds;
        QString said;
    } cases[] = {
        {0, QStringLiteral("Die Aufnahme ist beendet. Ihr letzter Teil wartet im Arbeitsspeicher, bis der Datenträger "
                           "ihn schreibt.")},
        {3.2, QStringLiteral("Die Aufnahme ist beendet. Der Datenträger hat sie zu lange aufgehalten: 3,2 Sekunden "
                             "fehlen, an ihrer Stelle steht Stille. Ihr letzter Teil wartet im Arbeitsspeicher, bis er "
                             "ihn schreibt.")},
    };
    for (const auto& c : cases) {
        for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
            SCOPED_TRACE(c.said.toStdString() + " at " + std::to_string(size.width()));
            const std::optional<Uuid> started = startFromHome(size);
            ASSERT_TRUE(started) << "the recording did not start";
            const Uuid id = *started;
            app->holdDisk(true, c.lostSeconds);
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner().startsWith("Der Datenträger hält die Aufnahme"); }, 5000))
                << banner().toStdString();

            click(QStringLiteral("heroRecordButton"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner() == c.said; }, 5000)) << banner().toStdString();
            scene.settle(60);
            EXPECT_FALSE(banner().contains(QStringLiteral("läuft weiter")));
            const QImage shot = scene.grab();
            if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
                shot.save(folder + QStringLiteral("/stopped-while-held-%1-%2.png").arg(c.lostSeconds > 0).arg(size.width()));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
        }
    }
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// A stop while the sound server is gone: the recording has ended, and the banner says so and that it
// holds silence from the loss on. It said that the stopped recording went on with silence.
TEST_F(MainWindowTest, AStopWhileTheSoundServerIsGoneSaysTheRecordingHasEnded)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    const auto banner = [&] { return shownBanner(); };
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        SCOPED_TRACE(size.width());
        const std::optional<Uuid> started = startFromHome(size);
        ASSERT_TRUE(started) << "the recording did not start";
        const Uuid id = *started;
        app->loseSoundServer(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return banner() == AudioCaptureService::soundServerLostMessage(); }, 5000))
            << banner().toStdString();

        click(QStringLiteral("heroRecordButton"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return banner() == QStringLiteral("Die Aufnahme ist beendet. Der Audio-Server war bis dahin nicht wieder "
                                                  "erreichbar: Ab der Unterbrechung enthält sie Stille.");
            },
            5000))
            << banner().toStdString();
        scene.settle(60);
        EXPECT_FALSE(banner().contains(QStringLiteral("weiter")));
        const QImage shot = scene.grab();
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            shot.save(folder + QStringLiteral("/stopped-while-server-gone-%1.png").arg(size.width()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
    }
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// Home's start, pressed right after the tray stopped its recording while home offered the stop: it
// starts nothing, says why and stays home. A second later it starts and shows the meeting list.
TEST_F(MainWindowTest, HomesStartPressedRightAfterAStopStaysHomeAndSaysWhy)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    const Uuid stopped = *panelModel->currentMeetingID();
    app->services().recordings().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().recordings().isBusy(); }, 5000));
    scene.settle(30);
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->property("section").toInt(), int(Sections::Home));
    const std::size_t meetings = app->viewModel().meetings().size();

    click(QStringLiteral("homeRecordButton"));
    EXPECT_EQ(text("homeRecordText"), "Aufnahme wurde gerade beendet");
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Home));
    EXPECT_FALSE(app->viewModel().isRecording());
    EXPECT_EQ(app->viewModel().meetings().size(), meetings);

    app->screenOffset += RecordToggle::startSettle;
    click(QStringLiteral("homeRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Meetings));
    const Uuid started = *app->viewModel().currentMeetingID();
    stop(app->viewModel());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(started) && !panelModel->isBusy(stopped); }, 10000));
}

// A press and its release on the middle of `item`, with the window system's stamps on them.
void clickStamped(QWindow* window, const QQuickItem& item, ulong stamp)
{
    const QPointF at = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    const QPointF global = window->mapToGlobal(at);
    qt_handleMouseEvent(window, at, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, Qt::NoModifier,
                        stamp);
    qt_handleMouseEvent(window, at, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, Qt::NoModifier,
                        stamp + 80);
}

// The window's start pressed right after the tray stopped its recording counts when the press was
// made, by its event's stamp, not when the window got to it: made 0.9 s after the stop and handed
// over 1.3 s after it (the window was busy with the stop's work), it starts nothing. A stamp of
// another clock (a platform that stamps with its own time since the start) counts as made when
// handed over.
TEST_F(MainWindowTest, TheWindowsStartCountsWhenItWasPressedNotWhenTheBusyWindowGotToIt)
{
    using std::chrono::milliseconds;
    app->services().defaults().set("disableDisclosureReminder", true);
    click(QStringLiteral("sidebar-meetings"));
    RecordingRegistry& running = app->services().recordings();
    struct Case {
        const char* name;
        std::optional<milliseconds> madeAfter; // none: a stamp of another clock
        milliseconds handedOverAfter;
        bool starts;
    };
    const Case cases[] = {
        {"made 0.9 s after the stop, handed over 1.3 s after it", milliseconds(900), milliseconds(1300), false},
        {"made and handed over 0.9 s after it", milliseconds(900), milliseconds(900), false},
        {"made 1.1 s after it, handed over 3 s after it", milliseconds(1100), milliseconds(3000), true},
        {"stamped by another clock, handed over 1.3 s after it", std::nullopt, milliseconds(1300), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(*panelModel);
        const Uuid stopped = *panelModel->currentMeetingID();
        running.stopRecording();
        ASSERT_NO_FATAL_FAILURE(expectStopEnded());
        const std::size_t meetings = app->viewModel().meetings().size();
        const auto stoppedAt = running.now();

        app->screenOffset += c.handedOverAfter;
        QQuickItem* button = item(QStringLiteral("heroRecordButton"));
        ASSERT_NE(button, nullptr);
        clickStamped(window(), *button, c.madeAfter ? FixtureApp::inputStamp(stoppedAt + *c.madeAfter) : 12345);
        ASSERT_NO_FATAL_FAILURE(expectStartAfterStop(c.starts, meetings));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(stopped); }, 10000));
        app->screenOffset += std::chrono::minutes(1); // each case begins with a start long shown
    }
}

// The window's stop pressed on the meeting list's button, which the busy window (a slow folder's
// stop) carried out only a second after the press: the start pressed on the same button counts from
// the stop's press, as the person counts. Made 1.1 s after it, 0.1 s after the stop was carried out,
// it records; made 0.5 s after it, it starts nothing and says why.
TEST_F(MainWindowTest, AStartCountsFromTheStopsPressNotFromWhenTheStopWasCarriedOut)
{
    using std::chrono::milliseconds;
    app->services().defaults().set("disableDisclosureReminder", true);
    click(QStringLiteral("sidebar-meetings"));
    RecordingRegistry& running = app->services().recordings();
    struct Case {
        const char* name;
        milliseconds madeAfter; // after the stop's press
        bool starts;
    };
    for (const Case& c : {Case{"made 1.1 s after the stop's press, 0.1 s after its end", milliseconds(1100), true},
                          Case{"made 0.5 s after the stop's press", milliseconds(500), false}}) {
        SCOPED_TRACE(c.name);
        record(app->viewModel());
        const Uuid stopped = *app->viewModel().currentMeetingID();
        QQuickItem* button = item(QStringLiteral("heroRecordButton"));
        ASSERT_NE(button, nullptr);
        const auto stopPressedAt = running.now();
        // The window gets to the press a second after it was made: the stop is carried out then.
        app->screenOffset += milliseconds(1000);
        clickStamped(window(), *button, FixtureApp::inputStamp(stopPressedAt));
        ASSERT_NO_FATAL_FAILURE(expectStopEnded());
        const std::size_t meetings = app->viewModel().meetings().size();

        app->screenOffset += milliseconds(100); // 1.1 s after the stop's press
        clickStamped(window(), *button, FixtureApp::inputStamp(stopPressedAt + c.madeAfter));
        ASSERT_NO_FATAL_FAILURE(expectStartAfterStop(c.starts, meetings));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(stopped); }, 10000));
        app->screenOffset += std::chrono::minutes(1); // each case begins with a start long shown
    }
}

// The recordings' disk has no room left (a recording filled it): a start says so in German, without
// the program's paths, and its meeting is written as failed; once room is made the next start records.
TEST_F(MainWindowTest, AStartOnAFullRecordingsDiskSaysSoAndTheNextOneAfterRoomWasMadeRecords)
{
    const std::filesystem::path audio = app->services().storage().subdirectory("Audio");
    testsupport::SmallDisk disk(audio, 64 * 1024);
    if (!disk.available())
        SKIP_UNLESS_CI(disk.reason());
    const std::filesystem::path filler = audio / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, '\0');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
    }
    ASSERT_LT(disk.freeBytes(), 4096u) << "the disk still has room";
    app->services().defaults().set("disableDisclosureReminder", true);
    const std::size_t before = app->viewModel().meetings().size();

    click(QStringLiteral("homeRecordButton"));
    scene.settle(30);
    EXPECT_FALSE(app->viewModel().isRecording());
    ASSERT_TRUE(shown("rootErrorBanner"));
    QObject* banner = scene.find("rootErrorBanner");
    EXPECT_EQ(banner->property("title").toString(), "Etwas hat nicht funktioniert");
    const QString message = banner->property("message").toString();
    EXPECT_EQ(message, "Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem Datenträger und starte "
                       "sie dann erneut.");
    EXPECT_FALSE(message.contains('/')) << message.toStdString();
    ASSERT_EQ(app->viewModel().meetings().size(), before + 1);
    const Meeting failed = app->viewModel().meetings().front();
    EXPECT_EQ(failed.status, MeetingStatus::failed);
    EXPECT_EQ(failed.errorMessage, message.toStdString()) << "the meeting keeps why it was not recorded";
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    const std::vector<Meeting> stored = app->services().storage().loadAll();
    const auto written = std::find_if(stored.begin(), stored.end(), [&](const Meeting& m) { return m.id == failed.id; });
    ASSERT_NE(written, stored.end()) << "the failed meeting was not written";
    EXPECT_EQ(written->status, MeetingStatus::failed);
    EXPECT_EQ(written->errorMessage, failed.errorMessage);
    EXPECT_FALSE(app->services().recordings().isBusy()) << "a failed start holds no recording";
    EXPECT_FALSE(std::filesystem::exists(audio / failed.id.uuidString())) << "the start left its folder behind";

    // Its detail, shown for the meeting the start selected, offers no transcription, and says why
    // once the window's banner no longer does: not twice, one above the other.
    ASSERT_TRUE(shown("meetingDetail"));
    EXPECT_FALSE(shown("errorBanner")) << "said twice";
    click(QStringLiteral("rootErrorBannerDismiss"));
    ASSERT_TRUE(shown("errorBanner"));
    EXPECT_EQ(item("errorBanner")->property("message").toString(), message);
    EXPECT_FALSE(shown("errorBannerRetry"));
    ASSERT_TRUE(shown("transcriptEmptyState"));
    EXPECT_EQ(text("emptyStateTitle"), "Keine Aufnahme");
    EXPECT_EQ(text("emptyStateText"), "Von diesem Meeting ist kein Audio gespeichert, daher gibt es nichts zu transkribieren.");
    EXPECT_FALSE(shown("retranscribe"));

    // The start showed its meeting in the list, whose own button starts the next one.
    std::filesystem::remove(filler);
    click(QStringLiteral("heroRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_FALSE(shown("rootErrorBanner"));
    const Uuid id = *app->viewModel().currentMeetingID();
    EXPECT_NE(id, failed.id);
    stop(app->viewModel());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
    const Meeting* kept = app->viewModel().findMeeting(failed.id);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->status, MeetingStatus::failed);
    EXPECT_EQ(kept->errorMessage, failed.errorMessage);
    EXPECT_FALSE(std::filesystem::exists(audio / failed.id.uuidString()));
}

// A start from the tray's "Aufnahme starten" that the recordings folder refuses: the tray says why in
// a message of its icon, and the open window in its banner, as for a start of its own.
TEST_F(MainWindowTest, AStartFromTheTrayThatFailsIsSaidInTheTrayAndInTheWindow)
{
    testsupport::ReadOnlyFolder audio(app->services().storage().subdirectory("Audio"));
    if (!audio.available())
        SKIP_UNLESS_CI(audio.reason());
    const QString reason = audio.readOnlyDisk()
        ? "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist schreibgeschützt. "
          "Hebe den Schreibschutz auf und starte sie dann erneut."
        : "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht schreiben. Prüfe seine "
          "Rechte und starte sie dann erneut.";
    app->services().defaults().set("disableDisclosureReminder", true);
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    EXPECT_FALSE(shown("rootErrorBanner"));

    panelModel->toggleRecording(); // the tray panel's "Aufnahme starten"
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->meetings().empty() && panelModel->meetings().front().status == MeetingStatus::failed; }, 5000));
    scene.settle(30);
    EXPECT_FALSE(panelModel->isRecording());
    ASSERT_EQ(trayMessages.count(), 1);
    EXPECT_EQ(trayMessages.at(0).at(0).toString(), "Aufnahme nicht gestartet");
    EXPECT_EQ(trayMessages.at(0).at(1).toString(), reason);
    ASSERT_TRUE(shown("rootErrorBanner"));
    QObject* banner = scene.find("rootErrorBanner");
    EXPECT_EQ(banner->property("title").toString(), "Etwas hat nicht funktioniert");
    EXPECT_EQ(banner->property("message").toString(), reason);
    auto* dismiss = banner->findChild<QQuickItem*>(QStringLiteral("rootErrorBannerDismiss"));
    ASSERT_NE(dismiss, nullptr);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      dismiss->mapToScene(QPointF(dismiss->width() / 2, dismiss->height() / 2)).toPoint());
    scene.settle(30);
    EXPECT_FALSE(shown("rootErrorBanner"));
}

// The visible meeting row nearest the top of the window under `item`; null when none shows.
QQuickItem* topmostMeetingRow(QQuickItem* item)
{
    QQuickItem* topmost = nullptr;
    const auto top = [](QQuickItem* row) { return row->mapToScene(QPointF(0, 0)).y(); };
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible())
            continue;
        QQuickItem* found = child->objectName().startsWith(QStringLiteral("meetingRow-")) ? child : topmostMeetingRow(child);
        if (found && (!topmost || top(found) < top(topmost)))
            topmost = found;
    }
    return topmost;
}

// A banner that appears lies over the foot of the window beside the meeting list: the record button
// and the first meeting stay under the pointer, so a click aimed at the first meeting just before the
// banner came opens it and starts nothing. The banner is read whole: it lies inside the window and
// clear of the floating recorder and the live-agent panel, which stand at the top right of a screen
// the window fills.
TEST_F(MainWindowTest, ABannerThatAppearsMovesNeitherTheRecordButtonNorTheMeetingsUnderThePointer)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    RecordingRegistry& recordings = app->services().recordings();
    struct Case {
        const char* name;
        std::function<void()> before; // what leads up to the banner, done before the pointer takes aim
        std::function<void()> raise;
        QString title;
        QString message;
    };
    const Case cases[] = {
        {"the hot key pressed right after a stop",
         [&] {
             parloraApp->toggleRecording();
             ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
             const Uuid id = *app->viewModel().currentMeetingID();
             parloraApp->toggleRecording();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
         },
         [&] { parloraApp->toggleRecording(); }, QStringLiteral("Aufnahme nicht gestartet"),
         RecordingRegistry::justStoppedMessage()},
        // The tray's recording whose tracks cannot be synced: its capture's message, as the registry hands it on.
        {"a failed sync of the tray's recording", [&] { record(*panelModel); },
         [&] { emit recordings.captureMessageChanged(AudioCaptureService::syncFailedMessage(std::make_error_code(std::errc::io_error))); },
         QStringLiteral("Etwas hat nicht funktioniert"),
         AudioCaptureService::syncFailedMessage(std::make_error_code(std::errc::io_error))},
    };
    click(QStringLiteral("sidebar-meetings"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.before());
        app->viewModel().setSelectedMeetingID(std::nullopt);
        scene.settle(30);
        ASSERT_FALSE(shown("rootErrorBanner"));
        QQuickItem* recordButton = item(QStringLiteral("heroRecordButton"));
        ASSERT_NE(recordButton, nullptr);
        QQuickItem* firstRow = topmostMeetingRow(window()->contentItem());
        ASSERT_NE(firstRow, nullptr);
        const QString firstMeeting = firstRow->property("meetingId").toString();
        const QRectF buttonWas = sceneRectOf(*recordButton);
        const QRectF rowWas = sceneRectOf(*firstRow);
        const bool trayRecording = panelModel->isRecording();
        const std::size_t meetings = app->viewModel().meetings().size();

        c.raise();
        QQuickItem* banner = item(QStringLiteral("rootErrorBanner"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 5000));
        scene.settle(30);
        EXPECT_EQ(banner->property("title").toString(), c.title);
        EXPECT_EQ(banner->property("message").toString(), c.message);
        EXPECT_TRUE(sceneRectOf(*recordButton) == buttonWas)
            << "the record button moved down by " << sceneRectOf(*recordButton).top() - buttonWas.top();
        EXPECT_TRUE(sceneRectOf(*firstRow) == rowWas) << "the first meeting moved down by " << sceneRectOf(*firstRow).top() - rowWas.top();

        const QRectF bannerAt = sceneRectOf(*banner);
        const QQuickItem* section = item(QStringLiteral("meetingsSection"));
        ASSERT_NE(section, nullptr);
        const QRectF listColumn = sceneRectOf(*section).adjusted(0, 0, section->property("listColumnWidth").toReal() - section->width(), 0);
        EXPECT_FALSE(bannerAt.intersects(listColumn)) << "the banner lies over the meeting list";
        EXPECT_TRUE(QRectF(QPointF(0, 0), window()->size()).contains(bannerAt)) << "the banner reaches out of the window";
        const QRect screen(QPoint(0, 0), window()->size());
        for (const QRect panel : {QRect(FloatingPanels::recorderOrigin(screen), FloatingPanels::recorderSize),
                                  QRect(FloatingPanels::overlayOrigin(screen), FloatingPanels::overlaySize)})
            EXPECT_FALSE(bannerAt.intersects(QRectF(panel))) << "the banner lies under a floating panel";

        // The click aimed at the first meeting before the banner came.
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, rowWas.center().toPoint());
        scene.settle(30);
        const std::optional<Uuid>& opened = app->viewModel().selectedMeetingID();
        EXPECT_TRUE(opened && QString::fromStdString(opened->uuidString()) == firstMeeting)
            << "the click did not open the first meeting";
        EXPECT_FALSE(app->viewModel().isRecording()) << "the click started a recording";
        EXPECT_EQ(panelModel->isRecording(), trayRecording) << "the click stopped the tray's recording";
        EXPECT_EQ(app->viewModel().meetings().size(), meetings);

        // The banner's own close button: the opened meeting's banners have theirs.
        auto* close = banner->findChild<QQuickItem*>(QStringLiteral("rootErrorBannerDismiss"));
        ASSERT_NE(close, nullptr);
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*close).center().toPoint());
        scene.settle(30);
        EXPECT_FALSE(shown("rootErrorBanner"));
        if (app->viewModel().isRecording())
            stop(app->viewModel());
        if (panelModel->isRecording()) {
            const Uuid id = *panelModel->currentMeetingID();
            stop(*panelModel);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(id); }, 10000));
        }
    }
}

// The window's banner over the foot of a page at the smallest and the first size of the window: the
// page stays where it was when the banner comes (what is under the pointer stays there), and ends as
// much lower, so that the wheel brings its last field, button or item out from under the banner. At
// 980 x 660 the banner lay over the chat's question field and send button, and the page could not be
// turned further; in Einstellungen → KI it hid the last model card. Closed with its ×, the banner takes
// nothing with it: the page stays where the wheel brought it, and a second click where the × was opens
// nothing (at 1200 x 760 home moved down 96 px, and the × then lay on the last meeting row). The room it
// left goes as the page is turned back up.
TEST_F(MainWindowTest, TheWindowsBannerCoversNoFieldButtonOrLastItemOfAPageAndMovesNothingWhenItGoes)
{
    const auto page = [&](const char* name) { return item(QString::fromLatin1(name)); };
    const auto settingsTab = [&] {
        QObject* loader = scene.find(QStringLiteral("settingsTab"));
        return loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
    };
    const auto lowestIn = [&](QQuickItem* flickable, const char* prefix) -> std::vector<QQuickItem*> {
        auto* content = flickable ? qvariant_cast<QQuickItem*>(flickable->property("contentItem")) : nullptr;
        QQuickItem* lowest = content ? lowestNamed(content, QString::fromLatin1(prefix)) : nullptr;
        return {lowest};
    };
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    const Uuid completedID = *completed;
    struct Case {
        const char* name;
        std::function<void()> open; // as a person opens the page
        std::function<QQuickItem*()> page;
        std::function<std::vector<QQuickItem*>()> needed; // what must come out from under the banner
    };
    const Case cases[] = {
        {"the chat's question field and send button",
         [&] { openChatOf(completedID); },
         [&] { return page("detailList"); },
         [&] { return std::vector<QQuickItem*>{item(QStringLiteral("chatField")), item(QStringLiteral("chatSend"))}; }},
        {"the last model card in Einstellungen → KI",
         [&] {
             click(QStringLiteral("sidebar-settings"));
             click(QStringLiteral("settingsSegment-ai"));
         },
         settingsTab, [&] { return lowestIn(settingsTab(), "ollamaCard-"); }},
        {"the last item of Einstellungen → Datenschutz",
         [&] {
             click(QStringLiteral("sidebar-settings"));
             click(QStringLiteral("settingsSegment-privacy"));
         },
         settingsTab, [&] { return lowestIn(settingsTab(), ""); }},
        {"the last recent meeting on the home screen", [&] { click(QStringLiteral("sidebar-home")); },
         [&] { return page("homeScroll"); }, [&] { return lowestIn(page("homeScroll"), "recentMeeting-"); }},
        {"the last template", [&] { click(QStringLiteral("sidebar-templates")); },
         [&] { return page("templatesScroll"); }, [&] { return lowestIn(page("templatesScroll"), "templateCard-"); }},
    };
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        window()->resize(size);
        scene.settle(60);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()) + " x " + std::to_string(size.height()));
            app->viewModel().dismissLastError();
            scene.settle(30);
            ASSERT_FALSE(shown("rootErrorBanner"));
            ASSERT_NO_FATAL_FAILURE(c.open());
            scene.settle(60);
            QQuickItem* flickable = c.page();
            ASSERT_NE(flickable, nullptr);
            // Near the end, and the last turns of the wheel to it.
            placeAtEnd(scene, flickable, 150);
            ASSERT_TRUE(scene.wheelDown(flickable)) << "the page did not come to rest";
            const qreal endWithoutBanner = flickable->property("contentY").toReal();
            const std::vector<QQuickItem*> needed = c.needed();
            std::vector<QRectF> was;
            for (QQuickItem* it : needed) {
                ASSERT_NE(it, nullptr);
                was.push_back(sceneRectOf(*it));
            }

            // The hot key's refusal right after a stop.
            app->viewModel().refuseStart(RecordingRegistry::justStoppedMessage());
            QQuickItem* banner = item(QStringLiteral("rootErrorBanner"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 5000));
            scene.settle(30);
            for (std::size_t i = 0; i < needed.size(); ++i)
                EXPECT_TRUE(sceneRectOf(*needed[i]) == was[i])
                    << needed[i]->objectName().toStdString() << " moved by " << sceneRectOf(*needed[i]).top() - was[i].top();

            ASSERT_TRUE(scene.wheelDown(flickable)) << "the page did not come to rest";
            EXPECT_TRUE(flickable->property("atYEnd").toBool());
            const QRectF bannerAt = sceneRectOf(*banner);
            const QRectF inWindow(QPointF(0, 0), window()->size());
            for (QQuickItem* it : needed) {
                EXPECT_FALSE(sceneRectOf(*it).intersects(bannerAt))
                    << it->objectName().toStdString() << " from " << sceneRectOf(*it).top() << " to " << sceneRectOf(*it).bottom()
                    << " lies under the banner from " << bannerAt.top() << " to " << bannerAt.bottom();
                EXPECT_TRUE(inWindow.contains(sceneRectOf(*it))) << it->objectName().toStdString() << " lies outside the window";
            }

            // Closed with its own close button (the detail's banners have theirs), at the page's end.
            std::vector<QRectF> atEnd;
            for (QQuickItem* it : needed)
                atEnd.push_back(sceneRectOf(*it));
            auto* close = item(QStringLiteral("rootErrorBannerDismiss"));
            ASSERT_NE(close, nullptr);
            const QPoint closeAt = sceneRectOf(*close).center().toPoint();
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, closeAt);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, 5000));
            scene.settle(30);
            for (std::size_t i = 0; i < needed.size(); ++i)
                EXPECT_TRUE(sceneRectOf(*needed[i]) == atEnd[i])
                    << needed[i]->objectName().toStdString() << " moved by " << sceneRectOf(*needed[i]).top() - atEnd[i].top()
                    << " when the banner went";
            if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
                scene.grab().save(folder + QStringLiteral("/banner-gone-%1-%2.png").arg(QString::fromUtf8(c.name).section(' ', -1)).arg(size.width()));
            const QVariant section = item(QStringLiteral("rootView"))->property("section");
            const std::optional<Uuid> selected = app->viewModel().selectedMeetingID();
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, closeAt);
            scene.settle(30);
            ASSERT_EQ(item(QStringLiteral("rootView"))->property("section"), section) << "the second click opened another section";
            EXPECT_TRUE(app->viewModel().selectedMeetingID() == selected) << "the second click opened a meeting";

            // Turned up and back to its end, the page ends where it ended before the banner came.
            flickable->setProperty("contentY", flickable->property("originY"));
            scene.settle(30);
            ASSERT_TRUE(scene.wheelDown(flickable)) << "the page did not come to rest";
            EXPECT_NEAR(flickable->property("contentY").toReal(), endWithoutBanner, 2) << "the banner's room stayed";
        }
    }
}

// A person types into a field at the foot of a page when the window's banner or a meeting's notice
// comes over that foot, at the smallest and the first size of the window: the page turns just enough
// that the field lies wholly above it and in the window, the typing goes on into the field, lines
// typed into the chat's question grow it without taking it under the banner, and when the banner
// goes the field stays where it is. A field the person turned partly out of the window with the wheel
// stays where they put it when a banner comes again. At 980 x 660 the hot key's refusal came over the
// chat's question field, and what was typed went on under it.
TEST_F(MainWindowTest, AFieldBeingTypedIntoStaysAboveABannerThatComesOverIt)
{
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    const Uuid completedID = *completed;
    const auto settingsTab = [&] {
        QObject* loader = scene.find(QStringLiteral("settingsTab"));
        return loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
    };
    const auto hotKeyRefusal = [&] {
        app->viewModel().refuseStart(RecordingRegistry::justStoppedMessage());
        return item(QStringLiteral("rootErrorBanner"));
    };
    QTemporaryDir nowhere;
    const auto failedExport = [&]() -> QQuickItem* {
        QObject* detail = scene.find(QStringLiteral("meetingDetailModel"));
        if (!detail)
            return nullptr;
        bool started = false;
        QMetaObject::invokeMethod(detail, "exportTo", Q_RETURN_ARG(bool, started), Q_ARG(QString, QStringLiteral("markdown")),
                                  Q_ARG(QUrl, QUrl::fromLocalFile(nowhere.filePath(QStringLiteral("fehlt/Notizen.md")))),
                                  Q_ARG(QUrl, QUrl()));
        return started ? item(QStringLiteral("exportErrorBanner")) : nullptr;
    };
    struct Case {
        const char* name;
        std::function<void()> open; // as a person opens the page
        std::function<QQuickItem*()> page;
        const char* field;
        std::function<QQuickItem*()> raise; // makes the banner come over the foot; the banner
        const char* dismiss;                // the banner's ×
        bool lines;                         // the field takes more lines
    };
    const Case cases[] = {
        {"the chat's question under the hot key's refusal", [&] { openChatOf(completedID); },
         [&] { return item(QStringLiteral("detailList")); }, "chatField", hotKeyRefusal, "rootErrorBannerDismiss", true},
        {"the chat's question under a failed export", [&] { openChatOf(completedID); },
         [&] { return item(QStringLiteral("detailList")); }, "chatField", failedExport, "exportErrorBannerDismiss", false},
        {"the Azure key in Einstellungen → KI under the hot key's refusal",
         [&] {
             click(QStringLiteral("sidebar-settings"));
             click(QStringLiteral("settingsSegment-ai"));
             ASSERT_TRUE(scene.wheelDown(settingsTab(), [&] {
                 QQuickItem* card = item(QStringLiteral("backend-azureOpenAI"));
                 return card && sceneRectOf(*card).bottom() <= window()->height();
             })) << "the Azure card cannot be scrolled to";
             click(QStringLiteral("backend-azureOpenAI"));
         },
         settingsTab, "azureAPIKey", hotKeyRefusal, "rootErrorBannerDismiss", false},
    };
    for (const Case& c : cases) {
        for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()) + " x " + std::to_string(size.height()));
            app->viewModel().dismissLastError();
            // Each case opens its page afresh, in a window of the size.
            click(QStringLiteral("sidebar-home"));
            window()->resize(size);
            scene.settle(60);
            ASSERT_NO_FATAL_FAILURE(c.open());
            scene.settle(60);
            QQuickItem* page = c.page();
            ASSERT_NE(page, nullptr);
            QQuickItem* field = item(QString::fromLatin1(c.field));
            ASSERT_NE(field, nullptr);
            // The field at the foot of the window, as low as the page lets it lie.
            const qreal end = page->property("originY").toReal() + page->property("contentHeight").toReal()
                              + page->property("bottomMargin").toReal() - page->height();
            const qreal by = sceneRectOf(*field).bottom() - (window()->height() - 8);
            page->setProperty("contentY", std::min(end, page->property("contentY").toReal() + by));
            scene.settle(30);
            const QRectF inWindow(QPointF(0, 0), window()->size());
            ASSERT_TRUE(inWindow.contains(sceneRectOf(*field))) << "the field does not lie in the window";

            click(QString::fromLatin1(c.field));
            ASSERT_TRUE(field->hasActiveFocus());
            QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(window(), Qt::Key_Backspace);
            QString typed = QStringLiteral("Wer schreibt die Release-Notes");
            scene.type(typed);
            scene.settle(30);
            const QRectF fieldWas = sceneRectOf(*field);

            QQuickItem* banner = c.raise();
            ASSERT_NE(banner, nullptr);
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 10000));
            scene.settle(60);
            const QRectF bannerAt = sceneRectOf(*banner);
            ASSERT_GT(fieldWas.bottom(), bannerAt.top()) << "the banner did not come over the field: the case shows nothing";
            const auto expectAbove = [&](const char* when) {
                const QRectF at = sceneRectOf(*field);
                EXPECT_LE(at.bottom(), bannerAt.top()) << "the field from " << at.top() << " to " << at.bottom()
                                                       << " lies under the banner from " << bannerAt.top() << " " << when;
                EXPECT_TRUE(inWindow.contains(at)) << "the field from " << at.top() << " to " << at.bottom() << " lies outside the window " << when;
                // Just enough: not a page further than the room above the banner.
                EXPECT_GE(at.bottom(), bannerAt.top() - 2 * parlora::Theme::spacingMedium - 1) << "the page turned too far " << when;
            };
            expectAbove("when the banner came");

            const QString more = QStringLiteral(", und bis wann?");
            scene.type(more);
            typed += more;
            if (c.lines) {
                for (const QString& line : {QStringLiteral("Und wer liest sie gegen?"), QStringLiteral("Und wann gehen sie raus?")}) {
                    QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
                    scene.type(line);
                    typed += QLatin1Char('\n') + line;
                }
                scene.settle(30);
                EXPECT_GT(field->height(), fieldWas.height()) << "the lines did not grow the field";
                expectAbove("when it took more lines");
            }
            scene.settle(30);
            EXPECT_TRUE(field->hasActiveFocus()) << "the field lost the typing";
            EXPECT_EQ(field->property("text").toString(), typed);
            if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
                scene.grab().save(folder + QStringLiteral("/typing-under-banner-%1-%2.png").arg(QString::fromLatin1(c.field)).arg(size.width()));

            // Closed with its ×: the field stays where it is.
            const QRectF fieldAt = sceneRectOf(*field);
            auto* close = item(QString::fromLatin1(c.dismiss));
            ASSERT_NE(close, nullptr);
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*close).center().toPoint());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, 5000));
            scene.settle(30);
            EXPECT_TRUE(sceneRectOf(*field) == fieldAt) << "the field moved by " << sceneRectOf(*field).top() - fieldAt.top() << " when the banner went";

            // The person turns the page up with the wheel until the field goes partly out of the window,
            // the keys still in it: a banner that comes again leaves the page where the person put it.
            for (int notch = 0; notch < 20 && sceneRectOf(*field).bottom() <= window()->height(); ++notch) {
                const QPointF at = page->mapToScene(QPointF(6, page->height() / 2));
                QWheelEvent turn(at, window()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                                 Qt::NoScrollPhase, false);
                // Stamped later than the events before it, as the scene's own wheel does.
                static ulong clock = 0;
                clock = std::max<ulong>(clock + 100, QDeadlineTimer::current().deadline());
                turn.setTimestamp(clock);
                QCoreApplication::sendEvent(window(), &turn);
                ASSERT_TRUE(QTest::qWaitFor([&] { return !page->property("moving").toBool(); }, 5000));
                scene.settle(20);
            }
            ASSERT_GT(sceneRectOf(*field).bottom(), window()->height()) << "the wheel did not turn the field out of the window";
            ASSERT_TRUE(field->hasActiveFocus());
            const QRectF turnedTo = sceneRectOf(*field);
            banner = c.raise();
            ASSERT_NE(banner, nullptr);
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 10000));
            scene.settle(60);
            EXPECT_TRUE(sceneRectOf(*field) == turnedTo) << "the field the person turned away moved by " << sceneRectOf(*field).top() - turnedTo.top();
        }
    }
}

// The main window whose chat asks a language-model server on 127.0.0.1 that streams a long answer.
class MainWindowChatTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        testsupport::FakeOllamaScript script;
        script.tokens = {"Anna übernimmt die Release-Notes ", "und schickt sie bis Freitag an alle im Team; ",
                         "Torben liest sie vorher gegen ", "und ergänzt die offenen Punkte aus dem Board. ",
                         "Die Termine stehen im Board, ", "die Freigabe gibt Jana am Montag."};
        script.tokenDelayMs = 30;
        server.emplace(script);
        ASSERT_GT(server->start(), 0) << "no free port on 127.0.0.1";
        MainWindowTest::SetUp();
    }
    std::string ollamaHost() const override { return server ? server->baseUrl() : std::string(); }

    std::optional<testsupport::FakeOllamaServer> server;
};

// With the window's banner over the foot of the chat at the page's end, the question typed into the
// field and sent: while the answer streams in, the field and its send button stay where they were, in
// every drawn frame, clear of the banner, and keep the typing. At 980 x 660 the card grew with the
// answer and pushed the field under the banner.
TEST_F(MainWindowChatTest, AnAnswerArrivingMovesNeitherTheFieldNorItsButtonUnderTheBanner)
{
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    const Uuid completedID = *completed;
    ASSERT_NO_FATAL_FAILURE(openChatOf(completedID));
    QQuickItem* list = item(QStringLiteral("detailList"));
    std::size_t asked = app->viewModel().findMeeting(completedID)->chatMessages.size();
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        window()->resize(size);
        app->viewModel().refuseStart(RecordingRegistry::justStoppedMessage());
        QQuickItem* banner = item(QStringLiteral("rootErrorBanner"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 5000));
        scene.settle(60);
        ASSERT_TRUE(scene.wheelDown(list)) << "the page did not come to rest";
        QQuickItem* field = item(QStringLiteral("chatField"));
        QQuickItem* send = item(QStringLiteral("chatSend"));
        ASSERT_TRUE(field && send);
        click(QStringLiteral("chatField"));
        ASSERT_TRUE(field->hasActiveFocus());
        const QRectF bannerAt = sceneRectOf(*banner);
        const QRectF fieldWas = sceneRectOf(*field);
        const QRectF sendWas = sceneRectOf(*send);
        ASSERT_FALSE(fieldWas.intersects(bannerAt)) << "the wheel did not bring the field out from under the banner";

        int frames = 0;
        int moved = 0;
        const QMetaObject::Connection watch = QObject::connect(window(), &QQuickWindow::frameSwapped, window(), [&] {
            ++frames;
            if (sceneRectOf(*field) != fieldWas || sceneRectOf(*send) != sendWas)
                ++moved;
        });
        const auto unwatch = qScopeGuard([&] { QObject::disconnect(watch); });
        scene.type(QStringLiteral("Wer schreibt die Release-Notes, und bis wann?"));
        QTest::keyClick(window(), Qt::Key_Return);
        asked += 2;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const Meeting* m = app->viewModel().findMeeting(completedID);
            return m && m->chatMessages.size() == asked && !item(QStringLiteral("chatStreamingBubble"))->isVisible();
        }, 20000)) << "the answer did not come";
        scene.settle(60);
        scene.grab();
        EXPECT_GT(frames, 0) << "no frame was drawn";
        EXPECT_EQ(moved, 0) << "frames drew the field or its button elsewhere";
        EXPECT_TRUE(sceneRectOf(*field) == fieldWas) << "the field moved by " << sceneRectOf(*field).top() - fieldWas.top();
        EXPECT_FALSE(sceneRectOf(*field).intersects(bannerAt)) << "the field lies under the banner";
        EXPECT_FALSE(sceneRectOf(*send).intersects(bannerAt)) << "the send button lies under the banner";
        EXPECT_TRUE(field->hasActiveFocus()) << "the field lost the typing";
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            scene.grab().save(folder + QStringLiteral("/chat-answered-under-banner-%1.png").arg(size.width()));
        app->viewModel().dismissLastError();
        scene.settle(30);
    }
}

// While the tray records, the window's pane shows the recording with its stop button; a start from
// the window is refused in a banner of two lines at the smallest size. The stop button stays where it
// was and clear of the banner (at 980 x 660 the banner's edge met the button's).
TEST_F(MainWindowTest, TheBannerOverARecordingLeavesItsStopButtonInPlaceAndClear)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    click(QStringLiteral("sidebar-meetings"));
    app->viewModel().setSelectedMeetingID(std::nullopt);
    scene.settle(30);
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        window()->resize(size);
        app->viewModel().dismissLastError();
        scene.settle(60);
        ASSERT_TRUE(shown("recordingHero"));
        QQuickItem* stopButton = item(QStringLiteral("heroStopButton"));
        ASSERT_NE(stopButton, nullptr);
        const QRectF was = sceneRectOf(*stopButton);

        app->viewModel().startRecordingTitled(QStringLiteral("Daily"));
        QQuickItem* banner = item(QStringLiteral("rootErrorBanner"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 5000));
        scene.settle(30);
        EXPECT_TRUE(sceneRectOf(*stopButton) == was) << "the stop button moved by " << sceneRectOf(*stopButton).top() - was.top();
        EXPECT_GE(sceneRectOf(*banner).top() - was.bottom(), parlora::Theme::spacingMedium)
            << "the banner from " << sceneRectOf(*banner).top() << " lies at the stop button ending at " << was.bottom();
        EXPECT_TRUE(panelModel->isRecording());
    }
    const Uuid id = *panelModel->currentMeetingID();
    stop(*panelModel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isBusy(id); }, 10000));
}

// What the recordings folder says when it refuses a start, as the test made it refuse.
QString refusedStartReason(const testsupport::ReadOnlyFolder& audio)
{
    return audio.readOnlyDisk()
        ? "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist schreibgeschützt. "
          "Hebe den Schreibschutz auf und starte sie dann erneut."
        : "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht schreiben. Prüfe seine "
          "Rechte und starte sie dann erneut.";
}

// The banners in sight under `item` (the window's and the detail's) that say `message`.
int bannersSaying(QQuickItem* item, const QString& message)
{
    int count = 0;
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible())
            continue;
        const bool banner = child->property("dismissible").isValid() && child->property("message").toString() == message;
        count += banner ? 1 : bannersSaying(child, message);
    }
    return count;
}

// The window over the real recorders, for starts that the sound server or the recordings folder
// refuse.
class MainWindowRealRecorderTest : public MainWindowTest {
protected:
    bool soundServer() const override { return true; }
    void SetUp() override
    {
        MainWindowTest::SetUp();
        app->services().defaults().set("disableDisclosureReminder", true);
    }
    void TearDown() override
    {
        if (savedServer)
            qputenv("PULSE_SERVER", *savedServer);
        else
            qunsetenv("PULSE_SERVER");
        MainWindowTest::TearDown();
    }
    // Points the recorders at the sound server of `address` ("" for the one this process's runtime
    // folder names).
    void useServer(const QByteArray& address)
    {
        if (address.isEmpty())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", address);
    }
    const std::optional<QByteArray> savedServer =
        qEnvironmentVariableIsSet("PULSE_SERVER") ? std::optional(qgetenv("PULSE_SERVER")) : std::nullopt;
};

// A start with no sound server to record from (none at all, or the one there was killed), and one
// that the recordings folder refuses: each is given up, and said once, in the window's banner, with
// its cause; a sound server that cannot be reached is no microphone that gives no audio. The failed
// meeting stays in the list, and its detail says why once the window's banner is dismissed.
TEST_F(MainWindowRealRecorderTest, AStartThatCannotRecordIsSaidOnceWithItsCause)
{
    testsupport::TempDir empty;
    std::optional<testsupport::PulseAudioDaemon> daemon;
    std::optional<testsupport::ReadOnlyFolder> audio;
    const QString noServer = QStringLiteral("Aufnahme: Der Audio-Server ist nicht erreichbar.");
    enum class Cause { noServer, killedServer, readOnlyFolder };
    const struct {
        const char* name;
        Cause cause;
    } cases[] = {{"no sound server", Cause::noServer},
                 {"the sound server killed", Cause::killedServer},
                 {"the recordings folder refuses", Cause::readOnlyFolder}};
    for (const auto& c : cases) {
        for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()) + " x " + std::to_string(size.height()));
            window()->resize(size);
            app->viewModel().dismissLastError();
            QString reason = noServer;
            if (c.cause == Cause::noServer) {
                useServer("unix:" + QByteArray::fromStdString((empty.path() / "none").string()));
            } else {
                daemon.emplace();
                if (!daemon->available())
                    SKIP_UNLESS_CI(daemon->reason());
                useServer({});
                if (c.cause == Cause::killedServer) {
                    daemon->kill();
                } else {
                    audio.emplace(app->services().storage().subdirectory("Audio"));
                    if (!audio->available())
                        SKIP_UNLESS_CI(audio->reason());
                    reason = refusedStartReason(*audio);
                }
            }
            click(QStringLiteral("sidebar-home"));
            const std::size_t before = app->viewModel().meetings().size();
            app->screenOffset += RecordToggle::startSettle;
            click(QStringLiteral("homeRecordButton"));
            ASSERT_TRUE(QTest::qWaitFor([&] {
                const std::vector<Meeting>& listed = app->viewModel().meetings();
                return listed.size() == before + 1 && listed.front().status == MeetingStatus::failed;
            }, 30000)) << "the start was not given up";
            ASSERT_TRUE(QTest::qWaitFor([&] { return shown("meetingDetail") && shown("rootErrorBanner"); }, 5000));
            scene.settle(60);
            EXPECT_FALSE(app->viewModel().isRecording());
            EXPECT_EQ(scene.find("rootErrorBanner")->property("message").toString().toStdString(), reason.toStdString());
            EXPECT_EQ(bannersSaying(window()->contentItem(), reason), 1) << "said more than once";
            const Meeting failed = app->viewModel().meetings().front();
            EXPECT_EQ(failed.errorMessage, reason.toStdString()) << "the meeting keeps why it was not recorded";
            ASSERT_TRUE(shown(QStringLiteral("meetingRow-") + QString::fromStdString(failed.id.uuidString())));
            const QImage shot = scene.grab();
            if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
                shot.save(folder + QStringLiteral("/start-failed-%1-%2.png").arg(int(c.cause)).arg(size.width()));

            // Dismissed in the window, it is still said of the meeting.
            click(QStringLiteral("rootErrorBannerDismiss"));
            EXPECT_FALSE(shown("rootErrorBanner"));
            ASSERT_TRUE(shown("errorBanner"));
            EXPECT_EQ(item("errorBanner")->property("message").toString().toStdString(), reason.toStdString());
            EXPECT_EQ(bannersSaying(window()->contentItem(), reason), 1);
            audio.reset();
            daemon.reset();
        }
    }
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The window as the person has it when a start comes from elsewhere than its own buttons.
enum class Seen { minimized, behindAnother, shown };

const char* nameOf(Seen seen)
{
    return seen == Seen::minimized ? "minimized" : seen == Seen::behindAnother ? "behind another window" : "shown";
}

// Starts that come from the hot key, the calendar and a detected meeting, into a recordings folder
// that refuses them: each failure is said where the person looks, in the tray while the window is
// minimized or behind another window, and in the window's banner while it is seen. The program's launch runs over a process
// table of its own, so its sweep of left-over language-model runners reaches no process of the machine.
class MainWindowStartRoadTest : public MainWindowTest {
protected:
    std::function<void(AppServices::Options&)> adjustment() override
    {
        return [this](AppServices::Options& o) {
            o.sweeperProcRoot = std::filesystem::path(processes.path().toStdString());
            // The test asks for each check itself, as the minute's timer would.
            o.calendarRefreshInterval = std::chrono::hours(1);
        };
    }
    void SetUp() override
    {
        MainWindowTest::SetUp();
        app->services().defaults().set("disableDisclosureReminder", true);
        audio.emplace(app->services().storage().subdirectory("Audio"));
    }
    void TearDown() override
    {
        if (launched) {
            parloraApp->shutDown();
            parloraApp->waitForShutDown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
        MainWindowTest::TearDown();
    }
    // A conference in the user's calendar that runs now; each is started once per run, so each start
    // has its own `uid`.
    void writeRunningConference(const std::string& uid)
    {
        const std::filesystem::path calendars = app->downloads().parent_path() / "Parlora" / "calendars";
        std::filesystem::create_directories(calendars);
        const auto stamp = [](Date date) {
            return QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(date), Qt::UTC)
                .toString("yyyyMMdd'T'HHmmss'Z'")
                .toStdString();
        };
        testsupport::writeFile(calendars / (uid + ".ics"),
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:" + uid +
                                   "\r\nSUMMARY:Daily\r\nDTSTART:" + stamp(UiFixtures::now() - std::chrono::minutes(5)) +
                                   "\r\nDTEND:" + stamp(UiFixtures::now() + std::chrono::minutes(10)) +
                                   "\r\nLOCATION:https://zoom.us/j/42\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    void launch()
    {
        parloraApp->setExitWatchdog([](std::chrono::milliseconds) {});
        launched = true;
        parloraApp->launch();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().calendar().isAutoRefreshing(); }, 20000));
    }
    // Minimizes the window, or shows it in front, and waits until the program knows.
    void present(Seen seen)
    {
        if (seen == Seen::minimized) {
            window()->showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !parloraApp->windowInView(); }, 5000)) << "the window still counts as seen";
            ASSERT_EQ(window()->visibility(), QWindow::Minimized);
        } else if (seen == Seen::behindAnother) {
            // Another program's window has the focus; this one is shown behind it.
            window()->showNormal();
            other = std::make_unique<QWindow>();
            other->resize(200, 200);
            other->show();
            other->requestActivate();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !parloraApp->windowInView(); }, 5000)) << "the window still counts as seen";
            ASSERT_TRUE(window()->isVisible());
        } else {
            other.reset();
            window()->showNormal();
            window()->requestActivate();
            ASSERT_TRUE(QTest::qWaitFor([&] { return parloraApp->windowInView(); }, 5000)) << "the shown window does not count as seen";
        }
        scene.settle(30);
    }
    // Waits for the failed meeting of the next start after `before` meetings; false when none came.
    bool startFailed(std::size_t before)
    {
        const MeetingListViewModel& vm = app->viewModel();
        return QTest::qWaitFor([&] {
            return vm.meetings().size() == before + 1 && vm.meetings().front().status == MeetingStatus::failed;
        }, 10000);
    }
    // The failure of the start just made is said where the person looks; the banner is dismissed after.
    void expectSaid(Seen seen, QSignalSpy& trayMessages)
    {
        const QString reason = refusedStartReason(*audio);
        scene.settle(30);
        EXPECT_FALSE(app->viewModel().isRecording());
        EXPECT_EQ(QString::fromStdString(app->viewModel().lastError()), reason) << "the window keeps it for its banner";
        if (seen != Seen::shown) {
            ASSERT_EQ(trayMessages.count(), 1) << "nothing said in the tray";
            EXPECT_EQ(trayMessages.at(0).at(0).toString(), "Aufnahme nicht gestartet");
            EXPECT_EQ(trayMessages.at(0).at(1).toString(), reason);
            // The window, opened again, says it too.
            present(Seen::shown);
        } else {
            EXPECT_EQ(trayMessages.count(), 0) << "the window is seen: its banner is enough";
        }
        ASSERT_TRUE(shown("rootErrorBanner"));
        QObject* banner = scene.find("rootErrorBanner");
        EXPECT_EQ(banner->property("title").toString(), "Etwas hat nicht funktioniert");
        EXPECT_EQ(banner->property("message").toString(), reason);
        app->viewModel().dismissLastError();
        scene.settle(30);
        trayMessages.clear();
    }

    QTemporaryDir processes;
    std::optional<testsupport::ReadOnlyFolder> audio;
    std::unique_ptr<QWindow> other;
    bool launched = false;
};

TEST_F(MainWindowStartRoadTest, AHotKeyStartThatFailsIsSaidInTheTrayWhileTheWindowIsNotSeenAndInItsBannerWhileItIs)
{
    if (!audio->available())
        SKIP_UNLESS_CI(audio->reason());
    testsupport::Xvfb x;
    if (!x.available())
        SKIP_UNLESS_CI(x.reason());
    // Ctrl+Shift+R as the program registers it, on an X server of the test's own.
    GlobalHotkeyService hotKeys(x.display());
    hotKeys.installEventHandler();
    hotKeys.registerHotKey(15, GlobalHotkeyService::commandKey | GlobalHotkeyService::shiftKey,
                           [this] { parloraApp->toggleRecording(); });
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    for (const Seen seen : {Seen::minimized, Seen::behindAnother, Seen::shown}) {
        SCOPED_TRACE(nameOf(seen));
        present(seen);
        const std::size_t before = app->viewModel().meetings().size();
        testsupport::xdotool(x.display(), "key ctrl+shift+r");
        ASSERT_TRUE(startFailed(before)) << "the hot key started nothing";
        expectSaid(seen, trayMessages);
    }
}

TEST_F(MainWindowStartRoadTest, ACalendarStartThatFailsIsSaidInTheTrayWhileTheWindowIsMinimizedAndInItsBannerWhileShown)
{
    if (!audio->available())
        SKIP_UNLESS_CI(audio->reason());
    app->services().defaults().set("autoStartFromCalendar", true);
    launch();
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    for (const Seen seen : {Seen::minimized, Seen::shown}) {
        SCOPED_TRACE(nameOf(seen));
        present(seen);
        writeRunningConference(seen == Seen::minimized ? "daily-1" : "daily-2");
        const std::size_t before = app->viewModel().meetings().size();
        app->services().calendar().refreshAndCheckAutoStart(); // the minute's check
        ASSERT_TRUE(startFailed(before)) << "the calendar started nothing";
        expectSaid(seen, trayMessages);
    }
}

TEST_F(MainWindowStartRoadTest, ADetectedMeetingsStartThatFailsIsSaidInTheTrayWhileTheWindowIsMinimizedAndInItsBannerWhileShown)
{
    if (!audio->available())
        SKIP_UNLESS_CI(audio->reason());
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    for (const Seen seen : {Seen::minimized, Seen::shown}) {
        SCOPED_TRACE(nameOf(seen));
        present(seen);
        // What the detection posts when a meeting application opens.
        app->services().notifications().post(QString::fromUtf8(MeetingDetectionService::notificationName),
                                             {{"bundleID", "us.zoom.xos"}, {"name", "Zoom"}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("detectedMeetingPrompt"); }, 5000));
        const std::size_t before = app->viewModel().meetings().size();
        // "Aufzeichnen" (minimized, as the window goes while the start runs).
        click(QStringLiteral("recordButton"));
        ASSERT_TRUE(startFailed(before)) << "the prompt started nothing";
        expectSaid(seen, trayMessages);
    }
}

// The onboarding has no banner: a hot key's start that fails while it is shown is said in the tray;
// once the root view is there, in its banner.
TEST_F(MainWindowStartRoadTest, AStartThatFailsDuringTheOnboardingIsSaidInTheTray)
{
    if (!audio->available())
        SKIP_UNLESS_CI(audio->reason());
    present(Seen::shown);
    window()->setProperty("onboardingView", QUrl(QStringLiteral("qrc:/qt/qml/Parlora/Ui/onboarding/OnboardingView.qml")));
    ASSERT_TRUE(window()->property("onboarding").toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !parloraApp->windowInView(); }, 5000)) << "the onboarding counts as the banner";
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    const std::size_t before = app->viewModel().meetings().size();
    parloraApp->toggleRecording(); // the hot key's action
    ASSERT_TRUE(startFailed(before));
    ASSERT_EQ(trayMessages.count(), 1);
    EXPECT_EQ(trayMessages.at(0).at(1).toString(), refusedStartReason(*audio));

    parloraApp->setHasOnboarded(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return parloraApp->windowInView(); }, 5000));
    ASSERT_TRUE(shown("rootErrorBanner"));
    EXPECT_EQ(scene.find("rootErrorBanner")->property("message").toString(), refusedStartReason(*audio));
}

constexpr const char* startRoadX11Variable = "PARLORA_START_ROAD_X11_DISPLAY";

// The same under a window manager, as a person has it: the window minimized by the window manager,
// then brought back and active; Ctrl+Shift+R pressed on the display each time. The test runs itself
// once more on an X server of its own under openbox; it is skipped, with the reason, where either
// cannot start.
TEST_F(MainWindowStartRoadTest, UnderAWindowManagerAHotKeyStartThatFailsIsSaidInTheTrayWhileTheWindowIsMinimized)
{
    const QString display = qEnvironmentVariable(startRoadX11Variable);
    if (display.isEmpty()) {
        testsupport::runThisTestUnderWindowManager(startRoadX11Variable, {"xdotool"});
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(audio->available()) << audio->reason();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    GlobalHotkeyService hotKeys(display.toStdString());
    hotKeys.installEventHandler();
    hotKeys.registerHotKey(15, GlobalHotkeyService::commandKey | GlobalHotkeyService::shiftKey,
                           [this] { parloraApp->toggleRecording(); });
    const std::string windowID = std::to_string(window()->winId());
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    for (const Seen seen : {Seen::minimized, Seen::shown}) {
        SCOPED_TRACE(nameOf(seen));
        if (seen == Seen::minimized) {
            testsupport::xdotool(display.toStdString(), "windowminimize " + windowID);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !parloraApp->windowInView(); }, 10000)) << "the window still counts as seen";
        } else {
            testsupport::xdotool(display.toStdString(), "windowactivate " + windowID);
            ASSERT_TRUE(QTest::qWaitFor([&] { return parloraApp->windowInView(); }, 10000)) << "the window does not count as seen";
        }
        const std::size_t before = app->viewModel().meetings().size();
        testsupport::xdotool(display.toStdString(), "key ctrl+shift+r");
        ASSERT_TRUE(startFailed(before)) << "the hot key started nothing";
        scene.settle(30);
        if (seen == Seen::minimized) {
            ASSERT_EQ(trayMessages.count(), 1) << "nothing said in the tray";
            EXPECT_EQ(trayMessages.at(0).at(1).toString(), refusedStartReason(*audio));
        } else {
            EXPECT_EQ(trayMessages.count(), 0) << "the window is seen: its banner is enough";
            ASSERT_TRUE(shown("rootErrorBanner"));
            EXPECT_EQ(scene.find("rootErrorBanner")->property("message").toString(), refusedStartReason(*audio));
        }
        app->viewModel().dismissLastError();
        trayMessages.clear();
    }
}

// The hot key while the window is minimized and the consent reminder is due: the window comes up to
// ask (nothing would record otherwise); once asked, "weiter" records. While the window is seen, it
// only asks.
TEST_F(MainWindowStartRoadTest, AHotKeyStartThatMeetsADueConsentReminderBringsTheWindowUpToAsk)
{
    app->services().defaults().set("disableDisclosureReminder", false);
    QSignalSpy raised(parloraApp.get(), &ParloraApp::mainWindowRequested);
    present(Seen::shown);
    parloraApp->toggleRecording(); // the hot key's action
    scene.settle(30);
    ASSERT_TRUE(app->viewModel().pendingDisclosure());
    EXPECT_EQ(raised.count(), 0);
    app->viewModel().setPendingDisclosure(false); // "Abbrechen"

    present(Seen::minimized);
    parloraApp->toggleRecording();
    scene.settle(30);
    ASSERT_TRUE(app->viewModel().pendingDisclosure());
    EXPECT_EQ(raised.count(), 1) << "the question waits in a minimized window";
    EXPECT_FALSE(app->viewModel().isRecording());
    // The program's entry brings the window up; the question is there.
    present(Seen::shown);
    ASSERT_TRUE(shown("disclosureReminder"));
    audio.reset();
    app->viewModel().acknowledgeDisclosure();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    stop(app->viewModel());
    const Uuid id = *app->viewModel().currentMeetingID();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 10000));
}

// The tray's panel window over the panel's own view model, beside the main window: the panel the
// program opens from its tray icon.
class TrayOnScreen {
public:
    TrayOnScreen(QmlScene& scene, FixtureApp& app, MeetingListViewModel& panelModel)
    {
        QVariantMap properties = app.rootProperties();
        properties.insert("viewModel", QVariant::fromValue<QObject*>(&panelModel));
        panel_ = std::make_unique<TrayPanel>(scene.engine(), properties);
    }
    QQuickWindow* window() const { return panel_->window(); }
    // Opens the panel, unless it is open, as a click on an icon in the screen's bottom-right corner
    // does; false when it did not come up.
    [[nodiscard]] bool open()
    {
        if (window()->isVisible())
            return true;
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        panel_->toggle(QRect(screen.right() - 30, screen.bottom() - 22, 22, 22), QPoint(-1, -1));
        return QTest::qWaitForWindowExposed(window());
    }
    void close() { panel_->hide(); }
    QQuickItem* item(const QString& name) const { return QmlScene::itemIn(window(), name); }

private:
    std::unique_ptr<TrayPanel> panel_;
};

// The middle of `item` in its window.
QPoint centreOf(const QQuickItem& item)
{
    return item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint();
}

// The main window with the tray's panel beside it, both recording into the fixtures' tone tracks.
class MainWindowAndTrayTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        app->services().defaults().set("disableDisclosureReminder", true);
        tray = std::make_unique<TrayOnScreen>(scene, *app, *panelModel);
        ASSERT_NE(tray->window(), nullptr) << scene.warnings().join('\n').toStdString();
        click(QStringLiteral("sidebar-meetings"));
    }
    void TearDown() override
    {
        tray.reset();
        MainWindowTest::TearDown();
    }
    std::size_t meetingFiles()
    {
        EXPECT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(app->services().storage().subdirectory("Meetings")))
            files += entry.path().extension() == ".json";
        return files;
    }
    // Clicks `item` of `window`, and then the next one, before the event loop turns again: two
    // clicks that the window system hands over together.
    static void clickInOneTurn(std::initializer_list<std::pair<QWindow*, QQuickItem*>> clicks)
    {
        for (const auto& [window, item] : clicks) {
            const QPoint at = centreOf(*item);
            const QPointF global = window->mapToGlobal(QPointF(at));
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
                qt_handleMouseEvent(window, QPointF(at), global, held, Qt::LeftButton, type, Qt::NoModifier,
                                    ++QTest::lastMouseTimestamp);
            }
            QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
        }
    }

    // Opens the tray's panel, the window's record button showing `windowText` and the tray's `trayText`.
    void openTrayShowing(const char* windowText, const char* trayText)
    {
        ASSERT_TRUE(tray->open());
        scene.settle(30);
        ASSERT_TRUE(item(QStringLiteral("heroRecordButton")) && tray->item(QStringLiteral("trayRecordToggle")));
        ASSERT_EQ(text("heroRecordText"), windowText);
        ASSERT_EQ(tray->item(QStringLiteral("trayRecordText"))->property("text").toString(), trayText);
    }
    // Presses the window's record button and the tray's in one turn, the window's first or the tray's.
    void pressBothInOneTurn(bool windowFirst)
    {
        const std::pair<QWindow*, QQuickItem*> inWindow{window(), item(QStringLiteral("heroRecordButton"))};
        const std::pair<QWindow*, QQuickItem*> inTray{tray->window(), tray->item(QStringLiteral("trayRecordToggle"))};
        if (windowFirst)
            clickInOneTurn({inWindow, inTray});
        else
            clickInOneTurn({inTray, inWindow});
    }

    std::unique_ptr<TrayOnScreen> tray;
};

// Strg+Q is the program's quit, the tray panel's "Beenden": in the main window, with a section's sheet
// or the save dialog open over it, and in the tray's panel, each press logged with what it did.
TEST_F(MainWindowAndTrayTest, StrgQQuitsTheProgramFromEveryWindowAsTheTraysBeendenDoes)
{
    struct Case {
        const char* name;
        std::function<void()> open;  // what is open when the keys are pressed
        std::function<QWindow*()> in; // the window the keys are pressed in
        std::function<void()> close;
    };
    const auto inWindow = [&] { return static_cast<QWindow*>(window()); };
    const Case cases[] = {
        {"the main window", [] {}, inWindow, [] {}},
        {"the template editor's sheet",
         [&] {
             click(QStringLiteral("sidebar-templates"));
             click(QStringLiteral("newTemplate"));
             ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("templateEditorTitle")); }, 5000));
         },
         inWindow, [&] { click(QStringLiteral("templateCancel")); }},
        {"the save dialog",
         [&] {
             click(QStringLiteral("sidebar-meetings"));
             app->viewModel().setSelectedMeetingID(*completedMeetingID());
             scene.settle(60);
             click(QStringLiteral("exportMenuButton"));
             QQuickItem* entry = nullptr;
             ASSERT_TRUE(QTest::qWaitFor([&] {
                 entry = item(QStringLiteral("export-markdown"));
                 return entry && entry->isVisible();
             }, 5000));
             QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*entry).center().toPoint());
             ASSERT_TRUE(QTest::qWaitFor([&] {
                 QObject* dialog = scene.find(QStringLiteral("saveDialog"));
                 return dialog && dialog->property("opened").toBool();
             }, 5000));
         },
         inWindow, [&] { QTest::keyClick(window(), Qt::Key_Escape); }},
        {"the tray's panel", [&] { ASSERT_TRUE(tray->open()); }, [&] { return static_cast<QWindow*>(tray->window()); },
         [&] { tray->close(); }},
    };
    QSignalSpy confirmed(parloraApp.get(), &ParloraApp::quitConfirmed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.open());
        scene.settle(30);
        confirmed.clear();
        testsupport::SystemLogLines log;
        QTest::keyClick(c.in(), Qt::Key_Q, Qt::ControlModifier);
        scene.settle(30);
        EXPECT_EQ(confirmed.count(), 1) << "the program does not quit";
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{"Press: window shortcut Strg+Q, Beenden: quits"});
        c.close();
        scene.settle(30);
    }
}

// The windows a start shows before the main window (waiting for the last run or a silent folder, and
// a start that cannot come up) end the start when they close: Strg+Q closes them as it quits the
// program from its other windows, and Escape the one that says why the start fails.
TEST(StartWindowsTest, StrgQClosesTheWindowsOfAStartThatHasNoMainWindowYet)
{
    const struct {
        const char* type;
        QKeyCombination keys;
    } cases[] = {
        {"LastSessionWaitWindow", Qt::ControlModifier | Qt::Key_Q},
        {"StartFailedWindow", Qt::ControlModifier | Qt::Key_Q},
        {"StartFailedWindow", QKeyCombination(Qt::Key_Escape)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        screens::QmlScene scene;
        ASSERT_TRUE(scene.load(QStringLiteral("import QtQuick\nimport Parlora.Ui\n%1 {}\n").arg(QLatin1String(c.type)),
                               {{QStringLiteral("text"), QStringLiteral("Der Ordner „/home/a/.local/share/Parlora“ antwortet nicht.")}}))
            << scene.warnings().join('\n').toStdString();
        QQuickWindow* window = scene.window();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->requestActivate();
        scene.settle(30);
        QTest::keyClick(window, c.keys.key(), c.keys.keyboardModifiers());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000)) << "the window stays";
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }
}

// The keys as the window's focus gets them, whatever the shortcuts of the window make of them (a
// desktop may keep the window from being the program's active one while the keyboard is in it):
// Return on "Schließen" closes the window that says why the start fails, and so does Escape.
TEST(StartWindowsTest, TheStartFailedWindowsKeysReachItThroughItsFocusedButton)
{
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        screens::QmlScene scene;
        ASSERT_TRUE(scene.load(QStringLiteral("import QtQuick\nimport Parlora.Ui\nStartFailedWindow {}\n"),
                               {{QStringLiteral("text"), QStringLiteral("Parlora kann nicht starten: An der Stelle seiner Sperrdatei „/run/user/1000/parlora.lock“ steht ein Ordner.")}}))
            << scene.warnings().join('\n').toStdString();
        QQuickWindow* window = scene.window();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        scene.settle(30);
        QQuickItem* close = QmlScene::itemIn(window, QStringLiteral("startFailedClose"));
        ASSERT_NE(close, nullptr);
        ASSERT_EQ(window->activeFocusItem(), close) << "„Schließen“ does not have the focus";
        // Handed to the window as the window system hands over a key that no shortcut took (sent as
        // an event of the program's own, the window would offer it to the shortcuts first).
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QSpontaneKeyEvent::setSpontaneous(&press);
        QCoreApplication::instance()->notify(window, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QSpontaneKeyEvent::setSpontaneous(&release);
        QCoreApplication::instance()->notify(window, &release);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000)) << "the window stays";
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }
}

// The stamp of each press its window receives, as the window system gave it.
class PressStamps : public QObject {
public:
    explicit PressStamps(QWindow& window) { window.installEventFilter(this); }
    std::optional<ulong> last;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            last = static_cast<QInputEvent*>(event)->timestamp();
        return QObject::eventFilter(watched, event);
    }
};

constexpr const char* busyPressX11Variable = "PARLORA_BUSY_PRESS_X11_DISPLAY";

// The main window on an X server of the test's own under openbox, timed by the program's own clock
// (the monotonic one) instead of the fixtures' hand-moved one.
class MainWindowOnTheMonotonicClockTest : public MainWindowTest {
protected:
    std::function<void(AppServices::Options&)> adjustment() override
    {
        return [](AppServices::Options& o) { o.screenClock = {}; };
    }
};

// The tray stops the recording and, a moment later, the person clicks the window's start while the
// window is still busy with the stop's work, for 1.5 s. The X server stamps the click when it was
// made, on the clock the screens count in: the start is refused, though the window got to it more
// than a second after the stop. The test runs itself once more under openbox.
TEST_F(MainWindowOnTheMonotonicClockTest, UnderXAClickMadeWhileTheWindowIsBusyCountsWhenItWasMade)
{
    const std::string display = qEnvironmentVariable(busyPressX11Variable).toStdString();
    if (display.empty()) {
        testsupport::runThisTestUnderWindowManager(busyPressX11Variable, {"xdotool"});
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    app->services().defaults().set("disableDisclosureReminder", true);
    click(QStringLiteral("sidebar-meetings"));
    const RecordingRegistry& running = app->services().recordings();
    PressStamps presses(*window());
    using std::chrono::milliseconds;
    const auto msOf = [](std::chrono::steady_clock::time_point when) {
        return std::uint64_t(std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count());
    };
    // A loaded machine may start xdotool so late that its click comes a second after the stop, when
    // a start is rightly taken: then the test tries again.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        record(*panelModel);
        const Uuid stopped = *panelModel->currentMeetingID();
        QQuickItem* button = item(QStringLiteral("heroRecordButton"));
        ASSERT_NE(button, nullptr);
        const QPoint at = window()->mapToGlobal(centreOf(*button));
        std::optional<std::chrono::steady_clock::time_point> changedAt;
        const QMetaObject::Connection change = QObject::connect(&running, &RecordingRegistry::recordingChanged, [&] {
            if (!running.isRecording())
                changedAt = running.now();
        });
        presses.last.reset();
        QProcess clicker;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(display));
        clicker.setProcessEnvironment(environment);
        clicker.start("xdotool", {"sleep", "0.3", "mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
        app->services().recordings().stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return changedAt.has_value(); }, 5000)) << "the stop did not stop";
        QObject::disconnect(change);
        // The stop's work holds the window for a while; the click waits in the queue meanwhile.
        while (std::chrono::steady_clock::now() < *changedAt + milliseconds(1500)) {
        }
        ASSERT_TRUE(clicker.waitForFinished(60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return presses.last.has_value(); }, 10000)) << "the click never came";
        scene.settle(100);
        const std::uint32_t madeAfter = std::uint32_t(*presses.last) - std::uint32_t(msOf(*changedAt));
        if (madeAfter < 900) {
            shown = true;
            EXPECT_EQ(text("heroRecordText"), "Aufnahme wurde gerade beendet") << "made " << madeAfter << " ms after the stop";
            EXPECT_FALSE(running.isBusy()) << "a recording started from a click made " << madeAfter << " ms after the stop";
        } else if (app->viewModel().isRecording()) {
            stop(app->viewModel());
        }
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const Meeting& meeting : app->viewModel().meetings())
                if (app->viewModel().isBusy(meeting.id) || panelModel->isBusy(meeting.id))
                    return false;
            return !panelModel->isBusy(stopped);
        }, 20000));
    }
    EXPECT_TRUE(shown) << "each click came a second or more after its stop";
}

// The window's stop and the tray's stop pressed in the same moment, either first, whichever view
// model records: each acts on the "stop" it showed, so the one recording stops, none starts, and no
// second meeting file is written.
TEST_F(MainWindowAndTrayTest, TheWindowsAndTheTraysStopInOneTurnStopTheRecordingAndStartNone)
{
    const RecordingRegistry& running = app->services().recordings();
    struct Case {
        const char* name;
        MeetingListViewModel* recorder;
        bool windowFirst;
    };
    for (const Case& c : {Case{"the window records, its stop first", &app->viewModel(), true},
                          Case{"the window records, the tray's stop first", &app->viewModel(), false},
                          Case{"the tray records, the window's stop first", panelModel.get(), true},
                          Case{"the tray records, its stop first", panelModel.get(), false}}) {
        SCOPED_TRACE(c.name);
        record(*c.recorder);
        const Uuid id = *c.recorder->currentMeetingID();
        ASSERT_NO_FATAL_FAILURE(openTrayShowing("Aufnahme stoppen", "Aufnahme beenden"));
        const std::size_t files = meetingFiles();
        ASSERT_GE(files, 1u) << "the recording's meeting file is not where the files are counted";
        const std::size_t inWindow = app->viewModel().meetings().size();
        const std::size_t inTray = panelModel->meetings().size();

        pressBothInOneTurn(c.windowFirst);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.recorder->isRecording(); }, 5000)) << "nothing stopped";
        // A start either click made would be posted behind the stop: the loop turns a few times more.
        scene.settle(100);
        EXPECT_FALSE(app->viewModel().isRecording());
        EXPECT_FALSE(panelModel->isRecording());
        EXPECT_FALSE(running.isBusy()) << "a recording runs";
        EXPECT_EQ(meetingFiles(), files) << "a second meeting was written";
        EXPECT_EQ(app->viewModel().meetings().size(), inWindow);
        EXPECT_EQ(panelModel->meetings().size(), inTray);
        EXPECT_NE(c.recorder->findMeeting(id)->status, MeetingStatus::recording);
        EXPECT_EQ(app->viewModel().lastError(), "");
        EXPECT_EQ(text("heroRecordText"), "Aufnahme starten");
        EXPECT_EQ(tray->item(QStringLiteral("trayRecordText"))->property("text").toString(), "Aufnahme starten");

        // Whatever started would stop here, so the next case begins with none.
        app->services().recordings().stopRecording();
        scene.settle(30);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.recorder->isBusy(id); }, 10000));
        tray->close();
    }
}

// The window's start and the tray's start pressed in the same moment, either first: the first
// records, and the second, which that recording refuses, says why in the window's banner and, when
// it was the tray's or the window is not in view, in the tray.
TEST_F(MainWindowAndTrayTest, OfTheWindowsAndTheTraysStartInOneTurnOneRecordsAndTheOtherSaysWhy)
{
    const RecordingRegistry& running = app->services().recordings();
    QSignalSpy trayMessages(parloraApp.get(), &ParloraApp::trayMessage);
    for (const bool windowFirst : {true, false}) {
        SCOPED_TRACE(windowFirst ? "the window's start first" : "the tray's start first");
        MeetingListViewModel& recorder = windowFirst ? app->viewModel() : *panelModel;
        MeetingListViewModel& refused = windowFirst ? *panelModel : app->viewModel();
        ASSERT_NO_FATAL_FAILURE(openTrayShowing("Aufnahme starten", "Aufnahme starten"));
        const std::size_t files = meetingFiles();
        trayMessages.clear();

        pressBothInOneTurn(windowFirst);
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.isRecording(); }, 5000)) << "the first start did not record";
        const Uuid id = *recorder.currentMeetingID();
        scene.settle(100);
        EXPECT_FALSE(refused.isRecording());
        EXPECT_EQ(meetingFiles(), files + 1) << "one meeting, the one that records";
        const QString why = QStringLiteral("Es läuft bereits eine Aufnahme („%1“). Beende sie, bevor du eine neue startest.")
                                .arg(QString::fromStdString(running.title()));
        ASSERT_TRUE(shown("rootErrorBanner")) << "the window does not say it";
        EXPECT_EQ(scene.find("rootErrorBanner")->property("title").toString(), "Aufnahme nicht gestartet");
        EXPECT_EQ(scene.find("rootErrorBanner")->property("message").toString(), why);
        if (windowFirst || !parloraApp->windowInView()) {
            ASSERT_EQ(trayMessages.count(), 1) << "the tray does not say it";
            EXPECT_EQ(trayMessages.at(0).at(0).toString(), "Aufnahme nicht gestartet");
            EXPECT_EQ(trayMessages.at(0).at(1).toString(), why);
        } else {
            EXPECT_EQ(trayMessages.count(), 0) << "the window is seen: its banner is enough";
        }

        // The refusal goes with the recording it named.
        app->services().recordings().stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !running.isBusy(); }, 5000));
        scene.settle(30);
        EXPECT_FALSE(shown("rootErrorBanner"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.isBusy(id); }, 10000));
        tray->close();
        // The next starts are pressed once the buttons have offered them for a while.
        app->screenOffset += RecordToggle::startSettle;
    }
}

// The roads a recording starts on.
enum class Road { window, tray, hotKey, calendar, detectedMeeting };

const char* nameOf(Road road)
{
    switch (road) {
    case Road::window: return "the window's record button";
    case Road::tray: return "the tray's item";
    case Road::hotKey: return "the hot key";
    case Road::calendar: return "the calendar";
    case Road::detectedMeeting: return "a detected meeting's prompt";
    }
    return "?";
}

constexpr const char* nextStartX11Variable = "PARLORA_NEXT_START_X11_DISPLAY";

// The program as a person has it, on an X server of the test's own under openbox: the main window
// and the tray's panel window, each over its own view model, recording from the private sound
// server (a voice on either side) into meetings that the scripted speech model transcribes; the
// hot key registered on the display, the calendar and the meeting detection beside them. Clicks and
// keys go through the X server, as the person's do. The test runs itself once more on that display;
// here (in the run that starts it) nothing is set up.
class MainWindowNextStartTest : public MainWindowStartRoadTest {
protected:
    bool soundServer() const override { return true; }
    std::function<void(AppServices::Options&)> adjustment() override
    {
        return [base = MainWindowStartRoadTest::adjustment()](AppServices::Options& o) {
            base(o);
            FixtureApp::withScriptedSpeechAndSpeakerModels()(o);
        };
    }
    void SetUp() override
    {
        display = qEnvironmentVariable(nextStartX11Variable).toStdString();
        if (display.empty())
            return;
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        daemon.emplace();
        ASSERT_TRUE(daemon->available()) << daemon->reason();
        microphone.emplace("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
        speakers.emplace("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return microphone->framesWritten() >= 8000 && speakers->framesWritten() >= 8000; },
                                    10000));
        MainWindowStartRoadTest::SetUp();
        audio.reset(); // the recordings folder takes them
        app->services().defaults().set("autoStartFromCalendar", true);
        tray = std::make_unique<TrayOnScreen>(scene, *app, *panelModel);
        ASSERT_NE(tray->window(), nullptr) << scene.warnings().join('\n').toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        // Ctrl+Shift+R as the program registers it.
        hotKeys.emplace(display);
        hotKeys->installEventHandler();
        hotKeys->registerHotKey(15, GlobalHotkeyService::commandKey | GlobalHotkeyService::shiftKey,
                                [this](std::optional<std::uint64_t> pressedAt) { parloraApp->toggleRecording(pressedAt); });
        xclick(window(), item(QStringLiteral("sidebar-meetings")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("heroRecordButton")); }, 5000));
    }
    void TearDown() override
    {
        hotKeys.reset();
        tray.reset();
        MainWindowStartRoadTest::TearDown();
    }

    MeetingListViewModel& recorderOf(Road road) { return road == Road::tray ? *panelModel : app->viewModel(); }
    // A click through the X server on the middle of `target`; a person's second click on a spot
    // comes after the double-click time, as a click of its own.
    void xclick(QQuickWindow* on, QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        const int doubleClickTime = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        if (lastClick.isValid() && lastClick.elapsed() <= doubleClickTime)
            QTest::qWait(int(doubleClickTime + 50 - lastClick.elapsed()));
        const QPoint at = on->mapToGlobal(centreOf(*target));
        testsupport::xdotool(display, "mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
        lastClick.start();
    }
    // The window's record button, the tray's item (in the panel, opened as the icon opens it), the
    // hot key, the calendar's minute check with a conference that runs now, or a meeting
    // application that opens and the prompt's "Aufzeichnen".
    void press(Road road)
    {
        switch (road) {
        case Road::window:
            xclick(window(), item(QStringLiteral("heroRecordButton")));
            break;
        case Road::tray:
            ASSERT_TRUE(tray->open());
            xclick(tray->window(), tray->item(QStringLiteral("trayRecordToggle")));
            break;
        case Road::hotKey:
            testsupport::xdotool(display, "key ctrl+shift+r");
            break;
        case Road::calendar:
            writeRunningConference("daily-" + std::to_string(++conferences));
            app->services().calendar().refreshAndCheckAutoStart();
            break;
        case Road::detectedMeeting:
            app->services().notifications().post(QString::fromUtf8(MeetingDetectionService::notificationName),
                                                 {{"bundleID", "us.zoom.xos"}, {"name", "Zoom"}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("detectedMeetingPrompt")); }, 5000));
            scene.settle(30);
            xclick(window(), item(QStringLiteral("recordButton")));
            break;
        }
    }
    // Records on `road` until both tracks hold some audio; the meeting's id, none when it did not start.
    // The start is one the person means: its button has offered it for a while.
    std::optional<Uuid> recordOn(Road road)
    {
        MeetingListViewModel& recorder = recorderOf(road);
        app->screenOffset += RecordToggle::startSettle;
        press(road);
        if (!QTest::qWaitFor([&] { return recorder.isRecording(); }, 10000))
            return std::nullopt;
        const AudioCaptureService& capture = *recorder.captureService();
        if (!QTest::qWaitFor([&] { return capture.elapsed() >= 0.8; }, 10000))
            return std::nullopt;
        return recorder.currentMeetingID();
    }
    // Waits until no view model processes the meeting any more: the model's transcription and the
    // speakers take their minute on a machine three times overloaded.
    bool processed(const Uuid& id)
    {
        return QTest::qWaitFor([&] { return !app->viewModel().isBusy(id) && !panelModel->isBusy(id); }, 180000);
    }
    // Stops the running recording and waits until it and the one before are processed; the next case
    // begins as the first, with the panel closed.
    void stopAndProcess(const Uuid& before, const Uuid& running)
    {
        app->services().recordings().stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().recordings().isBusy(); }, 10000));
        ASSERT_TRUE(processed(before));
        ASSERT_TRUE(processed(running));
        tray->close();
        scene.settle(30);
    }
    // In the run that starts the test: runs it once more on an X server of its own under openbox, and
    // the test ends here.
    bool handedToWindowManager()
    {
        if (!display.empty())
            return false;
        testsupport::runThisTestUnderWindowManager(nextStartX11Variable, {"xdotool", "pulseaudio", "pactl"});
        return true;
    }

    std::string display;
    std::optional<testsupport::PulseAudioDaemon> daemon;
    std::optional<testsupport::SignalFeeder> microphone;
    std::optional<testsupport::SignalFeeder> speakers;
    std::unique_ptr<TrayOnScreen> tray;
    std::optional<GlobalHotkeyService> hotKeys;
    QElapsedTimer lastClick;
    int conferences = 0;
};

// A recording stopped in the tray or in the window is processed while the next one records: a start
// on any road right after the stop records at once, whatever the stopped meeting's processing does.
// The tray's panel stays open after its stop, as the person left it.
TEST_F(MainWindowNextStartTest, AStartOnEveryRoadRecordsWhileTheMeetingStoppedInTheTrayOrTheWindowIsProcessed)
{
    if (handedToWindowManager())
        return;
    launch();
    const RecordingRegistry& running = app->services().recordings();
    for (const Road stoppedIn : {Road::tray, Road::window}) {
        for (const Road startedOn : {Road::window, Road::tray, Road::hotKey, Road::calendar, Road::detectedMeeting}) {
            SCOPED_TRACE(std::string("stopped in ") + nameOf(stoppedIn) + ", started on " + nameOf(startedOn));
            const std::optional<Uuid> first = recordOn(stoppedIn);
            ASSERT_TRUE(first) << "the first recording did not start";
            MeetingListViewModel& stopper = recorderOf(stoppedIn);
            MeetingListViewModel& starter = recorderOf(startedOn);
            std::optional<Uuid> next;
            {
                // The stopped meeting's transcription waits behind every worker for as long as the
                // next start takes.
                testsupport::HeldThreadPool held(app->services().workers());
                press(stoppedIn);
                ASSERT_TRUE(QTest::qWaitFor([&] { return !stopper.isRecording(); }, 10000)) << "the stop did not stop";
                ASSERT_TRUE(stopper.isBusy(*first)) << "the stopped meeting is not being processed";

                // The person presses the start the buttons have offered for a second now.
                app->screenOffset += RecordToggle::startSettle;
                press(startedOn);
                const bool records = QTest::qWaitFor([&] { return starter.isRecording(); }, 10000);
                EXPECT_TRUE(records) << "the start did nothing";
                EXPECT_EQ(app->viewModel().lastError(), "");
                EXPECT_TRUE(stopper.isBusy(*first)) << "the processing did not run beside the recording";
                if (records) {
                    next = starter.currentMeetingID();
                    EXPECT_NE(next, first);
                    EXPECT_EQ(running.meetingID(), next);
                    EXPECT_EQ(starter.findMeeting(*next)->status, MeetingStatus::recording);
                }
                app->services().recordings().stopRecording();
                ASSERT_TRUE(QTest::qWaitFor([&] { return !running.isBusy(); }, 10000));
            }
            ASSERT_TRUE(processed(*first));
            EXPECT_EQ(stopper.findMeeting(*first)->status, MeetingStatus::completed);
            if (next) {
                ASSERT_TRUE(processed(*next));
            }
            // Each case begins as the first: the panel closed, no prompt left from a start that failed.
            tray->close();
            app->viewModel().setDetectedMeetingAppName(std::nullopt);
            scene.settle(30);
        }
    }
}

// Strg+Umschalt+H, as the program registers it, marks the running recording whichever road started
// it, the tray's as the window's: a bookmark in that recording's meeting at the recording's time of
// the press, which a second press ends; each press logged with what it did, and the mark kept on the
// disk. While the tray's panel is still open after its start, the panel may hold the keyboard, and
// the combination then reaches the program as the window's shortcut: the same action.
TEST_F(MainWindowNextStartTest, TheHighlightKeyMarksTheRunningRecordingWhicheverRoadStartedIt)
{
    if (handedToWindowManager())
        return;
    // Both keys as the program's entry registers them, on this display.
    hotKeys.reset();
    hotKeys.emplace(display);
    parloraApp->registerHotKeys(*hotKeys);
    ASSERT_TRUE(hotKeys->isRegistered(1) && hotKeys->isRegistered(2)) << "the keys are not the program's";
    const struct {
        const char* name;
        Road road;
        bool panelOpen;
        std::vector<std::string> roads; // the presses' road in the log, one of these
    } cases[] = {
        {"started in the tray's panel, the panel closed", Road::tray, false, {"hot key Strg+Umschalt+H"}},
        {"started in the tray's panel, the panel still open", Road::tray, true,
         {"hot key Strg+Umschalt+H", "window shortcut Strg+Umschalt+H"}},
        {"started in the window", Road::window, false, {"hot key Strg+Umschalt+H"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Uuid> id = recordOn(c.road);
        ASSERT_TRUE(id) << "the recording did not start";
        if (!c.panelOpen)
            tray->close();
        scene.settle(30);
        MeetingListViewModel& recorder = recorderOf(c.road);
        const AudioCaptureService& capture = *recorder.captureService();
        const auto highlights = [&] { return recorder.findMeeting(*id)->highlights; };
        testsupport::SystemLogLines log;
        // The recording's time just before the key goes down and once its mark is there: the mark
        // lies between.
        const double before = capture.elapsed();
        testsupport::xdotool(display, "key ctrl+shift+h");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !highlights().empty(); }, 10000)) << "the key set no highlight";
        const double after = capture.elapsed();
        const HighlightMarker mark = highlights().front();
        EXPECT_EQ(mark.kind, HighlightMarker::Kind::bookmark);
        EXPECT_GE(mark.timestamp, before);
        EXPECT_LE(mark.timestamp, after);
        EXPECT_FALSE(mark.endTimestamp.has_value());

        const double beforeEnd = capture.elapsed();
        testsupport::xdotool(display, "key ctrl+shift+h");
        ASSERT_TRUE(QTest::qWaitFor([&] { return highlights().front().endTimestamp.has_value(); }, 10000))
            << "the second press did not end the highlight";
        const double afterEnd = capture.elapsed();
        ASSERT_EQ(highlights().size(), 1u);
        EXPECT_GE(*highlights().front().endTimestamp, beforeEnd);
        EXPECT_LE(*highlights().front().endTimestamp, afterEnd);
        const std::vector<std::string> logged = log.holding("Press: ");
        ASSERT_EQ(logged.size(), 2u);
        const std::string tail[] = {", Highlight: sets a highlight", ", Highlight: ends the open highlight"};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto road = std::find_if(c.roads.begin(), c.roads.end(),
                                           [&](const std::string& r) { return logged[i] == "Press: " + r + tail[i]; });
            EXPECT_NE(road, c.roads.end()) << logged[i];
        }

        app->services().recordings().stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().recordings().isBusy(); }, 10000));
        ASSERT_TRUE(processed(*id));
        // On the disk, as a fresh list reads it.
        ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        const auto fresh = app->makeViewModel();
        ASSERT_EQ(fresh->findMeeting(*id)->highlights.size(), 1u);
        EXPECT_EQ(fresh->findMeeting(*id)->highlights.front().timestamp, mark.timestamp);
        tray->close();
        scene.settle(30);
    }
}

// What a label of the window showed while it was in sight: its text whenever it came into sight and
// whenever the running recording or its time changed, each text once in a row.
class ShownTexts {
public:
    ShownTexts(QQuickItem& label, const RecordingRegistry& running)
    {
        const auto note = [this, &label] {
            const QString text = label.property("text").toString();
            if (label.isVisible() && (texts_.isEmpty() || texts_.back() != text))
                texts_.push_back(text);
        };
        connections_ = {QObject::connect(&label, &QQuickItem::visibleChanged, note),
                        QObject::connect(&running, &RecordingRegistry::recordingChanged, note),
                        QObject::connect(&running, &RecordingRegistry::elapsedChanged, note)};
    }
    ~ShownTexts()
    {
        for (const QMetaObject::Connection& connection : connections_)
            QObject::disconnect(connection);
    }
    const QStringList& texts() const { return texts_; }

private:
    QStringList texts_;
    std::vector<QMetaObject::Connection> connections_;
};

// What the label of a record button said in place of its offer, in order.
class Notices {
public:
    Notices(QQuickItem& button, QQuickItem& label) : toggle_(button.findChild<RecordToggle*>())
    {
        if (toggle_)
            connection_ = QObject::connect(toggle_, &RecordToggle::noticeChanged, [this, &label] {
                if (!toggle_->notice().isEmpty())
                    said_.push_back(label.property("text").toString());
            });
    }
    ~Notices() { QObject::disconnect(connection_); }
    bool watching() const { return toggle_ != nullptr; }
    const QStringList& said() const { return said_; }

private:
    RecordToggle* toggle_;
    QMetaObject::Connection connection_;
    QStringList said_;
};

// While the window records, a road stops the recording and, less than a second later, the person
// presses a record button or the hot key. A button that offered the stop a moment before and now
// offers "Aufnahme starten" (the window's after the tray's "Aufnahme beenden" or the hot key, the
// window's or the tray's pressed twice) starts nothing: it says that the recording was just stopped,
// the other button says nothing, and pressed again a second later it starts at once. The hot key
// starts nothing either, and the window's banner says why; a second later it starts. The tray's item
// in a panel opened after the stop starts at once. The window's button counts each new recording
// from 00:00, not from the length of the one before.
TEST_F(MainWindowNextStartTest, APressRightAfterAStopStartsOnlyWhatThePersonSawOffered)
{
    if (handedToWindowManager())
        return;
    launch();
    const RecordingRegistry& running = app->services().recordings();
    struct Case {
        Road stoppedOn;
        Road pressedOn;
        bool startsAtOnce;
    };
    for (const Case c : {Case{Road::tray, Road::window, false}, Case{Road::hotKey, Road::window, false},
                         Case{Road::window, Road::window, false}, Case{Road::tray, Road::tray, false},
                         Case{Road::window, Road::hotKey, false}, Case{Road::tray, Road::hotKey, false},
                         Case{Road::window, Road::tray, true}}) {
        SCOPED_TRACE(std::string("stopped on ") + nameOf(c.stoppedOn) + ", pressed on " + nameOf(c.pressedOn));
        const std::optional<Uuid> first = recordOn(Road::window);
        ASSERT_TRUE(first) << "the recording did not start";
        // Long enough that its length reads apart from a new recording's start.
        const AudioCaptureService& capture = *app->viewModel().captureService();
        // The clock's time: only a recording that ended (or a window's thread that stood still) keeps
        // it from getting there; which of them is said.
        ASSERT_TRUE(QTest::qWaitFor([&] { return capture.elapsed() >= 2.5; }, 20000))
            << "the recording " << (app->viewModel().isRecording() ? "runs" : "has ended") << ", its capture "
            << (capture.stateKind() == AudioCaptureService::StateKind::recording ? "records"
                : capture.stateKind() == AudioCaptureService::StateKind::paused ? "is paused"
                                                                                 : "records no more")
            << ", at " << capture.elapsed() << " s; its meeting: "
            << (app->viewModel().findMeeting(*first) ? toString(app->viewModel().findMeeting(*first)->status) : "gone")
            << "; said: " << app->viewModel().lastError();
        QQuickItem* heroButton = item(QStringLiteral("heroRecordButton"));
        QQuickItem* trayButton = tray->item(QStringLiteral("trayRecordToggle"));
        ASSERT_TRUE(heroButton && trayButton);
        Notices windowSays(*heroButton, *item(QStringLiteral("heroRecordText")));
        Notices traySays(*trayButton, *tray->item(QStringLiteral("trayRecordText")));
        ASSERT_TRUE(windowSays.watching() && traySays.watching());

        press(c.stoppedOn);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !running.isBusy(); }, 10000)) << "the stop did not stop";
        if (c.pressedOn == Road::tray && c.startsAtOnce) {
            ASSERT_FALSE(tray->window()->isVisible()) << "the panel was in sight at the stop";
        }
        ShownTexts times(*item(QStringLiteral("heroElapsed")), running);
        QSignalSpy ticks(&running, &RecordingRegistry::elapsedChanged);
        MeetingListViewModel& starter = recorderOf(c.pressedOn);
        // The screens' clock stands still: the press comes at once after the stop.
        press(c.pressedOn);
        if (!c.startsAtOnce) {
            const Notices& pressed = c.pressedOn == Road::tray ? traySays : windowSays;
            const Notices& other = c.pressedOn == Road::tray ? windowSays : traySays;
            const std::size_t inWindow = app->viewModel().meetings().size();
            const std::size_t inPanel = panelModel->meetings().size();
            const bool hotKey = c.pressedOn == Road::hotKey;
            // The press has come once the button or the banner spoke or a recording started; a start
            // would be queued behind the press, so the loop turns a few times more.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                return !pressed.said().isEmpty() || running.isBusy() || (hotKey && !app->viewModel().lastError().empty());
            }, 10000)) << "the press did nothing";
            scene.settle(100);
            if (hotKey) {
                EXPECT_EQ((windowSays.said() + traySays.said()).join(" | ").toStdString(), "") << "a button spoke";
                EXPECT_EQ(app->viewModel().lastError(), "Aufnahme wurde gerade beendet");
            } else {
                EXPECT_EQ(pressed.said().join(" | ").toStdString(), "Aufnahme wurde gerade beendet");
                EXPECT_EQ(other.said().join(" | ").toStdString(), "") << "the button not pressed spoke";
                EXPECT_EQ(app->viewModel().lastError(), "");
            }
            EXPECT_FALSE(app->viewModel().isRecording() || panelModel->isRecording());
            EXPECT_EQ(app->viewModel().meetings().size(), inWindow) << "a meeting was made";
            EXPECT_EQ(panelModel->meetings().size(), inPanel) << "a meeting was made";
            ASSERT_FALSE(running.isBusy()) << "a recording started";
            // A second later the same press starts.
            app->screenOffset += RecordToggle::startSettle;
            press(c.pressedOn);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return starter.isRecording(); }, 10000)) << "the start did nothing";
        const Uuid next = *starter.currentMeetingID();
        EXPECT_NE(next, *first);
        EXPECT_EQ(app->viewModel().lastError(), "");
        if (c.startsAtOnce) {
            EXPECT_EQ((windowSays.said() + traySays.said()).join(" | ").toStdString(), "") << "a button spoke";
        }
        // Past the first second, counted by the timer's ticks (the start's own time may read more).
        ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 5 && running.elapsed() >= 1.2; }, 20000));
        scene.settle(30);
        ASSERT_FALSE(times.texts().isEmpty()) << "the window's button showed no time";
        EXPECT_EQ(times.texts().front(), "00:00") << times.texts().join(' ').toStdString();
        EXPECT_TRUE(std::is_sorted(times.texts().begin(), times.texts().end()))
            << "the time went back: " << times.texts().join(' ').toStdString();

        ASSERT_NO_FATAL_FAILURE(stopAndProcess(*first, next));
    }
}

// A start that failed stays said in the window's banner until a start records, whichever view model
// failed and whichever records then; a meeting still waiting for its write stays said beside it.
TEST_F(MainWindowTest, AStartThatRecordsTakesAwayTheBannerOfTheStartThatFailedBeforeIt)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    const MeetingStorage& storage = app->services().storage();
    std::optional<testsupport::ReadOnlyFolder> audio(std::in_place, storage.subdirectory("Audio"));
    if (!audio->available())
        SKIP_UNLESS_CI(audio->reason());
    const QString reason = refusedStartReason(*audio);
    const auto bannerText = [&]() -> QString {
        scene.settle(30);
        return shown("rootErrorBanner") ? scene.find("rootErrorBanner")->property("message").toString() : QString();
    };
    const auto failsOn = [&](MeetingListViewModel& vm) {
        const std::size_t before = vm.meetings().size();
        vm.toggleRecording();
        return QTest::qWaitFor([&] { return vm.meetings().size() == before + 1 && vm.meetings().front().status == MeetingStatus::failed; }, 5000);
    };
    struct Case {
        const char* name;
        MeetingListViewModel* failing;
        MeetingListViewModel* recording;
    };
    for (const Case& c : {Case{"the tray fails, the tray records", panelModel.get(), panelModel.get()},
                          Case{"the window fails, the tray records", &app->viewModel(), panelModel.get()},
                          Case{"the tray fails, the window records", panelModel.get(), &app->viewModel()}}) {
        SCOPED_TRACE(c.name);
        if (!audio)
            audio.emplace(storage.subdirectory("Audio"));
        ASSERT_TRUE(failsOn(*c.failing));
        ASSERT_EQ(bannerText(), reason);
        audio.reset(); // the person lifted the write protection
        record(*c.recording);
        EXPECT_EQ(bannerText(), QString()) << "the failed start is still said while one records";
        EXPECT_EQ(c.failing->lastError(), "");
        stop(*c.recording);
        const Uuid id = *c.recording->currentMeetingID();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.recording->isBusy(id); }, 10000));
    }

    // The meeting files cannot be written either: the failed start's meeting waits for its write.
    // The next start records; its own meeting waits as well. Only the start's failure goes.
    audio.emplace(storage.subdirectory("Audio"));
    testsupport::ReadOnlyFolder meetings(storage.subdirectory("Meetings"));
    ASSERT_TRUE(meetings.available()) << meetings.reason();
    ASSERT_TRUE(failsOn(app->viewModel()));
    ASSERT_TRUE(bannerText().startsWith(reason + "\nSpeichern fehlgeschlagen: ")) << bannerText().toStdString();
    audio.reset();
    record(app->viewModel());
    const QString text = bannerText();
    EXPECT_FALSE(text.contains(reason)) << text.toStdString();
    EXPECT_TRUE(text.startsWith("Speichern fehlgeschlagen: ")) << text.toStdString();
    EXPECT_FALSE(app->viewModel().unsavedMeetings().empty());
    stop(app->viewModel());
}

// Two meetings renamed while the disk refuses the meeting files: the window's banner says the save
// that waits. Deleting the meeting it names drops that save (the writer ends the meeting's files)
// and takes its line out of the banner: the other meeting's save is said in its place, and never the
// deleted one's again, while the retries go on; with the last unsaved meeting deleted no save is said
// at all. The deletes the disk refuses as well are said as such, and go once it takes them.
TEST_F(MainWindowTest, ADeleteTakesItsMeetingsRefusedSaveOutOfTheBanner)
{
    const MeetingStorage& storage = app->services().storage();
    const auto idOf = [&](const std::string& title) -> std::optional<Uuid> {
        for (const Meeting& m : app->viewModel().meetings())
            if (m.title == title)
                return m.id;
        return std::nullopt;
    };
    const std::optional<Uuid> first = idOf(UiFixtures::completedMeeting().title);
    const std::optional<Uuid> second = idOf(UiFixtures::olderMeeting().title);
    ASSERT_TRUE(first && second);
    const QString savePrefix = QStringLiteral("Speichern fehlgeschlagen: „%1“");
    const QString deletePrefix = QStringLiteral("Löschen fehlgeschlagen: „%1“");
    window()->resize(1200, 760);
    click(QStringLiteral("sidebar-meetings"));
    std::optional<testsupport::ReadOnlyFolder> meetings(std::in_place, storage.subdirectory("Meetings"));
    if (!meetings->available())
        SKIP_UNLESS_CI(meetings->reason());

    // Renamed in the detail's title, as a person does: the disk refuses the meeting's file.
    const auto rename = [&](const Uuid& id, const QString& title) {
        app->viewModel().setSelectedMeetingID(id);
        scene.settle(60);
        click(QStringLiteral("editableTitle"));
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        scene.type(title);
        QTest::keyClick(window(), Qt::Key_Return);
        scene.settle(30);
        ASSERT_EQ(app->viewModel().findMeeting(id)->title, title.toStdString());
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownBanner().contains(savePrefix.arg(title)); }, 30000))
            << "the refused save is not said: " << shownBanner().toStdString();
    };
    // Deleted with the row's button and its confirmation.
    const auto remove = [&](const Uuid& id) {
        QQuickItem* row = item(QStringLiteral("meetingRow-") + QString::fromStdString(id.uuidString()));
        ASSERT_NE(row, nullptr);
        QTest::mouseMove(window(), row->mapToScene(QPointF(40, row->height() / 2)).toPoint());
        scene.settle(30);
        QQuickItem* button = row->findChild<QQuickItem*>(QStringLiteral("deleteButton"));
        ASSERT_TRUE(button && button->isVisible());
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*button).center().toPoint());
        QQuickItem* confirm = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            QObject* dialog = row->findChild<QObject*>(QStringLiteral("deleteConfirmation"));
            confirm = row->findChild<QQuickItem*>(QStringLiteral("confirmDelete"));
            return dialog && dialog->property("opened").toBool() && confirm && confirm->isVisible();
        }, 5000)) << "the confirmation did not open";
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*confirm).center().toPoint());
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().findMeeting(id) == nullptr; }, 5000)) << "not deleted";
        scene.settle(30);
    };
    const QString firstTitle = QStringLiteral("Budgetrunde"), secondTitle = QStringLiteral("Kundentermin Nord");
    ASSERT_NO_FATAL_FAILURE(rename(*first, firstTitle));
    ASSERT_NO_FATAL_FAILURE(rename(*second, secondTitle));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownBanner().contains(savePrefix.arg(secondTitle)); }, 30000));
    EXPECT_EQ(app->viewModel().unsavedMeetings().size(), 2u);

    // The meeting the banner names is deleted: the other's save is said in its place, its delete as refused.
    ASSERT_NO_FATAL_FAILURE(remove(*second));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownBanner().contains(deletePrefix.arg(secondTitle)); }, 30000))
        << shownBanner().toStdString();
    EXPECT_TRUE(shownBanner().contains(savePrefix.arg(firstTitle))) << shownBanner().toStdString();
    EXPECT_FALSE(shownBanner().contains(savePrefix.arg(secondTitle))) << shownBanner().toStdString();
    EXPECT_EQ(app->viewModel().unsavedMeetings().size(), 1u);
    // Past a retry of the writer: the dropped save is never said again.
    QElapsedTimer past;
    past.start();
    while (past.elapsed() < 2 * SerialWriter::defaultRetryInterval.count() + 500) {
        scene.settle(100);
        ASSERT_FALSE(shownBanner().contains(savePrefix.arg(secondTitle))) << shownBanner().toStdString();
    }
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        scene.grab().save(folder + QStringLiteral("/delete-takes-its-save-out-one-left.png"));

    // The last unsaved meeting deleted: no save is said, only the deletes the disk still refuses.
    ASSERT_NO_FATAL_FAILURE(remove(*first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownBanner().contains(deletePrefix.arg(firstTitle)); }, 30000))
        << shownBanner().toStdString();
    EXPECT_FALSE(shownBanner().contains(QStringLiteral("Speichern fehlgeschlagen"))) << shownBanner().toStdString();
    EXPECT_TRUE(app->viewModel().unsavedMeetings().empty());
    past.restart();
    while (past.elapsed() < 2 * SerialWriter::defaultRetryInterval.count() + 500) {
        scene.settle(100);
        ASSERT_FALSE(shownBanner().contains(QStringLiteral("Speichern fehlgeschlagen"))) << shownBanner().toStdString();
    }
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        scene.grab().save(folder + QStringLiteral("/delete-takes-its-save-out-none-left.png"));

    // The protection lifted: the deletes land and the banner goes; neither meeting comes back.
    meetings.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownBanner().isEmpty(); }, 30000)) << shownBanner().toStdString();
    EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(*first)));
    EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(*second)));
    EXPECT_EQ(app->viewModel().findMeeting(*first), nullptr);
    EXPECT_EQ(app->viewModel().findMeeting(*second), nullptr);
}

// Recordings whose live transcriber holds back what a stop hands it last, until `released`.
class MainWindowHeldLiveTest : public MainWindowTest {
protected:
    std::function<void(AppServices::Options&)> adjustment() override { return FixtureApp::withHeldLiveTranscript(released); }
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

// Stopped in the tray or in the window, the recording's meeting keeps its live lines in the window's
// detail under the processing banner until its transcript is stored, which then takes their place.
TEST_F(MainWindowHeldLiveTest, TheLiveLinesStayInTheWindowAfterAStopInTheTrayOrTheWindowUntilTheTranscriptIsStored)
{
    const auto release = qScopeGuard([&] { *released = true; });
    struct Case {
        const char* stoppedIn;
        MeetingListViewModel* recorder;
    };
    for (const Case& c : {Case{"the tray", panelModel.get()}, Case{"the window", &app->viewModel()}}) {
        SCOPED_TRACE(c.stoppedIn);
        *released = false;
        const std::optional<Uuid> started = detailtest::startRecording(*app, *c.recorder, QStringLiteral("Jour fixe"));
        ASSERT_TRUE(started) << "the recording did not start";
        const Uuid id = *started;
        parloraApp->openMeeting(QString::fromStdString(id.uuidString()));
        scene.settle(50);
        ASSERT_TRUE(shown("meetingDetail"));
        ASSERT_TRUE(detailtest::makeOneLiveLine(*c.recorder->liveTranscriber())) << "no live line";
        scene.settle(30);
        ASSERT_TRUE(shown("liveTranscript"));
        auto* lines = qobject_cast<LiveLinesModel*>(qvariant_cast<QObject*>(scene.find("meetingDetailModel")->property("liveLines")));
        ASSERT_NE(lines, nullptr);

        c.recorder->stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.recorder->isRecording(); }, 5000));
        scene.settle(60);
        ASSERT_TRUE(c.recorder->isBusy(id)) << "the transcript came before the held lines";
        EXPECT_TRUE(shown("processingBanner"));
        EXPECT_TRUE(shown("liveTranscript")) << "only the banner shows";
        EXPECT_FALSE(shown("liveBadge")) << "the recording has stopped";
        ASSERT_GE(lines->rowCount(), 1);
        EXPECT_TRUE(lines->line(0).data.value("text").toString().startsWith("Zeile 1:"));

        *released = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.recorder->isBusy(id); }, 15000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("processingBanner"); }, 5000));
        scene.settle(60);
        EXPECT_FALSE(shown("liveTranscript"));
        EXPECT_EQ(scene.find("meetingDetailModel")->property("transcriptSlot").toString(), "panel");
    }
}

// Deleting in the window the meeting that the tray records ends its recording: no capture goes on
// for a meeting that no list shows.
TEST_F(MainWindowTest, DeletingTheTraysRunningMeetingInTheListStopsItsRecording)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    const Uuid id = *panelModel->currentMeetingID();
    const std::filesystem::path audio = app->services().storage().audioDirectory(id);
    const QString rowName = QStringLiteral("meetingRow-") + QString::fromStdString(id.uuidString());
    click(QStringLiteral("sidebar-meetings"));
    QQuickItem* row = item(rowName);
    ASSERT_NE(row, nullptr);
    QTest::mouseMove(window(), row->mapToScene(QPointF(40, row->height() / 2)).toPoint());
    scene.settle(30);
    QQuickItem* button = row->findChild<QQuickItem*>(QStringLiteral("deleteButton"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    scene.settle(50);
    QObject* dialog = row->findChild<QObject*>(QStringLiteral("deleteConfirmation"));
    ASSERT_NE(dialog, nullptr);
    auto* confirm = qobject_cast<QQuickItem*>(dialog->findChild<QObject*>(QStringLiteral("confirmDelete")));
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      confirm->mapToScene(QPointF(confirm->width() / 2, confirm->height() / 2)).toPoint());
    scene.settle(50);

    EXPECT_FALSE(panelModel->isRecording());
    EXPECT_FALSE(app->services().recordings().isBusy());
    EXPECT_EQ(panelModel->findMeeting(id), nullptr);
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(app->services().storage().meetingFile(id)));
    EXPECT_FALSE(std::filesystem::exists(audio));
    EXPECT_FALSE(panelModel->isBusy(id));
    EXPECT_EQ(text("heroRecordText"), "Aufnahme starten");
}

// A meeting whose file says it records while nothing records it (the program ended during its
// recording, and no start has taken it up yet) shows in the list and on Home as the detail's pill says
// it: grey, "Aufnahme unterbrochen"; a running recording's row stays red beside it. At the window's
// smallest and first size.
TEST_F(MainWindowTest, ARecordingCutOffShowsInTheListAndOnHomeAsTheDetailsPillSaysIt)
{
    const std::string staleTitle = UiFixtures::staleRecordingMeeting().title;
    const auto& meetings = app->viewModel().meetings();
    const auto stale = std::find_if(meetings.begin(), meetings.end(), [&](const Meeting& m) { return m.title == staleTitle; });
    ASSERT_NE(stale, meetings.end());
    const Uuid staleID = stale->id;
    const QString staleRow = QStringLiteral("meetingRow-") + QString::fromStdString(staleID.uuidString());
    const auto inRow = [&](const QString& row, const char* name) -> QQuickItem* {
        QQuickItem* found = item(row);
        return found ? found->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    };
    const auto colourOf = [](QQuickItem* shape) { return shape ? shape->property("color").value<QColor>() : QColor(); };
    app->services().defaults().set("disableDisclosureReminder", true);

    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        window()->resize(size);
        click(QStringLiteral("sidebar-home"));
        scene.settle(60);
        QQuickItem* page = item(QStringLiteral("homeScroll"));
        ASSERT_NE(page, nullptr);
        const int card = int(stale - meetings.begin());
        ASSERT_LT(card, 4) << "not among Home's recent meetings";
        const QString cardPill = QStringLiteral("recentStatus-") + QString::number(card);
        ASSERT_TRUE(scene.wheelDown(page, [&] {
            QQuickItem* pill = item(cardPill);
            return pill && sceneRectOf(*pill).bottom() <= window()->height();
        })) << "Home's card cannot be scrolled to";
        EXPECT_EQ(text(cardPill), QStringLiteral("Aufnahme unterbrochen"));
        const QColor homePill = colourOf(item(cardPill));
        for (int other = 0; other < 4; ++other)
            EXPECT_EQ(shown(QStringLiteral("recentStatus-") + QString::number(other)), other == card) << other;

        // The list, with the meeting open in the detail beside it.
        click(QStringLiteral("sidebar-meetings"));
        click(staleRow);
        ASSERT_EQ(app->viewModel().selectedMeetingID(), std::optional(staleID));
        QQuickItem* detailPill = item(QStringLiteral("statusPill"));
        ASSERT_NE(detailPill, nullptr);
        EXPECT_EQ(detailPill->property("text").toString(), QStringLiteral("Aufnahme unterbrochen"));
        const QColor pillColour = detailPill->property("toneColor").value<QColor>();
        EXPECT_EQ(colourOf(inRow(staleRow, "statusDot")), pillColour);
        EXPECT_EQ(homePill, colourOf(detailPill)) << "Home's pill differs from the detail's";
        QQuickItem* note = inRow(staleRow, "statusNote");
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->property("text").toString(), QStringLiteral("Aufnahme unterbrochen"));
        EXPECT_EQ(note->property("color").value<QColor>(), pillColour);
        EXPECT_LE(sceneRectOf(*note).right(), sceneRectOf(*item(staleRow)).right()) << "the note runs out of its row";
    }

    // A recording that runs is red in its row, the one cut off stays as it is.
    record(app->viewModel());
    const QString runningRow = QStringLiteral("meetingRow-") + QString::fromStdString(app->viewModel().currentMeetingID()->uuidString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return inRow(runningRow, "statusDot") != nullptr; }, 5000));
    EXPECT_EQ(colourOf(inRow(runningRow, "statusDot")), ui::Theme().recording());
    EXPECT_FALSE(inRow(runningRow, "statusNote")->isVisible());
    EXPECT_EQ(colourOf(inRow(staleRow, "statusDot")), ui::Theme().systemGrey());
    EXPECT_TRUE(inRow(staleRow, "statusNote")->isVisible());
    stop(app->viewModel());
}

TEST_F(MainWindowTest, AMeetingChosenInTheTrayOpensInTheMeetingsSection)
{
    const QString id = QString::fromStdString(app->viewModel().meetings()[2].id.uuidString());
    QSignalSpy raised(parloraApp.get(), &ParloraApp::mainWindowRequested);
    parloraApp->openMeeting(id);
    scene.settle(50);
    EXPECT_EQ(raised.count(), 1);
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Meetings));
    EXPECT_EQ(app->viewModel().property("selectedMeetingID").toString(), id);
}

TEST_F(MainWindowTest, AMeetingRecordedInTheTrayOpensInTheWindow)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    const QString id = QString::fromStdString(panelModel->currentMeetingID()->uuidString());
    stop(*panelModel);
    parloraApp->openMeeting(id);
    scene.settle(50);
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Meetings));
    EXPECT_EQ(app->viewModel().property("selectedMeeting").toMap().value("title").toString(), "Jour fixe");
    auto* detail = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("meetingDetail")));
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
}

constexpr const char* x11ChildVariable = "PARLORA_MAIN_WINDOW_X11_DISPLAY";

// A window manager places a window that comes back without a place of its own like a new one. The
// user moved the window; after "Weiter aufnehmen" and the recording's end it is back where it stood.
// The test brings its own X server and window manager and runs itself once more on that display (the
// test program draws offscreen otherwise); it is skipped, with the reason, where either cannot start.
TEST_F(MainWindowTest, TheWindowComesBackWhereItStoodUnderAWindowManager)
{
    const QString display = qEnvironmentVariable(x11ChildVariable);
    if (display.isEmpty()) {
        testsupport::runThisTestUnderWindowManager(x11ChildVariable, {"xdotool"});
        return;
    }

    // On the test's own display, under openbox.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    const QPoint placed = window()->position();
    // Moved as the user moves it: by the window manager, not by the program.
    const QPoint moved = placed + QPoint(37, 51);
    testsupport::xdotool(display.toStdString(),
                         "windowmove " + std::to_string(window()->winId()) + " " + std::to_string(moved.x()) + " " +
                             std::to_string(moved.y()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window()->position() != placed; }, 10000)) << "the window did not move";
    scene.settle(200);
    const QPoint stood = window()->position();

    app->services().defaults().set("disableDisclosureReminder", true);
    record(app->viewModel());
    window()->close();
    scene.settle(30);
    ASSERT_TRUE(asking());
    click(QStringLiteral("keepRecordingContinue"));
    ASSERT_FALSE(window()->isVisible());
    scene.settle(200);

    stop(app->viewModel());
    ASSERT_TRUE(window()->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->position() == stood; }, 5000))
        << "came back at " << window()->x() << "," << window()->y() << " instead of " << stood.x() << "," << stood.y();
}


constexpr const char* enrollmentCloseX11Variable = "PARLORA_ENROLLMENT_CLOSE_X11_DISPLAY";

// The window on an X server of its own under openbox, with a sound server whose microphone hears a
// voice, and the close of a blocked window taken as the program takes it.
class MainWindowEnrollmentCloseTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        display = qEnvironmentVariable(enrollmentCloseX11Variable).toStdString();
        if (display.empty())
            return;
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        daemon.emplace();
        ASSERT_TRUE(daemon->available()) << daemon->reason();
        microphone.emplace("micfeed", testsupport::voiceSample);
        MainWindowTest::SetUp();
        closes.emplace();
    }
    bool soundServer() const override { return true; }
    // In the run that starts the test: runs it once more on an X server of its own under openbox.
    bool handedToWindowManager()
    {
        if (!display.empty())
            return false;
        testsupport::runThisTestUnderWindowManager(enrollmentCloseX11Variable, {"xdotool", "pulseaudio", "pactl"});
        return true;
    }
    // Einstellungen › KI › Eigene Stimme › "Aufnehmen", and the sheet's "Aufnehmen": the open sheet,
    // recording; null where it did not open.
    QQuickWindow* openEnrollment()
    {
        click(QStringLiteral("sidebar-settings"));
        click(QStringLiteral("settingsSegment-ai"));
        QObject* loader = scene.find(QStringLiteral("settingsTab"));
        auto* tab = loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
        QQuickItem* record = item(QStringLiteral("ownVoiceRecord"));
        if (!tab || !record)
            return nullptr;
        auto* content = qvariant_cast<QQuickItem*>(tab->property("contentItem"));
        tab->setProperty("contentY", std::max(0.0, record->mapToItem(content, QPointF(0, 0)).y() - 100));
        scene.settle(30);
        click(QStringLiteral("ownVoiceRecord"));
        auto* sheet = qobject_cast<QQuickWindow*>(scene.find(QStringLiteral("enrollmentSheet")));
        if (!sheet || !QTest::qWaitForWindowExposed(sheet))
            return nullptr;
        auto* action = sheet->findChild<QQuickItem*>(QStringLiteral("enrollmentAction"));
        if (!action)
            return nullptr;
        const QPointF centre = action->mapToScene(QPointF(action->width() / 2, action->height() / 2));
        QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return sheet;
    }
    // The recording streams the sound server has open, one a line.
    QStringList recordingStreams() const
    {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
        pactl.waitForFinished(30000);
        return QString::fromUtf8(pactl.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::string display;
    std::optional<testsupport::PulseAudioDaemon> daemon;
    std::optional<testsupport::SignalFeeder> microphone;
    std::optional<BlockedWindowClose> closes;
};

// While "Eigene Stimme" records the person's voice in its sheet, the main window's close (asked of the
// window manager, as its close button does) acts at once: the sheet goes, its recording is cancelled
// and lets the microphone go, and the window closes as it does without the sheet; while a meeting
// records, the window asks what it asks then, with the sheet gone so that it can be answered.
TEST_F(MainWindowEnrollmentCloseTest, TheWindowsCloseActsAtOnceWhileTheOwnVoiceIsRecorded)
{
    if (handedToWindowManager())
        return;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    for (const bool meetingRecords : {true, false}) {
        SCOPED_TRACE(meetingRecords ? "while a meeting records" : "while no meeting records");
        if (meetingRecords) {
            app->services().defaults().set("disableDisclosureReminder", true);
            record(*panelModel);
        }
        QQuickWindow* sheet = openEnrollment();
        ASSERT_NE(sheet, nullptr) << "the sheet did not open";
        EXPECT_EQ(QGuiApplication::modalWindow(), sheet);
        QPointer<VoiceEnrollmentModel> enrollment = sheet->findChild<VoiceEnrollmentModel*>(QStringLiteral("enrollment"));
        ASSERT_TRUE(enrollment);
        ASSERT_TRUE(QTest::qWaitFor([&] { return enrollment->state() == QStringLiteral("recording") && enrollment->level() > 0.05; },
                                    10000))
            << "the voice is not recorded";
        const qsizetype streamsWhileEnrolling = recordingStreams().size();

        ASSERT_TRUE(testsupport::askWindowManagerToClose(display, window()->winId()));
        // Without the sheet's end the window's close never comes, however long it is waited for.
        const auto closed = [&] { return meetingRecords ? asking() : !window()->isVisible(); };
        ASSERT_TRUE(QTest::qWaitFor(closed, 20000)) << "the close did nothing";
        scene.settle(30);
        EXPECT_FALSE(scene.find(QStringLiteral("enrollmentSheet"))) << "the sheet stays";
        EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
        EXPECT_TRUE(!enrollment || enrollment->state() == QStringLiteral("idle")) << "the voice is still recorded";
        // The enrollment's stream is gone; the meeting's own streams stay.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recordingStreams().size() == streamsWhileEnrolling - 1; }, 20000))
            << "the microphone is still recorded for the voice:\n" << recordingStreams().join('\n').toStdString();
        if (meetingRecords) {
            EXPECT_TRUE(panelModel->isRecording());
            click(QStringLiteral("keepRecordingCancel"));
            EXPECT_TRUE(window()->isVisible());
            stop(*panelModel);
        }
    }
}


constexpr const char* smallScreenX11Variable = "PARLORA_SMALL_SCREEN_X11_DISPLAY";

// A panel of the desktop along the bottom of the X screen, as a desktop's task bar is: a dock window
// that keeps its `height` pixels for itself (its strut), which the window manager leaves out of the
// room it gives windows. Drawn grey, so that a screenshot shows it.
class BottomPanel {
public:
    explicit BottomPanel(int height) : connection_(x11Connection())
    {
        if (!connection_)
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const std::uint32_t width = screen->width_in_pixels;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t background = 0x5a5a64;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0,
                          std::int16_t(screen->height_in_pixels - height), std::uint16_t(width), std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
        const xcb_atom_t dock = atomNamed(connection_, "_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atomNamed(connection_, "_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &dock);
        const std::uint32_t strut[12] = {0, 0, 0, std::uint32_t(height), 0, 0, 0, 0, 0, 0, 0, width - 1};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atomNamed(connection_, "_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atomNamed(connection_, "_NET_WM_STRUT"),
                            XCB_ATOM_CARDINAL, 32, 4, strut);
        // Where it asked to be (the user's and the program's position and size), as a panel does.
        const std::int16_t y = std::int16_t(screen->height_in_pixels - height);
        std::uint32_t hints[18] = {1 | 2 | 4 | 8, 0, std::uint32_t(y), width, std::uint32_t(height)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                            32, 18, hints);
        xcb_map_window(connection_, window_);
        const std::uint32_t place[2] = {0, std::uint32_t(y)};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        xcb_flush(connection_);
    }
    ~BottomPanel()
    {
        if (!connection_)
            return;
        xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
    }
    BottomPanel(const BottomPanel&) = delete;
    BottomPanel& operator=(const BottomPanel&) = delete;

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

// The main window on an X screen of its own under openbox, with a panel of 32 pixels along its
// bottom that is there before the window comes up.
class MainWindowSmallScreenTest : public MainWindowTest {
protected:
    static constexpr int panelHeight = 32;
    void SetUp() override
    {
        display = qEnvironmentVariable(smallScreenX11Variable).toStdString();
        if (display.empty())
            return;
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        panel.emplace(panelHeight);
        // In Qt's pixels: at a scale of 2, half of the screen's.
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect room(QPoint(0, 0), QSize(screen->geometry().width(),
                                             screen->geometry().height() - int(panelHeight / screen->devicePixelRatio())));
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->availableGeometry() == room; }, 20000))
            << "the window manager leaves the panel in the room: " << describe(screen->availableGeometry());
        MainWindowTest::SetUp();
    }
    // In the run that starts the test: runs it once more on an X server of its own under openbox,
    // of `screen` (as Xvfb takes it) and drawn at `scale`.
    bool handedToWindowManager(const std::string& screen, int scale = 1)
    {
        if (!display.empty())
            return false;
        testsupport::ScopedEnvironment environment;
        environment.set("QT_SCALE_FACTOR", std::to_string(scale));
        testsupport::runThisTestUnderWindowManager(smallScreenX11Variable, {}, screen);
        return true;
    }
    // The window comes up whole in the screen's room, "Einstellungen" and the sections above it in
    // sight, and so does the voice sheet it opens; the screenshots go under `name`.
    void expectWindowsWholeInTheRoom(const QString& name);
    void expectEveryPageOfTheDetailWhole(const QString& name);
    static std::string describe(const QRect& r)
    {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "×" + std::to_string(r.height());
    }
    // Why `window`, with the frame the window manager drew around it, does not lie whole in the
    // screen's room; empty when it does.
    static std::string notInRoom(QWindow& window)
    {
        const QRect room = window.screen()->availableGeometry();
        if (window.frameMargins().isNull())
            return "not framed yet";
        if (!room.contains(window.frameGeometry()))
            return "framed at " + describe(window.frameGeometry()) + ", outside the room " + describe(room);
        return {};
    }
    // Why `item` does not lie whole in its window and on the screen's room; empty when it does.
    static std::string notInSight(QQuickWindow& window, QQuickItem& item)
    {
        const QRect shown = sceneRectOf(item).toAlignedRect();
        if (!QRect(QPoint(0, 0), window.size()).contains(shown))
            return "at " + describe(shown) + " of a window of " + describe(QRect(QPoint(0, 0), window.size()));
        const QRect onScreen(window.mapToGlobal(shown.topLeft()), shown.size());
        if (!window.screen()->availableGeometry().contains(onScreen))
            return "at " + describe(onScreen) + " on the screen, outside the room " + describe(window.screen()->availableGeometry());
        return {};
    }
    // The whole X screen, window manager's frames and panel included, where the screenshots go.
    static void saveScreen(const QString& name)
    {
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            QGuiApplication::primaryScreen()->grabWindow(0).save(folder + QStringLiteral("/%1.png").arg(name));
    }

    std::string display;
    std::optional<BottomPanel> panel;
};

void MainWindowSmallScreenTest::expectWindowsWholeInTheRoom(const QString& name)
{
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return notInRoom(*window()).empty(); }, 10000)) << notInRoom(*window());
    // It asks for more than there is: it takes all of the room.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->frameGeometry().size() == room.size(); }, 10000))
        << "framed at " << describe(window()->frameGeometry()) << " in the room " << describe(room);
    // Nor can it be made larger than the room by its minimum.
    const QSize inside = room.marginsRemoved(window()->frameMargins()).size();
    EXPECT_TRUE(window()->minimumWidth() <= inside.width() && window()->minimumHeight() <= inside.height())
        << "its minimum of " << window()->minimumWidth() << "×" << window()->minimumHeight() << " is larger than the room";
    scene.settle(100);
    saveScreen(name + QStringLiteral("-main-window"));

    QQuickItem* settings = item(QStringLiteral("sidebar-settings"));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(notInSight(*window(), *settings), "") << "„Einstellungen“";
    // The sections above it lie apart from it, each whole in the sidebar (which has room for them
    // all here, without the mark above them).
    QQuickItem* sections = item(QStringLiteral("sidebarSections"));
    ASSERT_NE(sections, nullptr);
    for (const char* name : {"home", "meetings", "actions", "decisions", "templates", "search", "importFiles"}) {
        QQuickItem* section = item(QStringLiteral("sidebar-") + QLatin1String(name));
        ASSERT_NE(section, nullptr) << name;
        EXPECT_EQ(notInSight(*window(), *section), "") << name;
        EXPECT_FALSE(sceneRectOf(*section).intersects(sceneRectOf(*settings))) << name << " lies over „Einstellungen“";
        EXPECT_TRUE(sceneRectOf(*sections).contains(sceneRectOf(*section)))
            << name << " at " << describe(sceneRectOf(*section).toRect()) << " is cut by the sidebar at "
            << describe(sceneRectOf(*sections).toRect());
    }
    click(QStringLiteral("sidebar-settings"));
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Settings));

    click(QStringLiteral("settingsSegment-ai"));
    QObject* loader = scene.find(QStringLiteral("settingsTab"));
    auto* tab = loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
    QQuickItem* record = item(QStringLiteral("ownVoiceRecord"));
    ASSERT_TRUE(tab && record);
    auto* content = qvariant_cast<QQuickItem*>(tab->property("contentItem"));
    tab->setProperty("contentY", std::max(0.0, record->mapToItem(content, QPointF(0, 0)).y() - 100));
    scene.settle(30);
    click(QStringLiteral("ownVoiceRecord"));
    auto* sheet = qobject_cast<QQuickWindow*>(scene.find(QStringLiteral("enrollmentSheet")));
    ASSERT_NE(sheet, nullptr) << "the sheet did not open";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(QTest::qWaitFor([&] { return notInRoom(*sheet).empty(); }, 10000)) << notInRoom(*sheet);
    // Its own width fits; its height is what the room leaves beside the frame.
    const QMargins frame = sheet->frameMargins();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->size() == QSize(640, std::min(560, room.height() - frame.top() - frame.bottom())); }, 10000))
        << describe(QRect(QPoint(), sheet->size())) << " with a frame of " << frame.top() << " above and " << frame.bottom() << " below";
    scene.settle(100);
    for (const QString& name : {QStringLiteral("enrollmentAction"), QStringLiteral("enrollmentSkip")}) {
        auto* button = sheet->findChild<QQuickItem*>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        EXPECT_EQ(notInSight(*sheet, *button), "") << name.toStdString();
    }
    saveScreen(name + QStringLiteral("-voice-sheet"));
    sheet->close();
    scene.settle(30);
}

// On a screen of 1024 × 600 whose panel takes 32 pixels, the main window (which asks for 1200 × 760)
// comes up whole in the room the panel leaves, its frame and title bar included, "Einstellungen" at
// the foot of its sidebar in sight and pressed; the voice sheet it opens (which asks for 640 × 560)
// lies whole in that room too, its buttons above the panel.
TEST_F(MainWindowSmallScreenTest, OnASmallScreenWithAPanelTheWindowAndTheVoiceSheetLieWholeInItsRoom)
{
    if (handedToWindowManager("1024x600x24"))
        return;
    expectWindowsWholeInTheRoom(QStringLiteral("small-screen"));
}

// So on a screen of 1920 × 1080 drawn at a scale of 2, which has room for 960 × 540 of Qt's pixels.
TEST_F(MainWindowSmallScreenTest, AtTwiceTheScaleTheWindowAndTheVoiceSheetLieWholeInTheRoom)
{
    if (handedToWindowManager("1920x1080x24", 2))
        return;
    expectWindowsWholeInTheRoom(QStringLiteral("scaled-screen"));
}

// Where the text of `text` (a Text, TextInput or TextEdit) is drawn in the window: its content's
// size, placed in the item by its alignment.
QRectF drawnTextOf(const QQuickItem& text)
{
    const QRectF box = sceneRectOf(text);
    const qreal width = std::min(text.property("contentWidth").toReal(), box.width());
    const qreal height = std::min(text.property("contentHeight").toReal(), box.height() > 0 ? box.height() : 1e9);
    const int horizontal = text.property("horizontalAlignment").toInt();
    const int vertical = text.property("verticalAlignment").toInt();
    const qreal x = horizontal & Qt::AlignRight ? box.width() - width : horizontal & Qt::AlignHCenter ? (box.width() - width) / 2 : 0;
    const qreal y = vertical & Qt::AlignBottom ? box.height() - height : vertical & Qt::AlignVCenter ? (box.height() - height) / 2 : 0;
    return QRectF(box.left() + x, box.top() + y, width, height);
}

// The texts under `root` that show: visible, not transparent, not empty, and drawn at least in part
// inside every clipping item above them.
std::vector<QQuickItem*> shownTexts(QQuickItem* root)
{
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*, QRectF)> walk = [&](QQuickItem* item, QRectF seen) {
        if (!item->isVisible() || item->opacity() < 0.01)
            return;
        if (item->clip())
            seen = seen.intersected(sceneRectOf(*item));
        if (item->metaObject()->indexOfProperty("contentWidth") >= 0 && item->metaObject()->indexOfProperty("text") >= 0
            && !item->property("text").toString().trimmed().isEmpty() && drawnTextOf(*item).intersects(seen))
            found.push_back(item);
        for (QQuickItem* child : item->childItems())
            walk(child, seen);
    };
    walk(root, sceneRectOf(*root));
    return found;
}

// Why the page under `root` is not whole: two of its texts drawn over each other, or a text reaching
// out of the clipping item it lies in (or the window) to the side; empty when it is whole.
std::string notWholePage(QQuickWindow& window, QQuickItem* root)
{
    const std::vector<QQuickItem*> texts = shownTexts(root);
    const auto named = [](const QQuickItem* t) { return "„" + t->property("text").toString().left(40).toStdString() + "“"; };
    std::string why;
    for (std::size_t a = 0; a < texts.size(); ++a) {
        const QRectF at = drawnTextOf(*texts[a]);
        QRectF frame(0, 0, window.width(), window.height());
        for (QQuickItem* above = texts[a]->parentItem(); above; above = above->parentItem())
            if (above->clip())
                frame = frame.intersected(sceneRectOf(*above));
        if (at.left() < frame.left() - 0.5 || at.right() > frame.right() + 0.5)
            why += named(texts[a]) + " is cut at the side; ";
        for (std::size_t b = a + 1; b < texts.size(); ++b) {
            if (texts[a]->isAncestorOf(texts[b]) || texts[b]->isAncestorOf(texts[a]))
                continue;
            const QRectF both = at.intersected(drawnTextOf(*texts[b]));
            if (both.width() > 1 && both.height() > 1)
                why += named(texts[a]) + " lies on " + named(texts[b]) + "; ";
        }
    }
    return why;
}

// Every page (tab) of the completed meeting's detail lies whole in the window on this screen: its
// heading apart from its tab bar, no text on another, none cut at the side, where the tabs are and at
// the page's end. The screenshots go under `name`.
void MainWindowSmallScreenTest::expectEveryPageOfTheDetailWhole(const QString& name)
{
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notInRoom(*window()).empty(); }, 10000)) << notInRoom(*window());
    click(QStringLiteral("sidebar-meetings"));
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    app->viewModel().setSelectedMeetingID(*completed);
    scene.settle(100);
    QQuickItem* list = item(QStringLiteral("detailList"));
    QQuickItem* detail = item(QStringLiteral("meetingDetail"));
    ASSERT_TRUE(list && detail);
    const QStringList tabs = scene.find(QStringLiteral("meetingDetailModel"))->property("tabTitles").toStringList();
    ASSERT_FALSE(tabs.isEmpty());
    for (int tab = 0; tab < tabs.size(); ++tab) {
        SCOPED_TRACE(tabs[tab].toStdString());
        const QString chipName = QStringLiteral("tab-") + tabs[tab];
        // From the page's top, the wheel turns it until the tab's chip is in sight.
        list->setProperty("contentY", list->property("originY").toReal() - list->property("topMargin").toReal());
        scene.settle(30);
        ASSERT_TRUE(scene.wheelDown(list, [&] {
            QQuickItem* chip = item(chipName);
            return chip && chip->isVisible() && sceneRectOf(*list).contains(sceneRectOf(*chip));
        })) << "the tab cannot be scrolled to";
        click(chipName);
        ASSERT_EQ(scene.find(QStringLiteral("meetingDetailModel"))->property("selectedTab").toInt(), tab) << "the tab was not chosen";
        scene.settle(60);

        EXPECT_EQ(notWholePage(*window(), detail), "") << "where the tabs are";
        scene.settle(60);
        saveScreen(name + QStringLiteral("-detail-tab-%1").arg(tab));
        // The heading "Transkript" and the bar that holds the tabs' chips.
        const std::vector<QQuickItem*> texts = shownTexts(detail);
        const auto heading = std::find_if(texts.begin(), texts.end(), [](const QQuickItem* t) {
            return t->property("text").toString() == QLatin1String("Transkript");
        });
        ASSERT_NE(heading, texts.end()) << "no heading „Transkript“ in sight";
        ASSERT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QQuickItem* t) { return t->property("text").toString() == tabs[tab]; }))
            << "the chosen tab's chip is not among the texts in sight";
        QQuickItem* chip = item(chipName);
        QQuickItem* bar = chip->parentItem() ? chip->parentItem()->parentItem() : nullptr;
        ASSERT_NE(bar, nullptr);
        EXPECT_FALSE(drawnTextOf(**heading).intersects(sceneRectOf(*bar)))
            << "the heading drawn at " << describe(drawnTextOf(**heading).toRect()) << " lies under the tab bar at "
            << describe(sceneRectOf(*bar).toRect());
        EXPECT_TRUE(sceneRectOf(*list).contains(sceneRectOf(*bar))) << "the tab bar at " << describe(sceneRectOf(*bar).toRect())
                                                                    << " reaches out of the detail at " << describe(sceneRectOf(*list).toRect());

        placeAtEnd(scene, list);
        scene.settle(60);
        EXPECT_EQ(notWholePage(*window(), detail), "") << "at the page's end";
        saveScreen(name + QStringLiteral("-detail-tab-%1-end").arg(tab));
    }
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// On a screen of 1024 × 600 with its panel, every page of a meeting's detail lies whole.
TEST_F(MainWindowSmallScreenTest, OnASmallScreenEveryPageOfTheDetailLiesWhole)
{
    if (handedToWindowManager("1024x600x24"))
        return;
    expectEveryPageOfTheDetailWhole(QStringLiteral("small-screen"));
}

// So at twice the scale on a screen of 1920 × 1080, where the heading "Transkript" and its tab bar
// have less room than at the scale of 1.
TEST_F(MainWindowSmallScreenTest, AtTwiceTheScaleEveryPageOfTheDetailLiesWhole)
{
    if (handedToWindowManager("1920x1080x24", 2))
        return;
    expectEveryPageOfTheDetailWhole(QStringLiteral("scaled-screen"));
}

// The window's questions on those small screens while a recording runs, its floating recorder and
// live agent panel shown, and with a settings folder the disk refuses, so that the quit asks too.
class MainWindowSmallScreenQuestionsTest : public MainWindowSmallScreenTest {
protected:
    std::function<void(AppServices::Options&)> adjustment() override
    {
        return [this](AppServices::Options& o) {
            testsupport::writeFile(settings.path() / "Parlora", "a file where the settings' folder should be");
            o.defaultsFile = settings.path() / "Parlora" / "defaults.json";
        };
    }
    void SetUp() override
    {
        MainWindowSmallScreenTest::SetUp();
        if (display.empty() || !app)
            return;
        panels = std::make_unique<FloatingPanels>(scene.engine());
        app->services().setPanels(panels.get());
        panels->setMainWindow(window());
    }
    void TearDown() override
    {
        if (app)
            app->services().setPanels(nullptr);
        panels.reset();
        MainWindowSmallScreenTest::TearDown();
    }
    // Why the item `name` of the window is not whole and on top: outside the window or the screen's
    // room, or under a floating panel that shows; empty when it is.
    std::string notWholeOnTop(const QString& name)
    {
        QQuickItem* shown = item(name);
        if (!shown || !shown->isVisible())
            return "not shown";
        if (std::string why = notInSight(*window(), *shown); !why.empty())
            return why;
        const QRect rect = sceneRectOf(*shown).toAlignedRect();
        const QRect onScreen(window()->mapToGlobal(rect.topLeft()), rect.size());
        for (QQuickWindow* panel : {panels->recorder(), panels->overlay()})
            if (panel && panel->isVisible() && panel->frameGeometry().intersects(onScreen))
                return "at " + describe(onScreen) + " under „" + panel->title().toStdString() + "“ at "
                       + describe(panel->frameGeometry());
        return {};
    }
    // Each question of the window, asked while the recording runs, lies whole and above the
    // floating panels; answered, it leaves the panels where they were and the keyboard with the
    // window. The screenshots go under `name`.
    void expectQuestionsWholeAboveThePanels(const QString& name);

    testsupport::TempDir settings;
    std::unique_ptr<FloatingPanels> panels;
};

void MainWindowSmallScreenQuestionsTest::expectQuestionsWholeAboveThePanels(const QString& name)
{
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notInRoom(*window()).empty(); }, 10000)) << notInRoom(*window());
    // A change of a setting the disk refuses: a quit asks before it loses it.
    app->services().defaults().set("lastExportFolder", std::string("/home/anna/Protokolle"));
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    ASSERT_FALSE(app->services().writer().refused().empty());

    record(app->viewModel());
    ASSERT_TRUE(panels->recorder() && panels->overlay()) << "the recording shows no floating panels";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panels->recorder()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panels->overlay()));
    scene.settle(100);
    const QPoint recorderAt = panels->recorder()->position();
    const QPoint overlayAt = panels->overlay()->position();
    // The person is in the window: the live agent's panel took the keyboard as it came.
    window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == window(); }, 10000))
        << "the window does not get the keyboard";
    saveScreen(name + QStringLiteral("-recording"));

    const struct {
        const char* name;
        std::function<void()> ask;
        QString shown;
        std::vector<QString> whole;
    } questions[] = {
        {"closing-question", [&] { window()->close(); }, QStringLiteral("keepRecordingQuestion"),
         {QStringLiteral("keepRecordingBox"), QStringLiteral("keepRecordingText"), QStringLiteral("keepRecordingCancel"),
          QStringLiteral("keepRecordingStop"), QStringLiteral("keepRecordingContinue")}},
        {"quit-question", [&] { QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier); }, QStringLiteral("quitQuestion"),
         {QStringLiteral("quitQuestionBox"), QStringLiteral("quitQuestionText"), QStringLiteral("quitQuestionWait"),
          QStringLiteral("quitQuestionQuit")}},
        {"command-palette", [&] { QTest::keyClick(window(), Qt::Key_K, Qt::ControlModifier); }, QStringLiteral("commandPalette"),
         {QStringLiteral("commandPalette"), QStringLiteral("paletteField")}},
    };
    for (const auto& question : questions) {
        SCOPED_TRACE(question.name);
        question.ask();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(question.shown); }, 10000)) << "the question did not come";
        scene.settle(60);
        for (const QString& part : question.whole) {
            std::string why;
            EXPECT_TRUE(QTest::qWaitFor([&] { return (why = notWholeOnTop(part)).empty(); }, 10000))
                << part.toStdString() << ": " << why;
        }
        scene.settle(100);
        saveScreen(name + QStringLiteral("-") + QLatin1String(question.name));

        // Escape answers each by keeping everything as it was.
        QTest::keyClick(window(), Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(question.shown); }, 10000)) << "Escape did not answer it";
        EXPECT_TRUE(app->viewModel().isRecording());
        ASSERT_TRUE(panels->recorder() && panels->overlay()) << "the panels closed";
        EXPECT_TRUE(QTest::qWaitFor([&] { return panels->recorder()->isExposed() && panels->overlay()->isExposed(); }, 10000))
            << "the panels did not come back";
        EXPECT_EQ(panels->recorder()->position(), recorderAt);
        EXPECT_EQ(panels->overlay()->position(), overlayAt);
        scene.settle(100);
        EXPECT_EQ(QGuiApplication::focusWindow(), window()) << "the window lost the keyboard to a panel that came back";
    }

    // The voice sheet, a window of its own above the window's settings.
    click(QStringLiteral("sidebar-settings"));
    click(QStringLiteral("settingsSegment-ai"));
    QObject* loader = scene.find(QStringLiteral("settingsTab"));
    auto* tab = loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
    QQuickItem* record = item(QStringLiteral("ownVoiceRecord"));
    ASSERT_TRUE(tab && record);
    auto* content = qvariant_cast<QQuickItem*>(tab->property("contentItem"));
    tab->setProperty("contentY", std::max(0.0, record->mapToItem(content, QPointF(0, 0)).y() - 100));
    scene.settle(30);
    click(QStringLiteral("ownVoiceRecord"));
    auto* sheet = qobject_cast<QQuickWindow*>(scene.find(QStringLiteral("enrollmentSheet")));
    ASSERT_NE(sheet, nullptr) << "the sheet did not open";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notInRoom(*sheet).empty(); }, 10000)) << notInRoom(*sheet);
    const auto sheetUnder = [&]() -> std::string {
        for (QQuickWindow* panel : {panels->recorder(), panels->overlay()})
            if (panel && panel->isVisible() && panel->frameGeometry().intersects(sheet->frameGeometry()))
                return "the sheet at " + describe(sheet->frameGeometry()) + " lies under „" + panel->title().toStdString()
                       + "“ at " + describe(panel->frameGeometry());
        return {};
    };
    std::string why;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (why = sheetUnder()).empty(); }, 10000)) << why;
    scene.settle(100);
    saveScreen(name + QStringLiteral("-voice-sheet"));
    sheet->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panels->recorder()->isExposed() && panels->overlay()->isExposed(); }, 10000))
        << "the panels did not come back after the sheet";

    stop(app->viewModel());
    EXPECT_FALSE(panels->recorder() || panels->overlay()) << "the panels stay after the recording";
}

// On a screen of 1024 × 600 with its panel, the closing question, the quit's question, the command
// palette and the voice sheet lie whole above the floating recorder and the live agent panel.
TEST_F(MainWindowSmallScreenQuestionsTest, OnASmallScreenTheQuestionsLieWholeAboveTheFloatingPanels)
{
    if (handedToWindowManager("1024x600x24"))
        return;
    expectQuestionsWholeAboveThePanels(QStringLiteral("small-screen"));
}

// So on a screen of 1920 × 1080 drawn at a scale of 2.
TEST_F(MainWindowSmallScreenQuestionsTest, AtTwiceTheScaleTheQuestionsLieWholeAboveTheFloatingPanels)
{
    if (handedToWindowManager("1920x1080x24", 2))
        return;
    expectQuestionsWholeAboveThePanels(QStringLiteral("scaled-screen"));
}

} // namespace
} // namespace parlora::ui
