#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/AppServices.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "tests/support/ForeignKeyGrab.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SystemLogLines.h"
#include "tests/support/Xvfb.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

const QString recordKeyHeld = QStringLiteral(
    "Strg+Umschalt+R wird bereits von einem anderen Programm verwendet. Aufnahmen lassen sich über das Fenster oder "
    "das Parlora-Symbol in der Systemleiste starten und beenden.");
const QString highlightKeyHeld = QStringLiteral(
    "Strg+Umschalt+H wird bereits von einem anderen Programm verwendet. Highlights lassen sich während der Aufnahme "
    "über die Schaltflächen „Wichtig“, „Problem“, „Klären“ und „Folgegespräch“ im Fenster „Parlora – Aufnahme“ setzen.");
const QString bothKeysHeld = QStringLiteral(
    "Strg+Umschalt+R und Strg+Umschalt+H werden bereits von einem anderen Programm verwendet. Aufnahmen lassen sich "
    "über das Fenster oder das Parlora-Symbol in der Systemleiste starten und beenden, Highlights während der "
    "Aufnahme über die Schaltflächen „Wichtig“, „Problem“, „Klären“ und „Folgegespräch“ im Fenster „Parlora – Aufnahme“ "
    "setzen.");

struct Held {
    const char* name;
    std::vector<std::string> combinations; // held by another program before the launch
    QString said;                          // the banner's text; empty: no banner
};

// The program's main window over the fixture root, launched with the hot keys registered as the
// program's entry registers them, on an X server of the test's own where another X client may hold
// a combination before the launch.
class MainWindowHotKeysTest : public ::testing::TestWithParam<Held> {
protected:
    void SetUp() override
    {
        if (!x.available())
            SKIP_UNLESS_CI(x.reason());
        app = std::make_unique<FixtureApp>(UiFixtures::meetings(), std::string(), false, [this](AppServices::Options& o) {
            o.sweeperProcRoot = std::filesystem::path(processes.path().toStdString());
            o.calendarRefreshInterval = std::chrono::hours(1);
        });
        panelModel = app->makeViewModel();
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        parloraApp->setTrayShown(true);
        parloraApp->setExitWatchdog([](std::chrono::milliseconds) {});
        ASSERT_TRUE(scene.load(FixtureApp::mainWindowSource, app->mainWindowProperties(parloraApp.get(), panelModel.get())))
            << scene.warnings().join('\n').toStdString();
    }
    void TearDown() override
    {
        if (parloraApp && parloraApp->hasLaunched()) {
            parloraApp->shutDown();
            parloraApp->waitForShutDown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
        for (const QString& warning : scene.warnings())
            EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
    }
    // The launch, with the hot keys added as the program's entry adds them; until its services are
    // set up, the hot keys' start among them.
    void launch()
    {
        hotKeys = std::make_unique<GlobalHotkeyService>(x.display());
        parloraApp->addHotKeys({"hot keys", [this] { parloraApp->registerHotKeys(*hotKeys); }, {}});
        parloraApp->launch();
        ASSERT_TRUE(QTest::qWaitFor([&] { return parloraApp->servicesAreSetUp(); }, 30000)) << "the launch did not end";
        scene.settle(60);
    }
    // Another program takes `held`'s combinations, before the launch; they stay its own while `others`
    // holds them.
    void holdByAnother(const Held& held)
    {
        for (const std::string& combination : held.combinations) {
            others.push_back(std::make_unique<testsupport::ForeignKeyGrab>(x.display(), combination));
            ASSERT_TRUE(others.back()->available()) << others.back()->reason();
        }
    }
    QQuickItem* banner() { return qobject_cast<QQuickItem*>(scene.find(QStringLiteral("rootErrorBanner"))); }
    bool bannerShown()
    {
        QQuickItem* found = banner();
        return found && found->isVisible();
    }
    void screenshot(const QString& name)
    {
        const QImage shot = scene.grab();
        ASSERT_FALSE(shot.isNull());
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            shot.save(folder + QStringLiteral("/%1.png").arg(name));
    }

    testsupport::Xvfb x;
    std::vector<std::unique_ptr<testsupport::ForeignKeyGrab>> others;
    QTemporaryDir processes;
    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    std::unique_ptr<ParloraApp> parloraApp;
    // Its handlers use the program object: it goes first.
    std::unique_ptr<GlobalHotkeyService> hotKeys;
    QmlScene scene;
};

// A combination another program holds when the program starts is said once in the window's banner,
// under its own heading, naming the combination as the screens write it and the screens' road to the
// same action, and logged; a closed banner does not come back. A combination that is free is
// grabbed, and nothing is said.
TEST_P(MainWindowHotKeysTest, ACombinationAnotherProgramHoldsIsSaidOnceInTheBanner)
{
    const Held& held = GetParam();
    ASSERT_NO_FATAL_FAILURE(holdByAnother(held));
    testsupport::SystemLogLines log;
    // How often the banner came to say a combination: each time its text came to name one.
    int said = 0;
    bool saying = false;
    QObject::connect(&app->viewModel(), &MeetingListViewModel::lastErrorChanged, &app->viewModel(), [&] {
        const bool now = QString::fromStdString(app->viewModel().lastError()).contains(QStringLiteral("Strg+Umschalt"));
        if (now && !saying)
            ++said;
        saying = now;
    });
    ASSERT_NO_FATAL_FAILURE(launch());

    const auto heldOnes = [&](const char* combination) {
        return std::find(held.combinations.begin(), held.combinations.end(), combination) != held.combinations.end();
    };
    // The free ones are the program's: registered, with their handlers.
    EXPECT_EQ(hotKeys->isRegistered(1), !heldOnes("ctrl+shift+r"));
    EXPECT_EQ(hotKeys->isRegistered(2), !heldOnes("ctrl+shift+h"));
    if (held.said.isEmpty()) {
        EXPECT_FALSE(bannerShown()) << app->viewModel().lastError();
        EXPECT_EQ(said, 0);
        EXPECT_EQ(log.countHolding("Hot key"), 0);
        return;
    }
    ASSERT_TRUE(bannerShown()) << "nothing said";
    EXPECT_EQ(banner()->property("title").toString().toStdString(), "Tastenkürzel nicht verfügbar");
    EXPECT_EQ(banner()->property("message").toString().toStdString(), held.said.toStdString());
    EXPECT_EQ(said, 1) << "said more than once";
    EXPECT_EQ(log.countHolding("Hot keys held by another program"), 1);
    for (const std::string& combination : held.combinations) {
        const std::string shown = combination == "ctrl+shift+r" ? "Strg+Umschalt+R" : "Strg+Umschalt+H";
        EXPECT_EQ(log.countHolding("Hot key " + shown + " not registered: another program holds it"), 1) << shown;
    }
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        scene.window()->resize(size);
        scene.settle(60);
        ASSERT_TRUE(bannerShown());
        screenshot(QStringLiteral("hot-keys-held-%1-%2").arg(QString::fromLatin1(held.name)).arg(size.width()));
    }

