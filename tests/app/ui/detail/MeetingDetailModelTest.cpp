#include <QScopeGuard>
#include <QSignalSpy>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/model/SerialWriter.h"
#include "app/model/AppPaths.h"
#include "app/model/MeetingJson.h"
#include "app/model/PromptTemplate.h"
#include "app/model/SpeakerDirectory.h"
#include "app/shell/AppServices.h"
#include "app/shell/FileLookPool.h"
#include "app/model/MeetingStorage.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/detail/MeetingDetailModel.h"
#include "app/ui/kit/Format.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/audio/AVAudioFile.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/ui/detail/HeldRecording.h"
#include "platform/log/Log.h"
#include "tests/support/Gate.h"
#include "tests/support/HeldThreadPool.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/Polling.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::UiFixtures;

struct Shown {
    explicit Shown(const Meeting& meeting, std::vector<Meeting> meetings = UiFixtures::meetings())
        : app(withMeeting(std::move(meetings), meeting))
    {
        model.setViewModelObject(&app.viewModel());
        model.setServicesObject(&app.screen());
        model.setMeetingID(QString::fromStdString(meeting.id.uuidString()));
    }
    static std::vector<Meeting> withMeeting(std::vector<Meeting> list, const Meeting& m)
    {
        for (const Meeting& x : list)
            if (x.id == m.id)
                return list;
        list.push_back(m);
        return list;
    }
    FixtureApp app;
    MeetingDetailModel model;
};

