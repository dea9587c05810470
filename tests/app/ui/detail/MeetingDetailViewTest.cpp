#include <QCoreApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QWheelEvent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/model/ExportService.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/model/TranscriptCoverage.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/detail/MeetingDetailModel.h"
#include "app/ui/main/MeetingListRows.h"
#include "platform/audio/WavWriter.h"
#include "platform/calendar/ReminderStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"
#include "tests/app/ui/SceneGeometry.h"
#include "tests/app/ui/detail/HeldRecording.h"
#include "tests/support/DamagedWav.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/DetailScreens.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Loads the detail window of the meeting `id` on the app's view model; false when it did not load
// (the scene's warnings say why).
bool loadDetail(QmlScene& scene, FixtureApp& app, const Uuid& id)
{
    QVariantMap properties = app.rootProperties();
    properties["meetingID"] = QString::fromStdString(id.uuidString());
    return scene.load(QString::fromUtf8(screens::detailWindowQml), properties);
}

// The detail screen of one fixture meeting in a real window, driven by mouse and keys.
class DetailWindow {
public:
    // `index` into the fixture meetings, newest first: 1 is the completed meeting.
    explicit DetailWindow(std::size_t index, const std::string& ollamaHost = {})
        : DetailWindow(UiFixtures::meetings(), index, ollamaHost)
    {
    }
    DetailWindow(std::vector<Meeting> shown, std::size_t index, const std::string& ollamaHost = {},
                 const std::function<void(AppServices::Options&)>& adjust = {})
        : meetings(std::move(shown)), app(meetings, ollamaHost, false, adjust),
          id(QString::fromStdString(meetings.at(index).id.uuidString()))
    {
        loaded = loadDetail(scene, app, meetings.at(index).id);
        scene.settle(80);
        model = qobject_cast<MeetingDetailModel*>(scene.find("meetingDetailModel"));
    }

    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Waits until `count` saves of file exports started on this screen have ended, then lets the
    // screen show how; false when they do not within 20 s.
    bool exportsEnded(int count)
    {
        const bool ended = QTest::qWaitFor([&] { return model->fileExportsFinished() >= count; }, 20000);
        scene.settle(30);
        return ended;
    }
    void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton, QPointF at = {-1, -1})
    {
        ASSERT_NE(item, nullptr);
        const QPointF local = at.x() < 0 ? QPointF(item->width() / 2, item->height() / 2) : at;
        scrollIntoView(item);
        QTest::mouseClick(scene.window(), button, Qt::NoModifier, item->mapToScene(local).toPoint());
        scene.settle(60);
        scene.grab(); // lays out what opened (menus, dialogs) as a drawn frame would
        scene.settle(20);
    }
    void click(const QString& name) { click(item(name)); }
    // Scrolls the screen as a user would until the item lies inside the window. A page that has just
    // opened may still be put back at its top once while its header grows: it is scrolled again until
    // the item stays in sight, as a person looks again before clicking.
    void scrollIntoView(QQuickItem* item)
    {
        auto* list = qobject_cast<QQuickItem*>(scene.find("detailList"));
        if (!list)
            return;
        const auto inside = [&] {
            const double top = item->mapToScene(QPointF(0, 0)).y();
            return top >= 0 && top + item->height() <= scene.window()->height();
        };
        (void)QTest::qWaitFor([&] {
            if (inside())
                return true;
            const double top = item->mapToScene(QPointF(0, 0)).y();
            const double bottom = top + item->height();
            const double height = scene.window()->height();
            const double delta = bottom > height ? bottom - height + 20 : top - 20;
            list->setProperty("contentY", list->property("contentY").toDouble() + delta);
            scene.settle(30);
            scene.grab();
            return inside();
        }, 5000);
    }
    // An item inside the named object (menus repeat their entries' names per speaker and segment).
    QQuickItem* inside(const QString& owner, const QString& name)
    {
        QObject* parent = scene.find(owner);
        return parent ? parent->findChild<QQuickItem*>(name) : nullptr;
    }
    const Meeting& meeting()
    {
        const Meeting* found = app.viewModel().findMeeting(*Uuid::fromString(id.toStdString()));
        EXPECT_NE(found, nullptr);
        return found ? *found : meetings.front();
    }
    QStringList bubbleNames()
    {
        QStringList names;
        for (int i = 0; i < model->rows()->count(); ++i)
            names << model->rows()->row(i).data.value("displayName").toString();
        return names;
    }

    std::vector<Meeting> meetings;
    FixtureApp app;
    QString id;
    QmlScene scene;
    bool loaded = false;
    MeetingDetailModel* model = nullptr;
};

// Transcribes nothing; enough to be a loaded model.
class LiveViewSilentEngine : public SpeechEngine {
public:
    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path&, const auralex::DecodingOptions&,
                                                             std::stop_token) override
    {
        return {};
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>&, const auralex::DecodingOptions&,
                                                                std::stop_token) override
    {
        return {};
    }
};

// While a meeting records, its live transcript says it listens only once a speech model is loaded;
// before, it says the model is not loaded yet, and when the model cannot be fetched, why and what to do.
TEST(MeetingDetailViewTest, TheLiveTranscriptListensOnlyWithALoadedModel)
{
    auto engineLoads = std::make_shared<bool>(false);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, [engineLoads](AppServices::Options& o) {
        o.transcription.engineFactory = [engineLoads](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
            if (!*engineLoads)
                throw std::runtime_error("kein Modell");
            return std::make_shared<LiveViewSilentEngine>();
        };
    });
    app.viewModel().startRecording(std::string("Live-Sync"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
    QmlScene scene;
    ASSERT_TRUE(loadDetail(scene, app, *app.viewModel().currentMeetingID())) << scene.warnings().join('\n').toStdString();
    scene.settle(60);
    auto* notice = qobject_cast<QQuickItem*>(scene.find("liveNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    const auto text = [&] { return scene.find("liveNoticeText")->property("text").toString(); };
    EXPECT_TRUE(text().startsWith(QStringLiteral("Sprachmodell „Base“ ist noch nicht geladen"))) << text().toStdString();

    TranscriptionService& speech = app.services().transcription();
    EXPECT_THROW(speech.ensureLoaded(), ModelInstallError);
    scene.settle(20);
    EXPECT_TRUE(text().startsWith(QStringLiteral("Kein Live-Transkript — die Aufnahme läuft weiter.\n"
                                                 "Sprachmodell „Base“ konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n")))
        << text().toStdString();
    EXPECT_TRUE(text().endsWith(QStringLiteral("convert-whisper ~/whisper-base ") +
                                QString::fromStdString(speech.modelCacheURL("openai_whisper-base").string())))
        << text().toStdString();

    const std::filesystem::path weights = speech.modelCacheURL("openai_whisper-base") / "AudioEncoder.mlmodelc" / "weights";
    std::filesystem::create_directories(weights);
    std::ofstream(weights / "weight.bin") << "w";
    *engineLoads = true;
    speech.ensureLoaded();
    scene.settle(20);
    EXPECT_EQ(text(), QStringLiteral("Höre zu… die ersten Sätze erscheinen nach ~5 Sekunden."));
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

TEST(MeetingDetailViewTest, RenamingASpeakerThroughItsChipChangesEveryBubble)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    w.click("speakerChip-You");
    w.click(w.inside("speakerMenu-You", "renameSpeaker"));
    ASSERT_TRUE(w.model->renameOpen());
    auto* field = w.item("renameField");
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    QTest::keyClick(w.scene.window(), Qt::Key_A, Qt::ControlModifier);
    w.scene.type(QStringLiteral("Torben"));
    w.click("renameSave");
    EXPECT_FALSE(w.model->renameOpen());
    EXPECT_EQ(w.bubbleNames(), (QStringList{"Torben", "Speaker A", "Speaker B", "Torben"}));
    EXPECT_EQ(w.meeting().transcript->segments[3].speakerLabel, std::optional<std::string>("Torben"));
    EXPECT_NE(w.item("speakerChip-Torben"), nullptr);
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

TEST(MeetingDetailViewTest, EveryTabAndBackShowsItsRowsWithoutAWarning)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    // The rows of one tab are reused for the next: the Sprecher tab's group rows meet segment rows.
    for (const int tab : {2, 1, 2, 3, 2, 0, 2, 4, 2, 5, 2, 1}) {
        w.model->setSelectedTab(tab);
        w.scene.settle(40);
        w.scene.grab();
    }
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();

    // A long transcript scrolled through on the Sprecher tab: rows of both kinds are recycled.
    std::vector<Meeting> longOne{UiFixtures::longMeeting(120)};
    DetailWindow scrolled(longOne, 0);
    ASSERT_TRUE(scrolled.loaded) << scrolled.scene.warnings().join('\n').toStdString();
    auto* list = scrolled.item(QStringLiteral("detailList"));
    ASSERT_NE(list, nullptr);
    for (const int tab : {2, 1, 2}) {
        scrolled.model->setSelectedTab(tab);
        scrolled.scene.settle(40);
        for (int step = 0; step < 12; ++step) {
            list->setProperty("contentY", list->property("contentY").toDouble() + 600);
            scrolled.scene.settle(10);
            scrolled.scene.grab();
        }
        list->setProperty("contentY", 0);
        scrolled.scene.settle(20);
    }
    EXPECT_TRUE(scrolled.scene.warnings().isEmpty()) << scrolled.scene.warnings().join('\n').toStdString();
}

TEST(MeetingDetailViewTest, ASegmentGetsANewSpeakerFromItsContextMenu)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    w.click(w.item("bubble-1"), Qt::RightButton, QPointF(20, 10));
    // The submenu opens from its entry in the bubble's menu, then "Neuer Sprecher …".
    QObject* assign = w.scene.find("segmentMenu-1")->findChild<QObject*>("assignMenu");
    ASSERT_NE(assign, nullptr);
    QQuickItem* assignEntry = nullptr;
    for (QQuickItem* entry : w.scene.find("segmentMenu-1")->findChildren<QQuickItem*>())
        if (qvariant_cast<QObject*>(entry->property("subMenu")) == assign)
            assignEntry = entry;
    w.click(assignEntry);
    w.click(w.inside("segmentMenu-1", "newSpeaker"));
    ASSERT_TRUE(w.model->renameOpen());
    EXPECT_EQ(w.model->renameValue(), "Speaker A");
    QSignalSpy saved(&w.app.viewModel(), &MeetingListViewModel::meetingSaved);
    w.model->setRenameValue(QStringLiteral("Clara"));
    w.click("renameSave");
    EXPECT_FALSE(w.model->renameOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.meeting().transcript->segments[1].speakerLabel == "Clara"; }, 5000));
    EXPECT_TRUE(w.app.services().speakerDirectory().legacyNames().empty()) << "a segment's new speaker names no label";
}

// Every item below `item`, the item first.
QList<QQuickItem*> itemTree(QQuickItem* item)
{
    QList<QQuickItem*> items{item};
    for (qsizetype i = 0; i < items.size(); ++i)
        items << items[i]->childItems();
    return items;
}

