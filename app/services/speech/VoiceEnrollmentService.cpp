/*
 * Takes a countdown recording from the microphone to a stored voice print. startEnrollment hands
 * the recorder its handlers and starts the timer; tick counts down to finishEnrollment;
 * endRecording cuts the stream and lets the pool complete the file; recordingEnded checks the
 * samples and process computes the print. Results from other threads are posted to the UI thread,
 * where state_, kept_ and attempt_ change. A start, a retry and a cancellation each raise
 * attempt_, so a late result with an older number is dropped.
 */
#include "app/services/speech/VoiceEnrollmentService.h"

#include <cerrno>
#include <stdexcept>

#include "app/model/AppPaths.h"
#include "app/model/SpeakerDirectory.h"
#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/speech/DiarizationService.h"
#include "platform/audio/AudioError.h"
#include "toolkit/diarization/AudioValidation.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

const char* const tooShort = "Aufnahme zu kurz. Bitte nochmal mit ~30 Sekunden Sprechen.";
const char* const noVoice = "Keine Stimme erkannt: Die Aufnahme ist zu leise. Bitte nochmal mit ~30 Sekunden Sprechen.";
const char* const noEmbedding = "Embedding konnte nicht extrahiert werden.";

// Why a file or folder cannot be made, as a sentence about `quoted` ("„/…/voice-enrollment.wav“");
// empty for a reason without a sentence of its own.
std::string refusalReason(const std::error_code& cause, const std::string& quoted, bool folder) {
    // Maps the system's code to the portable one, so that the cases below can compare errno
    // values. A code without a generic counterpart keeps another category, where the same number
    // may mean something else.
    const std::error_condition reason = cause.default_error_condition();
    if (reason.category() != std::generic_category()) return {};
    switch (reason.value()) {
    case EISDIR: return quoted + " ist ein Ordner.";
    case EACCES:
    case EPERM: return std::string("Keine Berechtigung, ") + (folder ? "den Ordner " : "die Datei ") + quoted + " anzulegen.";
    case ENOSPC:
    case EDQUOT: return "Kein Platz mehr auf dem Datenträger für " + quoted + ".";
    case EROFS: return "Der Datenträger mit " + quoted + " ist schreibgeschützt.";
    // A file where a folder of the path should be (the folder's own name, or one above it).
    case ENOTDIR:
    case EEXIST: return "Ein Teil des Pfads " + quoted + " ist eine Datei, kein Ordner.";
    case ENOENT: return "Der Ordner für " + quoted + " fehlt.";
    case EIO: return "Der Datenträger mit " + quoted + " meldet einen Lese- oder Schreibfehler.";
    case ENAMETOOLONG: return "Der Pfad " + quoted + " ist zu lang.";
    case ELOOP: return "Der Pfad " + quoted + " führt über zu viele Verknüpfungen.";
    case EFBIG: return quoted + " wäre größer, als der Datenträger es zulässt.";
    case EMFILE:
    case ENFILE: return "Es sind zu viele Dateien geöffnet.";
    case EBUSY:
    case ETXTBSY: return quoted + " ist gerade belegt.";
    // A share whose server went away.
    case ESTALE:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOTCONN: return "Das Netzlaufwerk mit " + quoted + " antwortet nicht.";
    default: return {};
    }
}

} // namespace

// Uses the sentence of refusalReason, else a general one with the system's number. For the file
// /a.wav and EINVAL, 22 on Linux, that is: Die Datei „/a.wav“ lässt sich nicht anlegen
// (Systemfehler 22). A zero code goes straight to the general sentence and leaves the number out.
std::string VoiceEnrollmentService::fileRefusedMessage(const fs::path& path, const std::error_code& cause, bool folder) {
    const std::string quoted = "„" + path.string() + "“";
    std::string reason = cause ? refusalReason(cause, quoted, folder) : std::string();
    // The system's own words are English: its number says enough to whoever looks it up.
    if (reason.empty())
        reason = std::string(folder ? "Der Ordner " : "Die Datei ") + quoted + " lässt sich nicht anlegen"
                 + (cause ? " (Systemfehler " + std::to_string(cause.value()) + ")" : std::string()) + ".";
    return "Die Aufnahme kann nicht gespeichert werden: " + reason;
}

