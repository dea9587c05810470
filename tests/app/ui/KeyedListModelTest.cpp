// Built with the standard library's range checks: a row read past the end of a list aborts the
// program instead of reading whatever lies behind it.
#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/kit/KeyedListModel.h"

namespace parlora::ui {
namespace {

// A list of letters, each row standing for its letter; what a row shows besides is a number.
class Letters : public KeyedListModel {
public:
    struct Row {
        char letter = 0;
        int look = 0;
        bool operator==(const Row&) const = default;
    };
    struct RowKey {
        std::size_t operator()(const Row& row) const { return std::hash<char>()(row.letter); }
        bool operator()(const Row& a, const Row& b) const { return a.letter == b.letter; }
    };

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
            return {};
        const Row& row = rows_[std::size_t(index.row())];
        return QString(QChar::fromLatin1(row.letter)) + QString::number(row.look);
    }

    void followTo(std::vector<Row> target) { follow<RowKey>(rows_, std::move(target)); }
    // As the meeting list goes: reshape(), then each kept row reads its target's values itself.
    // Notes the letters of the rows `keep` ran on.
    void reshapeTo(const std::vector<Row>& target)
    {
        if (!reshape<RowKey>(rows_, target, [this](Row& row, const Row& next) {
                kept.push_back(row.letter);
                EXPECT_EQ(row.letter, next.letter);
            }))
            return;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            rows_[i] = target[i];
        announce(std::vector<bool>(rows_.size(), true));
    }

    std::vector<Row> rows_;
    std::string kept;
};

// The rows `letters` stands for, each showing `step` and its place.
std::vector<Letters::Row> rowsOf(const std::string& letters, int step)
{
    std::vector<Letters::Row> rows;
    for (std::size_t i = 0; i < letters.size(); ++i)
        rows.push_back({letters[i], step * 10 + int(i)});
    return rows;
}

QStringList shown(const QAbstractItemModel& model)
{
    QStringList list;
    for (int r = 0; r < model.rowCount(); ++r)
        list << model.data(model.index(r, 0)).toString();
    return list;
}

QStringList expected(const std::string& letters, int step)
{
    QStringList list;
    for (const Letters::Row& row : rowsOf(letters, step))
        list << QString(QChar::fromLatin1(row.letter)) + QString::number(row.look);
    return list;
}

// A list whose new rows name one thing twice is reset to them; the change after that goes row by row
// from those rows, twins and all, keeping the first of each pair: the view's model checks hold, and
// the rows read as the new list.
TEST(KeyedListModel, TheChangeAfterAResetToRowsThatNameOneThingTwiceGoesRowByRow)
{
    struct Case {
        const char* name;
        std::string before, twins, after;
    };
    const Case cases[] = {
        {"a twin goes", "abc", "aab", "ab"},
        {"a row comes behind the twins", "a", "aba", "abc"},
        {"a row comes between the twins", "ab", "aab", "acb"},
        {"rows move", "ab", "bab", "ab"},
        {"the first twin's place moves", "abc", "abac", "bca"},
        {"every row goes", "ab", "aaa", ""},
        {"twins of two things", "ab", "abab", "bac"},
        {"a twin stays alone", "ab", "abb", "b"},
    };
    for (const bool followed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (followed ? " (follow)" : " (reshape)"));
            Letters model;
            QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
            QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
            const auto step = [&](const std::string& letters, int number) {
                followed ? model.followTo(rowsOf(letters, number)) : model.reshapeTo(rowsOf(letters, number));
            };
            step(c.before, 1);
            ASSERT_EQ(resets.count(), 0);

            step(c.twins, 2);
            EXPECT_EQ(shown(model), expected(c.twins, 2));
            EXPECT_EQ(resets.count(), 1) << "a list naming one thing twice is reset to";
            std::vector<QPersistentModelIndex> twins;
            for (int r = 0; r < model.rowCount(); ++r)
                twins.emplace_back(model.index(r));

            model.kept.clear();
            step(c.after, 3);
            EXPECT_EQ(shown(model), expected(c.after, 3));
            EXPECT_EQ(resets.count(), 1) << "the next change reset the list too";
            if (!followed) {
                std::string keptOnce;
                for (const char letter : c.twins)
                    if (c.after.find(letter) != std::string::npos && keptOnce.find(letter) == std::string::npos)
                        keptOnce += letter;
                EXPECT_EQ(model.kept, keptOnce) << "a row kept twice";
            }
            // The first row of a letter that stays is the one kept; its twins went.
            for (std::size_t i = 0; i < c.twins.size(); ++i) {
                const bool first = c.twins.find(c.twins[i]) == i;
                const bool stays = c.after.find(c.twins[i]) != std::string::npos;
                EXPECT_EQ(twins[i].isValid(), first && stays) << "row " << i << " of " << c.twins;
                if (twins[i].isValid()) {
                    EXPECT_EQ(twins[i].data().toString().front(), QChar::fromLatin1(c.twins[i])) << "row " << i;
                }
            }
        }
    }
}

} // namespace
} // namespace parlora::ui