// Whether the detail learnt what the meeting's files hold (the look runs on a worker).
bool filesLookedAt(const MeetingDetailModel& model)
{
    return QTest::qWaitFor([&] { return model.filesKnown(); }, 10000);
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(MeetingDetailModelTest, BannersAndSlotsOfTheFixtureMeetings)
{
    const auto fixtures = UiFixtures::meetings();
    struct Case {
        const Meeting& meeting;
        const char* summarySlot;
        const char* transcriptSlot;
        bool errorBanner;
        bool processingBanner; // the stored status says its transcript is being made
    };
    const Case cases[] = {{fixtures[0], "none", "none", false, true},
                          {fixtures[1], "summary", "panel", false, false},
                          {fixtures[2], "none", "empty", true, false},
                          // Left recording by an ended run: it says so, and that the start takes it up.
                          {fixtures[3], "none", "interrupted", false, false},
                          {fixtures[4], "prompt", "panel", false, false}};
    for (const Case& c : cases) {
        Shown shown(c.meeting);
        EXPECT_EQ(shown.model.summarySlot(), c.summarySlot) << c.meeting.title;
        EXPECT_EQ(shown.model.transcriptSlot(), c.transcriptSlot) << c.meeting.title;
        EXPECT_EQ(shown.model.showErrorBanner(), c.errorBanner) << c.meeting.title;
        EXPECT_EQ(shown.model.showProcessingBanner(), c.processingBanner) << c.meeting.title;
    }
    // While a start is under way (its meeting says it records before its capture runs), a meeting
    // that says it records is not yet taken for one left by an ended run.
    {
        Shown stale(fixtures[3]);
        ASSERT_TRUE(stale.app.viewModel().recordings()->claim(stale.app.viewModel()));
        EXPECT_EQ(stale.model.transcriptSlot(), "none");
        stale.app.viewModel().recordings()->release(stale.app.viewModel());
        EXPECT_EQ(stale.model.transcriptSlot(), "interrupted");
    }
    // Lines kept before it was cut off show, and its pill still says it was cut off, as the list and
    // Home say it: not "Aufnahme" in the red of a recording that runs.
    {
        Meeting withLines = fixtures[3];
        withLines.transcript = fixtures[4].transcript;
        ASSERT_TRUE(withLines.transcript && !withLines.transcript->segments.empty());
        Shown stale(withLines);
        EXPECT_EQ(stale.model.transcriptSlot(), "panel");
        EXPECT_EQ(stale.model.statusText(), "Aufnahme unterbrochen");
        EXPECT_EQ(stale.model.statusTone(), "interrupted");
        ASSERT_TRUE(stale.app.viewModel().recordings()->claim(stale.app.viewModel()));
        EXPECT_EQ(stale.model.statusText(), "Aufnahme") << "a start under way was taken for a cut-off recording";
        stale.app.viewModel().recordings()->release(stale.app.viewModel());
    }
    Shown failed(fixtures[2]);
    EXPECT_EQ(failed.model.errorMessage(), "Transkription: Das Sprachmodell konnte nicht geladen werden.");
    EXPECT_EQ(failed.model.statusText(), "Fehler");
}

// A completed meeting that says which of its tracks could not be read shows that in the banner, as a
// note without a retry: a new run would only replace its transcript. A failure offers the retry.
TEST(MeetingDetailModelTest, ATrackThatCouldNotBeReadIsANoteWithoutRetry)
{
    Meeting noted = UiFixtures::completedMeeting();
    noted.errorMessage = "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav ist leer). "
                         "Verarbeitet wurde die System-Audio-Spur.";
    Shown completed(noted);
    EXPECT_TRUE(completed.model.showErrorBanner());
    EXPECT_EQ(completed.model.errorMessage().toStdString(), *noted.errorMessage);
    EXPECT_FALSE(completed.model.errorOffersRetry());
    EXPECT_EQ(completed.model.transcriptSlot(), "panel") << "the transcript of the other track shows";

    Meeting transcriptionFailed = UiFixtures::failedMeeting();
    transcriptionFailed.micAudioPath = "/a/mic.wav"; // audio to transcribe again
    Shown failed(transcriptionFailed);
    EXPECT_TRUE(failed.model.showErrorBanner());
    ASSERT_TRUE(filesLookedAt(failed.model));
    EXPECT_TRUE(failed.model.errorOffersRetry()) << "a file that is gone may come back";
}

// What the empty state of a failed meeting says of files that cannot be read, and whether the retry is
// offered: a file the system refuses, like one that is gone, may be read by a later run; a damaged one
// never is.
TEST(MeetingDetailModelTest, TheEmptyStateNamesRefusedFilesAndOffersTheRetryWhileOneMayBeReadLater)
{
    using Track = AudioCaptureService::RecordedTrack;
    using State = Track::State;
    const Track damaged{State::unreadable, 0, "cut inside its header"};
    const Track gone{State::missing, 0, "no file at the path"};
    const auto refused = [](int error) { return Track{State::inaccessible, 0, "refused", error}; };
    const struct Case {
        const char* name;
        Track mic, system;
        QString text;
        bool retry;
    } cases[] = {
        {"one refused, one damaged", refused(EACCES), damaged,
         "mic.wav ist nicht lesbar (Zugriff verweigert) und system.wav ist beschädigt. Ist mic.wav wieder lesbar, lässt "
         "sich das Audio erneut transkribieren.",
         true},
        {"one gone, one refused", gone, refused(EIO),
         "mic.wav fehlt und system.wav ist nicht lesbar (Ein-/Ausgabefehler). Ist die fehlende Datei wieder da und "
         "system.wav wieder lesbar, lässt sich das Audio erneut transkribieren.",
         true},
        {"both damaged", damaged, damaged,
         "mic.wav ist beschädigt und system.wav ist beschädigt, daher gibt es nichts zu transkribieren.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting failed = UiFixtures::failedMeeting();
        failed.micAudioPath = "/a/mic.wav";
        failed.systemAudioPath = "/a/system.wav";
        FixtureApp app({failed}, std::string(), false, [&c](AppServices::Options& o) {
            o.trackProbe = [mic = c.mic, system = c.system](const std::filesystem::path& file) {
                return file.filename() == "mic.wav" ? mic : system;
            };
        });
        MeetingDetailModel model;
        model.setViewModelObject(&app.viewModel());
        model.setServicesObject(&app.screen());
        model.setMeetingID(QString::fromStdString(failed.id.uuidString()));
        ASSERT_TRUE(filesLookedAt(model));
        EXPECT_EQ(model.unreadableAudioText(), c.text);
        EXPECT_EQ(model.errorOffersRetry(), c.retry);
        EXPECT_EQ(model.emptyStateOffersRetry(), c.retry);
    }
}

// A meeting whose audio is gone or cannot be read for a reason of its own (files removed by hand, a
// disk unplugged) says so under its header, unless its message or the empty state says it already.
TEST(MeetingDetailModelTest, AMeetingWhoseAudioIsGoneSaysSo)
{
    using Track = AudioCaptureService::RecordedTrack;
    using State = Track::State;
    const Track gone{State::missing, 0, "no file at the path"};
    const Track audio{State::audio, 1, ""};
    const Track damaged{State::unreadable, 0, "cut inside its header"};
    const struct Case {
        const char* name;
        bool failedWithoutTranscript;
        std::optional<std::string> message;
        Track mic, system;
        QString said;
    } cases[] = {
        {"both gone", false, std::nullopt, gone, gone,
         "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die System-Audio-Spur (system.wav fehlt) lässt sich lesen."},
        {"one gone", false, std::nullopt, gone, audio, "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav fehlt)."},
        {"one damaged, one gone", false, std::nullopt, damaged, gone,
         "Aufnahme: Weder die Mikrofon-Spur (mic.wav ist beschädigt) noch die System-Audio-Spur (system.wav fehlt) lässt "
         "sich lesen."},
        {"both there", false, std::nullopt, audio, audio, ""},
        {"said by its message", false,
         "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav fehlt). Verarbeitet wurde die System-Audio-Spur.", gone,
         audio, ""},
        {"said by the empty state", true, std::nullopt, gone, gone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting meeting = c.failedWithoutTranscript ? UiFixtures::failedMeeting() : UiFixtures::completedMeeting();
        meeting.micAudioPath = "/a/mic.wav";
        meeting.systemAudioPath = "/a/system.wav";
        if (c.message) meeting.errorMessage = c.message;
        FixtureApp app({meeting}, std::string(), false, [&c](AppServices::Options& o) {
            o.trackProbe = [mic = c.mic, system = c.system](const std::filesystem::path& file) {
                return file.filename() == "mic.wav" ? mic : system;
            };
        });
        MeetingDetailModel model;
        model.setViewModelObject(&app.viewModel());
        model.setServicesObject(&app.screen());
        model.setMeetingID(QString::fromStdString(meeting.id.uuidString()));
        EXPECT_EQ(model.missingAudio(), "") << "said before the files were looked at";
        ASSERT_TRUE(filesLookedAt(model));
        EXPECT_EQ(model.missingAudio(), c.said);
    }
}

TEST(MeetingDetailModelTest, HeaderTextsAndTheWarmUpOnlyWithoutSummary)
{
    Shown completed(UiFixtures::completedMeeting());
    EXPECT_EQ(completed.model.dateText(), "Freitag, 14. März 2025 um 08:00 Uhr");
    EXPECT_EQ(completed.model.durationText(), "62:05");
    EXPECT_EQ(completed.model.speakerCountText(), "3 Sprecher");
    EXPECT_EQ(completed.model.warmUpCount(), 0);
    Shown older(UiFixtures::olderMeeting());
    EXPECT_EQ(older.model.warmUpCount(), 1);
    // Another meeting selected on the same screen: the player reloads, the tab stays, no warm-up.
    older.model.setSelectedTab(5);
    const Uuid other = older.app.viewModel().meetings()[1].id;
    older.model.setMeetingID(QString::fromStdString(other.uuidString()));
    EXPECT_EQ(older.model.selectedTab(), 5);
    EXPECT_EQ(older.model.warmUpCount(), 1);
    EXPECT_EQ(older.model.player()->loadedMeetingID(), other);
}

TEST(MeetingDetailModelTest, TheHeaderCountsTheRecordedTimeWhileTheMeetingIsRecorded)
{
    FixtureApp app(UiFixtures::meetings());
    app.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
    MeetingDetailModel model;
    model.setViewModelObject(&app.viewModel());
    model.setServicesObject(&app.screen());
    model.setMeetingID(QString::fromStdString(app.viewModel().currentMeetingID()->uuidString()));
    QSignalSpy changed(&model, &MeetingDetailModel::durationTextChanged);
    // The stored duration is 0 until the stop; the header follows the recorder instead.
    app.recordingOffset = std::chrono::seconds(754);
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.durationText() == QStringLiteral("12:34"); }, 3000))
        << model.durationText().toStdString();
    EXPECT_GT(changed.count(), 0);

    const Uuid id = *app.viewModel().currentMeetingID();
    app.viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isRecording(); }, 5000));
    EXPECT_EQ(model.durationText(), Format::minutesSeconds(app.viewModel().findMeeting(id)->duration));
}

