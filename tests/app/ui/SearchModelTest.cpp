/*
 * Tests the search over meetings at two levels. The static functions matches, snippet, allTags and
 * results are called on meetings built by hand; the model itself is attached to a fixture app's
 * view model, where its rows, tag filter and empty text must follow the query, the chosen tag and
 * deletions.
 */
#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "app/ui/main/SearchModel.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::UiFixtures;

// Without segments the transcript stays unset rather than empty. Every meeting gets the same
// fixture time, so a test should not rely on time to tell them apart.
Meeting meeting(const std::string& title, std::vector<std::string> segments = {}, std::vector<std::string> tags = {})
{
    Meeting m = Meeting::startingNow(title, UiFixtures::now());
    if (!segments.empty()) {
        Transcript t;
        for (auto& text : segments) {
            TranscriptSegment s;
            s.text = text;
            t.segments.push_back(s);
        }
        m.transcript = t;
    }
    m.tags = std::move(tags);
    return m;
}

TEST(SearchModelTest, MatchesTitleTranscriptSummaryActionItemsAndTags)
{
    Meeting m = meeting("Planung", {"Erster Teil", "zweiter Teil"}, {"Budget"});
    Summary s;
    s.tldr = "Kurz gesagt";
    s.actionItems = {{Uuid::random(), "Angebot schicken", std::nullopt, false, std::nullopt}};
    m.summary = s;
    // The query is lower-cased before the call. "teil zweiter" spans two segments and matches
    // because a space joins them; "teilzweiter" shows that they are not glued together.
    for (const char* q : {"planung", "teil zweiter", "kurz", "angebot", "budget", "PLANUNG"})
        EXPECT_TRUE(SearchModel::matches(m, QString::fromUtf8(q).toLower())) << q;
    for (const char* q : {"protokoll", "teilzweiter"})
        EXPECT_FALSE(SearchModel::matches(m, QString::fromUtf8(q).toLower())) << q;
}

TEST(SearchModelTest, SnippetStartsAtTheSegmentAndKeeps140Characters)
{
    const std::string longText = std::string("Ä") + std::string(199, 'x'); // 200 characters, the first two bytes wide
    Meeting m = meeting("T", {"kurz und gut", longText});
    EXPECT_EQ(SearchModel::snippet(m, "gut"), std::optional<QString>("… kurz und gut …"));
    const auto excerpt = SearchModel::snippet(m, "xxx");
    ASSERT_TRUE(excerpt);
    // The match lies at the second character, yet the excerpt begins with the segment. It holds
    // the Ä and 139 x; a cut after 140 bytes would lose one x, since the Ä takes two.
    EXPECT_EQ(*excerpt, "… " + QString::fromStdString(longText).left(140) + " …");
    // A query across two segments matches the meeting, but no segment holds it: the summary, else none.
    EXPECT_TRUE(SearchModel::matches(m, "gut äx"));
    EXPECT_FALSE(SearchModel::snippet(m, "gut äx"));
    Summary s;
    s.tldr = "Gut Äx war das";
    m.summary = s;
    // The summary comes back in its own spelling and without the ellipses that mark a transcript
    // excerpt.
    EXPECT_EQ(SearchModel::snippet(m, "gut äx"), std::optional<QString>("Gut Äx war das"));
}

TEST(SearchModelTest, TagsAreSortedAndAVanishedTagIsIgnored)
{
    const std::vector<Meeting> meetings{meeting("a", {}, {"team", "Q2"}), meeting("b", {}, {"alpha", "team"}),
                                        meeting("c")};
    // "team" occurs twice but is listed once, and the order is by character code, so the capital Q
    // comes before the small a.
    EXPECT_EQ(SearchModel::allTags(meetings), (QStringList{"Q2", "alpha", "team"}));
    EXPECT_EQ(SearchModel::results(meetings, "", "team").size(), 2u);
    EXPECT_EQ(SearchModel::results(meetings, "", "Team").size(), 3u); // no meeting carries "Team": ignored
    // Query and tag must both hold. The second meeting has no "a" in its title and matches through
    // its tags.
    EXPECT_EQ(SearchModel::results(meetings, "a", "team").size(), 2u);
    // A single space is searched for as it is; treated as empty, it would return all three
    // meetings.
    EXPECT_EQ(SearchModel::results(meetings, " ", "").size(), 0u);
}

TEST(SearchModelTest, SelectedTagThatDisappearsLeavesTheListUsable)
{
    std::vector<Meeting> meetings{meeting("Mit Tag", {}, {"einmalig"}), meeting("Ohne")};
    FixtureApp app(meetings);
    SearchModel model;
    model.setViewModelObject(&app.viewModel());
    model.chooseTag("einmalig");
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.effectiveTag(), "einmalig");
    model.chooseTag("einmalig"); // pressing the selected chip again: all meetings
    EXPECT_EQ(model.rowCount(), 2);
    // The filter must be active when the meeting goes, or the deletion would not test it.
    model.chooseTag("einmalig");

    // The only meeting with the tag is deleted: the chip is gone, and so is its filter.
    const Uuid tagged = app.viewModel().meetings()[0].title == "Mit Tag" ? app.viewModel().meetings()[0].id
                                                                         : app.viewModel().meetings()[1].id;
    app.viewModel().deleteMeeting(tagged);
    EXPECT_TRUE(model.allTags().isEmpty());
    EXPECT_EQ(model.effectiveTag(), "");
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(SearchModelTest, AnEmptyResultSaysWhyInOneLine)
{
    FixtureApp app(std::vector<Meeting>{meeting("Jour fixe"), meeting("Planung")});
    SearchModel model;
    model.setViewModelObject(&app.viewModel());
    EXPECT_EQ(model.emptyText(), "");
    model.setQuery("xylophon");
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.emptyText(), "Keine Meetings gefunden");
    // A part of a title is enough to bring a row back, and the message disappears with it.
    model.setQuery("plan");
    EXPECT_EQ(model.emptyText(), "");

    // An app without meetings gives a different text from a query without hits, even though both
    // have zero rows.
    FixtureApp none(std::vector<Meeting>{});
    SearchModel nothing;
    nothing.setViewModelObject(&none.viewModel());
    EXPECT_EQ(nothing.emptyText(), "Noch keine Meetings");
}

} // namespace
} // namespace parlora::ui
