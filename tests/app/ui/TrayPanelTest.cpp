#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "app/ui/kit/DesktopLook.h"
#include "app/ui/main/RecordToggle.h"
#include "app/ui/main/TrayPanel.h"
#include "testing/TestPaths.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

TEST(TrayPanelPlacementTest, OpensBesideTheIconInsideTheScreen)
{
    const QSize panel(312, 240);
    struct Case {
        const char* name;
        QRect icon;
        QRect available;
        QPoint origin;
    };
    // A 1600 × 1000 screen; a 30-pixel panel holds the tray at one of its edges.
    const Case cases[] = {
        // The walk's screen: tray at the bottom right; the panel stands on the bar, right-aligned.
        {"bottom bar, right", QRect(1570, 975, 22, 22), QRect(0, 0, 1600, 970), QPoint(1592 - 312, 975 - 6 - 240)},
        {"bottom bar, left", QRect(8, 975, 22, 22), QRect(0, 0, 1600, 970), QPoint(8, 729)},
        {"top bar, right", QRect(1570, 4, 22, 22), QRect(0, 30, 1600, 970), QPoint(1280, 32)},
        // The right edge of the icon lies 2 pixels inside the screen: the panel is pulled in.
        {"top bar, at the very right", QRect(1590, 4, 22, 22), QRect(0, 30, 1600, 970), QPoint(1288, 32)},
        {"side panel, left", QRect(4, 500, 22, 22), QRect(30, 0, 1570, 1000), QPoint(32, 500)},
        {"side panel, right, low", QRect(1574, 900, 22, 22), QRect(0, 0, 1570, 1000), QPoint(1570 - 6 - 312 + 4, 760)},
        // No struts at all (a tray window floating on the desktop): towards the screen's middle.
        {"no panel, bottom right", QRect(1570, 970, 22, 22), QRect(0, 0, 1600, 1000), QPoint(1280, 724)},
        // A second screen left of the first.
        {"second screen, bottom bar", QRect(-60, 994, 22, 22), QRect(-1280, 0, 1280, 990), QPoint(-350, 748)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint origin = TrayPanel::panelOrigin(c.icon, panel, c.available);
        EXPECT_EQ(origin, c.origin);
        EXPECT_TRUE(c.available.contains(QRect(origin, panel))) << origin.x() << "," << origin.y();
        EXPECT_FALSE(QRect(origin, panel).intersects(c.icon));
    }
}

TEST(DesktopLookTest, TheProgramCarriesItsOwnIcon)
{
    // The tray and the window need an icon that does not depend on the desktop's icon theme.
    const QIcon icon = DesktopLook::icon();
    ASSERT_FALSE(icon.isNull());
    for (const int side : {16, 22, 48}) {
        const QImage image = icon.pixmap(side, side).toImage();
        ASSERT_EQ(image.size(), QSize(side, side));
        // Drawn, not blank: the middle is opaque and its corners are clear (a round face).
        EXPECT_EQ(qAlpha(image.pixel(side / 2, side / 2)), 255) << side;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << side;
    }
}

TEST(DesktopLookTest, DesktopEntryNamesTheProgramAndItsIcon)
{
    const QString file = QString::fromStdString((testsupport::sourceDir() / "app/parlora.desktop").string());
    ASSERT_TRUE(QFile::exists(file));
    QSettings entry(file, QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    EXPECT_EQ(entry.value("Type").toString(), "Application");
    EXPECT_EQ(entry.value("Name").toString(), "Parlora");
    EXPECT_EQ(entry.value("Exec").toString(), "parlora");
    EXPECT_EQ(entry.value("Icon").toString(), "parlora");
    // The installed icon is the one the program carries.
    QFile installed(QString::fromStdString((testsupport::sourceDir() / "app/ui/kit/icons/parlora.svg").string()));
    QFile carried(DesktopLook::resourcePath());
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    ASSERT_TRUE(carried.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), carried.readAll());
}

// The real panel window over a view model of its own.
class TrayPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.load(QStringLiteral("import QtQuick\nWindow { width: 10; height: 10 }")));
        ASSERT_NO_FATAL_FAILURE(build(UiFixtures::meetings()));
    }
    // The program over `meetings`, with the panel over a view model of its own.
    void build(const std::vector<Meeting>& meetings)
    {
        panel.reset();
        panelModel.reset();
        app = std::make_unique<FixtureApp>(meetings);
        panelModel = app->makeViewModel();
        QVariantMap properties = app->rootProperties();
        properties.insert("viewModel", QVariant::fromValue<QObject*>(panelModel.get()));
        panel = std::make_unique<TrayPanel>(host.engine(), properties);
        ASSERT_NE(panel->window(), nullptr) << host.warnings().join('\n').toStdString();
    }
    QRect geometry() const { return QRect(panel->window()->position(), panel->window()->size()); }
    void TearDown() override
    {
        panel.reset();
        EXPECT_TRUE(host.warnings().isEmpty()) << host.warnings().join('\n').toStdString();
    }

    // Opens the panel over an icon in the screen's bottom-right corner, as a bottom bar holds it.
    QRect openAtBottomRight()
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect icon(screen.right() - 30, screen.bottom() + 4, 22, 22);
        panel->toggle(icon, QPoint(-1, -1));
        host.settle(30);
        return icon;
    }
    QQuickItem* item(const QString& name) { return QmlScene::itemIn(panel->window(), name); }
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        QTest::mouseClick(panel->window(), Qt::LeftButton, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        host.settle(30);
    }
    void expectBesideTheIcon(const QRect& icon)
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect placed(panel->window()->position(), panel->window()->size());
        EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                             << placed.height();
        EXPECT_LE(placed.bottom(), icon.top());
    }

    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    QmlScene host;
    std::unique_ptr<TrayPanel> panel;
};

