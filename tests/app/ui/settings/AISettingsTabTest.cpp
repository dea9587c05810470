/*
 * Checks the AI settings tab on two levels: a table of inputs for the function that computes one
 * speech model row, and tests that load the tab's QML over a fixture app. The latter first build a
 * FixtureApp, with engines, installers or model loaders replaced where the test needs control, and
 * then call load(), since the QML takes its root properties from that app. They click items found
 * by object name and compare shown text, stored defaults and service state. Clicks and status
 * reports reach the screen through the event loop, so the scene is settled or polled before
 * results are read. A QML warning collected during a test fails it at teardown.
 */
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/ui/onboarding/VoiceEnrollmentModel.h"
#include "app/ui/settings/AISettingsModel.h"
#include "app/ui/settings/OllamaModelPickerModel.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/HeldThreadPool.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/QtPolling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "toolkit/diarization/DiarizerModels.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"

namespace parlora::ui {
namespace {

namespace fs = std::filesystem;
using screens::FixtureApp;
using screens::QmlScene;
using testsupport::waitForEvents;
using Status = SpeechModelRow::Status;

// The two required properties are filled from FixtureApp::rootProperties(), so a name changed here
// must change there too. The object name aiTab is what click() looks up in order to scroll.
const QString aiWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 620; height: 900
    color: Theme.windowBackground
    AISettingsTab { objectName: "aiTab"; anchors.fill: parent; services: window.services; enrollmentTickMs: 400 }
}
)");

