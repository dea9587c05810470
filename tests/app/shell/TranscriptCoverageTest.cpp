// The stored transcript covers every second recorded, whatever the live transcript missed: a chunk
// that failed, a model that came late or went away, a stop whose last chunk outlasts the wait.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include "app/model/SerialWriter.h"
#include "app/shell/MeetingWriter.h"
#include "app/services/speech/SpeechEngine.h"
#include "app/shell/ParloraApp.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "conversion/fetch/ModelInstallError.h"
#include "platform/audio/AudioLoader.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"

namespace shelltest {
namespace {

constexpr std::size_t rate = 16000;

// Audio that names its own track and second: every sample of second s of the recording holds
// (s + 1) / 1000 on the microphone and -(s + 1) / 1000 on the system track.
std::vector<float> secondOfAudio(int s, AudioSource track = AudioSource::microphone) {
    const float sign = track == AudioSource::microphone ? 1.0f : -1.0f;
    return std::vector<float>(rate, sign * float(s + 1) / 1000.0f);
}

// What a track says in its second s.
std::string trackSecond(AudioSource track, int s) {
    return (track == AudioSource::microphone ? "Mikrofon " : "System ") + std::to_string(s);
}

// Hears such audio: one segment "Mikrofon <s>" or "System <s>" for each second it is given, timed
// where that second lies in what it was given. The test decides, before each call, whether it fails
// or waits.
class SecondsEngine final : public SpeechEngine {
public:
    struct Call {
        // A live chunk (on the root's live pool), else a file's stretch.
        bool live = false;
        // The live calls counted from 1, of both tracks, and of this call's track alone.
        int liveCall = 0;
        AudioSource track = AudioSource::microphone;
        int trackCall = 0;
        // The second of its track that its last sample belongs to.
        int lastSecond = -1;
    };
    // May throw or block.
    std::function<void(const Call&)> before;
    QThreadPool* livePool = nullptr;
    // What it reads from the files it hears two seconds to a segment, as a decoding of a longer
    // stretch may: the context read around a stretch then reaches into it.
    bool filesInPairs = false;
    // A live chunk after a track's first starts inside a word, as a window cut by time does: it
    // writes that second's track name in part ("krofon 3" for "Mikrofon 3").
    bool liveOpensInAWord = false;

    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                             const auralex::DecodingOptions& options,
                                                             std::stop_token stop) override {
        return transcribeSamples(platform::readMono16k(path), options, stop);
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>& samples,
                                                                const auralex::DecodingOptions&, std::stop_token) override {
        Call call;
        call.live = livePool && livePool->contains(QThread::currentThread());
        call.track = !samples.empty() && samples.front() < 0 ? AudioSource::system : AudioSource::microphone;
        if (!samples.empty()) call.lastSecond = int(std::labs(std::lround(samples.back() * 1000.0f))) - 1;
        if (call.live) {
            call.liveCall = ++liveCalls;
            call.trackCall = ++(call.track == AudioSource::microphone ? micCalls : systemCalls);
        }
        if (before) before(call);
        std::vector<testsupport::Piece> pieces;
        std::size_t runStart = 0;
        for (std::size_t i = 1; i <= samples.size(); ++i) {
            if (i < samples.size() && samples[i] == samples[runStart]) continue;
            const long named = std::lround(samples[runStart] * 1000.0f);
            const AudioSource track = named < 0 ? AudioSource::system : AudioSource::microphone;
            const long second = std::labs(named) - 1;
            if (second >= 0)
                pieces.push_back({float(runStart) / rate, float(i) / rate, " " + trackSecond(track, int(second))});
            runStart = i;
        }
        if (liveOpensInAWord && call.live && !pieces.empty() && pieces.front().start == 0.0f
            && !pieces.front().text.ends_with(" 0"))
            pieces.front().text = pieces.front().text.substr(pieces.front().text.find(' ', 1) - 4);
        if (filesInPairs && !call.live) {
            std::vector<testsupport::Piece> pairs;
            for (std::size_t i = 0; i < pieces.size(); i += 2) {
                pairs.push_back(pieces[i]);
                if (i + 1 == pieces.size()) continue;
                pairs.back().end = pieces[i + 1].end;
                pairs.back().text += pieces[i + 1].text;
            }
            pieces = std::move(pairs);
        }
        return {testsupport::result(pieces)};
    }

