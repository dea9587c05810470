#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/main/MeetingListRows.h"
#include "app/ui/main/ScreenServices.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::UiFixtures;

// Every role of every row, as the view reads them.
QStringList snapshot(const MeetingListRows& rows)
{
    QStringList list;
    const auto roles = rows.roleNames();
    for (int r = 0; r < rows.rowCount(); ++r) {
        QStringList values;
        for (auto it = roles.begin(); it != roles.end(); ++it)
            values << QString::fromUtf8(it.value()) + "=" + rows.data(rows.index(r), it.key()).toString();
        values.sort();
        list << values.join(QLatin1Char('|'));
    }
    return list;
}

// The rows follow searches, expansion and list changes by inserting, removing and moving single rows
// and never reset, and after each step they read exactly as rows built afresh.
class MeetingListRowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rows.setViewModel(&app.viewModel());
        rows.setServicesObject(&app.screen());
        resets = std::make_unique<QSignalSpy>(&rows, &QAbstractItemModel::modelAboutToBeReset);
    }
    void expectAsFresh(const char* step)
    {
        MeetingListRows fresh;
        fresh.setViewModel(&app.viewModel());
        fresh.setServicesObject(&app.screen());
        fresh.setSearchText(rows.searchText());
        EXPECT_EQ(snapshot(rows), snapshot(fresh)) << step;
        EXPECT_EQ(rows.property("count").toInt(), fresh.rowCount()) << step;
        EXPECT_EQ(resets->count(), 0) << step;
    }
    QString id(int i) { return QString::fromStdString(app.viewModel().meetings()[std::size_t(i)].id.uuidString()); }

    FixtureApp app{UiFixtures::meetings()};
    MeetingListRows rows;
    QAbstractItemModelTester tester{&rows, QAbstractItemModelTester::FailureReportingMode::Fatal};
    std::unique_ptr<QSignalSpy> resets;
};

TEST_F(MeetingListRowsTest, SearchAndExpansionChangeOnlyTheRowsThatDiffer)
{
    ASSERT_EQ(rows.rowCount(), 9); // four headers, five meetings
    // The row of the meeting that keeps matching stays the same row in the view's eyes.
    int completedRow = -1;
    for (int r = 0; r < rows.rowCount(); ++r)
        if (rows.data(rows.index(r), MeetingListRows::TitleRole).toString() == "Produkt-Sync Q2")
            completedRow = r;
    ASSERT_GE(completedRow, 0);
    const QString completed = rows.data(rows.index(completedRow), MeetingListRows::MeetingIdRole).toString();
    ASSERT_GE(completedRow, 0);
    const QPersistentModelIndex kept = rows.index(completedRow);
    QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
    for (const char* query : {"R", "RE", "RELEASE"}) {
        rows.setSearchText(QString::fromUtf8(query));
        expectAsFresh(query);
        ASSERT_TRUE(kept.isValid()) << query;
        EXPECT_EQ(kept.data(MeetingListRows::MeetingIdRole).toString(), completed) << query;
    }
    EXPECT_GT(removed.count(), 0);
    for (const char* query : {"RELEASEx", "", "e", "  ", "Sync", ""}) {
        rows.setSearchText(QString::fromUtf8(query));
        expectAsFresh(query);
    }
    rows.setSearchText(QStringLiteral("RELEASE"));
    rows.setSearchText(QString());
    for (const char* title : {"Heute", "Gestern", "Heute", "Älter", "Gestern", "Älter"}) {
        rows.toggleGroup(QString::fromUtf8(title));
        expectAsFresh(title);
    }
    rows.setSearchText(QStringLiteral("e"));
    rows.toggleGroup(QStringLiteral("Diese Woche"));
    expectAsFresh("collapsed while searching");
    rows.setSearchText(QString());
    rows.toggleGroup(QStringLiteral("Diese Woche"));
    expectAsFresh("expanded again");
}

TEST_F(MeetingListRowsTest, ListChangesInsertRemoveAndMoveRows)
{
    // A meeting is deleted: its row goes, the group's count changes.
    app.viewModel().deleteMeeting(id(1));
    expectAsFresh("deleted");

    // A meeting moves from today to last year and is renamed: its row moves to "Älter" and reads
    // the new title.
    QSignalSpy moved(&rows, &QAbstractItemModel::rowsMoved);
    Meeting first = app.viewModel().meetings()[0];
    first.title = "Umbenannt";
    first.date = UiFixtures::at(-300, 9, 0);
    app.viewModel().updateMeeting(first);
    expectAsFresh("moved and renamed");
    EXPECT_EQ(moved.count(), 1); // one move, not a removal and an insertion

    // New meetings arrive with a reload: today's group comes back with them.
    for (int i = 0; i < 3; ++i) {
        Meeting added = Meeting::startingNow("Neu " + std::to_string(i), UiFixtures::at(0, 8, i));
        added.status = MeetingStatus::completed;
        ASSERT_TRUE(app.services().storage().save(added));
    }
    app.viewModel().reload();
    expectAsFresh("reloaded");

    app.viewModel().deleteMeeting(id(0));
    rows.setSearchText(QStringLiteral("e"));
    expectAsFresh("search after the changes");
}

TEST(MeetingListRowsRunTest, LongestIncreasingRunKeepsTheMostRowsInPlace)
{
    struct Case {
        std::vector<std::size_t> places;
        std::vector<bool> staying;
    };
    const Case cases[] = {
        {{}, {}},
        {{0, 1, 2}, {true, true, true}},
        {{5, 0, 1, 2, 3, 4, 6}, {false, true, true, true, true, true, true}}, // the first row moved down
        {{1, 2, 3, 0}, {true, true, true, false}},                            // the last row moved up
        {{2, 1, 0}, {false, false, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetingListRows::longestIncreasingRun(c.places), c.staying);
}

TEST_F(MeetingListRowsTest, FirstRowIsAnnouncedWhenItChanges)
{
    // The first header stands without the gap above it; when it goes, the next first row hears so.
    ASSERT_TRUE(rows.data(rows.index(0), MeetingListRows::FirstInListRole).toBool());
    QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
    rows.setSearchText(QStringLiteral("Standup")); // a meeting of this week only
    ASSERT_GT(rows.rowCount(), 0);
    EXPECT_TRUE(rows.data(rows.index(0), MeetingListRows::FirstInListRole).toBool());
    bool firstAnnounced = false;
    for (const auto& args : changed)
        firstAnnounced |= args[0].toModelIndex().row() == 0 &&
                          args[2].value<QList<int>>().contains(MeetingListRows::FirstInListRole);
    EXPECT_TRUE(firstAnnounced);
}

} // namespace
} // namespace parlora::ui
