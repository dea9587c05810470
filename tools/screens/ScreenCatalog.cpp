/*
 * Builds the list of screen states that can be loaded into a QmlScene. A state joins a name, the
 * QML of a window, a function that makes the window's properties, and an optional act that drives
 * the loaded window to what is to be seen. The properties function puts the objects behind the
 * window into `keepAlive`, and the act finds them there by position: the fixture root first, then
 * a second view model or the program object where there is one. The fixture roots are made when a
 * state's function runs, not while the list is built. A step that does not come about is mostly
 * reported with qWarning, and the act goes on.
 */
#include "tools/screens/ScreenCatalog.h"

#include <QQuickItem>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <utility>

#include "app/ui/kit/Symbol.h"
#include "tools/screens/DetailScreens.h"
#include "tools/screens/SettingsScreens.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/FixtureObjects.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/shell/RecordingRegistry.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/PromptTemplate.h"
#include "app/shell/AppServices.h"
#include "app/services/recording/AudioCaptureService.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora::screens {
namespace {

// Creating the window fails when a required property gets no value, so a state over this QML needs
// all four in its map; homeProperties puts them there. The height lets much more of the home page
// into one picture than the 760 of `mainWindow`.
const QString homeWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    required property var calendar
    required property var installer
    width: 1200; height: 1320
    color: Theme.windowBackground
    RootView { anchors.fill: parent; viewModel: window.viewModel; services: window.services; calendar: window.calendar; installer: window.installer }
}
)");

// The home screen with a live status monitor, as the program shows it.
const QString monitoredHomeWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    required property var calendar
    required property var installer
    width: 1200; height: 1320
    color: Theme.windowBackground
    RootView {
        anchors.fill: parent; viewModel: window.viewModel; services: window.services; calendar: window.calendar; installer: window.installer
        statusFactory: function() { return window.services.makeSystemStatus() }
    }
}
)");

// Asks for just the two properties that rootProperties() delivers, so it goes with withMeetings,
// whileTrayRecords and the like. A state that needs the calendar or the installer has to use one
// of the home windows above.
const QString mainWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1200; height: 760
    color: Theme.windowBackground
    RootView { anchors.fill: parent; viewModel: window.viewModel; services: window.services }
}
)");

// The window takes its size from the panel, not the other way round: its height follows the
// panel's implicit height, so a picture holds the panel without empty space below, whatever the
// panel shows at the time.
const QString trayWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: panel.width; height: panel.implicitHeight
    color: Theme.windowBackground
    MenuBarView { id: panel; viewModel: window.viewModel; services: window.services }
}
)");

// The tray panel over its own view model of the fixture root (kept second in `keepAlive`).
std::function<QVariantMap(std::vector<std::shared_ptr<void>>&)> trayOver(std::vector<Meeting> meetings)
{
    // The meetings are captured by value, since the function runs long after trayOver has
    // returned. Each run builds a root of its own, so a recording started in one state leaves no
    // trace in another.
    return [meetings](std::vector<std::shared_ptr<void>>& keepAlive) {
        auto app = std::make_shared<FixtureApp>(meetings);
        keepAlive.push_back(app);
        // The unique_ptr becomes a shared_ptr of the view model's own type before it goes into the
        // vector of shared_ptr<void>: that keeps the right deleter, and lets an act cast
        // keepAlive[1] back to MeetingListViewModel.
        std::shared_ptr<MeetingListViewModel> panelModel = app->makeViewModel();
        keepAlive.push_back(panelModel);
        QVariantMap properties = app->rootProperties();
        // Replaces the entry that rootProperties() made for the fixture's own view model. That one
        // lives on in the root as the main window's, so a state can record with it while the panel
        // looks on through its own.
        properties.insert("viewModel", QVariant::fromValue<QObject*>(panelModel.get()));
        return properties;
    };
}

// The main window over the fixture meetings (or none).
std::function<QVariantMap(std::vector<std::shared_ptr<void>>&)> withMeetings(std::vector<Meeting> meetings)
{
    // Runs anew for each showing of a state, over its own copy of the meetings. The root goes in
    // first because fixtureOf takes the front entry; withTemplates calls this function and relies
    // on that as well.
    return [meetings](std::vector<std::shared_ptr<void>>& keepAlive) {
        auto app = std::make_shared<FixtureApp>(meetings);
        keepAlive.push_back(app);
        return app->rootProperties();
    };
}

// The home window's properties over the root with the calendar and installer it shows; both are kept.
QVariantMap homeProperties(FixtureApp& app, std::shared_ptr<FixtureCalendar> calendar,
                           std::shared_ptr<FixtureInstaller> installer, std::vector<std::shared_ptr<void>>& keepAlive)
{
    // The map holds bare QObject pointers and owns nothing, so both objects have to be in
    // `keepAlive` for as long as the window's bindings read them. The caller puts the root in
    // before calling, which keeps the root at the front.
    keepAlive.push_back(calendar);
    keepAlive.push_back(installer);
    QVariantMap properties = app.rootProperties();
    properties.insert("calendar", QVariant::fromValue<QObject*>(calendar.get()));
    properties.insert("installer", QVariant::fromValue<QObject*>(installer.get()));
    return properties;
}

// The view model as the window holds it, for setting a property by name without going through
// `keepAlive`. Null when the window has no such property or it holds no object.
QObject* viewModelOf(QmlScene& scene)
{
    return qvariant_cast<QObject*>(scene.window()->property("viewModel"));
}

// Presses the middle of the item with a real mouse event: an item 200 by 40 whose corner lies at
// (20, 100) in the window is hit at (120, 120). The page is not scrolled, so the item has to lie
// within the window already. A name that is not found, or belongs to something other than an item,
// does nothing and gives no message; the picture then shows the state before the click.
void click(QmlScene& scene, const QString& objectName)
{
    auto* item = qobject_cast<QQuickItem*>(scene.find(objectName));
    if (!item)
        return;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    scene.settle(30);
}

using Act = std::function<void(QmlScene&, std::vector<std::shared_ptr<void>>&)>;

// Gives back an act and does nothing by itself: the act clicks the entry "sidebar-" plus the given
// name and then runs `then`, if there is one. The click settles before `then` starts, so `then`
// can look up what the section has built.
Act openSection(const QString& sidebarEntry, Act then = {})
{
    return [sidebarEntry, then](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
        click(scene, QStringLiteral("sidebar-") + sidebarEntry);
        if (then)
            then(scene, keepAlive);
    };
}

// The front entry must be a FixtureApp: the cast from void checks nothing, and an empty vector has
// no front. Any properties function whose act comes through here therefore has to add the root
// before anything else.
FixtureApp& fixtureOf(std::vector<std::shared_ptr<void>>& keepAlive)
{
    return *static_cast<FixtureApp*>(keepAlive.front().get());
}

// The window's recording was stopped elsewhere a moment ago, and then `button`, which offered its
// stop, was pressed: it starts nothing and says why.
Act pressedRightAfterAStop(const QString& button)
{
    // Starts a recording with the window's view model, ends it through the registry as another
    // window would, and then presses the button. The 100 ms of settling do not count as time
    // passed, because the screens' clock stands still unless `screenOffset` is moved: the press
    // comes right after the stop even on a slow machine.
    return [button](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
        FixtureApp& app = fixtureOf(keepAlive);
        // With the disclosure reminder off, no reminder can take the place of what the state is
        // about, the refusal after the press.
        app.services().defaults().set("disableDisclosureReminder", true);
        app.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
        scene.settle(100);
        app.services().recordings().stopRecording();
        scene.settle(100);
        click(scene, button);
    };
}

