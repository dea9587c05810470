#include <QCoreApplication>
#include <QImage>
#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/model/ExportService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/detail/MeetingDetailModel.h"
#include "testing/ChildProcess.h"
#include "testing/QtPolling.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/UiThreadProbe.h"
#include "tests/app/ui/FocusDrawn.h"
#include "tools/screens/DetailScreens.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The completed fixture meeting ("Produkt-Sync Q2") on the detail screen of a real window, whose
// export menu opens the save dialog. With `defaultsFile` the program keeps its settings there, so a
// second window over the same file is the program started again.
class ExportWindow {
public:
    explicit ExportWindow(const std::filesystem::path& defaultsFile = {})
        : meetings(UiFixtures::meetings()),
          app(meetings, std::string(), false,
              [defaultsFile](AppServices::Options& options) {
                  if (!defaultsFile.empty())
                      options.defaultsFile = defaultsFile;
              })
    {
        QVariantMap properties = app.rootProperties();
        properties["meetingID"] = QString::fromStdString(meetings.at(1).id.uuidString());
        loaded = scene.load(QString::fromUtf8(screens::detailWindowQml), properties);
        scene.settle(80);
        model = qobject_cast<MeetingDetailModel*>(scene.find("meetingDetailModel"));
    }

    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    bool showing(const QString& name)
    {
        QObject* object = scene.find(name);
        return object && object->property("visible").toBool();
    }
    QString text(const QString& name)
    {
        QObject* object = scene.find(name);
        return object ? object->property("text").toString() : QString();
    }
    // Waits, as a person looks before clicking, until the item is there to be clicked: shown, enabled,
    // laid out (a menu places its entries when a frame is drawn), still between two drawn frames, and
    // on top where its middle is; false when it is not within the limit, however loaded the machine.
    bool readyToClick(const QString& name)
    {
        return QTest::qWaitFor(
            [&] {
                const auto place = [&]() -> std::optional<QRectF> {
                    scene.grab();
                    QQuickItem* target = item(name);
                    if (!target || !target->isVisible() || !target->isEnabled() || target->width() <= 0 ||
                        target->height() <= 0)
                        return std::nullopt;
                    return target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
                };
                const std::optional<QRectF> before = place();
                if (!before || place() != before)
                    return false;
                const QQuickItem* reached = itemAt(scene.window()->contentItem(), before->center());
                while (reached && reached != item(name))
                    reached = reached->parentItem();
                return reached != nullptr;
            },
            limitMs);
    }
    // The item a press at `point` (in the window) reaches first: the topmost shown item there that
    // takes the left button, as Qt Quick delivers a press; null when none does.
    static QQuickItem* itemAt(QQuickItem* item, const QPointF& point)
    {
        if (!item->isVisible())
            return nullptr;
        const QPointF local = item->mapFromScene(point);
        if (item->clip() && !item->contains(local))
            return nullptr;
        QList<QQuickItem*> children = item->childItems();
        std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            if (QQuickItem* reached = itemAt(*child, point))
                return reached;
        return (item->acceptedMouseButtons() & Qt::LeftButton) && item->contains(local) ? item : nullptr;
    }
    // Waits until the popup (a menu, the dialog, its question) is fully open; false when it is not
    // within the limit.
    bool opened(const QString& popup)
    {
        return QTest::qWaitFor(
            [&] {
                QObject* object = scene.find(popup);
                return object && object->property("opened").toBool();
            },
            limitMs);
    }
    void click(const QString& name)
    {
        ASSERT_TRUE(readyToClick(name)) << name.toStdString() << " did not show to be clicked";
        QQuickItem* target = item(name);
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        QCoreApplication::processEvents();
    }
    void key(Qt::Key key)
    {
        QTest::keyClick(scene.window(), key);
        QCoreApplication::processEvents();
    }
    // Waits until the saves of `count` exports started on this screen have ended, then lets the screen
    // show how; false when they do not within the limit.
    bool savesEnded(int count, int limitMs = 20000)
    {
        const bool ended = QTest::qWaitFor([&] { return model->fileExportsFinished() >= count; }, limitMs);
        QCoreApplication::processEvents();
        return ended;
    }
    // The export menu's item for the format, which opens the save dialog: clicked once the menu shows
    // it, and the dialog taken for open once it is, with the typing in its name field.
    void openExport(const QString& format)
    {
        click("exportMenuButton");
        ASSERT_TRUE(opened("exportMenu")) << "the export menu did not open";
        click("export-" + format);
        ASSERT_TRUE(opened("saveDialog")) << scene.warnings().join('\n').toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return item("saveDialogName")->hasActiveFocus(); }, limitMs))
            << "the name field did not take the typing";
    }
    // Waits for the answer to the last press of "Speichern" or "Ersetzen", which the disk gives off the
    // window's thread; false when it does not come within the limit.
    bool answered()
    {
        QObject* files = scene.find("saveDialogModel");
        const bool came = files && QTest::qWaitFor([&] { return !files->property("checking").toBool(); }, limitMs);
        QCoreApplication::processEvents();
        return came;
    }
    // The press was answered by handing the file on: the dialog went.
    bool closed() { return answered() && !showing("saveDialog"); }
    // Answers "Speichern" or Enter over an existing file: the question, once it is open.
    bool replaceQuestionShown() { return opened("saveDialogReplaceQuestion"); }
    // Opens an entry of the dialog's list with a double click, as a person walks into a folder.
    void openEntry(const QString& name)
    {
        ASSERT_TRUE(readyToClick("saveDialogEntry-" + name)) << name.toStdString() << " is not listed to be opened";
        QQuickItem* entry = item("saveDialogEntry-" + name);
        QTest::mouseDClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                           entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
        QCoreApplication::processEvents();
    }
    // The folder the save dialog opens in, as long as no export has saved elsewhere.
    void showFolder(const QString& folder) { scene.find("saveDialogModel")->setProperty("folder", folder); }
    // Replaces the name field's text as a person does: all selected, then typed over.
    void typeName(const QString& name)
    {
        QTest::keySequence(scene.window(), QKeySequence::SelectAll);
        scene.type(name);
        scene.settle(20);
    }

    // However loaded the machine, a window shows what it was asked to within this.
    static constexpr int limitMs = 20000;
    std::vector<Meeting> meetings;
    FixtureApp app;
    QmlScene scene;
    bool loaded = false;
    MeetingDetailModel* model = nullptr;
};