TEST_F(TrayPanelTest, AClickOnTheIconOpensThePanelOnTheScreenAndASecondClosesIt)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QQuickWindow* window = panel->window();
    EXPECT_FALSE(window->isVisible());
    // An icon in the screen's bottom-right corner, as a bottom panel's tray holds it.
    const QRect icon(screen.right() - 30, screen.bottom() - 22, 22, 22);
    panel->toggle(icon, QPoint(-1, -1));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(window->isVisible());
    const QRect placed(window->position(), window->size());
    EXPECT_GT(placed.height(), 100); // the whole panel, not an empty frame
    EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                         << placed.height();
    EXPECT_LE(placed.bottom(), icon.top()); // above the icon
    EXPECT_EQ(placed.right(), icon.right());
    panel->toggle(icon, QPoint(-1, -1));
    EXPECT_FALSE(window->isVisible());

    // A tray host that does not tell where its icon is: the pointer stands for it.
    panel->toggle(QRect(), QPoint(screen.left() + 40, screen.top() + 5));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->position(), QPoint(screen.left() + 40, screen.top() + 5 + 1 + 6));
}

TEST_F(TrayPanelTest, ARecentMeetingOpensInTheMainWindowAndOpenRaisesIt)
{
    QSignalSpy chosen(panel.get(), &TrayPanel::meetingChosen);
    QSignalSpy opened(panel.get(), &TrayPanel::openRequested);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    panel->toggle(QRect(screen.right() - 30, screen.top() + 2, 22, 22), {});
    QQuickWindow* window = panel->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem* second = QmlScene::itemIn(window, QStringLiteral("trayRecent-1"));
    ASSERT_NE(second, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, second->mapToScene(QPointF(20, second->height() / 2)).toPoint());
    ASSERT_EQ(chosen.count(), 1);
    // The rows are the newest first: the second row is the model's second meeting.
    EXPECT_EQ(chosen.at(0).at(0).toString(), QString::fromStdString(panelModel->meetings()[1].id.uuidString()));
    EXPECT_FALSE(window->isVisible()); // the panel gives way to the window

    panel->toggle(QRect(screen.right() - 30, screen.top() + 2, 22, 22), {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem* open = QmlScene::itemIn(window, QStringLiteral("trayOpen"));
    ASSERT_NE(open, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, open->mapToScene(QPointF(5, open->height() / 2)).toPoint());
    EXPECT_EQ(opened.count(), 1);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(TrayPanelTest, ARecordingOfTheMainWindowShowsWithItsTimeAndEndsFromThePanel)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    app->recordingOffset = std::chrono::seconds(75);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().captureService()->elapsed() >= 75; }, 5000));
    openAtBottomRight();
    QQuickWindow* window = panel->window();
    ASSERT_TRUE(window->isVisible());

    // The panel shows the window's recording, not a start of its own.
    EXPECT_FALSE(panelModel->isRecording());
    ASSERT_NE(item("trayRunningRecording"), nullptr);
    EXPECT_TRUE(item("trayRunningRecording")->isVisible());
    EXPECT_EQ(item("trayRunningTitle")->property("text").toString(), "Jour fixe");
    EXPECT_EQ(item("trayRunningTime")->property("text").toString(), "01:15");
    EXPECT_EQ(item("trayRecordText")->property("text").toString(), "Aufnahme beenden");
    // The meeting the window records is the panel's most recent one.
    ASSERT_NE(item("trayRecent-0"), nullptr);
    EXPECT_EQ(item("trayRecent-0")->property("modelData").toMap().value("title").toString(), "Jour fixe");

    // Clicking starts nothing: it ends the window's recording, which the window's model processes.
    const std::size_t before = panelModel->meetings().size();
    click(QStringLiteral("trayRecordToggle"));
    EXPECT_FALSE(app->viewModel().isRecording());
    EXPECT_FALSE(panelModel->isRecording());
    EXPECT_EQ(panelModel->meetings().size(), before);
    const Meeting& stopped = app->viewModel().meetings().front();
    EXPECT_NE(stopped.status, MeetingStatus::recording);
    EXPECT_TRUE(stopped.micAudioPath.has_value());
    EXPECT_FALSE(item("trayRunningRecording")->isVisible());
    EXPECT_EQ(item("trayRecordText")->property("text").toString(), "Aufnahme starten");
}

