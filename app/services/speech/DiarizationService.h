#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/model/Transcript.h"
#include "app/services/common/UiThread.h"
#include "app/services/speech/DiarizerModelInstaller.h"
#include "app/services/speech/InstallElsewhereWatch.h"
#include "app/services/speech/DiarizerModelProblem.h"
#include "toolkit/diarization/DiarizationResult.h"
#include "toolkit/diarization/DiarizerModels.h"

namespace sonexa {
class DiarizerManager;
}

namespace parlora {

class DiarizerModelStatus;
class SpeakerDirectory;

// The diarization service's failures. modelUnavailable: "Sprecher-Modell konnte nicht geladen
// werden."; audioUnreadable (domain "Diarize", code 1): a recording that cannot be converted to
// 16 kHz mono as a whole, so no speaker is ever named from part of a file.
class DiarizationError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable, audioUnreadable };
    static constexpr const char* domain = "Diarize";

    explicit DiarizationError(Kind kind, const std::string& detail = {});
    Kind kind() const { return kind_; }
    int code() const { return kind_ == Kind::audioUnreadable ? 1 : 0; }

private:
    Kind kind_;
};

// Names the speakers of recorded meetings and computes single speaker embeddings. One diarizer,
// created on first need and kept for the life of the process (its speaker database included), serves
// every call. Speakers are named from the enrolled own voice (similarity at least 0.3), a stored voice
// print (at least 0.4) or generated letters; every match is folded back into the speaker directory.
// The models come from the models folder; when they are missing there and converters are given, the
// first load fetches the published checkpoints and converts them into it (DiarizerModelInstaller). A
// failed install is kept as a German problem text (lastModelProblem, the status object) and thrown as
// ModelInstallError with that text; the next explicit load tries again, while single embeddings (live
// labels, enrollment) do not start a download again after one failed. A load refused because another
// program installs the models is taken up again once that install has ended (InstallElsewhereWatch).
// Every operation may block for long; never call one on the UI thread. Status changes from another
// thread are posted to the status object's thread, never waited for.
// Thread rule: any thread. Loads are serialised; runs and embeddings may overlap on the one diarizer.
class DiarizationService {
public:
    using ProgressCallback = std::function<void(const std::string& text)>;
    using LabelMap = std::map<std::string, std::string>;
    using Embeddings = std::map<std::string, std::vector<float>>;

    struct Options {
        // Obtains the diarizer's models; empty: the models folder, made first when it is incomplete.
        std::function<sonexa::DiarizerModels()> modelLoader;
        SpeakerDirectory* directory = nullptr; // required: where voices are matched and learned
        // Where the converted models are kept; absent: the toolkit's diarizer folder.
        std::optional<std::filesystem::path> modelsFolder;
        // The hub and the converters of a first-use install; without converters, missing models are
        // asked of the toolkit's own repository as before.
        DiarizerModelInstaller::Options install;
        DiarizerModelStatus* status = nullptr; // where installs are reported; null: nowhere
        // How often a load refused because another program installs the models looks again whether
        // that install has placed them (and then loads them) or has ended without them.
        std::chrono::milliseconds elsewhereInterval{std::chrono::seconds(5)};
        // Where those looks and the load they lead to run: the pool of the program's other model work;
        // null: a pool of the service's own.
        QThreadPool* workers = nullptr;
    };

    struct Naming {
        LabelMap labels;                                           // diarized speaker id -> name
        std::vector<std::pair<std::string, std::vector<float>>> learned; // to fold into voice prints
    };

    static constexpr int sampleRate = 16000;
    static constexpr std::size_t loaderChunkFrames = 16000;
    static constexpr std::int64_t shortestEmbeddingSlice = 8000; // a slice must be longer
    static constexpr float ownVoiceThreshold = 0.3f;
    static constexpr float voicePrintThreshold = 0.4f;

    // Throws std::invalid_argument without a speaker directory.
    explicit DiarizationService(Options options);
    ~DiarizationService();
    DiarizationService(const DiarizationService&) = delete;
    DiarizationService& operator=(const DiarizationService&) = delete;

    // Loads the models and creates the diarizer unless it exists. Throws the toolkit's errors, and
    // ModelInstallError (its message the German problem text) when the models cannot be made; a stop
    // request through `stop` or cancelLoading() ends an install with kind cancelled.
    void loadModels(const ProgressCallback& progress = {}, std::stop_token stop = {});
    std::shared_ptr<sonexa::DiarizerManager> manager() const;
    // Stops the install at work, if any.
    void cancelLoading();
    // For the program's end: stops the install at work and refuses every later install.
    void shutDown();
    // True while a load refused because another program installs the models waits for that install.
    bool waitingForOtherInstall() const;
    // Why the models could not be made ready the last time; absent once they loaded.
    std::optional<DiarizerModelProblem> lastModelProblem() const;
    // The folder the converted models are kept in.
    std::filesystem::path modelsFolder() const;