std::string savedText(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The relative luminance of a colour as the contrast of two colours is reckoned from it.
double luminance(QColor colour)
{
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}
double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// By keys alone: Tab goes round every part of the dialog, "up", "home", the path field and the list
// too, with the focus drawn around the button that has it; the focus around the accent's "Speichern"
// stands out from what it is drawn on (a contrast of 3:1 at least, along the button's whole edge).
// "up" takes Space, a folder typed into the path field opens with Return, the arrows walk the list
// and take a file's name, Return opens a folder of it.
TEST(SaveFileDialogViewTest, EveryPartOfTheDialogIsReachedByKeysAndItsFocusIsDrawnClearly)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("inner/tief"));
    std::ofstream(root.filePath("inner/alt.md").toStdString()) << "alt";
    w.showFolder(root.path());
    w.openExport("markdown");
    QQuickWindow* window = w.scene.window();
    const auto focusName = [&]() -> std::string {
        for (const QQuickItem* at = window->activeFocusItem(); at; at = at->parentItem())
            if (!at->objectName().isEmpty())
                return at->objectName().toStdString();
        return "nothing";
    };
    const QStringList buttons{QStringLiteral("saveDialogUp"), QStringLiteral("saveDialogHome"), QStringLiteral("saveDialogPath"),
                              QStringLiteral("saveDialogList"), QStringLiteral("saveDialogCancel"), QStringLiteral("saveDialogSave")};
    const auto drawn = [&] { return parlora::ui::focusedButton(buttons, [&](const QString& name) { return w.item(name); }); };
    const auto tab = [&](Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window, modifiers ? Qt::Key_Backtab : Qt::Key_Tab, modifiers);
        w.scene.settle(30);
    };

    ASSERT_EQ(focusName(), "saveDialogName");
    std::vector<std::string> round;
    for (int k = 0; k < 7; ++k) {
        tab();
        round.push_back(focusName());
        EXPECT_EQ(drawn(), buttons.contains(QString::fromStdString(round.back())) ? round.back() : "none") << "Tab " << k + 1;
    }
    EXPECT_EQ(round, (std::vector<std::string>{"saveDialogCancel", "saveDialogSave", "saveDialogUp", "saveDialogHome",
                                               "saveDialogPath", "saveDialogList", "saveDialogName"}));

    // The focus around "Speichern", against the same place without it.
    for (int k = 0; k < 10 && focusName() != "saveDialogSave"; ++k)
        tab();
    ASSERT_EQ(focusName(), "saveDialogSave");
    const QImage focused = w.scene.grab();
    tab();
    ASSERT_NE(focusName(), "saveDialogSave");
    const QImage unfocused = w.scene.grab();
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        focused.save(folder + QStringLiteral("/save-dialog-focus-on-save.png"));
    QQuickItem* save = w.item("saveDialogSave");
    const qreal ratio = focused.devicePixelRatio();
    const QRectF button = save->mapRectToScene(QRectF(0, 0, save->width(), save->height()));
    const QRect around = QRectF(button.adjusted(-6, -6, 6, 6).topLeft() * ratio, button.adjusted(-6, -6, 6, 6).size() * ratio)
                             .toAlignedRect()
                             .intersected(focused.rect());
    int clear = 0;
    double best = 1;
    for (int y = around.top(); y <= around.bottom(); ++y)
        for (int x = around.left(); x <= around.right(); ++x) {
            const double c = contrast(focused.pixelColor(x, y), unfocused.pixelColor(x, y));
            best = std::max(best, c);
            clear += c >= 3 ? 1 : 0;
        }
    // A ring along the whole edge, however thin: at least the button's perimeter in pixels.
    const int perimeter = int(2 * (button.width() + button.height()) * ratio);
    EXPECT_GE(clear, perimeter) << "the focus on „Speichern“ can hardly be seen: " << clear << " pixels at a contrast of 3:1, "
                                << "the best at " << best << ":1";

    // "up" by Space: the parent folder.
    for (int k = 0; k < 10 && focusName() != "saveDialogUp"; ++k)
        tab();
    ASSERT_EQ(focusName(), "saveDialogUp");
    const QString parent = QFileInfo(root.path()).absolutePath();
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.text("saveDialogPath") == parent; }, ExportWindow::limitMs)) << w.text("saveDialogPath").toStdString();

    // A folder typed into the path field opens with Return.
    tab();
    tab();
    ASSERT_EQ(focusName(), "saveDialogPath");
    QTest::keySequence(window, QKeySequence::SelectAll);
    w.scene.type(root.filePath("inner"));
    QTest::keyClick(window, Qt::Key_Return);
    w.scene.settle(30);
    EXPECT_EQ(w.scene.find("saveDialogModel")->property("folder").toString(), root.filePath("inner"));
    ASSERT_TRUE(w.readyToClick("saveDialogEntry-alt.md")) << "the typed folder is not listed";

    // The list by the arrows: a file's name goes into the field, Return opens a folder.
    tab();
    ASSERT_EQ(focusName(), "saveDialogList");
    QObject* list = w.scene.find("saveDialogList");
    QObject* files = w.scene.find("saveDialogModel");
    std::optional<int> fileRow, folderRow;
    for (int k = 0; k < 4 && !(fileRow && folderRow); ++k) {
        QTest::keyClick(window, Qt::Key_Down);
        w.scene.settle(20);
        const int at = list->property("currentIndex").toInt();
        bool folder = false;
        QMetaObject::invokeMethod(files, "isFolderAt", Q_RETURN_ARG(bool, folder), Q_ARG(int, at));
        (folder ? folderRow : fileRow) = at;
        if (!folder) {
            EXPECT_EQ(w.text("saveDialogName"), "alt.md") << "the arrow on a file did not take its name";
        }
    }
    ASSERT_TRUE(fileRow && folderRow) << "the arrows did not walk the list";
    while (list->property("currentIndex").toInt() != *folderRow) {
        QTest::keyClick(window, *folderRow < list->property("currentIndex").toInt() ? Qt::Key_Up : Qt::Key_Down);
        w.scene.settle(20);
    }
    QTest::keyClick(window, Qt::Key_Return);
    w.scene.settle(30);
    EXPECT_EQ(files->property("folder").toString(), root.filePath("inner/tief"));
    EXPECT_TRUE(w.showing("saveDialog"));
    w.key(Qt::Key_Escape);
    EXPECT_FALSE(w.showing("saveDialog"));
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// Last week's export under this week's proposed name: Enter asks instead of saving, and Enter on
// the question (or Escape) keeps the old file with the dialog open; only "Ersetzen" writes.
TEST(SaveFileDialogViewTest, AnExistingFileIsReplacedOnlyAfterTheUserConfirmsIt)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    const QString existing = folder.filePath("Produkt-Sync Q2.md");
    std::ofstream(existing.toStdString()) << "letzte Woche";
    w.showFolder(folder.path());
    w.openExport("markdown");
    EXPECT_EQ(w.text("saveDialogName"), "Produkt-Sync Q2.md");

    struct Case {
        const char* name;
        std::function<void()> ask;
        std::function<void()> decline;
    };
    const Case cases[] = {
        {"Enter, then Enter", [&] { w.key(Qt::Key_Return); }, [&] { w.key(Qt::Key_Return); }},
        {"Enter, then Escape", [&] { w.key(Qt::Key_Enter); }, [&] { w.key(Qt::Key_Escape); }},
        {"Speichern, then Abbrechen", [&] { w.click("saveDialogSave"); }, [&] { w.click("saveDialogKeep"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.ask();
        ASSERT_TRUE(w.replaceQuestionShown());
        EXPECT_EQ(w.text("saveDialogReplaceText"), "„Produkt-Sync Q2.md“ ist bereits vorhanden. Möchtest du die Datei ersetzen?");
        EXPECT_TRUE(w.item("saveDialogKeep")->hasActiveFocus()); // the safe answer is the default
        EXPECT_TRUE(w.showing("saveDialogReplace"));
        EXPECT_EQ(w.text("saveDialogReplace"), "Ersetzen");
        EXPECT_EQ(w.text("saveDialogKeep"), "Abbrechen");
        EXPECT_EQ(savedText(existing), "letzte Woche");
        c.decline();
        EXPECT_FALSE(w.showing("saveDialogReplaceQuestion"));
        EXPECT_TRUE(w.showing("saveDialog"));
        EXPECT_EQ(savedText(existing), "letzte Woche");
        EXPECT_EQ(w.model->exportNotice(), QString());
        // Back in the name field, where typing goes on.
        EXPECT_TRUE(w.item("saveDialogName")->hasActiveFocus());
    }

    // Tab to "Ersetzen": Enter then takes the button that has the focus.
    w.key(Qt::Key_Return);
    ASSERT_TRUE(w.replaceQuestionShown());
    w.key(Qt::Key_Backtab);
    ASSERT_TRUE(w.item("saveDialogReplace")->hasActiveFocus());
    w.key(Qt::Key_Return);
    EXPECT_FALSE(w.showing("saveDialogReplaceQuestion"));
    EXPECT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
    EXPECT_EQ(savedText(existing), ExportService::renderMarkdown(w.meetings.at(1)));

    // Next time, a click on "Ersetzen".
    std::ofstream(existing.toStdString(), std::ios::trunc) << "wieder alt";
    w.openExport("markdown");
    w.click("saveDialogSave");
    ASSERT_TRUE(w.replaceQuestionShown());
    w.click("saveDialogReplace");
    EXPECT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(2)) << "the save did not end";
    EXPECT_EQ(savedText(existing), ExportService::renderMarkdown(w.meetings.at(1)));
    EXPECT_EQ(w.model->exportError(), QString());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// "bericht" typed and Enter: saved as "bericht" with the chosen type's suffix, for each type.
TEST(SaveFileDialogViewTest, ABareNameIsSavedWithTheChosenTypesSuffix)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    w.showFolder(folder.path());
    int saves = 0;
    for (const char* suffix : {"md", "txt", "pdf"}) {
        const QString format = QString::fromLatin1(suffix) == "md" ? QStringLiteral("markdown") : QString::fromLatin1(suffix);
        SCOPED_TRACE(format.toStdString());
        w.openExport(format);
        w.typeName("bericht");
        EXPECT_EQ(w.text("saveDialogName"), "bericht");
        w.key(Qt::Key_Return);
        EXPECT_TRUE(w.closed());
        ASSERT_TRUE(w.savesEnded(++saves)) << "the save did not end";
        const QString saved = folder.filePath(QStringLiteral("bericht.") + QString::fromLatin1(suffix));
        EXPECT_TRUE(QFileInfo(saved).isFile()) << "not saved as " << saved.toStdString();
        EXPECT_EQ(w.model->exportNotice(), QStringLiteral("Gespeichert: ") + saved);
    }
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("bericht")));
    EXPECT_EQ(savedText(folder.filePath("bericht.md")), ExportService::renderMarkdown(w.meetings.at(1)));
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// An export into a folder typed as a path; the next dialog, in this run and after a restart, opens
// there and lists what went there.
TEST(SaveFileDialogViewTest, TheDialogOpensInTheFolderOfTheLastExportAlsoAfterARestart)
{
    QTemporaryDir root;
    const QString exports = root.filePath("exports");
    QDir(root.path()).mkpath("exports");
    const std::filesystem::path settings = root.filePath("defaults.json").toStdString();
    {
        ExportWindow w(settings);
        ASSERT_TRUE(w.loaded);
        w.openExport("txt");
        EXPECT_NE(w.text("saveDialogPath"), exports);
        w.typeName(exports + "/protokoll.txt");
        w.key(Qt::Key_Return);
        ASSERT_TRUE(w.closed());
        ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
        ASSERT_TRUE(QFileInfo(exports + "/protokoll.txt").isFile());
        // Walked away and closed without saving: still the export's folder next time.
        w.openExport("markdown");
        w.click("saveDialogUp");
        EXPECT_EQ(w.text("saveDialogPath"), root.path());
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(w.showing("saveDialog"));
        w.openExport("pdf");
        EXPECT_EQ(w.text("saveDialogPath"), exports);
        w.key(Qt::Key_Escape);
        EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
    }
    ExportWindow again(settings);
    ASSERT_TRUE(again.loaded);
    again.openExport("txt");
    EXPECT_EQ(again.text("saveDialogPath"), exports);
    // The folder is listed off the window's thread: its entries come when the disk answers.
    EXPECT_TRUE(again.readyToClick("saveDialogEntry-protokoll.txt")) << "the export's file is not listed";
    EXPECT_TRUE(again.scene.warnings().isEmpty()) << again.scene.warnings().join('\n').toStdString();
}

