#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "app/model/Transcript.h"
#include "app/model/TranscriptCoverage.h"
#include "app/services/common/UiThread.h"
#include "app/services/speech/ChunkStitch.h"
#include "app/services/speech/InstallElsewhereWatch.h"
#include "app/services/speech/ModelInstallGate.h"
#include "app/services/speech/SpeechEngine.h"
#include "app/services/speech/WhisperModelInstaller.h"

namespace platform {
class UserDefaults;
}

namespace parlora {

class LoadStatus;

// The service's own failures; callers see the generic text.
class TranscriptionError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable, decodeFailed };
    explicit TranscriptionError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The one owner of the speech-recognition engine: chooses the model folder for the configured model
// (a copy shipped with the program, a complete earlier install, or a fresh install, wiping an
// incomplete one first), reports the load through LoadStatus, and transcribes recorded files with
// the loaded engine. A fresh install fetches the model's published checkpoint and converts it into
// the model cache (WhisperModelInstaller); its progress is the load's progress, and
// cancelLoading() ends it leaving no folder behind. A load refused because another program installs
// the model is taken up again once that install has ended (InstallElsewhereWatch).
// Every operation may block for long (downloads, loads, transcriptions); never call one on the UI
// thread. From another thread the status changes are queued to LoadStatus's thread in the order
// they happen, and the service never waits for them.
// Thread rule: any thread. Loads are serialised; the engine and its model name change together
// under one lock, never held across a load or a transcription.
class TranscriptionService {
public:
    struct Options {
        // Folder holding the model folders shipped with the program; absent: defaultBundledModelsFolder().
        std::optional<std::filesystem::path> bundledModelsFolder;
        // Folder the engine downloads model folders into; absent: defaultModelCacheFolder().
        std::optional<std::filesystem::path> modelCacheFolder;
        platform::UserDefaults* defaults = nullptr; // required: the settings (model, language)
        LoadStatus* status = nullptr;               // where loads are reported; null: nowhere
        SpeechEngineFactory engineFactory;          // empty: the Auralex engine
        // Least time between two progress reports of an install.
        std::chrono::milliseconds progressInterval{500};
        // Makes the named model's folder at the target; empty: a WhisperModelInstaller with `hub`.
        std::function<void(const std::string& modelName, const std::filesystem::path& target, std::stop_token stop,
                           const WhisperModelInstaller::ProgressHandler& progress)>
            installer;
        WhisperModelInstaller::Options hub;
        // Paces the installs together with the program's other model installs; null: a gate of the
        // service's own.
        ModelInstallGate* installGate = nullptr;
        // How often a load refused because another program installs the model looks again whether
        // that install has placed it (and then loads it) or has ended without it.
        std::chrono::milliseconds elsewhereInterval{std::chrono::seconds(5)};
        // Where those looks and the load they lead to run: the pool of the program's other model work;
        // null: a pool of the service's own.
        QThreadPool* workers = nullptr;
    };

    // Throws std::invalid_argument without settings.
    explicit TranscriptionService(Options options);
    ~TranscriptionService();
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    // Makes sure the engine for the configured model is loaded; returns at once when it is.
    // Throws ModelInstallError when the model cannot be installed or its engine not built (kind
    // cancelled after a stop request through `stop` or cancelLoading(); kind failed for a model
    // folder that does not load), after reporting it in LoadStatus. Its message is the German text
    // of SpeechModelProblem, which LoadStatus.lastError holds too. The install gate paces the tries:
    // a load that waited while the model's install failed throws that failure, and a whenDue load
    // within the pause after a failure throws the last one at once, without touching LoadStatus.
    void ensureLoaded(std::stop_token stop = {}, ModelInstallGate::Attempt attempt = ModelInstallGate::Attempt::now);
    // Makes `modelName` the chosen and loaded model once it is ready: it is installed and its engine
    // built (reported in LoadStatus like any load) while the model chosen before stays chosen and
    // loaded; only then is "whisperModel" stored and the engine swapped. A failure or a stop leaves
    // both as they were and throws as ensureLoaded does. Switches run one after another.
    void switchModel(const std::string& modelName, std::stop_token stop = {});
    // Stops the install of the load or switch at work, if any.
    void cancelLoading();
    // True while a load refused because another program installs the model waits for that install.
    bool waitingForOtherInstall() const;
    // For the program's end: stops the install at work and refuses every later load (ModelInstallError,
    // cancelled), so that no worker keeps the program waiting for a download.
    void shutDown();
    // Drops the service's reference to the engine; the next ensureLoaded loads again.
    void unloadSpeechModel();

    std::shared_ptr<SpeechEngine> pipeline() const;
    std::optional<std::string> loadedModelName() const;

    // Where the engine keeps a downloaded model of that name.
    std::filesystem::path modelCacheURL(const std::string& modelName) const;
    // True when a complete copy of the model ships with the program or is in the cache.
    static bool isModelAvailable(const std::string& modelName);
    bool isModelAvailableHere(const std::string& modelName) const;
    // True when a complete copy of the model ships with the program (not only in the cache).
    bool isModelBundled(const std::string& modelName) const;

