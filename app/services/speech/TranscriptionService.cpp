/*
 * Finds or installs the chosen speech model, keeps one loaded engine and transcribes recordings
 * with it. A load runs from ensureLoaded or switchModel through buildEngine and readyModel, and on
 * to install when neither a bundled nor a cached folder is complete. The finished engine is
 * published as pipeline_ together with loadedModelName_ under mutex_. Where locks nest they are
 * taken in the order switchMutex_, loadMutex_, mutex_. The transcribing calls load first, then
 * take their own shared pointer to the engine and work without holding a lock.
 */
#include "app/services/speech/TranscriptionService.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <QMetaObject>

#include "app/model/AppSettings.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/SpeechModelProblem.h"
#include "app/services/speech/TranscriptCleaning.h"
#include "engine/support/ModelRepositoryClient.h"
#include "platform/audio/AudioLoader.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"
#include "conversion/common/FolderPlacement.h"
#include "platform/ml/MLError.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

const char* errorText(TranscriptionError::Kind kind) {
    switch (kind) {
    case TranscriptionError::Kind::modelUnavailable: return "TranscriptionService.TranscriptionError.modelUnavailable";
    case TranscriptionError::Kind::decodeFailed: return "TranscriptionService.TranscriptionError.decodeFailed";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "TranscriptionService.TranscriptionError";
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present. readyModel then finds it incomplete and clears it before installing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// An install killed half-way may have left a model folder hidden beside its place (between the two
// renames of a replacement) and partial folders of gigabytes. Before the cache is looked at, every
// model's hidden folder is put back and the rest removed, so a working model is not fetched again.
void sweepInstallLeftovers(const fs::path& cacheFolder) {
    // Names are gathered before anything is moved, so the folder does not change while it is being
    // listed. The set also means a model with several leftovers is swept once.
    std::set<std::string> models;
    std::error_code error;
    // A cache folder that does not exist yet only sets error and gives an empty listing.
    for (const auto& entry : fs::directory_iterator(cacheFolder, error)) {
        const std::string name = entry.path().filename().string();
        // From ".tiny.partial-7" the second dot is found at 5, and the four characters after the
        // first dot give "tiny". The test at > 1 rejects names with nothing between the two dots.
        if (const auto at = name.find(".partial-"); name.starts_with(".") && at != std::string::npos && at > 1)
            models.insert(name.substr(1, at - 1));
    }
    for (const std::string& model : models) {
        const fs::path target = cacheFolder / model;
        // A failed sweep is logged and the loop goes on: it keeps neither the other models from
        // being swept nor the load from being tried.
        try {
            if (!convertwhisper::FolderPlacement::sweep(target))
                platform::Log::parlora("Auralex: another install into " + target.string() + " is at work");
        } catch (const std::exception& sweepError) {
            platform::Log::parlora("Auralex: cannot clear what an earlier install left beside " + target.string() + ": " +
                                       sweepError.what(),
                                   platform::LogLevel::error);
        }
    }
}

} // namespace

TranscriptionError::TranscriptionError(Kind kind) : std::runtime_error(errorText(kind)), kind_(kind) {}

TranscriptionService::TranscriptionService(Options options)
    : options_(std::move(options)), statusThread_(options_.status),
      ownWorkers_(options_.workers ? nullptr : std::make_unique<QThreadPool>()),
      elsewhere_(options_.elsewhereInterval, options_.workers ? *options_.workers : *ownWorkers_) {
    // The settings are needed by each load to learn the chosen model, so their absence is reported
    // here and not at the first transcription.
    if (!options_.defaults) throw std::invalid_argument("TranscriptionService: Options.defaults is null");
    if (!options_.engineFactory) options_.engineFactory = makeAuralexEngine;
    // gate_ points either to the gate given in the options, which is borrowed and must outlive the
    // service, or to one this service owns.
    if (!options_.installGate) ownGate_ = std::make_unique<ModelInstallGate>();
    gate_ = options_.installGate ? options_.installGate : ownGate_.get();
}

TranscriptionService::~TranscriptionService() = default;

// The caller gets a share of the engine, so an unload or a switch cannot destroy it in the middle
// of a transcription. Null while no model is loaded.
std::shared_ptr<SpeechEngine> TranscriptionService::pipeline() const {
    std::lock_guard lock(mutex_);
    return pipeline_;
}

std::optional<std::string> TranscriptionService::loadedModelName() const {
    std::lock_guard lock(mutex_);
    return loadedModelName_;
}

// Goes two levels up from the running program: for /usr/bin/app the result is
// /usr/share/parlora/Models/Whisper. An unreadable link gives an empty path, which
// bundledModelFolder takes as no bundled models.
fs::path TranscriptionService::defaultBundledModelsFolder() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path().parent_path() / "share" / "parlora" / "Models" / "Whisper";
}

