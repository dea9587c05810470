#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "app/model/ExportService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/detail/MeetingDetailModel.h"
#include "app/ui/detail/SaveFileDialogModel.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/ChildProcess.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/HeldThreadPool.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

// Waits for the shown folder's listing, which runs off the UI thread.
bool listed(const SaveFileDialogModel& model)
{
    return QTest::qWaitFor([&] { return !model.loading(); }, 20000);
}

// Waits for the answer to a press of "Speichern" or "Ersetzen", whose check asks the disk off the UI
// thread: true when it handed the file on.
bool answered(SaveFileDialogModel& model, bool pressed, const QSignalSpy& accepted)
{
    return pressed && QTest::qWaitFor([&] { return !model.checking(); }, 20000) && accepted.count() > 0;
}

// "Speichern", and its answer.
bool pressSave(SaveFileDialogModel& model)
{
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    return answered(model, model.accept(), accepted);
}

// "Ersetzen", and its answer.
bool pressReplace(SaveFileDialogModel& model)
{
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    return answered(model, model.replace(), accepted);
}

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
    ASSERT_TRUE(listed(model));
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
    ASSERT_TRUE(listed(model));
    EXPECT_EQ(model.fileName(), "Weekly-Sync.md");
    EXPECT_EQ(names(), QStringList{"tief/"});
    model.up();
    EXPECT_EQ(model.folder(), root.path());
    ASSERT_TRUE(listed(model));
    model.choose(3); // a file: its name
    EXPECT_EQ(model.fileName(), "z.md");
    model.choose(0); // a folder: nothing
    EXPECT_EQ(model.fileName(), "z.md");

    // The button follows the field.
    QSignalSpy ready(&model, &SaveFileDialogModel::fileNameChanged);
    model.setFileName("");
    EXPECT_FALSE(model.canSave());
    EXPECT_FALSE(pressSave(model));
    model.setFileName("x");
    EXPECT_TRUE(model.canSave());
    model.setFileName("unter/");
    EXPECT_FALSE(model.canSave());
    EXPECT_EQ(ready.count(), 3);

    // A typed folder opens it, and the field returns to the proposed name.
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    model.setFileName(QDir(root.path()).filePath("b-ordner/tief"));
    EXPECT_FALSE(pressSave(model));
    EXPECT_EQ(model.folder(), QDir(root.path()).filePath("b-ordner/tief"));
    EXPECT_EQ(model.fileName(), "Weekly-Sync.md");
    // A missing folder is named; the next edit clears the reason.
    model.setFileName(QDir(root.path()).filePath("fehlt/x.md"));
    EXPECT_FALSE(pressSave(model));
    EXPECT_EQ(model.error(), QString("Den Ordner „%1“ gibt es nicht.").arg(QDir(root.path()).filePath("fehlt")));
    model.setFileName("x.md");
    EXPECT_EQ(model.error(), QString());
    ASSERT_TRUE(pressSave(model));
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_EQ(accepted.at(0).at(0).toUrl(), QUrl::fromLocalFile(QDir(root.path()).filePath("b-ordner/tief/x.md")));
    EXPECT_TRUE(accepted.count() == 1);
}

TEST(SaveFileDialogModelTest, ANameWithoutTheTypesSuffixGetsIt)
{
    struct Case {
        QString file;
        QString format;
        QString saved;
    };
    const Case cases[] = {
        {"/srv/a/bericht", "markdown", "/srv/a/bericht.md"},
        {"/srv/a/bericht", "txt", "/srv/a/bericht.txt"},
        {"/srv/a/bericht", "pdf", "/srv/a/bericht.pdf"},
        {"/srv/a/bericht.md", "markdown", "/srv/a/bericht.md"},
        {"/srv/a/Bericht.MD", "markdown", "/srv/a/Bericht.MD"},
        {"/srv/a/notes.markdown", "markdown", "/srv/a/notes.markdown"},
        {"/srv/a/notes.text", "txt", "/srv/a/notes.text"},
        {"/srv/a/Bericht.Pdf", "pdf", "/srv/a/Bericht.Pdf"},
        // Another type's suffix, or a dot inside the name, is part of the name.
        {"/srv/a/bericht.txt", "markdown", "/srv/a/bericht.txt.md"},
        {"/srv/a/bericht.md", "pdf", "/srv/a/bericht.md.pdf"},
        {"/srv/a/Sprint 2.1", "txt", "/srv/a/Sprint 2.1.txt"},
        {"/srv/a.md/bericht", "markdown", "/srv/a.md/bericht.md"}, // only the name counts, not its folder
        {"/srv/a/md", "markdown", "/srv/a/md.md"},
        {"", "markdown", ""},
        {"/srv/a/bericht", "zip", "/srv/a/bericht"}, // no file type of the dialog's
    };
    for (const Case& c : cases)
        EXPECT_EQ(SaveFileDialogModel::withSuffix(c.file, c.format), c.saved)
            << c.file.toStdString() << " as " << c.format.toStdString();

    // What the dialog hands back follows the field and the type.
    QTemporaryDir root;
    SaveFileDialogModel model;
    model.setFolder(root.path());
    model.prepare("txt", "Jour fixe.txt");
    model.setFileName("bericht");
    EXPECT_EQ(model.targetPath(), QDir(root.path()).filePath("bericht.txt"));
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    ASSERT_TRUE(pressSave(model));
    EXPECT_EQ(accepted.at(0).at(0).toUrl(), QUrl::fromLocalFile(QDir(root.path()).filePath("bericht.txt")));
    // A folder's name still opens the folder rather than naming a file beside it.
    QDir(root.path()).mkpath("archiv");
    model.setFileName("archiv");
    EXPECT_FALSE(pressSave(model));
    EXPECT_EQ(model.folder(), QDir(root.path()).filePath("archiv"));
    EXPECT_EQ(accepted.count(), 1);
}