// Calls the static rowState() with plain values, so no services, folders or event loop take part.
// The cases also fix which input wins: an installed copy hides a recorded failure, and progress or
// a failure counts for the row whose model it names, whichever model is selected.
TEST(AISettingsModelTest, RowStatesFromTheFoldersAndTheLoadStatus)
{
    using Load = AISettingsModel::LoadState;
    const QString base = QStringLiteral("openai_whisper-base");
    const QString medium = QStringLiteral("openai_whisper-medium");
    const QString turbo = QStringLiteral("openai_whisper-large-v3-turbo");
    // One row of the table: the inputs of rowState() first, then the status and text expected from
    // it. The name goes into each failure message, because the loop below reports the same source
    // lines for all cases.
    struct Case {
        const char* name;
        // Index of the row, counted from 0 among the five models: 1 is Base, 2 Small, 3 Medium and
        // 4 Turbo in the cases below.
        int model;
        QString selected;
        bool installed;
        // Tells two present copies apart: with installed true, a bundled one reads "In der App"
        // and another one "Heruntergeladen".
        bool bundled;
        // Filled by position in the cases: loading model, fraction, error text, repairing flag,
        // failed model, received bytes. A failure therefore has an empty first field and names its
        // model in the fifth. The last field is optional, and an empty one is not the same as 0.
        Load load;
        Status status;
        QString text;
    };
    // Numbers are cut, not rounded: 0.426 gives 42 %, and 1'234'599'999 bytes give 1.234,5 MB
    // although rounding would give 1.234,6. A megabyte is a million bytes here, written with
    // German separators. A byte count replaces the percentage even when a fraction is there too,
    // as with 0.2 in the gigabyte case, and a count of 0 still reads "0,0 MB empfangen".
    const std::vector<Case> cases{
        // Nothing ships inside the program here: Base without its folder is to be downloaded.
        {"base missing", 1, base, false, false, {}, Status::absent, QStringLiteral("140 MB · einmalig")},
        {"base shipped", 1, base, true, true, {}, Status::present, QStringLiteral("In der App")},
        {"base downloaded", 1, base, true, false, {}, Status::present, QStringLiteral("Heruntergeladen")},
        {"small missing", 2, base, false, false, {}, Status::absent, QStringLiteral("470 MB · einmalig")},
        {"turbo at 42.6 %", 4, turbo, false, false, {turbo, 0.426, {}, false, {}, {}}, Status::loading, QStringLiteral("42 % — 1.6 GB")},
        {"turbo at 99 %", 4, turbo, false, false, {turbo, 0.99, {}, false, {}, {}}, Status::loading, QStringLiteral("99 % — 1.6 GB")},
        {"turbo at 0", 4, turbo, false, false, {turbo, 0, {}, true, {}, {}}, Status::loading, QStringLiteral("0 % — 1.6 GB")},
        // A checkpoint listed without a size: what came so far, and that it runs, never a standing "0 %".
        {"turbo without a size", 4, turbo, false, false, {turbo, 0, {}, false, {}, 12'345'678}, Status::loading,
         QStringLiteral("Download läuft · 12,3 MB empfangen — 1.6 GB")},
        {"turbo without a size, nothing yet", 4, turbo, false, false, {turbo, 0, {}, false, {}, 0}, Status::loading,
         QStringLiteral("Download läuft · 0,0 MB empfangen — 1.6 GB")},
        {"turbo without a size, past a gigabyte", 4, turbo, false, false, {turbo, 0.2, {}, false, {}, 1'234'599'999},
         Status::loading, QStringLiteral("Download läuft · 1.234,5 MB empfangen — 1.6 GB")},
        {"another loads", 3, turbo, false, false, {turbo, 0.5, {}, false, {}, {}}, Status::absent, QStringLiteral("1.5 GB · einmalig")},
        {"medium failed", 3, medium, false, false, {{}, 0, QStringLiteral("Netz weg"), false, medium, {}}, Status::failed,
         QStringLiteral("Netz weg")},
        // A switch to Medium failed while Base stays chosen: the failure shows on Medium's row.
        {"failed switch", 3, base, false, false, {{}, 0, QStringLiteral("Netz weg"), false, medium, {}}, Status::failed,
         QStringLiteral("Netz weg")},
        {"failure of another model", 3, medium, false, false, {{}, 0, QStringLiteral("Netz weg"), false, turbo, {}},
         Status::absent, QStringLiteral("1.5 GB · einmalig")},
        {"failure hidden by an installed copy", 3, medium, true, false, {{}, 0, QStringLiteral("Netz weg"), false, medium, {}},
         Status::present, QStringLiteral("Heruntergeladen")},
    };
    for (const Case& c : cases) {
        // The stored choice is passed in as well as the index, so a case can have one model chosen
        // while the row of another is computed, as in "failed switch".
        const SpeechModelRow row = AISettingsModel::rowState(c.model, c.selected, c.installed, c.bundled, c.load);
        EXPECT_EQ(row.status, c.status) << c.name;
        EXPECT_EQ(row.statusText, c.text) << c.name;
        // The repairing flag of the load passes to the row just while that row is loading. "turbo
        // at 0" is the case that sets it.
        EXPECT_EQ(row.repairing, c.load.isRepairing && c.status == Status::loading) << c.name;
        // Tests whether a count exists, not whether it is above zero, so a download that has
        // received nothing yet counts as receiving.
        EXPECT_EQ(row.receiving, c.load.receivedBytes.has_value() && c.status == Status::loading) << c.name;
    }
    // A stored value that is none of the five selects no row.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(AISettingsModel::rowState(i, QStringLiteral("openai_whisper-huge"), false, false, {}).selected);
}

// Base of the tests that need a window. Items are looked up afresh by object name at each use,
// because the tab creates and destroys parts of itself when cards are switched or the sheet
// closes.
class AISettingsTabTest : public ::testing::Test {
protected:
    // Call it after the services and defaults are prepared, so that the tab starts from them. The
    // ASSERT inside ends just this helper, and the calling test goes on to its next line.
    void load(FixtureApp& fixture)
    {
        // The collected QML warnings are printed on failure, since a missing type or property
        // shows up there and not in the returned bool.
        ASSERT_TRUE(scene.load(aiWindow, fixture.rootProperties())) << scene.warnings().join('\n').toStdString();
        scene.settle(30);
    }
    // Runs before the members are destroyed, so it sees the warnings raised from loading up to the
    // end of the test body. A binding that fails without spoiling a checked text is still caught
    // here.
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    // Gives null both when nothing has the name and when the object is not an item, for example a
    // window. Tests use that null to show that a part of the tab was not created at all.
    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // isVisible() takes the parents into account, so an item inside a hidden parent counts as not
    // shown. A missing item gives false as well; where the difference matters the tests ask item()
    // instead.
    bool shown(const QString& name) const
    {
        QQuickItem* target = item(name);
        return target && target->isVisible();
    }
    // Static and given its window, because the enrollment sheet is a window of its own with its
    // own coordinates. An unscaled item of 200 by 40 at (10, 20) in the window is clicked at (110,
    // 40).
    static void clickIn(QQuickWindow* window, QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        // This check leaves click() and not the test, so a wrong name shows up here first and then
        // in the checks after the click.
        ASSERT_NE(target, nullptr) << name.toStdString();
        // The tab is taller than the window: the target is scrolled into view first.
        auto* tab = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("aiTab")));
        auto* content = qvariant_cast<QQuickItem*>(tab->property("contentItem"));
        // Mapped to the content item and not to the window, so the result does not depend on how
        // far the tab is scrolled already.
        const QPointF inContent = target->mapToItem(content, QPointF(0, 0));
        // Puts the target 100 pixels below the top edge: at 750 in the content, contentY becomes
        // 650. A target at 60 would give -40, which is raised to 0 so the tab is not pulled past
        // its start.
        tab->setProperty("contentY", std::max(0.0, inContent.y() - 100));
        // The scroll has to take effect before clickIn() computes the point to press, and the
        // second settle lets the handlers' changes reach the items before the test reads them.
        scene.settle(20);
        clickIn(scene.window(), target);
        scene.settle(20);
    }
    // The item has to exist, so ask shown() or item() first where it may be absent. The text is
    // read whether or not the item is visible.
    QString text(const QString& name) const { return item(name)->property("text").toString(); }
    // Plain pointers into the open sheet, owned by the scene. They must not be used once the sheet
    // has closed, because its enrollment is destroyed with it.
    struct EnrollmentSheet {
        QQuickWindow* window = nullptr;
        VoiceEnrollmentModel* enrollment = nullptr; // null when the sheet did not open
        QQuickItem* action = nullptr;
    };
    // Opens the sheet from the card and starts its recording with the sheet's main button.
    EnrollmentSheet startEnrollment()
    {
        click(QStringLiteral("ownVoiceRecord"));
        EnrollmentSheet sheet;
        sheet.window = qobject_cast<QQuickWindow*>(scene.find(QStringLiteral("enrollmentSheet")));
        // The members are filled in the order window, button, enrollment, and each missing one
        // ends the search. A caller that finds enrollment set can therefore rely on the other two
        // without checking them.
        if (!sheet.window)
            return sheet;
        sheet.action = sheet.window->findChild<QQuickItem*>(QStringLiteral("enrollmentAction"));
        if (!sheet.action)
            return sheet;
        sheet.enrollment = sheet.window->findChild<VoiceEnrollmentModel*>(QStringLiteral("enrollment"));
        clickIn(sheet.window, sheet.action);
        return sheet;
    }
    // The model instance that the loaded tab itself uses, so calls made on it show up in the
    // cards. It is null until load() has succeeded.
    AISettingsModel* ai() const { return qobject_cast<AISettingsModel*>(scene.find(QStringLiteral("aiSettings"))); }

    // Made by each test; goes after the screens that use it.
    std::unique_ptr<FixtureApp> fixture;
    // Must stay declared below fixture: members are destroyed in reverse order, which takes the
    // QML down while the services it is bound to still exist.
    QmlScene scene;
};