fs::path TranscriptionService::defaultModelCacheFolder() {
    return vantor::ModelRepositoryClient::defaultDownloadBase() / "models" / "ziverozez" / "auralex-coreml";
}

fs::path TranscriptionService::modelCacheURL(const std::string& modelName) const {
    return options_.modelCacheFolder.value_or(defaultModelCacheFolder()) / modelName;
}

// Tells only that the folder is there; callers still have to ask isModelFolderComplete before
// using it.
std::optional<fs::path> TranscriptionService::bundledModelFolder(const std::string& modelName) const {
    const fs::path root = options_.bundledModelsFolder.value_or(defaultBundledModelsFolder());
    if (root.empty()) return std::nullopt;
    fs::path folder = root / modelName;
    if (!pathExists(folder)) return std::nullopt;
    return folder;
}

// One missing or empty weight file makes the whole folder incomplete, and so does a folder without
// a single ".mlmodelc" entry. This is a check of presence and size, not of content: a damaged but
// non-empty file passes and shows only when the engine loads it.
bool TranscriptionService::isModelFolderComplete(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return false;
    bool anyModel = false;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".mlmodelc")) continue;
        anyModel = true;
        const auto size = fs::file_size(entry.path() / "weights" / "weight.bin", error);
        // error is tested first because file_size returns the largest possible number on failure,
        // which would pass the size test.
        if (error || size < 1) return false;
    }
    return anyModel;
}

bool TranscriptionService::isModelAvailable(const std::string& modelName) {
    return TranscriptionService(Options{}).isModelAvailableHere(modelName);
}

bool TranscriptionService::isModelBundled(const std::string& modelName) const {
    const auto bundled = bundledModelFolder(modelName);
    return bundled && isModelFolderComplete(*bundled);
}

// Asks for the same two places in the same order as readyModel, so true means that a load would
// find a folder without installing.
bool TranscriptionService::isModelAvailableHere(const std::string& modelName) const {
    if (const auto bundled = bundledModelFolder(modelName); bundled && isModelFolderComplete(*bundled)) return true;
    const fs::path cached = modelCacheURL(modelName);
    return pathExists(cached) && isModelFolderComplete(cached);
}

std::int64_t TranscriptionService::expectedModelBytes(const std::string& modelName) {
    const auto model = enumFromString<AppSettings::WhisperModel>(modelName);
    // A name outside the known models gets a general guess instead of a failure.
    if (!model) return 200'000'000;
    switch (*model) {
    case AppSettings::WhisperModel::tiny: return 75'000'000;
    case AppSettings::WhisperModel::base: return 145'000'000;
    case AppSettings::WhisperModel::small: return 480'000'000;
    case AppSettings::WhisperModel::mediumDe: return 1'500'000'000;
    case AppSettings::WhisperModel::largeV3Turbo: return 1'600'000'000;
    }
    return 200'000'000;
}

// Counts the space taken on disk, not the length of the files, so a file with holes counts only
// for what has been written. A folder that cannot be opened gives 0, and an error on the way gives
// the sum so far.
std::int64_t TranscriptionService::allocatedBytes(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return 0;
    std::int64_t total = 0;
    for (auto it = fs::begin(items); it != fs::end(items); it.increment(error)) {
        if (error) break;
        // lstat measures a link itself and not its target, and st_blocks counts units of 512
        // bytes: 8 blocks are 4096 bytes. An entry that vanished since it was listed is left out.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) total += std::int64_t(info.st_blocks) * 512;
    }
    return total;
}