std::string readAll(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Saving onto a file that is there asks first; only "Ersetzen" hands the file back, and any change
// of the name, the folder or the type drops the question.
TEST(SaveFileDialogModelTest, AnExistingFileIsReplacedOnlyOnceTheUserSaysSo)
{
    QTemporaryDir root;
    const QString existing = QDir(root.path()).filePath("Jour fixe.md");
    std::ofstream(existing.toStdString()) << "letzte Woche";
    std::filesystem::create_symlink(QDir(root.path()).filePath("fehlt.md").toStdString(),
                                    QDir(root.path()).filePath("Verweis.md").toStdString());
    SaveFileDialogModel model;
    model.setFolder(root.path());
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    QSignalSpy asked(&model, &SaveFileDialogModel::replaceQuestionChanged);

    struct Case {
        const char* name;
        std::function<void()> answer; // what the user does while asked
        bool replaced;
    };
    const Case cases[] = {
        {"Abbrechen", [&] { model.keep(); }, false},
        {"another name", [&] { model.setFileName("Jour fixe 2"); }, false},
        {"another folder", [&] { model.up(); }, false},
        {"another type", [&] { model.setFormat("txt"); }, false},
        {"Ersetzen", [&] { EXPECT_TRUE(pressReplace(model)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.setFolder(root.path());
        model.prepare("markdown", "Jour fixe.md");
        accepted.clear();
        asked.clear();
        EXPECT_FALSE(pressSave(model));
        EXPECT_EQ(accepted.count(), 0);
        EXPECT_EQ(asked.count(), 1);
        EXPECT_EQ(model.replaceQuestion(), QString("„Jour fixe.md“ ist bereits vorhanden. Möchtest du die Datei ersetzen?"));
        EXPECT_EQ(model.replaceDetail(),
                  QString("Im Ordner „%1“ gibt es schon eine Datei mit diesem Namen. Wenn du sie ersetzt, ist ihr "
                          "bisheriger Inhalt verloren.").arg(root.path()));
        c.answer();
        EXPECT_EQ(model.replaceQuestion(), QString());
        ASSERT_EQ(accepted.count(), c.replaced ? 1 : 0);
        if (c.replaced) {
            EXPECT_EQ(accepted.at(0).at(0).toUrl(), QUrl::fromLocalFile(existing));
        }
        // An answer given twice does nothing more.
        EXPECT_FALSE(pressReplace(model));
        EXPECT_EQ(accepted.count(), c.replaced ? 1 : 0);
    }
    EXPECT_EQ(readAll(existing), "letzte Woche"); // the model itself never writes

    // The name typed without its suffix meets the same file; a dangling link would be replaced too.
    model.prepare("markdown", "Jour fixe.md");
    for (const char* typed : {"Jour fixe", "Verweis"}) {
        model.setFileName(typed);
        EXPECT_FALSE(pressSave(model)) << typed;
        EXPECT_NE(model.replaceQuestion(), QString()) << typed;
    }
    // A new name is saved at once.
    model.setFileName("Jour fixe neu");
    accepted.clear();
    EXPECT_TRUE(pressSave(model));
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(model.replaceQuestion(), QString());
}

// A folder nobody may write into, root included, is refused while the dialog is open, in German.
TEST(SaveFileDialogModelTest, AFolderThatCannotBeWrittenKeepsTheDialogOpenAndSaysWhy)
{
    QTemporaryDir root;
    const QString folder = QDir(root.path()).filePath("gesperrt");
    testsupport::ReadOnlyFolder locked(folder.toStdString());
    if (!locked.available())
        SKIP_UNLESS_CI("no folder that refuses writes: " << locked.reason());
    const QString reason = locked.readOnlyDisk()
        ? QString("Der Ordner „%1“ liegt auf einem schreibgeschützten Datenträger. Wähle einen anderen Ordner.").arg(folder)
        : QString("In den Ordner „%1“ darfst du nicht schreiben. Wähle einen anderen Ordner.").arg(folder);
    EXPECT_EQ(SaveFileDialogModel::unwritableReason(folder), reason);
    EXPECT_EQ(SaveFileDialogModel::unwritableReason(root.path()), QString());

    SaveFileDialogModel model;
    model.setFolder(root.path());
    model.prepare("pdf", "Jour fixe.pdf");
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    // Shown there, or typed as a path from elsewhere: both refused.
    for (const QString& typed : {QString("gesperrt/Jour fixe.pdf"), folder + "/x"}) {
        model.setFileName(typed);
        EXPECT_FALSE(pressSave(model)) << typed.toStdString();
        EXPECT_EQ(model.error(), reason) << typed.toStdString();
    }
    model.setFolder(folder);
    model.setFileName("Jour fixe.pdf");
    EXPECT_FALSE(pressSave(model));
    EXPECT_EQ(model.error(), reason);
    EXPECT_EQ(accepted.count(), 0);
    // Another folder saves.
    model.setFileName(QDir(root.path()).filePath("Jour fixe.pdf"));
    EXPECT_EQ(model.error(), QString());
    EXPECT_TRUE(pressSave(model));
    EXPECT_EQ(accepted.count(), 1);
}

// A folder marked append-only (chattr +a) may be written to, yet no finished file can take its name
// there: refused while the dialog is open, in German, before anything is written.
TEST(SaveFileDialogModelTest, AFolderThatOnlyAllowsAppendingKeepsTheDialogOpenAndSaysWhy)
{
    QTemporaryDir root;
    const QString folder = QDir(root.path()).filePath("anhang");
    testsupport::AppendOnlyFolder appendOnly(folder.toStdString());
    if (!appendOnly.available())
        SKIP_UNLESS_CI("no folder that only allows appending: " << appendOnly.reason());
    const QString reason =
        QString("Im Ordner „%1“ darf nichts umbenannt oder ersetzt werden (nur Anhängen erlaubt). Wähle einen anderen Ordner.")
            .arg(folder);
    EXPECT_EQ(SaveFileDialogModel::unwritableReason(folder), reason);

    SaveFileDialogModel model;
    model.setFolder(root.path());
    model.prepare("markdown", "Jour fixe.md");
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    for (const QString& typed : {QString("anhang/Jour fixe.md"), folder + "/x"}) {
        model.setFileName(typed);
        EXPECT_FALSE(pressSave(model)) << typed.toStdString();
        EXPECT_EQ(model.error(), reason) << typed.toStdString();
    }
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// A folder the person picks is a share that stops answering (every look at it waits in the kernel):
// opening it returns at once and the list shows that it loads, then that the folder does not answer,
// while the UI thread keeps running; a folder picked meanwhile is listed and stays shown when the
// silent one answers at last; picked again once it answers, its entries are there. A folder that
// cannot be listed says so.
TEST(SaveFileDialogModelTest, AFolderThatDoesNotAnswerIsListedOffTheUiThreadAndTheLastPickCounts)
{
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"));
    if (!hanging.available())
        SKIP_UNLESS_CI(hanging.reason());
    std::filesystem::create_directories(hanging.source() / "Freigabe" / "Projekte");
    std::ofstream(hanging.source() / "Freigabe" / "alt.md") << "x";
    QTemporaryDir local;
    QDir(local.path()).mkpath("hier");
    const QString share = QString::fromStdString((hanging.folder() / "Freigabe").string());

    SaveFileDialogModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.setFormat("markdown");
    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(30));
    model.setFolder(share);
    ASSERT_FALSE(watchdog.fired()) << "the folder was listed on the UI thread";
    EXPECT_EQ(model.folder(), share);
    EXPECT_TRUE(model.loading());
    EXPECT_EQ(model.count(), 0);
    // Said once the listing outlasts its patience: the UI thread's timer runs meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.listingError().isEmpty() || watchdog.fired(); }, 20000));
    ASSERT_FALSE(watchdog.fired());
    EXPECT_TRUE(model.loading());
    EXPECT_EQ(model.listingError(), QString("Der Ordner „%1“ antwortet nicht.").arg(share));
    EXPECT_GT(hanging.held(), 0);

    // Another folder, picked while the share is silent, is listed and shown.
    model.setFolder(local.path());
    ASSERT_TRUE(listed(model));
    ASSERT_FALSE(watchdog.fired());
    EXPECT_EQ(model.listingError(), QString());
    ASSERT_EQ(model.count(), 1);
    EXPECT_EQ(model.nameAt(0), "hier");
    // The share's late answer changes nothing.
    hanging.letGo();
    EXPECT_FALSE(QTest::qWaitFor([&] { return model.folder() != local.path() || model.count() != 1; }, 1000));
    EXPECT_EQ(model.nameAt(0), "hier");

    model.setFolder(share);
    ASSERT_TRUE(listed(model));
    ASSERT_EQ(model.count(), 2);
    EXPECT_EQ(model.nameAt(0), "Projekte");
    EXPECT_EQ(model.nameAt(1), "alt.md");

    // A folder that cannot be listed (the share refuses its look) names why.
    hanging.fail(testsupport::FuseHangingFolder::Look::stat, hanging.source() / "Freigabe" / "Projekte", EIO);
    model.activate(0);
    ASSERT_TRUE(listed(model));
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(model.listingError(),
              QString("Der Ordner „%1/Projekte“ kann nicht gelesen werden (Input/output error).").arg(share));
}

// A folder that answers, with a share mounted in it and a link into that share, both silent: the
// folder is listed, its entries that answer in their places and unmarked (a link that answers as what
// it points to, a dangling one left out), and only the silent two are marked, among the folders, once
// their looks outlast the patience. Once the share answers, they take their places unmarked.
TEST(SaveFileDialogModelTest, AShareMountedInAFolderThatAnswersMarksOnlyItsOwnEntry)
{
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"));
    if (!hanging.available())
        SKIP_UNLESS_CI(hanging.reason());
    std::filesystem::create_directories(hanging.source() / "Freigabe");
    // The mount's own folder holds "control", "mounted" (the share) and "source" beside these.
    const std::filesystem::path home = hanging.folder().parent_path();
    std::ofstream(home / "notiz.md") << "x";
    std::ofstream(home / "liste.txt") << "x";
    std::filesystem::create_symlink(home / "notiz.md", home / "Bericht.md");
    std::filesystem::create_symlink(home / "fehlt.md", home / "Verloren.md");
    std::filesystem::create_symlink(hanging.folder() / "Freigabe", home / "Netz");
    const QString shown = QString::fromStdString(home.string());

    SaveFileDialogModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.setFormat("markdown");
    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(30));
    model.setFolder(shown);
    ASSERT_FALSE(watchdog.fired()) << "the folder was listed on the UI thread";
    ASSERT_TRUE(listed(model)) << model.listingError().toStdString();
    ASSERT_FALSE(watchdog.fired()) << "the list waited for the share";
    EXPECT_GT(hanging.held(), 0) << "the share was never asked: the case shows nothing";
    EXPECT_EQ(model.listingError(), QString());
    const auto rows = [&] {
        QStringList shownRows;
        for (int row = 0; row < model.count(); ++row) {
            const QModelIndex index = model.index(row);
            shownRows << model.nameAt(row) + (model.isFolderAt(row) ? "/" : "") +
                             (model.data(index, SaveFileDialogModel::NoteRole).toString().isEmpty()
                                  ? QString()
                                  : " (" + model.data(index, SaveFileDialogModel::NoteRole).toString() + ")");
        }
        return shownRows;
    };
    EXPECT_EQ(rows(), (QStringList{"control/", "mounted/ (antwortet nicht)", "Netz/ (antwortet nicht)", "source/",
                                   "Bericht.md", "notiz.md"}));

    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rows().join(' ').contains("antwortet"); }, 20000)) << rows().join(", ").toStdString();
    EXPECT_EQ(rows(), (QStringList{"control/", "mounted/", "Netz/", "source/", "Bericht.md", "notiz.md"}));
    // Opened, the share lists what it holds.
    model.activate(1);
    ASSERT_TRUE(listed(model));
    EXPECT_EQ(rows(), (QStringList{"Freigabe/"}));
}