VoiceEnrollmentService::VoiceEnrollmentService(Options options, QObject* parent)
    : QObject(parent), recorder_(std::move(options.recorder)), diarization_(options.diarization),
      directory_(options.directory), workers_(options.workers), url_(std::move(options.recordingURL)),
      ui_(this) {
    // The service does not own these three, and the pool job of process uses the first two without
    // a check of its own, so a missing one has to stop the construction.
    if (!diarization_ || !directory_ || !workers_)
        throw std::invalid_argument(
            "VoiceEnrollmentService: Options.diarization, Options.directory and Options.workers are required");
    if (!recorder_) recorder_ = std::make_unique<MicrophoneRecorder>();
    timer_.setInterval(int(options.tickInterval.count()));
    connect(&timer_, &QTimer::timeout, this, &VoiceEnrollmentService::tick);
}

VoiceEnrollmentService::~VoiceEnrollmentService() {
    // Comes first, so that results still on their way are not delivered to an object being taken
    // apart. With no callback, the job endRecording starts holds only shared pointers and may
    // outlive the service.
    ui_.invalidate();
    timer_.stop();
    // What a disk still holds of the recording is completed on the pool, never here.
    if (recording_) endRecording(nullptr);
}

void VoiceEnrollmentService::Ending::markEnded() {
    // The flag is set under the mutex a waiter holds while it looks, so the wake-up cannot fall
    // between that look and its sleep.
    std::lock_guard lock(mutex);
    ended = true;
    done.notify_all();
}

void VoiceEnrollmentService::Ending::wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return ended; });
}

fs::path VoiceEnrollmentService::recordingURL() {
    return AppPaths::applicationSupportDirectory() / "Parlora" / "voice-enrollment.wav";
}

void VoiceEnrollmentService::startEnrollment() {
    if (state_.kind == State::Kind::recording || state_.kind == State::Kind::processing) return;
    // From here on, posted results of an earlier attempt no longer match. With kept_ emptied as
    // well, an older recording cannot be retried any more.
    ++attempt_;
    kept_.clear();
    setState(State::recording(durationSeconds));
    // A new buffer rather than a cleared one: the pool job of the previous recording may not have
    // emptied the old one yet.
    collected_ = std::make_shared<Collected>();
    auto levelHandler = [post = ui_.poster(), this](float level) { post([this, level] { setLevel(level); }); };
    auto samplesHandler = [collected = collected_](std::span<const float> samples) {
        std::lock_guard lock(collected->mutex);
        collected->samples.insert(collected->samples.end(), samples.begin(), samples.end());
    };
    const fs::path url = url_ ? *url_ : recordingURL();
    // Runs on the recorder's writing thread, which keeps what it hears in memory meanwhile.
    TrackRecorder::FilePreparation prepare = [previous = lastEnding_, folder = url.parent_path()] {
        // The pointer was copied when this lambda was built, so it names the recording before, or
        // is null for the first. Read only now, lastEnding_ could already be this recording's own
        // ending.
        if (previous) previous->wait();
        std::error_code error;
        fs::create_directories(folder, error);
        // The type matters: the failure handler takes a filesystem_error as the folder's refusal
        // and words its message for a folder.
        if (error) throw fs::filesystem_error("cannot make the recording's folder", folder, error);
    };
    const std::uint64_t attempt = attempt_;
    TrackRecorder::FileFailureHandler failed = [post = ui_.poster(), this, attempt, url](const std::exception_ptr& error) {
        std::string message;
        try {
            std::rethrow_exception(error);
        } catch (const fs::filesystem_error& folderError) {
            message = fileRefusedMessage(folderError.path1(), folderError.code(), true);
        } catch (const platform::AudioError& audio) {
            // The file, not the microphone, when the folder was there but took no file.
            message = audio.kind() == platform::AudioError::Kind::writeFailed
                          ? fileRefusedMessage(audio.path().empty() ? url : audio.path(), audio.cause())
                          : std::string("Mikrofon nicht verfügbar: ") + audio.what();
        } catch (const std::exception& other) {
            message = std::string("Mikrofon nicht verfügbar: ") + other.what();
        } catch (...) {
            message = "Mikrofon nicht verfügbar.";
        }
        post([this, attempt, message] { recordingFailed(attempt, message); });
    };
    try {
        // A recorder that declines the hand-over has the preparation run here, before its start;
        // an exception from it ends in the catch below.
        if (!recorder_->setFileCreation(prepare, failed)) prepare();
        recorder_->start(url, levelHandler, samplesHandler);
    } catch (const std::exception& error) {
        setState(State::failed(std::string("Mikrofon nicht verfügbar: ") + error.what()));
        return;
    }
    recording_ = true;
    counter_ = durationSeconds;
    timer_.start();
}

