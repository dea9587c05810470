#include <QCoreApplication>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/detail/DetailLogic.h"
#include "app/ui/kit/Format.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/Voices.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Every item below `item` in drawing order (depth first), the item first.
void collectItems(QQuickItem* item, QList<QQuickItem*>& items)
{
    items << item;
    for (QQuickItem* child : item->childItems())
        collectItems(child, items);
}

// What a row shows, in reading order: the texts of its visible text items.
QStringList shownTexts(QQuickItem* row)
{
    QList<QQuickItem*> items;
    collectItems(row, items);
    QStringList texts;
    for (QQuickItem* item : items)
        if (item->isVisible() && (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")))
            texts << item->property("text").toString();
    return texts;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The main window over a long meeting and a few others. Its recordings have a live transcript that
// hears three sentences in each chunk, a speech model that hears one sentence per track, and speaker
// models that load only once `speakersReleased` is set.
class RowsWindow {
public:
    static constexpr int longLines = 29;

    explicit RowsWindow(QSize size)
        : meetings(fixtures(audio)),
          app(meetings, std::string(), false,
              [said = said, released = speakersReleased](AppServices::Options& o) {
                  FixtureApp::withScriptedLiveTranscript(said)(o);
                  FixtureApp::withScriptedSpeechAndSpeakerModels(released)(o);
              }),
          panelModel(app.makeViewModel()), parloraApp(app.services(), app.viewModel())
    {
        app.services().defaults().set("disableDisclosureReminder", true);
        QVariantMap properties = app.rootProperties();
        properties.insert("app", QVariant::fromValue<QObject*>(&parloraApp));
        properties.insert("panelViewModel", QVariant::fromValue<QObject*>(panelModel.get()));
        loaded = scene.load(QStringLiteral("import QtQuick\nimport Parlora.Ui\nMainWindow {}\n"), properties);
        if (!loaded)
            return;
        scene.window()->resize(size);
        scene.settle(60);
        click(item("sidebar-meetings"));
    }
    ~RowsWindow() { *speakersReleased = true; }

    // The long meeting, one without a transcript, one whose transcription failed after its live
    // lines were kept (with its recorded tracks, so that a retry transcribes them anew), and a short one.
    static std::vector<Meeting> fixtures(const QTemporaryDir& audio)
    {
        Meeting longOne = UiFixtures::longMeeting(longLines);
        longOne.title = "Lange Besprechung";
        Meeting kept = UiFixtures::longMeeting(12);
        kept.title = "Abgebrochene Besprechung";
        kept.date = UiFixtures::at(-2, 11, 0);
        kept.status = MeetingStatus::failed;
        kept.summary.reset();
        kept.errorMessage = "Transkription: Das Sprachmodell konnte nicht geladen werden.";
        const std::filesystem::path folder = audio.path().toStdString();
        const std::vector<float> own = testsupport::voice(150, 6);
        const std::vector<float> guest = testsupport::voice(900, 6);
        platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
        platform::WavWriter::writeFile(folder / "system.wav", guest.data(), guest.size(), 16000, 1);
        kept.micAudioPath = (folder / "mic.wav").string();
        kept.systemAudioPath = (folder / "system.wav").string();
        return {longOne, UiFixtures::failedMeeting(), kept, UiFixtures::olderMeeting()};
    }

    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    QQuickItem* list() { return item("detailList"); }
    QObject* detail() { return scene.find("meetingDetailModel"); }
    QString shownID() { return detail() ? detail()->property("meetingID").toString() : QString(); }

    void click(QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(40);
    }
    // Chooses the meeting in the list, as a user does.
    void select(const Uuid& id)
    {
        click(item("meetingRow-" + q(id.uuidString())));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownID() == q(id.uuidString()); }, 5000));
        scene.settle(40);
    }
    // Turns the mouse wheel over the transcript, `notches` down when positive, as a hand turns it:
    // a notch every 50 ms (the list takes its speed from the events' times).
    void turnWheel(int notches)
    {
        QQuickItem* view = list();
        ASSERT_NE(view, nullptr);
        for (int i = 0; i < std::abs(notches); ++i) {
            const QPointF at = view->mapToScene(QPointF(view->width() / 2, view->height() / 2));
            QWheelEvent event(at, scene.window()->mapToGlobal(at), QPoint(), QPoint(0, notches > 0 ? -120 : 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            wheelClock += 50;
            event.setTimestamp(wheelClock);
            QCoreApplication::sendEvent(scene.window(), &event);
            scene.settle(10);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list()->property("moving").toBool(); }, 5000));
        scene.settle(30);
        scene.grab();
    }
    // Turns the wheel down until the page is far from its top (the header above the rows is taller
    // than the window), as a reader of a long transcript has it.
    void scrollFarDown()
    {
        const auto fromTop = [&] { return list()->property("contentY").toDouble() - list()->property("originY").toDouble(); };
        for (int turn = 0; turn < 40 && fromTop() < 1200 && !atEnd(); ++turn)
            turnWheel(5);
        ASSERT_TRUE(fromTop() >= 1200 || (atEnd() && fromTop() > 100)) << "the page did not scroll: " << fromTop();
    }
    bool atTop() { return list()->property("contentY").toDouble() <= list()->property("originY").toDouble() + 0.5; }
    bool atEnd()
    {
        QQuickItem* view = list();
        const double end = view->property("originY").toDouble()
                           + std::max(0.0, view->property("contentHeight").toDouble() - view->height());
        return view->property("contentY").toDouble() >= end - 0.5;
    }
    void scrollToTop()
    {
        for (int turn = 0; turn < 60 && !atTop(); ++turn)
            turnWheel(-5);
        ASSERT_TRUE(atTop());
    }
    // Chooses the tab by its chip, scrolled into sight as a user scrolls to it.
    void chooseTab(int tab)
    {
        scrollToTop();
        const QString title = detail()->property("tabTitles").toStringList().at(tab);
        QQuickItem* chip = item("tab-" + title);
        ASSERT_NE(chip, nullptr);
        QQuickItem* view = list();
        const QRectF area = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
        for (int turn = 0; turn < 40; ++turn) {
            const QRectF at = chip->mapRectToScene(QRectF(0, 0, chip->width(), chip->height()));
            if (area.contains(at))
                break;
            turnWheel(at.bottom() > area.bottom() ? 1 : -1);
        }
        click(chip);
        ASSERT_EQ(detail()->property("selectedTab").toInt(), tab);
        scene.grab();
    }

    // The stored meeting, as its file holds it once the writer has nothing left.
    Meeting stored(const Uuid& id)
    {
        EXPECT_TRUE(app.services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        std::ifstream file(app.services().storage().meetingFile(id));
        std::stringstream text;
        text << file.rdbuf();
        return MeetingJson::decode(text.str());
    }
    QString nameOf(const std::string& label)
    {
        const auto names = app.services().speakerDirectory().legacyNames();
        const auto it = names.find(label);
        return q(it == names.end() ? label : it->second);
    }
    // What each row of the tab shows for the stored meeting, in order.
    std::vector<QStringList> expectedRows(const Meeting& m, int tab)
    {
        std::vector<QStringList> rows;
        const std::vector<TranscriptSegment> none;
        const std::vector<TranscriptSegment>& segments = m.transcript ? m.transcript->segments : none;
        auto line = [&](const TranscriptSegment& s) {
            QStringList texts;
            if (s.speakerLabel && !nameOf(*s.speakerLabel).isEmpty())
                texts << nameOf(*s.speakerLabel);
            return texts << Format::clockTime(s.startTime) << q(s.text);
        };
        switch (detail::allDetailTabs[tab]) {
        case detail::DetailTab::summary:
        case detail::DetailTab::transcript:
            for (const TranscriptSegment& s : segments)
                rows.push_back(line(s));
            break;
        case detail::DetailTab::speakers:
            for (const detail::SpeakerGroup& g : detail::speakerGroups(segments)) {
                rows.push_back({nameOf(g.key), detail::groupCaption(g)});
                for (const TranscriptSegment* s : g.segments)
                    rows.push_back(line(*s));
            }
            break;
        case detail::DetailTab::highlights:
            if (m.highlights.empty())
                rows.push_back({QStringLiteral("Keine Highlights gesetzt"),
                                QStringLiteral("Während der Aufnahme Strg+Umschalt+H drücken oder im Fenster „Parlora – Aufnahme“ "
                                               "auf „Wichtig“, „Problem“, „Klären“ oder „Folgegespräch“ klicken — "
                                               "markiert wichtige Momente.")});
            for (const HighlightMarker& marker : detail::sortedHighlights(m.highlights)) {
                QString time = Format::clockTime(marker.timestamp);
                if (marker.endTimestamp)
                    time += QStringLiteral(" → ") + Format::clockTime(*marker.endTimestamp);
                QStringList texts{time, detail::highlightBadge(marker)};
                const auto context = detail::highlightContext(marker, segments);
                for (std::size_t i = 0; i < context.size() && i < detail::highlightContextRows; ++i)
                    texts << q(context[i]->speakerLabel.value_or("Speaker")) << q(context[i]->text);
                if (context.empty())
                    texts << QStringLiteral("Kein Transkript-Kontext (Highlight liegt vor der Transkription).");
                rows.push_back(texts);
            }
            break;
        case detail::DetailTab::agent:
        case detail::DetailTab::chat: break;
        }
        return rows;
    }

    // The rows the list draws now: their index and what they show, top to bottom. A row is drawn
    // when the list holds an item for its index that lies (partly) inside the list's area.
    std::vector<std::pair<int, QStringList>> drawnRows()
    {
        std::vector<std::pair<int, QStringList>> rows;
        QQuickItem* view = list();
        const QRectF area = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
        const int count = view->property("count").toInt();
        for (int index = 0; index < count; ++index) {
            QQuickItem* row = nullptr;
            QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
            if (!row || !row->isVisible())
                continue;
            const QRectF at = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            if (at.height() <= 0 || !at.intersects(area))
                continue;
            rows.emplace_back(index, shownTexts(row));
        }
        return rows;
    }

    // Every row the list draws now equals the stored meeting's row of the same place, the rows
    // drawn follow each other, and at the page's top the first row is among them. Returns the
    // indices of the rows drawn.
    std::set<int> expectDrawnRowsAreStored(const Uuid& id, const std::string& when)
    {
        SCOPED_TRACE(when + ", tab " + std::to_string(detail()->property("selectedTab").toInt()));
        scene.grab();
        const int tab = detail()->property("selectedTab").toInt();
        const std::vector<QStringList> expected = expectedRows(stored(id), tab);
        EXPECT_EQ(list()->property("count").toInt(), int(expected.size())) << "rows in the list";
        const auto drawn = drawnRows();
        std::set<int> indices;
        if (drawn.empty() && !expected.empty()) {
            // Only a header taller than the list's area leaves no row in sight.
            QQuickItem* view = list();
            QQuickItem* first = nullptr;
            QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
            const double bottom = view->mapToScene(QPointF(0, view->height())).y();
            EXPECT_TRUE(!first || first->mapToScene(QPointF(0, 0)).y() >= bottom) << "no row is drawn";
            return indices;
        }
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const auto& [index, texts] = drawn[i];
            indices.insert(index);
            if (i > 0) {
                EXPECT_EQ(index, drawn[i - 1].first + 1) << "the rows drawn skip";
            }
            if (std::size_t(index) >= expected.size()) {
                ADD_FAILURE() << "row " << index << " drawn of " << expected.size();
                continue;
            }
            EXPECT_EQ(texts.join(" | ").toStdString(), expected[std::size_t(index)].join(" | ").toStdString())
                << "row " << index;
        }
        if (atTop() && !drawn.empty()) {
            EXPECT_EQ(drawn.front().first, 0) << "the page's top does not show the first row";
        }
        return indices;
    }
    // The same for every tab that lists lines, the whole list through: first the tab shown now, at
    // the place the page is at, then each from the tab's chip to the page's end, so that every row
    // has been drawn and looked at; the tab shown before is chosen again at the end.
    void expectEveryTabShowsTheStoredRows(const Uuid& id, const std::string& when)
    {
        expectDrawnRowsAreStored(id, when);
        const int shownTab = detail()->property("selectedTab").toInt();
        std::vector<int> tabs{shownTab};
        for (int tab : {0, 1, 2, 3})
            if (tab != shownTab)
                tabs.push_back(tab);
        for (int tab : tabs) {
            ASSERT_NO_FATAL_FAILURE(chooseTab(tab));
            std::set<int> seen;
            for (int turn = 0; turn < 100; ++turn) {
                seen.merge(expectDrawnRowsAreStored(id, when));
                if (atEnd())
                    break;
                ASSERT_NO_FATAL_FAILURE(turnWheel(1));
            }
            EXPECT_TRUE(atEnd()) << "tab " << tab << " was not scrolled to its end";
            EXPECT_EQ(int(seen.size()), list()->property("count").toInt()) << "rows of tab " << tab << " never drawn";
        }
        ASSERT_NO_FATAL_FAILURE(chooseTab(shownTab));
    }

    std::shared_ptr<int> said = std::make_shared<int>(0);
    std::shared_ptr<std::atomic<bool>> speakersReleased = std::make_shared<std::atomic<bool>>(false);
    QTemporaryDir audio;
    std::vector<Meeting> meetings;
    FixtureApp app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    ParloraApp parloraApp;
    QmlScene scene;
    bool loaded = false;
    ulong wheelClock = 0;
};