// "Speichern" and "Ersetzen" in a folder that stops answering: each press returns at once while its
// check waits off the UI thread, the list's words name the folder once it keeps silent, and a second
// press meanwhile starts nothing. What the person does meanwhile wins: another folder, another name or
// the dialog closed makes the late answer void. Once the folder answers, the file is handed on, once,
// and a file that is there is asked about first.
TEST(SaveFileDialogModelTest, APressIsCheckedOffTheUiThreadAndWhatIsChosenMeanwhileCounts)
{
    using namespace std::chrono_literals;
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"), 0ms);
    if (!hanging.available())
        SKIP_UNLESS_CI(hanging.reason());
    std::filesystem::create_directories(hanging.source() / "Freigabe");
    std::ofstream(hanging.source() / "Freigabe" / "alt.md") << "x";
    const QString share = QString::fromStdString((hanging.folder() / "Freigabe").string());
    QTemporaryDir local;
    SaveFileDialogModel model;
    model.setFolder(share);
    model.prepare("markdown", "neu.md");
    ASSERT_TRUE(listed(model));
    QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
    // Should the UI thread wait for the folder, it goes on after a while and the test fails on what it saw.
    testsupport::LetGoAtLast watchdog(hanging, 30s);
    const QString silent = QString("Der Ordner „%1“ antwortet nicht.").arg(share);
    // Starts the press while the folder is held; true once its check waits there.
    const auto pressWhileHeld = [&](const std::function<bool()>& press) {
        const int heldBefore = hanging.held();
        hanging.hold();
        const bool taken = press();
        EXPECT_FALSE(watchdog.fired()) << "the UI thread waited for the folder";
        EXPECT_TRUE(model.checking());
        EXPECT_EQ(model.checkingNote(), QString()) << "said before the patience ran out";
        return taken && QTest::qWaitFor([&] { return hanging.held() > heldBefore; }, 20000) && !watchdog.fired();
    };

    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        QString handedOn; // empty: the late answer is void
    };
    const Case cases[] = {
        {"another folder picked", [&] { model.setFolder(local.path()); }, {}},
        {"another name typed", [&] { model.setFileName("anders"); }, {}},
        {"the dialog closed", [&] { model.cancel(); }, {}},
        {"pressed again", [&] { EXPECT_FALSE(model.accept()); }, share + "/neu.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.setFolder(share);
        model.setFileName("neu");
        ASSERT_TRUE(listed(model));
        accepted.clear();
        ASSERT_TRUE(pressWhileHeld([&] { return model.accept(); }));
        EXPECT_EQ(accepted.count(), 0);
        if (!c.handedOn.isEmpty()) {
            // Said once the check outlasts its patience: the UI thread's timer runs meanwhile.
            ASSERT_TRUE(QTest::qWaitFor([&] { return model.checkingNote() == silent || watchdog.fired(); }, 20000));
            ASSERT_FALSE(watchdog.fired()) << "the UI thread waited for the folder";
        }
        c.meanwhile();
        EXPECT_EQ(model.checking(), !c.handedOn.isEmpty());
        if (c.handedOn.isEmpty()) {
            EXPECT_EQ(model.checkingNote(), QString());
        }
        hanging.letGo();
        if (c.handedOn.isEmpty()) {
            EXPECT_FALSE(QTest::qWaitFor([&] { return accepted.count() > 0; }, 1000)) << "the late answer counted";
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.checking(); }, 20000));
        EXPECT_EQ(model.checkingNote(), QString());
        ASSERT_EQ(accepted.count(), 1);
        EXPECT_EQ(accepted.at(0).at(0).toUrl(), QUrl::fromLocalFile(c.handedOn));
    }

    // A file that is there: asked about once the folder answers; "Ersetzen" hands it on once it answers again.
    model.setFolder(share);
    model.setFileName("alt");
    ASSERT_TRUE(listed(model));
    accepted.clear();
    ASSERT_TRUE(pressWhileHeld([&] { return model.accept(); }));
    EXPECT_EQ(model.replaceQuestion(), QString());
    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.replaceQuestion().isEmpty(); }, 20000));
    ASSERT_TRUE(pressWhileHeld([&] { return model.replace(); }));
    EXPECT_FALSE(model.replace());
    EXPECT_EQ(model.replaceQuestion(), QString());
    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.checking(); }, 20000));
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_EQ(accepted.at(0).at(0).toUrl(), QUrl::fromLocalFile(share + "/alt.md"));
    EXPECT_EQ(model.error(), QString());
}