namespace {

// Verbose at info level, prewarmed and loaded before the engine is handed out; the engine's own stages.
auralex::AuralexConfig engineConfig(bool download) {
    auralex::AuralexConfig config;
    config.verbose = true;
    config.logLevel = vantor::Logging::LogLevel::info;
    config.prewarm = true;
    config.load = true;
    config.download = download;
    config.useBackgroundDownloadSession = false;
    return config;
}

} // namespace

// With downloading off, the engine is told to work from the given folder alone; fetching is the
// business of install.
auralex::AuralexConfig TranscriptionService::folderConfig(const fs::path& folder) {
    auralex::AuralexConfig config = engineConfig(false);
    config.modelFolder = folder.string();
    return config;
}

auralex::AuralexConfig TranscriptionService::downloadConfig(const std::string& modelName) {
    auralex::AuralexConfig config = engineConfig(true);
    config.model = modelName;
    return config;
}

auralex::DecodingOptions TranscriptionService::decodingOptions(const std::optional<std::string>& language) {
    auralex::DecodingOptions options;
    options.task = auralex::DecodingTask::transcribe;
    options.language = language;
    options.temperatureFallbackCount = 5;
    options.usePrefillPrompt = true;
    options.skipSpecialTokens = true;
    // The lines need start and end times: fileSegments copies them, and sorting and the placing of
    // stretches depend on them.
    options.withoutTimestamps = false;
    options.suppressBlank = true;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.noSpeechThreshold = 0.6f;
    return options;
}

// status is captured as a plain pointer and used later on the status thread, so the LoadStatus has
// to outlive the queued calls. Whatever change uses must be captured by value for the same reason.
// Without a status the call does nothing.
void TranscriptionService::onStatus(std::function<void(LoadStatus&)> change) const {
    LoadStatus* status = options_.status;
    if (!status) return;
    // Posted, never waited for: a load runs on a pool thread, and a pool thread that waited for the
    // UI thread could hold the very pool the UI thread is waiting for while it paints.
    statusThread_.call([status, change = std::move(change)] { change(*status); });
}

// The progress function refers to local variables here, so an installer may call it only until its
// own call returns. Both counters begin at -1, so that the very first report, at 0, is logged too.
void TranscriptionService::install(const std::string& modelName, const fs::path& target, std::stop_token stop) const {
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    int loggedTenths = -1;
    std::int64_t loggedHundredMegabytes = -1;
    const auto progress = [&](const InstallProgress& reported) {
        const double fraction = reported.fraction;
        // The log gets every tenth, however fast the install runs: a slow or stuck download shows
        // in it where it stood (the first 60 % are the download, the rest the conversion).
        const int tenths = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 10));
        // A fraction of 0.37 gives 3 and logs "30 %". Only a higher tenth is logged, so a fraction
        // that falls back or repeats adds no line.
        if (tenths > loggedTenths) {
            loggedTenths = tenths;
            platform::Log::parlora("Auralex: installing " + modelName + ": " + std::to_string(tenths * 10) + " %");
        }
        // A checkpoint listed without a size moves no fraction: its bytes show where it stands.
        if (reported.receivedBytes && *reported.receivedBytes / 100'000'000 > loggedHundredMegabytes) {
            // 250,000,000 received bytes give 2, logged as "200 MB". Nothing more is logged before
            // 300,000,000.
            loggedHundredMegabytes = *reported.receivedBytes / 100'000'000;
            platform::Log::parlora("Auralex: installing " + modelName + ": " + std::to_string(loggedHundredMegabytes * 100) +
                                   " MB received of a checkpoint listed without a size");
        }
        const auto now = std::chrono::steady_clock::now();
        // Reports that come too close together are dropped to spare the status thread a flood of
        // calls. The first one and those with a fraction of 1 always pass, so the display does not
        // stop short of the end.
        if (fraction < 1.0 && lastReport && now - *lastReport < options_.progressInterval) return;
        lastReport = now;
        onStatus([modelName, reported](LoadStatus& status) { status.reportProgress(modelName, reported); });
    };
    // turn must stay a named variable: it holds the place at the gate until the installer below
    // has returned or thrown.
    const ModelInstallGate::Turn turn = gate_->enter("Whisper " + modelName, stop);
    if (options_.installer) options_.installer(modelName, target, stop, progress);
    else WhisperModelInstaller(options_.hub).install(modelName, target, stop, progress);
}

