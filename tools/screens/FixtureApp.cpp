/*
 * Builds a whole application inside a temporary folder, with scripted recorders, failing model
 * loaders and refusing network addresses in place of the real ones. The constructor fills one set
 * of options, lets an `adjust` function change them last, then creates the services, saves the
 * fixture meetings through them and puts the view model and screen services on top. The with...
 * functions return such adjusters, which replace or wrap single options. Tone tracks enter a
 * shared set while they record, and fillDisk(), holdDisk() and loseSoundServer() raise failures in
 * a running recording through that set. The destructor takes the layers down from the top.
 */
#include "tools/screens/FixtureApp.h"

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/model/MeetingStorage.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/speech/SpeechEngine.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/main/ScreenServices.h"
#include "engine/core/TranscriptionResult.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/WavWriter.h"
#include "testing/ModelFolders.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "tools/screens/UiFixtures.h"
#include "toolkit/diarization/DiarizerModels.h"

namespace parlora::screens {
namespace {
class ToneTrack;
}

// The tone tracks that record now.
struct RecordingTracks {
    // Held only to enter, leave or copy the set, not while a track's handlers run.
    std::mutex mutex;
    // Plain pointers that own nothing. A track takes itself out in stop(), which its destructor
    // also calls, so no entry stays behind in the set once its track is gone.
    std::set<ToneTrack*> tracks; // under `mutex`
};

namespace {

// A track that records silence into its file and reports a level that swings like speech, from a
// delivery thread of its own as a real recorder does. Entered in `recording` while it runs, so that
// a full disk can reach it.
class ToneTrack final : public TrackRecorder {
public:
    // `phase` shifts the sine of the level, so two tracks need not swing in step. Without
    // `recording` the track enters no set, and the fixture's disk and sound server failures do not
    // reach it.
    explicit ToneTrack(double phase, std::shared_ptr<RecordingTracks> recording = {})
        : phase_(phase), recording_(std::move(recording))
    {
    }
    // Needed for more than the thread, which would join by itself: only stop() takes the pointer
    // out of the shared set.
    ~ToneTrack() override { ToneTrack::stop(); }

