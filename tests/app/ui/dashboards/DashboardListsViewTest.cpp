#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "tests/app/ui/SceneGeometry.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// One of the two lists over every meeting: where it is in the sidebar, its list and cards, and what a
// card names its entry by.
struct Page {
    const char* sidebar;
    const char* list;
    const char* card;
    const char* identity;
    const char* trash;
};
const Page tasks{"sidebar-actions", "actionItemList", "actionCard-", "itemID", "actionDelete-"};
const Page decisionLog{"sidebar-decisions", "decisionList", "decisionCard-", "entryKey", "decisionDelete-"};

void PrintTo(const Page& page, std::ostream* out)
{
    *out << page.list;
}

// The program's main window with Tasks or Entscheidungen open and wheeled to the end, as a person
// reads it while other meetings change.
class DashboardListsViewTest : public ::testing::TestWithParam<Page> {
protected:
    void SetUp() override
    {
        // Five meetings of four open action items and four decisions each: longer lists than the
        // window shows.
        app = std::make_unique<FixtureApp>(UiFixtures::summarizedMeetings(5));
        panelModel = app->makeViewModel();
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        ASSERT_TRUE(scene.load(FixtureApp::mainWindowSource, app->mainWindowProperties(parloraApp.get(), panelModel.get())))
            << scene.warnings().join('\n').toStdString();
        scene.window()->resize(1200, 760);
        scene.settle(60);
        click(item(QString::fromLatin1(GetParam().sidebar)));
        scene.settle(60);
        list = item(QString::fromLatin1(GetParam().list));
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(scene.wheelDown(list)) << "the list did not come to its end";
        ASSERT_GT(list->property("contentY").toReal(), 100); // it was turned, well past its top
        // A place in the list's lower half, on a card's text.
        pointer = list->mapToScene(QPointF(120, list->height() * 0.7)).toPoint();
        QTest::mouseMove(scene.window(), pointer);
        scene.settle(30);
        ASSERT_NE(cardAt(pointer), nullptr);
        shownAtPointer = identityAt(pointer);
        contentY = list->property("contentY").toReal();
    }
    void TearDown() override
    {
        // The fixture root has no speech model, so a stopped recording's processing fails and says
        // so in the log; the screens themselves must not warn.
        for (const QString& warning : scene.warnings())
            EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
        scene.clearWarnings();
    }
    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    void click(QQuickItem* target, Qt::MouseButton button = Qt::LeftButton)
    {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible());
        QTest::mouseClick(scene.window(), button, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        scene.settle(30);
    }
    // The card that lies under `point` now.
    QQuickItem* cardAt(QPoint point)
    {
        auto* content = qvariant_cast<QQuickItem*>(list->property("contentItem"));
        for (QQuickItem* child : content->childItems())
            if (child->isVisible() && child->objectName().startsWith(QString::fromLatin1(GetParam().card)) &&
                sceneRectOf(*child).contains(point))
                return child;
        return nullptr;
    }
    std::string identityAt(QPoint point)
    {
        QQuickItem* card = cardAt(point);
        return card ? card->property(GetParam().identity).toString().toStdString() : "<no card>";
    }
    // The list has not moved, and the card under the pointer is the one shown there before.
    void expectInPlace(const char* step)
    {
        scene.settle(60);
        EXPECT_NEAR(list->property("contentY").toReal(), contentY, 0.5) << step;
        EXPECT_EQ(identityAt(pointer), shownAtPointer) << step;
    }
    Meeting meeting(int i) { return app->viewModel().meetings()[std::size_t(i)]; }
    // Of the meeting `before`, exactly the entry shown at the pointer at the start is gone.
    void expectDeletedShownEntry(const Meeting& before)
    {
        const Meeting after = *app->viewModel().findMeeting(before.id);
        if (GetParam().identity == std::string("itemID")) {
            ASSERT_EQ(after.summary->actionItems.size(), before.summary->actionItems.size() - 1);
            for (const ActionItem& left : after.summary->actionItems)
                EXPECT_NE(left.id.uuidString(), shownAtPointer);
        } else {
            ASSERT_EQ(after.summary->decisions.size(), before.summary->decisions.size() - 1);
            const std::string text = QString::fromStdString(shownAtPointer).section(QLatin1Char('/'), 2).toStdString();
            for (const std::string& left : after.summary->decisions)
                EXPECT_NE(left, text);
        }
    }
    const Meeting& meetingOf(QQuickItem* card)
    {
        return *app->viewModel().findMeeting(*Uuid::fromString(card->property("meetingID").toString().toStdString()));
    }

    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    std::unique_ptr<ParloraApp> parloraApp;
    QmlScene scene;
    QQuickItem* list = nullptr;
    QPoint pointer;
    std::string shownAtPointer;
    qreal contentY = 0;
};

