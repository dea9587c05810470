#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <QObject>
#include <QThreadPool>

#include "app/model/Date.h"
#include "app/model/ExportService.h"
#include "app/services/llm/MemoryPressureWatcher.h"
#include "app/services/llm/OllamaInstaller.h"
#include "app/services/llm/OllamaService.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/ModelInstallGate.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/CalendarService.h"
#include "app/shell/FileLookPool.h"
#include "app/shell/LoginItemService.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/NotificationCenter.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/ZipExports.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "platform/foundation/DiskHelperSpool.h"

namespace platform {
class HttpClient;
class UserDefaults;
}

namespace parlora {

class AgentEnvironment;
class AudioCaptureService;
class AzureOpenAIClient;
class LanguageModel;
class MeetingStorage;
class MeetingWriter;
class SerialWriter;
class OllamaZombieSweeper;
class RecordingPanels;
class SpeakerDirectory;
class SummarizationService;
class TrackRecorder;

// The composition root: every long-lived service of the application, created once on the UI thread
// at start and handed to each other by reference. Nothing else creates a service; screens and view
// models get what they need from here. Tests build their own root over a temporary data folder, with
// fakes where the options allow them.
// Thread rule: create, use and destroy on the UI thread; the services themselves state their own rules.
// Long work of ours runs on the root's pools, never on Qt's global pool, which the UI thread itself
// waits for while it paints; nothing on them waits for the UI thread. Destruction first waits for
// the work still running on workers() and liveWorkers().
class AppServices : public QObject {
    Q_OBJECT
    Q_PROPERTY(parlora::LoadStatus* loadStatus READ loadStatusObject CONSTANT)
    Q_PROPERTY(parlora::DiarizerModelStatus* diarizerModelStatus READ diarizerModelStatusObject CONSTANT)
    Q_PROPERTY(parlora::OllamaInstaller* installer READ installerObject CONSTANT)
    Q_PROPERTY(parlora::NotificationCenter* notifications READ notificationsObject CONSTANT)
    Q_PROPERTY(parlora::CalendarService* calendar READ calendarObject CONSTANT)

public:
    using Clock = std::function<Date()>;
    using Embedder = std::function<std::optional<std::vector<float>>(std::span<const float> samples16k)>;
    // Makes the capture service of one view model; `backend` is the live transcriber's work on this root.
    using CaptureFactory =
        std::function<std::unique_ptr<AudioCaptureService>(const MeetingStorage& storage, StreamingTranscriber::Backend backend)>;

    struct Options {
        // The folder that holds "Parlora" (meetings, audio, voice prints); empty: the user's data folder.
        std::filesystem::path applicationSupport;
        // The settings file; empty: the user's settings file.
        std::filesystem::path defaultsFile;
        Clock clock; // empty: the system clock
        // The screens' steady time: how long a record button has offered a start (see
        // RecordingRegistry::now()); empty: the steady clock.
        RecordingRegistry::Clock screenClock;
        // The live agent's time and timers; null: the Qt event loop and the system clock.
        AgentEnvironment* agentEnvironment = nullptr;
        // Passed on to the services; their settings, status, directory and storage are always this root's.
        TranscriptionService::Options transcription;
        // Passed on; its directory and status are always this root's.
        DiarizationService::Options diarization;
        // The pauses of the model installs' gate, which both services above always share.
        ModelInstallGate::Options installPacing;
        OllamaService::Options ollama;
        MemoryPressureWatcher::Options memoryPressure;
        // Where the installer fetches the server from; empty: the vendor's address.
        std::string installerDownloadURL;
        // Where the orphan sweeper looks for runners; empty: /proc.
        std::filesystem::path sweeperProcRoot;
        // The lock a quit's left-over files hold while a process of their own still puts them in place
        // after the program has ended (a disk whose syncs hang): a start waits for it before it reads
        // what they would replace. Empty: they are put in place all the same, under no lock.
        std::filesystem::path savingLock;
        // What the last run's quit left for a disk that did not take it (InstanceLock::leftByTheLastRun):
        // handed to the writer before any change of this run, and shown as the latest state meanwhile;
        // what a helper still puts in place (SpooledFile::held) is shown, and left to that helper.
        std::vector<platform::diskhelper::SpooledFile> leftByTheLastRun;
        // The calendar's refresh interval; its folders are under applicationSupport, its clock is the root's.
        std::chrono::milliseconds calendarRefreshInterval{std::chrono::seconds(60)};
        // Replaces the language-model router (what the summary, the chat and the agent ask); null: the router.
        LanguageModel* languageModel = nullptr;
        // Replaces the diarization service's embedding of a clip; empty: the service's.
        Embedder embedder;
        // Empty: a capture service over the default microphone and output with the live transcriber.
        CaptureFactory captureFactory;
        // The Azure client's HTTP client (time-outs); null: the process-wide client.
        const platform::HttpClient* azureHttp = nullptr;
        // The microphone of the own-voice enrollment; empty: the default microphone.
        std::function<std::unique_ptr<TrackRecorder>()> enrollmentRecorder;
        // Where the start-at-login entry lives; empty: the user's autostart folder.
        LoginItemService::Options loginItem;
        // Where ZIP bundles go and are staged, what makes them and what shows them; empty: the user's
        // downloads folder, the program's cache folder, /usr/bin/zip and the desktop's file viewer.
        // Its stop token is the root's own.
        ExportZipOptions zipExport;
        // How a recorded track's file is looked at (readable, damaged, gone, its length); empty:
        // AudioCaptureService::inspectRecording. Called on fileLooks() and the workers only.
        TrackProbe trackProbe;
        // The meetings' folder did not answer at the start (a sync of it hangs): each list reads it off
        // the UI thread and fills in once it answers (MeetingStore), and nothing of the start lists it
        // on the UI thread meanwhile. Unset: the lists read it as they are made.
        bool meetingsListedLater = false;
        int workerThreads = 4;
        // How long the processing of a stopped meeting waits for the live transcriber's last chunks
        // before it takes what they did not deliver from the recorded files.
        std::chrono::milliseconds liveFlushTimeout{std::chrono::minutes(2)};
    };

