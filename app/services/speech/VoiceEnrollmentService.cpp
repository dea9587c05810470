#include "app/services/speech/VoiceEnrollmentService.h"

#include <stdexcept>

#include "app/model/AppPaths.h"
#include "app/model/SpeakerDirectory.h"
#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/speech/DiarizationService.h"
#include "toolkit/diarization/AudioValidation.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

const char* const tooShort = "Aufnahme zu kurz. Bitte nochmal mit ~30 Sekunden Sprechen.";
const char* const noVoice = "Keine Stimme erkannt: Die Aufnahme ist zu leise. Bitte nochmal mit ~30 Sekunden Sprechen.";
const char* const noEmbedding = "Embedding konnte nicht extrahiert werden.";

} // namespace

VoiceEnrollmentService::VoiceEnrollmentService(Options options, QObject* parent)
    : QObject(parent), recorder_(std::move(options.recorder)), diarization_(options.diarization),
      directory_(options.directory), workers_(options.workers), url_(std::move(options.recordingURL)),
      ui_(this) {
    if (!diarization_ || !directory_ || !workers_)
        throw std::invalid_argument(
            "VoiceEnrollmentService: Options.diarization, Options.directory and Options.workers are required");
    if (!recorder_) recorder_ = std::make_unique<MicrophoneRecorder>();
    timer_.setInterval(int(options.tickInterval.count()));
    connect(&timer_, &QTimer::timeout, this, &VoiceEnrollmentService::tick);
}

VoiceEnrollmentService::~VoiceEnrollmentService() {
    ui_.invalidate();
    timer_.stop();
    stopRecorder();
}

fs::path VoiceEnrollmentService::recordingURL() {
    const fs::path folder = AppPaths::applicationSupportDirectory() / "Parlora";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder / "voice-enrollment.wav";
}

void VoiceEnrollmentService::startEnrollment() {
    if (state_.kind == State::Kind::recording || state_.kind == State::Kind::processing) return;
    ++attempt_;
    kept_.clear();
    setState(State::recording(durationSeconds));
    {
        std::lock_guard lock(collected_->mutex);
        collected_->samples.clear();
    }
    auto levelHandler = [post = ui_.poster(), this](float level) { post([this, level] { setLevel(level); }); };
    auto samplesHandler = [collected = collected_](std::span<const float> samples) {
        std::lock_guard lock(collected->mutex);
        collected->samples.insert(collected->samples.end(), samples.begin(), samples.end());
    };
    try {
        recorder_->start(url_ ? *url_ : recordingURL(), levelHandler, samplesHandler);
    } catch (const std::exception& error) {
        setState(State::failed(std::string("Mikrofon nicht verfügbar: ") + error.what()));
        return;
    }
    recording_ = true;
    counter_ = durationSeconds;
    timer_.start();
}

void VoiceEnrollmentService::tick() {
    --counter_;
    if (counter_ < 1) {
        timer_.stop();
        finishEnrollment();
    } else {
        setState(State::recording(counter_));
    }
}

void VoiceEnrollmentService::stopRecorder() {
    if (!recording_) return;
    recording_ = false;
    recorder_->stop(); // every captured buffer has reached the handlers when this returns
}

void VoiceEnrollmentService::cancelEnrollment() {
    timer_.stop();
    stopRecorder();
    ++attempt_; // a computation still running for this recording is ignored
    kept_.clear();
    setState(State{});
    std::lock_guard lock(collected_->mutex);
    collected_->samples.clear();
}

void VoiceEnrollmentService::finishEnrollment() {
    timer_.stop();
    stopRecorder();
    setState(State{State::Kind::processing, 0, {}});
    std::vector<float> samples;
    {
        std::lock_guard lock(collected_->mutex);
        samples.swap(collected_->samples);
    }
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
    process(kept_);
}

void VoiceEnrollmentService::process(std::vector<float> samples) {
    // Kept until the models have had their say: a download that failed must not cost the user
    // another 30 s of reading aloud.
    kept_ = samples;
    DiarizationService* diarization = diarization_;
    SpeakerDirectory* directory = directory_;
    UiThread::start(*workers_, [this, post = ui_.poster(), diarization, directory, attempt = attempt_,
                                samples = std::move(samples)] {
        State outcome;
        bool modelFailed = false;
        try {
            diarization->loadModels();
            const std::optional<std::vector<float>> embedding = diarization->extractEmbedding(samples);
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
            modelFailed = true;
        }
        post([this, attempt, outcome, modelFailed] {
            if (attempt != attempt_ || state_.kind != State::Kind::processing) return;
            if (!modelFailed) kept_.clear();
            setState(outcome);
        });
    }, UiThread::Priority::poolsOwn);
}

void VoiceEnrollmentService::setState(State state) {
    if (state_ == state) return;
    state_ = std::move(state);
    emit stateChanged();
}

void VoiceEnrollmentService::setLevel(float level) {
    if (level_ == level) return;
    level_ = level;
    emit levelChanged();
}

} // namespace parlora
