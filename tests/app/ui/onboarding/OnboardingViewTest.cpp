/*
 * Drives the first-run pages, once through OnboardingFlow alone and otherwise in a QML window that
 * gets mouse clicks and keys on items found by object name. Each window test first puts an app in
 * the fixture member, then calls load(), which builds the scene on it and finds the flow. From
 * there the tests step from page to page, with waitForStep() after a move so that the next click
 * does not land on a page still sliding. Results are read from item properties, from the flow or
 * the enrollment model, and from the app's stored defaults. Where a button refuses a press that
 * comes too soon, the tests move app.screenOffset forward instead of sleeping.
 */
#include <cmath>
#include <filesystem>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/ui/onboarding/OnboardingFlow.h"
#include "app/ui/onboarding/PermissionsProbe.h"
#include "app/ui/onboarding/VoiceEnrollmentModel.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/QtPolling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "testing/TempDir.h"
#include "toolkit/diarization/DiarizerModels.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"

namespace parlora::ui {
namespace {

namespace fs = std::filesystem;
using screens::FixtureApp;
using screens::QmlScene;
using testsupport::waitForEvents;

// The main window while "hasOnboarded" is false, at its smallest size.
const QString onboardingWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 720; height: 560
    OnboardingView { objectName: "onboarding"; anchors.fill: parent; services: window.services; enrollmentTickMs: 400 }
}
)");

// Runs without QML. The flow starts at step 0, so six advances give 1, 2, 3, 4, 4, 4: four real
// changes and two calls that must stay silent. Reaching the last step is not finishing; only
// finish() writes the flag.
TEST(OnboardingFlowTest, StepsOnlyMoveForwardAndFinishingStoresTheFlag)
{
    FixtureApp app(std::vector<Meeting>{});
    OnboardingFlow flow;
    flow.setServices(&app.screen());
    QSignalSpy changed(&flow, &OnboardingFlow::stepChanged);
    for (int expected : {1, 2, 3, 4, 4, 4}) {
        flow.advance();
        EXPECT_EQ(flow.step(), expected);
    }
    EXPECT_EQ(changed.count(), 4) << "advancing on the last step changes nothing";
    // Checks for a missing value, not for false: until finish() is called, nothing at all may be
    // stored under this key.
    EXPECT_FALSE(app.services().defaults().boolean("hasOnboarded").has_value());
    QSignalSpy finished(&flow, &OnboardingFlow::finished);
    flow.finish();
    EXPECT_EQ(app.services().defaults().boolean("hasOnboarded"), true);
    EXPECT_EQ(finished.count(), 1);
}

