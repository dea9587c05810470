/*
 * Keeps the displayed state of three engines: speech recognition, diarization and the language
 * model. Monitoring first warms all three up, then polls them repeatedly, with the slow calls on
 * worker threads and the results applied in callbacks that change the members and emit the
 * signals. Signals from the load and install status update progress between polls. Since answers
 * can arrive late, a generation number ends outdated poll loops, and a check number together with
 * a target decides whether a language result may still be shown.
 */
#include "app/shell/SystemStatus.h"

#include <exception>
#include <memory>

#include <QTimer>

#include "app/services/llm/AzureOpenAIClient.h"
#include "app/model/AppSettings.h"
#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/LoadStatus.h"
#include "app/shell/AppServices.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// Needs a non-null pointer, as rethrowing a null one is undefined; the callers pass the exception
// they are just handling.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

const char* SystemStatus::toString(State state) {
    switch (state) {
    case State::ok: return "ok";
    case State::busy: return "busy";
    case State::standby: return "standby";
    case State::off: return "off";
    }
    return "off";
}

SystemStatus::SystemStatus(AppServices& services, QObject* parent) : SystemStatus(services, Options{}, parent) {}

SystemStatus::SystemStatus(AppServices& services, Options options, QObject* parent)
    : QObject(parent), services_(services), options_(options) {
    // An install's progress and its failure reach the bubble as they happen, not only with the next poll.
    connect(&services_.diarizerModelStatus(), &DiarizerModelStatus::changed, this, [this] {
        const DiarizerModelStatus& models = services_.diarizerModelStatus();
        if (models.installing()) {
            // Compared before the new progress is stored. setDiarizer emits by itself when the
            // state changes, so the branch below signals only a new figure and listeners get one
            // signal per change.
            const bool changed = diarizerProgress_ != models.progress() || diarizer_ != State::busy;
            diarizerProgress_ = models.progress();
            if (diarizer_ != State::busy) setDiarizer(State::busy);
            else if (changed) emit diarizerChanged();
        } else if (diarizerWarmUps_ == 0) {
            // Reached only when no warm-up is running; otherwise the warm-up settles the state
            // itself when its load ends.
            settleDiarizer(services_.diarization().manager() != nullptr);
        }
    });
    // Likewise the speech model's download: during the first warm-up no poll runs yet, and the bubble
    // would say "lädt…" without a figure to the end of the install.
    const LoadStatus& load = services_.loadStatus();
    connect(&load, &LoadStatus::loadingModelChanged, this, [this] { followSpeechLoad(); });
    connect(&load, &LoadStatus::progressChanged, this, [this] { followSpeechLoad(); });
}

// Callbacks handed to ui_ capture `this`, so none may run once the object is gone; this happens
// before any member is destroyed.
SystemStatus::~SystemStatus() { ui_.invalidate(); }

// `work` runs on the pool and must not touch this object's members, so callers capture service
// pointers and copies of settings. `then` receives the result and may change the state.
template <typename Result>
void SystemStatus::offThread(std::function<Result()> work, std::function<void(Result)> then) {
    // The warm-ups start the language-model server, which would inherit a lowered priority. Each
    // work catches what it expects to fail; anything else is a fault and is not swallowed here.
    ui_.run<Result>(services_.workers(), std::move(work),
                    [then = std::move(then)](Outcome<Result> outcome) {
                        if (outcome.error) std::rethrow_exception(outcome.error);
                        then(std::move(*outcome.value));
                    },
                    UiThread::Priority::poolsOwn);
}

