/*
 * Builds the speech engine and guards its replaceable parts. Both public constructors end in one
 * protected constructor that only fills fields, after which completeSetUp finds, prewarms and
 * loads the models in that order. From then on the state shared between threads sits behind one
 * non-recursive mutex: getters hand out copies, setters swap the value. The model state and the
 * tokenizer have hand-written setters because a change there must also reach a callback or the
 * decoder, and both make that outside call after the lock is released.
 */
#include "engine/auralex/Auralex.h"

#include "engine/core/audio/AudioProcessor.h"
#include "engine/core/models/AudioEncoder.h"
#include "engine/core/models/FeatureExtractor.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/support/DeviceInfo.h"

namespace auralex {

std::string Auralex::deviceName() { return vantor::deviceModelIdentifier(); }

// When completeSetUp throws, the delegated constructor has already finished, so the object counts
// as constructed and the destructor still runs. Virtual calls made from here reach Auralex's own
// versions, not a subclass's, which is why a subclass with overrides starts from FieldsOnly and
// calls completeSetUp itself.
Auralex::Auralex(const AuralexConfig& config) : Auralex(config, FieldsOnly{}) { completeSetUp(config); }

Auralex::Auralex(std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
                 std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
                 std::optional<std::filesystem::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
                 std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
                 std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
                 std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters,
                 std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, vantor::Logging::LogLevel logLevel,
                 std::optional<bool> prewarm, std::optional<bool> load, bool download, bool useBackgroundDownloadSession)
    : Auralex([&] {
          // The arguments are gathered into a temporary configuration that lives until the
          // delegated constructor returns. Going through the public constructor means this form
          // runs the model set-up too.
          AuralexConfig config;
          config.model = std::move(model);
          config.downloadBase = std::move(downloadBase);
          config.modelRepo = std::move(modelRepo);
          config.modelFolder = std::move(modelFolder);
          config.tokenizerFolder = std::move(tokenizerFolder);
          config.computeOptions = computeOptions;
          config.audioProcessor = std::move(audioProcessor);
          config.featureExtractor = std::move(featureExtractor);
          config.audioEncoder = std::move(audioEncoder);
          config.textDecoder = std::move(textDecoder);
          config.logitsFilters = std::move(logitsFilters);
          config.segmentSeeker = std::move(segmentSeeker);
          config.verbose = verbose;
          config.logLevel = logLevel;
          config.prewarm = prewarm;
          config.load = load;
          config.download = download;
          config.useBackgroundDownloadSession = useBackgroundDownloadSession;
          return config;
      }()) {}

// Takes no lock, since no other thread can know the object yet. Stages from the configuration are
// shared with the caller, not cloned. The detector has no default and may stay null.
Auralex::Auralex(const AuralexConfig& config, FieldsOnly)
    : modelCompute_(config.computeOptions.value_or(ModelComputeOptions{})),
      audioInputConfig_(config.audioInputConfig.value_or(AudioInputConfig{})),
      audioProcessor_(config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>()),
      featureExtractor_(config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>()),
      audioEncoder_(config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>()),
      textDecoder_(config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>()),
      segmentSeeker_(config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>()),
      voiceActivityDetector_(config.voiceActivityDetector),
      tokenizerFolder_(config.effectiveTokenizerFolder()),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession) {
    // Without filters in the configuration the decoder is left alone, so one supplied by the
    // caller keeps those it already has.
    if (config.logitsFilters) textDecoder_->setLogitsFilters(config.logitsFilters);
    // Engine-wide: the last engine built decides the level for all.
    vantor::Logging::shared().setLogLevel(config.effectiveLogLevel());
}

void Auralex::completeSetUp(const AuralexConfig& config) {
    // Must come first, because prewarming and loading work on the model folder chosen here.
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder, config.download,
                std::string(Constants::modelSupportConfigFileName),
                config.modelEndpoint.value_or(std::string(Constants::modelHubEndpoint)));
    // An unset option counts as false. Prewarming does not replace loading: with both asked for,
    // the models are loaded and dropped once, then loaded again to stay.
    if (config.prewarm.value_or(false)) {
        vantor::Logging::info({"Prewarming models..."});
        prewarmModels();
    }
    if (config.loadsDuringConstruction()) {
        vantor::Logging::info({"Loading models..."});
        loadModels(false);
    }
}

Auralex::~Auralex() {
    // The check is needed because setAudioProcessor accepts null. The processor is shared, so a
    // caller still holding it finds its capture stopped as well.
    if (audioProcessor_) audioProcessor_->stopLiveCapture();
}

