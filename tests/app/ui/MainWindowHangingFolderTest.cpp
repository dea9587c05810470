// The program's start and its window while meetings left by an ended run lie in a folder that stops
// answering (a FUSE folder, whose reads wait in the kernel as a stalled share's do).
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/model/TranscriptCoverage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/main/Sections.h"
#include "platform/audio/WavWriter.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "tests/support/DamagedWav.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

class MainWindowHangingFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hanging.available())
            SKIP_UNLESS_CI(hanging.reason());
    }
    void TearDown() override { hanging.letGo(); }

    // A meeting that an ended run left `status`, with a recording of six seconds on each track in its
    // audio folder, which lies in the hanging folder (a link to a folder of the mount).
    Meeting leftOnTheHangingFolder(const std::string& title, MeetingStatus status, int minutesAgo)
    {
        Meeting m = Meeting::startingNow(title, UiFixtures::now() - std::chrono::minutes(minutesAgo));
        m.status = status;
        const std::string id = m.id.uuidString();
        const std::filesystem::path files = hanging.source() / id;
        std::filesystem::create_directories(files);
        const std::vector<float> said = testsupport::voice(150, 6);
        platform::WavWriter::writeFile(files / "mic.wav", said.data(), said.size(), 16000, 1);
        platform::WavWriter::writeFile(files / "system.wav", said.data(), said.size(), 16000, 1);
        const std::filesystem::path audio = support / "Parlora" / "Audio";
        std::filesystem::create_directories(audio);
        std::filesystem::create_directory_symlink(hanging.folder() / id, audio / id);
        // The share answered when the meeting was recorded: its folder is known, and each look at it
        // later waits on its own (see tools/hung_folder).
        EXPECT_TRUE(std::filesystem::exists(audio / id / "mic.wav"));
        m.micAudioPath = (audio / id / "mic.wav").string();
        m.systemAudioPath = (audio / id / "system.wav").string();
        return m;
    }

    // Starts the program over `meetings` as main() does: the root, the main window, then the launch.
    void start(const std::vector<Meeting>& meetings)
    {
        app = std::make_unique<FixtureApp>(meetings, std::string(), false,
                                           [this](AppServices::Options& o) { o.applicationSupport = support; });
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        panelModel = app->makeViewModel();
        ASSERT_TRUE(scene.load(FixtureApp::mainWindowSource, app->mainWindowProperties(parloraApp.get(), panelModel.get())))
            << scene.warnings().join('\n').toStdString();
        parloraApp->launch();
    }

    // Whether the window's thread takes a queued call within a few seconds.
    bool answers()
    {
        bool answered = false;
        QTimer::singleShot(0, scene.window(), [&] { answered = true; });
        return QTest::qWaitFor([&] { return answered; }, 5000);
    }
    void click(QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible());
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        scene.settle(30);
    }
    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Opens the meeting's detail as a person does: the meetings section, then its row in the list.
    void open(const Meeting& meeting)
    {
        click(item(QStringLiteral("sidebar-meetings")));
        click(item(QStringLiteral("meetingRow-") + QString::fromStdString(meeting.id.uuidString())));
    }
    const Meeting* find(const Meeting& meeting) { return app->viewModel().findMeeting(meeting.id); }
    // The left meeting's recovery has ended: its processing failed, there being no speech model.
    bool ended(const Meeting& meeting)
    {
        const Meeting* now = find(meeting);
        return now && now->status == MeetingStatus::failed && !app->viewModel().isBusy(meeting.id);
    }

    testsupport::FuseHangingFolder hanging{testsupport::toolPath("hung_folder")};
    QTemporaryDir data;
    std::filesystem::path support = data.path().toStdString();
    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<ParloraApp> parloraApp;
    std::unique_ptr<MeetingListViewModel> panelModel;
    QmlScene scene;
};

