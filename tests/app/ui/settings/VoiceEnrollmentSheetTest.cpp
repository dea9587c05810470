#include <algorithm>
#include <cerrno>
#include <system_error>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/services/speech/VoiceEnrollmentService.h"
#include "app/ui/onboarding/VoiceEnrollmentModel.h"
#include "tests/app/ui/SceneGeometry.h"
#include "testing/QtPolling.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/ScreenCatalog.h"
#include "tools/screens/SettingsScreens.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::KeepAlive;
using screens::QmlScene;
using screens::ScreenState;
using testsupport::waitForEvents;

// The clipping items that `item` lies in, nearest first: what lies outside one of them is not seen.
std::vector<QQuickItem*> clippingAncestors(QQuickItem* item)
{
    std::vector<QQuickItem*> clips;
    for (QQuickItem* above = item->parentItem(); above; above = above->parentItem())
        if (above->clip())
            clips.push_back(above);
    return clips;
}

// Why `item` is not seen whole in its window (outside it, cut by a clipping item above it, its text
// cut short); empty when it is.
std::string notWhole(QQuickWindow& window, QQuickItem* item)
{
    constexpr qreal slack = 0.5;
    const QRectF shown = sceneRectOf(*item);
    const auto inside = [&](const QRectF& frame) {
        return shown.left() >= frame.left() - slack && shown.top() >= frame.top() - slack
               && shown.right() <= frame.right() + slack && shown.bottom() <= frame.bottom() + slack;
    };
    const auto where = [](const QRectF& r) {
        return "(" + std::to_string(int(r.left())) + "," + std::to_string(int(r.top())) + ")–(" + std::to_string(int(r.right()))
               + "," + std::to_string(int(r.bottom())) + ")";
    };
    if (!inside(QRectF(0, 0, window.width(), window.height())))
        return "at " + where(shown) + ", outside the window of " + std::to_string(window.width()) + "×"
               + std::to_string(window.height());
    for (QQuickItem* clip : clippingAncestors(item))
        if (!inside(sceneRectOf(*clip)))
            return "at " + where(shown) + ", cut by " + clip->metaObject()->className() + " at " + where(sceneRectOf(*clip));
    if (item->property("truncated").toBool())
        return "its text cut short";
    return {};
}

// Every text the sheet shows now, and its buttons.
std::vector<QQuickItem*> shownTextsAndButtons(QQuickItem* root)
{
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() == 0)
            return;
        const QString name = item->objectName();
        if (name == QLatin1String("enrollmentAction") || name == QLatin1String("enrollmentSkip")
            || (item->metaObject()->indexOfProperty("text") >= 0 && !item->property("text").toString().isEmpty()))
            found.push_back(item);
        for (QQuickItem* child : item->childItems())
            walk(child);
    };
    walk(root);
    return found;
}

// Why the reading text is not shown as it should be: whole while the person reads it aloud (before
// and during the recording), else at least two whole lines of it in its panel, which scrolls the rest;
// empty when it is.
std::string readingNotShown(QQuickWindow& window, QQuickItem* reading, bool beingRead)
{
    const std::string whole = notWhole(window, reading);
    if (whole.empty() || beingRead)
        return whole;
    const std::vector<QQuickItem*> clips = clippingAncestors(reading);
    if (clips.empty())
        return whole;
    const qreal shown = sceneRectOf(*clips.front()).height();
    const qreal line = reading->implicitHeight() / std::max(1, reading->property("lineCount").toInt());
    const qreal lines = shown / line;
    if (lines < 2 - 0.01 || std::abs(lines - std::round(lines)) > 0.05)
        return whole + " (" + std::to_string(lines) + " lines of " + std::to_string(line) + " points in sight)";
    return {};
}

// What the window shows whole, one line a text, and what it does not.
void expectAllWhole(QQuickWindow& window, const std::string& state, bool beingRead = true)
{
    const std::vector<QQuickItem*> items = shownTextsAndButtons(window.contentItem());
    ASSERT_FALSE(items.empty()) << state;
    bool buttonSeen = false;
    for (QQuickItem* item : items) {
        const std::string label = item->objectName().isEmpty() ? item->property("text").toString().toStdString()
                                                               : item->objectName().toStdString();
        buttonSeen = buttonSeen || item->objectName() == QLatin1String("enrollmentSkip");
        const std::string why = item->objectName() == QLatin1String("pangram") ? readingNotShown(window, item, beingRead)
                                                                               : notWhole(window, item);
        EXPECT_TRUE(why.empty()) << state << ": „" << label << "“ is not shown whole: " << why;
    }
    EXPECT_TRUE(buttonSeen) << state << ": no „Überspringen“";
}

class VoiceEnrollmentSheetTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    // Loads the sheet in `state` as the screenshot tool shows it.
    bool show(const ScreenState& state)
    {
        if (!scene.load(state.qml, state.prepare(keepAlive)))
            return false;
        if (state.act)
            state.act(scene, keepAlive);
        scene.settle(60);
        return true;
    }
    FixtureApp& app() { return *static_cast<FixtureApp*>(keepAlive.front().get()); }
    VoiceEnrollmentModel* enrollment() const { return qobject_cast<VoiceEnrollmentModel*>(scene.find(QStringLiteral("enrollment"))); }
    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }

    // Goes after the scene that binds to it.
    KeepAlive keepAlive;
    QmlScene scene;
};

std::optional<ScreenState> sheetState(const QString& name)
{
    for (ScreenState& state : screens::enrollmentSheetStates())
        if (state.name == name)
            return state;
    return std::nullopt;
}

// Every state of the sheet, from the recording to the fifth retry of speaker models the hub does not
// have, shows all its texts and both buttons whole at the size the sheet comes up at (the test runs
// at the scale of 1 and of 2, see the build's second run of it); the reading text, once the recording
// is over, gives way to the status in whole lines. A state after retries shows as many as its name
// says: each press on "Erneut versuchen" was taken.
TEST(VoiceEnrollmentSheetStatesTest, EveryStateShowsAllItsTextsAndButtonsWhole)
{
    const std::vector<ScreenState> states = screens::enrollmentSheetStates();
    ASSERT_GE(states.size(), 10u);
    const std::map<QString, int> retriesShown{{QStringLiteral("enrollment-failed-models-retried"), 1},
                                              {QStringLiteral("enrollment-failed-models-retried-5"), 5},
                                              {QStringLiteral("enrollment-failed-file-retried-5"), 5}};
    for (const ScreenState& state : states) {
        KeepAlive keepAlive;
        QmlScene scene;
        ASSERT_TRUE(scene.load(state.qml, state.prepare(keepAlive))) << state.name.toStdString() << ": "
                                                                     << scene.warnings().join('\n').toStdString();
        state.act(scene, keepAlive);
        scene.settle(60);
        QQuickWindow& sheet = *scene.window();
        EXPECT_EQ(sheet.objectName(), QStringLiteral("enrollmentSheet"));
        EXPECT_EQ(sheet.size(), QSize(640, 560)) << state.name.toStdString() << ": the screen has room for the sheet's own size";
        expectAllWhole(sheet, state.name.toStdString(), state.name == QLatin1String("enrollment-recording"));
        if (const auto retried = retriesShown.find(state.name); retried != retriesShown.end()) {
            QQuickItem* note = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("enrollmentRetryNote")));
            ASSERT_NE(note, nullptr) << state.name.toStdString();
            EXPECT_TRUE(note->isVisible()) << state.name.toStdString();
            EXPECT_EQ(note->property("text").toString().toStdString(),
                      VoiceEnrollmentModel::failedRetryNote(retried->second).toStdString())
                << state.name.toStdString();
        }
        EXPECT_TRUE(scene.warnings().isEmpty()) << state.name.toStdString() << ": " << scene.warnings().join('\n').toStdString();
    }
}