// Taken under mutex_ because a starting load or switch replaces these stop sources under the same
// lock. Requesting a stop on the source of a load that has already ended changes nothing, as each
// new load brings its own source.
void TranscriptionService::cancelLoading() {
    std::lock_guard lock(mutex_);
    loadStop_.request_stop();
    switchStop_.request_stop();
}

// Returns a configuration that points to a folder on disk, whichever way the model got there. The
// order matters: leftovers are swept first, since that may put a working cached model back in
// place, then the bundled model wins over the cached one, and installing comes last.
auralex::AuralexConfig TranscriptionService::readyModel(const std::string& modelName, std::stop_token stop) const {
    const std::optional<fs::path> bundled = bundledModelFolder(modelName);
    const fs::path cached = modelCacheURL(modelName);
    sweepInstallLeftovers(cached.parent_path());
    if (bundled && isModelFolderComplete(*bundled)) {
        platform::Log::parlora("Auralex: using bundled model at " + bundled->string());
        return folderConfig(*bundled);
    }
    if (pathExists(cached) && isModelFolderComplete(cached)) {
        platform::Log::parlora("Auralex: using cached model at " + cached.string());
        return folderConfig(cached);
    }
    if (pathExists(cached)) {
        platform::Log::parlora("Auralex: cached model at " + cached.string() + " is incomplete — wiping and installing again");
        // Announced before the wipe and the install, so the screen can tell a repair from a first
        // install.
        onStatus([modelName](LoadStatus& status) { status.beginRepair(modelName); });
        std::error_code ignored;
        fs::remove_all(cached, ignored);
    }
    platform::Log::parlora("Auralex: installing " + modelName + " on first use…");
    install(modelName, cached, stop);
    return folderConfig(cached);
}

// Whatever goes wrong as a std::exception leaves here as a ModelInstallError, after the status,
// the log and the gate have been told. Callers thus have one type to catch, and ensureLoaded can
// hand a recorded failure to the calls that waited behind this one.
std::shared_ptr<SpeechEngine> TranscriptionService::buildEngine(const std::string& modelName, std::stop_token stop) const {
    // Stays empty until readyModel has returned. A failed install therefore never leads to setting
    // a folder aside; only a failure to load what is already there does.
    std::optional<std::string> loadedFolder;
    try {
        const auralex::AuralexConfig config = readyModel(modelName, stop);
        loadedFolder = config.modelFolder;
        std::shared_ptr<SpeechEngine> engine = options_.engineFactory(config);
        // Thrown inside the try on purpose of the flow below: a factory that returns null is
        // handled like one that throws, with the same message, record and setting aside.
        if (!engine) throw TranscriptionError(TranscriptionError::Kind::modelUnavailable);
        gate_->recordSuccess(modelName);
        return engine;
    } catch (const std::exception& error) {
        // The screens and the failed meeting show the German words; the log keeps the cause.
        const auto* install = dynamic_cast<const ModelInstallError*>(&error);
        // An installed model that does not load would fail the same way at every start: it is set
        // aside, and the next attempt installs it afresh. Not for a stop, a lack of memory or a
        // runtime module that cannot be opened, which say nothing about the folder, nor for a
        // shipped model, which is not ours to move.
        const auto* model = dynamic_cast<const platform::MLError*>(&error);
        // The error object decides which failures speak against the folder. A missing runtime
        // would fail with a freshly installed model as well, so replacing gigabytes would gain
        // nothing.
        const bool noRuntime = model && model->kind() == platform::MLError::Kind::runtimeUnavailable;
        if (!install && !noRuntime && loadedFolder && fs::path(*loadedFolder) == modelCacheURL(modelName) &&
            !stop.stop_requested() && !dynamic_cast<const platform::CancellationError*>(&error) &&
            !dynamic_cast<const std::bad_alloc*>(&error))
            WhisperModelInstaller::setAside(*loadedFolder, error.what());
        // An install error brings its own cause; otherwise a lack of memory is told apart, and
        // everything else counts as an unreadable model.
        const SpeechModelProblem::Cause cause =
            install ? SpeechModelProblem::causeOf(install->kind())
            : dynamic_cast<const std::bad_alloc*>(&error) ? SpeechModelProblem::Cause::outOfMemory
                                                          : SpeechModelProblem::Cause::unreadable;
        const SpeechModelProblem problem =
            SpeechModelProblem::make(modelName, cause, modelCacheURL(modelName), error.what());
        const std::string text = problem.text();
        onStatus([modelName, text](LoadStatus& status) { status.finishLoading(modelName, false, text); });
        platform::Log::parlora("Auralex init failed: " + std::string(error.what()), platform::LogLevel::error);
        // Keeps the kind of an install error, because ensureLoaded looks for installedElsewhere to
        // start its watch. Other errors become the general kind failed. The text is the one for
        // the screen, not the technical cause.
        const ModelInstallError failure(install ? install->kind() : ModelInstallError::Kind::failed, text);
        gate_->recordFailure(modelName, failure);
        throw failure;
    }
}