// The list hands the rows that leave the view to the rows coming into it: each bubble shows its own
// segment, a text selection stays with the segment it was made in, and a bubble's menu acts on the
// segment the bubble shows now.
TEST(MeetingDetailViewTest, ScrolledBubblesShowTheirOwnSegments)
{
    // One sentence throughout, as in a long run of "Ja.": a bubble handed on keeps its text, so only
    // the list's own hand-over can clear a selection.
    Meeting meeting = UiFixtures::longMeeting(200);
    for (TranscriptSegment& s : meeting.transcript->segments)
        s.text = "Ja, passt.";
    DetailWindow w({meeting}, 0);
    ASSERT_TRUE(w.loaded);
    w.model->setSelectedTab(1);
    w.scene.settle(30);
    auto* list = w.item("detailList");
    ASSERT_NE(list, nullptr);
    const auto delegateAt = [&](int row) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, row));
        return item;
    };
    const auto bubbleAt = [&](int row) -> QQuickItem* {
        QQuickItem* delegate = delegateAt(row);
        if (!delegate)
            return nullptr;
        for (QQuickItem* item : itemTree(delegate))
            if (item->objectName().startsWith("bubble-"))
                return item;
        return nullptr;
    };
    const auto textEditOf = [&](QQuickItem* bubble) -> QQuickItem* {
        for (QQuickItem* item : itemTree(bubble))
            if (item->inherits("QQuickTextEdit"))
                return item;
        return nullptr;
    };
    const auto rowData = [&](int row) { return w.model->rows()->row(row).data; };

    // A selection and a menu in a bubble near the top (the list keeps its current row, the first, alive).
    const int first = 2;
    QPointer<QQuickItem> reusedBubble = bubbleAt(first);
    ASSERT_NE(reusedBubble, nullptr);
    QQuickItem* firstText = textEditOf(reusedBubble);
    ASSERT_NE(firstText, nullptr);
    QMetaObject::invokeMethod(firstText, "selectAll");
    ASSERT_FALSE(firstText->property("selectedText").toString().isEmpty());
    w.click(reusedBubble, Qt::RightButton, QPointF(20, 10));
    ASSERT_NE(w.scene.find("segmentMenu-2"), nullptr);
    QTest::keyClick(w.scene.window(), Qt::Key_Escape);
    w.scene.settle(30);

    int checked = 0;
    bool menuChecked = false;
    const int rows = w.model->rows()->count();
    for (int step = 0; step < 200; ++step) {
        for (int row = 0; row < rows; ++row) {
            QQuickItem* bubble = bubbleAt(row);
            if (!bubble)
                continue;
            ++checked;
            const QVariantMap data = rowData(row);
            EXPECT_EQ(bubble->objectName(), "bubble-" + QString::number(row));
            QStringList texts;
            for (QQuickItem* item : itemTree(bubble))
                if (item->inherits("QQuickText") && item->isVisible())
                    texts << item->property("text").toString();
            EXPECT_EQ(texts, (QStringList{data.value("displayName").toString(), data.value("timeText").toString()})) << "row " << row;
            QQuickItem* text = textEditOf(bubble);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->property("text").toString(), data.value("text").toString()) << "row " << row;
            // The first row keeps its own selection; every other row shows none, not another row's.
            const QString selection = row == first ? text->property("text").toString() : QString();
            EXPECT_EQ(text->property("selectedText").toString().toStdString(), selection.toStdString()) << "row " << row;
            // That bubble, now showing another segment: its menu follows.
            if (bubble == reusedBubble && row != first && !menuChecked) {
                menuChecked = true;
                w.click(bubble, Qt::RightButton, QPointF(20, 10));
                QObject* menu = w.scene.find("segmentMenu-" + QString::number(row));
                ASSERT_NE(menu, nullptr);
                EXPECT_EQ(menu->property("segment").toMap().value("id"), data.value("id"));
                QTest::keyClick(w.scene.window(), Qt::Key_Escape);
                w.scene.settle(30);
            }
        }
        const double end = list->property("originY").toDouble() + list->property("contentHeight").toDouble() - list->height();
        const double y = list->property("contentY").toDouble();
        if (y >= end - 0.5)
            break;
        list->setProperty("contentY", std::min(end, y + 400));
        w.scene.grab();
    }
    EXPECT_GT(checked, rows) << "the list was not scrolled through";
    EXPECT_TRUE(menuChecked) << "no bubble was handed to another segment";
    EXPECT_NE(bubbleAt(rows - 1), nullptr) << "not scrolled to the end";
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The page's scroll state, read from the detail list.
struct PagePosition {
    double y = 0, top = 0, end = 0;
    static PagePosition of(QQuickItem* list)
    {
        PagePosition p;
        p.y = list->property("contentY").toDouble();
        p.top = list->property("originY").toDouble();
        p.end = p.top + std::max(0.0, list->property("contentHeight").toDouble() - list->height());
        return p;
    }
};

// Turns the mouse wheel over the window's centre, as a user scrolls; `notches` up when positive.
void turnWheel(QQuickWindow* window, int notches)
{
    const QPointF at(window->width() / 2.0, window->height() / 2.0);
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // A turn a second after the one before, as a hand turns it: the list takes its speed from the times.
    static ulong clock = 0;
    clock += 1000;
    event.setTimestamp(clock);
    QCoreApplication::sendEvent(window, &event);
}

TEST(MeetingDetailViewTest, ChoosingATabKeepsThePageWhereItIs)
{
    // The main window's height; the long transcript lets the chips be scrolled up to any place.
    DetailWindow w({UiFixtures::longMeeting(200)}, 0);
    ASSERT_TRUE(w.loaded);
    w.scene.window()->resize(980, 760);
    w.scene.settle(30);
    auto* list = w.item("detailList");
    ASSERT_NE(list, nullptr);
    for (const QString tab : {"tab-Sprecher", "tab-Highlights", "tab-Agent", "tab-Chat", "tab-Übersicht", "tab-Volltext"}) {
        SCOPED_TRACE(tab.toStdString());
        // Reading the full text, the chips a third down the window.
        w.model->setSelectedTab(1);
        w.scene.settle(30);
        QQuickItem* chip = w.item(tab);
        ASSERT_NE(chip, nullptr);
        list->setProperty("contentY", list->property("contentY").toDouble() + chip->mapToScene(QPointF(0, 0)).y() - 250);
        w.scene.settle(30);
        w.scene.grab();
        ASSERT_NEAR(chip->mapToScene(QPointF(0, 0)).y(), 250, 1) << "the page could not be scrolled to the chips";

        w.click(chip);
        EXPECT_EQ(w.model->tabTitles().at(w.model->selectedTab()), tab.mid(4));
        const double chipY = chip->mapToScene(QPointF(0, 0)).y();
        const double height = w.scene.window()->height();
        EXPECT_GE(chipY, 0);
        EXPECT_LE(chipY + chip->height(), height) << "the chips left the window";
        // The chips stay where they were, unless the chosen tab is too short for that: then the
        // page ends with its rows.
        const PagePosition page = PagePosition::of(list);
        EXPECT_TRUE(std::abs(chipY - 250) <= 1 || std::abs(page.y - page.end) <= 1)
            << "chips at " << chipY << ", page at " << page.y << " of " << page.top << "…" << page.end;
        QQuickItem* first = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
        ASSERT_NE(first, nullptr) << "the chosen tab's first row was not made";
        const double firstTop = first->mapToScene(QPointF(0, 0)).y();
        EXPECT_GT(firstTop, chipY);
        EXPECT_LT(firstTop + 20, height) << "the chosen tab's content is off-screen";
    }
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A recording whose live transcriber hears three numbered sentences in every chunk.
class LiveDetailWindow {
public:
    LiveDetailWindow() : app(UiFixtures::meetings(), std::string(), false, FixtureApp::withScriptedLiveTranscript(said))
    {
        const std::optional<Uuid> id = detailtest::startRecording(app, app.viewModel(), QStringLiteral("Live"));
        started = id.has_value();
        if (!started)
            return;
        loaded = loadDetail(scene, app, *id);
        scene.settle(80);
        list = qobject_cast<QQuickItem*>(scene.find("detailList"));
    }
    ~LiveDetailWindow()
    {
        if (app.viewModel().isRecording())
            app.viewModel().stopRecording();
    }

    // One more chunk of the microphone, and its sentences on the screen.
    bool hearChunk()
    {
        const bool heard = app.hearLiveChunk();
        scene.settle(60);
        scene.grab();
        scene.settle(20);
        return heard;
    }
    bool settleScrolling()
    {
        const bool still = QTest::qWaitFor([&] { return !list->property("moving").toBool(); }, 3000);
        scene.settle(60);
        scene.grab();
        return still;
    }

    std::shared_ptr<int> said = std::make_shared<int>(0);
    FixtureApp app;
    QmlScene scene;
    bool started = false;
    bool loaded = false;
    QQuickItem* list = nullptr;
};

TEST(MeetingDetailViewTest, TheLiveTranscriptFollowsItsNewestLineUntilTheUserScrollsAway)
{
    LiveDetailWindow w;
    ASSERT_TRUE(w.started);
    ASSERT_TRUE(w.loaded);
    ASSERT_NE(w.list, nullptr);
    for (int chunk = 0; chunk < 8; ++chunk)
        ASSERT_TRUE(w.hearChunk()) << "chunk " << chunk;
    PagePosition page = PagePosition::of(w.list);
    ASSERT_GT(page.end, page.top + 300) << "the live transcript does not fill the window";
    EXPECT_NEAR(page.y, page.end, 1) << "the newest line is out of view";

    // The user turns the wheel up to read an earlier line: the page stays there while lines come in.
    // The header grows upwards in the list's coordinates: what the user reads keeps its distance
    // from the top.
    turnWheel(w.scene.window(), 1);
    ASSERT_TRUE(w.settleScrolling());
    page = PagePosition::of(w.list);
    const double read = page.y - page.top;
    EXPECT_LT(page.y, page.end - 50) << "the wheel did not scroll";
    EXPECT_GT(read, 50) << "the wheel scrolled to the top";
    ASSERT_TRUE(w.hearChunk());
    ASSERT_TRUE(w.hearChunk());
    w.scene.settle(300);
    page = PagePosition::of(w.list);
    EXPECT_NEAR(page.y - page.top, read, 1) << "the page snapped away from where the user reads";

    // Back at the end, it follows again.
    for (int turn = 0; turn < 20 && PagePosition::of(w.list).y < PagePosition::of(w.list).end - 1; ++turn) {
        turnWheel(w.scene.window(), -5);
        ASSERT_TRUE(w.settleScrolling());
    }
    ASSERT_NEAR(PagePosition::of(w.list).y, PagePosition::of(w.list).end, 1);
    ASSERT_TRUE(w.hearChunk());
    page = PagePosition::of(w.list);
    EXPECT_NEAR(page.y, page.end, 1) << "the page stopped following the newest line";
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// Six seconds of the own voice as the meeting's microphone recording and `guests` as its system
// recording, written into `folder`.
void giveRecordings(Meeting& meeting, const std::filesystem::path& folder, const std::vector<float>& guests)
{
    const std::vector<float> own = testsupport::voice(150, 6);
    platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
    platform::WavWriter::writeFile(folder / "system.wav", guests.data(), guests.size(), 16000, 1);
    meeting.micAudioPath = (folder / "mic.wav").string();
    meeting.systemAudioPath = (folder / "system.wav").string();
}

// Whether a visible item under `root` (in the visual tree, where a repeater puts its rows) shows text
// that begins with `start`.
bool showsText(QQuickItem* root, const QString& start)
{
    if (!root || !root->isVisible())
        return false;
    if (root->property("text").toString().startsWith(start))
        return true;
    const QList<QQuickItem*> children = root->childItems();
    return std::any_of(children.begin(), children.end(), [&](QQuickItem* child) { return showsText(child, start); });
}

// Whether the item shows whole inside the window.
bool wholeInWindow(QQuickItem* item, QQuickWindow* window)
{
    if (!item || !item->isVisible())
        return false;
    const QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return shown.height() > 0 && QRectF(0, 0, window->width(), window->height()).contains(shown);
}

// After the stop, while the meeting's transcript is made, the live lines stay on the screen under the
// processing banner, without the "LIVE" mark, until the transcript takes their place.
TEST(MeetingDetailViewTest, TheLiveLinesStayOnScreenUntilTheTranscriptReplacesThem)
{
    auto released = std::make_shared<std::atomic<bool>>(false);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withHeldLiveTranscript(released));
    const auto release = qScopeGuard([&] { *released = true; });
    const std::optional<Uuid> started = detailtest::startRecording(app, app.viewModel(), QStringLiteral("Jour fixe"));
    ASSERT_TRUE(started) << "the recording did not start";
    const Uuid id = *started;
    QmlScene scene;
    ASSERT_TRUE(loadDetail(scene, app, id)) << scene.warnings().join('\n').toStdString();
    ASSERT_TRUE(detailtest::makeOneLiveLine(*app.viewModel().liveTranscriber())) << "no live line";
    scene.settle(60);
    const auto item = [&](const char* name) { return qobject_cast<QQuickItem*>(scene.find(QString::fromUtf8(name))); };
    ASSERT_TRUE(item("liveBadge") && item("liveBadge")->isVisible());

    // The stop button of the screens' own recorder ends it as this does.
    app.viewModel().stopRecording();
    scene.settle(60);
    scene.grab();
    ASSERT_TRUE(app.viewModel().isBusy(id));
    EXPECT_TRUE(wholeInWindow(item("processingBanner"), scene.window()));
    EXPECT_TRUE(item("liveTranscript")->isVisible()) << "the live lines went before the transcript came";
    EXPECT_FALSE(item("transcriptEmptyState")->isVisible());
    EXPECT_FALSE(item("liveBadge")->isVisible()) << "the recording has stopped";
    EXPECT_FALSE(item("liveNotice")->isVisible());
    EXPECT_TRUE(showsText(item("liveTranscript"), QStringLiteral("Zeile 1:")));

    *released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isBusy(id); }, 10000));
    scene.settle(60);
    EXPECT_FALSE(item("liveTranscript")->isVisible());
    EXPECT_EQ(scene.find("meetingDetailModel")->property("transcriptSlot").toString(), "panel");
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The main window's detail of a meeting that the tray panel recorded and now processes: on screen
// the processing, never "Audio da, aber kein Transkript" with its "Erneut transkribieren".
TEST(MeetingDetailViewTest, AMeetingTheTrayProcessesIsNotShownAsFailedInTheWindow)
{
    auto released = std::make_shared<std::atomic<bool>>(false);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withHeldLiveTranscript(released));
    const auto release = qScopeGuard([&] { *released = true; });
    const std::unique_ptr<MeetingListViewModel> tray = app.makeViewModel();
    const std::optional<Uuid> started = detailtest::startRecording(app, *tray, QStringLiteral("Aus der Leiste"));
    ASSERT_TRUE(started) << "the recording did not start";
    const Uuid id = *started;
    QmlScene scene;
    ASSERT_TRUE(loadDetail(scene, app, id)) << scene.warnings().join('\n').toStdString();
    ASSERT_TRUE(detailtest::makeOneLiveLine(*tray->liveTranscriber())) << "no live line";
    const auto item = [&](const char* name) { return qobject_cast<QQuickItem*>(scene.find(QString::fromUtf8(name))); };

    tray->stopRecording();
    scene.settle(60);
    scene.grab();
    ASSERT_TRUE(tray->isBusy(id));
    ASSERT_FALSE(app.viewModel().isBusy(id));
    EXPECT_FALSE(item("transcriptEmptyState")->isVisible()) << "shown as a failed transcription";
    EXPECT_FALSE(showsText(scene.window()->contentItem(), QStringLiteral("Audio da, aber kein Transkript")));
    EXPECT_TRUE(wholeInWindow(item("processingBanner"), scene.window()));
    EXPECT_EQ(scene.find("processingStage")->property("text").toString(), "Transkribiere…");

    *released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray->isBusy(id); }, 15000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !item("processingBanner")->isVisible(); }, 5000));
    scene.settle(60);
    EXPECT_FALSE(item("transcriptEmptyState")->isVisible());
    EXPECT_EQ(scene.find("meetingDetailModel")->property("transcriptSlot").toString(), "panel");
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The main window's detail pane at the window's first size (1200 x 760) and at its smallest (980 x 660).
struct Pane {
    int width;
    int height;
};
const Pane detailPanes[] = {{826, 760}, {606, 660}};

