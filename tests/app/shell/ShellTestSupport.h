#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/services/llm/AgentEnvironment.h"
#include "app/services/llm/LanguageModel.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/WhisperModelInstaller.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/RecordingPanels.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/QtPolling.h"
#include "tests/app/shell/RealRecorders.h"
#include "testing/TempDir.h"

namespace shelltest {

using namespace parlora;
using namespace std::chrono_literals;

using testsupport::waitForEvents;

// Lets the queued work of the view model run (the starts and stops it hands to the event loop).
inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The live agent's time moved by hand; its model requests run at once.
class ManualEnvironment final : public AgentEnvironment {
public:
    Date now() const override { return now_; }
    std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::function<void()> action) override {
        auto token = std::make_shared<int>(0);
        timers_.push_back({now_ + delay, std::move(action), token});
        return token;
    }
    void runInBackground(std::function<void()> work, std::function<void()> done) override {
        work();
        done();
    }
    void advance(std::chrono::milliseconds by) {
        const Date target = now_ + by;
        for (;;) {
            std::erase_if(timers_, [](auto& t) { return t.token.expired(); });
            auto next = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return a.due < b.due; });
            if (next == timers_.end() || next->due > target) break;
            now_ = next->due;
            auto action = std::move(next->action);
            timers_.erase(next);
            action();
        }
        now_ = target;
    }
    void setNow(Date now) { now_ = now; }

private:
    struct Pending {
        Date due;
        std::function<void()> action;
        std::weak_ptr<int> token;
    };
    Date now_ = std::chrono::system_clock::from_time_t(1'765'000'000);
    std::vector<Pending> timers_;
};

// A track the test feeds by hand; at the stop it writes what it was fed as the recording's WAV file,
// as a real recorder would have. Can fail its start.
struct FakeTrack : TrackRecorder {
    std::optional<std::string> failStart;
    std::optional<std::filesystem::path> url;
    SamplesHandler samples;
    std::vector<float> fed;
    bool paused = false;
    int starts = 0;
    // Called at the start, before anything is recorded (to look at the disk at that moment).
    std::function<void()> onStart;
    WriteFailureHandler writeFailure;
    bool refusing = false;

    void start(const std::filesystem::path& u, LevelHandler, SamplesHandler s) override {
        ++starts;
        if (onStart) onStart();
        if (failStart) throw std::runtime_error(*failStart);
        fed.clear();
        // A file that cannot be made fails the start, as the real recorder's does: nothing to stop then.
        platform::WavWriter::writeFile(u, fed.data(), 0, 16000, 1);
        url = u;
        samples = std::move(s);
        refusing = false;
    }
    // Called with the file once the stop has written it (to damage it as a disk or a person may).
    std::function<void(const std::filesystem::path&)> onStop;

    void stop() override {
        if (!url) return;
        // A real recorder completes the file it holds open, also once its meeting's folder was deleted;
        // this one writes the file anew, which a folder deleted meanwhile refuses.
        try {
            platform::WavWriter::writeFile(*url, fed.data(), fed.size(), 16000, 1);
        } catch (const platform::AudioError&) {
            std::error_code look;
            if (std::filesystem::exists(url->parent_path(), look)) throw;
        }
        if (onStop) onStop(*url);
        url.reset();
    }
    void setPaused(bool p) override { paused = p; }
    bool isPaused() const override { return paused; }
    void setWriteFailureHandler(WriteFailureHandler handler) override { writeFailure = std::move(handler); }

    // The file refuses audio from now on (a full disk), as the real recorder reports it: once, on
    // its own delivery thread.
    void refuseWrites(const std::string& reason,
                      std::error_code cause = std::make_error_code(std::errc::no_space_on_device)) {
        refusing = true;
        std::thread([this, reason, cause] {
            if (writeFailure) writeFailure(reason, cause);
        }).join();
    }

    void feed(const std::vector<float>& more) {
        if (!url || refusing) return;
        fed.insert(fed.end(), more.begin(), more.end());
        if (samples) samples(more);
    }
};

// A language model that answers from a script, streaming its answer in pieces.
class ScriptedModel final : public LanguageModel {
public:
    std::string routeGeneration(const GenerationRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (failWith) throw std::runtime_error(*failWith);
        std::string answer;
        for (const std::string& piece : pieces) {
            if (request.onToken) request.onToken(piece);
            answer += piece;
        }
        return answer;
    }
    std::mutex mutex;
    std::vector<std::string> pieces{"Die ", "Antwort."};
    std::optional<std::string> failWith;
    std::vector<GenerationRequest> requests;
};