TEST_P(DashboardListsViewTest, AListAtItsEndKeepsItsPlaceWhileMeetingsRecordProcessAndChange)
{
    // A recording starts and stops; its processing steps change its status until it fails (the
    // fixtures have no speech model).
    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 10000));
    expectInPlace("recording");
    app->viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const Meeting& newest = app->viewModel().meetings()[0];
        return !app->viewModel().isRecording() && newest.status == MeetingStatus::failed &&
               !app->viewModel().isBusy(newest.id);
    }, 20000));
    expectInPlace("processed");

    // The meeting of the card under the pointer is renamed: the card stays and reads the new title.
    const QString shownMeeting = cardAt(pointer)->property("meetingID").toString();
    app->viewModel().renameMeeting(shownMeeting, QStringLiteral("Umbenannte Runde"));
    expectInPlace("renamed");
    if (GetParam().identity == std::string("itemID"))
        EXPECT_EQ(cardAt(pointer)->property("meetingTitle").toString(), "Umbenannte Runde");
    else
        EXPECT_TRUE(cardAt(pointer)->property("meetingLine").toString().startsWith("Umbenannte Runde"));

    // Another meeting's status changes, and another meeting, whose cards are out of sight above, is deleted.
    Meeting other = meeting(2);
    other.status = MeetingStatus::summarizing;
    app->viewModel().updateMeeting(other);
    expectInPlace("another meeting's status");
    app->viewModel().deleteMeeting(meeting(1).id);
    scene.settle(60);
    ASSERT_EQ(identityAt(pointer), shownAtPointer) << "another meeting deleted";

    // The trash button of the card under the pointer deletes that card's entry.
    QQuickItem* card = cardAt(pointer);
    QQuickItem* trash = nullptr;
    for (QQuickItem* child : card->findChildren<QQuickItem*>())
        if (child->objectName().startsWith(QString::fromLatin1(GetParam().trash)))
            trash = child;
    const Meeting before = meetingOf(card);
    click(trash);
    expectDeletedShownEntry(before);
}

TEST_P(DashboardListsViewTest, AContextMenuOpenWhileTheListChangesActsOnItsOwnCard)
{
    QPointer<QQuickItem> card = cardAt(pointer);
    QTest::mouseClick(scene.window(), Qt::RightButton, Qt::NoModifier, pointer);
    scene.settle(60);
    QPointer<QObject> menu = card->findChild<QObject*>(QStringLiteral("cardMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(menu->property("opened").toBool());

    // While the menu is open, a newer meeting gains a summary (rows come above the card) and
    // another meeting's status changes.
    Meeting newest = meeting(0);
    newest.title = "Neuer";
    newest.date = UiFixtures::at(1, 9, 0);
    newest.summary->actionItems.push_back({Uuid::random(), "Noch eine Aufgabe", std::nullopt, false, std::nullopt});
    newest.summary->decisions.push_back("Noch ein Beschluss");
    app->viewModel().updateMeeting(newest);
    Meeting other = meeting(3);
    other.status = MeetingStatus::transcribing;
    app->viewModel().updateMeeting(other);
    scene.settle(60);
    ASSERT_FALSE(menu.isNull()) << "the card's menu went with the list's change";
    ASSERT_TRUE(menu->property("opened").toBool());

    // "Löschen" deletes the entry the menu was opened on.
    QQuickItem* remove = nullptr;
    for (int i = 0; i < menu->property("count").toInt() && !remove; ++i) {
        QQuickItem* entry = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        if (entry && entry->property("text").toString() == QStringLiteral("Löschen"))
            remove = entry;
    }
    ASSERT_NE(remove, nullptr);
    const Meeting before = meetingOf(card);
    click(remove);
    expectDeletedShownEntry(before);
}

// The list's scroll bar, shown while the list is turned, stands at the section's right edge beside
// the cards, as the other pages' bars do, at the window's smallest and first size. It lay over the
// list's right edge, a dark strip across the cards.
TEST_P(DashboardListsViewTest, TheScrollBarStandsBesideTheCards)
{
    for (const QSize size : {QSize(980, 660), QSize(1200, 760)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        scene.window()->resize(size);
        scene.settle(60);
        ASSERT_TRUE(scene.wheelDown(list)) << "the list did not come to its end";
        // Whichever item it stands in: the bar that scrolls this list.
        QQuickItem* bar = nullptr;
        std::vector<QQuickItem*> items{scene.window()->contentItem()};
        while (!items.empty()) {
            QQuickItem* found = items.back();
            items.pop_back();
            for (QQuickItem* child : found->childItems())
                items.push_back(child);
            if (found->inherits("QQuickScrollBar") && found->isVisible() && found->property("size").toReal() < 1 &&
                sceneRectOf(*found).intersects(sceneRectOf(*list).adjusted(0, 0, 100, 0)))
                bar = found;
        }
        ASSERT_NE(bar, nullptr) << "no scroll bar shows beside the turned list";
        const QRectF at = sceneRectOf(*bar);
        EXPECT_NEAR(at.right(), size.width(), 0.5) << "not at the section's right edge";
        EXPECT_NEAR(at.top(), sceneRectOf(*list).top(), 0.5);
        EXPECT_NEAR(at.bottom(), sceneRectOf(*list).bottom(), 0.5);
        auto* content = qvariant_cast<QQuickItem*>(list->property("contentItem"));
        int cards = 0;
        for (QQuickItem* card : content->childItems()) {
            if (!card->isVisible() || !card->objectName().startsWith(QString::fromLatin1(GetParam().card)))
                continue;
            ++cards;
            EXPECT_FALSE(at.intersects(sceneRectOf(*card))) << card->objectName().toStdString() << " lies under the bar";
        }
        EXPECT_GT(cards, 0);
        const QImage shot = scene.grab();
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            shot.save(folder + QStringLiteral("/%1-scroll-bar-%2.png").arg(QString::fromLatin1(GetParam().list)).arg(size.width()));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, DashboardListsViewTest, ::testing::Values(tasks, decisionLog),
                         [](const auto& info) { return std::string(info.param.identity) == "itemID" ? "Tasks" : "Entscheidungen"; });

} // namespace
} // namespace parlora::ui