TEST(MeetingDetailModelTest, RenamingASpeakerWritesTheNamesFileAndRelabelsTheMeeting)
{
    const Meeting meeting = UiFixtures::completedMeeting();
    Shown shown(meeting);
    shown.model.beginSpeakerRename(QStringLiteral("Speaker A"));
    EXPECT_TRUE(shown.model.renameOpen());
    EXPECT_EQ(shown.model.renameValue(), "Speaker A");
    shown.model.setRenameValue(QStringLiteral("  Anna / Ä  "));
    shown.model.saveSpeakerRename();
    EXPECT_FALSE(shown.model.renameOpen());

    SpeakerDirectory& directory = shown.app.services().speakerDirectory();
    EXPECT_EQ(directory.legacyNames().at("Speaker A"), "Anna / Ä");
    // The file follows from the writer's thread.
    ASSERT_TRUE(shown.app.services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    const std::string file = readFile(directory.legacyURL());
    EXPECT_EQ(nlohmann::json::parse(file), nlohmann::json({{"Speaker A", "Anna / Ä"}})) << file;
    // The names file reads back as the same text.
    SpeakerDirectory reread(directory.legacyURL().parent_path().parent_path());
    EXPECT_EQ(reread.legacyNames().at("Speaker A"), "Anna / Ä");

    const QVariantList speakers = shown.model.speakers();
    QStringList labels;
    for (const QVariant& s : speakers)
        labels << s.toMap().value("label").toString();
    EXPECT_EQ(labels, (QStringList{"Anna / Ä", "Speaker B", "You"}));

    // A blank name only closes the dialog.
    shown.model.beginSpeakerRename(QStringLiteral("You"));
    shown.model.setRenameValue(QStringLiteral("   "));
    shown.model.saveSpeakerRename();
    EXPECT_FALSE(shown.model.renameOpen());
    EXPECT_EQ(directory.legacyNames().count("You"), 0u);
}

// A name the disk refuses to keep for later meetings (its folder takes no writes): the meeting takes
// it at once and the screen says the list is not saved yet, until the writer's own retry has put the
// file in place; then the word goes.
TEST(MeetingDetailModelTest, ASpeakerNameTheDiskRefusesIsSaidUntilTheWriterGetsItThere)
{
    Shown shown(UiFixtures::completedMeeting());
    SpeakerDirectory& directory = shown.app.services().speakerDirectory();
    auto locked = std::make_unique<testsupport::ImmutableFile>(directory.legacyURL().parent_path());
    if (!locked->available())
        SKIP_UNLESS_CI(locked->reason());
    shown.model.beginSpeakerRename(QStringLiteral("Speaker A"));
    shown.model.setRenameValue(QStringLiteral("Anna"));
    shown.model.saveSpeakerRename();
    const QString notSaved = QStringLiteral("Die Sprecherliste ist noch nicht gespeichert: Der Name gilt vorerst nur für dieses "
                                            "Meeting. Parlora versucht es alle paar Sekunden erneut.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.model.speakerNamesError() == notSaved; }, 30000))
        << shown.model.speakerNamesError().toStdString();
    EXPECT_EQ(shown.model.exportError(), QString()) << "no export took place";
    EXPECT_EQ(shown.model.speakers().at(0).toMap().value("label").toString(), "Anna") << "the meeting took the name";

    locked.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.model.speakerNamesError().isEmpty(); }, 30000))
        << "never said the list was saved";
    EXPECT_EQ(nlohmann::json::parse(readFile(directory.legacyURL())), nlohmann::json({{"Speaker A", "Anna"}}));
}

TEST(MeetingDetailModelTest, MergingAndTheExpectedCount)
{
    Shown shown(UiFixtures::olderMeeting());
    EXPECT_EQ(shown.model.expectedCountText(), "Auto");
    EXPECT_EQ(shown.model.expectedCountChoices().size(), 7);
    shown.model.setExpectedCount(5);
    EXPECT_EQ(shown.model.expectedCountText(), "5 Personen");
    shown.model.setExpectedCount(0);
    EXPECT_EQ(shown.model.expectedCountText(), "Auto");
    EXPECT_EQ(shown.model.otherSpeakers("You").size(), 1);
    shown.model.mergeSpeaker(QStringLiteral("Speaker A"), QStringLiteral("You"));
    EXPECT_EQ(shown.model.speakers().size(), 1);
    EXPECT_TRUE(shown.model.otherSpeakers("You").isEmpty());
    EXPECT_TRUE(shown.app.services().speakerDirectory().legacyNames().empty()) << "merging never names";
}

TEST(MeetingDetailModelTest, TemplateListAndTheActiveFallback)
{
    Shown shown(UiFixtures::olderMeeting());
    auto& defaults = shown.app.services().defaults();
    PromptTemplate custom{Uuid::random(), "Kundentermin", "System", "Hinweis"};
    PromptTemplate::saveCustomTemplates({custom}, defaults);
    PromptTemplate edited = PromptTemplate::builtIns()[1];
    edited.name = "Daily (eigen)";
    PromptTemplate::saveOverride(edited, defaults);

    QStringList names;
    for (const QVariant& t : shown.model.templates())
        names << t.toMap().value("name").toString();
    EXPECT_EQ(names, (QStringList{"Standard", "Daily (eigen)", "Sales Call", "1:1 Mitarbeitergespräch", "Brainstorm", "Kundentermin"}));
    EXPECT_EQ(shown.model.activeTemplateName(), "Standard");

    QSignalSpy changed(&shown.model, &MeetingDetailModel::templatesChanged);
    shown.model.selectTemplate(QString::fromStdString(custom.id.uuidString()));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(shown.model.activeTemplateName(), "Kundentermin");
    EXPECT_EQ(defaults.string(PromptTemplate::activeKey), custom.id.uuidString());
    EXPECT_EQ(shown.model.templates().last().toMap().value("active"), true);

    // Edits made elsewhere (the templates screen) reach the picker while the meeting shows.
    changed.clear();
    custom.name = "Kundentermin (neu)";
    PromptTemplate::saveCustomTemplates({custom}, defaults);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(shown.model.activeTemplateName(), "Kundentermin (neu)");

    // A deleted custom template falls back to the factory Standard, checked at its place.
    PromptTemplate::saveCustomTemplates({}, defaults);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(shown.model.activeTemplateName(), "Standard");
    EXPECT_EQ(shown.model.templates().first().toMap().value("active"), true);
}

