/*
 * Loads the home screen into real QML windows over fixture data, then reads item properties by
 * object name and sends mouse clicks to check what the user would see. The tests of the shared
 * fixture class run without a status monitor, so their bubbles stay in the initial states while
 * calendar and installer are set by hand. The other tests load the home view with its own monitor:
 * a changed setting or a fake server starting or stopping reaches the bubbles only after a later
 * check, so they wait for a text instead of reading it once. Objects handed to a window are
 * borrowed and must outlive it, and each test ends by checking the collected QML warnings.
 */
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/SystemStatus.h"
#include "app/ui/main/Sections.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/FixtureObjects.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "tests/support/HeldThreadPool.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::FixtureCalendar;
using screens::FixtureInstaller;
using screens::QmlScene;
using screens::UiFixtures;

// The properties are required, so the window cannot be created unless the map given to load()
// holds a value for each. No status factory is passed to the root here, which is what leaves the
// bubbles without a monitor.
const QString homeScene = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    required property var calendar
    required property var installer
    width: 1200; height: 1400
    RootView { objectName: "root"; anchors.fill: parent; viewModel: window.viewModel; services: window.services
               calendar: window.calendar; installer: window.installer }
}
)");

// The home screen in the main window over the fixtures, a calendar of a typical day and an
// installer half-way through its download.
class HomeViewTest : public ::testing::Test {
protected:
    // The installer gets its state before the scene loads, so the first evaluation of the bindings
    // already sees it and no signal is needed. A failed load is fatal here, and GoogleTest then
    // skips the test body, so the tests may use root without checking it.
    void SetUp() override
    {
        installer.phaseKind = 1;
        // 0.425 is 42.5 percent, and the banner is expected to read "42 %": rounding half up would
        // give 43 and fail the statistics test.
        installer.progress = 0.425;
        QVariantMap properties = app.rootProperties();
        // Both objects are passed as plain QObject pointers, the form QML can hold in a var
        // property. The unique_ptr keeps ownership of the calendar.
        properties.insert("calendar", QVariant::fromValue<QObject*>(calendar.get()));
        properties.insert("installer", QVariant::fromValue<QObject*>(&installer));
        ASSERT_TRUE(scene.load(homeScene, properties)) << scene.warnings().join('\n').toStdString();
        root = scene.find("root");
    }
    // Runs after each test of this class, so a binding error anywhere in the scene fails a test
    // whose own checks passed. A test that expects warnings has to clear them before it ends.
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    // Dereferences the result of find() unchecked, so the name must exist in the scene. item()
    // below gives null instead for a missing object or one that is not a visual item, which
    // click() then reports.
    QString text(const QString& name) { return scene.find(name)->property("text").toString(); }
    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Clicks the middle of an item with a real mouse event, so whatever lies on top at that point
    // gets the click. The null check leaves only this helper: the test records the failure and
    // runs on.
    void click(QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        // Scroll the home screen until the target is in the window.
        QObject* flick = scene.find("homeScroll");
        const double sceneY = target->mapToScene(QPointF(0, 0)).y();
        // Scrolls only when the bottom edge lies below the window; an item scrolled out above the
        // top is not brought back.
        if (sceneY + target->height() > scene.window()->height()) {
            // Moves the content so that the item's top ends up at y = 100. An item at y = 1500 in
            // the 1400 high window, with contentY 0, gives a contentY of 1400, and 1500 - 1400 =
            // 100.
            flick->setProperty("contentY", flick->property("contentY").toDouble() + sceneY - 100);
            scene.settle(20);
        }
        // Mapped only now, because a scroll above has moved the item and the earlier position
        // would miss it.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    int section() { return root->property("section").toInt(); }

    // Declaration order matters: members are destroyed in reverse, so the scene goes first, while
    // the installer, calendar and app its bindings point to still exist. Moving scene above them
    // would leave the window with dangling objects during teardown.
    FixtureApp app{UiFixtures::meetings()};
    std::unique_ptr<FixtureCalendar> calendar = FixtureCalendar::typicalDay();
    FixtureInstaller installer;
    QmlScene scene;
    // Borrowed from the scene and valid only as long as it is; null until SetUp() has loaded the
    // window.
    QObject* root = nullptr;
};

TEST_F(HomeViewTest, StatisticsBannerAndBubblesFromTheFixtures)
{
    EXPECT_EQ(scene.find("statMeetings")->property("value").toString(), "5");
    // 7695 / 3600 = 2.14 hours, shown with one decimal as 2,1. The total adds the older meeting:
    // 7695 + 1805 = 9500 s, or 2.64 hours, shown as 2,6.
    EXPECT_EQ(scene.find("statWeek")->property("value").toString(), "2,1");  // 7695 s within the week, German
    EXPECT_EQ(scene.find("statTotal")->property("value").toString(), "2,6"); // and 1805 s ten days ago
    EXPECT_EQ(text("installPercent"), "42 %");
    installer.phaseKind = 3; // finished: the banner takes no room
    // Assigning the field notifies nobody; the signal is what makes the bindings read the phase
    // again.
    emit installer.phaseChanged();
    scene.settle(20);
    EXPECT_FALSE(item("installBanner")->isVisible());
    // Checked apart from visibility, since a hidden item can still report an implicit height and
    // leave a gap in a layout.
    EXPECT_EQ(item("installBanner")->implicitHeight(), 0);
    // Without a status monitor the bubbles show the monitor's initial states.
    EXPECT_EQ(scene.find("transcriptionBubble")->property("subtitle").toString(), "Base · klicke zum Laden");
    EXPECT_EQ(scene.find("ollamaBubble")->property("subtitle").toString(), "Daemon nicht erreichbar");
}

// The home screen as the program shows it: with its own status monitor, over a root whose local
// server address answers nothing.
const QString monitoredWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    required property var installer
    width: 1200; height: 1400
    HomeView { objectName: "home"; anchors.fill: parent; viewModel: window.viewModel; services: window.services
               installer: window.installer; status: window.services.makeSystemStatus() }
}
)");