// Has two halves. First the progress texts are driven by hand through the status objects, without
// a download; then a real attempt fails against the fixture's model hub and is resolved by a copy
// put into the cache.
TEST_F(AISettingsTabTest, RowsFollowTheLoadStatusAndAFailedLoadOffersARetry)
{
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{});
    FixtureApp& app = *fixture;
    load(app);
    const QString base = QStringLiteral("speechModel-openai_whisper-base");
    // Nothing is stored under whisperModel in this test, as the checks further down confirm, so
    // Base is the model chosen by default.
    EXPECT_TRUE(item(base)->property("selected").toBool());
    EXPECT_TRUE(shown(base + QStringLiteral("-download"))) << "no model ships with the program here";
    EXPECT_EQ(text(QStringLiteral("speechFootnote")),
              QStringLiteral("Whisper läuft auf dem Prozessor dieses Computers. Bei Modellwechsel beginnt der Download "
                             "automatisch (siehe Status-Bubble auf Home)."));

    LoadStatus& status = app.services().loadStatus();
    // Reports straight to the status object that the tab follows. The name has to be that of the
    // loading model for its row to react.
    status.beginLoading("openai_whisper-large-v3-turbo");
    status.reportProgress("openai_whisper-large-v3-turbo", 0.426);
    scene.settle(20);
    const QString turbo = QStringLiteral("speechModel-openai_whisper-large-v3-turbo");
    EXPECT_TRUE(shown(turbo + QStringLiteral("-progress")));
    EXPECT_EQ(text(turbo + QStringLiteral("-progress")), QStringLiteral("42 % — 1.6 GB"));
    // With a known fraction the bar stands at its value. It runs just when the size is unknown, as
    // the next report shows.
    EXPECT_FALSE(item(turbo + QStringLiteral("-progress"))->property("running").toBool());
    // A checkpoint listed without a size: the megabytes it received, and a bar that runs.
    status.reportProgress("openai_whisper-large-v3-turbo", {0.426, 12'345'678});
    scene.settle(20);
    EXPECT_EQ(text(turbo + QStringLiteral("-progress")), QStringLiteral("Download läuft · 12,3 MB empfangen — 1.6 GB"));
    EXPECT_TRUE(item(turbo + QStringLiteral("-progress"))->property("running").toBool());
    // The speaker models' install says the same of its own download.
    DiarizerModelStatus& speakerModels = app.services().diarizerModelStatus();
    // A separate status object with its own line of text. The Turbo load is still open here, so
    // both reports are on screen together.
    speakerModels.beginInstall();
    speakerModels.reportProgress({0.1, 3'000'000});
    scene.settle(20);
    EXPECT_TRUE(shown(QStringLiteral("speakerModelInstall")));
    EXPECT_EQ(text(QStringLiteral("speakerModelInstall")),
              QStringLiteral("Sprecher-Modell wird geladen und umgewandelt … Download läuft · 3,0 MB empfangen"));
    // A plain fraction after a byte count brings the percentage back, so the text follows the
    // latest report and not the first kind seen.
    speakerModels.reportProgress(0.42);
    scene.settle(20);
    EXPECT_EQ(text(QStringLiteral("speakerModelInstall")), QStringLiteral("Sprecher-Modell wird geladen und umgewandelt … 42 %"));
    // Both reported loads are closed before the real one starts, so that what follows on the rows
    // comes from the click on Small.
    speakerModels.finish(std::nullopt);
    status.finishLoading("openai_whisper-large-v3-turbo", false, std::string("abgebrochen"));

    // The fixtures' model hub refuses connections: picking Small fetches it without choosing it,
    // and its row says why it failed and what to do; Base stays the chosen model.
    const QString small = QStringLiteral("speechModel-openai_whisper-small");
    click(small + QStringLiteral("-download"));
    ASSERT_TRUE(waitForEvents([&] { return shown(small + QStringLiteral("-retry")); }));
    // Still nothing stored: a failed download must not leave a choice behind that cannot be loaded
    // at the next start.
    EXPECT_EQ(app.services().defaults().string("whisperModel"), std::nullopt);
    EXPECT_TRUE(item(base)->property("selected").toBool());
    EXPECT_FALSE(item(small)->property("selected").toBool());
    const QString message = text(small + QStringLiteral("-error"));
    // The message is checked at its start, for the reason, and at its end, for the command. The
    // wording between the two is left open.
    EXPECT_TRUE(message.startsWith(
        QStringLiteral("Sprachmodell „Small“ konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n")))
        << message.toStdString();
    // The command ends with the folder in which the service looks for Small, taken from the
    // service itself, so a hand-made conversion lands where the cache is read.
    const QString command = QStringLiteral("convert-whisper ~/whisper-small ") +
                            QString::fromStdString(app.services().transcription().modelCacheURL("openai_whisper-small").string());
    EXPECT_TRUE(message.endsWith(QStringLiteral("\n") + command)) << message.toStdString();

    // A copy that appears in the cache ends the failed state of the row.
    const fs::path cached = app.services().transcription().modelCacheURL("openai_whisper-small") / "AudioEncoder.mlmodelc" / "weights";
    fs::create_directories(cached);
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the click below makes the tab look again. A single byte is enough for the row to count the
    // model as downloaded.
    std::ofstream(cached / "weight.bin") << "w";
    // Picking the model that is chosen already writes no default, which the next line checks.
    click(base);
    EXPECT_EQ(app.services().defaults().string("whisperModel"), std::nullopt);
    // Any load that the click started has to end first; then the row of Small is polled for its
    // new state.
    ASSERT_TRUE(waitForEvents([&] { return !app.services().loadStatus().loadingModel(); }));
    ASSERT_TRUE(waitForEvents([&] { return shown(small + QStringLiteral("-present")); }));
    EXPECT_EQ(text(small + QStringLiteral("-present")), QStringLiteral("Heruntergeladen"));
}

