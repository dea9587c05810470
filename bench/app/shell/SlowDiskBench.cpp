// How long the UI thread keeps the window's pings waiting at a meeting's everyday steps when the data
// folder's every sync takes three seconds (tools/hung_folder --slow-sync over FUSE), side by side:
// the program's road (the writer's thread) and the same files written on the UI thread, as every save
// and delete was before the writer. And at the stop of a recording as its microphone track's sync
// begins (FUSE holds the file meanwhile, so the recorder's last write waits for it): the program's
// stop, whose recorders end on a thread of their own past a tenth of a second, beside the stop that
// ended them on the UI thread, with no other sync begun meanwhile, and beside the recorders ended
// on the UI thread while the syncer went on, as before both. And the quit while the meetings' folder
// is synced after a rename, with a speaker name and the meeting's next title waiting: how long the
// shut-down keeps the program, and when the last of them is in place.
// And the record press the window takes, with the real recorders of a private sound server, 1.2 s
// after "Löschen" of the meeting just stopped (stopped while its first syncs were at the folders above
// its own), with the other cores idle and busy: the UI thread's longest wait from the press until the
// recording has run a second (target: under 0.3 s), and how long after the press it records.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <vector>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/shell/meetings/RecordingSession.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/ChildProcess.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "tests/app/services/recording/RampRecorder.h"
#include "tests/app/shell/RealRecorders.h"
#include "tests/support/BusyCores.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/UiThreadProbe.h"

using namespace parlora;
using namespace std::chrono_literals;

namespace {

enum Road { writerRoad, uiThreadRoad };
enum Step { renameStep, speakerNameStep, deleteStep };

// A root over a data folder on a FUSE folder whose syncs take `sync`, holding one meeting; `adjust`
// changes the root's options before it is built.
struct SlowRoot {
    explicit SlowRoot(std::chrono::milliseconds sync, const std::function<void(AppServices::Options&, const testsupport::TempDir&)>& adjust = {})
        : slow(testsupport::toolPath("hung_folder"), sync) {
        if (!slow.available()) return;
        meeting = Meeting::startingNow("Auf dem Stick", std::chrono::system_clock::now());
        meeting.status = MeetingStatus::completed;
        const auto folder = slow.source() / "Parlora" / "Meetings";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (meeting.id.uuidString() + ".json")) << MeetingJson::encode(meeting);
        AppServices::Options options;
        options.applicationSupport = slow.folder();
        options.defaultsFile = temp.path() / "defaults.json";
        options.ollama.defaultHost = "http://127.0.0.1:9";
        // The quit's look for stray runners kept to a folder of the bench's own.
        std::filesystem::create_directories(temp.path() / "proc");
        options.sweeperProcRoot = temp.path() / "proc";
        if (adjust) adjust(options, temp);
        services = std::make_unique<AppServices>(options);
        viewModel = std::make_unique<MeetingListViewModel>(*services);
    }

    testsupport::TempDir temp;
    testsupport::FuseHangingFolder slow;
    Meeting meeting;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<MeetingListViewModel> viewModel;
};

void run(SlowRoot& root, Road road, Step step, int round) {
    MeetingListViewModel& vm = *root.viewModel;
    const Uuid id = root.meeting.id;
    const std::string title = "Runde " + std::to_string(round);
    switch (step) {
    case renameStep:
        if (road == writerRoad) vm.renameMeeting(id, title);
        else {
            Meeting changed = *vm.findMeeting(id);
            changed.title = title;
            (void)root.services->storage().save(changed);
        }
        return;
    case speakerNameStep:
        if (road == writerRoad) {
            SpeakerDirectory& directory = root.services->speakerDirectory();
            directory.rememberLegacyName("Sprecher 1", title);
            directory.saveLegacyNamesLater();
        } else (void)root.services->speakerDirectory().setLegacyName("Sprecher 1", title);
        return;
    case deleteStep:
        if (road == writerRoad) vm.deleteMeeting(id);
        else root.services->storage().deleteMeeting(id);
        return;
    }
}

