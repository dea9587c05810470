#pragma once

#include "engine/auralex/EngineProgress.h"
#include "engine/auralex/EngineUtilities.h"
#include "engine/core/AudioChunk.h"
#include "engine/core/AudioInputConfig.h"
#include "engine/core/AuralexConfig.h"
#include "engine/core/Constants.h"
#include "engine/core/DecodingOptions.h"
#include "engine/core/ModelComputeOptions.h"
#include "engine/core/ModelSupport.h"
#include "engine/core/ModelSupportConfig.h"
#include "engine/core/ModelVariant.h"
#include "engine/core/TranscriptionResult.h"
#include "engine/core/TranscriptionState.h"
#include "engine/core/TranscriptionTimings.h"
#include "engine/core/WhisperTokenizer.h"
#include "engine/core/audio/AudioProcessing.h"
#include "engine/core/audio/VoiceActivityDetector.h"
#include "engine/core/models/AudioEncoding.h"
#include "engine/core/models/FeatureExtracting.h"
#include "engine/decoding/SegmentSeeking.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/decoding/TranscribeTask.h"
#include "engine/support/Logging.h"
#include "engine/support/ModelState.h"
#include "engine/support/Progress.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace auralex {

// The speech-recognition engine: holds the replaceable pipeline stages, the tokenizer and the
// models of one model folder; finds, downloads, loads and unloads those models; transcribes files
// and 16 kHz mono sample arrays, alone, in batches or cut at silences; detects the spoken language.
// Every operation blocks its caller; cancellation comes through a std::stop_token.
// Thread rule: the fields may be read and replaced from any thread (each access is locked); a
// replaced stage is used from the next run on. Transcriptions may run concurrently on one engine;
// loading on demand is serialised, so concurrent first calls load the models once. Model
// operations (set-up, load, prewarm, unload) are not to be run from two threads at once.
class Auralex {
public:
    using ProgressCallback = DecodingProgressCallback;
    using SegmentCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;
    using ModelStateCallback = std::function<void(std::optional<vantor::ModelState> oldState, vantor::ModelState newState)>;
    using TranscriptionStateCallback = std::function<void(TranscriptionState)>;
    using Results = TranscriptionResults;
    using ItemResult = TranscriptionItemResult;
    // The detected language code and the log-probability of each language code.
    using LanguageDetection = std::pair<std::string, std::map<std::string, float>>;

    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t hopLength = 160;
    static constexpr float secondsPerTimeToken = 0.02f;
    static constexpr const char* defaultModelRepo = "ziverozez/auralex-coreml";
    static constexpr const char* modelRevision = "main";

    // The machine's model identifier.
    static std::string deviceName();

    // Builds the engine: default stages where the configuration brings none, the log level, the
    // model folder (given or downloaded), then prewarming and loading as the configuration says.
    // Throws the errors of set-up, prewarming and loading.
    explicit Auralex(const AuralexConfig& config);
    // The same from single arguments; the token, endpoint, audio input and detector stay unset.
    Auralex(std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
            std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
            std::optional<std::filesystem::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
            std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
            std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
            std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters,
            std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, vantor::Logging::LogLevel logLevel,
            std::optional<bool> prewarm, std::optional<bool> load, bool download, bool useBackgroundDownloadSession);
    // Stops the audio front end's live capture.
    virtual ~Auralex();
    Auralex(const Auralex&) = delete;
    Auralex& operator=(const Auralex&) = delete;

    // ---- Fields ----
    ModelVariant modelVariant() const;
    void setModelVariant(ModelVariant variant);
    vantor::ModelState modelState() const;
    // Stores the state, then tells the model-state callback (old, new), also when both are equal.
    void setModelState(vantor::ModelState state);
    ModelComputeOptions modelCompute() const;
    void setModelCompute(ModelComputeOptions options);
    AudioInputConfig audioInputConfig() const;
    void setAudioInputConfig(AudioInputConfig config);
    std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    // Also hands the tokenizer to the text decoder. A tokenizer set here is kept when models of
    // another size are loaded later; one the engine loaded itself is replaced then.
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
    std::shared_ptr<AudioProcessing> audioProcessor() const;
    void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
    std::shared_ptr<FeatureExtracting> featureExtractor() const;
    void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
    std::shared_ptr<AudioEncoding> audioEncoder() const;
    void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
    std::shared_ptr<TextDecoding> textDecoder() const;
    void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
    std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
    TranscriptionTimings currentTimings() const;
    void setCurrentTimings(TranscriptionTimings timings);
    // The engine-wide progress; replaced by a new object when it finishes or a run is cancelled,
    // so observers read it again instead of keeping it.
    std::shared_ptr<EngineProgress> progress() const;
    void setProgress(std::shared_ptr<EngineProgress> progress);
    std::optional<std::filesystem::path> modelFolder() const;
    void setModelFolder(std::optional<std::filesystem::path> folder);
    std::optional<std::filesystem::path> tokenizerFolder() const;
    void setTokenizerFolder(std::optional<std::filesystem::path> folder);
    bool useBackgroundDownloadSession() const;
    void setUseBackgroundDownloadSession(bool background);
    SegmentCallback segmentDiscoveryCallback() const;
    void setSegmentDiscoveryCallback(SegmentCallback callback);
    ModelStateCallback modelStateCallback() const;
    void setModelStateCallback(ModelStateCallback callback);
    TranscriptionStateCallback transcriptionStateCallback() const;
    void setTranscriptionStateCallback(TranscriptionStateCallback callback);