// An engine that transcribes nothing: enough to be the loaded model.
class AiTabSilentEngine : public SpeechEngine {
public:
    // Both calls return an empty list at once, so there is nothing for the stop token to
    // interrupt.
    std::vector<auralex::TranscriptionResult> transcribeFile(const fs::path&, const auralex::DecodingOptions&,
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

// "Herunterladen" on another model keeps the working model chosen and loaded until the new one is
// ready: the download can be cancelled from its row and tried again, and only a model that runs
// becomes the chosen one.
TEST_F(AISettingsTabTest, DownloadingAnotherModelSwitchesOnlyWhenItIsReady)
{
    // Both values are shared between the test and the installer, which blocks on a thread other
    // than the one running the event loop; hence atomics. They are held by shared pointers copied
    // into the lambdas, so they live as long as the options do.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto attempts = std::make_shared<std::atomic<int>>(0);
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), false, [release, attempts](AppServices::Options& o) {
        // Makes a new engine on each call, so the pipeline after the switch can be told from the
        // one before it by comparing them.
        o.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
            return std::make_shared<AiTabSilentEngine>();
        };
        // Holds the download at 30 % until the test lets it finish or the row cancels it.
        o.transcription.installer = [release, attempts](const std::string&, const fs::path& target, std::stop_token stop,
                                                        const WhisperModelInstaller::ProgressHandler& progress) {
            // Counted on entry, so a cancelled attempt counts too. The test ends with 2: the
            // cancelled one and the retry.
            ++*attempts;
            progress(0.3);
            // Polls every 2 ms for either way out. Without the stop check a cancel from the row
            // would leave this thread waiting for a release that the test gives much later.
            while (!release->load() && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Checked after the loop because both ways out arrive here. The cancelled kind goes
            // with the row's text "der Download wurde abgebrochen.", and throwing before the
            // folders are made means a cancelled attempt leaves no copy behind.
            if (stop.stop_requested())
                throw ModelInstallError(ModelInstallError::Kind::cancelled, "cancelled");
            fs::create_directories(target / "AudioEncoder.mlmodelc" / "weights");
            std::ofstream(target / "AudioEncoder.mlmodelc" / "weights" / "weight.bin") << "w";
        };
    });
    FixtureApp& app = *fixture;
    TranscriptionService& speech = app.services().transcription();
    const fs::path baseFolder = speech.modelCacheURL("openai_whisper-base") / "AudioEncoder.mlmodelc" / "weights";
    // Base gets its files before ensureLoaded(), so it is loaded from the cache. If it went to the
    // installer, the call would block there, since nothing has released it yet.
    fs::create_directories(baseFolder);
    std::ofstream(baseFolder / "weight.bin") << "w";
    speech.ensureLoaded();
    // Kept for comparison: an equal pipeline later means that Base was neither unloaded nor loaded
    // anew in the meantime.
    const auto baseEngine = speech.pipeline();
    ASSERT_TRUE(baseEngine);
    load(app);

    const QString base = QStringLiteral("speechModel-openai_whisper-base");
    const QString medium = QStringLiteral("speechModel-openai_whisper-medium");
    click(medium + QStringLiteral("-download"));
    // Waits for the exact text and not just for the bar, since 30 % proves that the installer has
    // been entered and is now held.
    ASSERT_TRUE(waitForEvents([&] { return text(medium + QStringLiteral("-progress")) == QStringLiteral("30 % — 1.5 GB"); }));
    EXPECT_TRUE(shown(medium + QStringLiteral("-cancel")));
    EXPECT_TRUE(item(base)->property("selected").toBool()) << "Base stays chosen during the download";
    EXPECT_FALSE(item(medium)->property("selected").toBool());
    EXPECT_EQ(speech.pipeline(), baseEngine) << "and loaded";
    EXPECT_EQ(app.services().defaults().string("whisperModel"), std::nullopt);

    // The cancel has to travel from the row through the stop token to the waiting installer and
    // come back as an exception, so the retry button is polled for.
    click(medium + QStringLiteral("-cancel"));
    ASSERT_TRUE(waitForEvents([&] { return shown(medium + QStringLiteral("-retry")); }));
    EXPECT_TRUE(text(medium + QStringLiteral("-error")).contains(QStringLiteral("der Download wurde abgebrochen.")))
        << text(medium + QStringLiteral("-error")).toStdString();
    EXPECT_TRUE(item(base)->property("selected").toBool());
    EXPECT_EQ(speech.pipeline(), baseEngine);

    // "Erneut versuchen" tries Medium again; once it runs it is the chosen and loaded model.
    click(medium + QStringLiteral("-retry"));
    ASSERT_TRUE(waitForEvents([&] { return shown(medium + QStringLiteral("-progress")); }));
    // The second entry shows that the retry started a new download and did not just show the old
    // state again.
    EXPECT_EQ(attempts->load(), 2);
    EXPECT_TRUE(item(base)->property("selected").toBool());
    release->store(true);
    // Selection is the last thing to wait for: the installer has to return and an engine has to be
    // made before the row of Medium becomes the chosen one.
    ASSERT_TRUE(waitForEvents([&] { return item(medium)->property("selected").toBool(); }));
    EXPECT_FALSE(item(base)->property("selected").toBool());
    // The default is written at the switch, in contrast to the check during the download, where
    // nothing was stored.
    EXPECT_EQ(app.services().defaults().string("whisperModel"), "openai_whisper-medium");
    EXPECT_EQ(speech.loadedModelName(), "openai_whisper-medium");
    EXPECT_NE(speech.pipeline(), baseEngine);
    ASSERT_TRUE(waitForEvents([&] { return shown(medium + QStringLiteral("-present")); }));
    EXPECT_EQ(text(medium + QStringLiteral("-present")), QStringLiteral("Heruntergeladen"));
}