// The dialog opens where the last export went: within one run without settings, and across a
// restart with them. A folder since removed falls back to where a first export opens.
TEST(SaveFileDialogModelTest, OpensInTheFolderOfTheLastExportAlsoAfterARestart)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("erster/zweiter");
    const QString first = QDir(root.path()).filePath("erster");
    const QString second = QDir(root.path()).filePath("erster/zweiter");
    const std::filesystem::path settings = QDir(root.path()).filePath("defaults.json").toStdString();
    {
        platform::UserDefaults defaults(settings);
        SaveFileDialogModel model;
        model.setDefaults(&defaults);
        model.prepare("markdown", "a.md");
        ASSERT_TRUE(listed(model));
        EXPECT_EQ(model.folder(), SaveFileDialogModel::startFolder());
        model.setFileName(second + "/a.md"); // typed as a path: the folder is the file's
        ASSERT_TRUE(pressSave(model));
        model.exportEnded(QUrl::fromLocalFile(second + "/a.md"), true);
        model.setFolder(first); // walked elsewhere, then closed without saving
        model.prepare("txt", "b.txt");
        EXPECT_EQ(model.folder(), second);
        EXPECT_EQ(defaults.string(AppSettings::Key::lastExportFolder), second.toStdString());
    }
    {
        platform::UserDefaults defaults(settings); // the program started again
        SaveFileDialogModel model;
        model.setDefaults(&defaults);
        model.prepare("pdf", "c.pdf");
        EXPECT_EQ(model.folder(), second);
        QDir(second).removeRecursively();
        model.prepare("pdf", "c.pdf");
        ASSERT_TRUE(listed(model));
        EXPECT_EQ(model.folder(), SaveFileDialogModel::startFolder());
    }
    // Without settings the dialog remembers for as long as it lives.
    SaveFileDialogModel model;
    model.prepare("markdown", "a.md");
    ASSERT_TRUE(listed(model));
    model.setFileName(first + "/a.md");
    ASSERT_TRUE(pressSave(model));
    model.exportEnded(QUrl::fromLocalFile(first + "/a.md"), true);
    model.goHome();
    model.prepare("markdown", "a.md");
    EXPECT_EQ(model.folder(), first);
}