    // The fraction of a diarization done, 0 to 1; called on the working thread.
    using FractionCallback = std::function<void(double fraction)>;

    // Labels the transcript's segments from the recordings that exist (microphone first, its single
    // unmatched speaker named "You"); then, with an expected count above 0, reduces to that many labels.
    // Reports the fraction done chunk by chunk; a stop request ends it with platform::CancellationError.
    Transcript diarizeMeeting(const Transcript& transcript, const std::optional<std::filesystem::path>& micURL,
                              const std::optional<std::filesystem::path>& systemURL,
                              std::optional<std::int64_t> expectedSpeakerCount = std::nullopt,
                              std::stop_token stop = {}, const FractionCallback& progress = {});
    std::vector<TranscriptSegment> diarizeFile(std::vector<TranscriptSegment> segments, AudioSource source,
                                               const std::filesystem::path& url, sonexa::DiarizerManager& diarizer,
                                               const std::optional<std::string>& fixedLabel,
                                               std::stop_token stop = {}, const FractionCallback& progress = {});

    // The speaker embedding of a clip of 16 kHz mono samples; absent on any failure.
    std::optional<std::vector<float>> extractEmbedding(std::span<const float> samples);

    // The speakers' names of one recording (see the class comment).
    Naming nameSpeakers(const std::vector<sonexa::TimedSpeakerSegment>& diarized, const Embeddings& embeddings,
                        const std::optional<std::string>& fixedLabel) const;

    // One mean embedding per diarized speaker, from the slices of whole seconds longer than half a second.
    static Embeddings speakerEmbeddings(std::span<const float> samples, const sonexa::DiarizationResult& result,
                                        const sonexa::DiarizerManager& diarizer);
    // "A" ... "Z", "AA", ...
    static std::string speakerLetters(std::int64_t index);
    // Relabels the segments of speakers outside the `count` with the most speaking time with the
    // label of the nearest-starting segment of a kept speaker. "Audio" and unlabelled segments stay.
    static std::vector<TranscriptSegment> mergeToSpeakerCount(std::vector<TranscriptSegment> segments,
                                                              std::int64_t count);
    // The whole recording as 16 kHz mono floats. Throws the audio layer's errors for a file that cannot
    // be opened or read, and DiarizationError(audioUnreadable) when it cannot be converted.
    static std::vector<float> loadSamples(const std::filesystem::path& url);
    // Each segment of `source` takes the name of the first diarized segment holding its midpoint. When
    // the midpoint lies in a pause, a segment with a speaker keeps it, and one without takes the named
    // speaker overlapping it most; one that overlaps no named speaker stays without a speaker.
    static std::vector<TranscriptSegment> labelSegments(std::vector<TranscriptSegment> segments, AudioSource source,
                                                        const std::vector<sonexa::TimedSpeakerSegment>& diarized,
                                                        const LabelMap& labels);

private:
    std::shared_ptr<sonexa::DiarizerManager> createManager(bool allowInstall, std::stop_token stop);
    // The models of the models folder, installing them first when they are missing or do not load.
    sonexa::DiarizerModels obtainModels(bool allowInstall, std::stop_token stop);
    void installModels(std::stop_token stop);
    // Loads the models once the other program's install that refused this one has placed them.
    void watchElsewhere();
    void loadModels(const ProgressCallback& progress, bool allowInstall, std::stop_token stop);
    // Applies `change` to the status on its thread: at once there, posted from any other thread.
    void onStatus(std::function<void(DiarizerModelStatus&)> change) const;
    SpeakerDirectory& directory() const;

    Options options_;
    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<sonexa::DiarizerManager> manager_;
    std::optional<DiarizerModelProblem> problem_; // guarded by mutex_
    std::optional<ModelInstallError::Kind> failedInstall_; // the last install's failure; guarded by mutex_
    std::stop_source loadStop_;                   // guarded by mutex_
    bool shutDown_ = false;                       // guarded by mutex_
    UiThread statusThread_; // of options_.status
    std::unique_ptr<QThreadPool> ownWorkers_; // without Options::workers
    // Last: its looks load through the members above, and are waited for before they go.
    InstallElsewhereWatch elsewhere_;
};

} // namespace parlora