    // ---- Models ----

    // With a model folder path: that folder. Else, when `download` is set: downloads the named
    // variant (the device's default model of the repository's table when unnamed) and uses its
    // folder; a failure becomes WhisperError modelsUnavailable. Else nothing changes.
    virtual void setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             const std::string& modelSupportFileName, const std::string& endpoint);
    // Loads and drops every model once (state prewarming -> prewarmed); no tokenizer.
    virtual void prewarmModels();
    // Loads mel, prefill (when present), decoder and encoder one after the other, then the
    // tokenizer (state loading -> loaded). A failure is thrown after the models loaded so far are
    // dropped again and the state has gone back to unloaded.
    virtual void loadModels(bool prewarmMode = false);
    // Recognises the variant from the loaded models and loads its tokenizer, unless the engine
    // holds a tokenizer that fits the loaded models (or one set from outside).
    virtual void loadTokenizerIfNeeded();
    // Drops every model (state unloading -> unloaded); tokenizer, variant and folder stay.
    virtual void unloadModels();
    // Stops live capture and resets the timings.
    virtual void clearState();
    // Sends every engine log line to the callback instead of the system log (none: system log).
    virtual void setLoggingCallback(vantor::Logging::Callback callback);

    // ---- Language ----

    // Judged on the first 30 s of the file.
    virtual LanguageDetection detectLanguage(const std::string& audioPath);
    // Judged on the first window of the samples. Throws WhisperError decodingFailed for an
    // English-only model.
    virtual LanguageDetection detectLanguageInSamples(const std::vector<float>& audioArray);

    // ---- Transcription ----

    virtual Results transcribeFile(const std::string& audioPath, const std::optional<DecodingOptions>& options = std::nullopt,
                                   const ProgressCallback& callback = {}, std::stop_token stop = {});
    virtual std::shared_ptr<TranscriptionResult> transcribeFileFirst(const std::string& audioPath,
                                                                     const std::optional<DecodingOptions>& options = std::nullopt,
                                                                     const ProgressCallback& callback = {},
                                                                     std::stop_token stop = {});
    // Samples longer than one window, with options asking for VAD chunking, are cut at silences and
    // the chunks transcribed concurrently: one result per chunk, on the samples' own time line, and
    // the segment callback (the given one, else the engine's) receives absolute times.
    virtual Results transcribeSamples(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options = std::nullopt,
                                      const ProgressCallback& callback = {}, const SegmentCallback& segmentCallback = {},
                                      std::stop_token stop = {});
    virtual std::shared_ptr<TranscriptionResult> transcribeSamplesFirst(const std::vector<float>& audioArray,
                                                                        const std::optional<DecodingOptions>& options = std::nullopt,
                                                                        const ProgressCallback& callback = {},
                                                                        std::stop_token stop = {});
    // Batch operations never throw: one result per input, in input order.
    virtual std::vector<ItemResult> transcribeFilesWithResults(const std::vector<std::string>& audioPaths,
                                                               const std::optional<DecodingOptions>& options = std::nullopt,
                                                               const ProgressCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<std::optional<Results>> transcribeFiles(const std::vector<std::string>& audioPaths,
                                                                const std::optional<DecodingOptions>& options = std::nullopt,
                                                                const ProgressCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<ItemResult> transcribeSampleArraysWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                      const std::optional<DecodingOptions>& options = std::nullopt,
                                                                      const ProgressCallback& callback = {},
                                                                      std::stop_token stop = {});
    virtual std::vector<std::optional<Results>> transcribeSampleArrays(const std::vector<std::vector<float>>& audioArrays,
                                                                       const std::optional<DecodingOptions>& options = std::nullopt,
                                                                       const ProgressCallback& callback = {},
                                                                       std::stop_token stop = {});
    // Arrays run in batches of the largest concurrentWorkerCount (all at once for 0), each array on
    // a worker of its own. Progress reports carry the array's index as windowId; with seek offsets,
    // the engine's segment callback receives each array's segments moved by its offset.
    virtual std::vector<ItemResult> transcribeSampleArraysWithOptions(
        const std::vector<std::vector<float>>& audioArrays, const std::vector<std::optional<DecodingOptions>>& options,
        const std::optional<std::vector<int64_t>>& seekOffsets = std::nullopt, const ProgressCallback& callback = {},
        std::stop_token stop = {});

    virtual std::shared_ptr<TranscribeTask> makeTranscribeTask(
        const TranscriptionTimings& timings, std::shared_ptr<vantor::Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
        std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
    // Loads the models when needed and runs one transcribe task over the samples.
    virtual Results runTranscribeTask(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options = std::nullopt,
                                      const ProgressCallback& callback = {}, const SegmentCallback& segmentCallback = {},
                                      std::stop_token stop = {});

    // Chunk i's results moved by chunk i's offset (seek, segment and word times; seekTime set);
    // failed chunks are logged and left out.
    static Results applyChunkOffsets(const std::vector<ItemResult>& chunkResults, const std::vector<AudioChunk>& chunks);

    // ---- Model discovery and download ----

    static ModelSupport recommendedModels();
    static ModelSupport recommendedRemoteModels(const std::string& repo = defaultModelRepo,
                                                const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                                const std::optional<std::string>& token = std::nullopt,
                                                const std::string& modelSupportFileName = "config.json",
                                                const std::string& endpoint = std::string(Constants::modelHubEndpoint));
    static ModelSupportConfig fetchModelSupport(const std::string& repo = defaultModelRepo,
                                                const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                                const std::optional<std::string>& token = std::nullopt,
                                                const std::string& modelSupportFileName = "config.json",
                                                const std::string& endpoint = std::string(Constants::modelHubEndpoint));
    // The repository's model-support table; the built-in one whenever fetching or reading it fails.
    static ModelSupportConfig fetchModelSupportConfig(const std::string& repo,
                                                      const std::optional<std::filesystem::path>& downloadBase,
                                                      const std::optional<std::string>& token,
                                                      const std::string& modelSupportFileName, const std::string& endpoint);
    static std::vector<std::string> fetchAvailableModels(const std::string& repo = defaultModelRepo,
                                                         const std::vector<std::string>& patterns = {"*"},
                                                         const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                                         const std::optional<std::string>& token = std::nullopt,
                                                         const std::string& modelSupportFileName = "config.json",
                                                         const std::string& endpoint = std::string(Constants::modelHubEndpoint));
    // Downloads the one repository folder whose name ends in the variant (preferring one holding
    // "openai" when several do) and returns its local folder. Throws WhisperError
    // modelsUnavailable when no single folder matches, and the repository client's errors.
    static std::filesystem::path download(const std::string& variant,
                                          const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                          bool useBackgroundSession = false, const std::string& repo = defaultModelRepo,
                                          const std::optional<std::string>& token = std::nullopt,
                                          const std::string& endpoint = std::string(Constants::modelHubEndpoint),
                                          const vantor::ProgressCallback& progressCallback = {});

protected:
    // For subclasses whose overrides must take part in the set-up: builds the fields only; the
    // subclass's constructor then calls completeSetUp.
    struct FieldsOnly {};
    Auralex(const AuralexConfig& config, FieldsOnly);
    // Model set-up, prewarming and loading as the configuration says.
    void completeSetUp(const AuralexConfig& config);

private:
    Results transcribeChunked(const std::vector<float>& audioArray, const DecodingOptions& options,
                              const ProgressCallback& callback, const SegmentCallback& segmentCallback, std::stop_token stop);
    std::vector<ItemResult> runBatches(const std::vector<const std::vector<float>*>& audioArrays,
                                       const std::vector<std::optional<DecodingOptions>>& options,
                                       const std::optional<std::vector<int64_t>>& seekOffsets, const ProgressCallback& callback,
                                       const SegmentCallback& segmentCallback, std::stop_token stop);
    void ensureModelsLoaded();
    int64_t windowSampleCount() const;
    std::shared_ptr<AudioProcessorOutputType> paddedWindow(const std::vector<float>& samples, int64_t length) const;
    void replaceProgress();
    void dropLoadedModels();

    mutable std::mutex mutex_;
    std::mutex loadMutex_;
    ModelVariant modelVariant_ = ModelVariant::tiny;
    vantor::ModelState modelState_ = vantor::ModelState::unloaded;
    ModelComputeOptions modelCompute_;
    AudioInputConfig audioInputConfig_;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    // The (logits size, embedding size) the engine loaded the tokenizer for; absent for a
    // tokenizer set from outside.
    std::optional<std::pair<int64_t, int64_t>> tokenizerDimensions_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
    TranscriptionTimings currentTimings_;
    std::shared_ptr<EngineProgress> progress_ = std::make_shared<EngineProgress>();
    std::optional<std::filesystem::path> modelFolder_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    bool useBackgroundDownloadSession_ = false;
    SegmentCallback segmentDiscoveryCallback_;
    ModelStateCallback modelStateCallback_;
    TranscriptionStateCallback transcriptionStateCallback_;
};

} // namespace auralex