TEST(MeetingDetailModelTest, TranscriptRowsPerTab)
{
    Shown shown(UiFixtures::completedMeeting());
    DetailRowsModel* rows = shown.model.rows();
    ASSERT_EQ(rows->count(), 4);
    EXPECT_EQ(rows->row(2).data.value("isHighlighted"), true) << "the important marker at 15.5 s";
    EXPECT_EQ(rows->row(0).data.value("isHighlighted"), false);
    EXPECT_EQ(rows->row(0).data.value("timeText"), "00:00");

    shown.model.setSelectedTab(2); // speakers
    QStringList kinds;
    for (int i = 0; i < rows->count(); ++i)
        kinds << rows->row(i).kind;
    EXPECT_EQ(kinds, (QStringList{"group", "segment", "group", "segment", "group", "segment", "segment"}));
    EXPECT_EQ(rows->row(4).data.value("caption"), "2 Beiträge · 0:14");

    shown.model.setSelectedTab(3); // highlights
    ASSERT_EQ(rows->count(), 1);
    EXPECT_EQ(rows->row(0).data.value("badge"), "Wichtig"); // the kind it was set with, not "Moment"
    EXPECT_EQ(rows->row(0).data.value("symbol"), "star.fill");
    EXPECT_EQ(rows->row(0).data.value("timeText"), "00:15");
    EXPECT_EQ(rows->row(0).data.value("context").toList().size(), 3);

    // The playing look follows the player.
    shown.model.setSelectedTab(1);
    shown.model.playFrom(16);
    EXPECT_TRUE(rows->data(rows->index(2), DetailRowsModel::IsPlayingRole).toBool());
    EXPECT_FALSE(rows->data(rows->index(1), DetailRowsModel::IsPlayingRole).toBool());
}

// Starts a recording in `app` and shows its meeting in `model`; its id, none when it did not start.
std::optional<Uuid> recordShown(FixtureApp& app, MeetingDetailModel& model)
{
    const std::optional<Uuid> id = detailtest::startRecording(app, app.viewModel(), QStringLiteral("Jour fixe"));
    if (!id)
        return std::nullopt;
    model.setViewModelObject(&app.viewModel());
    model.setServicesObject(&app.screen());
    model.setMeetingID(QString::fromStdString(id->uuidString()));
    return id;
}

TEST(MeetingDetailModelTest, TheRecordingJustStoppedPlaysWithoutLeavingTheMeeting)
{
    // The detail screen shows the meeting from its first second; its files only reach the meeting at
    // the stop, and the player must take them then.
    FixtureApp app({});
    MeetingDetailModel model;
    const std::optional<Uuid> recorded = recordShown(app, model);
    ASSERT_TRUE(recorded) << "the recording did not start";
    const Uuid id = *recorded;
    ASSERT_TRUE(model.found());
    EXPECT_EQ(model.playerDurationText(), "00:00");

    // Two seconds in the microphone's file, as a recorder would have written them.
    const auto mic = app.viewModel().captureService()->micURL();
    ASSERT_TRUE(mic);
    const std::vector<float> tone(32000, 0.25f);
    platform::WavWriter::writeFile(*mic, tone.data(), tone.size(), 16000, 1);
    app.recordingOffset = std::chrono::seconds(42);
    app.viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isRecording(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isBusy(id); }, 5000));

    ASSERT_TRUE(model.currentMeeting()->micAudioPath);
    EXPECT_TRUE(model.hasAudio());
    ASSERT_TRUE(filesLookedAt(model));
    // The length is the file's, not the recorder clock's 42 s: the file is what plays, and the meeting
    // is stored with it, so the header (and the list) show what the player does.
    EXPECT_DOUBLE_EQ(model.player()->duration(), 2.0);
    EXPECT_EQ(model.playerDurationText(), "00:02");
    EXPECT_DOUBLE_EQ(app.viewModel().findMeeting(id)->duration, 2.0);
    EXPECT_EQ(model.durationText(), "0:02");
    model.seek(150, 300);
    EXPECT_DOUBLE_EQ(model.player()->currentTime(), 1.0);

    // Later saves of the same meeting (a rename) leave a running player alone.
    QSignalSpy reloads(model.player(), &AudioPlaybackService::loadedMeetingIDChanged);
    app.viewModel().renameMeeting(QString::fromStdString(id.uuidString()), QStringLiteral("Umbenannt"));
    EXPECT_EQ(model.title(), "Umbenannt");
    EXPECT_EQ(reloads.count(), 0);
}

// A recorder whose file holds a second of audio while it records, and whose stop completes it with
// five only once `gate` opens, as a disk that holds the last writes leaves the file meanwhile.
class HeldStopTrack final : public TrackRecorder {
public:
    explicit HeldStopTrack(std::shared_ptr<testsupport::Gate> gate) : gate_(std::move(gate)) {}
    ~HeldStopTrack() override { HeldStopTrack::stop(); }

    void start(const std::filesystem::path& url, LevelHandler, SamplesHandler) override
    {
        url_ = url;
        writeSeconds(url, 1.0);
    }
    void stop() override { cut()->complete(); }
    std::unique_ptr<Remainder> cut() override
    {
        struct Rest final : Remainder {
            std::optional<std::filesystem::path> url;
            std::shared_ptr<testsupport::Gate> gate;
            ~Rest() override { Rest::complete(); }
            void complete() override
            {
                if (!url)
                    return;
                gate->pass();
                writeSeconds(*std::exchange(url, std::nullopt), 5.0);
            }
        };
        auto rest = std::make_unique<Rest>();
        rest->url = std::exchange(url_, std::nullopt);
        rest->gate = gate_;
        return rest;
    }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }

private:
    static void writeSeconds(const std::filesystem::path& url, double seconds)
    {
        const std::vector<float> tone(std::size_t(seconds * 16000), 0.2f);
        platform::WavWriter::writeFile(url, tone.data(), tone.size(), 16000, 1);
    }

    std::shared_ptr<testsupport::Gate> gate_;
    std::optional<std::filesystem::path> url_;
    bool paused_ = false;
};