    // <program>/../share/parlora/Models/Whisper: the resources installed beside the program.
    static std::filesystem::path defaultBundledModelsFolder();
    // The engine's default download folder of the "ziverozez/auralex-coreml" repository.
    static std::filesystem::path defaultModelCacheFolder();

    // At least one "*.mlmodelc" entry, each with a non-empty "weights/weight.bin".
    static bool isModelFolderComplete(const std::filesystem::path& folder);
    // Expected download size of a model name; 200,000,000 for a name that is no known model.
    static std::int64_t expectedModelBytes(const std::string& modelName);
    // Sum of the allocated sizes below a folder; 0 when it cannot be read.
    static std::int64_t allocatedBytes(const std::filesystem::path& folder);

    // Engine configurations: load a folder, or download the named model first.
    static auralex::AuralexConfig folderConfig(const std::filesystem::path& folder);
    static auralex::AuralexConfig downloadConfig(const std::string& modelName);
    // The decoding options of file and live transcription.
    static auralex::DecodingOptions decodingOptions(const std::optional<std::string>& language);

    // The fraction of the work done, 0 to 1; called on the working thread.
    using Progress = std::function<void(double fraction)>;

    // Transcribes the given tracks (microphone first) into one list sorted by start time (equal
    // times keep microphone before system) and the language. `language` absent: the setting
    // "whisperLanguage" ("de" when missing; an empty text lets the engine decide). Reports the
    // fraction after each track; a stop request ends it with platform::CancellationError.
    Transcript transcribeRecording(const std::optional<std::filesystem::path>& micURL,
                                   const std::optional<std::filesystem::path>& systemURL,
                                   const std::optional<std::string>& language = std::nullopt,
                                   std::stop_token stop = {}, const Progress& progress = {});
    // Stretches of one recorded track to transcribe, in seconds from the recording's start.
    struct TrackStretches {
        std::filesystem::path file;
        AudioSource source = AudioSource::microphone;
        std::vector<TranscriptCoverage::Stretch> stretches;
    };
    // Seconds of audio read on each side of a stretch, so that its first and last words are heard whole.
    static constexpr double stretchContextSeconds = 2.0;
    // What transcribeStretches heard: a chunk for each stretch, in the order given, and the language.
    struct HeardStretches {
        std::vector<HeardChunk> chunks;
        std::string language;
    };
    // Transcribes only the given stretches of the tracks, with the decoding and cleaning of a whole
    // file: each is decoded with stretchContextSeconds around it, and gives a chunk of that window
    // with every segment heard in it, sorted by start (the words of the context were heard beside the
    // stretch too, for the caller to stitch). `language`, the result's language, the progress (after
    // each stretch) and a stop request work as in transcribeRecording.
    HeardStretches transcribeStretches(const std::vector<TrackStretches>& tracks,
                                       const std::optional<std::string>& language = std::nullopt,
                                       std::stop_token stop = {}, const Progress& progress = {});
    // One track's cleaned segments and the engine's language. Throws
    // TranscriptionError(modelUnavailable) when no engine is loaded, platform::CancellationError
    // when stopped.
    Transcript transcribeFile(const std::filesystem::path& url, AudioSource source,
                              const std::optional<std::string>& language, std::stop_token stop = {});

private:
    std::optional<std::filesystem::path> bundledModelFolder(const std::string& modelName) const;
    // Applies `change` to the status on its thread: at once there, queued from any other thread.
    void onStatus(std::function<void(LoadStatus&)> change) const;
    void install(const std::string& modelName, const std::filesystem::path& target, std::stop_token stop) const;
    // The folder configuration of a complete copy, installing (or repairing) one when there is none.
    auralex::AuralexConfig readyModel(const std::string& modelName, std::stop_token stop) const;
    // The engine of the model; a failure is reported in LoadStatus and thrown as ModelInstallError.
    std::shared_ptr<SpeechEngine> buildEngine(const std::string& modelName, std::stop_token stop) const;
    // Loads the model once the other program's install that refused this one has placed it.
    void watchElsewhere(const std::string& modelName);

    Options options_;
    std::unique_ptr<ModelInstallGate> ownGate_;
    ModelInstallGate* gate_ = nullptr;
    std::mutex loadMutex_;
    std::mutex switchMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<SpeechEngine> pipeline_;
    std::optional<std::string> loadedModelName_;
    std::stop_source loadStop_;   // guarded by mutex_
    std::stop_source switchStop_; // guarded by mutex_
    bool shutDown_ = false;       // guarded by mutex_
    UiThread statusThread_; // of options_.status
    std::unique_ptr<QThreadPool> ownWorkers_; // without Options::workers
    // Last: its looks load through the members above, and are waited for before they go.
    InstallElsewhereWatch elsewhere_;
};

// The engine the program uses, created from the configuration; throws what its creation throws.
std::shared_ptr<SpeechEngine> makeAuralexEngine(const auralex::AuralexConfig& config);

} // namespace parlora
