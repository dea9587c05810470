#include <QAbstractItemModelTester>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fstream>

#include <gtest/gtest.h>

#include "app/ui/detail/SaveFileDialogModel.h"

namespace parlora::ui {
namespace {

TEST(SaveFileDialogModelTest, ATypedNameStandsForAFileAsAPersonMeansIt)
{
    const QString home = QDir::homePath();
    struct Case {
        QString typed;
        QString folder;
        QString file;
    };
    const Case cases[] = {
        {"bericht.md", "/srv/a", "/srv/a/bericht.md"},
        {"  bericht.md ", "/srv/a", "/srv/a/bericht.md"},
        {"sub/bericht.md", "/srv/a", "/srv/a/sub/bericht.md"},
        {"../bericht.md", "/srv/a", "/srv/bericht.md"},
        // A full path is taken as it is, never appended to the shown folder.
        {"/srv/a/exports/x.md", "/srv/a", "/srv/a/exports/x.md"},
        {"/tmp//y/../x.md", "/srv/a", "/tmp/x.md"},
        {"~/x.md", "/srv/a", home + "/x.md"},
        {"~", "/srv/a", home},
        {"~anna/x.md", "/srv/a", "/srv/a/~anna/x.md"}, // no other user's home
        {"", "/srv/a", ""},
        {"   ", "/srv/a", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SaveFileDialogModel::resolve(c.typed, c.folder), c.file) << c.typed.toStdString();
}

TEST(SaveFileDialogModelTest, ListsFoldersThenFilesOfTheTypeAndKeepsTheNameAcrossFolders)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("b-ordner/tief");
    QDir(root.path()).mkpath("A-ordner");
    QDir(root.path()).mkpath(".versteckt");
    for (const char* name : {"z.md", "B.MD", "c.txt", ".h.md"})
        std::ofstream(QDir(root.path()).filePath(name).toStdString()) << "x";
    SaveFileDialogModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.setFolder(root.path());
    model.prepare("markdown", "Weekly/Sync.md");
    const auto names = [&] {
        QStringList all;
        for (int row = 0; row < model.count(); ++row)
            all << model.nameAt(row) + (model.isFolderAt(row) ? "/" : "");
        return all;
    };
    EXPECT_EQ(names(), (QStringList{"A-ordner/", "b-ordner/", "B.MD", "z.md"}));
    EXPECT_EQ(model.fileType(), "Markdown-Dokument (*.md)");
    // A slash of the title would read as a folder.
    EXPECT_EQ(model.fileName(), "Weekly-Sync.md");
    EXPECT_TRUE(model.canSave());

    model.activate(1); // into "b-ordner"
    EXPECT_EQ(model.folder(), QDir(root.path()).filePath("b-ordner"));
    EXPECT_EQ(model.fileName(), "Weekly-Sync.md");
    EXPECT_EQ(names(), QStringList{"tief/"});
    model.up();
    EXPECT_EQ(model.folder(), root.path());
    model.choose(3); // a file: its name
    EXPECT_EQ(model.fileName(), "z.md");
    model.choose(0); // a folder: nothing
    EXPECT_EQ(model.fileName(), "z.md");

    // The button follows the field.
    QSignalSpy ready(&model, &SaveFileDialogModel::fileNameChanged);
    model.setFileName("");
    EXPECT_FALSE(model.canSave());
    EXPECT_FALSE(model.accept());
    model.setFileName("x");
    EXPECT_TRUE(model.canSave());
    model.setFileName("unter/");
    EXPECT_FALSE(model.canSave());
    EXPECT_EQ(ready.count(), 3);

    // A typed folder opens it, and the field returns to the proposed name.
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    model.setFileName(QDir(root.path()).filePath("b-ordner/tief"));
    EXPECT_FALSE(model.accept());
    EXPECT_EQ(model.folder(), QDir(root.path()).filePath("b-ordner/tief"));
    EXPECT_EQ(model.fileName(), "Weekly-Sync.md");
    // A missing folder is named; the next edit clears the reason.
    model.setFileName(QDir(root.path()).filePath("fehlt/x.md"));
    EXPECT_FALSE(model.accept());
    EXPECT_EQ(model.error(), QString("Den Ordner „%1“ gibt es nicht.").arg(QDir(root.path()).filePath("fehlt")));
    model.setFileName("x.md");
    EXPECT_EQ(model.error(), QString());
    ASSERT_TRUE(model.accept());
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_EQ(accepted.at(0).at(0).toUrl(), QUrl::fromLocalFile(QDir(root.path()).filePath("b-ordner/tief/x.md")));
    EXPECT_TRUE(accepted.count() == 1);
}

} // namespace
} // namespace parlora::ui