// After the retries the person made the sheet smaller than its texts: the buttons stay whole at the
// bottom, and the wheel brings every text above them into sight, whole.
TEST_F(VoiceEnrollmentSheetTest, ASmallerSheetKeepsItsButtonsAndTheWheelBringsTheRestIntoSight)
{
    const std::optional<ScreenState> state = sheetState(QStringLiteral("enrollment-failed-models-retried"));
    ASSERT_TRUE(state);
    ASSERT_TRUE(show(*state)) << scene.warnings().join('\n').toStdString();
    QQuickWindow& sheet = *scene.window();
    sheet.resize(640, 380);
    scene.settle(60);
    ASSERT_EQ(sheet.height(), 380) << "the sheet cannot be made smaller";
    for (const QString& name : {QStringLiteral("enrollmentAction"), QStringLiteral("enrollmentSkip")})
        EXPECT_EQ(notWhole(sheet, item(name)), "") << name.toStdString();
    QQuickItem* note = item(QStringLiteral("enrollmentRetryNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("Erneut versucht (1×) — ohne Erfolg."));
    EXPECT_NE(notWhole(sheet, note), "") << "the sheet is no smaller than its texts";

    QQuickItem* page = item(QStringLiteral("enrollmentPage"));
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(scene.wheelDown(page, [&] { return notWhole(sheet, note).empty(); })) << notWhole(sheet, note);
    EXPECT_EQ(notWhole(sheet, note), "");
    EXPECT_EQ(notWhole(sheet, item(QStringLiteral("enrollmentMessage"))), "");
    EXPECT_EQ(notWhole(sheet, item(QStringLiteral("enrollmentKeepsRecording"))), "");
    for (const QString& name : {QStringLiteral("enrollmentAction"), QStringLiteral("enrollmentSkip")})
        EXPECT_EQ(notWhole(sheet, item(name)), "") << name.toStdString();

    // And larger again than it came up: all of it in sight.
    sheet.resize(700, 720);
    scene.settle(60);
    ASSERT_EQ(sheet.height(), 720) << "the sheet cannot be made larger";
    expectAllWhole(sheet, "made larger");
}

// The sheet at its smallest (480 × 320) when the recording fails, in each way that says the most:
// why it failed comes into sight above the buttons on its own, with the scroll bar shown, since the
// heading and the reading text above it are out of sight.
TEST_F(VoiceEnrollmentSheetTest, AtItsSmallestTheSheetShowsWhyItFailedAndThatItScrolls)
{
    for (const char* name : {"enrollment-failed", "enrollment-failed-file-retried-5", "enrollment-failed-models-retried-5"}) {
        SCOPED_TRACE(name);
        const std::optional<ScreenState> state = sheetState(QLatin1String(name));
        ASSERT_TRUE(state);
        KeepAlive caseAlive;
        QmlScene caseScene;
        ASSERT_TRUE(caseScene.load(state->qml, state->prepare(caseAlive))) << caseScene.warnings().join('\n').toStdString();
        QQuickWindow& sheet = *caseScene.window();
        sheet.resize(480, 320);
        caseScene.settle(60);
        ASSERT_EQ(sheet.size(), QSize(480, 320)) << "the sheet cannot be made as small as its smallest";
        state->act(caseScene, caseAlive);
        caseScene.settle(100);
        auto* enrollment = qobject_cast<VoiceEnrollmentModel*>(caseScene.find(QStringLiteral("enrollment")));
        ASSERT_NE(enrollment, nullptr);
        ASSERT_EQ(enrollment->state(), QStringLiteral("failed"));
        const auto named = [&](const char* objectName) { return qobject_cast<QQuickItem*>(caseScene.find(QLatin1String(objectName))); };
        for (const char* shown : {"enrollmentMessage", "enrollmentAction", "enrollmentSkip"}) {
            QQuickItem* found = named(shown);
            ASSERT_NE(found, nullptr) << shown;
            ASSERT_TRUE(found->isVisible()) << shown;
            EXPECT_EQ(notWhole(sheet, found), "") << shown;
        }
        EXPECT_FALSE(named("enrollmentMessage")->property("text").toString().isEmpty());
        QQuickItem* page = named("enrollmentPage");
        ASSERT_NE(page, nullptr);
        ASSERT_GT(page->property("contentHeight").toReal(), page->height()) << "the page does not scroll at this size";
        QQuickItem* bar = named("enrollmentPageScrollBar");
        ASSERT_NE(bar, nullptr);
        auto* handle = qvariant_cast<QQuickItem*>(bar->property("contentItem"));
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(bar->isVisible() && handle->isVisible() && handle->opacity() > 0.3 && handle->height() > 0)
            << "the scroll bar is not shown: opacity " << handle->opacity();
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            caseScene.grab().save(folder + QStringLiteral("/smallest-%1.png").arg(QLatin1String(name)));
        EXPECT_TRUE(caseScene.warnings().isEmpty()) << caseScene.warnings().join('\n').toStdString();
    }
}

// Sends a press and a release of `key` to `window` as the window system hands them over, the press
// stamped `stamp` and the release 80 ms later.
void pressKey(QQuickWindow* window, Qt::Key key, ulong stamp)
{
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    press.setTimestamp(stamp);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    release.setTimestamp(stamp + 80);
    QCoreApplication::sendEvent(window, &release);
}

// The recording's file cannot be made: the sheet says why in German, and each press on "Erneut
// versuchen", refused the same way at once, changes what the sheet shows: the count under the reason
// goes up by one.
TEST_F(VoiceEnrollmentSheetTest, EachRetryOfAFileThatCannotBeMadeChangesWhatTheSheetShows)
{
    const std::optional<ScreenState> state = sheetState(QStringLiteral("enrollment-failed-file"));
    ASSERT_TRUE(state);
    ASSERT_TRUE(show(*state)) << scene.warnings().join('\n').toStdString();
    QQuickWindow& sheet = *scene.window();
    VoiceEnrollmentModel* model = enrollment();
    QQuickItem* action = item(QStringLiteral("enrollmentAction"));
    QQuickItem* message = item(QStringLiteral("enrollmentMessage"));
    QQuickItem* note = item(QStringLiteral("enrollmentRetryNote"));
    ASSERT_TRUE(model && action && message && note);
    ASSERT_EQ(model->state().toStdString(), "failed");
    EXPECT_EQ(message->property("text").toString().toStdString(),
              VoiceEnrollmentService::fileRefusedMessage("/home/anna/.local/share/Parlora/voice-enrollment.wav",
                                                         std::error_code(EACCES, std::generic_category())));
    for (const char* english : {"Cannot", "Permission", "denied"})
        EXPECT_FALSE(message->property("text").toString().contains(QLatin1String(english))) << english;
    EXPECT_FALSE(note->isVisible());

    QImage before = scene.grab();
    for (int press = 1; press <= 5; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        app().screenOffset += VoiceEnrollmentModel::actionSettle;
        QTest::mouseClick(&sheet, Qt::LeftButton, Qt::NoModifier, action->mapToScene(action->boundingRect().center()).toPoint());
        EXPECT_TRUE(waitForEvents([&] { return model->state() == QStringLiteral("failed") && note->isVisible(); },
                                  std::chrono::seconds(20)));
        scene.settle(30);
        EXPECT_EQ(note->property("text").toString().toStdString(), VoiceEnrollmentModel::failedRetryNote(press).toStdString());
        EXPECT_EQ(notWhole(sheet, note), "");
        const QImage after = scene.grab();
        EXPECT_NE(after, before) << "the sheet shows the same as before the press";
        before = after;
    }
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// "Abbrechen" becomes "Erneut versuchen" in its place when the countdown ends: a press made less than
// half a second after that was aimed at "Abbrechen" and does nothing, counted from when the press was
// made (its event's stamp), however late the busy sheet got to it, and the sheet says so; one made
// later retries. So does a press held down across the change, and so do Space and Return on the
// button, which has the focus. The screens' clock stands still but where the test moves it.
TEST_F(VoiceEnrollmentSheetTest, APressRightAfterTheButtonChangedIsNotTakenForTheNewOne)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        // When the press was made, from the change, by its stamp; none: a stamp of another clock,
        // which counts as made when the sheet got to it.
        std::optional<milliseconds> madeAfter;
        // When the sheet got to it, from the change.
        milliseconds handledAfter;
        bool retries;
        // Pressed by this key in place of the pointer.
        Qt::Key key = Qt::Key_unknown;
    };
    const std::vector<Case> cases{
        {"at once", std::nullopt, milliseconds(0), false},
        {"0.4 s after", std::nullopt, milliseconds(400), false},
        {"0.6 s after", std::nullopt, milliseconds(600), true},
        {"made 0.3 s before, handled at once", milliseconds(-300), milliseconds(0), false},
        {"made 0.2 s after, handled 1.5 s after", milliseconds(200), milliseconds(1500), false},
        {"made 0.6 s after, handled 1.5 s after", milliseconds(600), milliseconds(1500), true},
        {"Space at once", std::nullopt, milliseconds(0), false, Qt::Key_Space},
        {"Space made 0.2 s after, handled 1.5 s after", milliseconds(200), milliseconds(1500), false, Qt::Key_Space},
        {"Space made 0.6 s after, handled 1.5 s after", milliseconds(600), milliseconds(1500), true, Qt::Key_Space},
        {"Return made 0.2 s after, handled 1.5 s after", milliseconds(200), milliseconds(1500), false, Qt::Key_Return},
        {"Return 0.6 s after", std::nullopt, milliseconds(600), true, Qt::Key_Return},
    };
    const std::optional<ScreenState> state = sheetState(QStringLiteral("enrollment-failed"));
    ASSERT_TRUE(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAlive caseAlive;
        QmlScene caseScene;
        ASSERT_TRUE(caseScene.load(state->qml, state->prepare(caseAlive)));
        FixtureApp& fixture = *static_cast<FixtureApp*>(caseAlive.front().get());
        auto* model = qobject_cast<VoiceEnrollmentModel*>(caseScene.find(QStringLiteral("enrollment")));
        auto* action = qobject_cast<QQuickItem*>(caseScene.find(QStringLiteral("enrollmentAction")));
        ASSERT_TRUE(model && action);
        // "Aufnehmen", shown since the sheet came up, counts at once.
        QTest::mouseClick(caseScene.window(), Qt::LeftButton, Qt::NoModifier, action->mapToScene(action->boundingRect().center()).toPoint());
        ASSERT_TRUE(waitForEvents([&] { return model->state() == QStringLiteral("failed"); }, std::chrono::seconds(20)));
        caseScene.settle(30);
        ASSERT_EQ(action->property("label").toString(), QStringLiteral("Erneut versuchen"));
        const auto changedAt = fixture.services().recordings().now();

        fixture.screenOffset += c.handledAfter;
        const QPointF at = action->mapToScene(action->boundingRect().center());
        const ulong stamp = c.madeAfter ? ulong(FixtureApp::inputStamp(changedAt + *c.madeAfter)) : 12345;
        if (c.key != Qt::Key_unknown) {
            ASSERT_TRUE(action->hasActiveFocus()) << "the button lost the keyboard's focus";
            pressKey(caseScene.window(), c.key, stamp);
        } else {
            qt_handleMouseEvent(caseScene.window(), at, caseScene.window()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                                QEvent::MouseButtonPress, Qt::NoModifier, stamp);
            qt_handleMouseEvent(caseScene.window(), at, caseScene.window()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                                QEvent::MouseButtonRelease, Qt::NoModifier, stamp + 80);
        }
        caseScene.settle(30);
        EXPECT_EQ(model->state().toStdString(), c.retries ? "recording" : "failed");
        // A press not taken says so in the sheet, whole; one taken leaves nothing to say.
        auto* note = qobject_cast<QQuickItem*>(caseScene.find(QStringLiteral("enrollmentRefusedPress")));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->isVisible(), !c.retries);
        if (!c.retries) {
            EXPECT_EQ(note->property("text").toString().toStdString(),
                      VoiceEnrollmentModel::refusedPressNote(QStringLiteral("Erneut versuchen")).toStdString());
            EXPECT_EQ(notWhole(*caseScene.window(), note), "");
        }
        EXPECT_TRUE(caseScene.warnings().isEmpty()) << caseScene.warnings().join('\n').toStdString();
        model->cancel();
        caseScene.settle(10);
    }
}