// Holds one app, one scene and the flow inside it for a single test. The helpers that use ASSERT
// return void because GoogleTest demands it, and a failed ASSERT leaves the helper, not the test
// body that called it.
class OnboardingViewTest : public ::testing::Test {
protected:
    // The parameter hides the member of the same name. Callers fill the member and pass *fixture,
    // so that the app lives as long as the scene whose root properties come from it.
    void load(FixtureApp& fixture)
    {
        ASSERT_TRUE(scene.load(onboardingWindow, fixture.rootProperties())) << scene.warnings().join('\n').toStdString();
        // The flow is a child object of the onboarding view, so it can be looked up only after the
        // scene has loaded.
        flow = scene.find(QStringLiteral("onboarding"))->findChild<OnboardingFlow*>();
        ASSERT_NE(flow, nullptr);
        scene.settle(30);
    }
    // Turns every warning the scene has gathered by the end of the test into a failure, so a
    // broken binding is noticed even when the test's own checks pass.
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    // Gives null both when no object has the name and when the object found is not a visual item.
    // Tests that need just a QObject call scene.find() directly.
    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Sends a real mouse click to the window at the middle of the item, so an item that covers the
    // target or has no size makes the test fail as it would fail a person.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        // Visible here means shown together with its parents. It does not mean within sight: an
        // item scrolled out of its list still passes, which is why the scrolling below is needed.
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        // A list taller than its step scrolls the target into view first.
        for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
            // The class is compared by name because QQuickFlickable is not in Qt's public headers;
            // for the same reason its members are reached as properties.
            if (!p->inherits("QQuickFlickable"))
                continue;
            auto* content = qvariant_cast<QQuickItem*>(p->property("contentItem"));
            const QPointF inContent = target->mapToItem(content, QPointF(0, 0));
            // Leaves 20 pixels above the target and never scrolls to before the start: a target at
            // y 300 in the content gives contentY 280, one at y 12 gives 0.
            p->setProperty("contentY", std::max(0.0, inContent.y() - 20));
            scene.settle(20);
            // Only the nearest scrolling ancestor is moved; those further out stay where they are.
            break;
        }
        // Worked out after the scrolling, since a position taken earlier would point to where the
        // target used to be.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(20);
    }
    // Waits for the slide between two steps to end.
    void waitForStep(int step)
    {
        // The step number alone is not enough, as it can change before the slide is over. The new
        // page must rest at x 0 with full opacity and the page before it must be gone. Pages are
        // looked up again at each poll because they come and go.
        ASSERT_TRUE(waitForEvents([&] {
            QQuickItem* page = item(QStringLiteral("onboardingStep-") + QString::number(step));
            return flow->step() == step && page && page->x() == 0 && page->opacity() == 1 &&
                   !item(QStringLiteral("onboardingStep-") + QString::number(step - 1));
        })) << "step " << step;
        scene.settle(20);
    }
    // Counts the lit capsules among the five, numbered 0 to 4. All five must exist, since the
    // lookup result is used unchecked. On step n the tests expect n + 1, so the first page already
    // shows one.
    int litCapsules() const
    {
        int lit = 0;
        for (int i = 0; i < 5; ++i)
            lit += item(QStringLiteral("progressCapsule-") + QString::number(i))->property("lit").toBool() ? 1 : 0;
        return lit;
    }

    std::unique_ptr<FixtureApp> fixture; // goes after the screens that use it
    QmlScene scene;
    // Null until load() has found it. It belongs to the scene's object tree and must not be
    // deleted here.
    OnboardingFlow* flow = nullptr;
};

// The first page on the room a small screen leaves the main window: 1024 × 600 less a panel and the
// window manager's frame, the same at a scale of 2, and the window's own smallest size. Everything
// on it is in sight, "Loslegen" too, and goes on.
TEST_F(OnboardingViewTest, TheFirstPageShowsLoslegenInSightOnASmallScreen)
{
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{});
    load(*fixture);
    for (const QSize size : {QSize(1022, 543), QSize(958, 511), QSize(720, 560)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        scene.window()->resize(size);
        // The layout follows the new size only after events have run; measuring straight after the
        // resize could read the old positions.
        scene.settle(60);
        QQuickItem* start = item(QStringLiteral("welcomeStart"));
        ASSERT_NE(start, nullptr);
        const QRectF shown = start->mapRectToScene(QRectF(0, 0, start->width(), start->height()));
        EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(size)).contains(shown))
            << "„Loslegen“ at " << shown.x() << "," << shown.y() << " " << shown.width() << "×" << shown.height();
        // Lying inside the window does not prove the button can be seen, because an ancestor that
        // clips may still cut it. Ancestors that do not clip are passed over, as their children
        // may reach beyond them.
        for (QQuickItem* above = start->parentItem(); above; above = above->parentItem()) {
            if (above->clip()) {
                EXPECT_TRUE(above->mapRectToScene(QRectF(0, 0, above->width(), above->height())).contains(shown))
                    << "„Loslegen“ is cut by " << above->metaObject()->className();
            }
        }
    }
    // The window still has the last size of the loop, 720 × 560, so this also shows that the
    // button works there.
    click(QStringLiteral("welcomeStart"));
    waitForStep(1);
}