// A folder nobody may write into (a read-only disk, which stops root as well): the dialog stays
// open with the reason in German, and nothing fails behind it.
TEST(SaveFileDialogViewTest, AFolderThatCannotBeWrittenKeepsTheDialogOpenWithAGermanReason)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir root;
    const QString locked = root.filePath("gesperrt");
    testsupport::ReadOnlyFolder readOnly(locked.toStdString());
    if (!readOnly.available())
        SKIP_UNLESS_CI("no folder that refuses writes: " << readOnly.reason());
    w.showFolder(root.path());
    w.openExport("markdown");
    w.openEntry("gesperrt");
    ASSERT_EQ(w.text("saveDialogPath"), locked);
    w.click("saveDialogSave");
    ASSERT_TRUE(w.answered());
    EXPECT_TRUE(w.showing("saveDialog"));
    EXPECT_TRUE(w.showing("saveDialogError"));
    const QString reason = w.text("saveDialogError");
    EXPECT_TRUE(reason == QStringLiteral("Der Ordner „%1“ liegt auf einem schreibgeschützten Datenträger. Wähle einen anderen Ordner.").arg(locked) ||
                reason == QStringLiteral("In den Ordner „%1“ darfst du nicht schreiben. Wähle einen anderen Ordner.").arg(locked))
        << reason.toStdString();
    EXPECT_EQ(w.model->exportError(), QString());
    EXPECT_FALSE(QFileInfo::exists(locked + "/Produkt-Sync Q2.md"));

    // A folder that takes the file: saved, the reason gone.
    w.click("saveDialogName");
    w.typeName(root.path() + "/Produkt-Sync Q2");
    EXPECT_FALSE(w.showing("saveDialogError"));
    w.key(Qt::Key_Return);
    EXPECT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
    EXPECT_TRUE(QFileInfo(root.filePath("Produkt-Sync Q2.md")).isFile());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The names in a folder, sorted, hidden ones too: what a failed export must leave as it found.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Last week's PDF on a stick that then fills up, then cannot take a new file in its place, then turns