// Goes through the parts of the tab that work without a model or a server: the own voice card, the
// back-end cards, and the sheet closed by mouse and by keyboard while it records.
TEST_F(AISettingsTabTest, BackEndCardsSwitchTheDetailsAndTheOwnVoiceCanBeRemoved)
{
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{});
    FixtureApp& app = *fixture;
    // Stored before load(), so the card starts in its registered state. Three numbers are enough,
    // as this test asks whether a print exists and compares no voices.
    ASSERT_TRUE(app.services().speakerDirectory().setEnrolledSelf("You", std::vector<float>{1, 0, 0}));
    load(app);
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Stimme registriert"));
    EXPECT_EQ(text(QStringLiteral("ownVoiceRecord")), QStringLiteral("Neu aufnehmen"));
    click(QStringLiteral("ownVoiceRemove"));
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Noch nicht registriert"));
    EXPECT_FALSE(shown(QStringLiteral("ownVoiceRemove")));
    // The removal has to reach the directory and not just the card, or the voice would come back
    // at the next load.
    EXPECT_FALSE(app.services().speakerDirectory().enrolledSelfPrint().has_value());

    EXPECT_TRUE(shown(QStringLiteral("ollamaPicker")));
    // Checked with item(), not shown(): the form of a back end that is not chosen does not exist
    // at all. The same holds for the picker after the switch to Azure.
    EXPECT_FALSE(item(QStringLiteral("azureForm")));
    click(QStringLiteral("backend-azureOpenAI"));
    EXPECT_EQ(app.services().defaults().string("llmBackend"), "azureOpenAI");
    EXPECT_TRUE(shown(QStringLiteral("azureForm")));
    EXPECT_FALSE(item(QStringLiteral("ollamaPicker")));
    click(QStringLiteral("backend-remoteOllama"));
    EXPECT_TRUE(shown(QStringLiteral("remoteOllamaURL")));

    // Closing the sheet cancels a recording that still runs: the microphone goes with it.
    click(QStringLiteral("ownVoiceRecord"));
    auto* sheet = qobject_cast<QQuickWindow*>(scene.find(QStringLiteral("enrollmentSheet")));
    ASSERT_NE(sheet, nullptr);
    auto* enrollment = sheet->findChild<VoiceEnrollmentModel*>(QStringLiteral("enrollment"));
    ASSERT_NE(enrollment, nullptr);
    clickIn(sheet, sheet->findChild<QQuickItem*>(QStringLiteral("enrollmentAction")));
    scene.settle(20);
    EXPECT_EQ(enrollment->state(), QStringLiteral("recording"));
    // A QPointer becomes null when its object is destroyed, so it can be asked after the sheet has
    // closed. The plain pointer beside it must not be used from then on.
    QPointer<VoiceEnrollmentModel> guard(enrollment);
    clickIn(sheet, sheet->findChild<QQuickItem*>(QStringLiteral("enrollmentSkip")));
    scene.settle(30);
    // Destruction is what is tested, since a sheet that was merely hidden could go on recording.
    EXPECT_TRUE(guard.isNull()) << "the sheet and its enrollment are gone";
    EXPECT_FALSE(scene.find(QStringLiteral("enrollmentSheet")));
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Noch nicht registriert"));

    // So does Escape, from the keyboard alone: Return starts the recording, Escape closes the sheet.
    click(QStringLiteral("ownVoiceRecord"));
    sheet = qobject_cast<QQuickWindow*>(scene.find(QStringLiteral("enrollmentSheet")));
    ASSERT_NE(sheet, nullptr);
    // Key events go to the active window. Activation is asynchronous, so the test waits for it
    // before the first key, or Return could miss the sheet.
    sheet->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    // The guard is set anew, because reopening the sheet makes another enrollment.
    guard = sheet->findChild<VoiceEnrollmentModel*>(QStringLiteral("enrollment"));
    ASSERT_FALSE(guard.isNull());
    QTest::keyClick(sheet, Qt::Key_Return);
    scene.settle(20);
    EXPECT_EQ(guard->state(), QStringLiteral("recording"));
    QTest::keyClick(sheet, Qt::Key_Escape);
    scene.settle(30);
    EXPECT_TRUE(guard.isNull()) << "Escape left the sheet and its recording";
    EXPECT_FALSE(scene.find(QStringLiteral("enrollmentSheet")));
}

// Switching to a remote server that lacks the chosen model: the picker shows that server's models
// and marks the chosen one, so that nobody learns of it from a refused summary. The local server
// answers slowly, so its answer comes after the remote one's and must not be shown for it.
TEST_F(AISettingsTabTest, ARemoteServerWithoutTheChosenModelIsShownWithTheModelMarked)
{
    testsupport::FakeOllamaScript localScript;
    localScript.models = {"llama3.2:3b"};
    // Makes the local answer arrive 300 ms late, so the switch below can happen while that request
    // is still open.
    localScript.tagsDelayMs = 300;
    testsupport::FakeOllamaServer local(localScript);
    ASSERT_GT(local.start(), 0);
    testsupport::FakeOllamaScript remoteScript;
    remoteScript.models = {"qwen2.5:7b"};
    testsupport::FakeOllamaServer remote(remoteScript);
    ASSERT_GT(remote.start(), 0);
    // The local server is the address the app starts with; the remote one is reached through the
    // stored URL below.
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, local.baseUrl());
    FixtureApp& app = *fixture;
    // Both defaults are set before load(), so the picker opens with a chosen model that the local
    // server has and the remote one lacks.
    app.services().defaults().set("ollamaModel", std::string("llama3.2:3b"));
    app.services().defaults().set("remoteOllamaURL", remote.baseUrl());
    load(app);
    auto* picker = item(QStringLiteral("ollamaPicker"))->findChild<OllamaModelPickerModel*>();
    ASSERT_NE(picker, nullptr);

    // While the local server is still being asked, the remote one is chosen.
    click(QStringLiteral("backend-remoteOllama"));
    EXPECT_EQ(app.services().defaults().string("llmBackend"), "remoteOllama");
    // Waits until the picker has no request under way, then settles so that the cards are rebuilt
    // from its result.
    ASSERT_TRUE(waitForEvents([&] { return !picker->refreshing(); }));
    scene.settle(30);
    EXPECT_EQ(text(QStringLiteral("ollamaConnection")), QStringLiteral("Verbunden"));
    EXPECT_TRUE(shown(QStringLiteral("card-qwen2.5:7b-installed")));
    EXPECT_FALSE(shown(QStringLiteral("card-llama3.2:3b-installed"))) << "the local server's model shown as the remote's";
    // The chosen model keeps a card although the server does not list it, and that card carries
    // the mark in place of the installed sign.
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-missing")));
    EXPECT_EQ(text(QStringLiteral("card-llama3.2:3b-missing")), QStringLiteral("Gewählt, aber nicht auf diesem Server"));
    ASSERT_TRUE(shown(QStringLiteral("selectedModelMissingBanner")));
    // The words depend on the back end: here they speak of the server, while the local case at the
    // end of the test says that the model is not installed.
    EXPECT_TRUE(text(QStringLiteral("selectedModelMissing")).startsWith(QStringLiteral("Der Server hat das gewählte Modell „llama3.2:3b“ nicht")));

    // Choosing the server's model takes the mark away; back on the local server, that one lacks it.
    click(QStringLiteral("ollamaCard-qwen2.5:7b"));
    // Shows that the choice is one value for both back ends: it is made on the remote server and
    // is then the model missing on the local one.
    EXPECT_EQ(app.services().defaults().string("ollamaModel"), "qwen2.5:7b");
    EXPECT_FALSE(shown(QStringLiteral("selectedModelMissingBanner")));
    EXPECT_FALSE(shown(QStringLiteral("card-llama3.2:3b-missing")));
    click(QStringLiteral("backend-localOllama"));
    ASSERT_TRUE(waitForEvents([&] { return !picker->refreshing(); }));
    scene.settle(30);
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-installed")));
    EXPECT_TRUE(shown(QStringLiteral("card-qwen2.5:7b-missing")));
    EXPECT_TRUE(text(QStringLiteral("selectedModelMissing")).startsWith(QStringLiteral("Das gewählte Modell „qwen2.5:7b“ ist nicht installiert")));
}