void BM_UiThreadWaitOnASlowDisk(benchmark::State& state) {
    const auto road = Road(state.range(0));
    const auto step = Step(state.range(1));
    SlowRoot root(3s);
    if (!root.slow.available()) {
        state.SkipWithError(("no FUSE folder: " + root.slow.reason()).c_str());
        return;
    }
    UiThreadProbe probe;
    double longest = 0;
    int round = 0;
    for (auto _ : state) {
        testsupport::waitForEvents([] { return false; }, 200ms);
        probe.reset();
        const auto began = std::chrono::steady_clock::now();
        run(root, road, step, ++round);
        const double stepSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // What the step left queued for the UI thread runs too.
        testsupport::waitForEvents([] { return false; }, 500ms);
        state.SetIterationTime(stepSeconds);
        longest = std::max(longest, probe.figures().longestMs);
    }
    state.counters["ui_wait_ms"] = longest;
    root.services->writer().waitIdle(std::chrono::steady_clock::now() + 60s);
}

enum StopRoad { programStop, blockingStop, syncerGoesOn };

void BM_UiThreadWaitAtAStopOnASlowDisk(benchmark::State& state) {
    const auto road = StopRoad(state.range(0));
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) {
        state.SkipWithError(("no FUSE folder: " + slow.reason()).c_str());
        return;
    }
    const MeetingStorage storage(slow.folder());
    recordingtest::RampRecorder* mic = nullptr;
    recordingtest::RampRecorder* system = nullptr;
    const auto capture = recordingtest::rampCapture(storage, mic, system);
    UiThreadProbe probe;
    double longest = 0;
    double endedAfter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        capture->startCapture(Uuid::random());
        // Past the first round (three folders, two tracks), as the microphone track's next sync begins.
        const int before = slow.syncsBegun();
        const auto micTrack = slow.source() / std::filesystem::relative(*capture->micURL(), slow.folder());
        testsupport::waitForEvents([&] { return slow.syncsBegun() >= before + 5 && slow.isSyncing(micTrack); }, 60s);
        state.ResumeTiming();
        probe.reset();
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> ended;
        if (road == programStop) {
            capture->stopCapture(RecordingSession::recordersPatience, [&](double) { ended = std::chrono::steady_clock::now(); });
        } else {
            if (road == syncerGoesOn) {
                mic->stop();
                system->stop();
            }
            capture->stopCapture();
            ended = std::chrono::steady_clock::now();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        testsupport::waitForEvents([&] { return ended.has_value(); }, 60s);
        testsupport::waitForEvents([] { return false; }, 500ms);
        longest = std::max(longest, probe.figures().longestMs);
        endedAfter = std::max(endedAfter, std::chrono::duration<double, std::milli>(*ended - began).count());
        testsupport::waitForEvents([&] { return !capture->isSyncing(*capture->meetingID()); }, 60s);
    }
    state.counters["ui_wait_ms"] = longest;
    state.counters["recorders_ended_ms"] = endedAfter;
}

void BM_QuitOnASlowDisk(benchmark::State& state) {
    double quitMs = 0;
    double inPlaceMs = 0;
    int inPlaceAtQuit = 0;
    int syncsAfterQuit = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SlowRoot root(3s);
        if (!root.slow.available()) {
            state.SkipWithError(("no FUSE folder: " + root.slow.reason()).c_str());
            return;
        }
        ParloraApp app(*root.services, *root.viewModel);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        MeetingListViewModel& vm = *root.viewModel;
        const Uuid id = root.meeting.id;
        const auto meetings = root.slow.source() / "Parlora" / "Meetings";
        vm.renameMeeting(id, "Erster Titel");
        testsupport::waitForEvents([&] { return root.slow.isSyncing(meetings); }, 60s);
        SpeakerDirectory& directory = root.services->speakerDirectory();
        directory.rememberLegacyName("Sprecher 1", "Anna");
        directory.saveLegacyNamesLater();
        vm.renameMeeting(id, "Zweiter Titel");
        state.ResumeTiming();
        const int syncsBefore = root.slow.syncsBegun();
        const auto began = std::chrono::steady_clock::now();
        app.shutDown();
        const auto quit = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(quit - began).count());
        // In place: the title and the name on the folder behind the mount, whichever thread puts them there.
        const auto inPlace = [&] {
            const auto file = readWholeFile(meetings / (id.uuidString() + ".json"));
            const auto names = readWholeFile(root.slow.source() / "Parlora" / "speakers.json");
            return file && file->find("Zweiter Titel") != std::string::npos && names && names->find("Anna") != std::string::npos;
        };
        // What the process would keep if it ended here, as the program's does once the quit returns.
        if (inPlace()) ++inPlaceAtQuit;
        testsupport::waitForEvents(inPlace, 30s);
        syncsAfterQuit = std::max(syncsAfterQuit, root.slow.syncsBegun() - syncsBefore);
        quitMs = std::max(quitMs, std::chrono::duration<double, std::milli>(quit - began).count());
        inPlaceMs = std::max(inPlaceMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    state.counters["quit_ms"] = quitMs;
    state.counters["in_place_ms"] = inPlaceMs;
    state.counters["in_place_at_quit"] = inPlaceAtQuit;
    // Syncs begun from the quit on: each holds the end of the process on this disk.
    state.counters["syncs_after_quit"] = syncsAfterQuit;
}