    // The samples handler is left unnamed and unused: this track delivers levels but no audio, so
    // live text has to be fed in through hearLiveChunk().
    void start(const std::filesystem::path& url, LevelHandler levels, SamplesHandler) override
    {
        if (recording_) {
            std::lock_guard lock(recording_->mutex);
            recording_->tracks.insert(this);
        }
        // A null pointer and a count of 0: the file exists as soon as start() returns, but holds
        // no samples.
        platform::WavWriter::writeFile(url, nullptr, 0, 16000, 1);
        if (levels)
            levels(float(0.35 + 0.3 * std::sin(phase_)));
        // The first level has gone out on the caller's thread before the handler is moved in here.
        // Levels stay between 0.05 and 0.65; at 0.7 radians per tick a full swing takes about nine
        // ticks, or 0.36 seconds.
        delivery_ = std::jthread([this, levels = std::move(levels)](std::stop_token stop) {
            // The sleep is the loop's step expression, so the `continue` of a paused track still
            // waits 40 ms instead of spinning. `ticks` starts at 1 because start() has already
            // sent the value for 0, and it stands still during a pause. Without a handler the
            // thread ends at once.
            for (int ticks = 1; levels && !stop.stop_requested(); std::this_thread::sleep_for(std::chrono::milliseconds(40))) {
                if (paused_)
                    continue;
                levels(float(0.35 + 0.3 * std::sin(phase_ + ticks++ * 0.7)));
            }
        });
    }
    void stop() override
    {
        if (recording_) {
            std::lock_guard lock(recording_->mutex);
            recording_->tracks.erase(this);
        }
        // Assigning an empty jthread asks the old thread to stop and joins it, so no level arrives
        // after stop() returns. That can take one 40 ms sleep. A second call finds nothing to do,
        // but a call from the level handler would make the thread wait for itself.
        delivery_ = {};
    }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }
    void setWriteFailureHandler(WriteFailureHandler handler) override { writeFailure_ = std::move(handler); }
    void setDiskHoldHandler(DiskHoldHandler handler) override { diskHold_ = std::move(handler); }
    void setInterruptionHandler(InterruptionHandler handler) override { interruption_ = std::move(handler); }
    void holdDisk(const DiskHold& hold)
    {
        if (diskHold_)
            diskHold_(hold);
    }
    // A reason reports the interruption, an empty optional its end, as loseSoundServer() uses it.
    void interrupt(const std::optional<std::string>& reason)
    {
        if (interruption_)
            interruption_(reason);
    }
    // The file refuses audio from now on, as the real recorder reports it.
    void refuseWrites(const std::string& reason, std::error_code cause = std::make_error_code(std::errc::no_space_on_device))
    {
        // Only the handler learns of the refusal, on the caller's thread. The track itself goes on
        // sending levels until stop() is called.
        if (writeFailure_)
            writeFailure_(reason, cause);
    }

private:
    double phase_;
    std::shared_ptr<RecordingTracks> recording_;
    WriteFailureHandler writeFailure_;
    DiskHoldHandler diskHold_;
    InterruptionHandler interruption_;
    // Atomic because setPaused() writes it while the delivery thread reads it.
    std::atomic<bool> paused_ = false;
    std::jthread delivery_;
};

// Hears one sentence over the whole of each recording.
class OneSentencePerTrack final : public SpeechEngine {
public:
    // The content of the file plays no part: the answer is one German result with a single segment
    // from second 0 to 6.
    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                             const auralex::DecodingOptions&, std::stop_token) override
    {
        std::vector<auralex::TranscriptionSegment> segments(1);
        segments[0].start = 0;
        segments[0].end = 6;
        // The file name alone picks the sentence, so the microphone side and the other side of a
        // meeting read differently.
        segments[0].text = path.filename() == "mic.wav" ? " Dann fangen wir an." : " Gerne, ich teile kurz meinen Bildschirm.";
        return {auralex::TranscriptionResult(segments[0].text, segments, "de")};
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>&, const auralex::DecodingOptions&,
                                                                std::stop_token) override
    {
        return {};
    }
};

// A microphone another program holds: every start fails.
struct BusyMicrophone final : TrackRecorder {
    // Throws before it touches the file or a handler, so the failure reaches the caller from
    // start() itself.
    void start(const std::filesystem::path&, LevelHandler, SamplesHandler) override { throw std::runtime_error("Mikrofon belegt"); }
    void stop() override {}
    void setPaused(bool) override {}
    bool isPaused() const override { return false; }
};

// The enrollment's microphone as FixtureApp::EnrollmentTake says: a level that swings like speech
// while it runs, and what it heard handed on with the recording's last writes.
class TakeMicrophone final : public TrackRecorder {
public:
    explicit TakeMicrophone(FixtureApp::EnrollmentTake take) : take_(std::move(take)) {}
    ~TakeMicrophone() override { TakeMicrophone::stop(); }