// The speaker models could not be fetched (no network here): the tab says why and what to do, and
// its button tries again.
TEST_F(AISettingsTabTest, SpeakerModelsThatCannotBeFetchedSayWhatToDoAndCanBeTriedAgain)
{
    testsupport::TempDir folders;
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), false, [&](AppServices::Options& o) {
        // Without a loader the service has to go through the install settings that follow, which
        // is the path this test needs to see fail.
        o.diarization.modelLoader = {};
        o.diarization.modelsFolder = folders / "speaker-models";
        // An endpoint on this computer at which the connection is expected to fail, so the result
        // does not depend on a network.
        o.diarization.install.hub.endpoint = "http://127.0.0.1:1";
        o.diarization.install.hub.downloadBase = folders / "snapshots";
        o.diarization.install.hub.token = "hf_tab";
        // The converters come after the download. If one were reached, its text would turn up in
        // place of the expected connection message and fail the comparison.
        const auto unreachable = [](const fs::path&, const fs::path&, std::stop_token) {
            throw std::logic_error("nothing was fetched to convert");
        };
        o.diarization.install.segmentation = unreachable;
        o.diarization.install.embedding = unreachable;
    });
    FixtureApp& app = *fixture;
    load(app);
    EXPECT_FALSE(shown(QStringLiteral("speakerModelProblem"))) << "nothing to say before a load";

    // The spy has to exist before the retry is called, or a finish signalled early would be missed
    // and the wait would run out.
    QSignalSpy finished(ai(), &AISettingsModel::speakerModelRetryFinished);
    ai()->retrySpeakerModels();
    ASSERT_TRUE(waitForEvents([&] { return finished.count() == 1; }));
    scene.settle(20);
    ASSERT_TRUE(shown(QStringLiteral("speakerModelProblem")));
    const QString expected = QStringLiteral(
        "Sprecher-Modell konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n"
        "Erneut versuchen, sobald du online bist. Bis dahin werden Meetings ohne Sprecher-Erkennung abgeschlossen.");
    EXPECT_EQ(ai()->speakerModelProblem(), expected);
    // The words are the first child of the problem item, so moving another child in front of them
    // breaks this lookup. value(0) gives null on an empty list, which the next check reports.
    auto* words = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("speakerModelProblem")))->childItems().value(0);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->property("text").toString(), expected);

    // Tried again from the tab: another attempt runs (the status says it is installing) and ends the same way.
    int installs = 0;
    // Counts each change signalled while an install is under way, progress included, so one
    // attempt may count several times. That is why the check below asks for at least 1 and not for
    // an exact number.
    QObject::connect(&app.services().diarizerModelStatus(), &DiarizerModelStatus::changed, [&] {
        if (app.services().diarizerModelStatus().installing()) ++installs;
    });
    // The first retry ended as the load before it: the line under the words says that it ran.
    auto* note = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("speakerModelRetryNote")));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    // The count is of retries: the call made directly on the model above was the first, and the
    // click below makes it 2.
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("Erneut versucht (1×) — ohne Erfolg."));
    {
        // While the attempt waits for a worker, the button says that it runs and takes no second click.
        testsupport::HeldThreadPool held(app.services().workers());
        // The attempt stays queued as long as the held pool lives, which gives the checks in this
        // block a stable state to look at. The end of the block lets the workers go.
        click(QStringLiteral("speakerModelRetry"));
        auto* button = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("speakerModelRetry")));
        EXPECT_EQ(button->property("text").toString(), QStringLiteral("Wird versucht …"));
        EXPECT_FALSE(button->isEnabled());
        EXPECT_FALSE(note->isVisible());
        // Calls the model past its disabled button. This second request must not queue another
        // attempt, and the later checks bear that out: two finishes in all and "2×" in the note.
        ai()->retrySpeakerModels();
    }
    ASSERT_TRUE(waitForEvents([&] { return finished.count() == 2; }));
    scene.settle(20);
    EXPECT_GE(installs, 1);
    EXPECT_EQ(ai()->speakerModelProblem(), expected);
    // A failed attempt leaves no manager behind, so the service does not pass for one that can
    // tell speakers apart.
    EXPECT_FALSE(app.services().diarization().manager());
    EXPECT_EQ(qobject_cast<QQuickItem*>(scene.find(QStringLiteral("speakerModelRetry")))->property("text").toString(),
              QStringLiteral("Erneut versuchen"));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("Erneut versucht (2×) — ohne Erfolg."));
}

