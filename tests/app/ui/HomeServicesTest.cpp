#include <QDateTime>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/AppServices.h"
#include "app/model/MeetingStorage.h"
#include "app/services/speech/LoadStatus.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using namespace std::chrono_literals;
using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The main window as the program wires it: the root's calendar and a status monitor per home screen.
const QString servicesScene = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1200; height: 1400
    RootView {
        objectName: "root"
        anchors.fill: parent
        viewModel: window.viewModel
        services: window.services
        calendar: window.services.calendar
        statusFactory: function() { return window.services.makeSystemStatus() }
    }
}
)");

std::string stamp(Date date) {
    return QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(date), Qt::UTC)
        .toString("yyyyMMdd'T'HHmmss'Z'")
        .toStdString();
}

// The home screen over the real calendar service (an .ics file in the data folder) and the real
// status monitor against the fake language-model server going up and down.
TEST(HomeServices, CalendarSectionsAndStatusBubblesFromTheRealServices) {
    testsupport::FakeOllamaServer server;
    const int port = server.start();
    if (port < 0) FAIL() << "cannot bind a loopback port for the fake server";
    FixtureApp app(UiFixtures::meetings(), server.baseUrl());

    const auto folder = app.services().storage().baseDirectory() / "calendars";
    std::filesystem::create_directories(folder);
    testsupport::writeFile(folder / "arbeit.ics",
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nX-WR-CALNAME:Arbeit\r\n"
                           "BEGIN:VEVENT\r\nUID:review\r\nSUMMARY:Design-Review\r\nDTSTART:" +
                               stamp(UiFixtures::now() - 10min) + "\r\nDTEND:" + stamp(UiFixtures::now() + 50min) +
                               "\r\nATTENDEE;CN=Anna:mailto:anna@example.org\r\nATTENDEE:mailto:ben@example.org\r\n"
                               "LOCATION:https://teams.microsoft.com/l/meetup-join/42\r\nEND:VEVENT\r\n"
                               "BEGIN:VEVENT\r\nUID:planning\r\nSUMMARY:Sprint-Planung\r\nDTSTART:" +
                               stamp(UiFixtures::now() + 24h) + "\r\nDTEND:" + stamp(UiFixtures::now() + 25h) +
                               "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // The calendars are read off the UI thread: the lists are in once the refresh says so.
    int refreshed = 0;
    QObject::connect(&app.services().calendar(), &CalendarService::eventsRefreshed, [&] { ++refreshed; });
    app.services().calendar().requestAccess();
    ASSERT_TRUE(testsupport::waitForEvents([&] { return refreshed > 0; }));

    QmlScene scene;
    ASSERT_TRUE(scene.load(servicesScene, app.rootProperties())) << scene.warnings().join('\n').toStdString();
    scene.settle(30);
    auto* today = qobject_cast<QQuickItem*>(scene.find("todaySection"));
    auto* tomorrow = qobject_cast<QQuickItem*>(scene.find("tomorrowSection"));
    ASSERT_TRUE(today && tomorrow);
    EXPECT_TRUE(today->isVisible());
    EXPECT_EQ(today->property("count").toInt(), 1);
    EXPECT_TRUE(tomorrow->isVisible());
    EXPECT_EQ(tomorrow->property("count").toInt(), 1);

    QObject* bubble = scene.find("ollamaBubble");
    ASSERT_NE(bubble, nullptr);
    const auto subtitle = [&] { return bubble->property("subtitle").toString(); };
    const auto shows = [&](const QString& text) {
        return testsupport::waitForEvents([&] { return subtitle() == text; }, 8s);
    };
    EXPECT_TRUE(shows("Verbunden · klicke zum Vorladen")) << subtitle().toStdString();
    testsupport::FakeOllamaScript loaded;
    loaded.loaded = {"llama3.2:3b"};
    server.setScript(loaded);
    EXPECT_TRUE(shows("llama3.2:3b · im VRAM")) << subtitle().toStdString();
    server.stop();
    EXPECT_TRUE(shows("Daemon nicht erreichbar")) << subtitle().toStdString();
    testsupport::FakeOllamaServer again(loaded);
    if (again.start(port) < 0) FAIL() << "the fake server cannot listen on port " << port << " again: it was taken in between";
    EXPECT_TRUE(shows("llama3.2:3b · im VRAM")) << subtitle().toStdString();
    // The speech model cannot load in the fixtures (no model, no network): its bubble says so.
    EXPECT_EQ(scene.find("transcriptionBubble")->property("state_").toString(), "off");
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// No model and no network: the home screen's warm-up fails, and so does a click on the bubble; both
// times the bubble says that Base could not be loaded, why, and the command that puts it in place.
TEST(HomeServices, ASpeechModelThatCannotLoadSaysWhyAndAClickTriesAgain) {
    FixtureApp app(UiFixtures::meetings());
    int loadsBegun = 0;
    QObject::connect(&app.services().loadStatus(), &LoadStatus::loadingModelChanged, [&] {
        if (app.services().loadStatus().loadingModel()) ++loadsBegun;
    });
    QmlScene scene;
    ASSERT_TRUE(scene.load(servicesScene, app.rootProperties())) << scene.warnings().join('\n').toStdString();
    auto* bubble = qobject_cast<QQuickItem*>(scene.find("transcriptionBubble"));
    ASSERT_NE(bubble, nullptr);
    const auto state = [&] { return bubble->property("state_").toString(); };
    ASSERT_TRUE(testsupport::waitForEvents([&] { return state() == "off"; }, 10s)) << state().toStdString();
    EXPECT_EQ(loadsBegun, 1);

    const std::string folder = app.services().transcription().modelCacheURL("openai_whisper-base").string();
    const auto showsTheFailure = [&] {
        EXPECT_EQ(bubble->property("subtitle").toString(), "Base nicht geladen · klicke erneut");
        auto* detail = qobject_cast<QQuickItem*>(scene.find("transcriptionBubble-detail"));
        ASSERT_NE(detail, nullptr);
        EXPECT_TRUE(detail->isVisible());
        const std::string text = detail->property("text").toString().toStdString();
        EXPECT_TRUE(text.starts_with("Sprachmodell „Base“ konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n"))
            << text;
        EXPECT_TRUE(text.ends_with("\nconvert-whisper ~/whisper-base " + folder)) << text;
        EXPECT_GT(detail->height(), 20) << "wrapped over several lines";
    };
    showsTheFailure();

    // A click on the badge (the text beside it is for selecting) loads again.
    const QPointF badge = bubble->mapToScene(QPointF(16 + 18, bubble->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, badge.toPoint());
    ASSERT_TRUE(testsupport::waitForEvents([&] { return loadsBegun == 2 && state() == "off"; }, 10s))
        << loadsBegun << " " << state().toStdString();
    showsTheFailure();
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

} // namespace
} // namespace parlora::ui