// Walks one live window through remote, local, remote again, remote stopped, Azure and back to
// local, switching by writing the defaults. Each stage starts from the state the one before left,
// so the stages cannot be reordered on their own.
TEST(HomeViewBackEndTest, HomeFollowsTheChosenBackEnd)
{
    testsupport::FakeOllamaScript script;
    script.loaded = {"qwen2.5:7b"};
    testsupport::FakeOllamaServer remote(script);
    ASSERT_GT(remote.start(), 0) << "no free port on 127.0.0.1";
    FixtureApp app(UiFixtures::meetings(), "http://127.0.0.1:9");
    platform::UserDefaults& defaults = app.services().defaults();
    // Set before the scene loads, so the home screen starts out on the remote server and the later
    // check that no local server process exists covers its whole start.
    defaults.set("llmBackend", std::string("remoteOllama"));
    defaults.set("remoteOllamaURL", remote.baseUrl());
    // An earlier local installation failed: nothing of it belongs on a home that uses a remote server.
    FixtureInstaller installer;
    installer.phaseKind = 4;
    installer.message = "Der Download ist fehlgeschlagen.";
    QmlScene scene;
    QVariantMap properties = app.rootProperties();
    properties.insert("installer", QVariant::fromValue<QObject*>(&installer));
    ASSERT_TRUE(scene.load(monitoredWindow, properties)) << scene.warnings().join('\n').toStdString();
    // A missing object yields "<missing>" rather than a crash, so a wait on it times out and the
    // failure message shows why.
    const auto text = [&](const char* name, const char* property = "text") {
        QObject* object = scene.find(QString::fromLatin1(name));
        return object ? object->property(property).toString() : QStringLiteral("<missing>");
    };
    const QString host = QString::fromStdString(remote.baseUrl()).mid(7); // without "http://"

    ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "qwen2.5:7b · im VRAM"; }, 5000))
        << text("ollamaBubble", "subtitle").toStdString();
    EXPECT_EQ(text("ollamaBubble", "title"), "Ollama remote (LLM)");
    EXPECT_FALSE(qobject_cast<QQuickItem*>(scene.find("installBanner"))->isVisible());
    EXPECT_EQ(text("homeSubtitle"), "Aufnahme starten oder Audio-/Video-Dateien importieren — Audio bleibt auf deinem "
                                    "Rechner, Text für die KI geht an Ollama auf " + host + ".");
    EXPECT_EQ(text("privacyCard", "title"), "Deine Daten");
    EXPECT_TRUE(text("privacyCard", "detail").contains(host));
    // Nothing was asked of a local server.
    EXPECT_EQ(app.services().ollama().serverProcess(), nullptr);

    // A check of the remote server asked before a switch to the local back end and answered after
    // it: the answer is about a server no longer chosen, never shown under the local title.
    auto* status = qobject_cast<SystemStatus*>(qvariant_cast<QObject*>(scene.find("home")->property("status")));
    ASSERT_NE(status, nullptr);
    bool landed = false;
    QString titleThen, subtitleThen;
    {
        // Keeps the worker threads busy until the end of this block, so the check requested here
        // cannot run before the setting has changed. The callback fires after the block, which is
        // why the variables it captures by reference are declared outside.
        testsupport::HeldThreadPool held(app.services().workers());
        status->refreshStatus([&] {
            // Title and subtitle are copied at the moment the answer lands. Read later, they could
            // already come from the next check and hide a remote answer shown for an instant under
            // the local title.
            landed = true;
            titleThen = text("ollamaBubble", "title");
            subtitleThen = text("ollamaBubble", "subtitle");
        });
        defaults.set("llmBackend", std::string("localOllama"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return landed; }, 10000));
    EXPECT_EQ(titleThen.toStdString(), "Ollama (LLM)");
    // Two texts are valid: the local check may still be under way or may already have failed. The
    // remote model's name would mean the late answer got through.
    EXPECT_TRUE(subtitleThen == "Verbinde…" || subtitleThen == "Daemon nicht erreichbar") << subtitleThen.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "Daemon nicht erreichbar"; }, 5000))
        << text("ollamaBubble", "subtitle").toStdString();
    defaults.set("llmBackend", std::string("remoteOllama"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "qwen2.5:7b · im VRAM"; }, 5000))
        << text("ollamaBubble", "subtitle").toStdString();

    // The remote server goes away: it says so, in its own words.
    remote.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "Server nicht erreichbar"; }, 5000))
        << text("ollamaBubble", "subtitle").toStdString();

    // Azure OpenAI, set up: no server at all.
    defaults.set("azureEndpoint", std::string("https://firma.openai.azure.com"));
    // The Azure values are written before the back end is switched, so the switch finds a complete
    // set-up and the bubble can go straight to "eingerichtet".
    defaults.set("azureDeployment", std::string("gpt-4o"));
    defaults.set("azureAPIKey", std::string("geheim"));
    defaults.set("llmBackend", std::string("azureOpenAI"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "gpt-4o · eingerichtet"; }, 5000))
        << text("ollamaBubble", "subtitle").toStdString();
    EXPECT_EQ(text("ollamaBubble", "title"), "Azure OpenAI (LLM)");
    EXPECT_TRUE(text("homeSubtitle").endsWith("geht an Azure OpenAI (firma.openai.azure.com)."));
    EXPECT_FALSE(qobject_cast<QQuickItem*>(scene.find("installBanner"))->isVisible());

    // Back to the local server: its claims, its installer and its daemon return.
    defaults.set("llmBackend", std::string("localOllama"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "Daemon nicht erreichbar"; }, 5000))
        << text("ollamaBubble", "subtitle").toStdString();
    EXPECT_EQ(text("ollamaBubble", "title"), "Ollama (LLM)");
    EXPECT_EQ(text("homeSubtitle"), "Aufnahme starten oder Audio-/Video-Dateien importieren — alles 100% lokal auf deinem Rechner.");
    EXPECT_EQ(text("privacyCard", "title"), "Volle Privatsphäre");
    // The fixture installer has stayed in its failed phase throughout; only the chosen back end
    // hid the banner, so it returns without any signal from the installer.
    EXPECT_TRUE(qobject_cast<QQuickItem*>(scene.find("installBanner"))->isVisible());
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// A failed install of the local server says why in German; the failing step's own words come only
// with "Details". Once a server answers at the local address the failure is gone from home.
TEST(HomeViewInstallTest, AFailedInstallSaysWhyAndGoesWhenAServerAnswers)
{
    // Started and stopped only to obtain an address with a free port. The app is built with that
    // address while nothing listens there, and a second server takes the same port further down.
    testsupport::FakeOllamaServer local;
    ASSERT_GT(local.start(), 0) << "no free port on 127.0.0.1";
    const std::string address = local.baseUrl();
    local.stop(); // nothing answers yet
    FixtureApp app(UiFixtures::meetings(), address);
    FixtureInstaller installer;
    installer.phaseKind = 4;
    installer.message = "Could not resolve host: ollama.com";
    installer.reason = "Keine Verbindung zum Download-Server — bist du online?";
    QmlScene scene;
    QVariantMap properties = app.rootProperties();
    properties.insert("installer", QVariant::fromValue<QObject*>(&installer));
    ASSERT_TRUE(scene.load(monitoredWindow, properties)) << scene.warnings().join('\n').toStdString();
    const auto item = [&](const char* name) { return qobject_cast<QQuickItem*>(scene.find(QString::fromLatin1(name))); };
    // Unlike the fixture's click(), this does not scroll, so the target must already lie within
    // the window.
    const auto clickOn = [&](QQuickItem* target) {
        ASSERT_NE(target, nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(20);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return scene.find("ollamaBubble")->property("subtitle").toString()
                                                == "Daemon nicht erreichbar"; }, 10000));
    ASSERT_TRUE(item("installBanner")->isVisible());
    EXPECT_EQ(item("installReason")->property("text").toString(), QString::fromUtf8(installer.reason.toUtf8()));
    EXPECT_FALSE(item("installDetail")->isVisible());
    EXPECT_EQ(item("installDetailsToggle")->property("text").toString(), "Details");
    clickOn(item("installDetailsToggle"));
    ASSERT_TRUE(item("installDetail")->isVisible());
    EXPECT_EQ(item("installDetail")->property("text").toString(), "Could not resolve host: ollama.com");
    clickOn(item("installDetailsToggle"));
    EXPECT_FALSE(item("installDetail")->isVisible());

    // A server starts answering at the local address (started by hand, or by another program).
    testsupport::FakeOllamaServer answering;
    ASSERT_GT(answering.start(local.port()), 0) << "the port was taken meanwhile";
    // The installer still reports its failed phase; the banner goes because the status monitor
    // finds a server at the address. That server has no model loaded, hence "Verbunden" and the
    // offer to preload below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !item("installBanner")->isVisible(); }, 10000))
        << scene.find("ollamaBubble")->property("subtitle").toString().toStdString();
    EXPECT_EQ(scene.find("ollamaBubble")->property("subtitle").toString(), "Verbunden · klicke zum Vorladen");
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The local server's address cannot be used: the language-model bubble says so and names the address
// and what is wrong with it; no install is shown as failed, since none was tried.
TEST(HomeViewAddressTest, AnUnusableLocalAddressIsNamedInTheLanguageModelBubble)
{
    // A working server whose address the options callback replaces with an unusable one. It exists
    // to be left alone: a fallback to it would show up in its request list at the end.
    testsupport::FakeOllamaServer local;
    ASSERT_GT(local.start(), 0) << "no free port on 127.0.0.1";
    // One address is malformed, the other 10006 characters long, which tests that the message is
    // shortened. The app is built anew for each, since the address goes in through its start
    // options.
    for (const std::string& address : {std::string("htp:/127.0.0.1::11476x"), std::string(10000, 'h') + ":11434"}) {
        SCOPED_TRACE(address.substr(0, 40));
        FixtureApp app(UiFixtures::meetings(), local.baseUrl(), false,
                       [&](AppServices::Options& options) { options.ollama.useServerAddress(address); });
        ASSERT_TRUE(app.services().ollama().options().addressFault);
        const QString fault = QString::fromStdString(app.services().ollama().options().addressFault->what());
        QmlScene scene;
        QVariantMap properties = app.rootProperties();
        // The real installer rather than the fixture, so the idle phase checked below shows that
        // no installation was begun.
        properties.insert("installer", QVariant::fromValue<QObject*>(&app.services().installer()));
        ASSERT_TRUE(scene.load(monitoredWindow, properties)) << scene.warnings().join('\n').toStdString();
        const auto text = [&](const char* name, const char* property = "text") {
            QObject* object = scene.find(QString::fromLatin1(name));
            return object ? object->property(property).toString() : QStringLiteral("<missing>");
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return text("ollamaBubble", "subtitle") == "Adresse nicht nutzbar"; }, 5000))
            << text("ollamaBubble", "subtitle").toStdString();
        EXPECT_EQ(text("ollamaBubble", "title"), "Ollama (LLM)");
        EXPECT_EQ(text("ollamaBubble", "detail"), fault);
        auto* detail = qobject_cast<QQuickItem*>(scene.find("ollamaBubble-detail"));
        ASSERT_NE(detail, nullptr);
        EXPECT_TRUE(detail->isVisible());
        EXPECT_EQ(detail->property("text").toString(), fault);
        // Named shortened: the whole message fits in a few lines of the bubble.
        EXPECT_LT(fault.size(), 320) << fault.toStdString();
        EXPECT_LT(detail->height(), 120) << "the bubble does not grow with the address";
        EXPECT_FALSE(qobject_cast<QQuickItem*>(scene.find("installBanner"))->isVisible());
        EXPECT_EQ(app.services().installer().phaseKind(), OllamaInstaller::PhaseKind::idle);
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }
    EXPECT_TRUE(local.requests().empty()) << "no server was asked in place of the one meant";
}