// "Aufnehmen" pressed twice in a row: the second press lands on "Abbrechen", which took its place, and
// does not end the recording the first one started. A press on "Abbrechen" once it has been in sight
// for a while ends it.
TEST_F(VoiceEnrollmentSheetTest, ASecondPressRightAfterTheStartDoesNotCancelTheRecording)
{
    const std::optional<ScreenState> state = sheetState(QStringLiteral("enrollment-recording"));
    ASSERT_TRUE(state);
    ASSERT_TRUE(scene.load(state->qml, state->prepare(keepAlive)));
    VoiceEnrollmentModel* model = enrollment();
    QQuickItem* action = item(QStringLiteral("enrollmentAction"));
    ASSERT_TRUE(model && action);
    const QPoint at = action->mapToScene(action->boundingRect().center()).toPoint();
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(model->state().toStdString(), "recording");
    EXPECT_EQ(action->property("label").toString(), QStringLiteral("Abbrechen"));
    app().screenOffset += std::chrono::milliseconds(200);
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, at);
    scene.settle(20);
    EXPECT_EQ(model->state().toStdString(), "recording");

    app().screenOffset += std::chrono::milliseconds(400);
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, at);
    scene.settle(20);
    EXPECT_EQ(model->state().toStdString(), "idle");
}