// An export whose write failed (a full disk) leaves no trace in where the next one opens: not the
// folder of the last export that saved, not the start folder of a first one, in the dialog's own
// memory or in the settings.
TEST(SaveFileDialogModelTest, AFailedExportsFolderIsNotWhereTheNextOneOpens)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("gut");
    QDir(root.path()).mkpath("voll");
    const QString good = QDir(root.path()).filePath("gut");
    const QString full = QDir(root.path()).filePath("voll");
    platform::UserDefaults defaults(QDir(root.path()).filePath("defaults.json").toStdString());
    struct Case {
        const char* name;
        platform::UserDefaults* defaults;
        bool savedBefore;          // an export saved into "gut" first
        bool walkedIntoTheFailure; // the failing folder opened in the dialog, else typed as a path
    };
    const Case cases[] = {
        {"after a saved export, typed", &defaults, true, false},
        {"after a saved export, walked", &defaults, true, true},
        {"a first export, walked, without settings", nullptr, false, true},
        {"a first export, typed, without settings", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.remove(AppSettings::Key::lastExportFolder);
        SaveFileDialogModel model;
        model.setDefaults(c.defaults);
        if (c.savedBefore) {
            model.prepare("markdown", "a.md");
            ASSERT_TRUE(listed(model));
            model.setFileName(good + "/a.md");
            ASSERT_TRUE(pressSave(model));
            model.exportEnded(QUrl::fromLocalFile(good + "/a.md"), true);
        }
        const QString opensIn = c.savedBefore ? good : SaveFileDialogModel::startFolder();
        model.prepare("pdf", "voll.pdf");
        ASSERT_TRUE(listed(model));
        ASSERT_EQ(model.folder(), opensIn);
        if (c.walkedIntoTheFailure) {
            model.setFolder(full);
        } else {
            model.setFileName(full + "/voll.pdf");
        }
        ASSERT_TRUE(pressSave(model));
        model.exportEnded(QUrl::fromLocalFile(full + "/voll.pdf"), false);
        model.prepare("pdf", "voll.pdf");
        ASSERT_TRUE(listed(model));
        EXPECT_EQ(model.folder(), opensIn);
        if (c.defaults) {
            EXPECT_EQ(c.defaults->string(AppSettings::Key::lastExportFolder).value_or(std::string()),
                      c.savedBefore ? good.toStdString() : std::string());
        }
    }
}