TEST_F(HomeViewTest, OffLanguageModelBubbleOpensTheSettings)
{
    click(item("ollamaBubble"));
    EXPECT_EQ(section(), Sections::Settings);
}

TEST_F(HomeViewTest, RecentMeetingOpensItInTheMeetingsSection)
{
    click(item("recentMeeting-2"));
    EXPECT_EQ(section(), Sections::Meetings);
    // Rows count from zero in the order of meetings(), so "recentMeeting-2" is the third meeting.
    EXPECT_EQ(app.viewModel().selectedMeetingID(), app.viewModel().meetings()[2].id);
}

TEST_F(HomeViewTest, RunningEventRecordsUnderItsTitle)
{
    // The review runs at the fixture clock: its button reads "Jetzt aufnehmen".
    QQuickItem* today = item("todaySection");
    ASSERT_NE(today, nullptr);
    std::vector<QQuickItem*> buttons;
    // The record buttons share one object name, so the item tree is walked to gather them all.
    // Parents come before children and siblings in child order, which makes buttons[1] the second
    // event, the one running now. A std::function is used because the lambda calls itself.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* i) {
        if (i->objectName() == "eventRecordButton")
            buttons.push_back(i);
        for (QQuickItem* c : i->childItems())
            collect(c);
    };
    collect(today);
    ASSERT_EQ(buttons.size(), 3u);
    click(buttons[1]);
    EXPECT_EQ(section(), Sections::Meetings);
    scene.settle(50);
    EXPECT_TRUE(app.viewModel().isRecording());
    EXPECT_EQ(app.viewModel().meetings()[0].title, "Design-Review Onboarding");
    EXPECT_FALSE(app.viewModel().pendingDisclosure()); // a titled start never asks
    // Ends the recording before the fixture is torn down. The warnings gathered until then are
    // dropped, so TearDown() judges only what comes after.
    app.viewModel().stopRecording();
    scene.settle(50);
    scene.clearWarnings();
}

// One event is "1 Termin": the typical day has three today and one tomorrow.
TEST_F(HomeViewTest, SectionsCountTheirEventsInSingularAndPlural)
{
    for (const auto& [name, expected] : {std::pair{"sectionCount-Heute", "3 Termine"}, std::pair{"sectionCount-Morgen", "1 Termin"}}) {
        QObject* count = scene.find(QString::fromUtf8(name));
        ASSERT_NE(count, nullptr) << name;
        EXPECT_EQ(count->property("text").toString().toStdString(), expected) << name;
    }
}

TEST_F(HomeViewTest, SectionFoldingIsStored)
{
    EXPECT_EQ(scene.find("todaySection")->property("expanded").toBool(), true);
    EXPECT_EQ(scene.find("tomorrowSection")->property("expanded").toBool(), false);
    click(item("sectionHeader-Heute"));
    EXPECT_EQ(scene.find("todaySection")->property("expanded").toBool(), false);
    // Compared as an optional, so a key that was never written fails the test just as a stored
    // true would.
    EXPECT_EQ(app.services().defaults().boolean("homeSection.today"), std::optional<bool>(false));
}

} // namespace
} // namespace parlora::ui
