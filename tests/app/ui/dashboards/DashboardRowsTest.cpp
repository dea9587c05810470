#include <QQuickItem>
#include <QTest>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/model/SerialWriter.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/dashboards/DashboardRows.h"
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

TEST_F(DashboardModelsTest, ActionItemsToggleDeleteAndOpenByRow)
{
    ActionItemsModel rows;
    rows.setViewModel(&app->viewModel());
    ASSERT_EQ(rows.count(), 2); // open only: "Folien", "Angebot"
    EXPECT_EQ(rows.data(rows.index(0), ActionItemsModel::DescriptionRole).toString(), "Folien");
    EXPECT_EQ(rows.data(rows.index(0), ActionItemsModel::DateTextRole).toString(), QString::fromUtf8("14. März 2025"));

    rows.toggle(0); // ticked: leaves the open list at once, and is saved
    EXPECT_EQ(rows.count(), 1);
    EXPECT_TRUE(stored(0).summary->actionItems[0].isCompleted);
    rows.setFilter(QStringLiteral("completed"));
    EXPECT_EQ(rows.count(), 2);
    rows.setFilter(QStringLiteral("bogus")); // ignored
    EXPECT_EQ(rows.filter(), "completed");

    rows.setFilter(QStringLiteral("all"));
    rows.setSearch(QStringLiteral("budget")); // "Budget" item and the whole meeting "Budget"
    ASSERT_EQ(rows.count(), 2);
    rows.remove(1); // "Angebot" of meeting "Budget": only that item goes
    EXPECT_TRUE(stored(1).summary->actionItems.empty());
    EXPECT_EQ(stored(0).summary->actionItems.size(), 2u);

    EXPECT_EQ(rows.openMeeting(0), QString::fromStdString(meetings[0].id.uuidString()));
    EXPECT_EQ(app->viewModel().selectedMeetingID(), meetings[0].id);
    EXPECT_TRUE(rows.openMeeting(5).isEmpty());
    rows.remove(-1); // out of range: nothing
    rows.toggle(9);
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
        rows.toggle(0);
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

    entries.remove(1); // the second "Go" of "Planung"
    EXPECT_EQ(stored(0).summary->decisions, (std::vector<std::string>{"Go", "Stopp"}));
    EXPECT_EQ(stored(1).summary->decisions, (std::vector<std::string>{"Go"}));
    EXPECT_EQ(entries.count(), 3);

    // A decision that changed meanwhile is not deleted through a stale position.
    app->viewModel().deleteDecisionAt(meetings[0].id, 1, "Go");
    EXPECT_EQ(stored(0).summary->decisions, (std::vector<std::string>{"Go", "Stopp"}));
    app->viewModel().deleteDecisionAt(meetings[0].id, 7, "Go");
    EXPECT_EQ(stored(0).summary->decisions.size(), 2u);

    // Saved to the file: a fresh view model reads the same.
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    auto fresh = app->makeViewModel();
    EXPECT_EQ(fresh->findMeeting(meetings[0].id)->summary->decisions, (std::vector<std::string>{"Go", "Stopp"}));
}

} // namespace
} // namespace parlora::ui