// Takes the way that grants nothing and records nothing, and checks the progress display on each
// page from one lit capsule to five.
TEST_F(OnboardingViewTest, WalkingToTheEndWithSkipStoresTheFlag)
{
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{});
    FixtureApp& app = *fixture;
    load(app);
    // The signal is given as text because scene.find() yields a plain QObject, on which a typed
    // signal pointer could not be used.
    QSignalSpy finished(scene.find(QStringLiteral("onboarding")), SIGNAL(finished()));
    EXPECT_EQ(flow->step(), 0);
    EXPECT_EQ(litCapsules(), 1);

    click(QStringLiteral("welcomeStart"));
    waitForStep(1);
    EXPECT_EQ(litCapsules(), 2);
    click(QStringLiteral("permissionsSkip"));
    waitForStep(2);
    EXPECT_EQ(litCapsules(), 3);
    click(QStringLiteral("modelsNext"));
    waitForStep(3);
    EXPECT_EQ(litCapsules(), 4);
    click(QStringLiteral("enrollmentSkip"));
    waitForStep(4);
    EXPECT_EQ(litCapsules(), 5);
    // Checked on the last page just before its button is pressed, so the flag found afterwards
    // must come from that press.
    EXPECT_FALSE(app.services().defaults().boolean("hasOnboarded").has_value());
    click(QStringLiteral("readyOpen"));
    EXPECT_EQ(app.services().defaults().boolean("hasOnboarded"), true);
    EXPECT_TRUE(scene.find(QStringLiteral("onboarding"))->property("hasOnboarded").toBool());
    EXPECT_EQ(finished.count(), 1);
}

// No speech model ships here: the models step offers Base's download, and without network it says
// why it failed and what to do, with a retry.
// The voice page from the keyboard, as the person comes to it: its main button has the focus, drawn
// around it; Tab and Shift+Tab reach "Überspringen" and back; Return starts the recording, Escape
// ends it, Space (once "Aufnehmen" has been in sight for a while) starts it again; Space on
// "Überspringen" moves on.
TEST_F(OnboardingViewTest, TheVoicePageAnswersTheKeys)
{
    // The take has no refusal set, so the recording can begin without the private sound daemon
    // that the walk with the main buttons starts.
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), false, FixtureApp::withEnrollmentTake({}));
    FixtureApp& app = *fixture;
    load(app);
    click(QStringLiteral("welcomeStart"));
    waitForStep(1);
    click(QStringLiteral("permissionsSkip"));
    waitForStep(2);
    click(QStringLiteral("modelsNext"));
    waitForStep(3);
    // Searched below the page of step 3, so the page must have arrived first.
    auto* enrollment = scene.find(QStringLiteral("onboardingStep-3"))->findChild<VoiceEnrollmentModel*>();
    ASSERT_NE(enrollment, nullptr);
    // Needs both the keyboard focus and the visible ring, an item with the button's name plus
    // "Focus". A missing button or ring counts as not focused.
    const auto focused = [&](const char* name) {
        QQuickItem* button = item(QString::fromLatin1(name));
        QQuickItem* ring = item(QString::fromLatin1(name) + QStringLiteral("Focus"));
        return button && ring && button->hasActiveFocus() && ring->isVisible();
    };
    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(scene.window(), k, modifiers);
        scene.settle(20);
    };
    EXPECT_TRUE(focused("enrollmentAction")) << "the page came without the keyboard's focus on its main button";
    key(Qt::Key_Tab);
    EXPECT_TRUE(focused("enrollmentSkip"));
    EXPECT_FALSE(focused("enrollmentAction"));
    // Qt reports Shift+Tab as Key_Backtab with the Shift modifier, not as Key_Tab.
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(focused("enrollmentAction"));

    key(Qt::Key_Return);
    EXPECT_EQ(enrollment->state().toStdString(), "recording");
    key(Qt::Key_Escape);
    EXPECT_EQ(enrollment->state().toStdString(), "idle") << "Escape does not end the recording";
    // Escape has just changed what the button offers, and a press within actionSettle of such a
    // change is refused. Moving the screens' clock gets past that without waiting. The Return
    // above needed no such step, because an offer that stands from the beginning is taken at once.
    app.screenOffset += VoiceEnrollmentModel::actionSettle;
    key(Qt::Key_Space);
    EXPECT_EQ(enrollment->state().toStdString(), "recording");
    key(Qt::Key_Escape);
    EXPECT_EQ(enrollment->state().toStdString(), "idle");

    key(Qt::Key_Tab);
    // Stops here if the focus is elsewhere, since the Space below would then press another button
    // and the wait for step 4 would hide the reason.
    ASSERT_TRUE(focused("enrollmentSkip"));
    key(Qt::Key_Space);
    waitForStep(4);
}