// read-only, each replaced through the dialog: the failure says in German what happened and what
// to do, names the file chosen (no temporary), and the old file stays whole; the "Gespeichert"
// notice of the export before goes, and the dialog opens where the last export that saved went.
TEST(SaveFileDialogViewTest, AFailedExportSaysInGermanWhatHappenedAndTheOldFileStaysWhole)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir root;
    const QString shelf = root.filePath("ablage");
    QDir(root.path()).mkpath("ablage");
    const QString stick = root.filePath("stick");
    testsupport::SmallDisk disk(stick.toStdString(), 256 * 1024);
    if (!disk.available())
        SKIP_UNLESS_CI("no small disk: " << disk.reason());
    const QString old = stick + "/voll.pdf";
    std::ofstream(old.toStdString()) << "alter Stand";
    w.showFolder(shelf);

    int saves = 0;
    // A saved export: its notice shows, and the next dialog opens where it went.
    const auto saveOne = [&](const QString& name) {
        w.openExport("txt");
        w.typeName(name);
        w.key(Qt::Key_Return);
        ASSERT_TRUE(w.closed());
        ASSERT_TRUE(w.savesEnded(++saves)) << "the save did not end";
        EXPECT_EQ(w.model->exportNotice(), QStringLiteral("Gespeichert: ") + shelf + "/" + name + ".txt");
        EXPECT_TRUE(w.showing("exportNotice"));
    };
    // "voll.pdf" on the stick, typed as a path, replaced once asked.
    const auto replaceOld = [&] {
        w.openExport("pdf");
        EXPECT_EQ(w.text("saveDialogPath"), shelf);
        w.typeName(old);
        w.key(Qt::Key_Return);
        ASSERT_TRUE(w.replaceQuestionShown());
        w.click("saveDialogReplace");
    };

    std::optional<testsupport::ImmutableFile> fixed;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        QString expected;
    };
    const Case cases[] = {
        {"full disk", [&] { disk.fill(); },
         QStringLiteral("Export · PDF: Speicher voll: „%1“ wurde nicht gespeichert. Die bisherige Datei ist unverändert. "
                        "Schaffe Platz auf dem Datenträger oder wähle einen anderen Ordner.")
             .arg(old)},
        {"no new file may take the old one's place",
         [&] {
             QFile::remove(stick + "/füllung");
             fixed.emplace(old.toStdString());
         },
         QStringLiteral("Export · PDF: „%1“ wurde nicht gespeichert: Die vorhandene Datei darf nicht ersetzt werden. Die "
                        "bisherige Datei ist unverändert. Wähle einen anderen Ordner oder Namen.")
             .arg(old)},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        saveOne(QStringLiteral("vorher-%1").arg(++round));
        c.spoil();
        if (fixed && !fixed->available())
            SKIP_UNLESS_CI("no file that cannot be replaced: " << fixed->reason());
        const QStringList before = namesIn(stick);
        replaceOld();
        EXPECT_TRUE(w.closed());
        ASSERT_TRUE(w.savesEnded(++saves)) << "the save did not end";
        EXPECT_EQ(w.model->exportError(), c.expected);
        EXPECT_TRUE(w.showing("exportErrorBanner"));
        EXPECT_FALSE(w.model->exportError().contains("parlora-tmp"));
        EXPECT_EQ(savedText(old), "alter Stand");
        EXPECT_EQ(namesIn(stick), before) << "a temporary was left behind";
        // The notice of the export before went with the failure.
        EXPECT_EQ(w.model->exportNotice(), QString());
        EXPECT_FALSE(w.showing("exportNotice"));
        // Not where the export failed: where the last one that saved went.
        w.openExport("pdf");
        EXPECT_EQ(w.text("saveDialogPath"), shelf);
        w.key(Qt::Key_Escape);
        w.model->dismissExportError();
    }
    fixed.reset();

    // The stick turns read-only while the dialog asks: "Ersetzen" keeps the dialog open and says why.
    saveOne("vorher-3");
    w.openExport("pdf");
    w.typeName(old);
    w.key(Qt::Key_Return);
    ASSERT_TRUE(w.replaceQuestionShown());
    ASSERT_TRUE(disk.remountReadOnly());
    w.click("saveDialogReplace");
    ASSERT_TRUE(w.answered());
    EXPECT_TRUE(w.showing("saveDialog"));
    EXPECT_EQ(w.text("saveDialogError"),
              QStringLiteral("Der Ordner „%1“ liegt auf einem schreibgeschützten Datenträger. Wähle einen anderen Ordner.").arg(stick));
    EXPECT_EQ(w.model->exportError(), QString());
    EXPECT_EQ(savedText(old), "alter Stand");
    w.key(Qt::Key_Escape);
    w.openExport("pdf");
    EXPECT_EQ(w.text("saveDialogPath"), shelf);
    w.key(Qt::Key_Escape);
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A name longer than a file system holds is refused by the dialog with the reason before anything is
// written; the longest one it holds is saved (its temporary would have been too long).
TEST(SaveFileDialogViewTest, ANameTooLongForTheDiskIsRefusedBeforeWritingAndTheLongestIsSaved)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    w.showFolder(folder.path());
    w.openExport("markdown");
    w.typeName(QString(300, QLatin1Char('x')));
    w.key(Qt::Key_Return);
    ASSERT_TRUE(w.answered());
    EXPECT_TRUE(w.showing("saveDialog"));
    EXPECT_TRUE(w.showing("saveDialogError"));
    EXPECT_EQ(w.text("saveDialogError"),
              QStringLiteral("Der Dateiname ist zu lang: 303 Byte, hier sind höchstens 255 erlaubt. Wähle einen kürzeren Namen."));
    EXPECT_EQ(w.model->exportError(), QString());
    EXPECT_EQ(namesIn(folder.path()), QStringList());

    const QString longest = QString(252, QLatin1Char('l'));
    w.typeName(longest);
    EXPECT_FALSE(w.showing("saveDialogError"));
    w.key(Qt::Key_Return);
    EXPECT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
    EXPECT_EQ(w.model->exportError(), QString());
    const QString saved = folder.filePath(longest + ".md");
    EXPECT_EQ(savedText(saved), ExportService::renderMarkdown(w.meetings.at(1)));
    EXPECT_EQ(namesIn(folder.path()), QStringList{longest + ".md"});
    EXPECT_EQ(w.model->exportNotice(), QStringLiteral("Gespeichert: ") + saved);
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// "Gespeichert: …" tells of the meeting it was saved from: another meeting shown, it goes and does
// not come back; an export of action items that ends after the switch does not show on the other.
TEST(SaveFileDialogViewTest, TheSavedNoticeBelongsToItsMeeting)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    w.showFolder(folder.path());
    w.openExport("markdown");
    w.key(Qt::Key_Return);
    ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
    ASSERT_TRUE(w.showing("exportNotice"));
    const QString first = QString::fromStdString(w.meetings.at(1).id.uuidString());
    const QString other = QString::fromStdString(w.meetings.at(0).id.uuidString());
    w.scene.window()->setProperty("meetingID", other);
    w.scene.settle(40);
    EXPECT_EQ(w.model->exportNotice(), QString());
    EXPECT_FALSE(w.showing("exportNotice"));
    w.scene.window()->setProperty("meetingID", first);
    w.scene.settle(40);
    EXPECT_FALSE(w.showing("exportNotice"));

    // The action items' export runs on a worker; its end arrives after the switch.
    const int before = w.model->reminderExportsFinished();
    w.model->exportReminders();
    w.scene.window()->setProperty("meetingID", other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->reminderExportsFinished() == before + 1; }, 5000));
    w.scene.settle(30);
    EXPECT_EQ(w.model->exportNotice(), QString());
    EXPECT_EQ(w.model->exportError(), QString());
    EXPECT_FALSE(w.showing("exportNotice"));
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The dialog open, another meeting chosen (as the list, the tray's "Zuletzt" and the palette do):
// "Speichern" writes the meeting the dialog was opened for under its proposed name. Opened again,
// the dialog is for the meeting shown; deleted, that meeting takes the dialog with it.
TEST(SaveFileDialogViewTest, TheDialogSavesTheMeetingItWasOpenedForAndClosesWhenItIsDeleted)
{
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    w.showFolder(folder.path());
    const Meeting& first = w.meetings.at(1);
    const Meeting& other = w.meetings.at(0);
    w.openExport("markdown");
    EXPECT_EQ(w.text("saveDialogName"), QString::fromStdString(first.title) + ".md");
    w.scene.window()->setProperty("meetingID", QString::fromStdString(other.id.uuidString()));
    w.scene.settle(40);
    ASSERT_EQ(w.model->title(), QString::fromStdString(other.title));
    ASSERT_TRUE(w.showing("saveDialog"));
    w.key(Qt::Key_Return);
    EXPECT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
    const QString saved = folder.filePath(QString::fromStdString(first.title) + ".md");
    EXPECT_EQ(namesIn(folder.path()), QStringList{QFileInfo(saved).fileName()});
    EXPECT_EQ(savedText(saved), ExportService::renderMarkdown(*w.app.viewModel().findMeeting(first.id)));

    w.openExport("txt");
    EXPECT_EQ(w.text("saveDialogName"), QString::fromStdString(other.title) + ".txt");
    w.app.viewModel().deleteMeeting(other.id);
    w.scene.settle(40);
    EXPECT_FALSE(w.showing("saveDialog"));
    EXPECT_EQ(namesIn(folder.path()), QStringList{QFileInfo(saved).fileName()});
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A document whole as the exporter made it: the text formats byte for byte, the PDF (which stamps its
// own creation time) from its header to its end-of-file mark.
bool wholeDocument(const std::string& saved, const std::string& format, const Meeting& meeting)
{
    if (format == "markdown")
        return saved == ExportService::renderMarkdown(meeting);
    if (format == "txt")
        return saved == ExportService::renderPlainText(meeting);
    const std::string end = "%%EOF";
    const auto last = saved.find_last_not_of("\r\n");
    return saved.starts_with("%PDF-") && last != std::string::npos && last + 1 >= end.size() &&
           saved.compare(last + 1 - end.size(), end.size(), end) == 0;
}

// The dialog opens on a share that stops answering (every look at it waits in the kernel): it opens
// at once, its list says that the folder does not answer, and the window answers meanwhile; once the
// share answers, its entries are there to be opened.
TEST(SaveFileDialogViewTest, AShareThatDoesNotAnswerIsSaidInTheListWhileTheWindowGoesOn)
{
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"));
    if (!hanging.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << hanging.reason());
    std::filesystem::create_directories(hanging.source() / "Freigabe" / "Projekte");
    const QString share = QString::fromStdString((hanging.folder() / "Freigabe").string());
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    w.showFolder(share);
    hanging.hold();
    // Should the window wait for the share, it answers after a while and the test fails on what it saw.
    testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(60));
    UiThreadProbe probe;
    w.openExport("markdown");
    const QString silent = QStringLiteral("Der Ordner „%1“ antwortet nicht.").arg(share);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.text("saveDialogListNote") == silent || watchdog.fired(); },
                                ExportWindow::limitMs));
    ASSERT_FALSE(watchdog.fired()) << "the window waited for the share";
    EXPECT_TRUE(w.showing("saveDialogListNote"));
    EXPECT_LT(probe.figures().longestMs, 1000) << "the window waited for the share";

    hanging.letGo();
    ASSERT_TRUE(w.readyToClick("saveDialogEntry-Projekte")) << "the share's entries never came";
    EXPECT_FALSE(w.showing("saveDialogListNote"));
}