    std::atomic<int> liveCalls{0}, micCalls{0}, systemCalls{0};
};

// A door the engine waits at until the test opens it.
struct Door {
    void wait() {
        std::unique_lock lock(mutex);
        waiting = true;
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --held;
    }
    void openUp() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Someone came to the door, now or before.
    bool someoneWaits() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    bool holdsSomeone() {
        std::lock_guard lock(mutex);
        return held > 0;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    int held = 0;
    bool open = false;
};

// The seconds of the microphone a transcript names, whichever its segments' order.
std::set<int> secondsHeard(const Transcript& transcript) {
    std::set<int> heard;
    for (const TranscriptSegment& segment : transcript.segments) {
        std::istringstream words(segment.text);
        std::string track;
        int second = -1;
        while (words >> track >> second)
            if (track == "Mikrofon") heard.insert(second);
    }
    return heard;
}

std::set<int> allSeconds(int count) {
    std::set<int> all;
    for (int s = 0; s < count; ++s) all.insert(s);
    return all;
}

// What a road's trouble works with: the root being built, its engine, a door the engine may wait at,
// and the last second the recording holds.
struct Scene {
    ShellHarness h;
    SecondsEngine engine;
    Door door;
    std::atomic<int> lastSecond{-1};
    // The other side talks all along too.
    bool systemSpeaks = false;

