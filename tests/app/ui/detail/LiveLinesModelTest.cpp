/*
 * Moves a LiveLinesModel from one list of lines to another and checks which model signals that
 * step emits. Lists are written as strings of letters: lines() turns such a string into model
 * lines and shown() reads the rows back into one, so a case's "after" string is both input and
 * expected content.
 */
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/ui/detail/LiveLinesModel.h"

namespace parlora::ui {
namespace {

using Line = LiveLinesModel::Line;

// Lines named by letters; a letter with "!" is the same line with changed text.
std::vector<Line> lines(const QString& letters)
{
    std::vector<Line> result;
    for (const QString& word : letters.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The id is the first letter alone, so "b" and "b!" are one line whose text differs,
        // expected as a data change without any row inserted or removed.
        const QString id = word.left(1);
        result.push_back({id, {{QStringLiteral("text"), word}}});
    }
    return result;
}

QString shown(const LiveLinesModel& model)
{
    QStringList words;
    for (int row = 0; row < model.rowCount(); ++row)
        words << model.data(model.index(row), LiveLinesModel::LineRole).toMap().value(QStringLiteral("text")).toString();
    return words.join(QLatin1Char(' '));
}

TEST(LiveLinesModelTest, ChangesOnlyTheRowsThatChange)
{
    struct Case {
        const char* name;
        QString before;
        QString after;
        // Counts signals, not rows: "a b c d e" to "a d" loses three rows in two runs, b c and e,
        // so removed is 2.
        int inserted;
        int removed;
        int changed;
        // Expected when either list is empty or the kept lines change order; the other counts are
        // then 0.
        bool reset;
    };
    const Case cases[] = {
        {"the first lines of a recording", "", "a b c", 0, 0, 0, true},
        {"a chunk after the last line", "a b c", "a b c d e f", 1, 0, 0, false},
        {"a chunk between earlier lines", "a c e", "a b c d e f", 3, 0, 0, false},
        {"a line marked", "a b c", "a b! c", 0, 0, 1, false},
        {"lines gone", "a b c d e", "a d", 0, 2, 0, false},
        {"lines gone and come", "a b c", "a x c y", 2, 1, 0, false},
        {"the recording's end", "a b c", "", 0, 0, 0, true},
        {"lines in another order", "a b c", "c b a", 0, 0, 0, true},
        {"nothing new", "a b c", "a b c", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveLinesModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        model.setLines(lines(c.before));
        // The spies start after the first setLines, so filling the model is not counted.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setLines(lines(c.after));
        EXPECT_EQ(shown(model), c.after);
        EXPECT_EQ(inserted.count(), c.inserted);
        EXPECT_EQ(removed.count(), c.removed);
        EXPECT_EQ(changed.count(), c.changed);
        EXPECT_EQ(reset.count(), c.reset ? 1 : 0);
    }
}

TEST(LiveLinesModelTest, CountsItsRows)
{
    LiveLinesModel model;
    // Watches from the empty model on, so 0 to 2 counts as well as 2 to 3.
    QSignalSpy counted(&model, &LiveLinesModel::countChanged);
    model.setLines(lines("a b"));
    model.setLines(lines("a b!"));
    model.setLines(lines("a b c"));
    EXPECT_EQ(model.count(), 3);
    EXPECT_EQ(counted.count(), 2) << "a changed line is no new count";
}

} // namespace
} // namespace parlora::ui
