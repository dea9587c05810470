#include <QAbstractItemModelTester>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "app/model/SerialWriter.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/dashboards/DashboardRows.h"
#include "app/ui/main/SearchModel.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::UiFixtures;
using Filter = DashboardRows::Filter;

ActionItem item(std::string description, std::optional<std::string> assignee = {}, bool done = false)
{
    ActionItem a;
    a.id = Uuid::random();
    a.description = std::move(description);
    a.assignee = std::move(assignee);
    a.isCompleted = done;
    return a;
}

Meeting meeting(std::string title, int dayOffset, std::vector<ActionItem> items, std::vector<std::string> decisions = {})
{
    Meeting m = Meeting::startingNow(std::move(title), UiFixtures::at(dayOffset, 9, 0));
    m.status = MeetingStatus::completed;
    Summary s;
    s.actionItems = std::move(items);
    s.decisions = std::move(decisions);
    m.summary = s;
    return m;
}

std::vector<std::string> descriptions(const std::vector<DashboardRows::ActionRow>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.item->description);
    return out;
}

// "Äpfel" composed (U+00C4) and decomposed (A + U+0308).
const QString composed = QString::fromUtf8("\xC3\x84pfel");
const QString decomposed = QString::fromUtf8("A\xCC\x88pfel");

TEST(DashboardRowsTest, ActionRowsSortNewestMeetingFirstStablyAndFilterByCompletion)
{
    // Two meetings on the same day keep the list's order; the older one comes last.
    std::vector<Meeting> meetings = {
        meeting("Alt", -3, {item("a1")}),
        meeting("Heute B", 0, {item("b1"), item("b2", {}, true)}),
        meeting("Heute C", 0, {item("c1", {}, true), item("c2")}),
    };
    meetings.push_back(Meeting::startingNow("Ohne Zusammenfassung", UiFixtures::at(1, 9, 0)));

    EXPECT_EQ(descriptions(DashboardRows::actionRows(meetings, Filter::open, {})),
              (std::vector<std::string>{"b1", "c2", "a1"}));
    EXPECT_EQ(descriptions(DashboardRows::actionRows(meetings, Filter::completed, {})),
              (std::vector<std::string>{"b2", "c1"}));
    EXPECT_EQ(descriptions(DashboardRows::actionRows(meetings, Filter::all, {})),
              (std::vector<std::string>{"b1", "b2", "c1", "c2", "a1"}));
    EXPECT_EQ(DashboardRows::filterFromRaw(QStringLiteral("completed")), Filter::completed);
    EXPECT_EQ(DashboardRows::filterFromRaw(QStringLiteral("Offen")), std::nullopt);
}

TEST(DashboardRowsTest, ActionSearchIsCaseAndNormalFormBlindOverTheJoinedFields)
{
    const std::vector<Meeting> meetings = {
        meeting("Einkauf", 0, {item(composed.toStdString() + " kaufen", "Anna"), item("Birnen holen")}),
        meeting(decomposed.toStdString() + "-Runde", -1, {item("Protokoll", "Ben")}),
    };
    struct Case {
        QString search;
        std::vector<std::string> found;
    };
    const std::string aepfel = composed.toStdString() + " kaufen";
    const Case cases[] = {
        {QString::fromUtf8("\xC3\xA4pfel"), {aepfel, "Protokoll"}},      // composed lower case: item and title
        {QString::fromUtf8("a\xCC\x88pfel"), {aepfel, "Protokoll"}},     // decomposed lower case
        {QStringLiteral("KAUFEN"), {aepfel}},
        {QStringLiteral("kaufen anna"), {aepfel}},                        // across description and assignee
        {QStringLiteral("holen  einkauf"), {"Birnen holen"}},             // no assignee: two blanks
        {QStringLiteral(" "), {aepfel, "Birnen holen", "Protokoll"}},     // a blank is a search, not trimmed
        {QStringLiteral("ben "), {"Protokoll"}},                          // blank after the match is required
        {QStringLiteral("anna "), {aepfel}},
        {QStringLiteral("fehlt"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        EXPECT_EQ(descriptions(DashboardRows::actionRows(meetings, Filter::all, c.search)), c.found);
    }
}

TEST(DashboardRowsTest, DecisionRowsSearchOnlyTheTextAndKeepTwins)
{
    const std::vector<Meeting> meetings = {
        meeting("Budget", -1, {}, {"Mehr Geld", "Mehr Geld", composed.toStdString() + " bleiben"}),
        meeting("Planung", 0, {}, {"Mehr Geld"}),
    };
    const auto all = DashboardRows::decisionRows(meetings, {});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].meeting->title, "Planung");
    EXPECT_EQ(all[1].index, 0u);
    EXPECT_EQ(all[2].index, 1u);
    EXPECT_TRUE(DashboardRows::decisionRows(meetings, QStringLiteral("budget")).empty()); // titles are not searched
    EXPECT_EQ(DashboardRows::decisionRows(meetings, QString::fromUtf8("a\xCC\x88PFEL")).size(), 1u);
    EXPECT_EQ(DashboardRows::decisionRows(meetings, QStringLiteral("MEHR")).size(), 3u);
}