    Scene() {
        h.options.transcription.engineFactory = [this](const auralex::AuralexConfig&) { return shared(); };
    }
    std::shared_ptr<SpeechEngine> shared() { return std::shared_ptr<SpeechEngine>(&engine, [](SpeechEngine*) {}); }
    // The live chunk that holds the recording's last second: the stop's tail, or the last regular
    // chunk where that one reached the end of the audio (it is then out before the stop).
    bool holdsLastSecond(const SecondsEngine::Call& call) const {
        return call.live && call.lastSecond >= 0 && call.lastSecond == lastSecond;
    }
    void build() {
        h.build();
        engine.livePool = &h.services->liveWorkers();
        h.defaults().set("disableDisclosureReminder", true);
    }
    // Records `seconds` seconds of the microphone (and of the system track when it speaks) through
    // the view model and stops unless told not to; `during` runs before second s is fed.
    Uuid record(MeetingListViewModel& vm, int seconds, const std::function<void(int)>& during = {}, bool stop = true) {
        lastSecond = seconds - 1;
        vm.startRecording("Sekunden");
        EXPECT_TRUE(vm.currentMeetingID());
        const Uuid id = vm.currentMeetingID().value_or(Uuid{});
        for (int s = 0; s < seconds; ++s) {
            if (during) during(s);
            h.mic->feed(secondOfAudio(s));
            if (systemSpeaks) h.system->feed(secondOfAudio(s, AudioSource::system));
            // A second of a real recording gives the live chunk it sent its time, however slow the
            // machine; only a chunk held at the door stays out as long as the test wants.
            settle();
            EXPECT_TRUE(waitForEvents([&] {
                return door.holdsSomeone() || h.services->liveWorkers().activeThreadCount() == 0;
            })) << "the live chunks sent by second " << s << " came back";
            settle();
        }
        if (stop) vm.stopRecording();
        return id;
    }
    // The meeting's file once its processing ended.
    Meeting processed(const Uuid& id) {
        waitForEvents([&] {
            const auto stored = h.onDisk(id);
            return stored && (stored->status == MeetingStatus::completed || stored->status == MeetingStatus::failed);
        }, std::chrono::seconds(60));
        return h.onDisk(id).value_or(Meeting{});
    }
    // The meeting's file once the next start of the program finished what a quit left of it.
    Meeting processedAfterRestart(const Uuid& id) {
        door.openUp();
        h.services.reset();
        build();
        MeetingListViewModel vm(*h.services);
        ParloraApp app(*h.services, vm);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        app.launch();
        Meeting done = processed(id);
        app.shutDown();
        return done;
    }
};

// One recording of `seconds` seconds of the microphone, with its road's trouble.
struct Road {
    const char* name;
    int seconds;
    // Before the root is built: the engine's behaviour, the root's options.
    std::function<void(Scene&)> setUp;
    // Before second s is fed.
    std::function<void(Scene&, int s)> during = {};
};

TEST(TranscriptCoverage, EveryRoadEndsWithEverySecondRecordedInTheStoredTranscript) {
    using namespace std::chrono_literals;
    const Road roads[] = {
        {"the first install finds no network; the model arrives after the pause", 60,
         [](Scene& scene) {
             scene.h.options.installPacing.firstPause = 1500ms;
             auto attempts = std::make_shared<std::atomic<int>>(0);
             scene.h.options.transcription.installer = [attempts](const std::string&, const std::filesystem::path& target,
                                                                  std::stop_token, const WhisperModelInstaller::ProgressHandler&) {
                 if (++*attempts == 1) throw ModelInstallError(ModelInstallError::Kind::noConnection, "Keine Verbindung");
                 std::filesystem::create_directories(target / "TextDecoder.mlmodelc" / "weights");
                 std::ofstream(target / "TextDecoder.mlmodelc" / "weights" / "weight.bin") << "stand-in";
             };
         },
         [](Scene&, int s) {
             // Half the meeting passes within the pause after the failure, the rest after it.
             if (s == 30) std::this_thread::sleep_for(1600ms);
         }},
        {"live chunks 1 to 3 get no result, later ones do", 30,
         [](Scene& scene) {
             scene.engine.before = [](const SecondsEngine::Call& call) {
                 if (call.live && call.liveCall <= 3) throw std::runtime_error("Decoder-Fehler");
             };
         }},
        {"one chunk that had grown to 34 s throws", 60,
         [](Scene& scene) {
             scene.engine.before = [&scene](const SecondsEngine::Call& call) {
                 if (call.live && call.liveCall == 2) scene.door.wait();
                 if (call.live && call.liveCall == 3) throw std::runtime_error("Decoder-Fehler");
             };
         },
         [](Scene& scene, int s) {
             // The second chunk held while the next one grows.
             if (s == 40) scene.door.openUp();
         }},
        {"the last chunk throws", 31,
         [](Scene& scene) {
             scene.engine.before = [&scene](const SecondsEngine::Call& call) {
                 if (scene.holdsLastSecond(call)) throw std::runtime_error("Decoder-Fehler");
             };
         }},
        {"a machine slower than real time: the stop's last chunk outlasts the wait", 40,
         [](Scene& scene) {
             scene.h.options.liveFlushTimeout = 300ms;
             scene.engine.before = [&scene](const SecondsEngine::Call& call) {
                 if (scene.holdsLastSecond(call)) scene.door.wait();
             };
         }},
        {"the model unloaded under memory pressure fails its reload once for want of memory", 70,
         [](Scene& scene) {
             scene.h.options.installPacing.firstPause = 1500ms;
             auto builds = std::make_shared<std::atomic<int>>(0);
             scene.h.options.transcription.engineFactory = [builds, &scene](const auralex::AuralexConfig&) {
                 if (++*builds == 2) throw std::bad_alloc();
                 return scene.shared();
             };
         },
         [](Scene& scene, int s) {
             if (s == 20) scene.h.services->transcription().unloadSpeechModel();
             if (s == 45) {
                 // The screen names the cause, and does not send the user to convert the model again.
                 // A reload on a slow machine may still be under way, and its failure reaches the
                 // screen through the event loop.
                 std::string error;
                 waitForEvents([&] {
                     error = scene.h.services->loadStatus().lastError().value_or("");
                     return error.find("zu wenig freier Arbeitsspeicher") != std::string::npos;
                 });
                 EXPECT_NE(error.find("zu wenig freier Arbeitsspeicher"), std::string::npos) << error;
                 EXPECT_EQ(error.find("umwandeln"), std::string::npos) << error;
                 std::this_thread::sleep_for(1600ms);
             }
         }},
    };

    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        Scene scene;
        road.setUp(scene);
        scene.build();
        {
            MeetingListViewModel vm(*scene.h.services);
            const Uuid id = scene.record(vm, road.seconds, [&](int s) {
                if (road.during) road.during(scene, s);
            });
            const Meeting done = scene.processed(id);
            EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
            ASSERT_TRUE(done.transcript);
            EXPECT_EQ(secondsHeard(*done.transcript), allSeconds(road.seconds));
            // A last chunk that comes back after the wait neither replaces nor repeats what is stored.
            scene.door.openUp();
            ASSERT_TRUE(vm.liveTranscriber()->waitUntilFlushed(10s));
            settle();
            EXPECT_EQ(scene.h.onDisk(id)->transcript, done.transcript);
        }
        scene.door.openUp();
    }
}

// How often each track-second is stored, by the track whose line names it (also in part).
std::map<std::string, int> storedSeconds(const Transcript& transcript) {
    std::map<std::string, int> stored;
    for (const TranscriptSegment& segment : transcript.segments) {
        std::istringstream words(segment.text);
        std::string track;
        int second = -1;
        while (words >> track >> second) {
            const AudioSource named = std::string("Mikrofon").ends_with(track) ? AudioSource::microphone : AudioSource::system;
            EXPECT_EQ(segment.source, named) << segment.text;
            ++stored[trackSecond(named, second)];
        }
    }
    return stored;
}

std::map<std::string, int> eachSecondOnce(int seconds) {
    std::map<std::string, int> once;
    for (int s = 0; s < seconds; ++s)
        for (const AudioSource track : {AudioSource::microphone, AudioSource::system}) once[trackSecond(track, s)] = 1;
    return once;
}

// Both tracks speak all along, so that their overlapping chunks' lines interleave: every second of
// each track is stored exactly once, also where a failed chunk's stretch from the files, heard with
// the seconds around it, meets the live lines beside it, and after a quit while recording.
TEST(TranscriptCoverage, BothTracksSpeakingStoreEachSecondOfEachTrackExactlyOnce) {
    constexpr int seconds = 20;
    struct Case {
        const char* name;
        bool secondChunkFails;
        bool quitWhileRecording;
    };
    for (const Case& c : {Case{"every chunk through", false, false}, Case{"the second chunk of each track fails", true, false},
                          Case{"a quit while recording, finished at the next start", false, true}}) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.systemSpeaks = true;
        scene.engine.filesInPairs = true;
        scene.engine.liveOpensInAWord = true;
        // No language-model server, installer download or process table of this machine's.
        scene.h.options.ollama.defaultHost = "http://127.0.0.1:9";
        scene.h.options.installerDownloadURL = "http://127.0.0.1:9/download/Ollama-linux.tgz";
        std::filesystem::create_directories(scene.h.temp / "proc");
        scene.h.options.sweeperProcRoot = scene.h.temp / "proc";
        std::atomic<int> failed{0}, fileCalls{0};
        scene.engine.before = [&](const SecondsEngine::Call& call) {
            if (!call.live) ++fileCalls;
            if (c.secondChunkFails && call.live && call.trackCall == 2) {
                ++failed;
                throw std::runtime_error("Decoder-Fehler");
            }
            // The quit's tails never come back to the process that sent them.
            if (c.quitWhileRecording && scene.holdsLastSecond(call)) scene.door.wait();
        };
        scene.build();
        Meeting done;
        if (!c.quitWhileRecording) {
            MeetingListViewModel vm(*scene.h.services);
            const Uuid id = scene.record(vm, seconds);
            done = scene.processed(id);
        } else {
            Uuid id;
            {
                MeetingListViewModel vm(*scene.h.services);
                ParloraApp app(*scene.h.services, vm);
                app.setExitWatchdog([](std::chrono::milliseconds) {});
                id = scene.record(vm, seconds, {}, false);
                app.shutDown();
                const Meeting kept = *scene.h.onDisk(id);
                ASSERT_TRUE(kept.transcript) << "the live lines are kept";
                for (const auto& [second, count] : storedSeconds(*kept.transcript))
                    EXPECT_EQ(count, 1) << second << ": what a quit keeps is stitched";
            }
            done = scene.processedAfterRestart(id);
            EXPECT_GT(fileCalls, 0) << "the tails came from the files";
        }
        EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
        ASSERT_TRUE(done.transcript);
        if (c.secondChunkFails) {
            EXPECT_EQ(failed, 2) << "one chunk of each track failed";
            EXPECT_GT(fileCalls, 0) << "their stretches came from the files";
        }
        EXPECT_EQ(storedSeconds(*done.transcript), eachSecondOnce(seconds));
        scene.door.openUp();
    }
}