// A recording stopped while the disk holds its last writes: its files state what was written so far,
// not the recording, until the recorders have completed them. The detail shows the stop's length
// meanwhile and the files' once they are complete; it never stores the part as the meeting's length.
TEST(MeetingDetailModelTest, ARecordingWhoseFilesTheDiskStillCompletesKeepsTheStopsLength)
{
    auto gate = std::make_shared<testsupport::Gate>();
    auto clockSeconds = std::make_shared<std::atomic<int>>(0);
    FixtureApp app({}, std::string(), false, [gate, clockSeconds](AppServices::Options& options) {
        options.captureFactory = [gate, clockSeconds](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
            AudioCaptureService::Collaborators c;
            c.streaming = std::make_shared<StreamingTranscriber>(std::string("de"), std::move(backend));
            c.micRecorder = std::make_unique<HeldStopTrack>(gate);
            c.systemRecorder = std::make_unique<HeldStopTrack>(gate);
            c.storage = &storage;
            const auto base = std::chrono::steady_clock::now();
            c.clock = [base, clockSeconds] { return base + std::chrono::seconds(clockSeconds->load()); };
            return std::make_unique<AudioCaptureService>(std::move(c));
        };
    });
    MeetingDetailModel model;
    // Before the program ends, whatever the test saw.
    testsupport::Gate::OpenOnExit letGo(*gate);
    const std::optional<Uuid> recorded = recordShown(app, model);
    ASSERT_TRUE(recorded) << "the recording did not start";
    const Uuid id = *recorded;

    *clockSeconds = 5;
    app.viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isRecording(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->waiting() > 0; }, 5000)) << "the stop's files were not held";
    EXPECT_TRUE(app.viewModel().isRecordingEnding(id));
    // Any look at the files begun meanwhile has come back.
    ASSERT_TRUE(app.services().fileLooks().waitForDone(10000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(model.filesKnown()) << "the files were looked at before they were complete";
    EXPECT_EQ(model.durationText(), "0:05");
    EXPECT_DOUBLE_EQ(app.viewModel().findMeeting(id)->duration, 5.0);

    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isRecordingEnding(id); }, 10000));
    ASSERT_TRUE(filesLookedAt(model)) << "the complete files were never looked at";
    EXPECT_EQ(model.durationText(), "0:05");
    EXPECT_EQ(model.playerDurationText(), "00:05");
    EXPECT_NEAR(app.viewModel().findMeeting(id)->duration, 5.0, 0.01);
}

// The header and the player read one length for one meeting, the length of what was recorded: a
// meeting stored with the recorder's clock (which ran from before the first buffer until the streams
// were closed) shows its files' length in both; one whose files hold no audio, its stored duration.
TEST(MeetingDetailModelTest, TheHeaderAndThePlayerShowOneLength)
{
    struct Case {
        double stored;
        double recorded; // seconds in mic.wav
        const char* header;
        const char* player;
    };
    const Case cases[] = {{58.2, 57.9, "0:57", "00:57"},
                          {157.4, 155.6, "2:35", "02:35"},
                          {66.3, 64.8, "1:04", "01:04"},
                          {20.9, 18.2, "0:18", "00:18"},
                          {52.0, 52.0, "0:52", "00:52"},
                          {75.4, 0, "1:15", "01:15"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        QTemporaryDir audio;
        const std::filesystem::path mic = std::filesystem::path(audio.path().toStdString()) / "mic.wav";
        const std::vector<float> tone(std::size_t(c.recorded * 16000), 0.1f);
        platform::WavWriter::writeFile(mic, tone.data(), tone.size(), 16000, 1);
        Meeting m = UiFixtures::completedMeeting();
        m.micAudioPath = mic.string();
        m.systemAudioPath.reset();
        m.duration = c.stored;
        Shown shown(m);
        ASSERT_TRUE(filesLookedAt(shown.model));
        EXPECT_EQ(shown.model.durationText(), c.header);
        EXPECT_EQ(shown.model.playerDurationText(), c.player);
        if (c.recorded > 0) {
            ASSERT_NEAR(shown.model.player()->duration(), c.recorded, 0.01);
            // A click at the end of the track plays from the end of what was recorded.
            shown.model.seek(300, 300);
            EXPECT_NEAR(shown.model.player()->currentTime(), c.recorded, 0.01);
        }
    }
}

TEST(MeetingDetailModelTest, TheLiveLinesStayWhileTheStoppedMeetingIsProcessed)
{
    auto released = std::make_shared<std::atomic<bool>>(false);
    FixtureApp app({}, std::string(), false, FixtureApp::withHeldLiveTranscript(released));
    const auto release = qScopeGuard([&] { *released = true; });
    MeetingDetailModel model;
    const std::optional<Uuid> recorded = recordShown(app, model);
    ASSERT_TRUE(recorded) << "the recording did not start";
    const Uuid id = *recorded;

    StreamingTranscriber* live = app.viewModel().liveTranscriber();
    live->appendSamples(std::vector<float>(16000 * 5, 0.1f), AudioSource::microphone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->partialSegments().size() == 1; }, 5000));
    EXPECT_EQ(model.transcriptSlot(), "live");
    EXPECT_TRUE(model.liveRecording());
    // A second of audio after the last chunk: the stop transcribes it before the transcript is made.
    live->appendSamples(std::vector<float>(16000, 0.1f), AudioSource::microphone);
    app.viewModel().stopRecording();
    ASSERT_FALSE(app.viewModel().isRecording());
    ASSERT_TRUE(app.viewModel().isBusy(id));
    ASSERT_FALSE(model.currentMeeting()->transcript);

    EXPECT_EQ(model.transcriptSlot(), "live") << "the live lines went before the transcript came";
    EXPECT_FALSE(model.liveRecording());
    ASSERT_EQ(live->partialSegments().size(), 1u);
    EXPECT_TRUE(live->partialSegments()[0].text.starts_with("Zeile 1:"));
    EXPECT_TRUE(model.showProcessingBanner());

    *released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isBusy(id); }, 10000));
    EXPECT_EQ(model.transcriptSlot(), "panel");
    EXPECT_EQ(model.rows()->count(), 2);
}

// A recording stopped in the tray panel is processed by the panel's view model; the main window's
// detail of it learns that only from the stored meeting, and shows the processing with the recording's
// live lines, never the form of a transcription that failed ("Audio da, aber kein Transkript"), until
// the processing has ended.
TEST(MeetingDetailModelTest, AMeetingTheTrayProcessesShowsItsProcessingInTheWindow)
{
    auto released = std::make_shared<std::atomic<bool>>(false);
    FixtureApp app({}, std::string(), false, FixtureApp::withHeldLiveTranscript(released));
    const auto release = qScopeGuard([&] { *released = true; });
    const std::unique_ptr<MeetingListViewModel> tray = app.makeViewModel();
    const std::optional<Uuid> started = detailtest::startRecording(app, *tray, QStringLiteral("Aus der Leiste"));
    ASSERT_TRUE(started) << "the recording did not start";
    const Uuid id = *started;
    MeetingDetailModel window;
    window.setViewModelObject(&app.viewModel());
    window.setServicesObject(&app.screen());
    window.setMeetingID(QString::fromStdString(id.uuidString()));
    ASSERT_TRUE(window.found());

    ASSERT_TRUE(detailtest::makeOneLiveLine(*tray->liveTranscriber())) << "no live line";
    tray->stopRecording();
    ASSERT_TRUE(tray->isBusy(id));
    ASSERT_FALSE(app.viewModel().isBusy(id)) << "the window's view model does not process the tray's meeting";
    ASSERT_EQ(window.currentMeeting()->status, MeetingStatus::transcribing);
    ASSERT_TRUE(window.hasAudio());
    ASSERT_FALSE(window.hasSegments());

    EXPECT_EQ(window.transcriptSlot(), "live");
    EXPECT_TRUE(window.showProcessingBanner());
    EXPECT_EQ(window.processingStage(), "Transkribiere…");
    EXPECT_FALSE(window.showErrorBanner());

    *released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray->isBusy(id); }, 15000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.showProcessingBanner(); }, 5000))
        << toString(window.currentMeeting()->status);
    EXPECT_EQ(window.transcriptSlot(), "panel");
}