// "Erneut analysieren" shows that it runs: its arrow turns and the processing banner names the stage
// in sight of the button, until the analysis ends. The banner lies over the pane's foot: neither the
// button nor the summary moves when it comes or goes (in the page above the summary, it pushed the
// summary down from under the pointer).
TEST(MeetingDetailViewTest, ReanalysingTheSpeakersShowsWhileItRunsAndMovesNothingOnThePage)
{
    for (const Pane& pane : detailPanes) {
        SCOPED_TRACE(std::to_string(pane.width) + " x " + std::to_string(pane.height));
        QTemporaryDir audio;
        std::vector<float> guests;
        testsupport::addVoice(guests, 900, 0, 3);
        testsupport::addVoice(guests, 300, 3, 6);
        auto meetings = UiFixtures::meetings();
        Meeting& shown = meetings[1];
        giveRecordings(shown, audio.path().toStdString(), guests);
        auto released = std::make_shared<std::atomic<bool>>(false);
        DetailWindow w(meetings, 1, {}, FixtureApp::withScriptedSpeechAndSpeakerModels(released));
        const auto release = qScopeGuard([&] { *released = true; });
        ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
        w.scene.window()->resize(pane.width, pane.height);
        w.scene.settle(60);
        QQuickItem* pill = w.item("reanalyse");
        QQuickItem* summary = w.item("tldr");
        ASSERT_TRUE(pill && summary);
        EXPECT_FALSE(pill->property("running").toBool());
        EXPECT_FALSE(w.item("processingBanner")->isVisible());
        // The page as it stands once the meeting's files are read and its player is shown.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown() && w.model->playerShown(); }, 20000));
        w.scene.settle(60);
        w.scrollIntoView(pill);
        const QRectF pillWas = sceneRectOf(*pill);
        const QRectF summaryWas = sceneRectOf(*summary);

        w.click(pill);
        const Uuid id = shown.id;
        ASSERT_TRUE(w.app.viewModel().isBusy(id));
        EXPECT_TRUE(pill->property("running").toBool());
        EXPECT_TRUE(wholeInWindow(pill, w.scene.window()));
        EXPECT_TRUE(wholeInWindow(w.item("processingBanner"), w.scene.window()));
        EXPECT_EQ(w.scene.find("processingStage")->property("text").toString(), "Erkenne Sprecher neu…");
        EXPECT_TRUE(sceneRectOf(*pill) == pillWas) << "the button moved by " << sceneRectOf(*pill).top() - pillWas.top();
        EXPECT_TRUE(sceneRectOf(*summary) == summaryWas) << "the summary moved by " << sceneRectOf(*summary).top() - summaryWas.top();
        EXPECT_FALSE(sceneRectOf(*w.item("processingBanner")).intersects(pillWas)) << "the banner lies over the button";
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            w.scene.grab().save(folder + QStringLiteral("/reanalysing-%1.png").arg(pane.width));

        *released = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.item("processingBanner")->isVisible(); }, 5000));
        w.scene.settle(60);
        EXPECT_FALSE(pill->property("running").toBool());
        // The speakers found may be others, beside it in its row: it keeps its height on the page.
        EXPECT_EQ(sceneRectOf(*pill).top(), pillWas.top()) << "the button moved by " << sceneRectOf(*pill).top() - pillWas.top();
        EXPECT_TRUE(sceneRectOf(*summary) == summaryWas) << "the summary moved by " << sceneRectOf(*summary).top() - summaryWas.top();
        EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
    }
}

// "Erneut versuchen" on a meeting whose transcription failed, with the speaker models installed in
// their folder as a first use leaves them (no loader of the tests'): the guest gets a speaker.
TEST(MeetingDetailViewTest, ARetriedMeetingGetsItsSpeakersFromTheInstalledModels)
{
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    std::filesystem::create_directories(root / "speakers");
    for (const char* model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
        std::filesystem::copy(testsupport::testModelsDir() / "diarization" / model, root / "speakers" / model,
                              std::filesystem::copy_options::recursive);
    auto meetings = UiFixtures::meetings();
    Meeting& failed = meetings[2];
    giveRecordings(failed, root, testsupport::voice(900, 6));
    const auto installed = [root](AppServices::Options& options) {
        FixtureApp::withScriptedSpeechAndSpeakerModels()(options);
        options.diarization.modelLoader = {};
        options.diarization.modelsFolder = root / "speakers";
        // As the program has them; a complete folder is loaded as it is and never converted again.
        const auto unused = [](const std::filesystem::path&, const std::filesystem::path&, std::stop_token) {
            throw std::runtime_error("the installed models were converted again");
        };
        options.diarization.install.segmentation = unused;
        options.diarization.install.embedding = unused;
    };
    DetailWindow w(meetings, 2, {}, installed);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    w.click("errorBannerRetry");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(failed.id); }, 60000));
    w.scene.settle(60);

    const Meeting& done = w.meeting();
    EXPECT_EQ(done.status, MeetingStatus::completed);
    ASSERT_TRUE(done.transcript);
    std::set<std::string> speakers;
    for (const TranscriptSegment& s : done.transcript->segments)
        speakers.insert(std::string(toString(s.source)) + ": " + s.speakerLabel.value_or("-"));
    EXPECT_EQ(speakers, (std::set<std::string>{"microphone: You", "system: Speaker A"}));
    EXPECT_NE(w.item("speakerChip-Speaker A"), nullptr);
    EXPECT_TRUE(w.item("reanalyse")->isVisible());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// Both recorded files are there but neither can be read: the detail names them and offers no retry,
// in the banner or the empty state, since a new run could only fail the same way; and no player, with
// nothing to play. A file that is gone may come back, so with one of them gone it is named as gone
// beside the damaged one, and the retry is offered again.
TEST(MeetingDetailViewTest, AMeetingWhoseFilesCannotBeReadNamesThemAndOffersNoRetry)
{
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    auto meetings = UiFixtures::meetings();
    Meeting& failed = meetings[2];
    giveRecordings(failed, root, testsupport::voice(900, 2));
    testsupport::damageWav(root / "mic.wav", testsupport::WavDamage::emptied);
    testsupport::damageWav(root / "system.wav", testsupport::WavDamage::impossibleRate);
    const std::string note = "Aufnahme: Weder die Mikrofon-Spur (mic.wav ist leer) noch die System-Audio-Spur "
                             "(system.wav ist beschädigt) lässt sich lesen. Beide Dateien bleiben im Ordner „"
                             + root.string() + "“.";
    failed.errorMessage = note;
    DetailWindow w(meetings, 2);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    w.scene.settle(30);

    ASSERT_TRUE(w.item("errorBanner")->isVisible());
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(), note);
    EXPECT_FALSE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
    ASSERT_TRUE(w.item("transcriptEmptyState")->isVisible());
    EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Audio nicht lesbar");
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(),
              "mic.wav ist leer und system.wav ist beschädigt, daher gibt es nichts zu transkribieren.");
    EXPECT_FALSE(w.item("retranscribe")->isVisible());
    EXPECT_FALSE(w.item("playButton")->isVisible()) << "nothing of the meeting can be played";

    Meeting gone = w.meeting();
    gone.systemAudioPath = (root / "gone.wav").string();
    w.app.viewModel().updateMeeting(gone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    w.scene.settle(30);
    EXPECT_TRUE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
    EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Audio nicht lesbar");
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(),
              "mic.wav ist leer und gone.wav fehlt. Ist die fehlende Datei wieder da, lässt sich das Audio erneut "
              "transkribieren.");
    EXPECT_TRUE(w.item("retranscribe")->isVisible());
    EXPECT_FALSE(w.item("playButton")->isVisible());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A meeting whose file says it records while nothing records it (a run of the program ended during
// its recording) says so in place of its transcript, and that the recovery at the start takes it up:
// no empty pane under its header, no retry.
TEST(MeetingDetailViewTest, AStaleRecordingSaysItWasCutOffAndThatTheRecoveryTakesItUp)
{
    DetailWindow w(3);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    ASSERT_EQ(w.meeting().status, MeetingStatus::recording);
    ASSERT_FALSE(w.app.viewModel().recordings()->isBusy());
    w.scene.grab();
    QQuickItem* card = w.item("transcriptEmptyState");
    ASSERT_TRUE(card && card->isVisible()) << "an empty pane under the header";
    EXPECT_TRUE(wholeInWindow(card, w.scene.window()));
    EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Aufnahme unterbrochen");
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(),
              "Parlora wurde beendet, während diese Aufnahme lief. Beim Start übernimmt Parlora, was von ihr "
              "gespeichert ist, und verarbeitet es.");
    EXPECT_FALSE(w.item("retranscribe")->isVisible());
    EXPECT_FALSE(w.item("liveTranscript")->isVisible());
    // Its pill says the same, not "Aufnahme" in the red of a recording that runs.
    QObject* pill = w.scene.find("statusPill");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->property("text").toString(), "Aufnahme unterbrochen");
    EXPECT_EQ(pill->property("tone").toString(), "interrupted");
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A meeting the quit left transcribing, found at the next start with its microphone's file gone and
// the other one damaged: the detail names the gone one as gone beside the damaged one and offers the
// retry, since the gone file may come back; once it is back, the retry makes its transcript.
TEST(MeetingDetailViewTest, ARecoveredMeetingWithOneTrackGoneAndTheOtherDamagedOffersTheRetry)
{
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    auto meetings = UiFixtures::meetings();
    Meeting& left = meetings[2];
    left.status = MeetingStatus::transcribing;
    left.transcript.reset();
    left.errorMessage.reset();
    giveRecordings(left, root, testsupport::voice(900, 2));
    const std::filesystem::path away = root / "away.wav";
    std::filesystem::rename(root / "mic.wav", away);
    testsupport::damageWav(root / "system.wav", testsupport::WavDamage::cutInsideHeader);
    DetailWindow w(meetings, 2, {}, FixtureApp::withScriptedSpeechAndSpeakerModels());
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    const Uuid id = left.id;

    EXPECT_GE(w.app.viewModel().resumeInterruptedMeetings(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::failed; },
                                20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    w.scene.settle(30);
    EXPECT_EQ(w.meeting().micAudioPath, (root / "mic.wav").string()) << "the gone track keeps its path";
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(),
              "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die System-Audio-Spur (system.wav ist beschädigt) "
              "lässt sich lesen. Die Datei bleibt im Ordner „"
                  + root.string() + "“.");
    EXPECT_TRUE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
    EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Audio nicht lesbar");
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(),
              "mic.wav fehlt und system.wav ist beschädigt. Ist die fehlende Datei wieder da, lässt sich das Audio "
              "erneut transkribieren.");
    EXPECT_TRUE(w.item("retranscribe")->isVisible());
    EXPECT_FALSE(w.item("playButton")->isVisible());

    std::filesystem::rename(away, root / "mic.wav");
    w.click("retranscribe");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::completed; },
                                30000));
    // The step that ended read the files anew: the one come back plays.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->playerShown(); }, 10000));
    w.scene.settle(30);
    ASSERT_TRUE(w.meeting().transcript);
    EXPECT_FALSE(w.meeting().transcript->segments.empty());
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(),
              "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). Verarbeitet wurde die "
              "Mikrofon-Spur.");
    EXPECT_TRUE(w.item("playButton")->isVisible());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A meeting the quit left transcribing whose two recorded files are whole, but which the system does