// An enrollment whose speaker models cannot be had leaves no voice: a retry of the kept recording
// says that it ran, and the card behind the sheet says the enrollment failed and why, instead of
// looking as if nothing had been tried. A stored voice, or a removal, ends that.
TEST_F(AISettingsTabTest, AFailedEnrollmentShowsInTheSheetAndOnTheOwnVoiceCard)
{
    // Gives the test a sound server of its own, so recording does not depend on the sound devices
    // of the computer.
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no private PulseAudio daemon: " << daemon.reason());
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), true, [](AppServices::Options& options) {
        // Recording works as usual, and the failure comes when the speaker models are loaded for
        // the analysis. This leaves a finished recording to try again with.
        options.diarization.modelLoader = []() -> sonexa::DiarizerModels {
            throw std::runtime_error("keine Sprecher-Modelle");
        };
    });
    FixtureApp& app = *fixture;
    testsupport::SignalFeeder feeder("micfeed", testsupport::voiceSample);
    load(app);
    const EnrollmentSheet opened = startEnrollment();
    ASSERT_NE(opened.enrollment, nullptr);
    QQuickWindow* sheet = opened.window;
    VoiceEnrollmentModel* enrollment = opened.enrollment;
    QQuickItem* action = opened.action;
    // Covers the whole countdown and the analysis after it, hence the long limit. The state
    // reached is printed if the wait runs out.
    ASSERT_TRUE(waitForEvents([&] { return enrollment->state() == QStringLiteral("failed"); }, std::chrono::seconds(40)))
        << enrollment->state().toStdString();
    // The retries below depend on this: they analyse the recording that was kept and do not ask
    // the user to speak again.
    ASSERT_TRUE(enrollment->keepsRecording()) << enrollment->message().toStdString();
    scene.settle(20);
    auto* note = sheet->findChild<QQuickItem*>(QStringLiteral("enrollmentRetryNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible());
    for (int retry = 1; retry <= 2; ++retry) {
        // Moves the app's clock past the settle time of the button without sleeping. The button
        // has just changed its meaning, and a press too soon after that is not taken for the new
        // one.
        app.screenOffset += VoiceEnrollmentModel::actionSettle; // a press aimed at it, not at what it replaced
        clickIn(sheet, action); // "Erneut versuchen"
        ASSERT_TRUE(waitForEvents([&] { return enrollment->state() == QStringLiteral("failed"); }, std::chrono::seconds(10)));
        scene.settle(20);
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->property("text").toString(), QStringLiteral("Erneut versucht (%1×) — ohne Erfolg.").arg(retry));
    }
    // Copied before the sheet closes, because the enrollment goes with it and the card is compared
    // with the same words afterwards.
    const QString reason = enrollment->message();
    EXPECT_FALSE(reason.isEmpty());
    sheet->close();
    scene.settle(30);
    EXPECT_FALSE(scene.find(QStringLiteral("enrollmentSheet")));
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Registrierung fehlgeschlagen"));
    EXPECT_EQ(text(QStringLiteral("ownVoiceSubtitle")), reason);

    ASSERT_TRUE(app.services().speakerDirectory().setEnrolledSelf("You", std::vector<float>{1, 0, 0}));
    // The print was stored directly in the directory, past the sheet, so the settings model has to
    // be told. That call also clears the failure from the card.
    ai()->ownVoiceEnrolledAgain();
    scene.settle(10);
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Stimme registriert"));
    // Puts the failure back while a voice is stored, so the removal button is there to click and
    // the removal has a failure to clear.
    ai()->noteEnrollmentFailed(reason);
    click(QStringLiteral("ownVoiceRemove"));
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Noch nicht registriert"));
    EXPECT_EQ(text(QStringLiteral("ownVoiceSubtitle")),
              QStringLiteral("30 Sekunden Aufnahme, danach erkennt Parlora dich automatisch."));
}

// The whole path with real models: microphone, countdown, analysis, stored print and card. It
// differs from the failing test in the loader, which reads the models from the test model folder.
TEST_F(AISettingsTabTest, EnrollingFromTheMicrophoneChangesTheOwnVoiceCard)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no private PulseAudio daemon: " << daemon.reason());
    const fs::path models = testsupport::testModelsDir() / "diarization";
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), true, [&](AppServices::Options& options) {
        // The folder is captured by value, because the loader is kept in the options and can run
        // after the lambda that set it has returned.
        options.diarization.modelLoader = [models] {
            return sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc");
        };
    });
    FixtureApp& app = *fixture;
    testsupport::SignalFeeder feeder("micfeed", testsupport::voiceSample);
    load(app);
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Noch nicht registriert"));

    const EnrollmentSheet opened = startEnrollment();
    ASSERT_NE(opened.enrollment, nullptr);
    QQuickWindow* sheet = opened.window;
    VoiceEnrollmentModel* enrollment = opened.enrollment;
    QQuickItem* action = opened.action;
    EXPECT_EQ(enrollment->state(), QStringLiteral("recording"));
    // Read right after the click, before the event loop runs again, so the countdown still stands
    // at its full length.
    EXPECT_EQ(enrollment->secondsRemaining(), 30);
    // A level above 0.05 shows that the fed voice reaches the recorder. Without this check a
    // silent input would show itself much later, as a failed analysis.
    ASSERT_TRUE(waitForEvents([&] { return enrollment->level() > 0.05; }, std::chrono::seconds(5))) << "the microphone is heard";
    // ... and seen: the level bar fills while the countdown runs.
    auto* meter = sheet->findChild<QQuickItem*>(QStringLiteral("enrollmentLevel"));
    ASSERT_NE(meter, nullptr);
    EXPECT_TRUE(meter->isVisible());
    auto* fill = meter->findChild<QQuickItem*>(QStringLiteral("levelFill"));
    ASSERT_NE(fill, nullptr);
    EXPECT_TRUE(waitForEvents([&] { return fill->width() > 0; }, std::chrono::seconds(3)));
    // Waits for either end state, so a failure stops the wait at once and the check below can
    // print its message instead of a bare timeout.
    ASSERT_TRUE(waitForEvents([&] { return enrollment->state() == QStringLiteral("finished") ||
                                           enrollment->state() == QStringLiteral("failed"); },
                              std::chrono::seconds(40)));
    ASSERT_EQ(enrollment->state(), QStringLiteral("finished")) << enrollment->message().toStdString();
    scene.settle(20);
    EXPECT_EQ(action->property("label").toString(), QStringLiteral("Weiter"));
    // The main button now means "Weiter", so the clock is moved past the settle time here as well
    // before it is pressed.
    app.screenOffset += VoiceEnrollmentModel::actionSettle;
    clickIn(sheet, action);
    scene.settle(30);
    EXPECT_FALSE(scene.find(QStringLiteral("enrollmentSheet")));
    EXPECT_EQ(text(QStringLiteral("ownVoiceTitle")), QStringLiteral("Stimme registriert"));
    // Asserted first, because the next line reads the name out of the optional.
    ASSERT_TRUE(app.services().speakerDirectory().enrolledSelfPrint().has_value());
    EXPECT_EQ(app.services().speakerDirectory().enrolledSelfPrint()->name, "You");
}