// A meeting whose transcript is being made from its files, with no live line: nothing under the
// processing banner rather than a transcription that failed.
TEST(MeetingDetailModelTest, AMeetingTranscribedFromItsFilesShowsNoFailureMeanwhile)
{
    Meeting failed = UiFixtures::failedMeeting();
    failed.micAudioPath = "/nonexistent/mic.wav";
    Shown shown(failed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.model.transcriptSlot() == "empty"; }, 10000));
    // The retry looks at the files on a worker first: what the screen showed under the banner meanwhile.
    int underBanner = 0, failedUnderBanner = 0;
    const auto look = [&] {
        if (!shown.model.showProcessingBanner() || shown.model.currentMeeting()->status != MeetingStatus::transcribing)
            return;
        ++underBanner;
        failedUnderBanner += shown.model.transcriptSlot() != "none";
    };
    QObject::connect(&shown.model, &MeetingDetailModel::stateChanged, look);
    QObject::connect(&shown.model, &MeetingDetailModel::meetingChanged, look);
    shown.app.viewModel().retryProcessing(failed.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return underBanner > 0; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.app.viewModel().isBusy(failed.id); }, 10000));
    EXPECT_EQ(failedUnderBanner, 0);
    EXPECT_EQ(shown.model.transcriptSlot(), "empty") << "the retry failed again: the failed form";
}

// A zip tool that starts its work only once `gate` exists, so an export can be looked at while it runs.
std::filesystem::path gatedZip(const std::filesystem::path& folder, const std::filesystem::path& gate)
{
    const std::filesystem::path script = folder / "gated-zip";
    std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.02; done\nexec /usr/bin/zip \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// The ZIP export runs off the UI thread: meanwhile the screen says so and offers no second export of
// the same meeting (also on another screen of it), another meeting's screen offers its own; when it
// ends the archive is shown and named.
TEST(MeetingDetailModelTest, AZipExportRunsBesideTheScreenAndOffersNoSecondOneMeanwhile)
{
    QTemporaryDir tools;
    const std::filesystem::path folder = tools.path().toStdString();
    const std::filesystem::path gate = folder / "go";
    const Meeting meeting = UiFixtures::completedMeeting();
    FixtureApp app(Shown::withMeeting(UiFixtures::meetings(), meeting), std::string(), false,
                   [&](AppServices::Options& o) { o.zipExport.zipProgram = gatedZip(folder, gate); });
    const QString id = QString::fromStdString(meeting.id.uuidString());
    const auto show = [&](MeetingDetailModel& model, const QString& meetingID) {
        model.setViewModelObject(&app.viewModel());
        model.setServicesObject(&app.screen());
        model.setMeetingID(meetingID);
    };
    MeetingDetailModel model;
    show(model, id);
    EXPECT_FALSE(model.zipExportRunning());
    EXPECT_EQ(model.zipExportStatus(), QString());
    QSignalSpy changes(&model, &MeetingDetailModel::zipExportChanged);

    ASSERT_TRUE(model.exportZip());
    EXPECT_TRUE(model.zipExportRunning());
    EXPECT_EQ(model.zipExportStatus(), QStringLiteral("ZIP wird erstellt…"));
    EXPECT_GE(changes.count(), 1);
    EXPECT_FALSE(model.exportZip()) << "a second export of the same meeting";
    {
        auto other = std::make_unique<MeetingDetailModel>();
        show(*other, id);
        EXPECT_TRUE(other->zipExportRunning());
        EXPECT_FALSE(other->exportZip());
        // This screen goes away before the export ends: its result goes nowhere.
    }
    const QString otherMeeting = QString::fromStdString(UiFixtures::olderMeeting().id.uuidString());
    model.setMeetingID(otherMeeting);
    EXPECT_FALSE(model.zipExportRunning());
    EXPECT_EQ(model.zipExportStatus(), QString());
    model.setMeetingID(id);
    EXPECT_TRUE(model.zipExportRunning());
    EXPECT_EQ(model.exportNotice(), QString());
    EXPECT_TRUE(app.revealedFiles().empty());

    std::ofstream(gate) << "";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.zipExportRunning(); }, 60000));
    EXPECT_EQ(model.zipExportStatus(), QString());
    const std::filesystem::path archive = app.downloads() / (ExportService::bundleName(meeting) + ".zip");
    EXPECT_EQ(model.exportNotice(), QStringLiteral("Gespeichert: ") + QString::fromStdString(archive.string()));
    EXPECT_EQ(model.exportError(), QString());
    EXPECT_EQ(app.revealedFiles(), std::vector<std::filesystem::path>{archive});
    EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null").c_str()), 0);
    ASSERT_TRUE(model.exportZip()) << "the next export may start";
    EXPECT_EQ(model.exportNotice(), QString()) << "the running export replaces the earlier \"Gespeichert\"";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.zipExportRunning(); }, 60000));
    EXPECT_TRUE(std::filesystem::exists(app.downloads() / (ExportService::bundleName(meeting) + "-1.zip")));
}