// not let be read (no access, an input/output error, folders in their places): the detail names each
// as not readable, with the system's reason, and offers the retry; once the fault goes, the retry
// makes the transcript.
TEST(MeetingDetailViewTest, FilesTheSystemRefusesAreNamedNotReadableAndTheRetryTranscribesThemOnceTheyRead)
{
    // Root reads any file whatever its mode: the refusals come from a FUSE folder.
    testsupport::FuseHangingFolder refusing(testsupport::toolPath("hung_folder"));
    if (!refusing.available())
        SKIP_UNLESS_CI(refusing.reason());
    using Look = testsupport::FuseHangingFolder::Look;
    const struct Case {
        const char* name;
        std::optional<Look> look; // none: a folder in each file's place
        int error;
        std::string reason;
    } cases[] = {
        {"no access on opening", Look::open, EACCES, "Zugriff verweigert"},
        {"an input/output error on reading", Look::read, EIO, "Ein-/Ausgabefehler"},
        {"folders in their places", std::nullopt, 0, "ein Ordner statt einer Datei"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto meetings = UiFixtures::meetings();
        Meeting& left = meetings[2];
        left.status = MeetingStatus::transcribing;
        left.transcript.reset();
        left.errorMessage.reset();
        const std::filesystem::path files = refusing.source() / left.id.uuidString();
        const std::filesystem::path shown = refusing.folder() / left.id.uuidString();
        std::filesystem::create_directories(files);
        giveRecordings(left, files, testsupport::voice(900, 2));
        left.micAudioPath = (shown / "mic.wav").string();
        left.systemAudioPath = (shown / "system.wav").string();
        for (const std::string name : {"mic.wav", "system.wav"}) {
            if (c.look) {
                refusing.fail(*c.look, files / name, c.error);
            } else {
                std::filesystem::rename(files / name, files / (name + ".away"));
                std::filesystem::create_directory(files / name);
            }
        }
        DetailWindow w(meetings, 2, {}, FixtureApp::withScriptedSpeechAndSpeakerModels());
        ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
        const Uuid id = left.id;

        EXPECT_GE(w.app.viewModel().resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::failed; }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
        w.scene.settle(30);
        EXPECT_EQ(w.meeting().micAudioPath, left.micAudioPath) << "the refused track keeps its path";
        EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(),
                  "Aufnahme: Weder die Mikrofon-Spur (mic.wav: " + c.reason + ") noch die System-Audio-Spur (system.wav: "
                      + c.reason + ") lässt sich lesen. Beide Dateien bleiben im Ordner „" + shown.string() + "“.");
        EXPECT_TRUE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
        EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Audio nicht lesbar");
        EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString().toStdString(),
                  "mic.wav ist nicht lesbar (" + c.reason + ") und system.wav ist nicht lesbar (" + c.reason
                      + "). Sind mic.wav und system.wav wieder lesbar, lässt sich das Audio erneut transkribieren.");
        EXPECT_TRUE(w.item("retranscribe")->isVisible());
        EXPECT_FALSE(w.item("playButton")->isVisible());

        if (c.look) {
            refusing.heal();
        } else {
            for (const std::string name : {"mic.wav", "system.wav"}) {
                std::filesystem::remove(files / name);
                std::filesystem::rename(files / (name + ".away"), files / name);
            }
        }
        w.click("retranscribe");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::completed; }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->playerShown(); }, 10000));
        w.scene.settle(30);
        ASSERT_TRUE(w.meeting().transcript);
        EXPECT_EQ(w.meeting().transcript->segments.size(), 2u) << "one sentence of each track";
        EXPECT_FALSE(w.meeting().errorMessage.has_value()) << w.meeting().errorMessage.value_or("");
        EXPECT_FALSE(w.item("errorBanner")->isVisible());
        EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
    }
}

// A recording whose two tracks the system refuses at the stop (no access): the detail keeps the live
// line, names both tracks with the system's reason and offers the retry, with no player; once the
// tracks read, the banner's retry completes the meeting, the player shows, and the note goes from the
// screen and from the meeting's file.
TEST(MeetingDetailViewTest, TracksRefusedAtTheStopAreNamedWithTheRetryAndTheRetryClearsTheNoteOnceTheyRead)
{
    // Root reads any file whatever its mode: the refusals come from a FUSE folder, writable (with
    // syncs that take no time) so that the tracks can be recorded into it.
    testsupport::FuseHangingFolder refusing(testsupport::toolPath("hung_folder"), std::chrono::milliseconds(0));
    if (!refusing.available())
        SKIP_UNLESS_CI(refusing.reason());
    QTemporaryDir data;
    const std::filesystem::path support = data.path().toStdString();
    std::filesystem::create_directories(support / "Parlora");
    std::filesystem::create_directory_symlink(refusing.folder(), support / "Parlora" / "Audio");
    const auto live = FixtureApp::withHeldLiveTranscript(std::make_shared<std::atomic<bool>>(true));
    FixtureApp app(UiFixtures::meetings(), std::string(), false, [&](AppServices::Options& o) {
        o.applicationSupport = support;
        live(o);
    });
    const std::optional<Uuid> started = detailtest::startRecording(app, app.viewModel(), QStringLiteral("Jour fixe"));
    ASSERT_TRUE(started) << "the recording did not start";
    const Uuid id = *started;
    QmlScene scene;
    ASSERT_TRUE(loadDetail(scene, app, id)) << scene.warnings().join('\n').toStdString();
    const auto item = [&](const char* name) { return qobject_cast<QQuickItem*>(scene.find(QString::fromUtf8(name))); };
    const auto click = [&](QQuickItem* target) {
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        scene.settle(60);
    };
    auto* model = qobject_cast<MeetingDetailModel*>(scene.find("meetingDetailModel"));
    ASSERT_NE(model, nullptr);
    const auto meeting = [&] { return *app.viewModel().findMeeting(id); };
    ASSERT_TRUE(detailtest::makeOneLiveLine(*app.viewModel().liveTranscriber())) << "no live line";
    for (const char* name : {"mic.wav", "system.wav"})
        refusing.fail(testsupport::FuseHangingFolder::Look::open, refusing.source() / id.uuidString() / name, EACCES);

    app.viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !app.viewModel().isBusy(id)
                   && (meeting().status == MeetingStatus::completed || meeting().status == MeetingStatus::failed);
        },
        20000))
        << toString(meeting().status);
    ASSERT_EQ(meeting().status, MeetingStatus::failed) << "done, with nothing left to retry";
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->filesKnown(); }, 10000));
    scene.settle(30);
    const std::string folder = app.services().storage().audioDirectoryPath(id).string();
    EXPECT_EQ(item("errorBanner")->property("message").toString().toStdString(),
              "Aufnahme: Weder die Mikrofon-Spur (mic.wav: Zugriff verweigert) noch die System-Audio-Spur (system.wav: "
              "Zugriff verweigert) lässt sich lesen. Beide Dateien bleiben im Ordner „"
                  + folder + "“.");
    EXPECT_TRUE(scene.find("errorBanner")->findChild<QQuickItem*>("errorBannerRetry")->isVisible());
    EXPECT_FALSE(item("playButton")->isVisible());
    click(item("tab-Volltext"));
    EXPECT_TRUE(showsText(item("detailList"), QStringLiteral("Zeile 1:"))) << "the live line went";

    refusing.heal();
    click(scene.find("errorBanner")->findChild<QQuickItem*>("errorBannerRetry"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !app.viewModel().isBusy(id) && meeting().status == MeetingStatus::completed; }, 30000))
        << toString(meeting().status);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->playerShown(); }, 10000));
    scene.settle(30);
    EXPECT_FALSE(item("errorBanner")->isVisible());
    EXPECT_TRUE(item("playButton")->isVisible());
    EXPECT_TRUE(showsText(item("detailList"), QStringLiteral("Zeile 1:")));
    ASSERT_TRUE(app.services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    const std::optional<Meeting> stored =
        MeetingJson::tryDecode(testsupport::readFile(app.services().storage().meetingFile(id)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::completed);
    EXPECT_FALSE(stored->errorMessage) << *stored->errorMessage;
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// A meeting the quit left transcribing from one kept live line (0.5–2.0 s of a 20-s microphone
// track), whose record of what that line covers cannot be looked at: however the look fails, the
// whole recording is transcribed from its file, and the single line never stands for the transcript.
TEST(MeetingDetailViewTest, AMeetingLeftTranscribingWhoseCoverageCannotBeLookedAtIsTranscribedFromItsFile)
{
    testsupport::FuseHangingFolder failing(testsupport::toolPath("hung_folder"));
    if (!failing.available())
        SKIP_UNLESS_CI(failing.reason());
    using Look = testsupport::FuseHangingFolder::Look;
    const struct Case {
        const char* name;
        std::optional<Look> look; // none: the record is no JSON
        int error;
    } cases[] = {
        {"an input/output error on its attributes", Look::stat, EIO},
        {"no access to its attributes", Look::stat, EACCES},
        {"no access on opening", Look::open, EACCES},
        {"an input/output error on reading", Look::read, EIO},
        {"no JSON", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir data;
        const std::filesystem::path support = data.path().toStdString();
        Meeting left = Meeting::startingNow("Beim Beenden transkribiert", UiFixtures::now() - std::chrono::minutes(30));
        left.status = MeetingStatus::transcribing;
        const std::string folderName = left.id.uuidString();
        const std::filesystem::path files = failing.source() / folderName;
        std::filesystem::create_directories(files);
        const std::vector<float> said = testsupport::voice(150, 20);
        platform::WavWriter::writeFile(files / "mic.wav", said.data(), said.size(), 16000, 1);
        TranscriptCoverage covered;
        covered.add(AudioSource::microphone, 0.5, 2.0);
        testsupport::writeFile(files / "live-coverage.json", c.look ? covered.toJson() : std::string("kein JSON"));
        if (c.look)
            failing.fail(*c.look, files / "live-coverage.json", c.error);
        // The meeting's audio folder is the FUSE folder's, where its record lies.
        const std::filesystem::path audio = support / "Parlora" / "Audio";
        std::filesystem::create_directories(audio);
        std::filesystem::create_directory_symlink(failing.folder() / folderName, audio / folderName);
        left.micAudioPath = (audio / folderName / "mic.wav").string();
        TranscriptSegment line;
        line.id = Uuid::random();
        line.text = "Hallo zusammen";
        line.startTime = 0.5;
        line.endTime = 2.0;
        left.transcript = Transcript{{line}, "de"};
        DetailWindow w({left}, 0, {}, [&](AppServices::Options& o) {
            FixtureApp::withScriptedSpeechAndSpeakerModels()(o);
            o.applicationSupport = support;
        });
        ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();

        EXPECT_EQ(w.app.viewModel().resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !w.app.viewModel().isBusy(left.id)
                       && (w.meeting().status == MeetingStatus::completed || w.meeting().status == MeetingStatus::failed);
            },
            30000));
        w.scene.settle(30);
        const Meeting& done = w.meeting();
        EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
        ASSERT_TRUE(done.transcript);
        std::vector<std::string> heard;
        for (const TranscriptSegment& segment : done.transcript->segments)
            heard.push_back(segment.text);
        EXPECT_EQ(heard, std::vector<std::string>{"Dann fangen wir an."}) << "the file's transcript, not the kept line";
        w.click("tab-Volltext");
        EXPECT_TRUE(showsText(w.item("detailList"), QStringLiteral("Dann fangen wir an.")));
        EXPECT_FALSE(showsText(w.item("detailList"), QStringLiteral("Hallo zusammen")));
        failing.heal();
        EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
    }
}

// The program's track probe, each look held in `gate` while it holds.
std::function<void(AppServices::Options&)> probingThrough(std::shared_ptr<testsupport::GatedFolder> gate)
{
    return [gate](AppServices::Options& o) {
        o.trackProbe = testsupport::gatedProbe(gate, &AudioCaptureService::inspectRecording);
    };
}

// While the detail reads a damaged meeting's files, and after it has read them, no player bar shows:
// nothing is known to play until a readable file is found, and none is. Sampled at every drawn frame
// and every change of the bar's visibility, with the look at the files held in the track probe.
TEST(MeetingDetailViewTest, ADamagedMeetingsDetailShowsNoPlayerBarAtAnyTime)
{
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    auto meetings = UiFixtures::meetings();
    Meeting& failed = meetings[2];
    giveRecordings(failed, root, testsupport::voice(900, 2));
    testsupport::damageWav(root / "mic.wav", testsupport::WavDamage::emptied);
    testsupport::damageWav(root / "system.wav", testsupport::WavDamage::cutInsideHeader);
    auto gate = std::make_shared<testsupport::GatedFolder>(root);
    gate->hold();
    const auto letGo = qScopeGuard([&] { gate->letGo(); });
    DetailWindow w(meetings, 2, {}, probingThrough(gate));
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    QQuickItem* card = w.item("playerCard");
    ASSERT_NE(card, nullptr);
    int frames = 0;
    int shown = 0;
    auto sample = [&] {
        if (card->isVisible() || w.item("playButton")->isVisible())
            ++shown;
    };
    QObject::connect(w.scene.window(), &QQuickWindow::frameSwapped, card, [&] {
        ++frames;
        sample();
    });
    QObject::connect(card, &QQuickItem::visibleChanged, card, sample);
    sample();

    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->held() > 0; }, 10000)) << "the files were never looked at";
    for (int i = 0; i < 5; ++i) {
        w.scene.grab();
        sample();
        w.scene.settle(20);
    }
    EXPECT_FALSE(w.model->filesKnown()) << "the look was held";
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(), "Die Audiodateien werden gelesen…");
    EXPECT_EQ(shown, 0) << "a player bar showed while the files were read";

    gate->letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    for (int i = 0; i < 5; ++i) {
        w.scene.grab();
        sample();
        w.scene.settle(20);
    }
    EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Audio nicht lesbar");
    EXPECT_GT(frames, 0) << "no frame was drawn";
    EXPECT_EQ(shown, 0) << "a player bar showed for files none of which can be read";
    EXPECT_FALSE(w.model->playerShown());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A completed meeting whose tracks were removed by hand: once its files were looked at, the header