    AppServices();
    explicit AppServices(Options options, QObject* parent = nullptr);
    ~AppServices() override;
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    Date now() const;
    // The folder that holds "Parlora".
    const std::filesystem::path& applicationSupport() const { return support_; }
    platform::UserDefaults& defaults() { return *defaults_; }
    MeetingStorage& storage() { return *storage_; }
    // See Options::meetingsListedLater.
    bool meetingsListedLater() const { return options_.meetingsListedLater; }
    SpeakerDirectory& speakerDirectory() { return *speakerDirectory_; }
    LoadStatus& loadStatus() { return *loadStatus_; }
    // The speaker models' first-use install and why it failed.
    DiarizerModelStatus& diarizerModelStatus() { return *diarizerModelStatus_; }
    TranscriptionService& transcription() { return *transcription_; }
    DiarizationService& diarization() { return *diarization_; }
    OllamaService& ollama() { return *ollama_; }
    AzureOpenAIClient& azure() { return *azure_; }
    LanguageModel& languageModel() { return *languageModel_; }
    SummarizationService& summarization() { return *summarization_; }
    MemoryPressureWatcher& memoryPressure() { return *memoryPressure_; }
    OllamaInstaller& installer() { return *installer_; }
    OllamaZombieSweeper& sweeper() { return *sweeper_; }
    AgentEnvironment& agentEnvironment() { return *agentEnvironment_; }
    NotificationCenter& notifications() { return *notifications_; }
    CalendarService& calendar() { return *calendar_; }
    LoginItemService& loginItem() { return *loginItem_; }
    // Lets one model install run at a time, of the speech and the speaker models alike.
    ModelInstallGate& installGate() { return installGate_; }
    // The one recording that may run, whichever view model starts it.
    RecordingRegistry& recordings() { return *recordings_; }
    // What the view models write and delete, for the lists of the others.
    MeetingChanges& meetingChanges() { return *meetingChanges_; }
    // The one writer of the program's files (meetings, the speaker directory, the settings), off the
    // UI thread.
    SerialWriter& writer() { return *writer_; }
    // The latest state of `file` that the last run left and the disk has not taken yet (the writer
    // still tries it, or a helper has not put it in place and synced it yet): what the start shows in
    // place of the file's older content.
    std::optional<std::string> notYetOnDisk(const std::filesystem::path& file) const;
    // notYetOnDisk() of every file the last run left, asked at once: whoever reads those files from the
    // disk asks first, since the writer may land one between that read and a later question, which
    // would then hear that the disk holds the latest while the read had the older content.
    // Those a helper of the last run holds (it puts them in place once the disk lets it, or syncs
    // them) go into `heldByAHelper` too: shown, they are not written again.
    std::map<std::filesystem::path, std::string> allNotYetOnDisk(std::set<std::filesystem::path>* heldByAHelper = nullptr) const;
    // The folders the program keeps its own files in, for `applicationSupport` and `defaultsFile` as in
    // Options (empty: the user's): "Parlora" in the data folder, and the settings file's folder. The
    // last run's spool is put in place only there (platform/foundation/OwnFiles.h).
    static std::vector<std::filesystem::path> ownFolders(const std::filesystem::path& applicationSupport,
                                                         const std::filesystem::path& defaultsFile);
    // Where a quit keeps the lengths of the tracks it left unfinished for the next start (TrackEnds):
    // beside the saving lock, in the runtime folder, which outlives the process; empty without one.
    std::filesystem::path trackEndsFolder() const;
    // The meeting files' writes and deletes, through writer().
    MeetingWriter& meetingWriter() { return *meetingWriter_; }
    // The floating recorder and agent panels; null until the screens hand theirs over.
    RecordingPanels* panels() const { return panels_; }
    void setPanels(RecordingPanels* panels) { panels_ = panels; }
    // The ZIP bundles being made, on workers().
    ZipExports& zipExports() { return *zipExports_; }
    // Where long work of the view models runs.
    QThreadPool& workers() { return workers_; }
    // Where the screens and the recovery learn what a meeting's files hold: short looks at a disk that
    // may hang (a share that stopped answering), kept apart from workers(), where they would wait
    // behind a transcription; a look that hangs gives its place to the next. A look hands back what it
    // learns and touches nothing of the root.
    FileLookPool& fileLooks() { return *fileLooks_; }
    // How a recorded track is looked at (see Options::trackProbe; empty: as the recorder does); a
    // copy that stays valid after the root is gone, for work on the pools.
    TrackProbe trackProbe() const { return options_.trackProbe; }
    std::chrono::milliseconds liveFlushTimeout() const { return options_.liveFlushTimeout; }
    // Where the work of a recording in progress runs: the live transcriber's chunks and the live
    // agent's requests, kept apart so that processing an earlier meeting cannot hold them up.
    QThreadPool& liveWorkers() { return liveWorkers_; }
    // The folder of the reminder lists that action items are exported to: "Parlora/reminders" beside
    // the meetings.
    const std::filesystem::path& remindersFolder() const { return remindersFolder_; }