// The stretches the live transcript missed cannot be read from the files either: the meeting says
// why and keeps the live lines it has; "Erneut versuchen" then transcribes only what is missing.
TEST(TranscriptCoverage, AStretchTheFilesCannotGiveFailsTheMeetingWithItsLiveLinesAndARetryFillsItIn) {
    Scene scene;
    std::atomic<bool> filesReadable{false};
    std::atomic<int> fileCalls{0};
    scene.engine.before = [&](const SecondsEngine::Call& call) {
        if (call.live && call.liveCall <= 3) throw std::runtime_error("Decoder-Fehler");
        if (!call.live) {
            ++fileCalls;
            if (!filesReadable) throw std::runtime_error("Datei unlesbar");
        }
    };
    scene.build();
    MeetingListViewModel vm(*scene.h.services);
    const Uuid id = scene.record(vm, 30);
    const Meeting failed = scene.processed(id);
    EXPECT_EQ(failed.status, MeetingStatus::failed);
    EXPECT_EQ(failed.errorMessage, "Transkription: Datei unlesbar");
    ASSERT_TRUE(failed.transcript) << "the live lines are kept";
    const std::set<int> live = secondsHeard(*failed.transcript);
    EXPECT_FALSE(live.empty());
    EXPECT_FALSE(live.contains(0)) << "the failed chunks' seconds were never heard";

    filesReadable = true;
    fileCalls = 0;
    vm.retryProcessing(id);
    const Meeting done = scene.processed(id);
    EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
    ASSERT_TRUE(done.transcript);
    EXPECT_EQ(secondsHeard(*done.transcript), allSeconds(30));
    EXPECT_EQ(fileCalls, 1) << "only the missing stretch was transcribed again";
}