// A name longer than the folder's file system holds (255 bytes; an "ä" takes two) is refused before
// anything is written, with the reason; the longest name it holds is handed back. Too long a path
// is refused too.
TEST(SaveFileDialogModelTest, ANameTheFileSystemCannotHoldIsRefusedBeforeWriting)
{
    QTemporaryDir root;
    const QString folder = root.path();
    const QString deep = [&] {
        // Folders down to a path of 3900 bytes, near the system's limit of 4096 with its end.
        QString path = folder;
        while (3900 - path.size() > 202) {
            path += QLatin1Char('/') + QString(200, QLatin1Char('d'));
            QDir().mkdir(path);
        }
        path += QLatin1Char('/') + QString(3900 - path.size() - 1, QLatin1Char('e'));
        QDir().mkdir(path);
        return path;
    }();
    ASSERT_EQ(deep.size(), 3900);
    ASSERT_TRUE(QFileInfo(deep).isDir());
    struct Case {
        QString folder;
        QString typed;
        QString reason; // empty: accepted
    };
    const Case cases[] = {
        {folder, QString(253, QLatin1Char('x')), QStringLiteral("Der Dateiname ist zu lang: 256 Byte, hier sind höchstens 255 erlaubt. Wähle einen kürzeren Namen.")},
        {folder, QString(252, QLatin1Char('x')), {}},
        {folder, QString(127, QChar(0xE4)) + QStringLiteral(".md"), QStringLiteral("Der Dateiname ist zu lang: 257 Byte, hier sind höchstens 255 erlaubt. Wähle einen kürzeren Namen.")},
        {folder, QString(126, QChar(0xE4)) + QStringLiteral(".md"), {}},
        {deep, QString(195, QLatin1Char('y')), QStringLiteral("Der Pfad ist zu lang: 4099 Byte, hier sind höchstens 4095 erlaubt. Wähle einen kürzeren Namen oder einen anderen Ordner.")},
        {deep, QString(191, QLatin1Char('y')), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString().substr(0, 40) + " … " + std::to_string(c.typed.toUtf8().size()));
        SaveFileDialogModel model;
        model.setFolder(c.folder);
        model.prepare("markdown", "a.md");
        model.setFileName(c.typed);
        QSignalSpy accepted(&model, &SaveFileDialogModel::accepted);
        EXPECT_EQ(pressSave(model), c.reason.isEmpty());
        EXPECT_EQ(model.error(), c.reason);
        EXPECT_EQ(accepted.count(), c.reason.isEmpty() ? 1 : 0);
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 0) << "the dialog writes nothing";
}