TEST_F(OnboardingViewTest, TheSpeechModelRowLoadsBaseAndShowsAFailureWithWhatToDo)
{
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{});
    FixtureApp& app = *fixture;
    // The signal comes when a load starts and also when it ends, so only changes that leave a
    // model set are counted. Connecting before load() also catches a load that the pages might
    // start by themselves.
    int loadsBegun = 0;
    QObject::connect(&app.services().loadStatus(), &LoadStatus::loadingModelChanged, [&] {
        if (app.services().loadStatus().loadingModel()) ++loadsBegun;
    });
    load(app);
    click(QStringLiteral("welcomeStart"));
    waitForStep(1);
    click(QStringLiteral("permissionsSkip"));
    waitForStep(2);
    EXPECT_EQ(item(QStringLiteral("whisperRowText"))->property("text").toString(),
              QStringLiteral("Wird beim ersten Transkribieren geladen (140 MB, einmalig)."));
    EXPECT_FALSE(item(QStringLiteral("whisperRetry"))->isVisible());

    click(QStringLiteral("whisperLoadNow"));
    // The retry button becoming visible is the sign that the load has failed.
    ASSERT_TRUE(waitForEvents([&] { return item(QStringLiteral("whisperRetry"))->isVisible(); }));
    EXPECT_EQ(loadsBegun, 1);
    EXPECT_FALSE(item(QStringLiteral("whisperRowText"))->isVisible());
    EXPECT_FALSE(item(QStringLiteral("whisperLoadNow"))->isVisible());
    // Only both ends of the message are compared: the first line with the cause, and the closing
    // command with the cache path, which is asked of the service because it depends on the app's
    // folders.
    const QString message = item(QStringLiteral("whisperError"))->property("text").toString();
    EXPECT_TRUE(message.startsWith(
        QStringLiteral("Sprachmodell „Base“ konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n")))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("convert-whisper ~/whisper-base ") +
                                 QString::fromStdString(app.services().transcription().modelCacheURL("openai_whisper-base").string())))
        << message.toStdString();

    click(QStringLiteral("whisperRetry"));
    // The retry button was already visible from the first failure, so waiting for it alone could
    // succeed too early. This wait first makes sure a second load has begun and ended.
    ASSERT_TRUE(waitForEvents([&] { return loadsBegun == 2 && !app.services().loadStatus().loadingModel(); }));
    ASSERT_TRUE(waitForEvents([&] { return item(QStringLiteral("whisperRetry"))->isVisible(); }));
    EXPECT_EQ(app.services().defaults().string("whisperModel"), std::nullopt) << "the choice is left as it was";
}