// The dialog opens on a folder that answers, with a share mounted in it that does not: the list shows
// the folder's entries, marks only the share as not answering, and the window answers meanwhile.
TEST(SaveFileDialogViewTest, AShareMountedInTheShownFolderIsMarkedAloneWhileItsFolderIsListed)
{
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"));
    if (!hanging.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << hanging.reason());
    // The mount's own folder, which holds "control", "mounted" (the share) and "source".
    const std::filesystem::path home = hanging.folder().parent_path();
    std::ofstream(home / "Protokoll.md") << "x";
    std::filesystem::create_directories(hanging.source() / "Freigabe");
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    w.showFolder(QString::fromStdString(home.string()));
    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(60));
    UiThreadProbe probe;
    w.openExport("markdown");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.showing("saveDialogEntryNote-mounted") || watchdog.fired(); },
                                ExportWindow::limitMs));
    ASSERT_FALSE(watchdog.fired()) << "the window waited for the share";
    EXPECT_EQ(w.text("saveDialogEntryNote-mounted"), QStringLiteral("antwortet nicht"));
    for (const QString answering : {"control", "source", "Protokoll.md"}) {
        EXPECT_TRUE(w.showing("saveDialogEntry-" + answering)) << answering.toStdString();
        EXPECT_FALSE(w.showing("saveDialogEntryNote-" + answering)) << answering.toStdString();
    }
    EXPECT_FALSE(w.showing("saveDialogListNote"));
    EXPECT_LT(probe.figures().longestMs, 1000) << "the window waited for the share";
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        w.scene.grab().save(folder + "/save-dialog-silent-share.png");

    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.showing("saveDialogEntryNote-mounted"); }, ExportWindow::limitMs));
    w.openEntry("mounted");
    EXPECT_TRUE(w.readyToClick("saveDialogEntry-Freigabe")) << "the share's entries never came";
}