    // Keeps both callbacks for the delivery thread, which reads them without a lock, so they have
    // to be set before start().
    bool setFileCreation(FilePreparation prepare, FileFailureHandler failed) override
    {
        prepare_ = std::move(prepare);
        failed_ = std::move(failed);
        return true;
    }
    void start(const std::filesystem::path& url, LevelHandler levels, SamplesHandler samples) override
    {
        // The first of two ways to fail: `refusal` throws on the caller's thread before any thread
        // exists, while `fileRefusal` comes up later on the delivery thread and is reported
        // through `failed_`.
        if (!take_.refusal.empty())
            throw platform::AudioError(platform::AudioError::Kind::deviceUnavailable, take_.refusal);
        samples_ = std::move(samples);
        // `url` is captured by value, since the thread can outlive the reference that start() was
        // given.
        delivery_ = std::jthread([this, url, levels = std::move(levels)](std::stop_token stop) {
            try {
                if (prepare_)
                    prepare_();
                // Thrown inside the try block, so it takes the same path as a failure of
                // prepare_() or of the write below. Without a path of its own the error names the
                // recording's file.
                if (!take_.fileRefusal.empty())
                    throw platform::AudioError(platform::AudioError::Kind::writeFailed, take_.fileRefusal,
                                               take_.fileRefusalPath.empty() ? url : take_.fileRefusalPath,
                                               take_.fileRefusalCause);
                platform::WavWriter::writeFile(url, nullptr, 0, 16000, 1);
            } catch (...) {
                // An exception that left the thread's function would end the program, so each one
                // is caught and handed on. The thread then finishes without sending a level.
                if (failed_)
                    failed_(std::current_exception());
                return;
            }
            for (int ticks = 0; levels && !stop.stop_requested(); std::this_thread::sleep_for(std::chrono::milliseconds(40)))
                levels(float(0.35 + 0.3 * std::sin(ticks++ * 0.7)));
        });
    }
    // Ends the levels but hands on no audio; samples arrive only by way of cut() and the
    // remainder's complete().
    void stop() override { delivery_ = {}; }
    std::unique_ptr<Remainder> cut() override
    {
        delivery_ = {};
        // The remainder gets its own copy of the take and the handler itself, so it can be
        // completed after this recorder is gone. The exchange leaves `samples_` empty, so a second
        // cut() would deliver nothing.
        return std::make_unique<Rest>(take_, std::exchange(samples_, {}));
    }
    void setPaused(bool) override {}
    bool isPaused() const override { return false; }

private:
    class Rest final : public Remainder {
    public:
        Rest(const FixtureApp::EnrollmentTake& take, SamplesHandler samples) : take_(take), samples_(std::move(samples)) {}
        // If the take has a `saved` flag, this blocks the calling thread until the flag turns true
        // or 60000 waits of a millisecond have passed. Then the whole recording goes out in one
        // call.
        void complete() override
        {
            // Bounded, so a test that fails before it lets the writes in still ends.
            for (int waited = 0; take_.saved && !*take_.saved && waited < 60000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Sized at 16000 samples a second, so a take of 3 seconds gives 48000 zeros, which the
            // test voice overwrites if `voice` is set.
            std::vector<float> heard(std::size_t(take_.seconds * 16000), 0.0f);
            if (take_.voice)
                for (std::size_t n = 0; n < heard.size(); ++n)
                    heard[n] = testsupport::voiceSample(long(n));
            if (samples_)
                samples_(heard);
        }

    private:
        FixtureApp::EnrollmentTake take_;
        SamplesHandler samples_;
    };

    FixtureApp::EnrollmentTake take_;
    FilePreparation prepare_;
    FileFailureHandler failed_;
    SamplesHandler samples_;
    std::jthread delivery_;
};

} // namespace

FixtureApp::FixtureApp(const std::vector<Meeting>& meetings, bool soundServer)
    : FixtureApp(meetings, std::string(), soundServer)
{
}

FixtureApp::FixtureApp(const std::vector<Meeting>& meetings, const std::string& ollamaHost, bool soundServer)
    : FixtureApp(meetings, ollamaHost, soundServer, {})
{
}