// The meeting is deleted as its archive is finished, before the end of the export reaches the screen
// (held here: the test's thread, the window's, waits for the workers and runs no events): nothing
// new stays in the downloads folder, and neither the screen nor the file viewer announces it.
TEST(MeetingDetailModelTest, AMeetingDeletedAsItsZipFinishesLeavesNoArchiveAndNoNotice)
{
    const Meeting meeting = UiFixtures::completedMeeting();
    FixtureApp app(Shown::withMeeting(UiFixtures::meetings(), meeting), std::string(), false);
    MeetingDetailModel model;
    model.setViewModelObject(&app.viewModel());
    model.setServicesObject(&app.screen());
    model.setMeetingID(QString::fromStdString(meeting.id.uuidString()));
    ZipExports& exports = app.services().zipExports();
    ASSERT_TRUE(exports.waitUntilFinished(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    const auto archives = [&] {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(app.downloads(), error))
            found.push_back(entry.path());
        return found;
    };
    const std::size_t before = archives().size();

    ASSERT_TRUE(model.exportZip());
    const auto finished = [&] {
        const auto found = archives();
        return found.size() == before + 1 &&
               std::any_of(found.begin(), found.end(), [](const auto& f) { return f.extension() == ".zip"; });
    };
    // Polled without events: the export's end stays on its way to the screen.
    ASSERT_TRUE(testsupport::waitFor(finished, std::chrono::seconds(60))) << "zip never finished";
    ASSERT_TRUE(exports.waitUntilFinished(std::chrono::steady_clock::now() + std::chrono::seconds(60)));

    app.viewModel().deleteMeeting(meeting.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exports.isRunning(meeting.id); }, 30000));
    ASSERT_TRUE(exports.waitUntilFinished(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(archives().size(), before);
    EXPECT_EQ(model.exportNotice().toStdString(), "");
    EXPECT_EQ(model.exportError().toStdString(), "");
    EXPECT_TRUE(app.revealedFiles().empty());
}

// Starts the ZIP export of the meeting shown and waits for its end: the archive the screen names as
// saved; none (with the failure) when it was not saved.
std::optional<std::filesystem::path> savedZip(MeetingDetailModel& model)
{
    if (!model.exportZip()) {
        ADD_FAILURE() << "the export did not start";
        return std::nullopt;
    }
    if (!QTest::qWaitFor([&] { return !model.zipExportRunning(); }, 60000)) {
        ADD_FAILURE() << "the export never ends";
        return std::nullopt;
    }
    const QString notice = model.exportNotice();
    if (!model.exportError().isEmpty() || !notice.startsWith(QStringLiteral("Gespeichert: "))) {
        ADD_FAILURE() << "not saved: " << model.exportError().toStdString() << notice.toStdString();
        return std::nullopt;
    }
    return std::filesystem::path(notice.mid(13).toStdString());
}

// Titles of 200 to 400 bytes, in letters and umlauts, as a person types them: the export ends, and
// the archive it names has a name the disk holds, cut inside the title and never inside a letter.
TEST(MeetingDetailModelTest, AMeetingWithALongTitleIsExportedUnderANameThatFits)
{
    std::vector<Meeting> meetings;
    for (const std::string& title : {std::string(200, 'a'), std::string(400, 'b'), [] {
             std::string umlauts;
             while (umlauts.size() < 300)
                 umlauts += "ö";
             return umlauts;
         }()}) {
        Meeting meeting = UiFixtures::completedMeeting();
        meeting.id = Uuid::random();
        meeting.title = title;
        meetings.push_back(meeting);
    }
    FixtureApp app(meetings, std::string(), false);
    MeetingDetailModel model;
    model.setViewModelObject(&app.viewModel());
    model.setServicesObject(&app.screen());
    for (const Meeting& meeting : meetings) {
        SCOPED_TRACE(meeting.title.size());
        model.setMeetingID(QString::fromStdString(meeting.id.uuidString()));
        const std::optional<std::filesystem::path> archive = savedZip(model);
        ASSERT_TRUE(archive);
        EXPECT_TRUE(std::filesystem::exists(*archive));
        const std::string name = archive->filename().string();
        EXPECT_LE(name.size(), 255U);
        EXPECT_TRUE(meeting.title.starts_with(name.substr(0, name.find('_')))) << name;
        EXPECT_FALSE(QString::fromUtf8(name.data(), qsizetype(name.size())).contains(QChar::ReplacementCharacter))
            << "a letter was cut";
    }
}

// A track that at its start writes `seconds` of audio into its file and hands them on, as a
// recorder hands on what its file has; it records nothing more.
class WrittenTrack final : public TrackRecorder {
public:
    explicit WrittenTrack(double seconds) : frames_(std::size_t(16000 * seconds)) {}
    void start(const std::filesystem::path& url, LevelHandler, SamplesHandler samples) override
    {
        const std::vector<float> audio(frames_, 0.1f);
        platform::WavWriter::writeFile(url, audio.data(), audio.size(), 16000, 1);
        if (samples)
            samples(audio);
    }
    void stop() override {}
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }

private:
    std::size_t frames_;
    bool paused_ = false;
};

// What is exported while the meeting records gives the length of the audio its tracks hold, not the
// clock's (which runs ahead of the files by what the sound server still holds): the ZIP in its
// Markdown and its meeting.json, beside the tracks it bundles, and the Markdown export too. The
// header counts with the clock, and the meeting file stores its length only at the stop.
TEST(MeetingDetailModelTest, WhatIsExportedWhileRecordingGivesTheLengthOfItsAudio)
{
    auto clockOffset = std::make_shared<std::atomic<int>>(0);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, [clockOffset](AppServices::Options& o) {
        o.captureFactory = [clockOffset](const MeetingStorage& storage, StreamingTranscriber::Backend) {
            AudioCaptureService::Collaborators c;
            c.micRecorder = std::make_unique<WrittenTrack>(36.7);
            c.systemRecorder = std::make_unique<WrittenTrack>(36.5);
            c.storage = &storage;
            c.clock = [clockOffset, base = std::chrono::steady_clock::now()] {
                return base + std::chrono::milliseconds(clockOffset->load());
            };
            return std::make_unique<AudioCaptureService>(std::move(c));
        };
    });
    app.viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
    const Uuid id = *app.viewModel().currentMeetingID();
    const auto stop = qScopeGuard([&] { app.viewModel().stopRecording(); });
    MeetingDetailModel model;
    model.setViewModelObject(&app.viewModel());
    model.setServicesObject(&app.screen());
    model.setMeetingID(QString::fromStdString(id.uuidString()));
    *clockOffset = 38190;
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.durationText() == QStringLiteral("0:38"); }, 10000))
        << model.durationText().toStdString();
    ASSERT_EQ(app.viewModel().findMeeting(id)->duration, 0) << "stored only at the stop";

    const std::optional<std::filesystem::path> saved = savedZip(model);
    ASSERT_TRUE(saved);
    const std::filesystem::path archive = *saved;
    QTemporaryDir unpacked;
    ASSERT_EQ(std::system(("unzip -q '" + archive.string() + "' -d '" + unpacked.path().toStdString() + "'").c_str()), 0);
    const std::filesystem::path bundle = std::filesystem::path(unpacked.path().toStdString()) / archive.stem();
    EXPECT_EQ(platform::AVAudioFile(bundle / "audio" / "mic.wav").length(), 587200) << "the recording so far is in it";
    const std::optional<Meeting> bundled = MeetingJson::tryDecode(readFile(bundle / "meeting.json"));
    ASSERT_TRUE(bundled);
    EXPECT_EQ(bundled->id, id);
    EXPECT_DOUBLE_EQ(bundled->duration, 36.7);
    const std::string zippedMarkdown = readFile(bundle / (archive.stem().string() + ".md"));
    EXPECT_NE(zippedMarkdown.find(" · 0:36*"), std::string::npos) << zippedMarkdown;

    const std::filesystem::path markdown = std::filesystem::path(unpacked.path().toStdString()) / "Jour fixe.md";
    ASSERT_TRUE(model.exportTo(QStringLiteral("markdown"), QUrl::fromLocalFile(QString::fromStdString(markdown.string()))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.fileExportsFinished() == 1; }, 20000)) << "the save did not end";
    EXPECT_EQ(model.exportError(), QString());
    const std::string exported = readFile(markdown);
    EXPECT_NE(exported.find(" · 0:36*"), std::string::npos) << exported;
    EXPECT_EQ(app.viewModel().findMeeting(id)->duration, 0) << "the export stores nothing";
}