    // Closed with its ×, it stays closed.
    auto* close = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("rootErrorBannerDismiss")));
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                      close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
    scene.settle(500);
    EXPECT_FALSE(bannerShown());
    EXPECT_EQ(said, 1);
}

// The same, where another program holds a combination when the program starts.
class MainWindowHeldHotKeysTest : public MainWindowHotKeysTest {};

// The notice stands through what empties the rest of the banner (a recording's start) and follows
// the keys: once the other program lets a combination go it is the program's, and the notice names
// only what is still held, or goes.
TEST_P(MainWindowHeldHotKeysTest, TheNoticeStaysThroughARecordingUntilTheKeyIsFree)
{
    const Held& held = GetParam();
    ASSERT_NO_FATAL_FAILURE(holdByAnother(held));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(bannerShown());

    app->services().defaults().set("disableDisclosureReminder", true);
    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    scene.settle(60);
    ASSERT_TRUE(bannerShown()) << "the start took the notice away";
    EXPECT_EQ(banner()->property("title").toString().toStdString(), "Tastenkürzel nicht verfügbar");
    EXPECT_EQ(banner()->property("message").toString().toStdString(), held.said.toStdString());
    app->viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));

    // The other program lets the first of its combinations go: the program takes it within its retry.
    others.erase(others.begin());
    const QString left = held.combinations.size() > 1 ? highlightKeyHeld : QString();
    const auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(ParloraApp::heldKeysRetry);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().lastError() == left.toStdString(); }, int(3 * retry.count())))
        << app->viewModel().lastError();
    EXPECT_TRUE(hotKeys->isRegistered(held.combinations.front() == "ctrl+shift+r" ? 1 : 2));
    scene.settle(60);
    EXPECT_EQ(bannerShown(), !left.isEmpty());
}

const auto heldByAnother = ::testing::Values(Held{"record", {"ctrl+shift+r"}, recordKeyHeld},
                                             Held{"highlight", {"ctrl+shift+h"}, highlightKeyHeld},
                                             Held{"both", {"ctrl+shift+r", "ctrl+shift+h"}, bothKeysHeld});
const auto heldName = [](const ::testing::TestParamInfo<Held>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(HeldOrFree, MainWindowHotKeysTest,
                         ::testing::ValuesIn(std::vector<Held>{Held{"none", {}, {}}}), heldName);
INSTANTIATE_TEST_SUITE_P(Held, MainWindowHotKeysTest, heldByAnother, heldName);
INSTANTIATE_TEST_SUITE_P(Held, MainWindowHeldHotKeysTest, heldByAnother, heldName);

} // namespace
} // namespace parlora::ui