void TranscriptionService::shutDown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        loadStop_.request_stop();
        switchStop_.request_stop();
    }
    // Called after mutex_ has been released: the watch loads through ensureLoaded, which takes
    // mutex_ itself, so waiting for it under the lock could block for good.
    elsewhere_.stop();
}

bool TranscriptionService::waitingForOtherInstall() const { return elsewhere_.watching(); }

// Used when another process is installing the same model. The watch is given four questions and
// actions: whether the model is still the chosen one, whether its folder is complete, whether the
// other install still holds it, and how to load it.
void TranscriptionService::watchElsewhere(const std::string& modelName) {
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
    }
    const fs::path target = modelCacheURL(modelName);
    InstallElsewhereWatch::Probe probe;
    // Reads the setting afresh at each call, so a watch can notice that the user has chosen
    // another model meanwhile.
    probe.wanted = [this, modelName] { return std::string(toString(AppSettings::whisperModel(*options_.defaults))) == modelName; };
    probe.placed = [this, modelName] { return isModelAvailableHere(modelName); };
    probe.heldElsewhere = [this, modelName, target] {
        return WhisperModelInstaller(options_.hub).installingElsewhere(modelName, target);
    };
    // The functions keep this, which is why shutDown stops the watch. The load takes the model
    // chosen at that moment, as any other call of ensureLoaded does.
    probe.load = [this](std::stop_token stop) { ensureLoaded(stop, ModelInstallGate::Attempt::now); };
    elsewhere_.start(std::move(probe));
}