// The disk is full as the processing keeps a meeting's live lines: its file and its coverage are both
// refused. The quit's question names the meeting by its title, once, and no file of it. "Warten", then
// the meeting is deleted: nothing of it is refused or tried again any more, so the quit goes on at
// once, and once the disk has room again nothing of it comes back.
TEST(TranscriptCoverage, ACoverageTheDiskRefusedIsNamedByItsMeetingAndGoesWithItsDelete) {
    using namespace std::chrono_literals;
    Scene scene;
    testsupport::SmallDisk disk(scene.h.temp / "Parlora", 8 * 1024 * 1024);
    if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
    scene.engine.before = [&](const SecondsEngine::Call& call) {
        if (call.live && call.liveCall <= 2) throw std::runtime_error("Decoder-Fehler");
        if (!call.live) {
            disk.fill();
            throw std::runtime_error("Datei unlesbar");
        }
    };
    scene.build();
    MeetingListViewModel vm(*scene.h.services);
    ParloraApp app(*scene.h.services, vm);
    app.setExitWatchdog([](std::chrono::milliseconds) {});
    QSignalSpy confirmed(&app, &ParloraApp::quitConfirmed);
    const Uuid id = scene.record(vm, 12);
    const SerialWriter& writer = scene.h.services->writer();
    const MeetingStorage& storage = scene.h.services->storage();
    const std::string coverageKey = SerialWriter::fileKey(ProcessingPipeline::coverageFile(storage, id));
    ASSERT_TRUE(waitForEvents([&] {
        const auto refused = writer.refused();
        return refused.contains(coverageKey) && refused.contains("meeting " + id.uuidString());
    }, 60s)) << writer.refused().size() << " refused";
    ASSERT_TRUE(vm.findMeeting(id));
    const QString title = QStringLiteral("„%1“").arg(QString::fromStdString(vm.findMeeting(id)->title));

    ASSERT_TRUE(app.askBeforeQuit());
    EXPECT_EQ(app.refusedChanges().join(", ").toStdString(), title.toStdString());
    EXPECT_TRUE(app.quitQuestion().contains(title)) << app.quitQuestion().toStdString();
    EXPECT_FALSE(app.quitQuestion().contains("json")) << app.quitQuestion().toStdString();
    app.waitForDisk();
    vm.deleteMeeting(id);
    ASSERT_TRUE(waitForEvents([&] { return confirmed.count() == 1; }, 30s))
        << "the quit still waits for: " << app.quitQuestion().toStdString();
    EXPECT_TRUE(writer.refused().empty());
    ASSERT_TRUE(waitForEvents([&] { return !scene.h.services->meetingWriter().isPending(id); }, 30s));

    std::filesystem::remove(scene.h.temp / "Parlora" / "füllung");
    app.shutDown();
    EXPECT_TRUE(writer.refused().empty());
    EXPECT_FALSE(std::filesystem::exists(storage.audioDirectoryPath(id)));
    EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(id)));
}