// The order matters: the options must be complete before the services are made, and the meetings
// are saved before the view model is built over them. A meeting that cannot be saved ends the
// construction with an exception.
FixtureApp::FixtureApp(const std::vector<Meeting>& meetings, const std::string& ollamaHost, bool soundServer,
                       const std::function<void(AppServices::Options&)>& adjust)
    : recordingTracks_(std::make_shared<RecordingTracks>()),
      // In memory: the fixtures' meetings are saved (and synced) anew for every screen, which on a
      // disk of slow syncs would take the screens' tests most of their time.
      folder_(QString::fromStdString((testsupport::memoryTemporaryFolder() / "parlora-screens-XXXXXX").string()))
{
    const std::filesystem::path root = folder_.path().toStdString();
    AppServices::Options options;
    options.applicationSupport = root;
    options.defaultsFile = root / "defaults.json";
    options.loginItem.autostartFile = root / "autostart" / "parlora.desktop";
    options.clock = [] { return UiFixtures::now(); };
    // `base` is taken once, when the lambda is made, so this clock stands still until
    // `screenOffset` changes, however long a test really runs. It captures `this`, as the capture
    // clock below does, so the fixture must outlive the services.
    options.screenClock = [this, base = std::chrono::steady_clock::now() + std::chrono::hours(1)] {
        return base + screenOffset;
    };
    options.transcription.bundledModelsFolder = root / "bundle";
    options.transcription.modelCacheFolder = root / "cache";
    // A model hub that refuses every connection: a load fails as it does on a machine without network.
    options.transcription.hub.endpoint = "http://127.0.0.1:1";
    options.transcription.hub.downloadBase = root / "snapshots";
    // Loading a speech model ends in this exception unless withScriptedSpeechAndSpeakerModels()
    // replaces the factory; the same goes for the speaker models below.
    options.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
        throw std::runtime_error("Kein Sprachmodell in den Fixtures");
    };
    options.diarization.modelLoader = []() -> sonexa::DiarizerModels {
        throw std::runtime_error("Kein Diarizer in den Fixtures");
    };
    // No server program to start: a screen that warms the language model gives up at once.
    options.ollama.binaryCandidates = {root / "no-ollama"};
    options.ollama.foreignServerProbes = 0;
    // Without a host of the test's own, an address that refuses every connection: the local
    // server's own address may be answered by another test's server running at the same time.
    options.ollama.defaultHost = ollamaHost.empty() ? std::string("http://127.0.0.1:1") : ollamaHost;
    // Neither a server program nor speaker models are fetched from the internet: an install the
    // screens start is refused at once.
    options.installerDownloadURL = "http://127.0.0.1:1/ollama-linux.tgz";
    options.diarization.install.hub.endpoint = "http://127.0.0.1:1";
    if (!soundServer)
        options.captureFactory = [this](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
        AudioCaptureService::Collaborators c;
        c.streaming = std::make_shared<StreamingTranscriber>(std::string("de"), std::move(backend));
        // Phases 0.0 and 1.3 keep the two meters apart: their first levels are 0.35 and about
        // 0.64. Both tracks share the set, so a full disk hits both.
        c.micRecorder = std::make_unique<ToneTrack>(0.0, recordingTracks_);
        c.systemRecorder = std::make_unique<ToneTrack>(1.3, recordingTracks_);
        c.storage = &storage;
        // Taken anew for each capture service; from then on recording time moves only through
        // `recordingOffset`.
        const auto base = std::chrono::steady_clock::now();
        c.clock = [this, base] { return base + recordingOffset; };
        return std::make_unique<AudioCaptureService>(std::move(c));
    };
    // Made without the shared set, so fillDisk() and its siblings leave the enrollment's recorder
    // alone.
    if (!soundServer)
        options.enrollmentRecorder = [] { return std::make_unique<ToneTrack>(0.4); };
    options.zipExport.destinationFolder = downloads();
    options.zipExport.stagingFolder = root / "export-staging";
    options.zipExport.earlierTemporaryFolder = root / "tmp";
    // Passed by address, so the log has to outlive the services; the destructor sees to that by
    // resetting them first.
    options.zipExport.workspace = &revealed_;
    // Runs after all the defaults are set, because some adjusters wrap what they find:
    // withScriptedLiveTranscript() keeps the capture factory from above and calls it.
    if (adjust)
        adjust(options);
    services_ = std::make_unique<AppServices>(options);
    for (const Meeting& meeting : meetings)
        if (!services_->storage().save(meeting))
            throw std::runtime_error("fixture meeting " + meeting.title + " cannot be written");
    // Nothing has been confirmed yet: the first start asks for consent, as on a new machine.
    viewModel_ = std::make_unique<MeetingListViewModel>(*services_);
    screen_ = std::make_unique<ui::ScreenServices>(*services_);
}

// Only puts the path together; the folder is not created here.
std::filesystem::path FixtureApp::downloads() const
{
    return std::filesystem::path(folder_.path().toStdString()) / "Downloads";
}

std::vector<std::filesystem::path> FixtureApp::revealedFiles() const { return revealed_.files(); }

bool FixtureApp::RevealLog::revealFile(const std::filesystem::path& file)
{
    std::lock_guard lock(mutex_);
    files_.push_back(file);
    // Reports success without opening anything.
    return true;
}