// Returns with the chosen model loaded, or throws. The failure count has to be read before waiting
// for loadMutex_: read afterwards, it would already include the failure of the load waited for,
// and each waiting chunk would start the same failing install again.
void TranscriptionService::ensureLoaded(std::stop_token stop, ModelInstallGate::Attempt attempt) {
    // Live chunks queue here while one of them installs; those that waited through a failure take it.
    const std::uint64_t failuresBefore = gate_->failureCount();
    std::lock_guard loading(loadMutex_);
    platform::UserDefaults& defaults = *options_.defaults;
    // Read under loadMutex_, so a call that waited while switchModel changed the setting sees the
    // new name with the new engine and returns at once.
    const std::string modelName(toString(AppSettings::whisperModel(defaults)));
    // Copies of a stop source share one state, so a request through loadStop_ reaches this load.
    // It is declared before the callback that refers to it and therefore outlives it.
    std::stop_source own;
    {
        std::lock_guard lock(mutex_);
        if (pipeline_ && loadedModelName_ == modelName) return;
        if (shutDown_) throw ModelInstallError(ModelInstallError::Kind::cancelled, "the program is ending");
    }
    // First the failure of a load this call waited behind, then the gate's own refusal, for which
    // attempt is passed on. Both come before beginLoading, so a refused call leaves the status as
    // it is.
    if (auto failure = gate_->failedSince(modelName, failuresBefore)) throw *failure;
    if (auto failure = gate_->refusal(modelName, attempt)) throw *failure;
    {
        std::lock_guard lock(mutex_);
        loadStop_ = own;
    }
    // Either the caller's token or cancelLoading() stops the install.
    std::stop_callback forward(stop, [&own] { own.request_stop(); });
    // The changes are queued in the order they happen.
    onStatus([modelName](LoadStatus& status) { status.beginLoading(modelName); });
    std::shared_ptr<SpeechEngine> engine;
    try {
        engine = buildEngine(modelName, own.get_token());
    } catch (const ModelInstallError& error) {
        // The caller still gets the error now; the watch takes care of loading later, once the
        // other install is done.
        if (error.kind() == ModelInstallError::Kind::installedElsewhere) watchElsewhere(modelName);
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // Engine and name change under one lock, so no reader sees the new engine under the old
        // name. A transcription still running keeps the engine it took.
        pipeline_ = std::move(engine);
        loadedModelName_ = modelName;
    }
    onStatus([modelName](LoadStatus& status) { status.finishLoading(modelName, true, std::nullopt); });
    platform::Log::parlora("Auralex: model " + modelName + " ready");
}

// The setting is written only after the new engine has been built: a switch that fails or is
// stopped leaves the chosen model and the loaded engine as they were. Until the exchange both
// engines can be in memory at once.
void TranscriptionService::switchModel(const std::string& modelName, std::stop_token stop) {
    std::lock_guard switching(switchMutex_);
    std::stop_source own;
    {
        // A second click while the first switch ran finds the model in place.
        const std::string chosen(toString(AppSettings::whisperModel(*options_.defaults)));
        std::lock_guard lock(mutex_);
        if (pipeline_ && loadedModelName_ == modelName && chosen == modelName) return;
        if (shutDown_) throw ModelInstallError(ModelInstallError::Kind::cancelled, "the program is ending");
        // Stored under the same lock as the test of shutDown_: a shutdown either came before and
        // ends the switch above, or finds this source and stops it.
        switchStop_ = own;
    }
    std::stop_callback forward(stop, [&own] { own.request_stop(); });
    onStatus([modelName](LoadStatus& status) { status.beginLoading(modelName); });
    // Built without the load lock: recordings keep loading and using the chosen model meanwhile.
    std::shared_ptr<SpeechEngine> engine = buildEngine(modelName, own.get_token());
    {
        // Under the load lock a concurrent ensureLoaded sees the new choice and the new engine together.
        std::lock_guard loading(loadMutex_);
        // Waiting for loadMutex_ lets a load of the old model finish first; its engine is then
        // replaced here. Changing the setting without that lock could let ensureLoaded read the
        // new name beside the old engine and build the model a second time.
        options_.defaults->set(std::string(AppSettings::Key::whisperModel), modelName);
        std::lock_guard lock(mutex_);
        pipeline_ = std::move(engine);
        loadedModelName_ = modelName;
    }
    onStatus([modelName](LoadStatus& status) { status.finishLoading(modelName, true, std::nullopt); });
    platform::Log::parlora("Auralex: switched to model " + modelName);
}

void TranscriptionService::unloadSpeechModel() {
    // Declared outside the block so that the engine is freed after mutex_ is released, and readers
    // need not wait for that. The memory goes only when the last running transcription has let go
    // of its share.
    std::shared_ptr<SpeechEngine> released;
    {
        std::lock_guard lock(mutex_);
        if (pipeline_) platform::Log::parlora("Auralex: unloading model to free RAM");
        released = std::move(pipeline_);
        pipeline_.reset();
        loadedModelName_.reset();
    }
}