// The full way with a private sound server, a fake Ollama server and the diarization models from
// disk, ending in a stored voice print.
TEST_F(OnboardingViewTest, WalkingWithTheMainButtonsGrantsProbesModelsAndEnrollsTheVoice)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no private PulseAudio daemon: " << daemon.reason());
    // One installed model is enough to tell apart the three things checked below: installed,
    // selected and merely listed.
    testsupport::FakeOllamaScript script;
    script.models = {"gemma3:4b"};
    testsupport::FakeOllamaServer server(script);
    // The server must be running before its base URL is handed to the app.
    ASSERT_GT(server.start(), 0);
    const fs::path models = testsupport::testModelsDir() / "diarization";
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, server.baseUrl(), true, [&](AppServices::Options& options) {
        // The path is captured by value, so the loader does not depend on this function's local
        // variable whenever it is called.
        options.diarization.modelLoader = [models] {
            return sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc");
        };
    });
    FixtureApp& app = *fixture;
    testsupport::SignalFeeder feeder("micfeed", testsupport::voiceSample);
    load(app);

    click(QStringLiteral("welcomeStart"));
    waitForStep(1);
    QObject* probe = scene.find(QStringLiteral("permissionsProbe"));
    ASSERT_NE(probe, nullptr);
    // The microphone source and the output's monitor of the private daemon both open.
    ASSERT_TRUE(waitForEvents([&] { return probe->property("micGranted").toBool() && probe->property("screenGranted").toBool(); }));
    scene.settle(20);
    EXPECT_TRUE(item(QStringLiteral("micPermission-granted"))->isVisible());
    // The label depends on the grants: "Weiter" when both are given, "Trotzdem weiter" in the test
    // without a sound server.
    EXPECT_EQ(item(QStringLiteral("permissionsNext"))->property("text").toString(), QStringLiteral("Weiter"));
    click(QStringLiteral("permissionsNext"));
    waitForStep(2);

    QObject* picker = scene.find(QStringLiteral("modelsStepModel"));
    ASSERT_NE(picker, nullptr);
    // Which models are installed is known only after the server has answered, so the rows are not
    // read before that.
    ASSERT_TRUE(waitForEvents([&] { return picker->property("reachable").toBool(); }));
    scene.settle(20);
    EXPECT_TRUE(item(QStringLiteral("modelRow-gemma3:4b-installed"))->isVisible());
    EXPECT_FALSE(item(QStringLiteral("modelRow-gemma3:12b-installed"))->isVisible()) << "installed means this very model";
    // Selected although the server does not have it: the selection and the installed mark are
    // independent.
    EXPECT_TRUE(item(QStringLiteral("modelRow-llama3.2:3b"))->property("selected").toBool());
    EXPECT_FALSE(item(QStringLiteral("ollamaUnreachable"))->isVisible());
    click(QStringLiteral("modelRow-qwen2.5:7b"));
    // The choice is stored by the click on the row itself, before the page is left.
    EXPECT_EQ(app.services().defaults().string("ollamaModel"), "qwen2.5:7b");
    EXPECT_TRUE(server.requestsTo("/api/pull").empty()) << "choosing downloads nothing";
    click(QStringLiteral("modelsNext"));
    waitForStep(3);

    auto* enrollment = scene.find(QStringLiteral("onboardingStep-3"))->findChild<VoiceEnrollmentModel*>();
    ASSERT_NE(enrollment, nullptr);
    click(QStringLiteral("enrollmentAction"));
    EXPECT_EQ(enrollment->state(), QStringLiteral("recording"));
    // Waits for either outcome, so that a failure is reported at once with the model's message
    // instead of running out the 40 seconds.
    ASSERT_TRUE(waitForEvents([&] { return enrollment->state() == QStringLiteral("finished") ||
                                           enrollment->state() == QStringLiteral("failed"); },
                              std::chrono::seconds(40)));
    ASSERT_EQ(enrollment->state(), QStringLiteral("finished")) << enrollment->message().toStdString();
    scene.settle(20);
    // The button has only just turned into "Weiter", so the clock is moved past the guard;
    // otherwise the click would be refused and the page would stay.
    app.screenOffset += VoiceEnrollmentModel::actionSettle;
    click(QStringLiteral("enrollmentAction")); // "Weiter"
    waitForStep(4);
    EXPECT_TRUE(app.services().speakerDirectory().enrolledSelfPrint().has_value());
    click(QStringLiteral("readyOpen"));
    EXPECT_EQ(app.services().defaults().boolean("hasOnboarded"), true);
}