// At the stop the system refuses both tracks (no access, a disk's error), while the live chunks missed
// the start: the meeting keeps its live lines and fails saying which tracks cannot be read and why,
// as the road through the files ends for them, so the retry is offered. Once the tracks read, the
// retry hears from the files only what the live lines missed, and the note goes.
TEST(TranscriptCoverage, TracksTheSystemRefusesAtTheStopAreHeardByTheRetryOnceTheyRead) {
    using Look = testsupport::FuseHangingFolder::Look;
    const struct Case {
        const char* name;
        Look look;
        int error;
        std::string reason;
    } cases[] = {
        {"no access on opening", Look::open, EACCES, "Zugriff verweigert"},
        {"an input/output error on reading", Look::read, EIO, "Ein-/Ausgabefehler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root reads any file whatever its mode: the refusals come from a FUSE folder, writable (with
        // syncs that take no time) so that the tracks can be recorded into it.
        testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
        if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
        Scene scene;
        std::atomic<int> fileCalls{0};
        scene.engine.before = [&](const SecondsEngine::Call& call) {
            if (call.live && call.liveCall <= 3) throw std::runtime_error("Decoder-Fehler");
            if (!call.live) ++fileCalls;
        };
        std::filesystem::create_directories(scene.h.temp.path() / "Parlora");
        std::filesystem::create_directory_symlink(disk.folder(), scene.h.temp.path() / "Parlora" / "Audio");
        scene.build();
        MeetingListViewModel vm(*scene.h.services);
        // Once each recorder has written its file at the stop.
        const auto refuse = [&](const std::filesystem::path& file) {
            disk.fail(c.look, disk.source() / file.parent_path().filename() / file.filename(), c.error);
        };
        scene.h.mic->onStop = refuse;
        scene.h.system->onStop = refuse;
        const Uuid id = scene.record(vm, 30);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 60s));
        const Meeting failed = *scene.h.onDiskAfterStop(id);
        const std::string folder = scene.h.services->storage().audioDirectoryPath(id).string();
        EXPECT_EQ(failed.status, MeetingStatus::failed);
        EXPECT_EQ(failed.errorMessage.value_or(""),
                  "Aufnahme: Weder die Mikrofon-Spur (mic.wav: " + c.reason + ") noch die System-Audio-Spur (system.wav: "
                      + c.reason + ") lässt sich lesen. Beide Dateien bleiben im Ordner „" + folder + "“.");
        ASSERT_TRUE(failed.transcript) << "the live lines are kept";
        const std::set<int> live = secondsHeard(*failed.transcript);
        EXPECT_FALSE(live.empty());
        EXPECT_FALSE(live.contains(0)) << "the failed chunks' seconds were never heard";
        EXPECT_EQ(fileCalls, 0);

        disk.heal();
        vm.retryProcessing(id);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 60s));
        const Meeting done = *scene.h.onDisk(id);
        EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
        EXPECT_FALSE(done.errorMessage) << *done.errorMessage;
        ASSERT_TRUE(done.transcript);
        EXPECT_EQ(secondsHeard(*done.transcript), allSeconds(30));
        EXPECT_EQ(fileCalls, 1) << "only the stretch the live lines missed was transcribed";
    }
}