// says that the audio is gone, where the player bar would be, and nothing else moves.
TEST(MeetingDetailViewTest, AMeetingWhoseTracksAreGoneSaysSoUnderItsHeader)
{
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    auto meetings = UiFixtures::meetings();
    Meeting& completed = meetings[1];
    completed.micAudioPath = (root / "mic.wav").string();
    completed.systemAudioPath = (root / "system.wav").string();
    DetailWindow w(meetings, 1);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    w.scene.settle(30);
    QQuickItem* notice = w.item("missingAudio");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->property("text").toString(),
              "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die System-Audio-Spur (system.wav fehlt) lässt sich "
              "lesen.");
    EXPECT_FALSE(w.item("playerCard")->isVisible());
    EXPECT_GT(notice->height(), 0);
    w.scene.grab(); // a drawn frame, whose layout warns where it is wrong
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A readable meeting's player bar comes once its files are known to play, not before.
TEST(MeetingDetailViewTest, AReadableMeetingsPlayerBarComesOnceItsFilesAreRead)
{
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    auto meetings = UiFixtures::meetings();
    giveRecordings(meetings[1], root, testsupport::voice(900, 3));
    auto gate = std::make_shared<testsupport::GatedFolder>(root);
    gate->hold();
    const auto letGo = qScopeGuard([&] { gate->letGo(); });
    DetailWindow w(meetings, 1, {}, probingThrough(gate));
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->held() > 0; }, 10000)) << "the files were never looked at";
    w.scene.grab();
    EXPECT_FALSE(w.item("playerCard")->isVisible()) << "a player for files not read yet";

    gate->letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    w.scene.settle(30);
    w.scene.grab();
    EXPECT_TRUE(w.item("playerCard")->isVisible());
    EXPECT_TRUE(w.item("playButton")->isVisible());
    EXPECT_EQ(w.model->playerDurationText(), "00:06");
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The length the meeting list's rows show for the window's meeting.
QStringList listRowDurations(DetailWindow& w)
{
    MeetingListRows rows;
    rows.setViewModel(&w.app.viewModel());
    rows.setServicesObject(&w.app.screen());
    QStringList shown;
    for (int r = 0; r < rows.rowCount(); ++r)
        if (rows.data(rows.index(r), MeetingListRows::MeetingIdRole).toString() == w.id)
            shown << rows.data(rows.index(r), MeetingListRows::DurationTextRole).toString();
    return shown;
}

// A recording that a kill cut off, found at the next start with its microphone's file gone and the
// other one cut to 20 bytes: the detail names the gone track as gone beside the damaged one and offers
// the retry, since the gone file may come back; once it is back, the retry makes the transcript and
// the player shows.
TEST(MeetingDetailViewTest, AKilledRecordingWithOneTrackGoneAndTheOtherDamagedOffersTheRetryAndPlaysOnceItIsBack)
{
    QTemporaryDir data;
    const std::filesystem::path support = data.path().toStdString();
    const auto onData = [support](AppServices::Options& o) { o.applicationSupport = support; };
    Uuid id;
    std::string leftFile; // the meeting file as the running recording wrote it
    {
        FixtureApp recorder({}, std::string(), false, onData);
        const std::optional<Uuid> started = detailtest::startRecording(recorder, recorder.viewModel(), QStringLiteral("Abgebrochen"));
        ASSERT_TRUE(started);
        id = *started;
        ASSERT_TRUE(recorder.services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        leftFile = testsupport::readFile(recorder.services().storage().meetingFile(id));
    } // the program ends without a stop, as a kill ends it
    const std::filesystem::path meetingFile = support / "Parlora" / "Meetings" / (id.uuidString() + ".json");
    testsupport::writeFile(meetingFile, leftFile);
    const std::filesystem::path folder = support / "Parlora" / "Audio" / id.uuidString();
    std::filesystem::remove(folder / "mic.wav");
    std::filesystem::resize_file(folder / "system.wav", 20);
    const std::optional<Meeting> left = MeetingJson::tryDecode(leftFile);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->status, MeetingStatus::recording);

    const auto scripted = FixtureApp::withScriptedSpeechAndSpeakerModels();
    DetailWindow w({*left}, 0, {}, [&](AppServices::Options& o) {
        onData(o);
        scripted(o);
    });
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    EXPECT_EQ(w.app.viewModel().resumeInterruptedMeetings(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::failed; },
                                20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    w.scene.settle(30);
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(),
              "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die System-Audio-Spur (system.wav ist beschädigt) "
              "lässt sich lesen. Die Datei bleibt im Ordner „"
                  + folder.string() + "“.");
    EXPECT_TRUE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(),
              "mic.wav fehlt und system.wav ist beschädigt. Ist die fehlende Datei wieder da, lässt sich das Audio "
              "erneut transkribieren.");
    EXPECT_TRUE(w.item("retranscribe")->isVisible());
    EXPECT_FALSE(w.item("playButton")->isVisible());

    // The microphone's recording is put back.
    const std::vector<float> said = testsupport::voice(150, 6);
    platform::WavWriter::writeFile(folder / "mic.wav", said.data(), said.size(), 16000, 1);
    w.click(w.inside("errorBanner", "errorBannerRetry"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::completed; },
                                30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->playerShown(); }, 10000));
    w.scene.settle(30);
    ASSERT_TRUE(w.meeting().transcript);
    EXPECT_FALSE(w.meeting().transcript->segments.empty());
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(),
              "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). Verarbeitet wurde die "
              "Mikrofon-Spur.");
    EXPECT_TRUE(w.item("playButton")->isVisible());
    EXPECT_EQ(w.model->playerDurationText(), "00:06");
    // The meeting stores the length its files hold: the list's row shows the header's.
    EXPECT_EQ(w.item("metaDuration")->property("text").toString(), QStringLiteral("0:06"));
    EXPECT_EQ(listRowDurations(w), QStringList{QStringLiteral("0:06")});
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// A meeting stored with another length than its tracks hold (5 s, read from a header that lagged
// behind 20 s of audio before every frame was read) shows one length: once the detail has read the
// tracks, the list's row shows the header's, which the meeting now stores.
TEST(MeetingDetailViewTest, TheListRowAndTheHeaderShowTheLengthTheTracksHold)
{
    QTemporaryDir tracks;
    const std::filesystem::path folder = tracks.path().toStdString();
    auto meetings = UiFixtures::meetings();
    Meeting& shown = meetings[1];
    const std::vector<float> silence(16000 * 20, 0.0f);
    platform::WavWriter::writeFile(folder / "mic.wav", silence.data(), 16000 * 20, 16000, 1);
    platform::WavWriter::writeFile(folder / "system.wav", silence.data(), 16000 * 19, 16000, 1);
    shown.micAudioPath = (folder / "mic.wav").string();
    shown.systemAudioPath = (folder / "system.wav").string();
    shown.duration = 5;
    DetailWindow w(meetings, 1);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown() && w.model->playerShown(); }, 10000));
    w.scene.settle(30);
    EXPECT_EQ(w.item("metaDuration")->property("text").toString(), QStringLiteral("0:20"));
    EXPECT_EQ(w.model->playerDurationText(), "00:20");
    EXPECT_EQ(listRowDurations(w), QStringList{QStringLiteral("0:20")});
    EXPECT_DOUBLE_EQ(w.meeting().duration, 20.0);
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The detail of a failed meeting whose two recordings (both damaged) lie in a folder that stops
// answering, beside a completed meeting whose recordings lie elsewhere. `filesAt`: where the failed
// meeting's files are written (the folder itself, or what a mount shows there).
void opensWhileItsFolderHangs(testsupport::HangingFolder& hanging, const std::filesystem::path& filesAt,
                              const std::function<void(AppServices::Options&)>& adjust)
{
    QTemporaryDir elsewhere;
    auto meetings = UiFixtures::meetings();
    Meeting& failed = meetings[2];
    giveRecordings(failed, filesAt, testsupport::voice(900, 2));
    testsupport::damageWav(filesAt / "mic.wav", testsupport::WavDamage::emptied);
    testsupport::damageWav(filesAt / "system.wav", testsupport::WavDamage::impossibleRate);
    failed.micAudioPath = (hanging.folder() / "mic.wav").string();
    failed.systemAudioPath = (hanging.folder() / "system.wav").string();
    const std::string note = "Transkription: Das Sprachmodell konnte nicht geladen werden.";
    failed.errorMessage = note;
    Meeting& readable = meetings[1];
    giveRecordings(readable, elsewhere.path().toStdString(), testsupport::voice(900, 3));
    const QString failedID = QString::fromStdString(failed.id.uuidString());
    const QString readableID = QString::fromStdString(readable.id.uuidString());

    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging);
    DetailWindow w(meetings, 2, {}, adjust);
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    auto choose = [&](const QString& id) {
        w.scene.window()->setProperty("meetingID", id);
        w.scene.settle(20);
    };

    // The look at the files waits in the folder, and the window goes on answering meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hanging.held() > 0 || watchdog.fired(); }, 20000));
    bool answered = false;
    QTimer::singleShot(0, w.scene.window(), [&] { answered = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 20000));
    ASSERT_FALSE(watchdog.fired()) << "the window waited for the folder";
    // What the meeting stores shows at once; nothing is said of its files yet.
    EXPECT_FALSE(w.model->filesKnown());
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(), note);
    EXPECT_FALSE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(), "Die Audiodateien werden gelesen…");
    EXPECT_FALSE(w.item("retranscribe")->isVisible());

    // Another meeting meanwhile is learnt about as usual; back again, the look still under way is
    // waited for rather than joined by a second one.
    choose(readableID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    EXPECT_EQ(w.model->playerDurationText(), "00:06");
    const int held = hanging.held();
    choose(failedID);
    EXPECT_FALSE(w.model->filesKnown());
    w.scene.settle(50);
    EXPECT_EQ(hanging.held(), held);

    // The folder answers: the detail says what it learnt.
    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 20000));
    w.scene.settle(30);
    EXPECT_EQ(w.scene.find("emptyStateTitle")->property("text").toString(), "Audio nicht lesbar");
    EXPECT_EQ(w.scene.find("emptyStateText")->property("text").toString(),
              "mic.wav ist leer und system.wav ist beschädigt, daher gibt es nichts zu transkribieren.");
    EXPECT_FALSE(w.item("retranscribe")->isVisible());
    EXPECT_FALSE(w.item("playButton")->isVisible());

    // What a look learns after its meeting was left is dropped.
    choose(readableID);
    hanging.hold();
    choose(failedID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hanging.held() > held || watchdog.fired(); }, 20000));
    choose(readableID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->filesKnown(); }, 10000));
    hanging.letGo();
    w.app.services().fileLooks().waitForDone();
    w.scene.settle(30);
    EXPECT_EQ(w.model->title().toStdString(), readable.title);
    EXPECT_EQ(w.model->playerDurationText(), "00:06");
    EXPECT_TRUE(w.item("playButton")->isVisible());
    EXPECT_TRUE(w.model->unreadableAudio().isEmpty());
    EXPECT_FALSE(watchdog.fired());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// Through the program's track probe, held in the test.
TEST(MeetingDetailViewTest, TheWindowAnswersWhileTheFolderOfTheChosenMeetingHangs)
{
    QTemporaryDir folder;
    const std::filesystem::path files = folder.path().toStdString();
    auto gate = std::make_shared<testsupport::GatedFolder>(files);
    opensWhileItsFolderHangs(*gate, files, probingThrough(gate));
}