// The models over a real view model: the actions reach the meeting files.
class DashboardModelsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        meetings = {meeting("Planung", 0, {item("Folien", "Anna"), item("Budget", {}, true)}, {"Go", "Go", "Stopp"}),
                    meeting("Budget", -1, {item("Angebot")}, {"Go"})};
        app = std::make_unique<FixtureApp>(meetings);
    }
    const Meeting& stored(int i) { return *app->viewModel().findMeeting(meetings[std::size_t(i)].id); }

    std::vector<Meeting> meetings;
    std::unique_ptr<FixtureApp> app;
};

// What a card names its item by.
QString role(const QAbstractItemModel& rows, int row, int role)
{
    return rows.data(rows.index(row, 0), role).toString();
}

TEST_F(DashboardModelsTest, ActionItemsToggleDeleteAndOpenByTheirIds)
{
    ActionItemsModel rows;
    rows.setViewModel(&app->viewModel());
    ASSERT_EQ(rows.count(), 2); // open only: "Folien", "Angebot"
    EXPECT_EQ(rows.data(rows.index(0), ActionItemsModel::DescriptionRole).toString(), "Folien");
    EXPECT_EQ(rows.data(rows.index(0), ActionItemsModel::DateTextRole).toString(), QString::fromUtf8("14. März 2025"));
    const QString planung = QString::fromStdString(meetings[0].id.uuidString());
    const QString budget = QString::fromStdString(meetings[1].id.uuidString());

    rows.toggle(planung, role(rows, 0, ActionItemsModel::ItemIDRole)); // ticked: leaves the open list at once, and is saved
    EXPECT_EQ(rows.count(), 1);
    EXPECT_TRUE(stored(0).summary->actionItems[0].isCompleted);
    rows.setFilter(QStringLiteral("completed"));
    EXPECT_EQ(rows.count(), 2);
    rows.setFilter(QStringLiteral("bogus")); // ignored
    EXPECT_EQ(rows.filter(), "completed");

    rows.setFilter(QStringLiteral("all"));
    rows.setSearch(QStringLiteral("budget")); // "Budget" item and the whole meeting "Budget"
    ASSERT_EQ(rows.count(), 2);
    const QString angebot = role(rows, 1, ActionItemsModel::ItemIDRole);
    rows.remove(budget, angebot); // only that item goes
    EXPECT_TRUE(stored(1).summary->actionItems.empty());
    EXPECT_EQ(stored(0).summary->actionItems.size(), 2u);

    EXPECT_EQ(rows.openMeeting(planung), planung);
    EXPECT_EQ(app->viewModel().selectedMeetingID(), meetings[0].id);
    // Ids of nothing, or of an item gone meanwhile: nothing happens.
    EXPECT_TRUE(rows.openMeeting(QStringLiteral("kein Meeting")).isEmpty());
    EXPECT_TRUE(rows.openMeeting(QString::fromStdString(Uuid::random().uuidString())).isEmpty());
    rows.remove(budget, angebot);
    rows.toggle(planung, angebot);
    rows.toggle(QString(), QString());
    EXPECT_EQ(stored(0).summary->actionItems.size(), 2u);
    EXPECT_TRUE(stored(0).summary->actionItems[0].isCompleted);
    EXPECT_TRUE(stored(0).summary->actionItems[1].isCompleted);
}