    // The embedding of a clip of 16 kHz mono samples; absent on any failure.
    std::optional<std::vector<float>> extractEmbedding(std::span<const float> samples16k);
    // The live transcriber's work: this root's engine and embeddings, on liveWorkers().
    StreamingTranscriber::Backend speechBackend();
    // The microphone recorder of a new own-voice enrollment; null: the default microphone.
    std::unique_ptr<TrackRecorder> makeEnrollmentRecorder();
    // A new capture service for one view model.
    std::unique_ptr<AudioCaptureService> makeCaptureService();

private:
    LoadStatus* loadStatusObject() const { return loadStatus_.get(); }
    DiarizerModelStatus* diarizerModelStatusObject() const { return diarizerModelStatus_.get(); }
    OllamaInstaller* installerObject() const { return installer_.get(); }
    NotificationCenter* notificationsObject() const { return notifications_.get(); }
    CalendarService* calendarObject() const { return calendar_.get(); }
    // Hands what the last run left (Options::leftByTheLastRun) to the writer.
    void takeUpLeftByTheLastRun();
    // Sets aside what the last run left for files not the program's own (ownFolders), said in the log.
    void keepOwnLeftovers();

    Options options_;
    std::filesystem::path support_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<MeetingStorage> storage_;
    std::unique_ptr<SpeakerDirectory> speakerDirectory_;
    // After what its jobs use and tell (the settings, the speaker directory), so it is gone (its jobs
    // run) before them.
    std::unique_ptr<SerialWriter> writer_;
    std::unique_ptr<MeetingWriter> meetingWriter_;
    // One model install at a time, of the speech and the speaker models alike, paced after failures.
    ModelInstallGate installGate_;
    std::unique_ptr<LoadStatus> loadStatus_;
    std::unique_ptr<DiarizerModelStatus> diarizerModelStatus_;
    std::unique_ptr<TranscriptionService> transcription_;
    std::unique_ptr<DiarizationService> diarization_;
    std::unique_ptr<OllamaService> ollama_;
    std::unique_ptr<AzureOpenAIClient> azure_;
    std::unique_ptr<LanguageModel> router_;
    LanguageModel* languageModel_ = nullptr;
    std::unique_ptr<SummarizationService> summarization_;
    std::unique_ptr<MemoryPressureWatcher> memoryPressure_;
    std::unique_ptr<OllamaInstaller> installer_;
    std::unique_ptr<OllamaZombieSweeper> sweeper_;
    std::unique_ptr<AgentEnvironment> ownAgentEnvironment_;
    AgentEnvironment* agentEnvironment_ = nullptr;
    std::unique_ptr<NotificationCenter> notifications_;
    std::unique_ptr<CalendarService> calendar_;
    std::unique_ptr<LoginItemService> loginItem_;
    std::unique_ptr<RecordingRegistry> recordings_ = std::make_unique<RecordingRegistry>(options_.screenClock);
    std::unique_ptr<MeetingChanges> meetingChanges_ = std::make_unique<MeetingChanges>();
    RecordingPanels* panels_ = nullptr;
    std::filesystem::path remindersFolder_;
    std::unique_ptr<ZipExports> zipExports_;
    // Not waited for at the end when a look hangs on its disk: see its destructor.
    std::unique_ptr<FileLookPool> fileLooks_ = std::make_unique<FileLookPool>(FileLookPool::Options{});
    // Last, so that they are destroyed first: work still running finishes while every service lives.
    QThreadPool workers_;
    QThreadPool liveWorkers_;
};

} // namespace parlora
