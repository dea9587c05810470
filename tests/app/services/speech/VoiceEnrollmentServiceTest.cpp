/*
 * Drives voice enrollment end to end: startEnrollment opens a recorder, counts 30 ticks down on
 * the event loop, stops the recorder, and has a worker pool turn the audio into the user's own
 * voice print in the speaker directory. Most cases feed synthetic audio through a fake recorder
 * and shorten the tick to milliseconds. The last two use the real recorder against a sound server,
 * with folders that refuse the recording or do not answer. The tests pump the event loop until the
 * state settles, then check the state, the recorder's log and the stored print.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <QThreadPool>

#include <gtest/gtest.h>

#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/speech/VoiceEnrollmentService.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;
using namespace parlora;
using State = VoiceEnrollmentService::State;
using testsupport::waitForEvents;

namespace {

// A microphone that hands over a prepared recording from its own thread, in 0.1 s buffers.
class PreparedMicrophone : public TrackRecorder {
public:
    // Shared with the test because the recorder itself moves into the service, where the test can
    // no longer reach it.
    struct Log {
        std::vector<fs::path> starts;
        int stops = 0;
    };
    // With refuse set, start throws instead of recording, as a microphone without permission
    // would.
    PreparedMicrophone(std::vector<float> audio, std::shared_ptr<Log> log, bool refuse = false)
        : audio_(std::move(audio)), log_(std::move(log)), refuse_(refuse) {}
    // A std::thread destroyed while still joinable ends the process, so a recorder dropped without
    // a stop has to join here.
    ~PreparedMicrophone() override { stop(); }

    void start(const fs::path& url, LevelHandler level, SamplesHandler samples) override {
        // Thrown before anything is logged or any thread exists, so a refused start leaves both
        // the starts and the stops as they were.
        if (refuse_) throw std::runtime_error("Mikrofon-Zugriff wurde verweigert.");
        log_->starts.push_back(url);
        // The handlers are captured by value because the thread goes on calling them after start
        // has returned. Nothing paces the loop: 30 s of audio is handed over as fast as the
        // handlers take it.
        thread_ = std::thread([this, level, samples] {
            for (std::size_t at = 0; at < audio_.size(); at += 1600) {
                // The last block may be shorter. 159999 samples make 99 blocks of 1600 and one of
                // 1599, so a recording one sample short of ten seconds arrives at exactly that
                // length.
                const std::span<const float> block =
                    std::span<const float>(audio_).subspan(at, std::min<std::size_t>(1600, audio_.size() - at));
                float peak = 0;
                for (float s : block) peak = std::max(peak, std::abs(s));
                level(peak);
                samples(block);
            }
        });
    }
    void stop() override {
        // Makes stop repeatable: without a running thread it returns uncounted. Log::stops
        // therefore counts recordings that were really ended, and the destructor after an explicit
        // stop adds nothing.
        if (!thread_.joinable()) return;
        // The join waits until the whole audio has been delivered, so a countdown of a few
        // milliseconds still yields the full recording. It also leaves thread_ free for the next
        // start; assigning to a joinable thread would end the process.
        thread_.join();
        ++log_->stops;
    }
    void setPaused(bool) override {}
    bool isPaused() const override { return false; }

private:
    std::vector<float> audio_;
    std::shared_ptr<Log> log_;
    bool refuse_;
    std::thread thread_;
};

// Holds what a service borrows by pointer: the directory, the diarization and the pool. Services
// made in a test body are destroyed before these members.
class VoiceEnrollmentServiceTest : public ::testing::Test {
protected:
    VoiceEnrollmentServiceTest() : directory(temp.path()), diarization([this] {
        DiarizationService::Options o;
        o.directory = &directory;
        // Runs when the models are needed, not when the fixture is built. It reads modelError
        // through this, so a test can make loading fail, or work again, at any point before the
        // load.
        o.modelLoader = [this] {
            loadedOn = QThread::currentThread();
            if (modelError) throw std::runtime_error(*modelError);
            return testsupport::loadDiarizerModels();
        };
        return o;
    }()) {}
    // An embedding still being computed uses the services below.
    ~VoiceEnrollmentServiceTest() override { workers.waitForDone(); }

    // Builds a service around a fake microphone holding the given audio. Each service made here
    // appends to the same states and log, so a test that makes two has to check the first one's
    // counts before starting the second.
    std::unique_ptr<VoiceEnrollmentService> make(std::vector<float> audio, bool refuse = false) {
        VoiceEnrollmentService::Options o;
        o.recorder = std::make_unique<PreparedMicrophone>(std::move(audio), log, refuse);
        o.diarization = &diarization;
        o.directory = &directory;
        o.workers = &workers;
        o.recordingURL = temp / "voice-enrollment.wav";
        // 30 ticks of 2 ms bring the countdown to about 60 ms.
        o.tickInterval = std::chrono::milliseconds(2);
        auto service = std::make_unique<VoiceEnrollmentService>(std::move(o));
        // The slot has no context object, so it runs directly in the emitting thread and reads the
        // state at the moment of the change. That is how states keeps each step of the countdown.
        QObject::connect(service.get(), &VoiceEnrollmentService::stateChanged,
                         [this, s = service.get()] { states.push_back(s->state()); });
        return service;
    }
    // Pumps events until the enrollment has an outcome; recording and processing keep it waiting.
    // Idle counts as an outcome, so call this after startEnrollment.
    bool settled(VoiceEnrollmentService& service) {
        return waitForEvents([&] {
            const auto kind = service.state().kind;
            return kind == State::Kind::finished || kind == State::Kind::failed || kind == State::Kind::idle;
        });
    }
    std::optional<VoicePrint> self() const { return directory.enrolledSelfPrint(); }

    testsupport::TempDir temp;
    SpeakerDirectory directory;
    std::optional<std::string> modelError;
    DiarizationService diarization;
    std::shared_ptr<PreparedMicrophone::Log> log = std::make_shared<PreparedMicrophone::Log>();
    std::vector<State> states;
    // Atomic because the loader writes it from a pool thread while the test reads it from its own.
    std::atomic<QThread*> loadedOn{nullptr};
    QThreadPool workers;
};

TEST_F(VoiceEnrollmentServiceTest, ThirtySecondsOfVoiceBecomeTheOwnVoice) {
    // Another person's voice is stored first, to show later that enrolling touches the own voice
    // alone.
    ASSERT_TRUE(directory.learnVoice("Anna", testsupport::voice(600, 1), VoicePrint::Origin::userAssigned));
    auto service = make(testsupport::voice(150, 30));
    service->startEnrollment();
    ASSERT_TRUE(settled(*service));
    ASSERT_EQ(service->state().kind, State::Kind::finished) << service->state().message;
    EXPECT_EQ(log->starts, (std::vector<fs::path>{temp / "voice-enrollment.wav"}));
    EXPECT_EQ(log->stops, 1);
    // The countdown: 30, 29, ..., 1, then the analysis.
    ASSERT_EQ(states.size(), 32u);
    // states[0] is 30 and states[29] is 1. With processing at index 30 and finished at index 31,
    // that makes the 32 changes.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(states[std::size_t(i)], State::recording(30 - i));
    EXPECT_EQ(states[30].kind, State::Kind::processing);
    // The level still holds a peak reported by the microphone, which shows that the level handler
    // was connected.
    EXPECT_GT(service->level(), 0.2f);
    EXPECT_TRUE(workers.contains(loadedOn)) << "the voice print is computed on the given pool";

    const auto first = self();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "You");
    EXPECT_EQ(first->centroid.size(), 256u);
    // The same audio is embedded directly and compared exactly, float by float. Samples lost or
    // reordered between the microphone and the analysis would change the result.
    const auto expected = diarization.extractEmbedding(testsupport::voice(150, 30));
    EXPECT_EQ(first->centroid, *expected);

    // A second enrollment replaces the own voice and leaves the others.
    auto again = make(testsupport::voice(300, 30));
    again->startEnrollment();
    ASSERT_TRUE(settled(*again));
    ASSERT_EQ(again->state().kind, State::Kind::finished);
    // The print is a new one with its own id, not the old one updated. Two prints in total, this
    // one and Anna's, show that the previous own voice was removed.
    EXPECT_NE(self()->id, first->id);
    EXPECT_NE(self()->centroid, first->centroid);
    const auto prints = directory.prints();
    EXPECT_EQ(prints.size(), 2u);
    EXPECT_TRUE(std::any_of(prints.begin(), prints.end(), [](const VoicePrint& p) { return p.name == "Anna"; }));
}

TEST_F(VoiceEnrollmentServiceTest, RecordingsThatCannotMakeAVoicePrintFail) {
    std::vector<float> tenSeconds = testsupport::voice(150, 10);
    // 159999 samples at 16 kHz, against the 160000 of the full ten seconds: the two sides of the
    // length limit.
    std::vector<float> almost(tenSeconds.begin(), tenSeconds.end() - 1);
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::optional<std::string> modelError;
        State expected;
    };
    // Each failing case passes the checks before the one it is about. The silence lasts 30 s, so
    // it fails for its level and not its length; the audio for the missing models is long enough
    // to get as far as loading them.
    const std::vector<Case> cases{
        {"one sample short", almost, std::nullopt,
         State::failed("Aufnahme zu kurz. Bitte nochmal mit ~30 Sekunden Sprechen.")},
        {"exactly ten seconds", tenSeconds, std::nullopt, State{State::Kind::finished, 0, {}}},
        {"silence", std::vector<float>(16000 * 30, 0.0f), std::nullopt,
         State::failed("Keine Stimme erkannt: Die Aufnahme ist zu leise. Bitte nochmal mit ~30 Sekunden Sprechen.")},
        {"models unavailable", tenSeconds, "offline", State::failed("Modell-Fehler: offline")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir folder;
        // A new directory and a new diarization service for each case, so that neither an own
        // voice nor models loaded by an earlier case can decide the result.
        SpeakerDirectory prints(folder.path());
        modelError = c.modelError;
        DiarizationService::Options o;
        o.directory = &prints;
        o.modelLoader = [this] {
            if (modelError) throw std::runtime_error(*modelError);
            return testsupport::loadDiarizerModels();
        };
        DiarizationService own(o);
        VoiceEnrollmentService::Options options;
        options.recorder = std::make_unique<PreparedMicrophone>(c.audio, log);
        options.diarization = &own;
        options.directory = &prints;
        options.workers = &workers;
        options.recordingURL = temp / "voice-enrollment.wav";
        options.tickInterval = std::chrono::milliseconds(1);
        VoiceEnrollmentService service(std::move(options));
        service.startEnrollment();
        ASSERT_TRUE(settled(service));
        EXPECT_EQ(service.state(), c.expected);
        // A print is stored exactly when the enrollment finished; a failure has to leave the
        // directory without one.
        EXPECT_EQ(prints.enrolledSelfPrint().has_value(), c.expected.kind == State::Kind::finished);
        // The service, its diarization and its directory are locals of this pass, so pool work
        // that uses them has to end before they go.
        workers.waitForDone();
    }
}

TEST_F(VoiceEnrollmentServiceTest, AfterAModelFailureTheGoodRecordingIsProcessedAgainWithoutRecording) {
    modelError = "Download fehlgeschlagen";
    const std::vector<float> audio = testsupport::voice(150, 30);
    auto service = make(audio);
    service->startEnrollment();
    ASSERT_TRUE(settled(*service));
    ASSERT_EQ(service->state(), State::failed("Modell-Fehler: Download fehlgeschlagen"));
    // The audio was good and only the models were missing, so the service keeps it for another
    // try.
    EXPECT_TRUE(service->canRetryProcessing());
    EXPECT_FALSE(self().has_value());

    // The models are there now: the same recording becomes the own voice, the microphone stays off.
    modelError.reset();
    service->retryProcessing();
    ASSERT_TRUE(settled(*service));
    ASSERT_EQ(service->state().kind, State::Kind::finished) << service->state().message;
    // Still the one start of the first attempt: the retry worked on the kept audio.
    EXPECT_EQ(log->starts.size(), 1u);
    ASSERT_TRUE(self().has_value());
    EXPECT_EQ(self()->centroid, *diarization.extractEmbedding(audio));
    // Once the print is stored there is nothing left to process again.
    EXPECT_FALSE(service->canRetryProcessing());
}

TEST_F(VoiceEnrollmentServiceTest, ARecordingThatFailedOnItsOwnIsNotKept) {
    auto service = make(std::vector<float>(16000 * 30, 0.0f)); // silence
    service->startEnrollment();
    ASSERT_TRUE(settled(*service));
    ASSERT_EQ(service->state().kind, State::Kind::failed);
    // Processing silence again would fail in the same way, so no retry is offered, unlike after a
    // model failure.
    EXPECT_FALSE(service->canRetryProcessing());
    service->retryProcessing(); // nothing to retry: stays failed
    EXPECT_EQ(service->state().kind, State::Kind::failed);
}

TEST_F(VoiceEnrollmentServiceTest, RefusedMicrophoneAndCancelledCountdown) {
    auto refused = make({}, true);
    refused->startEnrollment();
    // The failure is there as soon as startEnrollment returns, without pumping events. The message
    // is a fixed German lead followed by the text of the recorder's exception.
    EXPECT_EQ(refused->state(), State::failed("Mikrofon nicht verfügbar: Mikrofon-Zugriff wurde verweigert."));
    // 30 ms is room for about 15 ticks of 2 ms, enough for a countdown started by mistake to show
    // itself.
    EXPECT_FALSE(waitForEvents([&] { return refused->state().kind != State::Kind::failed; }, std::chrono::milliseconds(30)))
        << "no countdown runs";

    // A stored centroid of two values cannot be mistaken for a computed one, which has 256. Any
    // overwriting after the cancel would be noticed.
    ASSERT_TRUE(directory.setEnrolledSelf("You", std::vector<float>{1, 0}));
    VoiceEnrollmentService::Options o;
    o.recorder = std::make_unique<PreparedMicrophone>(testsupport::voice(150, 30), log);
    o.diarization = &diarization;
    o.directory = &directory;
    o.workers = &workers;
    o.recordingURL = temp / "voice-enrollment.wav";
    o.tickInterval = std::chrono::milliseconds(1000); // slow: the test cancels during the countdown
    VoiceEnrollmentService slow(std::move(o));
    slow.startEnrollment();
    EXPECT_EQ(slow.state(), State::recording(30));
    slow.cancelEnrollment();
    EXPECT_EQ(slow.state().kind, State::Kind::idle);
    // The log is shared with the refused microphone, which never started a thread and so added no
    // stop. This one belongs to the cancel.
    EXPECT_EQ(log->stops, 1) << "the recorder is stopped";
    EXPECT_FALSE(waitForEvents([&] { return self()->centroid != std::vector<float>{1, 0}; }, std::chrono::milliseconds(30)))
        << "the stored own voice stays";

    // Starting again restarts the countdown at 30.
    slow.startEnrollment();
    EXPECT_EQ(slow.state(), State::recording(30));
    slow.cancelEnrollment();
    EXPECT_EQ(log->stops, 2);
}

// A recording's file or folder the system refuses is said in German with its cause, whatever the
// system's reason: no English word of the system's (strerror) reaches the sheet.
TEST(VoiceEnrollmentFileRefusalTest, TheCauseIsSaidInGerman) {
    const fs::path file = "/home/anna/.local/share/Parlora/voice-enrollment.wav";
    const fs::path folder = "/home/anna/.local/share/Parlora";
    const std::string start = "Die Aufnahme kann nicht gespeichert werden: ";
    const auto cause = [](int error) { return std::error_code(error, std::generic_category()); };
    struct Case {
        const char* name;
        fs::path path;
        std::error_code cause;
        // Whether the path names the folder or the file that could not be made. It chooses between
        // „den Ordner“ and „die Datei“ where the sentence names one of them.
        bool folder;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder where the file goes", file, cause(EISDIR), false, "„" + file.string() + "“ ist ein Ordner."},
        {"no right to the file", file, cause(EACCES), false, "Keine Berechtigung, die Datei „" + file.string() + "“ anzulegen."},
        {"no right to the folder", folder, cause(EACCES), true, "Keine Berechtigung, den Ordner „" + folder.string() + "“ anzulegen."},
        {"an immutable folder", file, cause(EPERM), false, "Keine Berechtigung, die Datei „" + file.string() + "“ anzulegen."},
        {"a full disk", file, cause(ENOSPC), false, "Kein Platz mehr auf dem Datenträger für „" + file.string() + "“."},
        {"a full quota", file, cause(EDQUOT), false, "Kein Platz mehr auf dem Datenträger für „" + file.string() + "“."},
        {"a read-only disk", folder, cause(EROFS), true, "Der Datenträger mit „" + folder.string() + "“ ist schreibgeschützt."},
        {"a file where the folder goes", folder, cause(ENOTDIR), true,
         "Ein Teil des Pfads „" + folder.string() + "“ ist eine Datei, kein Ordner."},
        {"a missing folder", file, cause(ENOENT), false, "Der Ordner für „" + file.string() + "“ fehlt."},
        {"a failing disk", file, cause(EIO), false, "Der Datenträger mit „" + file.string() + "“ meldet einen Lese- oder Schreibfehler."},
        {"a share gone", file, cause(ESTALE), false, "Das Netzlaufwerk mit „" + file.string() + "“ antwortet nicht."},
        // No sentence of its own: the file and the system's number.
        {"another reason", file, cause(EPROTO), false,
         "Die Datei „" + file.string() + "“ lässt sich nicht anlegen (Systemfehler " + std::to_string(EPROTO) + ")."},
        {"another reason for the folder", folder, cause(EXDEV), true,
         "Der Ordner „" + folder.string() + "“ lässt sich nicht anlegen (Systemfehler " + std::to_string(EXDEV) + ")."},
        {"no reason given", file, {}, false, "Die Datei „" + file.string() + "“ lässt sich nicht anlegen."},
        {"a system reason as the system's category", file, std::error_code(EISDIR, std::system_category()), false,
         "„" + file.string() + "“ ist ein Ordner."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceEnrollmentService::fileRefusedMessage(c.path, c.cause, c.folder), start + c.reason);
    }
    // Goes through the error numbers 1 to 133, each once as a file and once as a folder, so that
    // causes without a sentence in the table are covered too.
    for (int error = 1; error < 134; ++error) {
        SCOPED_TRACE(std::to_string(error) + ": " + std::strerror(error));
        for (const bool isFolder : {false, true}) {
            const std::string message = VoiceEnrollmentService::fileRefusedMessage(file, cause(error), isFolder);
            // rfind with position 0 can match at the very beginning only, so this is a starts-with
            // check.
            EXPECT_EQ(message.rfind(start, 0), 0u) << message;
            EXPECT_EQ(message.find(std::strerror(error)), std::string::npos) << message;
            EXPECT_EQ(message.find(std::error_code(error, std::generic_category()).message()), std::string::npos) << message;
        }
    }
}

// The recording's file cannot be made because a folder stands where it goes, and its folder cannot
// be made because a file stands there: the state says so in German, the real writer's English never.
TEST_F(VoiceEnrollmentServiceTest, AFileOrFolderThatCannotBeMadeIsSaidInGerman) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    struct Case {
        const char* name;
        fs::path url;
        // Puts the obstacle in place. It has to run before the enrollment starts.
        std::function<void()> block;
        std::string said;
    };
    const fs::path intoAFolder = temp / "into-a-folder" / "voice-enrollment.wav";
    const fs::path underAFile = temp / "under-a-file" / "Parlora" / "voice-enrollment.wav";
    const Case cases[] = {
        {"a folder where the file goes", intoAFolder, [&] { fs::create_directories(intoAFolder); },
         "Die Aufnahme kann nicht gespeichert werden: „" + intoAFolder.string() + "“ ist ein Ordner."},
        {"a file where its folder goes", underAFile,
         [&] {
             // Creates the folders down to "under-a-file" only. The next line puts a plain file
             // where the folder "Parlora" would go.
             fs::create_directories(underAFile.parent_path().parent_path());
             std::ofstream(underAFile.parent_path()) << "x";
         },
         "Die Aufnahme kann nicht gespeichert werden: Ein Teil des Pfads „" + underAFile.parent_path().string()
             + "“ ist eine Datei, kein Ordner."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.block();
        VoiceEnrollmentService::Options o;
        o.recorder = std::make_unique<MicrophoneRecorder>();
        o.diarization = &diarization;
        o.directory = &directory;
        o.workers = &workers;
        o.recordingURL = c.url;
        VoiceEnrollmentService service(std::move(o));
        service.startEnrollment();
        // The refusal comes from the real recorder, so the test waits for it with a generous limit
        // instead of expecting it when startEnrollment returns.
        ASSERT_TRUE(waitForEvents([&] { return service.state().kind == State::Kind::failed; }, std::chrono::seconds(20)))
            << service.state().message;
        EXPECT_EQ(service.state().message, c.said);
        workers.waitForDone();
    }
}

// The data folder is a share that stops answering (every look, creation and write waits in the
// kernel) for the whole enrollment, recorded from the sound server's microphone: the start returns at
// once, the countdown runs on the UI thread to its end, and the stop it makes returns at once too, the
// state processing meanwhile. Once the folder answers, the recording's folder and file are made and
// the voice print of what was heard becomes the own voice; a folder that then refuses the recording
// (read-only) is said on the screen, and no voice print is made.
TEST_F(VoiceEnrollmentServiceTest, AFolderThatDoesNotAnswerHoldsNeitherTheStartNorTheStopOnTheUiThread) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", testsupport::voiceSample);
    // The voice has to be playing before the recording starts, or the silence before it would
    // count against the limit on quiet seconds below.
    ASSERT_TRUE(recordingtest::waitUntilPlaying(microphone));
    struct Case {
        const char* name;
        bool writable;
        // The settings folder (where the sound server's client looks for its cookie) in it too.
        bool settingsThere = false;
    };
    for (const Case& c : {Case{"a read-only folder", false}, Case{"a folder that takes the recording", true},
                          Case{"the data and the settings folder, which take the recording", true, true}}) {
        SCOPED_TRACE(c.name);
        // Without a slow sync the mount is read-only.
        testsupport::FuseHangingFolder hanging(
            testsupport::toolPath("hung_folder"),
            c.writable ? std::optional<std::chrono::milliseconds>(0) : std::nullopt);
        if (!hanging.available()) SKIP_UNLESS_CI(hanging.reason());
        ASSERT_TRUE(directory.removeEnrolledSelf()); // the case before enrolled one
        testsupport::ScopedEnvironment environment;
        if (c.settingsThere) environment.set("XDG_CONFIG_HOME", (hanging.folder() / "config").string());
        VoiceEnrollmentService::Options o;
        o.recorder = std::make_unique<MicrophoneRecorder>();
        o.diarization = &diarization;
        o.directory = &directory;
        o.workers = &workers;
        o.recordingURL = hanging.folder() / "Parlora" / "voice-enrollment.wav";
        // 30 ticks of 0.4 s: 12 s of voice, above the 10 s a voice print needs.
        o.tickInterval = std::chrono::milliseconds(c.writable ? 400 : 20);
        VoiceEnrollmentService service(std::move(o));
        std::vector<State> seen;
        QObject::connect(&service, &VoiceEnrollmentService::stateChanged, [&] { seen.push_back(service.state()); });

        // Held once the service is built and before it starts, so whatever the enrollment asks of
        // the folder has to wait.
        hanging.hold();
        // Should the UI thread wait for the folder, the folder answers after a while and the test
        // fails on what it saw instead of hanging.
        testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(60));
        const auto started = std::chrono::steady_clock::now();
        service.startEnrollment();
        EXPECT_EQ(service.state(), State::recording(30));
        // The countdown is the UI thread's timer: it reaches its end, and the stop there, while held.
        ASSERT_TRUE(waitForEvents([&] { return service.state().kind != State::Kind::recording || watchdog.fired(); },
                                  std::chrono::seconds(120)));
        ASSERT_FALSE(watchdog.fired()) << "the UI thread waited for the folder";
        const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(service.state().kind, State::Kind::processing) << service.state().message;
        EXPECT_TRUE(service.savingRecording());
        // 30 countdown states and processing make 31. The outcome is still missing because the
        // folder has not answered.
        EXPECT_EQ(seen.size(), 31u) << "every second of the countdown was shown";
        // Guards the test itself: if nothing had waited in the folder, the checks above would
        // prove nothing.
        EXPECT_GT(hanging.held(), 0) << "nothing waited in the folder";
        // The UI thread stays free while the recording waits for the folder.
        bool answered = false;
        // This timer can fire only if the UI thread gets back to its event loop, so it shows that
        // the thread is not blocked while the recording waits.
        QTimer::singleShot(50, [&] { answered = true; });
        ASSERT_TRUE(waitForEvents([&] { return answered; }));
        ASSERT_FALSE(watchdog.fired());
        EXPECT_EQ(service.state().kind, State::Kind::processing);
        EXPECT_FALSE(self().has_value());

        hanging.letGo();
        ASSERT_TRUE(settled(service));
        EXPECT_FALSE(service.savingRecording());
        if (c.writable) {
            ASSERT_EQ(service.state().kind, State::Kind::finished) << service.state().message;
            ASSERT_TRUE(self().has_value());
            EXPECT_EQ(self()->name, "You");
            std::error_code error;
            EXPECT_GT(std::filesystem::file_size(hanging.source() / "Parlora" / "voice-enrollment.wav", error),
                      16000u * 2 * 10)
                << "the recording never reached its file: " << error.message();
            // From the press on: the stream opened at once, whatever the folders did.
            const auto wav = recordingtest::readWav(hanging.source() / "Parlora" / "voice-enrollment.wav");
            // The file has to cover the time from the start to the end of the countdown, less 0.3
            // s. For 12 s that is at least 11.7 s, or 187200 samples.
            EXPECT_GE(double(wav.samples.size()) / 16000, recorded - 0.3);
            EXPECT_LE(recordingtest::quietSeconds(wav.samples), 0.3) << "silence stands for the voice heard";
        } else {
            // The message names the folder "Parlora" and not the file, since the folder is the
            // first thing that has to be made on the read-only mount.
            EXPECT_EQ(service.state(),
                      State::failed("Die Aufnahme kann nicht gespeichert werden: Der Datenträger mit „"
                                    + (hanging.folder() / "Parlora").string() + "“ ist schreibgeschützt."));
            EXPECT_FALSE(self().has_value());
        }
        // Pool work may still use this pass's service, so it is waited for before the service and
        // the mount are torn down.
        workers.waitForDone();
    }
}

} // namespace