// Null when nothing has the name, and also when it belongs to an object that is not an item, such
// as the window. Callers test the result before they measure or turn it.
QQuickItem* named(QmlScene& scene, const char* name)
{
    return qobject_cast<QQuickItem*>(scene.find(QString::fromLatin1(name)));
}

// The page of the open settings tab is made by a loader and hangs on its `item` property. It is
// null while the settings are closed or the loader is empty. Opening another tab can replace the
// page, so callers ask again after their clicks and do not keep an earlier pointer.
QQuickItem* settingsPage(QmlScene& scene)
{
    QObject* loader = scene.find(QStringLiteral("settingsTab"));
    return loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
}

} // namespace

// The states come in the order in which they are added here, with the detail and settings screens'
// own states in between. The lambdas run after this function has returned, so they capture its
// locals by value; a reference to `fixtures` or to a shared act would dangle by then.
std::vector<ScreenState> screenCatalog()
{
    std::vector<ScreenState> states;

    // Needs no fixture root, so `keepAlive` stays empty and an act added here could not use
    // fixtureOf. The names come from the symbol kit itself, so a newly shipped symbol appears
    // without a change here. Colours go by the index modulo 3 and every fifth symbol has the
    // gradient: index 0 is accent with gradient, index 4 plain primary text, index 5 the recording
    // colour with gradient.
    states.push_back({QStringLiteral("kit-symbols"), QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    required property var names
    width: 820; height: 640; color: Theme.windowBackground
    Column {
        anchors.fill: parent; anchors.margins: Theme.spacingLarge; spacing: Theme.spacingMedium
        SectionLabel { text: "Symbole" }
        Grid {
            columns: 4; columnSpacing: Theme.spacingMedium; rowSpacing: Theme.spacingSmall
            Repeater {
                model: names
                Row {
                    width: 185; spacing: Theme.spacingSmall
                    Symbol { name: modelData; size: 16; color: index % 3 == 0 ? Theme.accent : (index % 3 == 1 ? Theme.primaryText : Theme.recording); gradient: index % 5 == 0 }
                    Text { width: 185 - 16 - Theme.spacingSmall; elide: Text.ElideMiddle; text: modelData; color: Theme.secondaryText; font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }
        GlassCard {
            Text { text: "GlassCard — „Karte“ mit Rand · 100 %"; color: Theme.primaryText; font.pixelSize: 13 }
        }
    }
}
)"),
                      [](auto&) { return QVariantMap{{QStringLiteral("names"), ui::Symbol::shippedNames()}}; },
                      {}});

    // What a start that cannot take its lock says, before the program's windows, with a long path.
    states.push_back({QStringLiteral("start-failed"), QStringLiteral("import QtQuick\nimport Parlora.Ui\nStartFailedWindow {}\n"),
                      [](auto&) {
                          // The sentence is written out here, so the state needs neither a full
                          // disk nor a lock that fails. The paths are mere text; nothing opens
                          // them.
                          return QVariantMap{{QStringLiteral("text"),
                                              QStringLiteral("Parlora kann nicht starten: Seine Sperrdatei „/run/user/1000/parlora.lock“ "
                                                             "lässt sich nicht anlegen, denn der Speicher dort ist voll. Schaffe Platz im "
                                                             "Ordner „/run/user/1000“.")}};
                      },
                      {}});

    // Taken once and copied into the states below, so the ids match between here and the view
    // models: the chat act selects fixtures[1] and the stale-recording states look for the row of
    // fixtures[3]. Reordering the fixture meetings changes what those states show.
    const auto fixtures = UiFixtures::meetings();
    states.push_back({QStringLiteral("home"), homeWindow,
                      [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(fixtures);
                          keepAlive.push_back(app);
                          std::shared_ptr<FixtureCalendar> calendar = FixtureCalendar::typicalDay();
                          auto installer = std::make_shared<FixtureInstaller>();
                          // Downloading, at 42.5 %. Both values are set before the window exists,
                          // so its bindings read them at creation. A change made later would have
                          // to emit phaseChanged, since assigning the members notifies nobody.
                          installer->phaseKind = 1;
                          installer->progress = 0.425;
                          return homeProperties(*app, calendar, installer, keepAlive);
                      },
                      {}});
    // The same window and properties function as for the filled screens; the empty list alone
    // makes the difference.
    states.push_back({QStringLiteral("home-empty"), mainWindow, withMeetings({}), {}});
    // No speech model and no network: the transcription bubble's warm-up failed.
    states.push_back({QStringLiteral("home-speech-model-failed"), monitoredHomeWindow,
                      [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(fixtures);
                          keepAlive.push_back(app);
                          return homeProperties(*app, std::shared_ptr<FixtureCalendar>(FixtureCalendar::typicalDay()),
                                                std::make_shared<FixtureInstaller>(), keepAlive);
                      },
                      [](QmlScene& scene, auto&) {
                          // The failed load reaches the bubble at some time after the window has
                          // appeared, so its state is polled for up to 10 s. The bubble is looked
                          // up in each round because it may not be built yet in the first. When
                          // the time runs out a warning is printed and the act goes on with what
                          // is there.
                          if (!QTest::qWaitFor([&] {
                                  QObject* bubble = scene.find(QStringLiteral("transcriptionBubble"));
                                  return bubble && bubble->property("state_").toString() == QStringLiteral("off");
                              }, 10000))
                              qWarning("home-speech-model-failed: the warm-up did not fail");
                          scene.settle(100);
                      }});
    states.push_back({QStringLiteral("home-install-failed"), homeWindow,
                      [](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(std::vector<Meeting>{});
                          keepAlive.push_back(app);
                          auto calendar = std::make_shared<FixtureCalendar>();
                          // Leaves today's events empty and fills tomorrow's, the other half of
                          // the calendar's states. The calendar made here for its list lives until
                          // the end of the statement, long enough for the list to be copied out of
                          // it.
                          calendar->tomorrowEvents = FixtureCalendar::typicalDay()->tomorrowEvents;
                          auto installer = std::make_shared<FixtureInstaller>();
                          // Failed. The kind brings two texts, the bare error in `message` and the
                          // sentence for the user in `reason`; home-remote-backend below sets just
                          // the first.
                          installer->phaseKind = 4;
                          installer->message = "Could not resolve host: ollama.com";
                          installer->reason = "Keine Verbindung zum Download-Server — bist du online?";
                          return homeProperties(*app, calendar, installer, keepAlive);
                      },
                      {}});
    // A remote Ollama server answers: no local installer, no "Daemon", and the home screen says where
    // the text goes. The installer's failure from an earlier local attempt stays out of sight.
    states.push_back({QStringLiteral("home-remote-backend"), monitoredHomeWindow,
                      [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
                          // A scripted server in this process plays the remote one and reports one
                          // loaded model. It is running before the window is loaded, so the status
                          // monitor can find it with its first question.
                          testsupport::FakeOllamaScript script;
                          script.loaded = {"qwen2.5:7b"};
                          auto remote = std::make_shared<testsupport::FakeOllamaServer>(script);
                          remote->start();
                          // The local address given to the root is a different one from the fake
                          // server's. When the bubble shows a connection, it therefore comes from
                          // the remote settings below and not from the local road.
                          auto app = std::make_shared<FixtureApp>(fixtures, "http://127.0.0.1:9");
                          keepAlive.push_back(app);
                          keepAlive.push_back(remote);
                          // Backend and address are set before the window is made, so the home
                          // screen is built for the remote server from the start and does not have
                          // to switch over in view.
                          app->services().defaults().set("llmBackend", std::string("remoteOllama"));
                          app->services().defaults().set("remoteOllamaURL", remote->baseUrl());
                          auto calendar = std::shared_ptr<FixtureCalendar>(FixtureCalendar::typicalDay());
                          auto installer = std::make_shared<FixtureInstaller>();
                          installer->phaseKind = 4;
                          installer->message = "Der Download ist fehlgeschlagen.";
                          return homeProperties(*app, calendar, installer, keepAlive);
                      },
                      [](QmlScene& scene, auto&) {
                          // The subtitle ends this way once the server's answer about its loaded
                          // model has arrived, so waiting for the ending covers the connection as
                          // well as the model. A missing bubble is reported at once, without the 5
                          // s of waiting, as the `||` stops there.
                          QObject* bubble = scene.find(QStringLiteral("ollamaBubble"));
                          if (!bubble || !QTest::qWaitFor([&] { return bubble->property("subtitle").toString().endsWith("im VRAM"); }, 5000))
                              qWarning("home-remote-backend: the remote server was not shown as connected");
                          scene.settle(60);
                      }});
    // The local server's address (PARLORA_OLLAMA_ADDRESS) names a host no server can have: the
    // language-model bubble names it, shortened, and what is wrong with it; nothing was installed.
    states.push_back({QStringLiteral("home-address-unusable"), monitoredHomeWindow,
                      [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
                          // A host of 10000 letters is far beyond the 253 characters a DNS name
                          // may have. It goes in through `adjust`, which changes the options
                          // before the root is built; the finished root would be too late for it.
                          auto app = std::make_shared<FixtureApp>(fixtures, std::string(), false, [](AppServices::Options& options) {
                              options.ollama.useServerAddress(std::string(10000, 'h') + ":11434");
                          });
                          keepAlive.push_back(app);
                          return homeProperties(*app, std::shared_ptr<FixtureCalendar>(FixtureCalendar::typicalDay()),
                                                std::make_shared<FixtureInstaller>(), keepAlive);
                      },
                      [](QmlScene& scene, auto&) {
                          // The bubble's detail is empty until the status monitor has reported, so
                          // any text there means that the complaint about the address has arrived.
                          QObject* bubble = scene.find(QStringLiteral("ollamaBubble"));
                          if (!bubble || !QTest::qWaitFor([&] { return !bubble->property("detail").toString().isEmpty(); }, 5000))
                              qWarning("home-address-unusable: the address was not named");
                          scene.settle(60);
                      }});
    // Leaves `disableDisclosureReminder` untouched, unlike the states that record without being
    // asked: here the reminder itself is the picture. The meetings section has to be opened first
    // because the button clicked next lies in it.
    states.push_back({QStringLiteral("consent-reminder"), mainWindow, withMeetings(fixtures), [](QmlScene& scene, auto&) {
                          click(scene, QStringLiteral("sidebar-meetings"));
                          click(scene, QStringLiteral("heroRecordButton"));
                      }});
    // Shows the panel at rest, hence no act. The states that follow differ in who records: the
    // panel's own view model, the window's, or nobody after a stop.
    states.push_back({QStringLiteral("tray-panel"), trayWindow, trayOver(fixtures), {}});
    states.push_back({QStringLiteral("tray-panel-empty"), trayWindow, trayOver({}), {}});
    states.push_back({QStringLiteral("tray-panel-recording"), trayWindow, trayOver(fixtures), [](QmlScene& scene, auto& keepAlive) {
                          // The panel's own view model, which trayOver put second. The type in the
                          // cast must stay the one that was put in there, as nothing checks it.
                          auto* panelModel = static_cast<MeetingListViewModel*>(keepAlive[1].get());
                          panelModel->startRecordingTitled(QStringLiteral("Telefonat"));
                          scene.settle(100);
                      }});
    // The main window records; the tray shows that recording with its time and ends it.
    states.push_back({QStringLiteral("tray-panel-window-recording"), trayWindow, trayOver(fixtures), [](QmlScene& scene, auto& keepAlive) {
                          // The recording belongs to the root's view model, while the panel looks
                          // through another one. What the panel shows of it can therefore only
                          // have come through the services that the two share.
                          FixtureApp& app = fixtureOf(keepAlive);
                          app.services().defaults().set("disableDisclosureReminder", true);
                          app.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
                          scene.settle(100);
                          // 754 s is 12:34. The offset counts from the start of the current
                          // recording, so it is set after the start; the settling that follows
                          // gives the panel time to take up the new value.
                          app.recordingOffset = std::chrono::seconds(754);
                          scene.settle(200);
                      }});
    states.push_back({QStringLiteral("tray-panel-just-stopped"), trayWindow, trayOver(fixtures),
                      pressedRightAfterAStop(QStringLiteral("trayRecordToggle"))});
    states.push_back({QStringLiteral("home-just-stopped"), mainWindow, withMeetings(fixtures),
                      pressedRightAfterAStop(QStringLiteral("homeRecordButton"))});
    // The stop-and-press act is handed to openSection as its second step, so the section and its
    // button are on screen before the recording starts. The button has then really shown the
    // running recording before it is pressed.
    states.push_back({QStringLiteral("meetings-just-stopped"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("meetings"), pressedRightAfterAStop(QStringLiteral("heroRecordButton")))});
    // The tray records; the window shows that recording with its time and ends it, and a start on
    // another road (a calendar event's) is refused and says why.
    const auto whileTrayRecords = [fixtures](bool liveTranscript) {
        // Makes a properties function whose recording already runs when the window is loaded, so
        // the window has to find it there and does not see it begin. The returned properties still
        // name the root's own view model, which has not started anything.
        return [fixtures, liveTranscript](std::vector<std::shared_ptr<void>>& keepAlive) {
            auto app = liveTranscript ? std::make_shared<FixtureApp>(fixtures, std::string(), false,
                                                                     FixtureApp::withScriptedLiveTranscript(std::make_shared<int>(0)))
                                      : std::make_shared<FixtureApp>(fixtures);
            keepAlive.push_back(app);
            std::shared_ptr<MeetingListViewModel> tray = app->makeViewModel();
            // Second in line, where detail-while-tray-records fetches it to ask for the
            // recording's id and to feed its transcriber.
            keepAlive.push_back(tray);
            app->services().defaults().set("disableDisclosureReminder", true);
            tray->startRecordingTitled(QStringLiteral("Telefonat"));
            return app->rootProperties();
        };
    };
    // The tray's recording has started and runs for 29 seconds, then `then`.
    const auto trayRecorded = [](Act then) -> Act {
        // Moves the recording's time on and then runs `then` without testing it, so an empty act
        // must not be passed here, unlike with openSection. The offset is set before `then`, so
        // whatever that opens is built with the 29 seconds already on the clock.
        return [then](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
            scene.settle(100);
            fixtureOf(keepAlive).recordingOffset = std::chrono::seconds(29);
            scene.settle(600);
            then(scene, keepAlive);
        };
    };
    // Read from the outside in: the time moves to 29 s, the meetings section opens, and then the
    // second start is tried while the tray's recording goes on.
    states.push_back({QStringLiteral("start-while-tray-records"), mainWindow, whileTrayRecords(false),
                      trayRecorded(openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto& keepAlive) {
                          // Called on the view model directly, in place of a calendar event:
                          // `mainWindow` is given no calendar whose event could be clicked.
                          fixtureOf(keepAlive).viewModel().startRecordingTitled(QStringLiteral("Daily"));
                          scene.settle(200);
                      }))});
    // The same at the window's smallest size: the banner keeps clear of the stop button.
    states.push_back({QStringLiteral("start-while-tray-records-small"), mainWindow, whileTrayRecords(false),
                      trayRecorded(openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto& keepAlive) {
                          // Resized before the refused start, so the banner is laid out at the
                          // small size from the beginning and nothing has to move once it shows.
                          scene.window()->resize(980, 660);
                          scene.settle(60);
                          fixtureOf(keepAlive).viewModel().startRecordingTitled(QStringLiteral("Daily"));
                          scene.settle(200);
                      }))});
    // The tray's recording cannot be synced to the disk: the window says so beside the meeting list,
    // clear of the floating recorder at the screen's top right.
    states.push_back({QStringLiteral("meetings-sync-failed-while-tray-records"), mainWindow, whileTrayRecords(false),
                      trayRecorded(openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto& keepAlive) {
                          // The signal is emitted by hand, so no disk has to fail. Its text comes
                          // from the capture service's own function for a sync error, which keeps
                          // the wording here the same as the one that function gives elsewhere.
                          emit fixtureOf(keepAlive).services().recordings().captureMessageChanged(
                              AudioCaptureService::syncFailedMessage(std::make_error_code(std::errc::io_error)));
                          scene.settle(100);
                      }))});
    // Has nothing to do but let the window settle. The act is there all the same, because
    // trayRecorded calls it unconditionally.
    states.push_back({QStringLiteral("home-while-tray-records"), mainWindow, whileTrayRecords(false),
                      trayRecorded([](QmlScene& scene, auto&) { scene.settle(100); })});
    states.push_back({QStringLiteral("detail-while-tray-records"), mainWindow, whileTrayRecords(true),
                      trayRecorded(openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto& keepAlive) {
                          FixtureApp& app = fixtureOf(keepAlive);
                          auto* tray = static_cast<MeetingListViewModel*>(keepAlive[1].get());
                          // The window's view model selects the meeting that the tray's one
                          // records, so the detail page shows a recording it does not run itself.
                          app.viewModel().setSelectedMeetingID(tray->currentMeetingID());
                          scene.settle(50);
                          // Two chunks with three sentences each make six live lines. The tray's
                          // view model has to be named, since hearLiveChunk otherwise feeds the
                          // window's, which records nothing here. The call waits until the
                          // sentences are published, so the chunks cannot overtake each other.
                          for (int chunk = 0; chunk < 2; ++chunk)
                              if (!app.hearLiveChunk(tray))
                                  qWarning("detail-while-tray-records: the tray's live lines did not come");
                          scene.settle(200);
                      }))});
    // The program's own window, with the program object (the hot key's actions) beside the root.
    const QString programWindow = FixtureApp::mainWindowSource;
    // Like withMeetings, with the program object second in `keepAlive`, where the hot-key acts
    // cast it from. It works on the root's own view model, so a press of the hot key and a click
    // in the window act on the same recording.
    const auto withProgram = [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
        auto app = std::make_shared<FixtureApp>(fixtures);
        keepAlive.push_back(app);
        // The program object uses the root until it goes: its deleter keeps the root alive.
        std::shared_ptr<ParloraApp> parloraApp(new ParloraApp(app->services(), app->viewModel()),
                                               [app](ParloraApp* p) { delete p; });
        keepAlive.push_back(parloraApp);
        QVariantMap properties = app->rootProperties();
        properties.insert("app", QVariant::fromValue<QObject*>(parloraApp.get()));
        return properties;
    };
    // The hot key pressed twice in a moment: the recording stops, the start right after it is not
    // taken, and the banner says why.
    const Act hotKeyRightAfterAStop = [](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
        auto* program = static_cast<ParloraApp*>(keepAlive[1].get());
        fixtureOf(keepAlive).services().defaults().set("disableDisclosureReminder", true);
        // The first press starts the recording, the second stops it, and the third is the start
        // that is refused. As the screens' clock does not move between them, the third falls right
        // after the stop however long the settling takes. No recording is left running afterwards.
        for (int press = 0; press < 3; ++press) {
            program->toggleRecording();
            scene.settle(100);
        }
    };
    states.push_back({QStringLiteral("hot-key-just-stopped"), programWindow, withProgram, hotKeyRightAfterAStop});
    // Another program holds the hot keys at the launch: the banner names them and the screens' roads
    // to the same actions, at the window's smallest and first size.
    for (const auto& [suffix, size] : {std::pair{"-small", QSize(980, 660)}, std::pair{"", QSize(1200, 760)}}) {
        // Three notices for each of the two sizes: both keys held, just the recording key, just
        // the highlight key. The two flags say which keys the message is to name. The name is put
        // together from both loops, "hot-key-r-held-small" for instance, and the plain one belongs
        // to 1200 by 760.
        for (const auto& [held, record, highlight] : {std::tuple{"hot-keys-held", true, true}, std::tuple{"hot-key-r-held", true, false},
                                                      std::tuple{"hot-key-h-held", false, true}}) {
            // Size and flags are captured by value: they refer to the lists that the loops run
            // over, and those are gone when the act runs.
            states.push_back({QString::fromLatin1(held) + QString::fromLatin1(suffix), programWindow, withProgram,
                              [size, record, highlight](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
                                  auto* program = static_cast<ParloraApp*>(keepAlive[1].get());
                                  program->setTrayShown(true);
                                  scene.window()->resize(size);
                                  scene.settle(60);
                                  // Message and banner come from the program's own functions, but
                                  // no hot key has to be taken from the system for them.
                                  fixtureOf(keepAlive).viewModel().showHotKeysHeld(program->hotKeysHeldMessage(record, highlight));
                              }});
        }
        // The notice stays through a recording's start.
        states.push_back({QStringLiteral("hot-keys-held-recording") + QString::fromLatin1(suffix), programWindow, withProgram,
                          [size](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
                              auto* program = static_cast<ParloraApp*>(keepAlive[1].get());
                              program->setTrayShown(true);
                              scene.window()->resize(size);
                              scene.settle(60);
                              FixtureApp& fixture = fixtureOf(keepAlive);
                              // First the notice, then the start. In the reverse order the picture
                              // would not tell whether a start takes the notice away.
                              fixture.viewModel().showHotKeysHeld(program->hotKeysHeldMessage(true, true));
                              fixture.services().defaults().set("disableDisclosureReminder", true);
                              fixture.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
                              scene.settle(300);
                          }});
    }
    // The same in the meeting list: the banner lies beside the list, whose record button and rows
    // stay where they were.
    states.push_back({QStringLiteral("meetings-hot-key-just-stopped"), programWindow, withProgram,
                      openSection(QStringLiteral("meetings"), hotKeyRightAfterAStop)});
    // The hot key's refusal over the end of a page, at the window's smallest and first size: the page
    // ends lower by the banner's height, and the wheel has turned it to its end.
    const auto bannerOverTheEndOf = [hotKeyRightAfterAStop](QSize size, std::function<void(QmlScene&, std::vector<std::shared_ptr<void>>&)> open,
                                                            std::function<QQuickItem*(QmlScene&)> page) -> Act {
        // The order matters: size first, then the refusal, then the page, and the wheel last. The
        // page is thus measured and turned with the banner already in place. `page` is a function
        // because the item may not exist until `open` has run. Without a condition, wheelDown
        // turns until the page no longer moves, which is its end.
        return [=](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
            scene.window()->resize(size);
            scene.settle(60);
            hotKeyRightAfterAStop(scene, keepAlive);
            open(scene, keepAlive);
            scene.settle(60);
            QQuickItem* flickable = page(scene);
            if (!flickable || !scene.wheelDown(flickable))
                qWarning("banner over the end of a page: the page did not come to its end");
        };
    };
    // Opens the detail of the second fixture meeting and its chat. The meeting is selected through
    // the view model, so its row in the list need not lie in sight at the small window size.
    const auto chat = [fixtures](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
        click(scene, QStringLiteral("sidebar-meetings"));
        fixtureOf(keepAlive).viewModel().setSelectedMeetingID(fixtures[1].id);
        scene.settle(60);
        // Turned by the wheel, as a person does, until the chip lies in the window: a page put there
        // by hand was put back at its top when its header grew a moment later (on a busy machine).
        QQuickItem* list = named(scene, "detailList");
        // Holds once the chip's lower edge is inside the window: at a height of 660 an edge at 655
        // will do and one at 670 will not. The chip is looked up on every call, since the page may
        // still be building it. wheelDown asks before its first notch, so a chip already in sight
        // moves nothing.
        const auto chipInSight = [&] {
            QQuickItem* chip = named(scene, "tab-Chat");
            return chip && chip->mapToScene(QPointF(0, chip->height())).y() <= scene.window()->height();
        };
        if (!list || !scene.wheelDown(list, chipInSight))
            qWarning("the chat's chip could not be scrolled to");
        // Needs the scrolling above, because click() sends its event to a place in the window and
        // a chip below the window's foot would not get it.
        click(scene, QStringLiteral("tab-Chat"));
    };
    // The second click finds its segment because the first one settles after opening the settings.
    // `azure` uses the same steps as its beginning.
    const auto settingsAi = [](QmlScene& scene, std::vector<std::shared_ptr<void>>&) {
        click(scene, QStringLiteral("sidebar-settings"));
        click(scene, QStringLiteral("settingsSegment-ai"));
    };
    const auto settingsPrivacy = [](QmlScene& scene, std::vector<std::shared_ptr<void>>&) {
        click(scene, QStringLiteral("sidebar-settings"));
        click(scene, QStringLiteral("settingsSegment-privacy"));
    };
    // The chat is turned with the same list as the rest of the detail page, so the chat states
    // look for their end there.
    const auto detailList = [](QmlScene& scene) { return named(scene, "detailList"); };
    // A question typed into a field at the foot of a page when the hot key's refusal comes over that
    // foot, at the window's smallest and first size: the page has turned just enough to keep the
    // field above the banner.
    const auto typingWhenTheBannerComes = [](QSize size, std::function<void(QmlScene&, std::vector<std::shared_ptr<void>>&)> open,
                                             std::function<QQuickItem*(QmlScene&)> page, QString field) -> Act {
        // The reverse order of bannerOverTheEndOf: the page is opened and the field has the focus
        // and a text in it before the banner comes. What the page does in answer to the banner is
        // what the state shows.
        return [=](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
            scene.window()->resize(size);
            scene.settle(60);
            open(scene, keepAlive);
            scene.settle(60);
            QQuickItem* flickable = page(scene);
            QQuickItem* input = qobject_cast<QQuickItem*>(scene.find(field));
            if (!flickable || !input) {
                // Without the page or the field there is nothing to measure, so the act ends here
                // and the banner does not come either.
                qWarning("typing when the banner comes: the page or its field is missing");
                return;
            }
            // The field as low as the page lets it lie, just inside the window's foot.
            const qreal end = flickable->property("originY").toReal() + flickable->property("contentHeight").toReal()
                              + flickable->property("bottomMargin").toReal() - flickable->height();
            // How far the page has to turn for the field's lower edge to lie 8 pixels above the
            // window's foot. In a window 660 high the goal is 652: an edge at 900 gives 248 and
            // turns the page on, an edge at 400 gives -252 and turns it back.
            const qreal by = input->mapToScene(QPointF(0, input->height())).y() - (scene.window()->height() - 8);
            // Held to the end of the page, which is origin plus content height plus bottom margin
            // less the height of the view: 0 + 2000 + 40 - 660 gives 1380. Setting contentY
            // directly goes past the limits that a wheel or a finger would meet, so the limit has
            // to be applied here.
            flickable->setProperty("contentY", std::min(end, flickable->property("contentY").toReal() + by));
            scene.settle(30);
            // Gives the field the focus. The text that follows is sent to the window as key
            // events, and the window passes them on to whichever item has it.
            click(scene, field);
            scene.type(QStringLiteral("Wer schreibt die Release-Notes, und bis wann?"));
            // Brings up the refusal with the registry's own text, without the starts and stops of
            // hotKeyRightAfterAStop. The screen under the typed text therefore changes through
            // nothing but the banner.
            fixtureOf(keepAlive).viewModel().refuseStart(RecordingRegistry::justStoppedMessage());
            scene.settle(100);
        };
    };
    // Opens the AI settings, turns the page until the Azure card lies in the window, and selects
    // the card. The key field that the typing state needs is looked up after this act, when the
    // selected card has settled.
    const auto azure = [settingsAi](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
        settingsAi(scene, keepAlive);
        const auto cardInSight = [&] {
            QQuickItem* card = named(scene, "backend-azureOpenAI");
            return card && card->mapToScene(QPointF(0, card->height())).y() <= scene.window()->height();
        };
        // The page is fetched after settingsAi, as the loader fills it on the way there. When it
        // is missing, the `||` keeps wheelDown from being called with null.
        if (!settingsPage(scene) || !scene.wheelDown(settingsPage(scene), cardInSight))
            qWarning("the Azure card could not be scrolled to");
        click(scene, QStringLiteral("backend-azureOpenAI"));
    };
    // Seven states for each of the two sizes, fourteen in all: five with a page turned to its end
    // under the banner and two with a text being typed. The small ones carry the suffix "-small".
    for (const auto& [suffix, size] : {std::pair{"-small", QSize(980, 660)}, std::pair{"", QSize(1200, 760)}}) {
        const QString end = QString::fromLatin1(suffix);
        states.push_back({QStringLiteral("banner-over-chat") + end, programWindow, withProgram,
                          bannerOverTheEndOf(size, chat, detailList)});
        states.push_back({QStringLiteral("banner-over-settings-ai") + end, programWindow, withProgram,
                          bannerOverTheEndOf(size, settingsAi, settingsPage)});
        states.push_back({QStringLiteral("banner-over-settings-privacy") + end, programWindow, withProgram,
                          bannerOverTheEndOf(size, settingsPrivacy, settingsPage)});
        states.push_back({QStringLiteral("banner-over-home") + end, programWindow, withProgram,
                          bannerOverTheEndOf(size, [](QmlScene& scene, std::vector<std::shared_ptr<void>>&) { click(scene, QStringLiteral("sidebar-home")); },
                                             [](QmlScene& scene) { return named(scene, "homeScroll"); })});
        states.push_back({QStringLiteral("banner-over-templates") + end, programWindow, withProgram,
                          bannerOverTheEndOf(size, [](QmlScene& scene, std::vector<std::shared_ptr<void>>&) { click(scene, QStringLiteral("sidebar-templates")); },
                                             [](QmlScene& scene) { return named(scene, "templatesScroll"); })});
        states.push_back({QStringLiteral("banner-over-chat-typing") + end, programWindow, withProgram,
                          typingWhenTheBannerComes(size, chat, detailList, QStringLiteral("chatField"))});
        states.push_back({QStringLiteral("banner-over-azure-typing") + end, programWindow, withProgram,
                          typingWhenTheBannerComes(size, azure, settingsPage, QStringLiteral("azureAPIKey"))});
    }
    // The program's own window, closed while it records: it asks first.
    states.push_back({QStringLiteral("main-window-close-while-recording"), programWindow, withProgram,
                      [](QmlScene& scene, auto& keepAlive) {
                          FixtureApp& app = fixtureOf(keepAlive);
                          app.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
                          scene.settle(100);
                          // close() is a request that the window's handler may turn down. When it
                          // does, the window stays and shows its question, and the scene can still
                          // be grabbed.
                          scene.window()->close();
                          scene.settle(100);
                      }});
    states.push_back({QStringLiteral("search"), mainWindow, withMeetings(fixtures), openSection(QStringLiteral("search"))});
    states.push_back({QStringLiteral("search-query-and-tag"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("search"), [](QmlScene& scene, auto&) {
                          // The tag and the words narrow the results together. The chip comes
                          // first and the field second, because the typed text goes to the item
                          // clicked last.
                          click(scene, QStringLiteral("chip-team"));
                          click(scene, QStringLiteral("searchField"));
                          scene.type(QStringLiteral("onboarding"));
                      })});
    states.push_back({QStringLiteral("root-error"), mainWindow,
                      [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
                          // The option makes every start fail, so the error comes by the same road
                          // as with a microphone that another program holds.
                          auto app = std::make_shared<FixtureApp>(fixtures, std::string(), false, FixtureApp::withBusyMicrophone());
                          keepAlive.push_back(app);
                          app->services().defaults().set("disableDisclosureReminder", true);
                          return app->rootProperties();
                      },
                      [](QmlScene& scene, auto& keepAlive) {
                          // The same call as the record button's and the hot key's kind of start,
                          // without a title; the failure then appears in the window by itself.
                          static_cast<FixtureApp*>(keepAlive[0].get())->viewModel().toggleRecording();
                          scene.settle(200);
                      }});
    // A sync-conflict copy of a meeting beside it: listed once, and the window says which file was left out.
    states.push_back({QStringLiteral("root-duplicate-meeting-file"), mainWindow, withMeetings(fixtures),
                      [](QmlScene& scene, auto& keepAlive) {
                          FixtureApp& app = fixtureOf(keepAlive);
                          // Taken by value, since the reload below renews the list that it comes
                          // from.
                          const Meeting copy = app.viewModel().meetings()[1];
                          // Another file name with the same meeting id inside, the way a sync
                          // service leaves a conflict copy. The id in the contents makes it a
                          // duplicate, whatever the file is called.
                          const std::filesystem::path file = app.services().storage().subdirectory("Meetings")
                                                             / (copy.id.uuidString() + " (Konfliktkopie).json");
                          // The stream is a temporary: it is flushed and closed at the end of this
                          // statement, so the reload on the next line reads a complete file.
                          std::ofstream(file) << MeetingJson::encode(copy);
                          app.viewModel().reload();
                          scene.settle(100);
                      }});
    states.push_back({QStringLiteral("root-import"), mainWindow, withMeetings(fixtures), openSection(QStringLiteral("importFiles"))});
    states.push_back({QStringLiteral("root-settings"), mainWindow, withMeetings(fixtures), openSection(QStringLiteral("settings"))});
    // The palette opens on Ctrl+K and needs the settling before it can take keys; an arrow key
    // sent at once could still go to the page behind it. Two steps down move the selection away
    // from where it stands on opening.
    states.push_back({QStringLiteral("palette-open"), mainWindow, withMeetings(fixtures), [](QmlScene& scene, auto&) {
                          QTest::keyClick(scene.window(), Qt::Key_K, Qt::ControlModifier);
                          scene.settle(120);
                          QTest::keyClick(scene.window(), Qt::Key_Down);
                          QTest::keyClick(scene.window(), Qt::Key_Down);
                      }});
    states.push_back({QStringLiteral("palette-filtered"), mainWindow, withMeetings(fixtures), [](QmlScene& scene, auto&) {
                          QTest::keyClick(scene.window(), Qt::Key_K, Qt::ControlModifier);
                          scene.settle(120);
                          // Typed without a click first: the open palette has the keyboard focus
                          // itself.
                          scene.type(QStringLiteral("sync"));
                      }});
    states.push_back({QStringLiteral("detected-meeting"), mainWindow, withMeetings(fixtures), [](QmlScene& scene, auto&) {
                          // Sets the name that the detection would have set. No other program has
                          // to run, and the window reacts to the property's change as usual.
                          viewModelOf(scene)->setProperty("detectedMeetingAppName", QStringLiteral("Zoom"));
                      }});

    states.push_back({QStringLiteral("meetings-list"), mainWindow, withMeetings(fixtures), openSection(QStringLiteral("meetings"))});
    states.push_back({QStringLiteral("meetings-selected"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("meetings"), [](QmlScene&, auto& keepAlive) {
                          // The position is that in the view model's list, which need not be the
                          // order of `fixtures`; the chat act takes its meeting from `fixtures`
                          // instead.
                          auto& vm = fixtureOf(keepAlive).viewModel();
                          vm.setSelectedMeetingID(vm.meetings()[1].id);
                      })});
    states.push_back({QStringLiteral("meetings-search"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto&) {
                          click(scene, QStringLiteral("meetingSearchField"));
                          scene.type(QStringLiteral("release"));
                      })});
    states.push_back({QStringLiteral("meetings-collapsed"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto&) {
                          // The header's object name carries the German title of its group, so
                          // renaming the group for today makes this click find nothing.
                          click(scene, QStringLiteral("groupHeader-Heute"));
                      })});
    states.push_back({QStringLiteral("meetings-empty"), mainWindow, withMeetings({}), openSection(QStringLiteral("meetings"))});
    // The delete confirmation in the dark palette of its window.
    states.push_back({QStringLiteral("meetings-delete-confirmation"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto& keepAlive) {
                          auto& vm = fixtureOf(keepAlive).viewModel();
                          // A row is named after its meeting's id, which finds the right one
                          // wherever the list has sorted it. Without the row the act ends and the
                          // picture shows the plain list.
                          auto* row = qobject_cast<QQuickItem*>(
                              scene.find(QStringLiteral("meetingRow-") + QString::fromStdString(vm.meetings()[1].id.uuidString())));
                          if (!row)
                              return;
                          // The pointer has to rest on the row before its delete button is used,
                          // so a real mouse move comes first, 40 pixels in from the row's left
                          // edge and halfway down.
                          QTest::mouseMove(scene.window(), row->mapToScene(QPointF(40, row->height() / 2)).toPoint());
                          scene.settle(30);
                          // The button is sought among this row's own children. The name
                          // "deleteButton" is not tied to a meeting, so a search through the whole
                          // scene could return the one of another row.
                          for (QQuickItem* child : row->childItems())
                              if (child->objectName() == QStringLiteral("deleteButton")) {
                                  const QPointF centre = child->mapToScene(QPointF(child->width() / 2, child->height() / 2));
                                  QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
                              }
                          scene.settle(100);
                      })});
    states.push_back({QStringLiteral("meetings-recording"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("meetings"), [](QmlScene& scene, auto& keepAlive) {
                          FixtureApp& app = fixtureOf(keepAlive);
                          app.viewModel().startRecordingTitled(QStringLiteral("Spontanes Meeting"));
                          scene.settle(50);
                          // 3725 s is 1:02:05, so the time needs its hours as well.
                          app.recordingOffset = std::chrono::seconds(3725);
                          // Clears whatever selection the start has made, so the meetings section
                          // is seen with a recording running and no meeting open.
                          app.viewModel().setSelectedMeetingID(std::nullopt);
                          scene.settle(300);
                      })});
    // A recording cut off (the program ended during it) and not taken up yet, at the window's smallest
    // and first size: its row in the list, the detail's pill and its card on Home say so alike, none
    // in the red of a running recording.
    for (const auto& [suffix, size] : {std::pair{"-small", QSize(980, 660)}, std::pair{"", QSize(1200, 760)}}) {
        const QString end = QString::fromLatin1(suffix);
        // The fourth fixture meeting has to be the recording that was cut off. Its id is fixed
        // before any root exists, so the row's name can be built here and captured.
        const QString row = QStringLiteral("meetingRow-") + QString::fromStdString(fixtures[3].id.uuidString());
        states.push_back({QStringLiteral("meetings-stale-recording") + end, mainWindow, withMeetings(fixtures),
                          [size, row](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
                              scene.window()->resize(size);
                              scene.settle(60);
                              // openSection gives back an act, which is called on the spot; the
                              // resizing has to come before it, so it cannot be the outer one
                              // here.
                              openSection(QStringLiteral("meetings"))(scene, keepAlive);
                              click(scene, row);
                              scene.settle(100);
                          }});
        states.push_back({QStringLiteral("home-stale-recording") + end, mainWindow, withMeetings(fixtures),
                          [size](QmlScene& scene, std::vector<std::shared_ptr<void>>&) {
                              scene.window()->resize(size);
                              scene.settle(60);
                              // The page is turned to its end by the wheel, at both sizes. At the
                              // small one more of it lies below the window's foot.
                              QQuickItem* page = named(scene, "homeScroll");
                              if (!page || !scene.wheelDown(page))
                                  qWarning("home-stale-recording: Home did not come to its end");
                          }});
    }

    // The list returned by the call is kept alive by the loop until it ends. Nobody reads it
    // afterwards, so its states are moved out instead of copied with their QML and their
    // functions.
    for (ScreenState& state : detailScreenStates())
        states.push_back(std::move(state));
    for (ScreenState& state : settingsScreenStates())
        states.push_back(std::move(state));
    // Declares `viewModel` although the view does not take it: withMeetings hands over both root
    // properties, and an initial property that the window does not have would raise a warning.
    const QString settingsWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 620; height: 480
    color: Theme.windowBackground
    SettingsView { services: window.services; compact: true }
}
)");
    states.push_back({QStringLiteral("settings-general"), settingsWindow, withMeetings(fixtures), {}});
    states.push_back({QStringLiteral("settings-privacy"), settingsWindow, withMeetings(fixtures), [](QmlScene& scene, auto& keepAlive) {
                          // Set before the segment is clicked, so the privacy page is built with
                          // the 30 days and not changed afterwards.
                          fixtureOf(keepAlive).services().defaults().set("autoDeleteDays", 30);
                          click(scene, QStringLiteral("settingsSegment-privacy"));
                      }});
    states.push_back({QStringLiteral("settings-ai"), settingsWindow, withMeetings(fixtures), [](QmlScene& scene, auto& keepAlive) {
                          // The backend is chosen before the AI page is opened, which is then
                          // built with the remote server's card selected.
                          fixtureOf(keepAlive).services().defaults().set("llmBackend", std::string("remoteOllama"));
                          click(scene, QStringLiteral("settingsSegment-ai"));
                      }});
    const QString templatesWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1000; height: 900
    color: Theme.windowBackground
    TemplatesView { anchors.fill: parent; services: window.services }
}
)");
    // An edited built-in (renamed, so its icon changes) and an own, active template.
    const auto withTemplates = [fixtures](std::vector<std::shared_ptr<void>>& keepAlive) {
        // Has to come first: it creates the root and puts it into `keepAlive`, where the next line
        // looks for it. The templates are then written into that root's settings before the window
        // reads them.
        QVariantMap properties = withMeetings(fixtures)(keepAlive);
        platform::UserDefaults& defaults = fixtureOf(keepAlive).services().defaults();
        // A copy of the second built-in template. It keeps its id when name and hint change, which
        // ties the saved override to the template it replaces.
        PromptTemplate standup = PromptTemplate::builtIns()[1];
        standup.name = "Morgenrunde";
        standup.userPromptHint = "Pro Person: gestern, heute, Hindernisse.";
        PromptTemplate::saveOverride(standup, defaults);
        // The id is fixed, so the template is the same one in every run.
        const PromptTemplate own{Uuid::fromString("6F9619FF-8B86-4011-B42D-00C04FC964FF").value(), "Sprint Review",
                                 "Fasse das Sprint Review zusammen: Ergebnisse, Feedback, nächste Schritte.", ""};
        PromptTemplate::saveCustomTemplates({own}, defaults);
        // The active template is stored as the text of its id, so it has to be the id of the
        // template saved just above.
        defaults.set(PromptTemplate::activeKey, own.id.uuidString());
        return properties;
    };
    states.push_back({QStringLiteral("templates"), templatesWindow, withTemplates, {}});
    // Goes through withMeetings, so nothing is stored in the settings: no override, no own
    // template and no active one.
    states.push_back({QStringLiteral("templates-empty"), templatesWindow, withMeetings(fixtures), {}});
    states.push_back({QStringLiteral("templates-editor"), templatesWindow, withTemplates, [](QmlScene& scene, auto&) {
                          // The button is named after the template's new name, as withTemplates
                          // sets it. Changing the name there without changing it here leaves the
                          // editor closed.
                          click(scene, QStringLiteral("edit-Morgenrunde"));
                      }});
    states.push_back({QStringLiteral("templates-new"), templatesWindow, withMeetings(fixtures), [](QmlScene& scene, auto&) {
                          click(scene, QStringLiteral("newTemplate"));
                      }});

    // The floating panels over a running recording of the fixture root, on a desktop-grey backdrop.
    const auto recordingPanel = [](const QString& content) {
        // The panel's QML takes the place of %1, so the text around it must hold no other percent
        // sign followed by a digit, or arg() would count it as a place too.
        return QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 420; height: 420
    color: "#5a6472"
    %1
}
)").arg(content);
    };
    // Starts, lets the start settle, moves the recording's time on, and lets the panel take that
    // up before `then` runs. The offset is measured from the start of the current recording and
    // therefore cannot be set earlier. `then` may be left out.
    const auto startedRecording = [](int seconds, Act then = {}) -> Act {
        return [seconds, then](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
            FixtureApp& app = fixtureOf(keepAlive);
            app.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
            scene.settle(50);
            app.recordingOffset = std::chrono::seconds(seconds);
            scene.settle(300);
            if (then)
                then(scene, keepAlive);
        };
    };
    const QString recorderContent = QStringLiteral(
        "FloatingRecordingView { x: 70; y: 40; viewModel: window.viewModel; capture: window.viewModel.captureService }");
    states.push_back({QStringLiteral("panel-recorder-recording"), recordingPanel(recorderContent), withMeetings(fixtures),
                      startedRecording(754)});
    states.push_back({QStringLiteral("panel-recorder-paused"), recordingPanel(recorderContent), withMeetings(fixtures),
                      startedRecording(3725, [](QmlScene& scene, auto& keepAlive) {
                          // Pauses through the capture service and not through the panel's button,
                          // so the panel has to learn of the pause from the service. The time
                          // stays at 3725 s, as the offset is not moved again.
                          fixtureOf(keepAlive).viewModel().captureService()->pauseCapture();
                          scene.settle(300);
                      })});
    // The focus on the second highlight, Tab by Tab from the close button: drawn, with its name.
    states.push_back({QStringLiteral("panel-recorder-keys-focus"), recordingPanel(recorderContent), withMeetings(fixtures),
                      startedRecording(754, [](QmlScene& scene, auto&) {
                          // The four steps rest on the order in which Tab visits the panel's
                          // controls. A control added ahead of the second highlight makes the
                          // focus stop one short of it.
                          for (int tab = 0; tab < 4; ++tab)
                              QTest::keyClick(scene.window(), Qt::Key_Tab);
                          scene.settle(100);
                      })});
    const auto overlayContent = [](const QString& extra) {
        // The meeting id is bound, not copied: the window is loaded before the recording starts,
        // when there is no current meeting yet, and the binding takes over the id once there is
        // one. `extra` adds further properties at the end and may be empty.
        return QStringLiteral("AgentOverlayView { x: 40; y: 20; viewModel: window.viewModel; "
                              "meetingID: window.viewModel.currentMeetingID; %1 }")
            .arg(extra);
    };
    const auto withQuestions = [](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
        MeetingListViewModel& vm = fixtureOf(keepAlive).viewModel();
        // A recording has to be running, since the optional is read without a test. This act is
        // therefore used as the `then` of startedRecording.
        const Uuid id = *vm.currentMeetingID();
        vm.appendAgentQuestions(id, {"Wer verantwortet die Migration der Bestandsdaten bis zum Release?",
                                     "Ist das Budget für Q3 schon freigegeben?"},
                                0);
        vm.addUserQuestion(id, "Wann ist der nächste Termin mit dem Kunden?");
        // Looked up after the questions have been added, because their ids are given out by the
        // view model and are not known before.
        const Meeting* m = vm.findMeeting(id);
        // Marks the second of the agent's questions, the one about the budget, as answered. The
        // overlay then shows an open question, an answered one and one that the user asked.
        vm.toggleQuestionAnswered(id, m->agentQuestions[1].id);
        scene.settle(100);
    };
    // Gives the overlay no phase, so it shows the one it starts with, 20 seconds into the
    // recording.
    states.push_back({QStringLiteral("panel-overlay-warming-up"), recordingPanel(overlayContent({})), withMeetings(fixtures),
                      startedRecording(20)});
    // The next tick is 150000 ms, or 2:30, after the window's creation. That is counted on the
    // real clock and not on the recording's, so the remaining time has already shrunk a little
    // when the picture is taken.
    states.push_back({QStringLiteral("panel-overlay-listening"),
                      recordingPanel(overlayContent(QStringLiteral("phase: 2; nextTickAt: new Date(Date.now() + 150000)"))),
                      withMeetings(fixtures), startedRecording(200, withQuestions)});
    states.push_back({QStringLiteral("panel-overlay-thinking"), recordingPanel(overlayContent(QStringLiteral("phase: 4"))),
                      withMeetings(fixtures), startedRecording(200, withQuestions)});

    states.push_back({QStringLiteral("dashboard-actions"), mainWindow, withMeetings(fixtures), openSection(QStringLiteral("actions"))});
    states.push_back({QStringLiteral("dashboard-actions-all-search"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("actions"), [](QmlScene& scene, auto&) {
                          // The filter is widened before the search, so the words are looked for
                          // among all the tasks and not just among those that the section shows on
                          // opening.
                          click(scene, QStringLiteral("filter-all"));
                          click(scene, QStringLiteral("dashboardSearchField"));
                          scene.type(QStringLiteral("sync"));
                      })});
    states.push_back({QStringLiteral("dashboard-decisions"), mainWindow, withMeetings(fixtures), openSection(QStringLiteral("decisions"))});
    // No meetings yet, and a search that finds nothing: one quiet line each.
    states.push_back({QStringLiteral("dashboard-actions-empty"), mainWindow, withMeetings({}), openSection(QStringLiteral("actions"))});
    states.push_back({QStringLiteral("dashboard-decisions-empty"), mainWindow, withMeetings({}), openSection(QStringLiteral("decisions"))});
    // The word has to be one that no fixture meeting contains; the other no-match states use it
    // too. A fixture text with it would turn these pictures into ordinary results.
    states.push_back({QStringLiteral("dashboard-actions-no-match"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("actions"), [](QmlScene& scene, auto&) {
                          click(scene, QStringLiteral("dashboardSearchField"));
                          scene.type(QStringLiteral("xylophon"));
                      })});
    states.push_back({QStringLiteral("search-no-match"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("search"), [](QmlScene& scene, auto&) {
                          click(scene, QStringLiteral("searchField"));
                          scene.type(QStringLiteral("xylophon"));
                      })});
    states.push_back({QStringLiteral("palette-no-match"), mainWindow, withMeetings(fixtures), [](QmlScene& scene, auto&) {
                          QTest::keyClick(scene.window(), Qt::Key_K, Qt::ControlModifier);
                          scene.settle(120);
                          scene.type(QStringLiteral("xylophon"));
                      }});
    states.push_back({QStringLiteral("dashboard-decisions-search"), mainWindow, withMeetings(fixtures),
                      openSection(QStringLiteral("decisions"), [](QmlScene& scene, auto&) {
                          click(scene, QStringLiteral("dashboardSearchField"));
                          scene.type(QStringLiteral("release"));
                      })});
    // Tasks and Entscheidungen turned to their end at the window's smallest and first size, and then a
    // recording starts: the lists stay where they were turned to.
    for (const auto& [suffix, size] : {std::pair{"-small", QSize(980, 660)}, std::pair{"", QSize(1200, 760)}}) {
        // Two lists at two sizes make four states. The section names the sidebar entry and the
        // state, the second name is the object name of the list to turn. Both are string literals,
        // so the pointers captured below stay valid after the loop.
        for (const auto& [section, list] : {std::pair{"actions", "actionItemList"}, std::pair{"decisions", "decisionList"}}) {
            // Both places are filled by one call, which gives
            // "dashboard-actions-end-while-recording-small", for example.
            states.push_back({QStringLiteral("dashboard-%1-end-while-recording%2").arg(QLatin1String(section), QLatin1String(suffix)),
                              mainWindow, withMeetings(UiFixtures::summarizedMeetings(5)),
                              [size, section, list](QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive) {
                                  scene.window()->resize(size);
                                  scene.settle(60);
                                  openSection(QString::fromLatin1(section))(scene, keepAlive);
                                  QQuickItem* page = named(scene, list);
                                  if (!page || !scene.wheelDown(page))
                                      qWarning("%s did not come to its end", list);
                                  // Starts after the list has come to its end, so the new
                                  // recording arrives while the list is turned; starting earlier
                                  // would show nothing about whether the place is kept.
                                  fixtureOf(keepAlive).viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
                                  scene.settle(300);
                              }});
        }
    }

    return states;
}

} // namespace parlora::screens