TEST_F(DashboardModelsTest, AnEmptyListSaysWhyInOneLine)
{
    ActionItemsModel rows;
    rows.setViewModel(&app->viewModel());
    QSignalSpy changed(&rows, &ActionItemsModel::emptyTextChanged);
    EXPECT_EQ(rows.emptyText(), ""); // rows are shown
    struct Case {
        const char* filter;
        const char* search;
        const char* text;
    };
    const Case cases[] = {
        {"completed", "folien", "Keine Action Items zu „folien“"},
        {"open", "nirgends", "Keine Action Items zu „nirgends“"},
        {"all", "", ""},
        {"open", "", ""},
    };
    for (const Case& c : cases) {
        rows.setFilter(QString::fromUtf8(c.filter));
        rows.setSearch(QString::fromUtf8(c.search));
        EXPECT_EQ(rows.emptyText(), QString::fromUtf8(c.text)) << c.filter << " " << c.search;
        EXPECT_EQ(rows.emptyText().isEmpty(), rows.count() > 0);
    }
    EXPECT_GT(changed.count(), 0);
    // Every item ticked: the open list is empty, the completed one is not.
    rows.setFilter(QStringLiteral("open"));
    while (rows.count() > 0)
        rows.toggle(role(rows, 0, ActionItemsModel::MeetingIDRole), role(rows, 0, ActionItemsModel::ItemIDRole));
    EXPECT_EQ(rows.emptyText(), "Keine offenen Action Items");
    rows.setFilter(QStringLiteral("completed"));
    EXPECT_EQ(rows.emptyText(), "");

    DecisionLogModel entries;
    entries.setViewModel(&app->viewModel());
    EXPECT_EQ(entries.emptyText(), "");
    entries.setSearch(QStringLiteral("vertagt"));
    EXPECT_EQ(entries.emptyText(), "Keine Entscheidungen zu „vertagt“");
}

TEST(DashboardEmptyTest, NoMeetingsAtAllSayNothingYet)
{
    FixtureApp none(std::vector<Meeting>{});
    ActionItemsModel rows;
    rows.setViewModel(&none.viewModel());
    rows.setFilter(QStringLiteral("all"));
    EXPECT_EQ(rows.emptyText(), "Noch keine Action Items");
    rows.setFilter(QStringLiteral("completed"));
    EXPECT_EQ(rows.emptyText(), "Keine erledigten Action Items");
    DecisionLogModel entries;
    entries.setViewModel(&none.viewModel());
    EXPECT_EQ(entries.emptyText(), "Noch keine Entscheidungen");
}

TEST_F(DashboardModelsTest, DeletingADecisionCardRemovesThatDecisionOnly)
{
    DecisionLogModel entries;
    entries.setViewModel(&app->viewModel());
    ASSERT_EQ(entries.count(), 4);
    EXPECT_EQ(entries.data(entries.index(0), DecisionLogModel::MeetingLineRole).toString(),
              QString::fromUtf8("Planung · 14. März 2025, 09:00"));

    const QString secondGo = role(entries, 1, DecisionLogModel::EntryKeyRole);
    const QString stopp = role(entries, 2, DecisionLogModel::EntryKeyRole);
    EXPECT_NE(secondGo, role(entries, 0, DecisionLogModel::EntryKeyRole)); // twins are told apart
    entries.remove(secondGo); // the second "Go" of "Planung"
    EXPECT_EQ(stored(0).summary->decisions, (std::vector<std::string>{"Go", "Stopp"}));
    EXPECT_EQ(stored(1).summary->decisions, (std::vector<std::string>{"Go"}));
    EXPECT_EQ(entries.count(), 3);

    // A card whose decision went meanwhile deletes nothing; the one of "Stopp" still finds it,
    // though it stands one place further up now.
    entries.remove(secondGo);
    EXPECT_EQ(stored(0).summary->decisions, (std::vector<std::string>{"Go", "Stopp"}));
    entries.remove(stopp);
    EXPECT_EQ(stored(0).summary->decisions, (std::vector<std::string>{"Go"}));
    EXPECT_EQ(entries.openMeeting(QString::fromStdString(meetings[1].id.uuidString())),
              QString::fromStdString(meetings[1].id.uuidString()));
    EXPECT_EQ(app->viewModel().selectedMeetingID(), meetings[1].id);

    // A decision that changed meanwhile is not deleted through a stale position.
    app->viewModel().deleteDecisionAt(meetings[0].id, 1, "Go");
    EXPECT_EQ(stored(0).summary->decisions, (std::vector<std::string>{"Go"}));
    app->viewModel().deleteDecisionAt(meetings[0].id, 7, "Go");
    EXPECT_EQ(stored(0).summary->decisions.size(), 1u);

    // Saved to the file: a fresh view model reads the same.
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    auto fresh = app->makeViewModel();
    EXPECT_EQ(fresh->findMeeting(meetings[0].id)->summary->decisions, (std::vector<std::string>{"Go"}));
}