namespace {

// The language a transcription asks the engine for: the given one (empty: the engine decides), or
// the setting.
std::optional<std::string> requestedLanguage(const std::optional<std::string>& language, platform::UserDefaults& defaults) {
    // "en" stays "en", an empty text becomes no language at all, and only an absent value falls
    // back to the setting. An already resolved value must not be passed through again: the absent
    // result of an empty text would turn into the setting.
    if (language) return language->empty() ? std::nullopt : language;
    return AppSettings::transcriptionLanguage(defaults);
}

// Stable, so lines with equal start times keep the order they were added in: the microphone's
// before the system's.
void sortByStart(std::vector<TranscriptSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
}

} // namespace

// Transcribes just the given parts of each track and returns them as chunks with times on the
// track's own clock. Each part is read with some context on both sides, so the chunks of parts
// lying close together can overlap, and the same words may be in both.
TranscriptionService::HeardStretches TranscriptionService::transcribeStretches(const std::vector<TrackStretches>& tracks,
                                                                              const std::optional<std::string>& language,
                                                                              std::stop_token stop,
                                                                              const Progress& progress) {
    const std::optional<std::string> resolved = requestedLanguage(language, *options_.defaults);
    platform::throwIfCancelled(stop);
    ensureLoaded(stop);
    const std::shared_ptr<SpeechEngine> engine = pipeline();
    if (!engine) throw TranscriptionError(TranscriptionError::Kind::modelUnavailable);
    const auralex::DecodingOptions options = decodingOptions(resolved);
    constexpr double rate = 16000;

    std::size_t total = 0, done = 0;
    // Counted beforehand for the progress. With nothing to do total stays 0, but then the division
    // below is never reached.
    for (const TrackStretches& track : tracks) total += track.stretches.size();
    HeardStretches heard;
    heard.language = resolved.value_or("de");
    for (const TrackStretches& track : tracks) {
        if (track.stretches.empty()) continue;
        // The whole track once, however many stretches it lends.
        const std::vector<float> audio = platform::readMono16k(track.file);
        for (const TranscriptCoverage::Stretch& stretch : track.stretches) {
            platform::throwIfCancelled(stop);
            // At 16000 samples a second 2.5 s is sample 40000. In a track of 10 s, 12 s would be
            // 192000 and is held at 160000; a time before the start, as context around an early
            // stretch gives, becomes 0.
            const auto sampleAt = [&](double seconds) {
                return std::size_t(std::clamp(std::llround(seconds * rate), 0LL, (long long)audio.size()));
            };
            const std::size_t first = sampleAt(stretch.start - stretchContextSeconds);
            const std::size_t last = sampleAt(stretch.end + stretchContextSeconds);
            // A stretch wholly behind the end of the file has both limits at the end and gives no
            // chunk, but it still counts as done, so the progress reaches 1.
            if (last > first) {
                const std::vector<float> samples(audio.begin() + std::ptrdiff_t(first), audio.begin() + std::ptrdiff_t(last));
                const std::vector<auralex::TranscriptionResult> results = engine->transcribeSamples(samples, options, stop);
                platform::throwIfCancelled(stop);
                // Without a requested language the last stretch that gave a result decides.
                if (!resolved && !results.empty()) heard.language = results.back().language();
                // Taken from the samples really read, not from the stretch, because context and
                // clamping have moved the limits. A line at 1.5 s in a piece read from 30 s
                // belongs at 31.5 s.
                const double offset = double(first) / rate, end = double(last) / rate;
                HeardChunk chunk{track.source, offset, end, {}};
                for (TranscriptSegment& segment : TranscriptCleaning::fileSegments(results, track.source)) {
                    // Heard within what was read, whatever the engine's times say.
                    segment.startTime = std::clamp(segment.startTime + offset, offset, end);
                    // Uses the start already clamped above, so a line never ends before it begins.
                    // In a piece from 30 s to 40 s, a line heard from 9 s to 12 s becomes 39 s to
                    // 40 s.
                    segment.endTime = std::clamp(segment.endTime + offset, segment.startTime, end);
                    chunk.lines.push_back({std::move(segment), {}});
                }
                // Makes front() the earliest line for the log below; lines with equal starts stay
                // in the engine's order.
                std::stable_sort(chunk.lines.begin(), chunk.lines.end(), [](const HeardLine& a, const HeardLine& b) {
                    return a.segment.startTime < b.segment.startTime;
                });
                // What each stretch gave: a line missing from the stored transcript can then be told
                // from one the model never heard.
                char firstLine[48] = "";
                if (!chunk.lines.empty()) std::snprintf(firstLine, sizeof firstLine, ", the first at %.2f s", chunk.lines.front().segment.startTime);
                platform::Log::parlora("Transcription: " + std::string(toString(track.source)) + " " + stretch.text() + " from the file: "
                                       + std::to_string(chunk.lines.size()) + " lines" + firstLine);
                heard.chunks.push_back(std::move(chunk));
            }
            ++done;
            if (progress) progress(double(done) / double(total));
        }
    }
    return heard;
}