// Through the kernel: a FUSE folder whose reads wait as a stalled share's do.
TEST(MeetingDetailViewTest, TheWindowAnswersWhileTheFuseFolderOfTheChosenMeetingHangs)
{
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"));
    if (!hanging.available())
        SKIP_UNLESS_CI(hanging.reason());
    else
        opensWhileItsFolderHangs(hanging, hanging.source(), {});
}

// A meeting whose system track cannot be read says so; a summary that fails later is shown beside that
// note, and the banner's retry still makes the summary, after which the note alone stays.
TEST(MeetingDetailViewTest, ATracksNoteStaysBesideAFailedSummaryWhoseRetryStillWorks)
{
    testsupport::FakeOllamaScript script;
    script.models = {};
    testsupport::FakeOllamaServer server(script);
    ASSERT_GT(server.start(), 0) << "no free port on 127.0.0.1";
    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    auto meetings = UiFixtures::meetings();
    Meeting& shown = meetings[1];
    shown.summary.reset();
    giveRecordings(shown, root, testsupport::voice(900, 2));
    testsupport::damageWav(root / "system.wav", testsupport::WavDamage::cutInsideHeader);
    const std::string note = "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). "
                             "Verarbeitet wurde die Mikrofon-Spur.";
    shown.errorMessage = note;
    DetailWindow w(meetings, 1, server.baseUrl());
    ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
    const Uuid id = shown.id;
    EXPECT_FALSE(w.inside("errorBanner", "errorBannerRetry")->isVisible()) << "a completed meeting's note is no failure";

    w.click("generateSummary");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::failed; }, 10000));
    w.scene.settle(60);
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(),
              note + "\nZusammenfassung: Kein Ollama-Modell installiert. Lade z.B. 'llama3.2:3b' in den Einstellungen.");
    ASSERT_TRUE(w.inside("errorBanner", "errorBannerRetry")->isVisible());

    testsupport::FakeOllamaScript installed;
    installed.tokens = {R"({"tldr":"Budget steht","keyPoints":["Budget"],"actionItems":[],"decisions":[]})"};
    server.setScript(installed);
    w.click(w.inside("errorBanner", "errorBannerRetry"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isBusy(id) && w.meeting().status == MeetingStatus::completed; }, 10000));
    w.scene.settle(60);
    EXPECT_TRUE(w.meeting().summary);
    EXPECT_EQ(w.item("errorBanner")->property("message").toString().toStdString(), note);
    EXPECT_FALSE(w.inside("errorBanner", "errorBannerRetry")->isVisible());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

TEST(MeetingDetailViewTest, AddingAnAgentQuestion)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    w.click("tab-Agent");
    auto* field = w.item("questionField");
    ASSERT_NE(field, nullptr);
    w.click(field);
    w.scene.type(QStringLiteral("  Wer zahlt?  "));
    QTest::keyClick(w.scene.window(), Qt::Key_Return);
    w.scene.settle(60);
    ASSERT_EQ(w.meeting().agentQuestions.size(), 1u);
    EXPECT_EQ(w.meeting().agentQuestions[0].text, "Wer zahlt?");
    EXPECT_EQ(field->property("text").toString(), "");
    EXPECT_NE(w.item("question-Wer zahlt?"), nullptr);
    // Return on a blank draft adds nothing and keeps it.
    w.scene.type(QStringLiteral("   "));
    QTest::keyClick(w.scene.window(), Qt::Key_Return);
    EXPECT_EQ(w.meeting().agentQuestions.size(), 1u);
    EXPECT_EQ(field->property("text").toString(), "   ");
}

TEST(MeetingDetailViewTest, AChatAnswerStreamsIntoItsBubble)
{
    testsupport::FakeOllamaScript script;
    script.tokens = {"Anna ", "schreibt ", "die Notes."};
    script.tokenDelayMs = 120;
    testsupport::FakeOllamaServer server(script);
    ASSERT_GT(server.start(), 0) << "no free port on 127.0.0.1";
    DetailWindow w(1, server.baseUrl());
    ASSERT_TRUE(w.loaded);
    w.click("tab-Chat");
    auto* field = w.item("chatField");
    ASSERT_NE(field, nullptr);
    w.click(field);
    w.scene.type(QStringLiteral("Wer schreibt?"));
    QTest::keyClick(w.scene.window(), Qt::Key_Return);
    EXPECT_EQ(field->property("text").toString(), "");
    EXPECT_TRUE(w.model->showStreamingBubble());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->streamingText().startsWith("Anna"); }, 5000));
    EXPECT_FALSE(w.model->chatSendEnabled(QStringLiteral("Noch was?"))) << "one answer at a time";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.model->chatThinking(); }, 10000));
    const auto& chat = w.meeting().chatMessages;
    ASSERT_EQ(chat.size(), 4u);
    EXPECT_EQ(chat[2].text, "Wer schreibt?");
    EXPECT_EQ(chat[3].role, ChatMessage::Role::assistant);
    EXPECT_EQ(chat[3].text, "Anna schreibt die Notes.");
    EXPECT_FALSE(w.model->showStreamingBubble());
}

// Counts the drawn frames, and those that showed any of `items` not whole inside the window.
class FramesShowing {
public:
    FramesShowing(QQuickWindow* window, std::vector<QQuickItem*> items)
    {
        connection_ = QObject::connect(window, &QQuickWindow::frameSwapped, window, [this, window, items] {
            ++frames;
            if (std::any_of(items.begin(), items.end(), [&](QQuickItem* item) { return !wholeInWindow(item, window); }))
                ++outside;
        });
    }
    ~FramesShowing() { QObject::disconnect(connection_); }
    int frames = 0;
    int outside = 0;

private:
    QMetaObject::Connection connection_;
};

// Opens the named tab, scrolls to its field as a person does and clicks into it; the field, or null
// when it could not be reached.
QQuickItem* openTabAtItsField(DetailWindow& w, const char* tab, const char* name)
{
    w.click(tab);
    QQuickItem* field = w.item(name);
    if (!field || !QTest::qWaitFor([&] {
            w.scrollIntoView(field);
            return wholeInWindow(field, w.scene.window());
        }, 5000))
        return nullptr;
    w.click(field);
    return field->hasActiveFocus() ? field : nullptr;
}

// The question row lies below the conversation, which grows with every message: at the main window's
// first size and at its smallest, the row stays inside the window at every drawn frame while three
// questions are asked and answered, and when the window is made smaller afterwards.
TEST(MeetingDetailViewTest, TheChatsQuestionRowStaysInTheWindowAsTheAnswersCome)
{
    testsupport::FakeOllamaScript script;
    script.tokens = {"Anna übernimmt die Release-Notes ", "und schickt sie bis Freitag an alle im Team; ",
                     "Torben liest sie vorher gegen ", "und ergänzt die offenen Punkte aus dem Board."};
    script.tokenDelayMs = 30;
    testsupport::FakeOllamaServer server(script);
    ASSERT_GT(server.start(), 0) << "no free port on 127.0.0.1";
    for (const Pane& pane : detailPanes) {
        SCOPED_TRACE(std::to_string(pane.width) + " x " + std::to_string(pane.height));
        auto meetings = UiFixtures::meetings();
        meetings[1].chatMessages.clear();
        DetailWindow w(meetings, 1, server.baseUrl());
        ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
        QQuickWindow* window = w.scene.window();
        window->resize(pane.width, pane.height);
        w.scene.settle(60);
        QQuickItem* field = openTabAtItsField(w, "tab-Chat", "chatField");
        ASSERT_NE(field, nullptr) << "the chat's field could not be reached";
        QQuickItem* send = w.item("chatSend");
        ASSERT_NE(send, nullptr);

        std::optional<FramesShowing> drawn(std::in_place, window, std::vector<QQuickItem*>{field, send});
        for (std::size_t answer = 1; answer <= 3; ++answer) {
            w.scene.type(QStringLiteral("Wer schreibt die Release-Notes, und bis wann? (%1)").arg(answer));
            QTest::keyClick(window, Qt::Key_Return);
            ASSERT_TRUE(QTest::qWaitFor([&] { return w.model->chatThinking(); }, 5000));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !w.model->chatThinking() && w.meeting().chatMessages.size() == 2 * answer; }, 10000));
            w.scene.settle(60);
            w.scene.grab();
            EXPECT_TRUE(wholeInWindow(field, window)) << "the field left the window after answer " << answer;
            EXPECT_TRUE(wholeInWindow(send, window)) << "the send button left the window after answer " << answer;
        }
        EXPECT_GT(drawn->frames, 10) << "the frames were not drawn";
        EXPECT_EQ(drawn->outside, 0) << "frames drew the question row outside the window";
        drawn.reset();
        EXPECT_EQ(w.meeting().chatMessages.back().text,
                  "Anna übernimmt die Release-Notes und schickt sie bis Freitag an alle im Team; Torben liest sie "
                  "vorher gegen und ergänzt die offenen Punkte aus dem Board.");
        // The conversation shows its newest answer: at its bottom edge once it is longer than the card.
        QQuickItem* conversation = w.item("chatConversation");
        ASSERT_NE(conversation, nullptr);
        EXPECT_NEAR(conversation->property("contentY").toDouble(),
                    std::max(0.0, conversation->property("contentHeight").toDouble() - conversation->height()), 1);

        // A smaller window keeps the row in sight.
        window->resize(pane.width, pane.height - 200);
        w.scene.settle(60);
        w.scene.grab();
        EXPECT_TRUE(wholeInWindow(field, window)) << "the field left the smaller window";
        EXPECT_TRUE(wholeInWindow(send, window));
        EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
    }
}

// The agent tab's field lies below its questions in the same way: each question added from it keeps
// it inside the window.
TEST(MeetingDetailViewTest, TheAgentsFieldStaysInTheWindowAsQuestionsAreAdded)
{
    for (const Pane& pane : detailPanes) {
        SCOPED_TRACE(std::to_string(pane.width) + " x " + std::to_string(pane.height));
        DetailWindow w(1);
        ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
        QQuickWindow* window = w.scene.window();
        window->resize(pane.width, pane.height);
        w.scene.settle(60);
        QQuickItem* field = openTabAtItsField(w, "tab-Agent", "questionField");
        ASSERT_NE(field, nullptr) << "the agent's field could not be reached";

        FramesShowing drawn(window, {field, w.item("addQuestion")});
        for (std::size_t added = 1; added <= 4; ++added) {
            w.scene.type(QStringLiteral("Wer zahlt das Offsite, und bis wann? (%1)").arg(added));
            QTest::keyClick(window, Qt::Key_Return);
            ASSERT_TRUE(QTest::qWaitFor([&] { return w.meeting().agentQuestions.size() == added; }, 5000));
            w.scene.settle(60);
            w.scene.grab();
            EXPECT_TRUE(wholeInWindow(field, window)) << "the field left the window after question " << added;
        }
        EXPECT_GT(drawn.frames, 0) << "the frames were not drawn";
        EXPECT_EQ(drawn.outside, 0) << "frames drew the field outside the window";
        EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
    }
}

TEST(MeetingDetailViewTest, ClickingAHighlightSeeksAndShowsTheFullText)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    w.click("tab-Highlights");
    // The fixture has no audio files, so the player's position timer ends playback at once:
    // what the click asked of the player is read from its published changes.
    QSignalSpy positions(w.model->player(), &AudioPlaybackService::currentTimeChanged);
    QSignalSpy playing(w.model->player(), &AudioPlaybackService::isPlayingChanged);
    std::vector<double> seen;
    QObject::connect(w.model->player(), &AudioPlaybackService::currentTimeChanged, [&] { seen.push_back(w.model->player()->currentTime()); });
    bool startedPlaying = false;
    QObject::connect(w.model->player(), &AudioPlaybackService::isPlayingChanged, [&] { startedPlaying = startedPlaying || w.model->player()->isPlaying(); });
    w.click("highlight-0");
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.front(), 15.5);
    EXPECT_TRUE(startedPlaying);
    EXPECT_EQ(w.model->selectedTab(), 1);
}