std::vector<std::filesystem::path> FixtureApp::RevealLog::files() const
{
    // The copy is made under the lock, so a caller can walk it while further files are added.
    std::lock_guard lock(mutex_);
    return files_;
}

std::function<void(AppServices::Options&)> FixtureApp::withBusyMicrophone()
{
    return [](AppServices::Options& options) {
        // Replaces the factory as a whole, so neither the tone tracks nor the `recordingOffset`
        // clock are used with it.
        options.captureFactory = [](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
            AudioCaptureService::Collaborators c;
            c.streaming = std::make_shared<StreamingTranscriber>(std::string("de"), std::move(backend));
            c.micRecorder = std::make_unique<BusyMicrophone>();
            c.systemRecorder = std::make_unique<BusyMicrophone>();
            c.storage = &storage;
            return std::make_unique<AudioCaptureService>(std::move(c));
        };
    };
}

std::function<void(AppServices::Options&)> FixtureApp::withEnrollmentTake(EnrollmentTake take)
{
    return [take](AppServices::Options& options) {
        options.enrollmentRecorder = [take] { return std::make_unique<TakeMicrophone>(take); };
    };
}

std::function<void(AppServices::Options&)> FixtureApp::withScriptedLiveTranscript(std::shared_ptr<int> said)
{
    return [said](AppServices::Options& options) {
        // The earlier factory still supplies recorders and clock; only the backend changes on its
        // way there. If two such wrappers are stacked, the one applied first wins, since it is
        // called last and overwrites `transcribe` again.
        auto made = options.captureFactory;
        options.captureFactory = [made, said](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
            backend.transcribe = [said](const std::vector<float>&, const auralex::DecodingOptions&) {
                std::vector<auralex::TranscriptionSegment> segments(3);
                for (std::size_t i = 0; i < segments.size(); ++i) {
                    // The count runs on across calls and is shared with the caller: starting from
                    // 0, the first call gives sentences 1 to 3 and the second 4 to 6.
                    const int n = ++*said;
                    segments[i].start = float(i);
                    segments[i].end = float(i) + 0.9f;
                    segments[i].text = " Satz " + std::to_string(n) + ", lang genug für eine ganze Zeile im Live-Transkript.";
                }
                return std::optional(std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")});
            };
            backend.embed = {};
            return made(storage, std::move(backend));
        };
    };
}

std::function<void(AppServices::Options&)> FixtureApp::withHeldLiveTranscript(std::shared_ptr<std::atomic<bool>> released)
{
    return [released](AppServices::Options& options) {
        auto made = options.captureFactory;
        options.captureFactory = [made, released](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
            auto calls = std::make_shared<std::atomic<int>>(0);
            backend.transcribe = [released, calls](const std::vector<float>&, const auralex::DecodingOptions&) {
                // The first call answers at once. Later ones wait for `released`, for at least 20
                // seconds if it never comes, and then answer all the same.
                const int call = ++*calls;
                // Bounded, so a test that fails before it releases still ends.
                for (int waited = 0; call > 1 && !*released && waited < 20000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::vector<auralex::TranscriptionSegment> segments(1);
                segments[0].start = 0;
                segments[0].end = 0.9f;
                segments[0].text = " Zeile " + std::to_string(call) + ": Dann gehen wir die Punkte der letzten Woche durch.";
                return std::optional(std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")});
            };
            backend.embed = {};
            return made(storage, std::move(backend));
        };
    };
}

std::function<void(AppServices::Options&)> FixtureApp::withScriptedSpeechAndSpeakerModels(
    std::shared_ptr<std::atomic<bool>> speakersReleased)
{
    return [speakersReleased](AppServices::Options& options) {
        // The scripted engine reads no file, but the service hands over only a complete model folder
        // of the chosen model; without one it would go to the (unreachable) hub first.
        if (options.transcription.bundledModelsFolder)
            testsupport::assembleScriptedModelFolder(*options.transcription.bundledModelsFolder / "openai_whisper-base");
        options.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
            return std::make_shared<OneSentencePerTrack>();
        };
        // Unlike the speech engine, the speaker models are really loaded, from the test models
        // folder. A null flag means no wait; otherwise the loading thread is held until the
        // release or the bound of 20000 waits.
        options.diarization.modelLoader = [speakersReleased] {
            for (int waited = 0; speakersReleased && !*speakersReleased && waited < 20000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto models = testsupport::testModelsDir() / "diarization";
            return sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc");
        };
    };
}

namespace {
// The tone tracks that record now, as they are at this moment: a track may end meanwhile.
std::set<ToneTrack*> recordingNow(RecordingTracks& recording)
{
    // The lock is dropped before any handler runs. A handler that stops its track takes this same
    // mutex in stop() and changes the set, which would block or break a loop over the original.
    std::lock_guard lock(recording.mutex);
    return recording.tracks;
}
} // namespace

void FixtureApp::fillDisk(const std::string& reason)
{
    // No cause is given, so each track reports refuseWrites()' default, no space left on the
    // device.
    for (ToneTrack* track : recordingNow(*recordingTracks_))
        track->refuseWrites(reason);
}

void FixtureApp::holdDisk(bool holding, double lostSeconds)
{
    for (ToneTrack* track : recordingNow(*recordingTracks_))
        track->holdDisk({holding, lostSeconds});
}

void FixtureApp::loseSoundServer(bool lost)
{
    // The same call serves both directions: true sends a reason, false an empty optional. Tracks
    // that have stopped by then hear neither.
    for (ToneTrack* track : recordingNow(*recordingTracks_))
        track->interrupt(lost ? std::optional<std::string>("Connection refused") : std::nullopt);
}

bool FixtureApp::hearLiveChunk(MeetingListViewModel* recorder)
{
    // A null `recorder` stands for the fixture's own view model. Without a running live
    // transcriber nothing is fed and the answer is false.
    StreamingTranscriber* live = (recorder ? recorder : viewModel_.get())->liveTranscriber();
    if (!live || !live->isRunning())
        return false;
    // Read before the audio goes in, since it decides the length, 80000 samples for the first
    // chunk and 48000 for later ones, and is the mark the wait below counts from.
    const std::size_t before = live->partialSegments().size();
    // The first chunk is due after five seconds, every later one three seconds on (two overlap).
    const std::vector<float> audio(std::size_t(16000 * (before == 0 ? 5 : 3)), 0.1f);
    live->appendSamples(audio, AudioSource::microphone);
    // Keeps Qt's event loop running while it waits. It expects three new segments, as many as
    // withScriptedLiveTranscript() gives per call, and returns false if they are not there after
    // five seconds.
    return QTest::qWaitFor([&] { return live->partialSegments().size() >= before + 3; }, 5000);
}

FixtureApp::~FixtureApp()
{
    // View model and screen services were built on a reference to the services, so they go first.
    // The services go while the folder, the reveal log and the offsets their options point to
    // still exist.
    viewModel_.reset();
    screen_.reset();
    services_.reset();
}

std::unique_ptr<MeetingListViewModel> FixtureApp::makeViewModel()
{
    // A further view model over the same services, owned by the caller, who must let go of it
    // before the fixture ends.
    return std::make_unique<MeetingListViewModel>(*services_);
}

QVariantMap FixtureApp::rootProperties()
{
    // The map holds plain pointers, valid only as long as the fixture lives.
    return {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(viewModel_.get())},
            {QStringLiteral("services"), QVariant::fromValue<QObject*>(screen_.get())}};
}

const QString FixtureApp::mainWindowSource = QStringLiteral("import QtQuick\nimport Parlora.Ui\nMainWindow {}\n");

QVariantMap FixtureApp::mainWindowProperties(QObject* program, QObject* panelViewModel)
{
    // Starts from the two common entries and adds two objects that the caller owns and must keep
    // alive while the window uses them.
    QVariantMap properties = rootProperties();
    properties.insert(QStringLiteral("app"), QVariant::fromValue(program));
    properties.insert(QStringLiteral("panelViewModel"), QVariant::fromValue(panelViewModel));
    return properties;
}

} // namespace parlora::screens