// Two stored meetings, the window's detail screen showing the first, and its save dialog.
struct DetailWithDialog {
    DetailWithDialog() : app(fixtures)
    {
        detail.setViewModelObject(&app.viewModel());
        detail.setServicesObject(&app.screen());
        show(first);
        dialog.setDetailObject(&detail);
        dialog.setFolder(folder.path());
    }
    void show(const Meeting& meeting) { detail.setMeetingID(QString::fromStdString(meeting.id.uuidString())); }
    const Meeting& stored(const Meeting& meeting) { return *app.viewModel().findMeeting(meeting.id); }
    QStringList files() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    const std::vector<Meeting> fixtures = screens::UiFixtures::meetings();
    screens::FixtureApp app;
    const Meeting& first = fixtures.at(1);
    const Meeting& second = fixtures.at(0);
    MeetingDetailModel detail;
    SaveFileDialogModel dialog;
    QTemporaryDir folder;
};

// Another meeting chosen while the dialog is open (the list, the tray's "Zuletzt", the palette: each
// changes the meeting the detail shows) changes neither the meeting nor the format the dialog was
// opened for: "Speichern" writes that meeting under its proposed name, also once asked to replace.
TEST(SaveFileDialogModelTest, SavesTheMeetingAndFormatItWasOpenedForWhateverIsShownMeanwhile)
{
    struct Case {
        const char* format;
        bool existing; // a file of that name is there: saved once "Ersetzen" was said
        std::function<std::string(const Meeting&)> render;
    };
    const Case cases[] = {
        {"markdown", false, [](const Meeting& m) { return ExportService::renderMarkdown(m); }},
        {"txt", true, [](const Meeting& m) { return ExportService::renderPlainText(m); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        DetailWithDialog w;
        const auto format = *enumFromString<ExportService::Format>(c.format);
        const QString name = QString::fromStdString(ExportService::suggestedFileName(w.first, format));
        const QString file = QDir(w.folder.path()).filePath(name);
        if (c.existing)
            std::ofstream(file.toStdString()) << "letzte Woche";
        w.dialog.openFor(c.format);
        EXPECT_EQ(w.dialog.fileName(), name);
        EXPECT_EQ(w.dialog.meetingID(), QString::fromStdString(w.first.id.uuidString()));

        if (c.existing) {
            EXPECT_FALSE(pressSave(w.dialog));
            ASSERT_NE(w.dialog.replaceQuestion(), QString());
        }
        w.show(w.second);
        ASSERT_EQ(w.detail.title(), QString::fromStdString(w.second.title));
        EXPECT_EQ(w.dialog.format(), c.format);
        EXPECT_EQ(w.dialog.fileName(), name);
        EXPECT_TRUE(c.existing ? pressReplace(w.dialog) : pressSave(w.dialog));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.detail.fileExportsFinished() == 1; }, 20000)) << "the save did not end";

        EXPECT_EQ(readAll(file), c.render(w.stored(w.first)));
        EXPECT_EQ(w.files(), QStringList{name}) << "only the first meeting's file";
        EXPECT_EQ(w.detail.exportError(), QString());
        EXPECT_EQ(w.detail.exportNotice(), "Gespeichert: " + file);
        // The screen still shows the meeting chosen meanwhile; the next export is of that one.
        EXPECT_EQ(w.detail.meetingID(), QString::fromStdString(w.second.id.uuidString()));
        w.dialog.openFor(c.format);
        EXPECT_EQ(w.dialog.fileName(), QString::fromStdString(ExportService::suggestedFileName(w.second, format)));
        EXPECT_EQ(w.dialog.meetingID(), QString::fromStdString(w.second.id.uuidString()));
    }
}