TEST(MeetingDetailViewTest, ExportingMarkdownWritesTheExportersTextWhereTheDialogSaves)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    QObject* files = w.scene.find("saveDialogModel");
    ASSERT_NE(files, nullptr);
    // The folder the dialog opens in; the file name is the suggested one.
    files->setProperty("folder", folder.path());
    w.click("exportMenuButton");
    // The menu, built with the window, is drawn in the window's dark palette, not the style's light one.
    auto* menuPalette = qvariant_cast<QObject*>(w.scene.find("exportMenu")->property("palette"));
    ASSERT_NE(menuPalette, nullptr);
    for (const char* role : {"window", "base", "button"})
        EXPECT_LT(menuPalette->property(role).value<QColor>().lightnessF(), 0.3) << role;
    EXPECT_GT(menuPalette->property("windowText").value<QColor>().lightnessF(), 0.7);
    w.click("export-markdown");
    ASSERT_TRUE(w.scene.find("saveDialog")->property("visible").toBool()) << w.scene.warnings().join('\n').toStdString();
    EXPECT_EQ(w.item("saveDialogName")->property("text").toString(), QStringLiteral("Produkt-Sync Q2.md"));
    // Enter in the name field saves, as the button does, once the disk answered the dialog's check.
    QTest::keyClick(w.scene.window(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !files->property("checking").toBool(); }, 20000));
    w.scene.settle(30);
    EXPECT_FALSE(w.scene.find("saveDialog")->property("visible").toBool());
    ASSERT_TRUE(w.exportsEnded(1)) << "the save did not end";
    const QString path = folder.filePath("Produkt-Sync Q2.md");
    std::ifstream in(path.toStdString(), std::ios::binary);
    ASSERT_TRUE(in.good()) << "nothing written to " << path.toStdString();
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), ExportService::renderMarkdown(w.meeting()));
    // The export says where it went.
    ASSERT_TRUE(w.item("exportNotice")->isVisible());
    EXPECT_EQ(w.item("exportNoticeText")->property("text").toString(), QStringLiteral("Gespeichert: ") + path);

    // A path typed into the dialog comes back unresolved: absolute, from home, or within the folder.
    const QString typed = folder.filePath("getippt.txt");
    EXPECT_TRUE(w.model->exportTo(QStringLiteral("txt"), QUrl(typed), QUrl::fromLocalFile(folder.path())));
    ASSERT_TRUE(w.exportsEnded(2));
    EXPECT_TRUE(QFileInfo::exists(typed));
    EXPECT_TRUE(w.model->exportTo(QStringLiteral("txt"), QUrl(QStringLiteral("relativ.txt")), QUrl::fromLocalFile(folder.path())));
    ASSERT_TRUE(w.exportsEnded(3));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("relativ.txt")));
    EXPECT_EQ(w.model->exportError(), QString());
    w.model->dismissExportNotice();
    w.scene.settle(20);
    EXPECT_FALSE(w.item("exportNotice")->isVisible());
}

// Types plain ASCII text into the window's focused item, one key at a time.
void typeText(QWindow* window, const QString& text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// The save dialog as a person uses it: into a folder by double click (the proposed name stays),
// the name cleared and a full path typed (the button follows the field, no Enter needed), saved
// where the path points. Its words are German and it is drawn dark, like the window.
TEST(MeetingDetailViewTest, TheSaveDialogTakesATypedPathAsItStandsAndKeepsTheNameAcrossFolders)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    QDir(folder.path()).mkpath(QStringLiteral("exports"));
    QDir(folder.path()).mkpath(QStringLiteral("woanders"));
    for (const char* name : {"alt.md", "notiz.txt", ".versteckt.md"})
        std::ofstream(folder.filePath(QString::fromLatin1(name)).toStdString()) << "x";
    QObject* files = w.scene.find("saveDialogModel");
    ASSERT_NE(files, nullptr);
    files->setProperty("folder", folder.path());
    w.click("exportMenuButton");
    w.click("export-markdown");
    QObject* dialog = w.scene.find("saveDialog");
    ASSERT_TRUE(dialog->property("visible").toBool());
    // The folder is listed off the window's thread: its entries come when the disk answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !files->property("loading").toBool(); }, 20000))
        << "the folder was never listed";

    // Folders first, then the Markdown files; other types and hidden files are left out.
    QStringList listed;
    for (int row = 0; row < files->property("count").toInt(); ++row) {
        QString name;
        QMetaObject::invokeMethod(files, "nameAt", Q_RETURN_ARG(QString, name), Q_ARG(int, row));
        listed << name;
    }
    EXPECT_EQ(listed, (QStringList{"exports", "woanders", "alt.md"}));
    EXPECT_EQ(w.item("saveDialogPath")->property("text").toString(), folder.path());

    // German words only, and readable on the dark window: no light path bar, no pale text.
    QStringList texts;
    QList<QQuickItem*> pending{qvariant_cast<QQuickItem*>(dialog->property("contentItem"))};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (!item)
            continue;
        if (item->isVisible() && item->inherits("QQuickText"))
            texts << item->property("text").toString();
        pending << item->childItems();
    }
    for (const char* word : {"Exportieren", "Dateiname:", "Dateityp:", "Markdown-Dokument (*.md)", "Abbrechen", "Speichern"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(word))) << word << " in " << texts.join(", ").toStdString();
    for (const char* english : {"File name", "Filter", "Save", "Cancel", "Open"})
        for (const QString& text : texts)
            EXPECT_FALSE(text.contains(QString::fromLatin1(english))) << text.toStdString();
    // The bar's colour as it shows over the dialog's own background.
    const QColor bar = w.item("saveDialogPath")->parentItem()->property("color").value<QColor>();
    const QColor ground = qvariant_cast<QQuickItem*>(dialog->property("background"))->property("color").value<QColor>();
    EXPECT_LT(bar.alphaF() * bar.lightnessF() + (1 - bar.alphaF()) * ground.lightnessF(), 0.4);
    EXPECT_GT(w.item("saveDialogPath")->property("color").value<QColor>().lightnessF(), 0.7);
    EXPECT_GT(w.item("saveDialogName")->property("color").value<QColor>().lightnessF(), 0.7);

    // Into "exports" by double click: the proposed name survives.
    QQuickItem* exportsEntry = w.item("saveDialogEntry-exports");
    ASSERT_NE(exportsEntry, nullptr);
    QTest::mouseDClick(w.scene.window(), Qt::LeftButton, Qt::NoModifier,
                       exportsEntry->mapToScene(QPointF(exportsEntry->width() / 2, exportsEntry->height() / 2)).toPoint());
    w.scene.settle(30);
    EXPECT_EQ(w.item("saveDialogPath")->property("text").toString(), folder.filePath("exports"));
    EXPECT_EQ(w.item("saveDialogName")->property("text").toString(), QStringLiteral("Produkt-Sync Q2.md"));
    // Back up with the arrow.
    w.click("saveDialogUp");
    EXPECT_EQ(w.item("saveDialogPath")->property("text").toString(), folder.path());
    EXPECT_EQ(w.item("saveDialogName")->property("text").toString(), QStringLiteral("Produkt-Sync Q2.md"));

    // The field emptied: nothing to save. A path typed: the button is ready at once.
    w.click("saveDialogName");
    QTest::keySequence(w.scene.window(), QKeySequence::SelectAll);
    QTest::keyClick(w.scene.window(), Qt::Key_Backspace);
    w.scene.settle(10);
    EXPECT_FALSE(w.item("saveDialogSave")->isEnabled());
    const QString target = folder.filePath("woanders/bericht.md");
    typeText(w.scene.window(), target);
    w.scene.settle(10);
    EXPECT_EQ(w.item("saveDialogName")->property("text").toString(), target);
    EXPECT_TRUE(w.item("saveDialogSave")->isEnabled());
    w.click("saveDialogSave");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !files->property("checking").toBool(); }, 20000));
    w.scene.settle(10);
    EXPECT_FALSE(dialog->property("visible").toBool());
    ASSERT_TRUE(w.exportsEnded(1)) << "the save did not end";
    EXPECT_TRUE(QFileInfo(target).isFile()) << "not saved at " << target.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(folder.path().mid(1) + "/woanders/bericht.md")));
    EXPECT_EQ(w.model->exportError(), QString());
    // The next export opens where this one went.
    EXPECT_EQ(files->property("folder").toString(), folder.filePath("woanders"));

    // A path into a folder that does not exist: the dialog stays and says why.
    w.click("exportMenuButton");
    w.click("export-markdown");
    ASSERT_TRUE(dialog->property("visible").toBool());
    QTest::keySequence(w.scene.window(), QKeySequence::SelectAll);
    typeText(w.scene.window(), folder.filePath("fehlt/x.md"));
    QTest::keyClick(w.scene.window(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !files->property("checking").toBool(); }, 20000));
    w.scene.settle(20);
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_EQ(w.item("saveDialogError")->property("text").toString(),
              QStringLiteral("Den Ordner „%1“ gibt es nicht.").arg(folder.filePath("fehlt")));
    QTest::keyClick(w.scene.window(), Qt::Key_Escape);
    w.scene.settle(20);
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

TEST(MeetingDetailViewTest, ASaveDialogsAnswerIsReadAsALocalFile)
{
    const QString home = QDir::homePath();
    struct Case {
        QUrl chosen;
        QUrl folder;
        std::optional<QString> file;
    };
    const Case cases[] = {
        {QUrl::fromLocalFile("/tmp/a.md"), {}, QStringLiteral("/tmp/a.md")},
        {QUrl("/tmp/b.md"), QUrl::fromLocalFile("/srv"), QStringLiteral("/tmp/b.md")},
        {QUrl("/tmp/x/../c.md"), {}, QStringLiteral("/tmp/c.md")},
        {QUrl("~/d.md"), {}, home + QStringLiteral("/d.md")},
        {QUrl("e.md"), QUrl::fromLocalFile("/tmp/x"), QStringLiteral("/tmp/x/e.md")},
        {QUrl("../f.md"), QUrl::fromLocalFile("/tmp/x"), QStringLiteral("/tmp/f.md")},
        {QUrl("g.md"), {}, std::nullopt},                        // relative to nothing
        {QUrl("https://example.org/h.md"), {}, std::nullopt},    // not a local file
        {QUrl(), QUrl::fromLocalFile("/tmp"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto file = MeetingDetailModel::chosenLocalFile(c.chosen, c.folder);
        ASSERT_EQ(file.has_value(), c.file.has_value()) << c.chosen.toString().toStdString();
        if (file) {
            EXPECT_EQ(QString::fromStdString(file->string()), *c.file) << c.chosen.toString().toStdString();
        }
    }
}

// A zip program that waits before it archives until the test lets it: `zip` in the export options,
// `go()` lets every run go on, `hold()` holds the next ones.
struct HeldZip {
    QTemporaryDir tools;
    const std::filesystem::path gate = std::filesystem::path(tools.path().toStdString()) / "go";
    const std::filesystem::path zip = std::filesystem::path(tools.path().toStdString()) / "held-zip";
    HeldZip()
    {
        std::ofstream(zip) << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.02; done\nexec /usr/bin/zip \"$@\"\n";
        std::filesystem::permissions(zip, std::filesystem::perms::owner_all);
    }
    void go() const { std::ofstream(gate) << ""; }
    void hold() const { std::filesystem::remove(gate); }
};

// The ZIP item of the export menu while its export runs: the screen says "ZIP wird erstellt…" and the
// item offers no second export; when it ends, the notice names the archive and the item is back.
TEST(MeetingDetailViewTest, TheZipItemSaysTheExportRunsAndOffersNoSecondOne)
{
    const HeldZip held;
    DetailWindow w(UiFixtures::meetings(), 1, {}, [&](AppServices::Options& o) { o.zipExport.zipProgram = held.zip; });
    ASSERT_TRUE(w.loaded);
    EXPECT_FALSE(w.item("zipExportRunning")->isVisible());
    w.click("exportMenuButton");
    QQuickItem* item = w.item("export-zip");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->property("text").toString(), QStringLiteral("Export · ZIP (alles inkl. Audio)"));
    w.click(item);
    ASSERT_TRUE(w.model->zipExportRunning());
    ASSERT_TRUE(w.item("zipExportRunning")->isVisible());
    EXPECT_EQ(w.item("zipExportStatusText")->property("text").toString(), QStringLiteral("ZIP wird erstellt…"));
    // The notice moves: its spinner is there and turns.
    QQuickItem* busy = w.item("zipExportBusy");
    QQuickItem* arc = w.item("zipExportBusyArc");
    ASSERT_TRUE(busy && arc);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_GE(busy->width(), 12);
    const qreal turned = arc->rotation();
    EXPECT_TRUE(QTest::qWaitFor([&] { return arc->rotation() != turned; }, 5000)) << "the spinner stands still";

    w.click("exportMenuButton");
    EXPECT_EQ(item->property("text").toString(), QStringLiteral("ZIP wird erstellt…"));
    EXPECT_FALSE(item->isEnabled());
    w.click(item); // nothing happens
    QTest::keyClick(w.scene.window(), Qt::Key_Escape);
    w.scene.settle(30);

    held.go();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.model->zipExportRunning(); }, 60000));
    w.scene.settle(30);
    w.scene.grab();
    EXPECT_FALSE(w.item("zipExportRunning")->isVisible());
    const std::filesystem::path archive = w.app.downloads() / (ExportService::bundleName(w.meeting()) + ".zip");
    EXPECT_EQ(w.item("exportNoticeText")->property("text").toString(),
              QStringLiteral("Gespeichert: ") + QString::fromStdString(archive.string()));
    EXPECT_EQ(w.app.revealedFiles(), std::vector<std::filesystem::path>{archive}) << "one archive, one export";
    EXPECT_TRUE(item->isEnabled());

    // The next export: its running notice replaces the "Gespeichert" of the one before.
    held.hold();
    w.click("exportMenuButton");
    w.click(item);
    ASSERT_TRUE(w.model->zipExportRunning());
    w.scene.settle(30);
    EXPECT_TRUE(w.item("zipExportRunning")->isVisible());
    EXPECT_FALSE(w.item("exportNotice")->isVisible()) << "the earlier \"Gespeichert\" stands beside the running export";
    held.go();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.model->zipExportRunning(); }, 60000));
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// The reminders item exports the action items off the UI thread into a list of their own; a failure
// shows on the screen as well as in the log, and its banner closes.
TEST(MeetingDetailViewTest, ActionItemsGoToARemindersListAndAFailureShowsOnTheScreen)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    std::vector<std::string> lines;
    std::mutex linesMutex;
    const auto hook = platform::Log::addHook(
        [&](const platform::LogRecord& record) {
            std::lock_guard lock(linesMutex);
            if (record.target == platform::LogTarget::systemLog)
                lines.push_back(record.message);
        },
        false);
    const std::filesystem::path folder = w.app.services().remindersFolder();
    const auto exportOnce = [&] {
        const int before = w.model->reminderExportsFinished();
        w.click("exportMenuButton");
        QQuickItem* item = w.item("exportReminders");
        EXPECT_NE(item, nullptr);
        if (!item)
            return;
        EXPECT_EQ(item->property("text").toString(), QString::fromUtf8("Action Items → Erinnerungen (iCalendar)"));
        EXPECT_TRUE(item->isEnabled());
        w.click(item);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.model->reminderExportsFinished() == before + 1; }, 5000));
        w.scene.settle(30);
    };

    // A file where the folder should be: the store cannot be made.
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder) << "kein Ordner";
    exportOnce();
    QQuickItem* banner = w.item("exportErrorBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(w.model->exportError().startsWith(QString::fromUtf8("Action Items → Erinnerungen (iCalendar): Reminders-")))
        << w.model->exportError().toStdString();
    w.click(w.inside("exportErrorBanner", "exportErrorBannerDismiss"));
    EXPECT_FALSE(banner->isVisible());

    EXPECT_FALSE(w.item("exportNotice")->isVisible()); // a failure says nothing went out

    std::filesystem::remove(folder);
    exportOnce();
    EXPECT_FALSE(banner->isVisible());
    // It does not finish without a word.
    EXPECT_TRUE(w.item("exportNotice")->isVisible());
    EXPECT_EQ(w.item("exportNoticeText")->property("text").toString(),
              QString::fromUtf8("2 Action Items in die Erinnerungen übernommen"));
    platform::ReminderStore store(folder);
    const auto lists = store.lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].title, "Parlora · " + w.meeting().title);
    const auto reminders = store.reminders(lists[0]);
    ASSERT_EQ(reminders.size(), w.meeting().summary->actionItems.size());
    EXPECT_EQ(reminders[0].title, w.meeting().summary->actionItems[0].description);
    platform::Log::removeHook(hook);
    std::lock_guard lock(linesMutex);
    const auto logged = [&](const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_TRUE(logged("[Parlora] Reminders sync failed: Reminders-"));
    EXPECT_TRUE(logged("[Parlora] Synced 2 action items to Reminders"));
    EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
}