void BM_UiThreadWaitAtAPressOnASlowDisk(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    shelltest::PlayingSoundServer sound;
    if (!sound.available()) {
        state.SkipWithError(("no PulseAudio daemon: " + sound.reason()).c_str());
        return;
    }
    SlowRoot root(3s, [](AppServices::Options& options, const testsupport::TempDir& temp) {
        // No model and no network: the processing after each stop ends at once.
        options.ollama.binaryCandidates = {temp.path() / "no-ollama"};
        options.ollama.foreignServerProbes = 0;
        options.installerDownloadURL = "http://127.0.0.1:9/ollama-linux.tgz";
        options.transcription.bundledModelsFolder = temp.path() / "bundle";
        options.transcription.modelCacheFolder = temp.path() / "cache";
        options.transcription.hub.endpoint = "http://127.0.0.1:9";
        options.transcription.hub.downloadBase = temp.path() / "snapshots";
        options.transcription.installer = [](const std::string&, const std::filesystem::path&, std::stop_token,
                                             const WhisperModelInstaller::ProgressHandler&) {
            throw std::runtime_error("kein Netz");
        };
        options.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
            throw std::runtime_error("kein Modell");
        };
        options.diarization.modelLoader = []() -> sonexa::DiarizerModels { throw std::runtime_error("kein Diarizer"); };
        options.captureFactory = shelltest::realRecordersHearingNothing();
    });
    if (!root.slow.available()) {
        state.SkipWithError(("no FUSE folder: " + root.slow.reason()).c_str());
        return;
    }
    root.services->defaults().set("disableDisclosureReminder", true);
    MeetingListViewModel& vm = *root.viewModel;
    testsupport::FuseHangingFolder& slow = root.slow;
    const auto audioFolder = slow.source() / "Parlora" / "Audio";
    UiThreadProbe probe;
    double longest = 0;
    double recordingAfter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vm.toggleRecording();
        testsupport::waitForEvents([&] { return vm.isRecording(); }, 60s);
        const Uuid stopped = *vm.currentMeetingID();
        testsupport::waitForEvents([&] { return slow.isSyncing(audioFolder); }, 60s);
        vm.toggleRecording();
        testsupport::waitForEvents([] { return false; }, 500ms);
        vm.deleteMeeting(stopped);
        testsupport::waitForEvents([] { return false; }, 1200ms);
        state.ResumeTiming();
        const BusyCores cores(busy);
        probe.reset();
        const auto pressed = std::chrono::steady_clock::now();
        vm.toggleRecording();
        testsupport::waitForEvents([&] { return vm.isRecording(); }, 60s);
        const auto recording = std::chrono::steady_clock::now();
        testsupport::waitForEvents([] { return false; }, 1s);
        state.SetIterationTime(std::chrono::duration<double>(recording - pressed).count());
        longest = std::max(longest, probe.figures().longestMs);
        recordingAfter = std::max(recordingAfter, std::chrono::duration<double, std::milli>(recording - pressed).count());
        state.PauseTiming();
        const Uuid next = *vm.currentMeetingID();
        vm.toggleRecording();
        testsupport::waitForEvents([&] { return !vm.isRecording() && !vm.isBusy(next); }, 60s);
        state.ResumeTiming();
    }
    state.counters["ui_wait_ms"] = longest;
    state.counters["recording_after_ms"] = recordingAfter;
    root.services->writer().waitIdle(std::chrono::steady_clock::now() + 60s);
}

} // namespace

BENCHMARK(BM_UiThreadWaitAtAPressOnASlowDisk)
    ->ArgNames({"busy"})
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_QuitOnASlowDisk)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UiThreadWaitAtAStopOnASlowDisk)
    ->ArgNames({"road"})
    ->DenseRange(programStop, syncerGoesOn)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UiThreadWaitOnASlowDisk)
    ->ArgNames({"road", "step"})
    ->ArgsProduct({{writerRoad, uiThreadRoad}, {renameStep, speakerNameStep, deleteStep}})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