void VoiceEnrollmentService::tick() {
    // From 30, the first tick shows 29 and the 29th shows 1. The 30th reaches 0 and finishes, so
    // at the default interval of 1000 ms the recording lasts 30 s.
    --counter_;
    if (counter_ < 1) {
        timer_.stop();
        finishEnrollment();
    } else {
        setState(State::recording(counter_));
    }
}

void VoiceEnrollmentService::endRecording(std::function<void(std::vector<float>)> ended) {
    // A second call for the same recording ends here, which lets cancelEnrollment and
    // recordingFailed call this without asking whether anything still records.
    if (!recording_) return;
    recording_ = false;
    // The stream stops taking audio now; what it heard before still goes to the file and the handlers.
    std::shared_ptr<TrackRecorder::Remainder> rest = recorder_->cut();
    auto ending = std::make_shared<Ending>();
    if (!rest) {
        recorder_->stop(); // a recorder that cannot part ends as a whole, and a start waits for that
        ending->markEnded();
    }
    lastEnding_ = ending;
    std::function<void()> handBack;
    if (ended)
        handBack = [post = ui_.poster(), collected = collected_, ended = std::move(ended)] {
            std::vector<float> samples;
            {
                std::lock_guard lock(collected->mutex);
                samples.swap(collected->samples);
            }
            post([ended, samples = std::move(samples)]() mutable { ended(std::move(samples)); });
        };
    // The order in the job counts. Completing the rest may still bring samples to the handler, so
    // they are handed back after it; markEnded comes as soon as the file is done, because a new
    // recording may be waiting. Sharing the recorder keeps it alive until then.
    UiThread::start(*workers_, [recorder = recorder_, rest = std::move(rest), ending, handBack = std::move(handBack)] {
        if (rest) rest->complete();
        ending->markEnded();
        if (handBack) handBack();
    });
}

void VoiceEnrollmentService::recordingFailed(std::uint64_t attempt, const std::string& message) {
    // Also while the stop's last writes wait: the folder may refuse the file only once it answers.
    if (attempt != attempt_ || (state_.kind != State::Kind::recording && !saving_)) return;
    timer_.stop();
    endRecording(nullptr);
    setSaving(false);
    // attempt_ stays the same here, yet samples still on their way are dropped, as recordingEnded
    // takes them in the processing state only.
    setState(State::failed(message));
}

void VoiceEnrollmentService::cancelEnrollment() {
    timer_.stop();
    endRecording(nullptr);
    ++attempt_; // a computation still running for this recording is ignored
    kept_.clear();
    setSaving(false);
    setState(State{});
}