// "Speichern" and "Ersetzen" on a share that stops answering (every look at it waits in the kernel):
// the press is taken at once and the window answers meanwhile; the spinner turns, a second press starts
// nothing, and the list's words name the silent folder; "Abbrechen" closes the dialog. Once the share
// answers, the question comes for the file that is there, the export goes ahead, once; a folder picked
// meanwhile makes the late answer void.
TEST(SaveFileDialogViewTest, APressOnAShareThatDoesNotAnswerIsTakenWhileTheWindowGoesOn)
{
    using namespace std::chrono_literals;
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"), 0ms);
    if (!hanging.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << hanging.reason());
    std::filesystem::create_directories(hanging.source() / "Freigabe");
    std::ofstream(hanging.source() / "Freigabe" / "Produkt-Sync Q2.txt") << "letzte Woche";
    const QString share = QString::fromStdString((hanging.folder() / "Freigabe").string());
    // The same files, read past the share, whether it answers or not.
    const QString behindShare = QString::fromStdString((hanging.source() / "Freigabe").string());
    QTemporaryDir local;
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    w.showFolder(share);
    // Should the window wait for the share, it answers after a while and the test fails on what it saw.
    testsupport::LetGoAtLast watchdog(hanging, 30s);
    const QString silent = QStringLiteral("Der Ordner „%1“ antwortet nicht.").arg(share);
    UiThreadProbe probe;
    // Presses Enter on the proposed name while the share is held: true once the press shows as taken.
    const auto pressWhileHeld = [&](const std::function<void()>& press) {
        hanging.hold();
        press();
        return QTest::qWaitFor([&] { return w.showing("saveDialogChecking") || watchdog.fired(); }, ExportWindow::limitMs) &&
               !watchdog.fired();
    };

    // Pressed twice, then closed while the share keeps silent.
    w.openExport("txt");
    ASSERT_TRUE(pressWhileHeld([&] { w.key(Qt::Key_Return); })) << "the window waited for the share";
    EXPECT_FALSE(w.item("saveDialogSave")->isEnabled());
    w.key(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.text("saveDialogCheckingNote") == silent || watchdog.fired(); },
                                ExportWindow::limitMs));
    ASSERT_FALSE(watchdog.fired()) << "the window waited for the share";
    EXPECT_TRUE(w.showing("saveDialogCheckingNote"));
    EXPECT_FALSE(w.showing("saveDialogReplaceQuestion"));
    w.click("saveDialogCancel");
    EXPECT_FALSE(w.showing("saveDialog"));
    ASSERT_FALSE(watchdog.fired()) << "the window waited for the share";
    hanging.letGo();

    // Opened again: the question comes once the share answers, and "Ersetzen" saves once it answers again.
    w.openExport("txt");
    ASSERT_TRUE(pressWhileHeld([&] { w.key(Qt::Key_Return); })) << "the window waited for the share";
    EXPECT_FALSE(w.showing("saveDialogReplaceQuestion"));
    hanging.letGo();
    ASSERT_TRUE(w.replaceQuestionShown());
    EXPECT_FALSE(w.showing("saveDialogChecking"));
    ASSERT_TRUE(w.readyToClick("saveDialogReplace"));
    ASSERT_TRUE(pressWhileHeld([&] { w.click("saveDialogReplace"); })) << "the window waited for the share";
    EXPECT_TRUE(w.showing("saveDialog"));
    EXPECT_EQ(savedText(behindShare + "/Produkt-Sync Q2.txt"), "letzte Woche");
    hanging.letGo();
    ASSERT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(1)) << "the save did not end";
    EXPECT_EQ(savedText(behindShare + "/Produkt-Sync Q2.txt"), ExportService::renderPlainText(w.meetings.at(1)));

    // Another folder picked while the share keeps silent: the share's late answer saves nothing, the
    // next press saves in the folder picked.
    w.openExport("markdown");
    ASSERT_EQ(w.text("saveDialogPath"), share);
    ASSERT_TRUE(pressWhileHeld([&] { w.key(Qt::Key_Return); })) << "the window waited for the share";
    w.showFolder(local.path());
    EXPECT_FALSE(w.showing("saveDialogChecking"));
    hanging.letGo();
    ASSERT_TRUE(w.readyToClick("saveDialogSave"));
    w.click("saveDialogSave");
    ASSERT_TRUE(w.closed());
    ASSERT_TRUE(w.savesEnded(2)) << "the save did not end";
    EXPECT_EQ(savedText(local.filePath("Produkt-Sync Q2.md")), ExportService::renderMarkdown(w.meetings.at(1)));
    EXPECT_FALSE(QFileInfo::exists(behindShare + "/Produkt-Sync Q2.md"));
    EXPECT_EQ(w.model->fileExportsFinished(), 2) << "a press was saved twice";
    EXPECT_LT(probe.figures().longestMs, 1000) << "the window waited for the share";
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The exports' folder on a disk whose every sync takes three seconds (a USB stick, a network share, a
// disk under a large copy). Saved through the dialog, each format keeps the window answering (a
// wait of one sync would be three seconds), and "Gespeichert" names the file once it is whole, not
// before. A save the disk fails at its end says so in German, and the dialog goes back to where it
// opened, as the next export does.
TEST(SaveFileDialogViewTest, ASlowDiskNeverKeepsTheWindowWaitingAndTheNoticeComesOnceTheFileIsWhole)
{
    using namespace std::chrono_literals;
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    std::filesystem::create_directories(slow.source() / "stick" / "defekt");
    const QString stick = QString::fromStdString((slow.folder() / "stick").string());
    ExportWindow w;
    ASSERT_TRUE(w.loaded);
    w.showFolder(stick);
    QObject* files = w.scene.find("saveDialogModel");
    UiThreadProbe probe;
    // Far below one sync of this disk, far above what a loaded machine takes to answer.
    constexpr double answeringMs = 1000;
    // Until the save's two syncs (the file, its folder) are done, with room for a loaded machine.
    constexpr int savedWithinMs = 60000;
    // Presses Enter in the dialog and waits for the save's end; the UI thread's longest wait meanwhile.
    int saves = 0;
    const auto saveAndWait = [&](const char* what) {
        QCoreApplication::processEvents(); // the pings sent before are answered
        probe.reset();
        w.key(Qt::Key_Return);
        EXPECT_TRUE(w.closed()) << what;
        EXPECT_EQ(w.model->exportNotice(), QString()) << what << ": told before the disk has the file";
        EXPECT_TRUE(w.savesEnded(++saves, savedWithinMs)) << what << ": the save did not end";
        return probe.figures().longestMs;
    };

    for (const char* format : {"markdown", "txt", "pdf"}) {
        SCOPED_TRACE(format);
        w.openExport(QString::fromLatin1(format));
        EXPECT_EQ(w.text("saveDialogPath"), stick);
        const QString saved = files->property("targetPath").toString();
        const int syncsBefore = slow.syncsDone();
        EXPECT_LT(saveAndWait(format), answeringMs) << "the window waited for the disk";
        EXPECT_GE(slow.syncsDone(), syncsBefore + 2) << "the file and its folder were synced first";
        EXPECT_TRUE(wholeDocument(savedText(saved), format, w.meetings.at(1))) << saved.toStdString();
        EXPECT_EQ(w.model->exportNotice(), QStringLiteral("Gespeichert: ") + saved);
        EXPECT_TRUE(w.showing("exportNotice"));
        EXPECT_EQ(w.model->exportError(), QString());
    }

    // The disk fails the folder's sync at the save's end, as a stick going bad does.
    slow.fail(testsupport::FuseHangingFolder::Look::sync, slow.source() / "stick" / "defekt", EIO);
    w.openExport("pdf");
    w.openEntry("defekt");
    const QString failing = files->property("targetPath").toString();
    ASSERT_EQ(QFileInfo(failing).absolutePath(), stick + "/defekt");
    EXPECT_LT(saveAndWait("the failing save"), answeringMs) << "the window waited for the disk";
    EXPECT_EQ(w.model->exportError(),
              QStringLiteral("Export · PDF: „%1“ wurde nicht gespeichert: Der Datenträger meldet einen Schreibfehler. "
                             "Prüfe den Datenträger oder wähle einen anderen Ordner.")
                  .arg(failing));
    EXPECT_TRUE(w.showing("exportErrorBanner"));
    EXPECT_EQ(w.model->exportNotice(), QString());
    EXPECT_FALSE(w.showing("exportNotice"));
    // Never the folder that just failed: the dialog is back where it opened, and opens there next.
    EXPECT_EQ(files->property("folder").toString(), stick);
    w.openExport("markdown");
    EXPECT_EQ(w.text("saveDialogPath"), stick);
    w.key(Qt::Key_Escape);
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

} // namespace
} // namespace parlora::ui