// A ZIP export that fails says why when it ends, also when the screen shows another meeting by then.
TEST(MeetingDetailModelTest, AFailedZipExportIsToldWhenItEnds)
{
    const Meeting meeting = UiFixtures::completedMeeting();
    FixtureApp app(Shown::withMeeting(UiFixtures::meetings(), meeting), std::string(), false,
                   [](AppServices::Options& o) { o.zipExport.zipProgram = "/bin/false"; });
    MeetingDetailModel model;
    model.setViewModelObject(&app.viewModel());
    model.setServicesObject(&app.screen());
    model.setMeetingID(QString::fromStdString(meeting.id.uuidString()));
    ASSERT_TRUE(model.exportZip());
    model.setMeetingID(QString::fromStdString(UiFixtures::olderMeeting().id.uuidString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.exportError().isEmpty(); }, 30000));
    const std::filesystem::path archive = app.downloads() / (ExportService::bundleName(meeting) + ".zip");
    EXPECT_EQ(model.exportError(), QStringLiteral("Export · ZIP (alles inkl. Audio): „") +
                                       QString::fromStdString(archive.string()) +
                                       QStringLiteral("“ wurde nicht gespeichert: Das Programm zip hat mit Status 1 "
                                                      "abgebrochen. Versuche es noch einmal."));
    EXPECT_EQ(model.exportNotice(), QString());
    EXPECT_TRUE(app.revealedFiles().empty());
    EXPECT_TRUE(std::filesystem::is_empty(app.downloads()));
}

// The lines the program logs while it lives, from any thread.
class LogLines {
public:
    LogLines()
        : hook_(platform::Log::addHook(
              [this](const platform::LogRecord& record) {
                  std::lock_guard lock(mutex_);
                  if (record.target == platform::LogTarget::systemLog)
                      lines_.push_back(record.message);
              },
              false))
    {
    }
    ~LogLines() { platform::Log::removeHook(hook_); }
    bool has(const std::string& part)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::uint64_t hook_;
};

// A file export whose save ends after the screen moved on (a slow disk): the outcome is logged in any
// case; a failure shows on whatever the screen shows by then, "Gespeichert" only on the meeting it
// showed at the start; a screen that went away tells nobody, its caller neither. A quit meanwhile
// waits for the save.
TEST(MeetingDetailModelTest, AFileExportEndingAfterTheScreenMovedOnIsLoggedAndAFailureStillShows)
{
    enum class Then { otherMeetingShown, screenGone };
    struct Case {
        const char* name;
        bool fails; // saved into a folder that does not exist
        Then then;
    };
    const Case cases[] = {
        {"saved, another meeting shown by then", false, Then::otherMeetingShown},
        {"failed, another meeting shown by then", true, Then::otherMeetingShown},
        {"saved, the screen gone by then", false, Then::screenGone},
        {"failed, the screen gone by then", true, Then::screenGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = UiFixtures::completedMeeting();
        FixtureApp app(Shown::withMeeting(UiFixtures::meetings(), meeting));
        QTemporaryDir folder;
        const QString file = folder.filePath(c.fails ? QStringLiteral("fehlt/Protokoll.md") : QStringLiteral("Protokoll.md"));
        LogLines log;
        auto model = std::make_unique<MeetingDetailModel>();
        model->setViewModelObject(&app.viewModel());
        model->setServicesObject(&app.screen());
        model->setMeetingID(QString::fromStdString(meeting.id.uuidString()));
        std::optional<bool> ended;
        {
            testsupport::HeldThreadPool held(app.services().workers());
            ASSERT_TRUE(model->exportMeetingTo(model->meetingID(), QStringLiteral("markdown"), QUrl::fromLocalFile(file), {},
                                               [&](bool saved) { ended = saved; }));
            if (c.then == Then::otherMeetingShown)
                model->setMeetingID(QString::fromStdString(UiFixtures::olderMeeting().id.uuidString()));
            else
                model.reset();
            // The quit waits for a save as for a ZIP export, whatever became of the screen.
            EXPECT_FALSE(app.services().zipExports().waitUntilFinished(std::chrono::steady_clock::now() +
                                                                       std::chrono::milliseconds(50)))
                << "a quit would not wait for the save";
        }
        app.services().workers().waitForDone();
        // A failure is logged once word of it reaches the UI thread, whichever screen is there by then.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return log.has(c.fails ? "Export failed: „" + file.toStdString() + "“ wurde nicht gespeichert"
                                   : "Export saved: " + file.toStdString());
        }, 5000));
        EXPECT_EQ(readFile(file.toStdString()), c.fails ? std::string() : ExportService::renderMarkdown(meeting));
        if (c.then == Then::screenGone) {
            EXPECT_FALSE(QTest::qWaitFor([&] { return ended.has_value(); }, 200)) << "told after the screen went";
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->fileExportsFinished() == 1; }, 5000));
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(*ended, !c.fails);
        EXPECT_EQ(model->exportNotice(), QString()) << "told on a meeting it was not saved from";
        EXPECT_EQ(model->exportError(),
                  c.fails ? QStringLiteral("Export · Markdown: „%1“ wurde nicht gespeichert: Den Ordner „%2“ gibt es nicht. "
                                           "Wähle einen anderen Ordner.")
                                .arg(file, QFileInfo(file).absolutePath())
                          : QString());
    }
}

} // namespace
} // namespace parlora::ui