// Every role of every row, as the view reads them.
QStringList snapshot(const QAbstractItemModel& rows)
{
    QStringList list;
    const auto roles = rows.roleNames();
    for (int r = 0; r < rows.rowCount(); ++r) {
        QStringList values;
        for (auto it = roles.begin(); it != roles.end(); ++it)
            values << QString::fromUtf8(it.value()) + "=" + rows.data(rows.index(r, 0), it.key()).toStringList().join(',') +
                          rows.data(rows.index(r, 0), it.key()).toString();
        list << values.join(QLatin1Char('|'));
    }
    return list;
}

// The three lists over the meetings follow every change of them (a recording's start, a processing
// step, a rename, a summary, a deletion) row by row: no reset, a kept row stays the same row, and
// only rows whose shown values changed are announced; after each step they read as lists built afresh.
class MeetingChangesTest : public ::testing::Test {
protected:
    struct Watched {
        QAbstractItemModel* model;
        std::function<std::unique_ptr<QAbstractItemModel>()> fresh;
        std::unique_ptr<QAbstractItemModelTester> tester;
        std::unique_ptr<QSignalSpy> resets, changes, inserts, removals;
    };

    void SetUp() override
    {
        meetings = {meeting("Planung", 0, {item("Folien", "Anna"), item("Budget", {}, true)}, {"Go", "Go", "Stopp"}),
                    meeting("Budget", -1, {item("Angebot"), item("Rechnung")}, {"Go"}),
                    meeting("Retro", -2, {item("Notizen")}, {"Weiter so"})};
        app = std::make_unique<FixtureApp>(meetings);
        actions.setViewModel(&app->viewModel());
        actions.setFilter(QStringLiteral("all"));
        decisions.setViewModel(&app->viewModel());
        search.setViewModelObject(&app->viewModel());
        watch(&actions, [this] {
            auto fresh = std::make_unique<ActionItemsModel>();
            fresh->setViewModel(&app->viewModel());
            fresh->setFilter(QStringLiteral("all"));
            return std::unique_ptr<QAbstractItemModel>(std::move(fresh));
        });
        watch(&decisions, [this] {
            auto fresh = std::make_unique<DecisionLogModel>();
            fresh->setViewModel(&app->viewModel());
            return std::unique_ptr<QAbstractItemModel>(std::move(fresh));
        });
        watch(&search, [this] {
            auto fresh = std::make_unique<SearchModel>();
            fresh->setViewModelObject(&app->viewModel());
            return std::unique_ptr<QAbstractItemModel>(std::move(fresh));
        });
    }
    void watch(QAbstractItemModel* model, std::function<std::unique_ptr<QAbstractItemModel>()> fresh)
    {
        Watched w{model, std::move(fresh),
                  std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal),
                  std::make_unique<QSignalSpy>(model, &QAbstractItemModel::modelAboutToBeReset),
                  std::make_unique<QSignalSpy>(model, &QAbstractItemModel::dataChanged),
                  std::make_unique<QSignalSpy>(model, &QAbstractItemModel::rowsInserted),
                  std::make_unique<QSignalSpy>(model, &QAbstractItemModel::rowsRemoved)};
        watched.push_back(std::move(w));
    }
    // The rows each list announced as changed since the last step, and the spies cleared.
    std::vector<std::set<int>> changedRows()
    {
        std::vector<std::set<int>> all;
        for (Watched& w : watched) {
            std::set<int> rows;
            for (const auto& args : *w.changes)
                for (int r = args[0].toModelIndex().row(); r <= args[1].toModelIndex().row(); ++r)
                    rows.insert(r);
            all.push_back(rows);
            w.changes->clear();
            w.inserts->clear();
            w.removals->clear();
        }
        return all;
    }
    void expectAsFresh(const char* step)
    {
        for (Watched& w : watched) {
            SCOPED_TRACE(std::string(step) + " in " + w.model->metaObject()->className());
            EXPECT_EQ(snapshot(*w.model), snapshot(*w.fresh()));
            EXPECT_EQ(w.resets->count(), 0);
        }
    }
    Meeting current(int i) { return *app->viewModel().findMeeting(meetings[std::size_t(i)].id); }

    std::vector<Meeting> meetings;
    std::unique_ptr<FixtureApp> app;
    ActionItemsModel actions;
    DecisionLogModel decisions;
    SearchModel search;
    std::vector<Watched> watched;
};