// Records the panel calls.
struct RecordingPanelsLog final : RecordingPanels {
    std::vector<std::string> calls;
    void showRecorder(MeetingListViewModel&) override { calls.push_back("showRecorder"); }
    void closeRecorder() override { calls.push_back("closeRecorder"); }
    void showAgentOverlay(MeetingListViewModel&, const Uuid&) override { calls.push_back("showAgentOverlay"); }
    void closeAgentOverlay() override { calls.push_back("closeAgentOverlay"); }
};

// Takes down the folders it is asked to show (a ZIP export's archive) instead of opening a file viewer.
struct RecordingWorkspace final : Workspace {
    std::vector<std::filesystem::path> revealed;
    bool openUrl(const std::string&) override { return false; }
    bool revealFile(const std::filesystem::path& file) override {
        revealed.push_back(file);
        return true;
    }
};

// A root over a temporary data folder with hand-driven tracks, a hand-moved clock and a scripted
// language model; the speech services are the real ones, over whatever the test configures.
struct ShellHarness {
    testsupport::TempDir temp;
    Date now = std::chrono::system_clock::from_time_t(1'765'000'000); // 2025-12-06 05:46:40 UTC
    ManualEnvironment agentEnvironment;
    ScriptedModel model;
    RecordingWorkspace workspace;
    RecordingPanelsLog panels;
    FakeTrack* mic = nullptr;
    FakeTrack* system = nullptr;
    // Set before build(): what every new track does at its start.
    std::optional<std::string> failMicStart;
    std::function<void()> onMicStart;
    // The live transcriber's chunks; empty: the root's engine.
    std::function<std::optional<std::vector<auralex::TranscriptionResult>>(const std::vector<float>&)> liveChunks;
    AppServices::Options options;
    std::unique_ptr<AppServices> services;

    ShellHarness() {
        options.applicationSupport = temp.path();
        options.defaultsFile = temp.path() / "defaults.json";
        // ZIP exports in folders of the test's own: the root's start sweeps them for leftovers, which
        // must never be the downloads, cache or temporary folder of whoever runs the tests.
        options.zipExport.destinationFolder = temp.path() / "Downloads";
        options.zipExport.stagingFolder = temp.path() / "export-staging";
        options.zipExport.earlierTemporaryFolder = temp.path() / "tmp";
        options.zipExport.workspace = &workspace;
        options.clock = [this] { return now; };
        options.agentEnvironment = &agentEnvironment;
        options.languageModel = &model;
        options.diarization.modelLoader = [] () -> sonexa::DiarizerModels { throw std::runtime_error("kein Diarizer"); };
        options.transcription.bundledModelsFolder = temp.path() / "bundle";
        options.transcription.modelCacheFolder = temp.path() / "cache";
        // No model unless a test bundles one, and a model hub that refuses every connection: a load
        // fails at once, as on a machine without network.
        options.transcription.hub.endpoint = "http://127.0.0.1:1";
        options.transcription.hub.downloadBase = temp.path() / "snapshots";
        options.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
            throw std::runtime_error("Modell fehlt");
        };
        // Nothing of the machine's own language-model server: its address refuses every connection
        // and no server program is found or waited for, unless a test brings a server of its own.
        options.ollama.defaultHost = "http://127.0.0.1:1";
        options.ollama.binaryCandidates = {temp.path() / "no-ollama"};
        options.ollama.foreignServerProbes = 0;
        // A launch without a server program would fetch one, and a test that lets the speaker models
        // load would install them: both downloads are refused at once too.
        options.installerDownloadURL = "http://127.0.0.1:1/ollama-linux.tgz";
        options.diarization.install.hub.endpoint = "http://127.0.0.1:1";
        // Nothing is fetched from a model hub: an install places a stand-in folder at once, so a load
        // without a bundled model reaches the engine factory (a test's engine, or the failure above).
        options.transcription.installer = [](const std::string&, const std::filesystem::path& target, std::stop_token,
                                             const WhisperModelInstaller::ProgressHandler&) {
            std::filesystem::create_directories(target / "TextDecoder.mlmodelc" / "weights");
            std::ofstream(target / "TextDecoder.mlmodelc" / "weights" / "weight.bin") << "stand-in";
        };
        options.captureFactory = [this](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
            AudioCaptureService::Collaborators c;
            auto micTrack = std::make_unique<FakeTrack>();
            auto systemTrack = std::make_unique<FakeTrack>();
            micTrack->failStart = failMicStart;
            micTrack->onStart = onMicStart;
            mic = micTrack.get();
            system = systemTrack.get();
            if (liveChunks) backend.transcribe = [this](const std::vector<float>& samples, const auralex::DecodingOptions&) {
                return liveChunks(samples);
            };
            c.streaming = std::make_shared<StreamingTranscriber>(std::string("de"), std::move(backend));
            c.micRecorder = std::move(micTrack);
            c.systemRecorder = std::move(systemTrack);
            c.storage = &storage;
            return std::make_unique<AudioCaptureService>(std::move(c));
        };
    }