// ---- Fields ----

#define AURALEX_FIELD(Type, getter, setter, member)                                                                    \
    Type Auralex::getter() const {                                                                                     \
        std::lock_guard lock(mutex_);                                                                                  \
        return member;                                                                                                 \
    }                                                                                                                  \
    void Auralex::setter(Type value) {                                                                                 \
        std::lock_guard lock(mutex_);                                                                                  \
        member = std::move(value);                                                                                     \
    }

// A getter's copy keeps a stage alive for its user even if another thread replaces it meanwhile.
// Reading, changing and writing back takes two locks, so an update made in between is lost. The
// old value is usually released with the mutex held, so a stage's destructor must not call back
// into the engine. A type with a comma outside parentheses, such as a two-argument template, needs
// an alias, or the preprocessor splits it.
AURALEX_FIELD(ModelVariant, modelVariant, setModelVariant, modelVariant_)
AURALEX_FIELD(ModelComputeOptions, modelCompute, setModelCompute, modelCompute_)
AURALEX_FIELD(AudioInputConfig, audioInputConfig, setAudioInputConfig, audioInputConfig_)
AURALEX_FIELD(std::shared_ptr<AudioProcessing>, audioProcessor, setAudioProcessor, audioProcessor_)
AURALEX_FIELD(std::shared_ptr<FeatureExtracting>, featureExtractor, setFeatureExtractor, featureExtractor_)
AURALEX_FIELD(std::shared_ptr<AudioEncoding>, audioEncoder, setAudioEncoder, audioEncoder_)
AURALEX_FIELD(std::shared_ptr<TextDecoding>, textDecoder, setTextDecoder, textDecoder_)
AURALEX_FIELD(std::shared_ptr<SegmentSeeking>, segmentSeeker, setSegmentSeeker, segmentSeeker_)
AURALEX_FIELD(std::shared_ptr<VoiceActivityDetector>, voiceActivityDetector, setVoiceActivityDetector, voiceActivityDetector_)
AURALEX_FIELD(TranscriptionTimings, currentTimings, setCurrentTimings, currentTimings_)
AURALEX_FIELD(std::shared_ptr<EngineProgress>, progress, setProgress, progress_)
AURALEX_FIELD(std::optional<std::filesystem::path>, modelFolder, setModelFolder, modelFolder_)
AURALEX_FIELD(std::optional<std::filesystem::path>, tokenizerFolder, setTokenizerFolder, tokenizerFolder_)
AURALEX_FIELD(bool, useBackgroundDownloadSession, setUseBackgroundDownloadSession, useBackgroundDownloadSession_)
AURALEX_FIELD(Auralex::SegmentCallback, segmentDiscoveryCallback, setSegmentDiscoveryCallback, segmentDiscoveryCallback_)
AURALEX_FIELD(Auralex::ModelStateCallback, modelStateCallback, setModelStateCallback, modelStateCallback_)
AURALEX_FIELD(Auralex::TranscriptionStateCallback, transcriptionStateCallback, setTranscriptionStateCallback,
              transcriptionStateCallback_)

#undef AURALEX_FIELD

vantor::ModelState Auralex::modelState() const {
    std::lock_guard lock(mutex_);
    return modelState_;
}

void Auralex::setModelState(vantor::ModelState state) {
    vantor::ModelState previous;
    ModelStateCallback callback;
    {
        std::lock_guard lock(mutex_);
        previous = modelState_;
        modelState_ = state;
        // Copied out so that it runs unlocked: a callback that calls modelState() or replaces
        // itself would otherwise deadlock. On a change from unloaded to loading it receives
        // (unloaded, loading), and modelState() already answers loading.
        callback = modelStateCallback_;
    }
    if (callback) callback(previous, state);
}

std::shared_ptr<const WhisperTokenizer> Auralex::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}

void Auralex::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    std::shared_ptr<TextDecoding> decoder;
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
        // Absent dimensions mark the tokenizer as set from outside. They are cleared under the
        // same lock that stores it, so no locked reader pairs the new tokenizer with the old
        // sizes.
        tokenizerDimensions_.reset();
        decoder = textDecoder_;
    }
    // The local pointer keeps this decoder alive if another thread swaps it now. A null tokenizer
    // is passed on as well.
    if (decoder) decoder->setTokenizer(std::move(tokenizer));
}

// Installs a fresh object instead of resetting the old one, so an observer still holding that one
// does not see it jump back. setProgress takes the mutex, so this must not be called with it held.
void Auralex::replaceProgress() { setProgress(std::make_shared<EngineProgress>()); }

} // namespace auralex