// A meeting's transcript shows its own lines, in order, in every tab that lists lines: after another
// meeting was chosen, after a recording was started from a scrolled detail and its live lines gave way
// to the processed transcript, after a speaker was renamed, and after a retry replaced a transcript
// and the speaker analysis named its lines; in the main window's size at start and in its smallest.
TEST(MeetingDetailViewRowsTest, TheTranscriptShowsOnlyTheMeetingsOwnLinesInOrder)
{
    for (const QSize size : {QSize(1200, 760), QSize(980, 660)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        RowsWindow w(size);
        ASSERT_TRUE(w.loaded) << w.scene.warnings().join('\n').toStdString();
        ASSERT_EQ(w.scene.window()->size(), size);
        const Uuid longID = w.meetings[0].id;
        const Uuid emptyID = w.meetings[1].id;
        const Uuid keptID = w.meetings[2].id;
        const Uuid shortID = w.meetings[3].id;

        // The long meeting, read in its Volltext tab and scrolled far down.
        ASSERT_NO_FATAL_FAILURE(w.select(longID));
        ASSERT_NO_FATAL_FAILURE(w.chooseTab(1));
        ASSERT_NO_FATAL_FAILURE(w.scrollFarDown());
        ASSERT_NO_FATAL_FAILURE(w.expectDrawnRowsAreStored(longID, "the long meeting scrolled"));

        // Another meeting chosen: one without a transcript, then one with two lines.
        ASSERT_NO_FATAL_FAILURE(w.select(emptyID));
        EXPECT_EQ(w.drawnRows().size(), 0u) << "a meeting without a transcript draws rows";
        ASSERT_NO_FATAL_FAILURE(w.select(shortID));
        ASSERT_NO_FATAL_FAILURE(w.expectEveryTabShowsTheStoredRows(shortID, "another meeting chosen"));

        // Back to the long meeting, scrolled down again; the recording starts from there.
        ASSERT_NO_FATAL_FAILURE(w.select(longID));
        ASSERT_NO_FATAL_FAILURE(w.scrollFarDown());
        ASSERT_NO_FATAL_FAILURE(w.expectDrawnRowsAreStored(longID, "the long meeting scrolled again"));
        ASSERT_NO_FATAL_FAILURE(w.click(w.item("heroRecordButton")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.app.viewModel().isRecording(); }, 5000)) << "the recording did not start";
        const Uuid recordedID = *w.app.viewModel().currentMeetingID();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.shownID() == q(recordedID.uuidString()); }, 5000))
            << "the detail does not show the recording";
        ASSERT_TRUE(w.app.hearLiveChunk()) << "no live lines";
        w.scene.settle(40);
        ASSERT_TRUE(w.item("liveTranscript") && w.item("liveTranscript")->isVisible());
        EXPECT_EQ(w.drawnRows().size(), 0u) << "rows drawn beside the live lines";
        ASSERT_NO_FATAL_FAILURE(w.click(w.item("heroRecordButton")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app.viewModel().isRecording(); }, 5000)) << "the recording did not stop";

        // The live lines give way to the processed transcript, while the speakers are still looked for.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return w.detail()->property("transcriptSlot").toString() == "panel"; }, 30000))
            << "no transcript came";
        w.scene.settle(60);
        ASSERT_NO_FATAL_FAILURE(w.scrollToTop());
        ASSERT_NO_FATAL_FAILURE(w.expectEveryTabShowsTheStoredRows(recordedID, "the live lines gave way to the transcript"));

        // The speaker analysis ends: the meeting is "Fertig". (The tone tracks leave only the
        // microphone's lines, so their speaker stays; the retry below has its lines named.)
        *w.speakersReleased = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.scene.find("statusPill")->property("text").toString() == "Fertig"; },
                                    30000))
            << "the meeting did not finish";
        w.scene.settle(60);
        ASSERT_NO_FATAL_FAILURE(w.scrollToTop());
        ASSERT_NO_FATAL_FAILURE(w.expectEveryTabShowsTheStoredRows(recordedID, "the speakers were found"));

        // A speaker renamed through its chip.
        const Meeting recorded = w.stored(recordedID);
        ASSERT_TRUE(recorded.transcript && !recorded.transcript->segments.empty());
        const std::string label = recorded.transcript->segments.front().speakerLabel.value_or("");
        ASSERT_FALSE(label.empty()) << "the first line has no speaker";
        ASSERT_NO_FATAL_FAILURE(w.scrollToTop());
        ASSERT_NO_FATAL_FAILURE(w.click(w.item("speakerChip-" + q(label))));
        QObject* menu = w.scene.find("speakerMenu-" + q(label));
        ASSERT_NE(menu, nullptr);
        ASSERT_NO_FATAL_FAILURE(w.click(menu->findChild<QQuickItem*>("renameSpeaker")));
        ASSERT_TRUE(w.detail()->property("renameOpen").toBool());
        auto* field = w.item("renameField");
        ASSERT_NE(field, nullptr);
        field->forceActiveFocus();
        QTest::keyClick(w.scene.window(), Qt::Key_A, Qt::ControlModifier);
        w.scene.type(QStringLiteral("Torben"));
        ASSERT_NO_FATAL_FAILURE(w.click(w.item("renameSave")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.stored(recordedID).transcript->segments.front().speakerLabel == "Torben"; },
                                    5000))
            << "the rename was not stored";
        w.scene.settle(40);
        ASSERT_NO_FATAL_FAILURE(w.expectEveryTabShowsTheStoredRows(recordedID, "a speaker was renamed"));

        // A retry replaces the kept lines of a meeting read far down; then its speakers are named.
        *w.speakersReleased = false;
        ASSERT_NO_FATAL_FAILURE(w.select(keptID));
        ASSERT_NO_FATAL_FAILURE(w.scrollFarDown());
        ASSERT_NO_FATAL_FAILURE(w.expectDrawnRowsAreStored(keptID, "the kept lines scrolled"));
        ASSERT_NO_FATAL_FAILURE(w.scrollToTop());
        QObject* banner = w.scene.find("errorBanner");
        ASSERT_NE(banner, nullptr);
        ASSERT_NO_FATAL_FAILURE(w.click(banner->findChild<QQuickItem*>("errorBannerRetry")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.stored(keptID).status == MeetingStatus::diarizing; }, 30000))
            << "the retry made no transcript";
        w.scene.settle(60);
        const Meeting retried = w.stored(keptID);
        ASSERT_NE(retried.transcript->segments.size(), 12u) << "the retry kept the transcript";
        ASSERT_NO_FATAL_FAILURE(w.expectDrawnRowsAreStored(keptID, "a retry replaced the transcript"));
        *w.speakersReleased = true;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !w.app.viewModel().isBusy(keptID) && w.stored(keptID).status == MeetingStatus::completed; }, 30000))
            << "the retry did not end";
        w.scene.settle(60);
        ASSERT_NO_FATAL_FAILURE(w.expectEveryTabShowsTheStoredRows(keptID, "the retried meeting's speakers were named"));

        // And the long meeting once more, from its top.
        ASSERT_NO_FATAL_FAILURE(w.select(longID));
        ASSERT_NO_FATAL_FAILURE(w.scrollToTop());
        ASSERT_NO_FATAL_FAILURE(w.expectEveryTabShowsTheStoredRows(longID, "the long meeting chosen again"));

        // The fixtures' language model cannot be reached, which the log says; the screens must not warn.
        for (const QString& warning : w.scene.warnings())
            EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
        w.scene.clearWarnings();
    }
}

} // namespace
} // namespace parlora::ui