// The sheet from the keyboard: the main button has the focus when the sheet comes up, Tab and
// Shift+Tab go between it and "Überspringen", and the focus is drawn around the one that has it.
// Return and Space press the main button as a click does, half-second guard and all: "Aufnehmen"
// at once, "Abbrechen" once in sight for a while, and a second Space right after the cancel, which
// lands on the "Aufnehmen" that took its place, is refused and says so. Space and Return on
// "Überspringen" skip; Escape closes the sheet.
TEST_F(VoiceEnrollmentSheetTest, TheKeysReachAndPressEveryButtonAndTheFocusIsDrawn)
{
    const std::optional<ScreenState> state = sheetState(QStringLiteral("enrollment-recording"));
    ASSERT_TRUE(state);
    ASSERT_TRUE(scene.load(state->qml, state->prepare(keepAlive)));
    scene.settle(30);
    QQuickWindow* sheet = scene.window();
    VoiceEnrollmentModel* model = enrollment();
    ASSERT_NE(model, nullptr);
    const auto focused = [&](const QString& name) {
        QQuickItem* button = item(name);
        QQuickItem* ring = item(name + QStringLiteral("Focus"));
        return button && ring && button->hasActiveFocus() && ring->isVisible() && ring->width() > button->width();
    };
    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(sheet, k, modifiers);
        scene.settle(20);
    };
    const QString actionName = QStringLiteral("enrollmentAction"), skipName = QStringLiteral("enrollmentSkip");
    EXPECT_TRUE(focused(actionName)) << "the main button has no focus when the sheet comes up";
    EXPECT_FALSE(item(QStringLiteral("enrollmentSkipFocus"))->isVisible());

    struct Move {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const QString& to;
    };
    const Move moves[] = {{Qt::Key_Tab, Qt::NoModifier, skipName},
                          {Qt::Key_Tab, Qt::NoModifier, actionName},
                          {Qt::Key_Backtab, Qt::ShiftModifier, skipName},
                          {Qt::Key_Backtab, Qt::ShiftModifier, actionName}};
    for (const Move& move : moves) {
        key(move.key, move.modifiers);
        EXPECT_TRUE(focused(move.to)) << "after " << QKeySequence(move.key).toString().toStdString() << ": no focus drawn on "
                                      << move.to.toStdString();
        EXPECT_EQ(item(move.to == actionName ? QStringLiteral("enrollmentSkipFocus") : QStringLiteral("enrollmentActionFocus"))
                      ->isVisible(),
                  false);
    }

    key(Qt::Key_Return);
    EXPECT_EQ(model->state().toStdString(), "recording") << "Return does not press „Aufnehmen“";
    EXPECT_EQ(item(actionName)->property("label").toString(), QStringLiteral("Abbrechen"));
    app().screenOffset += VoiceEnrollmentModel::actionSettle;
    key(Qt::Key_Space);
    EXPECT_EQ(model->state().toStdString(), "idle") << "Space does not press „Abbrechen“";
    EXPECT_FALSE(item(QStringLiteral("enrollmentRefusedPress"))->isVisible());
    key(Qt::Key_Space);
    EXPECT_EQ(model->state().toStdString(), "idle") << "a Space right after the cancel started a recording";
    QQuickItem* note = item(QStringLiteral("enrollmentRefusedPress"));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->property("text").toString(), VoiceEnrollmentModel::refusedPressNote(QStringLiteral("Aufnehmen")));
    EXPECT_EQ(notWhole(*sheet, note), "");
    app().screenOffset += VoiceEnrollmentModel::actionSettle;
    key(Qt::Key_Enter);
    EXPECT_EQ(model->state().toStdString(), "recording");
    EXPECT_FALSE(note->isVisible()) << "the note outlived the press that was taken";
    EXPECT_TRUE(focused(actionName));

    QSignalSpy skipped(sheet, SIGNAL(skipped()));
    key(Qt::Key_Tab);
    ASSERT_TRUE(focused(skipName));
    key(Qt::Key_Space);
    EXPECT_EQ(skipped.count(), 1) << "Space does not press „Überspringen“";
    key(Qt::Key_Return);
    EXPECT_EQ(skipped.count(), 2) << "Return does not press „Überspringen“";

    ASSERT_TRUE(sheet->isVisible());
    key(Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible()) << "Escape does not close the sheet";
    model->cancel();
}

} // namespace
} // namespace parlora::ui