// Either file may be absent. The tracks are transcribed one after the other with the language
// resolved once, so both get the same request even if the setting changes in between.
Transcript TranscriptionService::transcribeRecording(const std::optional<fs::path>& micURL,
                                                     const std::optional<fs::path>& systemURL,
                                                     const std::optional<std::string>& language,
                                                     std::stop_token stop, const Progress& progress) {
    const std::optional<std::string> resolved = requestedLanguage(language, *options_.defaults);
    platform::throwIfCancelled(stop);
    // A processing that is stopped (its meeting's view gone) also stops the download it waits for.
    ensureLoaded(stop);

    // 0, 1 or 2. With no file trackDone is not called, so nothing is divided by 0 and the
    // transcript comes back without segments.
    const double tracks = double(micURL.has_value()) + double(systemURL.has_value());
    double done = 0;
    const auto trackDone = [&] {
        done += 1;
        if (progress) progress(done / tracks);
    };
    Transcript transcript;
    transcript.language = resolved.value_or("de");
    if (micURL) {
        Transcript mic = transcribeFile(*micURL, AudioSource::microphone, resolved, stop);
        transcript.segments = std::move(mic.segments);
        transcript.language = mic.language;
        trackDone();
    }
    if (systemURL) {
        Transcript system = transcribeFile(*systemURL, AudioSource::system, resolved, stop);
        transcript.segments.insert(transcript.segments.end(), std::make_move_iterator(system.segments.begin()),
                                   std::make_move_iterator(system.segments.end()));
        // When the engine chose the language itself, the system track's answer replaces the
        // microphone's; a requested language is left as it was.
        if (!resolved) transcript.language = system.language;
        trackDone();
    }
    // The segments stand track after track until here; sorting weaves them into one conversation.
    sortByStart(transcript.segments);
    return transcript;
}

// Expects a loaded model and a language already resolved; an absent one leaves the choice to the
// engine. It does not load by itself, so an unload after the caller's ensureLoaded ends in
// modelUnavailable.
Transcript TranscriptionService::transcribeFile(const fs::path& url, AudioSource source,
                                                const std::optional<std::string>& language, std::stop_token stop) {
    const std::shared_ptr<SpeechEngine> engine = pipeline();
    if (!engine) throw TranscriptionError(TranscriptionError::Kind::modelUnavailable);
    const std::vector<auralex::TranscriptionResult> results = engine->transcribeFile(url, decodingOptions(language), stop);
    // A stopped engine returns what it had; that is no transcript of the file.
    platform::throwIfCancelled(stop);
    Transcript transcript;
    transcript.language = results.empty() ? language.value_or("de") : results.back().language();
    transcript.segments = TranscriptCleaning::fileSegments(results, source);
    // As for a stretch: a track that gave no line can be told from one that was never transcribed.
    platform::Log::parlora("Transcription: " + std::string(toString(source)) + ", the whole file: "
                           + std::to_string(transcript.segments.size()) + " lines");
    return transcript;
}

} // namespace parlora