// One meeting was being recorded, one transcribed from its kept live lines when the run ended; the
// folder of both hangs. The window is up and answers at once; the meetings go on once the folder does.
TEST_F(MainWindowHangingFolderTest, AStartWithLeftMeetingsOnAFolderThatHangsShowsTheWindowAndAnswers)
{
    const Meeting recording = leftOnTheHangingFolder("Aufnahme beim Absturz", MeetingStatus::recording, 30);
    Meeting transcribing = leftOnTheHangingFolder("Beim Beenden transkribiert", MeetingStatus::transcribing, 60);
    transcribing.systemAudioPath.reset();
    TranscriptSegment kept;
    kept.id = Uuid::random();
    kept.text = "Hallo zusammen";
    kept.endTime = 2;
    transcribing.transcript = Transcript{{kept}, "de"};
    TranscriptCoverage covered;
    covered.add(AudioSource::microphone, 0, 2);
    testsupport::writeFile(hanging.source() / transcribing.id.uuidString() / "live-coverage.json", covered.toJson());

    platform::LogCapture log;
    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging);
    start({recording, transcribing});

    // Each meeting's look at its files waits in the folder; the window answers meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hanging.held() >= 2 || watchdog.fired(); }, 20000));
    ASSERT_TRUE(answers());
    ASSERT_FALSE(watchdog.fired()) << "the start waited for the folder";
    EXPECT_FALSE(scene.grab().isNull());
    open(recording);
    EXPECT_EQ(app->viewModel().property("selectedMeetingID").toString().toStdString(), recording.id.uuidString());
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Meetings));
    EXPECT_TRUE(answers());
    EXPECT_EQ(find(recording)->status, MeetingStatus::recording) << "nothing is decided before the folder answers";
    EXPECT_EQ(find(transcribing)->status, MeetingStatus::transcribing);
    EXPECT_FALSE(watchdog.fired());

    // The folder answers: the recording goes on from its files, the live lines from what they cover.
    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended(recording) && ended(transcribing); }, 30000));
    EXPECT_TRUE(log.contains("misses microphone 2.0–6.0 s")) << "what the kept lines cover was not read";
    ASSERT_TRUE(find(transcribing)->transcript);
    EXPECT_EQ(find(transcribing)->transcript->segments.front().text, "Hallo zusammen");
    EXPECT_EQ(find(recording)->micAudioPath, recording.micAudioPath);
    EXPECT_DOUBLE_EQ(find(recording)->duration, 6.0);
}

// Four meetings in the hanging folder are looked at since the start; a meeting on the local disk is
// opened meanwhile and its detail says what its files hold.
TEST_F(MainWindowHangingFolderTest, ALocalMeetingsDetailShowsItsStateWhileFourHangingMeetingsAreLookedAt)
{
    std::vector<Meeting> meetings;
    for (int i = 0; i < 4; ++i)
        meetings.push_back(leftOnTheHangingFolder("Auf der Freigabe " + std::to_string(i + 1), MeetingStatus::recording,
                                                  30 + i));
    QTemporaryDir local;
    const std::filesystem::path localFiles = local.path().toStdString();
    Meeting failed = Meeting::startingNow("Auf der eigenen Platte", UiFixtures::now() - std::chrono::minutes(5));
    failed.status = MeetingStatus::failed;
    failed.duration = 6;
    failed.errorMessage = "Transkription: Das Sprachmodell konnte nicht geladen werden.";
    const std::vector<float> said = testsupport::voice(150, 6);
    platform::WavWriter::writeFile(localFiles / "mic.wav", said.data(), said.size(), 16000, 1);
    platform::WavWriter::writeFile(localFiles / "system.wav", said.data(), said.size(), 16000, 1);
    testsupport::damageWav(localFiles / "system.wav", testsupport::WavDamage::cutInsideHeader);
    failed.micAudioPath = (localFiles / "mic.wav").string();
    failed.systemAudioPath = (localFiles / "system.wav").string();
    meetings.push_back(failed);

    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging);
    start(meetings);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hanging.held() >= 4 || watchdog.fired(); }, 20000));
    ASSERT_FALSE(watchdog.fired()) << "the start waited for the folder";

    open(failed);
    auto* detail = scene.find(QStringLiteral("meetingDetailModel"));
    ASSERT_NE(detail, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail->property("filesKnown").toBool() || watchdog.fired(); }, 20000));
    ASSERT_FALSE(watchdog.fired()) << "the local meeting's look waited for the hanging ones";
    scene.settle(30);
    // The four meetings' looks, and the look for audio no meeting names, which lists that folder too.
    EXPECT_GE(hanging.held(), 4) << "the four looks still hang";
    QObject* banner = scene.find(QStringLiteral("errorBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->property("message").toString().toStdString(), *failed.errorMessage);
    auto* retry = banner->findChild<QQuickItem*>(QStringLiteral("errorBannerRetry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isVisible());
    EXPECT_NE(scene.find(QStringLiteral("emptyStateText"))->property("text").toString(), "Die Audiodateien werden gelesen…");
    EXPECT_TRUE(item(QStringLiteral("retranscribe"))->isVisible());
    EXPECT_TRUE(item(QStringLiteral("playButton"))->isVisible());
    EXPECT_EQ(detail->property("playerDurationText").toString(), "00:06");

    // The folder answers: the four meetings go on from their files.
    hanging.letGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::all_of(meetings.begin(), meetings.begin() + 4, [&](const Meeting& m) { return ended(m); }); },
                                60000));
    EXPECT_EQ(app->services().fileLooks().placesGivenUp(), 0);
    for (const QString& warning : scene.warnings())
        EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
}

} // namespace
} // namespace parlora::ui