// What changed while the panel was closed (a recording started in the window, its meeting the first
// of the list) is in the size and place it is mapped at; the first frames change neither, and a
// recording that stops or starts while it is open, adding its meeting, leaves it where the pointer
// found it.
TEST_F(TrayPanelTest, ThePanelOpensAtItsFinalSizeAndPlaceAndStaysThereWhileOpen)
{
    ASSERT_NO_FATAL_FAILURE(build({}));
    app->services().defaults().set("disableDisclosureReminder", true);
    const QRect icon = openAtBottomRight();
    QQuickWindow* window = panel->window();
    ASSERT_TRUE(window->isVisible());
    const QRect empty = geometry();
    panel->hide();

    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    host.settle(30);
    panel->toggle(icon, QPoint(-1, -1));
    const QRect mapped = geometry();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    host.settle(60);
    EXPECT_EQ(geometry(), mapped) << "mapped at " << mapped.x() << "," << mapped.y() << " " << mapped.width() << "x"
                                  << mapped.height() << ", then at " << geometry().y() << " " << geometry().height();
    EXPECT_GT(mapped.height(), empty.height()) << "the new meeting's row is not in it";
    expectBesideTheIcon(icon);
    ASSERT_TRUE(item("trayRunningRecording")->isVisible());

    // Stopped on another road while the panel is open: the button says so in its own room.
    app->viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
    host.settle(60);
    EXPECT_EQ(item("trayRecordText")->property("text").toString(), "Aufnahme starten");
    EXPECT_EQ(geometry(), mapped);

    // A start pressed in the panel adds its meeting to the list the panel shows; the panel keeps its
    // rows, the new meeting the first of them, until it opens again.
    app->screenOffset += RecordToggle::startSettle;
    click(QStringLiteral("trayRecordToggle"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelModel->isRecording(); }, 5000));
    host.settle(60);
    EXPECT_EQ(geometry(), mapped);
    EXPECT_EQ(item("trayRecent-0")->property("modelData").toMap().value("title").toString(),
              QString::fromStdString(panelModel->meetings().front().title));
    click(QStringLiteral("trayRecordToggle"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    host.settle(60);
    EXPECT_EQ(geometry(), mapped);
    panel->hide();
    panel->toggle(icon, QPoint(-1, -1));
    EXPECT_GT(geometry().height(), mapped.height()) << "the second meeting's row is not in it";
    expectBesideTheIcon(icon);
}

TEST_F(TrayPanelTest, ThePanelStaysBesideTheIconAndOnTheScreenWhenItGrows)
{
    const QRect icon = openAtBottomRight();
    QQuickWindow* window = panel->window();
    const int closedHeight = window->height();
    expectBesideTheIcon(icon);

    // A recording shows in the record button's own room: the panel stays as it is.
    const QRect closed = geometry();
    app->services().defaults().set("disableDisclosureReminder", true);
    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    host.settle(30);
    EXPECT_TRUE(item(QStringLiteral("trayRunningRecording"))->isVisible());
    EXPECT_EQ(geometry(), closed);
    QQuickItem* quit = item(QStringLiteral("trayQuit"));
    ASSERT_NE(quit, nullptr);
    const QPointF quitBottom = quit->mapToGlobal(QPointF(0, quit->height()));
    EXPECT_LE(quitBottom.y(), QGuiApplication::primaryScreen()->availableGeometry().bottom() + 1);
    app->viewModel().stopRecording();
    host.settle(30);

    // The consent reminder takes the panel's place, wider and taller. The panel has offered its
    // start for a while when it is pressed.
    app->screenOffset += RecordToggle::startSettle;
    app->services().defaults().set("disableDisclosureReminder", false);
    click(QStringLiteral("trayRecordToggle"));
    ASSERT_TRUE(panelModel->pendingDisclosure());
    host.settle(30);
    EXPECT_GT(window->width(), 280);
    expectBesideTheIcon(icon);
    // Escape takes the reminder back first; the panel shrinks towards the icon again.
    QTest::keyClick(window, Qt::Key_Escape);
    host.settle(30);
    EXPECT_FALSE(panelModel->pendingDisclosure());
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->height(), closedHeight);
    expectBesideTheIcon(icon);
}

TEST_F(TrayPanelTest, EscapeOrAClickOutsideClosesThePanel)
{
    openAtBottomRight();
    QQuickWindow* window = panel->window();
    ASSERT_TRUE(window->isVisible());
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());

    // With the pointer held by the panel, a press anywhere reaches it; one outside it closes it.
    openAtBottomRight();
    ASSERT_TRUE(window->isVisible());
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(window->width() / 2, -40));
    EXPECT_FALSE(window->isVisible());
    // A press inside does not.
    openAtBottomRight();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(window->width() / 2, 4));
    EXPECT_TRUE(window->isVisible());

    // Another window taking the focus closes it too; the click on the icon that took the focus does
    // not open it again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isActive(); }, 2000));
    host.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
    openAtBottomRight();
    EXPECT_FALSE(window->isVisible());
    openAtBottomRight();
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace parlora::ui