// The speaker models install on their first use, which the enrollment's analysis waits for: the sheet
// shows the install and how far it is, not only "Stimme wird analysiert …", and the analysis when it is in.
TEST_F(AISettingsTabTest, AnEnrollmentWaitingForTheSpeakerModelsShowsTheirInstall)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no private PulseAudio daemon: " << daemon.reason());
    const fs::path models = testsupport::testModelsDir() / "diarization";
    // A gate between the test and the loader: as long as it is false, the analysis waits for its
    // models and the sheet stays in the processing state.
    auto installed = std::make_shared<std::atomic<bool>>(false);
    fixture = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), true, [&](AppServices::Options& options) {
        // Both captures are copies, so the loader's share of the gate stays valid even if it is
        // still running when the test body has ended.
        options.diarization.modelLoader = [models, installed] {
            // Bounded, so a test that fails before it lets the models in still ends.
            for (int waited = 0; !*installed && waited < 20000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc");
        };
    });
    FixtureApp& app = *fixture;
    // Opens the gate on every way out, a failed ASSERT included. As a local it goes before the
    // fixture members are destroyed, so taking down the app does not have to sit out the loader's
    // limit of 20000 waits.
    const auto letIn = qScopeGuard([&] { *installed = true; });
    testsupport::SignalFeeder feeder("micfeed", testsupport::voiceSample);
    load(app);
    const EnrollmentSheet opened = startEnrollment();
    ASSERT_NE(opened.enrollment, nullptr);
    VoiceEnrollmentModel* enrollment = opened.enrollment;
    ASSERT_TRUE(waitForEvents([&] { return enrollment->state() != QStringLiteral("recording"); }, std::chrono::seconds(40)));
    // Must be processing and not failed or finished: the loader is held, so the analysis cannot
    // have ended yet.
    ASSERT_EQ(enrollment->state(), QStringLiteral("processing")) << enrollment->message().toStdString();
    auto* processing = opened.window->findChild<QQuickItem*>(QStringLiteral("enrollmentProcessing"));
    ASSERT_NE(processing, nullptr);
    EXPECT_TRUE(processing->isVisible());
    // The recording's last sound and its file come first; then the sheet waits for the models.
    ASSERT_TRUE(waitForEvents([&] { return enrollment->processingText() != VoiceEnrollmentModel::savingText(); },
                              std::chrono::seconds(20)));

    // The install's reports, as the diarization service makes them while it fetches and converts.
    DiarizerModelStatus& install = app.services().diarizerModelStatus();
    // The replaced loader reports no install of its own, so the test makes the reports on the same
    // status object that the sheet follows.
    install.beginInstall();
    install.reportProgress(0.42);
    scene.settle(10);
    EXPECT_EQ(processing->property("text").toString(), QStringLiteral("Sprecher-Modell wird geladen und umgewandelt … 42 %"));
    auto* bar = opened.window->findChild<QQuickItem*>(QStringLiteral("enrollmentInstallBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    install.reportProgress(0.5);
    scene.settle(10);
    EXPECT_EQ(processing->property("text").toString(), QStringLiteral("Sprecher-Modell wird geladen und umgewandelt … 50 %"));
    // A checkpoint listed without a size: what came, and that it runs.
    install.reportProgress({0.5, 7'654'321});
    scene.settle(10);
    EXPECT_EQ(processing->property("text").toString(),
              QStringLiteral("Sprecher-Modell wird geladen und umgewandelt … Download läuft · 7,6 MB empfangen"));
    // Ends the reported install while the gate is still shut, so the sheet falls back to its
    // analysis text and stays there long enough for the spinner to be checked.
    install.finish(std::nullopt);
    scene.settle(10);
    EXPECT_EQ(processing->property("text").toString(), QStringLiteral("Stimme wird analysiert …"));
    EXPECT_FALSE(bar->isVisible());
    // The analysis is shown by the spinner, turning.
    auto* busy = opened.window->findChild<QQuickItem*>(QStringLiteral("enrollmentBusy"));
    auto* arc = opened.window->findChild<QQuickItem*>(QStringLiteral("enrollmentBusyArc"));
    ASSERT_TRUE(busy && arc);
    EXPECT_TRUE(busy->isVisible());
    // Taken as a starting value. The test asks that the angle changes, not by how much, so it does
    // not depend on the speed of the animation.
    const qreal turned = arc->rotation();
    EXPECT_TRUE(waitForEvents([&] { return arc->rotation() != turned; }, std::chrono::seconds(5))) << "the spinner stands still";

    *installed = true;
    // With the gate open the loader returns the real models, and the recording that waited is
    // analysed to its end.
    ASSERT_TRUE(waitForEvents([&] { return enrollment->state() != QStringLiteral("processing"); }, std::chrono::seconds(40)));
    EXPECT_EQ(enrollment->state(), QStringLiteral("finished")) << enrollment->message().toStdString();
}

} // namespace
} // namespace parlora::ui