QString SystemStatus::backendText() const {
    // Qualified because the member toString(State) hides the namespace's function inside this
    // class.
    const std::string_view name = parlora::toString(backend_);
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// Reads the settings afresh and fills only what the chosen back end uses. An empty host thus means
// the local server, and editing the remote address while the local server is chosen does not make
// a running check's target differ.
SystemStatus::Target SystemStatus::languageTarget() const {
    Target target;
    target.backend = LLMSettings::backend(services_.defaults());
    if (target.backend == LLMBackend::remoteOllama) target.host = LLMSettings::remoteOllamaURL(services_.defaults());
    if (target.backend == LLMBackend::azureOpenAI)
        target.azureConfigured = AzureOpenAIClient(services_.defaults()).chatURL().has_value();
    return target;
}

// The target is tested first, so a result for a back end or host no longer chosen never advances
// languagePublished_. After that the check numbers decide: with 5 published, a late result of
// check 4 is older and dropped, while 5 or 6 is published.
SystemStatus::Verdict SystemStatus::judgeLanguageResult(std::uint64_t check, const Target& target) {
    if (!(target == languageTarget())) return Verdict::otherTarget;
    if (check < languagePublished_) return Verdict::older;
    languagePublished_ = check;
    return Verdict::publish;
}

void SystemStatus::showChosenBackEnd() {
    const Target target = languageTarget();
    // Only a changed back end is handled here; a new host for the same one shows with a later
    // check. This also ends the recursion through refreshStatus, because setOllama below has
    // stored the new back end by then.
    if (target.backend == backend_) return;
    if (target.backend == LLMBackend::azureOpenAI) {
        // Publishing a fresh number at once makes results of checks begun earlier count as older.
        languagePublished_ = beginLanguageCheck();
        setOllama(target.azureConfigured ? State::ok : State::off, 0, {}, target.backend);
        return;
    }
    setOllama(State::busy, 0, {}, target.backend);
    refreshStatus();
}

std::string SystemStatus::configuredModel() const {
    const auto model = services_.defaults().string("ollamaModel");
    return model ? *model : "llama3.2:3b";
}

void SystemStatus::startMonitoring() {
    // Each start and stop takes a new number, and callbacks compare the one they captured. If a
    // start makes it 1, a stop 2 and another start 3, the first warm-up's callback finds 3 and
    // starts no second loop. The warm-up work itself is not cancelled.
    const std::uint64_t generation = ++generation_;
    monitoring_ = true;
    warmUpEngines([this, generation] {
        if (generation == generation_) pollLoop(generation);
    });
}

void SystemStatus::stopMonitoring() {
    ++generation_;
    monitoring_ = false;
}

void SystemStatus::pollLoop(std::uint64_t generation) {
    // Checked before each poll: a stopped or restarted monitoring polls no more.
    if (generation != generation_) return;
    // The timer is set only when the poll has finished, so polls of one loop never overlap and the
    // interval counts from the end of each. The generation is compared again because monitoring
    // may have stopped meanwhile.
    refreshStatus([this, generation] {
        if (generation != generation_) return;
        QTimer::singleShot(options_.pollInterval, this, [this, generation] { pollLoop(generation); });
    });
}

void SystemStatus::warmUpEngines(std::function<void()> done) {
    // Must equal the number of engines warmed below. The copies of `one` share this count, and
    // each engine has to call its copy exactly once, on failure too, or `done` never runs and
    // polling never begins.
    auto remaining = std::make_shared<int>(3);
    auto one = [remaining, done = std::move(done)] {
        if (--*remaining == 0 && done) done();
    };
    if (chosenSpeechModelEndedUnloaded()) {
        // The user cancelled this model's download (or it failed) in this run: opening a screen is
        // no reason to fetch it again unasked. The bubble says why; a tap on it tries again.
        settleWhisper(services_.transcription().pipeline() != nullptr);
        // A skipped engine still counts as one of the three.
        ui_.post(one);
    } else {
        warmTranscription(one);
    }
    warmDiarization(one);
    warmLanguage(one);
}

void SystemStatus::warmTranscription(std::function<void()> done) {
    setWhisper(State::busy);
    // A load that runs already (a download from the settings, another screen's warm-up) is shown by
    // the polls; waiting for it here would only hold a worker that the meetings' processing needs.
    if (services_.loadStatus().loadingModel()) {
        // Reports the warm-up as done although the load goes on; the state stays busy until a poll
        // finds the load ended.
        if (done) ui_.post(std::move(done));
        return;
    }
    TranscriptionService* speech = &services_.transcription();
    offThread<bool>(
        [speech] {
            try {
                speech->ensureLoaded();
            } catch (...) {
                platform::Log::parlora("Whisper warm failed: " + describe(std::current_exception()), platform::LogLevel::error);
            }
            // The pipeline's presence decides, not the success of ensureLoaded: if a load fails
            // while a pipeline is still there, the engine counts as loaded.
            return speech->pipeline() != nullptr;
        },
        [this, done = std::move(done)](bool loaded) {
            // The load's failure reached the status before this (both queued to this thread in order).
            settleWhisper(loaded);
            if (done) done();
        });
}

void SystemStatus::warmDiarization(std::function<void()> done) {
    // A count, not a flag, because warm-ups can overlap: while one is left, neither a poll that
    // finds nothing loaded nor an install signal may end the busy state.
    ++diarizerWarmUps_;
    setDiarizer(State::busy);
    DiarizationService* diarization = &services_.diarization();
    offThread<bool>(
        [diarization] {
            try {
                diarization->loadModels();
            } catch (...) {
                platform::Log::parlora("Diarizer warm failed: " + describe(std::current_exception()), platform::LogLevel::error);
            }
            return diarization->manager() != nullptr;
        },
        [this, done = std::move(done)](bool loaded) {
            // The install's failure reached the status before this (both queued to this thread in order).
            --diarizerWarmUps_;
            settleDiarizer(loaded);
            if (done) done();
        });
}

void SystemStatus::warmLanguage(std::function<void()> done) {
    const Target target = languageTarget();
    // Numbered when the check begins, not when it answers, so a slow warm-up cannot overwrite the
    // result of a poll started after it.
    const std::uint64_t check = beginLanguageCheck();
    if (target.backend == LLMBackend::azureOpenAI) {
        // Nothing to start or preload: a deployment is ready when its settings are complete.
        languagePublished_ = check;
        setOllama(target.azureConfigured ? State::ok : State::off, 0, {}, target.backend);
        if (done) ui_.post(std::move(done));
        return;
    }
    // The last model count and tag stay in place while busy, so only the state changes for an
    // unchanged back end.
    setOllama(State::busy, ollamaModelsLoaded_, ollamaActiveTag_, target.backend);
    OllamaService* ollama = &services_.ollama();
    QThreadPool* workers = &services_.workers();
    const std::string model = configuredModel();
    const std::optional<std::string> host = target.host;
    offThread<bool>(
        [ollama, workers, model, host] {
            bool up = ollama->isServerReachable(host);
            // Only the local server is ours to start; a remote one is asked, never installed or run here.
            if (!up && !host) {
                try {
                    ollama->ensureServerRunning();
                    up = true;
                } catch (...) {
                    platform::Log::parlora("Ollama warm failed: " + describe(std::current_exception()), platform::LogLevel::error);
                }
            }
            // Preloading is a pool task of its own: the server's state is returned without waiting
            // for the model, and the preload's outcome does not affect it.
            if (up)
                UiThread::start(*workers, [ollama, model, host] { ollama->warmUpModel(model, host); },
                                UiThread::Priority::poolsOwn);
            return up;
        },
        [this, done = std::move(done), target, check](bool up) {
            // An older verdict changes nothing, since a newer result is already shown. `done` runs
            // for every verdict, as warmUpEngines counts on it.
            const Verdict verdict = judgeLanguageResult(check, target);
            if (verdict == Verdict::publish)
                setOllama(up ? State::ok : State::off, ollamaModelsLoaded_, ollamaActiveTag_, target.backend);
            else if (verdict == Verdict::otherTarget)
                showChosenBackEnd();
            if (done) done();
        });
}

void SystemStatus::refreshStatus(std::function<void()> done) {
    TranscriptionService* speech = &services_.transcription();
    DiarizationService* diarization = &services_.diarization();
    OllamaService* ollama = &services_.ollama();
    // Target and check number are taken before the work starts, so the callback can tell whether
    // the settings changed or a newer check was published meanwhile.
    const Target target = languageTarget();
    const std::uint64_t check = beginLanguageCheck();
    offThread<Poll>(
        [speech, diarization, ollama, target] {
            Poll poll;
            poll.backend = target.backend;
            poll.speechModelLoaded = speech->pipeline() != nullptr;
            poll.diarizerLoaded = diarization->manager() != nullptr;
            if (target.backend == LLMBackend::azureOpenAI) {
                // No request is made for this back end; complete settings count as reachable.
                poll.serverReachable = target.azureConfigured;
            } else {
                poll.serverReachable = ollama->isServerReachable(target.host);
                if (poll.serverReachable) poll.loadedModels = ollama->loadedModels(target.host);
            }
            return poll;
        },
        [this, done = std::move(done), target, check](Poll poll) {
            const Verdict verdict = judgeLanguageResult(check, target);
            // Marks only the language part as outdated; the speech and diarizer findings of the
            // same poll are still applied.
            poll.languageSuperseded = verdict != Verdict::publish;
            applyStatus(poll);
            if (verdict == Verdict::otherTarget) showChosenBackEnd();
            if (done) done();
        });
}

// Copies the load's model, progress and byte count and returns whether a load is running. When it
// has ended the state is left as it was, and the caller or the warm-up settles it.
bool SystemStatus::followSpeechLoad() {
    const LoadStatus& load = services_.loadStatus();
    // Compared before the copies are overwritten; a change of state signals through setWhisper, so
    // details are signalled separately only when it does not.
    const bool whisperDetails = whisperLoadingModel_ != load.loadingModel() || whisperProgress_ != load.progress() ||
                                whisperReceivedBytes_ != load.receivedBytes();
    whisperLoadingModel_ = load.loadingModel();
    whisperProgress_ = load.progress();
    whisperReceivedBytes_ = load.receivedBytes();
    if (whisperLoadingModel_ && whisper_ != State::busy) setWhisper(State::busy);
    else if (whisperDetails) emit whisperChanged();
    return whisperLoadingModel_.has_value();
}

bool SystemStatus::chosenSpeechModelEndedUnloaded() const {
    const LoadStatus& load = services_.loadStatus();
    const std::string chosen(parlora::toString(AppSettings::whisperModel(services_.defaults())));
    // A failure of another model does not count: choosing a different model after a failed
    // download lets the next warm-up load it.
    return !load.loadingModel() && load.lastError() && load.lastFailedModel() == chosen;
}

void SystemStatus::applyStatus(const Poll& poll) {
    ++pollCount_;
    // While a load runs, a missing pipeline is expected and must not turn busy into standby.
    if (!followSpeechLoad()) settleWhisper(poll.speechModelLoaded);

    // A diarizer warm-up still running keeps its busy state until it has loaded.
    if (diarizerWarmUps_ == 0 || poll.diarizerLoaded) settleDiarizer(poll.diarizerLoaded);

    if (poll.languageSuperseded) return;
    if (poll.serverReachable) {
        // With nothing loaded, the count is 0 and the tag names the configured model; otherwise
        // the first loaded one is shown.
        const std::string active = poll.loadedModels.empty() ? configuredModel() : poll.loadedModels.front();
        setOllama(State::ok, int(poll.loadedModels.size()), active, poll.backend);
    } else {
        setOllama(State::off, 0, {}, poll.backend);
    }
}

void SystemStatus::setWhisper(State state) {
    if (state == whisper_) return;
    whisper_ = state;
    if (state != State::off) whisperError_.clear();
    emit whisperChanged();
}

// Sets the resting state once no load is expected: ok when loaded, off with the error when the
// chosen model failed, standby when it is simply not loaded.
void SystemStatus::settleWhisper(bool loaded) {
    const LoadStatus& load = services_.loadStatus();
    const std::string chosen(parlora::toString(AppSettings::whisperModel(services_.defaults())));
    const bool failed = !loaded && load.lastError() && load.lastFailedModel() == chosen;
    const State state = loaded ? State::ok : failed ? State::off : State::standby;
    std::string error = failed ? *load.lastError() : std::string();
    // The error is compared too, so a second failure with another message is signalled although
    // the state stays off.
    if (state == whisper_ && error == whisperError_) return;
    whisper_ = state;
    whisperError_ = std::move(error);
    emit whisperChanged();
}

void SystemStatus::setDiarizer(State state) {
    if (state == diarizer_) return;
    diarizer_ = state;
    if (state != State::off) diarizerError_.clear();
    // The figure belongs to a running install, so leaving busy resets it and the next install does
    // not begin with the old value.
    if (state != State::busy) diarizerProgress_ = 0;
    emit diarizerChanged();
}

void SystemStatus::settleDiarizer(bool loaded) {
    const DiarizerModelStatus& models = services_.diarizerModelStatus();
    // An install under way outranks "not loaded": without this, a poll would show standby or an
    // earlier problem in the middle of a download.
    if (!loaded && models.installing()) {
        diarizerProgress_ = models.progress();
        setDiarizer(State::busy);
        return;
    }
    const State state = loaded ? State::ok : models.problem() ? State::off : State::standby;
    // The dereference is valid because off is chosen only when a problem exists; a loaded diarizer
    // is ok even if one is still recorded.
    std::string error = state == State::off ? *models.problem() : std::string();
    if (state == diarizer_ && error == diarizerError_) return;
    diarizer_ = state;
    diarizerError_ = std::move(error);
    diarizerProgress_ = 0;
    emit diarizerChanged();
}

std::string SystemStatus::ollamaError() const {
    // The address fault concerns the local server only, so it is reported just when that one is
    // chosen and off.
    if (ollama_ != State::off || backend_ != LLMBackend::localOllama) return {};
    const auto& fault = services_.ollama().options().addressFault;
    return fault ? std::string(fault->what()) : std::string();
}

void SystemStatus::setOllama(State state, int modelsLoaded, std::string activeTag, LLMBackend backend) {
    // All four values are compared, so a poll that finds nothing new emits nothing. They are all
    // stored before the signal, so a listener never reads a new state beside an old back end or
    // tag.
    if (state == ollama_ && modelsLoaded == ollamaModelsLoaded_ && activeTag == ollamaActiveTag_ && backend == backend_)
        return;
    ollama_ = state;
    backend_ = backend;
    ollamaModelsLoaded_ = modelsLoaded;
    ollamaActiveTag_ = std::move(activeTag);
    emit ollamaChanged();
}

} // namespace parlora