    // The speaker models as on a machine that never had them and has no network: the first load
    // tries to fetch their checkpoints from a model hub that refuses every connection.
    void withOfflineSpeakerModels() {
        options.diarization.modelLoader = {};
        options.diarization.modelsFolder = temp.path() / "speaker-models";
        options.diarization.install.hub.endpoint = "http://127.0.0.1:1";
        options.diarization.install.hub.downloadBase = temp.path() / "snapshots";
        options.diarization.install.hub.token = "hf_shell";
        const auto unreachable = [](const std::filesystem::path&, const std::filesystem::path&, std::stop_token) {
            throw std::logic_error("nothing was fetched to convert");
        };
        options.diarization.install.segmentation = unreachable;
        options.diarization.install.embedding = unreachable;
    }

    AppServices& build() {
        services = std::make_unique<AppServices>(options);
        services->setPanels(&panels);
        return *services;
    }

    platform::UserDefaults& defaults() { return services->defaults(); }

    // Waits until the writer has put every change handed to it on the disk, and lets its word of them
    // (saved, failed) reach the lists.
    void writtenOut() const {
        // What waits for the event loop to reach the writer (the start's purge) goes first.
        settle();
        EXPECT_TRUE(services->writer().waitIdle(std::chrono::steady_clock::now() + 60s)) << "the writer never got done";
        settle();
    }

    // The meeting as its file holds it once the writer has nothing left; absent when there is no file.
    std::optional<Meeting> onDisk(const Uuid& id) const {
        EXPECT_TRUE(services->writer().waitIdle(std::chrono::steady_clock::now() + 60s)) << "the writer never got done";
        const auto file = services->storage().meetingFile(id);
        if (!std::filesystem::exists(file)) return std::nullopt;
        return MeetingJson::tryDecode(testsupport::readFile(file));
    }

    // The meeting as its file holds it once the stop of its recording is written there, which follows
    // the tracks' last sync; as it stands at `within` otherwise.
    std::optional<Meeting> onDiskAfterStop(const Uuid& id, std::chrono::milliseconds within = 10s) const {
        std::optional<Meeting> found;
        waitForEvents([&] {
            found = onDisk(id);
            return found && found->status != MeetingStatus::recording;
        }, within);
        return found;
    }

    // A stored meeting with a transcript of the given segments.
    Meeting storeMeeting(const std::string& title, Date date, std::vector<TranscriptSegment> segments = {},
                         const std::string& language = "de") {
        Meeting m = Meeting::startingNow(title, date);
        m.status = MeetingStatus::completed;
        if (!segments.empty()) m.transcript = Transcript{std::move(segments), language};
        EXPECT_TRUE(services->storage().save(m));
        return m;
    }
};

// The states a meeting's file went through are the steps' own, in their order, from the first to the
// last: the writer may put a step's state aside for the next one's when both wait for the disk at
// once, never the last.
// A state read twice (the file is read when word of a write comes, by which time a later write may
// have landed) counts once.
template <typename State>
void expectStepsInOrder(std::vector<State> written, const std::vector<State>& steps) {
    written.erase(std::unique(written.begin(), written.end()), written.end());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), steps.front());
    EXPECT_EQ(written.back(), steps.back());
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto at = std::find(steps.begin(), steps.end(), written[i]);
        EXPECT_NE(at, steps.end()) << "write " << i << " is no step's state";
        if (i > 0) {
            EXPECT_LT(std::find(steps.begin(), steps.end(), written[i - 1]), at) << "write " << i << " is no later step";
        }
    }
}

inline TranscriptSegment segment(const std::string& text, double start, double end,
                                 AudioSource source = AudioSource::microphone,
                                 std::optional<std::string> label = std::nullopt) {
    TranscriptSegment s;
    s.id = Uuid::random();
    s.text = text;
    s.startTime = start;
    s.endTime = end;
    s.source = source;
    s.speakerLabel = std::move(label);
    return s;
}

inline QString text(const Uuid& id) { return QString::fromStdString(id.uuidString()); }

} // namespace shelltest