TEST_F(OnboardingViewTest, WithoutASoundServerNothingIsGrantedAndTheMainButtonStillMovesOn)
{
    // A runtime folder without a server: the probes find nothing.
    testsupport::TempDir empty;
    // Environment variables belong to the whole process, so the old values are kept for the tests
    // that run after this one.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedServer = qgetenv("PULSE_SERVER");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(empty.path().string()));
    // Names a socket that does not exist in the new folder. Setting the runtime folder alone would
    // not do, because PULSE_SERVER takes precedence over the default socket there.
    qputenv("PULSE_SERVER", QByteArray("unix:") + QByteArray::fromStdString((empty.path() / "none").string()));
    // Asks the probes directly first, so a later failure on the page can be told from a sound
    // server that was reachable after all.
    EXPECT_FALSE(PermissionsProbe::microphoneUsable());
    EXPECT_FALSE(PermissionsProbe::systemAudioUsable());

    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{});
    FixtureApp& app = *fixture;
    load(app);
    click(QStringLiteral("welcomeStart"));
    waitForStep(1);
    QObject* probe = scene.find(QStringLiteral("permissionsProbe"));
    ASSERT_NE(probe, nullptr);
    click(QStringLiteral("screenPermission-allow"));
    ASSERT_TRUE(waitForEvents([&] { return !probe->property("checkingScreen").toBool(); }));
    scene.settle(20);
    EXPECT_TRUE(item(QStringLiteral("screenPermission-allow"))->isVisible());
    EXPECT_TRUE(item(QStringLiteral("micPermission-allow"))->isVisible());
    EXPECT_EQ(item(QStringLiteral("permissionsNext"))->property("text").toString(), QStringLiteral("Trotzdem weiter"));
    // The system audio is the sound server's monitor here: the card names no screen recording.
    const QString screenCard = item(QStringLiteral("screenPermission"))->property("title").toString();
    EXPECT_TRUE(screenCard.startsWith(QStringLiteral("System-Audio"))) << screenCard.toStdString();
    EXPECT_FALSE(screenCard.contains(QStringLiteral("Bildschirm"))) << screenCard.toStdString();
    click(QStringLiteral("permissionsNext"));
    waitForStep(2);
    // No Ollama answers: the orange hint wraps inside the window instead of running off both edges.
    ASSERT_TRUE(waitForEvents([&] { return item(QStringLiteral("ollamaUnreachable"))->isVisible(); }));
    scene.settle(30);
    QQuickItem* hint = item(QStringLiteral("ollamaUnreachableText"));
    ASSERT_NE(hint, nullptr);
    const QRectF shown(hint->mapToScene(QPointF(0, 0)), QSizeF(hint->width(), hint->height()));
    EXPECT_GE(shown.left(), 0);
    EXPECT_LE(shown.right(), scene.window()->width());
    // Text that fits on one line would also pass the two edge checks; more than one line shows
    // that it really wraps.
    EXPECT_GT(hint->property("lineCount").toInt(), 1);
    qputenv("XDG_RUNTIME_DIR", saved);
    // qgetenv() gives an empty array for a variable that is not set, so an empty value is restored
    // by removing the variable.
    if (savedServer.isEmpty())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", savedServer);
}

// The local server's address cannot be used: the models step names the address and what is wrong
// with it instead of advising an installation.
TEST_F(OnboardingViewTest, TheModelsStepNamesAnUnusableLocalAddress)
{
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), false, [](AppServices::Options& options) {
        options.ollama.useServerAddress("htp:/127.0.0.1::11476x");
    });
    FixtureApp& app = *fixture;
    // Makes sure the address was recorded as faulty before its text is read in the next line.
    ASSERT_TRUE(app.services().ollama().options().addressFault);
    const QString fault = QString::fromStdString(app.services().ollama().options().addressFault->what());
    load(app);
    // Moves the flow directly, from 0 to 2, without clicking through pages that do not matter
    // here. waitForStep(2) still waits until the page of step 1 is gone.
    flow->advance();
    flow->advance();
    waitForStep(2);
    ASSERT_TRUE(waitForEvents([&] { return item(QStringLiteral("ollamaUnreachable"))->isVisible(); }));
    scene.settle(30);
    QQuickItem* hint = item(QStringLiteral("ollamaUnreachableText"));
    ASSERT_NE(hint, nullptr);
    // The whole text must equal the fault, so any added advice would fail the test.
    EXPECT_EQ(hint->property("text").toString(), fault);
    const QRectF shown(hint->mapToScene(QPointF(0, 0)), QSizeF(hint->width(), hint->height()));
    EXPECT_GE(shown.left(), 0);
    EXPECT_LE(shown.right(), scene.window()->width());
}

} // namespace
} // namespace parlora::ui