// The meeting the dialog was opened for is deleted (in the window or the tray, shown or not): the
// dialog is told to close and saves nothing, not even the meeting shown by then. Another meeting
// deleted changes nothing.
TEST(SaveFileDialogModelTest, TheDialogClosesWhenItsMeetingIsDeleted)
{
    struct Case {
        const char* name;
        bool showOtherFirst;       // another meeting chosen before the deletion
        bool fromTheTray;          // deleted by the tray's view model, else the window's
        bool pendingReplace;       // the dialog asks whether to replace a file meanwhile
    };
    const Case cases[] = {
        {"shown, deleted in the window", false, false, false},
        {"another shown, deleted in the tray", true, true, false},
        {"another shown, deleted in the window while asked to replace", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetailWithDialog w;
        const auto tray = w.app.makeViewModel();
        w.dialog.openFor("markdown");
        const QString name = w.dialog.fileName();
        if (c.pendingReplace) {
            std::ofstream(QDir(w.folder.path()).filePath(name).toStdString()) << "letzte Woche";
            EXPECT_FALSE(pressSave(w.dialog));
            ASSERT_NE(w.dialog.replaceQuestion(), QString());
        }
        const QStringList before = w.files();
        if (c.showOtherFirst)
            w.show(w.second);
        QSignalSpy gone(&w.dialog, &SaveFileDialogModel::meetingGone);

        // Another meeting deleted (the window's deletion is told at once): the dialog stays.
        w.app.viewModel().deleteMeeting(w.fixtures.at(2).id);
        EXPECT_EQ(gone.count(), 0);
        EXPECT_EQ(w.dialog.meetingID(), QString::fromStdString(w.first.id.uuidString()));

        (c.fromTheTray ? *tray : w.app.viewModel()).deleteMeeting(w.first.id);
        ASSERT_TRUE(QTest::qWaitFor([&] { return gone.count() > 0; }, 5000));
        EXPECT_EQ(gone.count(), 1);
        EXPECT_EQ(w.dialog.meetingID(), QString());
        EXPECT_EQ(w.dialog.replaceQuestion(), QString());
        EXPECT_FALSE(pressSave(w.dialog));
        EXPECT_FALSE(pressReplace(w.dialog));
        EXPECT_EQ(w.files(), before);
        EXPECT_EQ(w.detail.exportNotice(), QString());
    }
}

// "Speichern" starts the save and the dialog closes; the file is written off the UI thread and the
// dialog hears how it went when it ends. Opened again and walked elsewhere meanwhile, the dialog stays
// where the person is, and its next opening goes where the file was saved. Gone meanwhile, it hears
// nothing, and the screen still tells of the saved file.
TEST(SaveFileDialogModelTest, TheDialogLearnsWhereTheFileWentWhenItsSaveEndsIfItIsStillThere)
{
    enum class Meanwhile { openedAgainElsewhere, gone };
    for (const Meanwhile meanwhile : {Meanwhile::openedAgainElsewhere, Meanwhile::gone}) {
        SCOPED_TRACE(meanwhile == Meanwhile::gone ? "gone" : "opened again elsewhere");
        DetailWithDialog w;
        QDir(w.folder.path()).mkpath("ziel");
        QDir(w.folder.path()).mkpath("anderswo");
        const QString target = QDir(w.folder.path()).filePath("ziel");
        const QString elsewhere = QDir(w.folder.path()).filePath("anderswo");
        const QString file = target + "/bericht.md";
        auto own = std::make_unique<SaveFileDialogModel>();
        SaveFileDialogModel& dialog = meanwhile == Meanwhile::gone ? *own : w.dialog;
        dialog.setDetailObject(&w.detail);
        dialog.openFor("markdown");
        ASSERT_TRUE(listed(dialog));
        dialog.setFileName(file);
        {
            testsupport::HeldThreadPool held(w.app.services().workers());
            ASSERT_TRUE(pressSave(dialog));
            EXPECT_FALSE(QFileInfo::exists(file)) << "written on the UI thread";
            if (meanwhile == Meanwhile::gone) {
                own.reset();
            } else {
                dialog.openFor("txt");
                dialog.setFolder(elsewhere);
            }
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.detail.fileExportsFinished() == 1; }, 20000)) << "the save did not end";
        EXPECT_EQ(readAll(file), ExportService::renderMarkdown(w.stored(w.first)));
        EXPECT_EQ(w.detail.exportNotice(), "Gespeichert: " + file);
        if (meanwhile == Meanwhile::gone)
            continue;
        EXPECT_EQ(w.dialog.folder(), elsewhere) << "the folder the person walks through stays";
        w.dialog.openFor("pdf");
        EXPECT_EQ(w.dialog.folder(), target);
    }
}

} // namespace
} // namespace parlora::ui