TEST_F(MeetingChangesTest, OnlyTheRowsAMeetingChangeTouchesAreAnnounced)
{
    // Rows: actions Folien, Budget, Angebot, Rechnung, Notizen; decisions Go, Go, Stopp, Go, Weiter so;
    // search: the meetings in the view model's order.
    ASSERT_EQ(actions.count(), 5);
    ASSERT_EQ(decisions.count(), 5);
    const QPersistentModelIndex rechnung = actions.index(3);
    const QPersistentModelIndex weiterSo = decisions.index(4);
    const QString rechnungID = rechnung.data(ActionItemsModel::ItemIDRole).toString();

    // Processing steps: the status is shown in none of these lists.
    for (MeetingStatus status : {MeetingStatus::transcribing, MeetingStatus::summarizing, MeetingStatus::completed}) {
        Meeting m = current(1);
        m.status = status;
        app->viewModel().updateMeeting(m);
    }
    expectAsFresh("processing");
    for (const auto& rows : changedRows())
        EXPECT_TRUE(rows.empty());

    // A rename: the meeting's own rows only.
    app->viewModel().renameMeeting(meetings[1].id, "Budgetrunde");
    expectAsFresh("rename");
    int searchRow = -1;
    for (int r = 0; r < search.rowCount(); ++r)
        if (search.data(search.index(r), SearchModel::MeetingIdRole).toString() ==
            QString::fromStdString(meetings[1].id.uuidString()))
            searchRow = r;
    EXPECT_EQ(changedRows(), (std::vector<std::set<int>>{{2, 3}, {3}, {searchRow}}));

    // One item ticked: that row alone.
    app->viewModel().toggleActionItem(meetings[1].id, current(1).summary->actionItems[1].id);
    expectAsFresh("ticked");
    EXPECT_EQ(changedRows()[0], (std::set<int>{3}));

    // A recording starts: a meeting without summary, in the search only.
    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 10000));
    expectAsFresh("recording");
    app->viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 10000));
    // Its processing fails on the fixtures' root, which has no speech model: one more status.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().meetings()[0].status == MeetingStatus::failed; }, 10000));
    expectAsFresh("processed");
    EXPECT_EQ(actions.count(), 5);

    // A summary arrives for the newest meeting, and another meeting is deleted.
    Meeting newest = app->viewModel().meetings()[0];
    Summary summary;
    // Its items hold one id twice, as a hand-edited file may: two rows all the same.
    summary.actionItems = {item("Protokoll")};
    summary.actionItems.push_back(summary.actionItems[0]);
    summary.decisions = {"Go"};
    newest.summary = summary;
    app->viewModel().updateMeeting(newest);
    expectAsFresh("summary");
    app->viewModel().deleteMeeting(meetings[0].id);
    expectAsFresh("deleted");

    // Through all of it the rows that stayed are the same rows to a view.
    ASSERT_TRUE(rechnung.isValid());
    EXPECT_EQ(rechnung.data(ActionItemsModel::ItemIDRole).toString(), rechnungID);
    ASSERT_TRUE(weiterSo.isValid());
    EXPECT_EQ(weiterSo.data(DecisionLogModel::TextRole).toString(), "Weiter so");
    EXPECT_EQ(actions.count(), 5);
}

} // namespace
} // namespace parlora::ui