void VoiceEnrollmentService::finishEnrollment() {
    timer_.stop();
    const bool wasRecording = recording_;
    // The state has to change before the samples arrive, since recordingEnded ignores them in any
    // other.
    setState(State{State::Kind::processing, 0, {}});
    if (!wasRecording) {
        // Without a recording, the empty samples take the usual way and fail the length check.
        recordingEnded(attempt_, {});
        return;
    }
    setSaving(true);
    endRecording([this, attempt = attempt_](std::vector<float> samples) { recordingEnded(attempt, std::move(samples)); });
}

void VoiceEnrollmentService::recordingEnded(std::uint64_t attempt, std::vector<float> samples) {
    // A cancellation changes attempt_ and a refused file changes the state; either one drops the
    // samples here.
    if (attempt != attempt_ || state_.kind != State::Kind::processing) return;
    setSaving(false);
    // At 16 kHz, a finish after 8 s brings 128000 samples and is refused; exactly 160000 pass.
    if (samples.size() < minimumSamples) {
        setState(State::failed(tooShort));
        return;
    }
    // Silence or a dead microphone would become a voice print every speaker matches.
    if (!sonexa::AudioValidation::validateAudio(samples).isValid) {
        setState(State::failed(noVoice));
        return;
    }
    process(std::move(samples));
}

void VoiceEnrollmentService::retryProcessing() {
    if (!canRetryProcessing()) return;
    ++attempt_;
    setState(State{State::Kind::processing, 0, {}});
    // Passed as a copy, so process can assign kept_ anew and a further model failure can be
    // retried again.
    process(kept_);
}

void VoiceEnrollmentService::process(std::vector<float> samples) {
    // Kept until the models have had their say: a download that failed must not cost the user
    // another 30 s of reading aloud.
    kept_ = samples;
    // Copied so that the job reads no member on the pool; it carries `this` only into the posted
    // lambda, which runs on the UI thread.
    DiarizationService* diarization = diarization_;
    SpeakerDirectory* directory = directory_;
    UiThread::start(*workers_, [this, post = ui_.poster(), diarization, directory, attempt = attempt_,
                                samples = std::move(samples)] {
        State outcome;
        bool modelFailed = false;
        try {
            diarization->loadModels();
            const std::optional<std::vector<float>> embedding = diarization->extractEmbedding(samples);
            // A missing or unusable print does not set modelFailed: the same samples are not
            // offered for a retry, and the user has to record again.
            if (!embedding || !sonexa::AudioValidation::validateEmbedding(*embedding)) {
                outcome = State::failed(noEmbedding);
            } else if (!directory->setEnrolledSelf(ownVoiceName, *embedding)) {
                // An enrollment that is not on disk would be gone at the next start.
                outcome = State::failed("Die Stimme konnte nicht gespeichert werden.");
            } else {
                outcome = State{State::Kind::finished, 0, {}};
            }
        } catch (const std::exception& error) {
            outcome = State::failed(std::string("Modell-Fehler: ") + error.what());
            // Leaves kept_ filled in the posted step below, which is what canRetryProcessing looks
            // for.
            modelFailed = true;
        }
        post([this, attempt, outcome, modelFailed] {
            if (attempt != attempt_ || state_.kind != State::Kind::processing) return;
            // Cleared before the state changes, so a slot on stateChanged that asks
            // canRetryProcessing gets the settled answer.
            if (!modelFailed) kept_.clear();
            setState(outcome);
        });
    }, UiThread::Priority::poolsOwn);
}

void VoiceEnrollmentService::setState(State state) {
    // The comparison covers seconds and message too, so each step of the countdown is announced,
    // while setting an equal state again is not.
    if (state_ == state) return;
    state_ = std::move(state);
    emit stateChanged();
}

void VoiceEnrollmentService::setSaving(bool saving) {
    if (saving_ == saving) return;
    saving_ = saving;
    emit savingRecordingChanged();
}

void VoiceEnrollmentService::setLevel(float level) {
    if (level_ == level) return;
    level_ = level;
    emit levelChanged();
}

} // namespace parlora