// What an export did lies over the foot of the pane: the summary stays where the pointer found it
// (in the page above it, the failed export's banner pushed the summary card down by 92 px), and the
// page ends lower, so that the chat's field and button come out from under the banner. When it goes,
// the page stays where the wheel brought it (at 2x, closing the failed export's banner moved the page
// by about 216 px). In the main window's detail pane at the window's smallest and first size.
TEST(MeetingDetailViewTest, WhatAnExportDidMovesNothingOnThePageWhenItComesOrGoesAndCoversNoFieldAtItsEnd)
{
    const HeldZip held;
    struct Case {
        const char* name;
        const char* menuItem;
        const char* banner;
        bool remindersFolderIsAFile; // the reminders' store cannot be made
    };
    const Case cases[] = {
        {"a failed export", "exportReminders", "exportErrorBanner", true},
        {"an export's notice", "exportReminders", "exportNotice", false},
        {"a ZIP export that runs", "export-zip", "zipExportRunning", false},
    };
    for (const QSize size : {QSize(606, 660), QSize(826, 760)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()) + " x " + std::to_string(size.height()));
            held.hold();
            DetailWindow w(UiFixtures::meetings(), 1, {}, [&](AppServices::Options& o) { o.zipExport.zipProgram = held.zip; });
            ASSERT_TRUE(w.loaded);
            if (c.remindersFolderIsAFile) {
                const std::filesystem::path folder = w.app.services().remindersFolder();
                std::filesystem::create_directories(folder.parent_path());
                std::ofstream(folder) << "kein Ordner";
            }
            w.scene.window()->resize(size);
            w.scene.settle(60);
            QQuickItem* list = w.item("detailList");
            QQuickItem* summary = w.item("tldr");
            QQuickItem* exportButton = w.item("exportMenuButton");
            QQuickItem* banner = w.item(c.banner);
            ASSERT_TRUE(list && summary && exportButton && banner);
            ASSERT_EQ(list->height(), size.height());
            ASSERT_FALSE(banner->isVisible());

            // The page as it opened, at its top.
            w.click(exportButton);
            QQuickItem* entry = w.item(c.menuItem);
            ASSERT_NE(entry, nullptr);
            const QRectF summaryWas = sceneRectOf(*summary);
            const QRectF buttonWas = sceneRectOf(*exportButton);
            w.click(entry);
            ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible() && banner->height() > 0; }, 10000));
            w.scene.settle(30);
            EXPECT_TRUE(sceneRectOf(*summary) == summaryWas) << "the summary moved by " << sceneRectOf(*summary).top() - summaryWas.top();
            EXPECT_TRUE(sceneRectOf(*exportButton) == buttonWas) << "the export button moved by " << sceneRectOf(*exportButton).top() - buttonWas.top();
            EXPECT_FALSE(sceneRectOf(*banner).intersects(buttonWas)) << "it lies over the export button";

            // The chat's field at the page's end.
            ASSERT_TRUE(w.scene.wheelDown(list, [&] {
                QQuickItem* chip = w.item("tab-Chat");
                return chip && sceneRectOf(*chip).bottom() <= size.height() && !sceneRectOf(*chip).intersects(sceneRectOf(*banner));
            })) << "the chat's chip cannot be scrolled to";
            w.click("tab-Chat");
            ASSERT_NE(w.item("chatField"), nullptr);
            placeAtEnd(w.scene, list, 150);
            ASSERT_TRUE(w.scene.wheelDown(list)) << "the page did not come to rest";
            EXPECT_TRUE(list->property("atYEnd").toBool());
            const QRectF bannerAt = sceneRectOf(*banner);
            const QRectF inWindow(QPointF(0, 0), w.scene.window()->size());
            for (const char* name : {"chatField", "chatSend"}) {
                QQuickItem* needed = w.item(name);
                ASSERT_NE(needed, nullptr);
                EXPECT_FALSE(sceneRectOf(*needed).intersects(bannerAt)) << name << " lies under the banner";
                EXPECT_TRUE(inWindow.contains(sceneRectOf(*needed))) << name << " lies outside the window";
            }

            // It goes at the page's end (the ZIP export ends, a banner or notice is closed with its ×):
            // the chat's field and button stay where the wheel brought them.
            const QRectF fieldAt = sceneRectOf(*w.item("chatField"));
            const QRectF sendAt = sceneRectOf(*w.item("chatSend"));
            const auto stayed = [&](const char* when) {
                EXPECT_TRUE(sceneRectOf(*w.item("chatField")) == fieldAt)
                    << "the field moved by " << sceneRectOf(*w.item("chatField")).top() - fieldAt.top() << " " << when;
                EXPECT_TRUE(sceneRectOf(*w.item("chatSend")) == sendAt) << "the send button moved " << when;
            };
            held.go();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !w.model->zipExportRunning(); }, 60000));
            w.scene.settle(60);
            stayed("when the ZIP export ended");
            for (const char* close : {"exportErrorBannerDismiss", "exportNoticeDismiss"}) {
                QQuickItem* x = w.item(close);
                if (!x || !x->isVisible())
                    continue;
                QTest::mouseClick(w.scene.window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*x).center().toPoint());
                ASSERT_TRUE(QTest::qWaitFor([&] { return !x->isVisible(); }, 5000)) << close << " did not close";
                w.scene.settle(60);
                stayed(close);
            }
            EXPECT_EQ(w.item("detailFootBanners")->height(), 0) << "a notice stayed";
            if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
                w.scene.grab().save(folder + QStringLiteral("/%1-gone-%2.png").arg(QString::fromLatin1(c.banner)).arg(size.width()));
            EXPECT_TRUE(w.scene.warnings().isEmpty()) << w.scene.warnings().join('\n').toStdString();
        }
    }
}

// A file export that cannot be written says so on the screen, named by its menu item.
TEST(MeetingDetailViewTest, AFailedFileExportShowsOnTheScreen)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    QTemporaryDir folder;
    const QUrl unwritable = QUrl::fromLocalFile(folder.filePath("fehlt/Produkt-Sync Q2.md"));
    // The save starts; its failure shows once it ended.
    EXPECT_TRUE(w.model->exportTo("markdown", unwritable));
    ASSERT_TRUE(w.exportsEnded(1)) << "the save did not end";
    QQuickItem* banner = w.item("exportErrorBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(w.model->exportError().startsWith(QString::fromUtf8("Export · Markdown: "))) << w.model->exportError().toStdString();
    // The next export that works clears it.
    EXPECT_TRUE(w.model->exportTo("markdown", QUrl::fromLocalFile(folder.filePath("Produkt-Sync Q2.md"))));
    ASSERT_TRUE(w.exportsEnded(2)) << "the save did not end";
    EXPECT_FALSE(banner->isVisible());
}

TEST(MeetingDetailViewTest, TheTitleCommitsTrimmedOnEnterAndDiscardsOnEscape)
{
    DetailWindow w(1);
    ASSERT_TRUE(w.loaded);
    auto* title = w.item("editableTitle");
    w.click(title);
    QTest::keyClick(w.scene.window(), Qt::Key_A, Qt::ControlModifier);
    w.scene.type(QStringLiteral("  Q2-Planung  "));
    QTest::keyClick(w.scene.window(), Qt::Key_Return);
    w.scene.settle(30);
    EXPECT_EQ(w.meeting().title, "Q2-Planung");
    EXPECT_FALSE(title->hasActiveFocus());

    w.click(title);
    QTest::keyClick(w.scene.window(), Qt::Key_A, Qt::ControlModifier);
    w.scene.type(QStringLiteral("Verworfen"));
    QTest::keyClick(w.scene.window(), Qt::Key_Escape);
    w.scene.settle(30);
    EXPECT_EQ(w.meeting().title, "Q2-Planung");
    EXPECT_EQ(title->property("text").toString(), "Q2-Planung");
}

// A title longer than the heading is cut at its end with an ellipsis, its beginning shown; while it
// is edited, the field shows it whole, and afterwards it is cut at its end again.
TEST(MeetingDetailViewTest, ALongTitleIsCutAtItsEndWithAnEllipsis)
{
    std::vector<Meeting> meetings = UiFixtures::meetings();
    const std::string title = "Anfang: Quartalsplanung mit allen Teams, Budget, Einstellungen, Raumfragen, "
                              "Urlaubsvertretungen und was sonst noch offen ist – Ende";
    meetings.at(1).title = title;
    DetailWindow w(std::move(meetings), 1);
    ASSERT_TRUE(w.loaded);
    auto* field = w.item("editableTitle");
    auto* shown = w.item("editableTitleShown");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(shown, nullptr);
    const auto expectCutAtItsEnd = [&] {
        EXPECT_TRUE(shown->isVisible());
        EXPECT_EQ(shown->property("text").toString(), QString::fromStdString(title));
        EXPECT_EQ(shown->property("elide").toInt(), int(Qt::ElideRight));
        EXPECT_TRUE(shown->property("truncated").toBool()) << "the title fits: the test's title is too short";
        EXPECT_LE(shown->mapToScene(QPointF(shown->width(), 0)).x(), field->mapToScene(QPointF(field->width(), 0)).x());
        EXPECT_EQ(field->property("color").value<QColor>().alpha(), 0) << "the field draws the title's end over it";
    };
    expectCutAtItsEnd();

    w.click(field);
    ASSERT_TRUE(field->hasActiveFocus());
    EXPECT_FALSE(shown->isVisible());
    EXPECT_EQ(field->property("color").value<QColor>(), shown->property("color").value<QColor>()) << "drawn by the field";
    QTest::keyClick(w.scene.window(), Qt::Key_Escape);
    w.scene.settle(30);
    EXPECT_FALSE(field->hasActiveFocus());
    expectCutAtItsEnd();
    EXPECT_EQ(w.meeting().title, title);
}

} // namespace
} // namespace parlora::ui