// A live transcript that covers the whole recording is the transcript: the files are not read again.
TEST(TranscriptCoverage, ALiveTranscriptThatCoversEverythingIsStoredWithoutTranscribingTheFiles) {
    Scene scene;
    std::atomic<int> fileCalls{0};
    scene.engine.before = [&](const SecondsEngine::Call& call) {
        if (!call.live) ++fileCalls;
    };
    scene.build();
    MeetingListViewModel vm(*scene.h.services);
    const Uuid id = scene.record(vm, 23);
    const Meeting done = scene.processed(id);
    EXPECT_EQ(done.status, MeetingStatus::completed);
    ASSERT_TRUE(done.transcript);
    EXPECT_EQ(secondsHeard(*done.transcript), allSeconds(23));
    EXPECT_EQ(fileCalls, 0);
    EXPECT_FALSE(std::filesystem::exists(ProcessingPipeline::coverageFile(scene.h.services->storage(), id)));
}

// A quit while the last chunk is in flight keeps the live lines; the next start of the program
// transcribes from the files what those lines do not cover.
TEST(TranscriptCoverage, AQuitWithTheLastChunkInFlightIsFinishedWholeAtTheNextStart) {
    using namespace std::chrono_literals;
    for (const bool stoppedFirst : {false, true}) {
        SCOPED_TRACE(stoppedFirst ? "quit after the stop" : "quit while recording");
        Scene scene;
        // No language-model server, installer download or process table of this machine's.
        scene.h.options.ollama.defaultHost = "http://127.0.0.1:9";
        scene.h.options.installerDownloadURL = "http://127.0.0.1:9/download/Ollama-linux.tgz";
        std::filesystem::create_directories(scene.h.temp / "proc");
        scene.h.options.sweeperProcRoot = scene.h.temp / "proc";
        // The chunk that holds the last second never comes back to this process.
        scene.engine.before = [&scene](const SecondsEngine::Call& call) {
            if (scene.holdsLastSecond(call)) scene.door.wait();
        };
        scene.build();
        Uuid id;
        {
            MeetingListViewModel vm(*scene.h.services);
            ParloraApp app(*scene.h.services, vm);
            app.setExitWatchdog([](std::chrono::milliseconds) {});
            id = scene.record(vm, 22, {}, stoppedFirst);
            if (stoppedFirst) {
                // The stop's flush waits for it.
                ASSERT_TRUE(waitForEvents([&] { return scene.door.someoneWaits(); }));
            }
            app.shutDown();
            // What the next start finds: nothing of this process runs after the quit.
            const Meeting kept = *scene.h.onDisk(id);
            EXPECT_EQ(kept.status, MeetingStatus::transcribing);
            ASSERT_TRUE(kept.transcript) << "the live lines are kept";
            const std::set<int> heard = secondsHeard(*kept.transcript);
            EXPECT_LT(heard.size(), 22u);
            EXPECT_FALSE(heard.contains(21)) << "the last second came back from no chunk";
            // That chunk is out: the quit's stop sent it as the tail.
            EXPECT_TRUE(waitForEvents([&] { return scene.door.someoneWaits(); }))
                << "the last second went to no live chunk";
        } // the process ends: the chunk in flight never reaches the meeting
        const Meeting done = scene.processedAfterRestart(id);
        EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
        ASSERT_TRUE(done.transcript);
        EXPECT_EQ(secondsHeard(*done.transcript), allSeconds(22));
    }
}

} // namespace
} // namespace shelltest
