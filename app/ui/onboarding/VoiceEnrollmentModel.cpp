/*
 * Turns the enrollment service's state into the texts and the one button action that QML shows,
 * and turns timed presses back into calls on that service. The service is built at the first
 * recording and its signals are relayed from then on. Each stateChanged() also runs
 * followAction(), which notes when the offered action last changed. A press goes through
 * pressAction() and then releaseAction(), which compares the press time with that moment before it
 * acts.
 */
#include "app/ui/onboarding/VoiceEnrollmentModel.h"

#include <filesystem>

#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/VoiceEnrollmentService.h"
#include "app/shell/AppServices.h"
#include "app/shell/RecordingRegistry.h"
#include "app/ui/kit/Format.h"

namespace parlora::ui {

VoiceEnrollmentModel::VoiceEnrollmentModel(QObject* parent) : QObject(parent)
{
    // The processing text and the action both derive from the state, so these two connections
    // refresh them whether the service or setServices() emitted the signal.
    connect(this, &VoiceEnrollmentModel::stateChanged, this, &VoiceEnrollmentModel::processingTextChanged);
    connect(this, &VoiceEnrollmentModel::stateChanged, this, &VoiceEnrollmentModel::followAction);
}

VoiceEnrollmentModel::~VoiceEnrollmentModel()
{
    cancel();
}

void VoiceEnrollmentModel::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    // The order matters: cancel() needs the old service to stop a running recording, and the
    // disconnect below needs the old services_ to reach the status object it was following.
    cancel();
    service_.reset();
    if (services_)
        disconnect(&services_->services().diarizerModelStatus(), nullptr, this, nullptr);
    services_ = services;
    if (services_)
        connect(&services_->services().diarizerModelStatus(), &DiarizerModelStatus::changed, this,
                &VoiceEnrollmentModel::processingTextChanged);
    emit servicesChanged();
    // With the service gone the state reads "idle", so the sheet has to read it again, and
    // followAction() goes back to offering "start".
    emit stateChanged();
}

QString VoiceEnrollmentModel::state() const
{
    using Kind = VoiceEnrollmentService::StateKind;
    switch (service_ ? service_->stateKind() : Kind::idle) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::recording: return QStringLiteral("recording");
    case Kind::processing: return QStringLiteral("processing");
    case Kind::finished: return QStringLiteral("finished");
    case Kind::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("idle");
}

int VoiceEnrollmentModel::secondsRemaining() const
{
    return service_ ? service_->secondsRemaining() : 0;
}

QString VoiceEnrollmentModel::message() const
{
    return service_ ? service_->message() : QString();
}

double VoiceEnrollmentModel::level() const
{
    return service_ ? service_->level() : 0.0;
}

bool VoiceEnrollmentModel::keepsRecording() const
{
    return service_ && service_->canRetryProcessing();
}

QString VoiceEnrollmentModel::failedRetryNote(int retries)
{
    return QStringLiteral("Erneut versucht (%1×) — ohne Erfolg.").arg(retries);
}

QString VoiceEnrollmentModel::savingText()
{
    return QStringLiteral("Aufnahme wird gespeichert …");
}

QString VoiceEnrollmentModel::processingText(bool installing, double progress, std::optional<std::int64_t> receivedBytes)
{
    if (!installing)
        return QStringLiteral("Stimme wird analysiert …");
    const QString step = QStringLiteral("Sprecher-Modell wird geladen und umgewandelt … ");
    // A byte count takes precedence over the fraction. Without one, a progress of 0.426 gives 42.6
    // and is shown as 43 %.
    if (receivedBytes)
        return step + Format::downloadRunning(*receivedBytes);
    return step + QStringLiteral("%1 %").arg(qRound(progress * 100));
}

QString VoiceEnrollmentModel::processingText() const
{
    // Saving comes first, so a models' install running at the same time is not mentioned until the
    // recording is stored.
    if (service_ && service_->savingRecording())
        return savingText();
    return processingText(speakerModelsInstalling(), speakerModelsProgress(),
                          services_ ? services_->services().diarizerModelStatus().receivedBytes() : std::nullopt);
}

bool VoiceEnrollmentModel::speakerModelsInstalling() const
{
    return services_ && services_->services().diarizerModelStatus().installing();
}

double VoiceEnrollmentModel::speakerModelsProgress() const
{
    return services_ ? services_->services().diarizerModelStatus().progress() : 0.0;
}

QString VoiceEnrollmentModel::retryNote() const
{
    // The first failure after start() has a count of 0 and shows no note; a failure after two
    // retries shows 2×. While a retry is still recording or processing, the note is empty.
    return retries_ > 0 && state() == QLatin1String("failed") ? failedRetryNote(retries_) : QString();
}

void VoiceEnrollmentModel::retry()
{
    // A retry that records anew counts as well: a file that cannot be made refuses it at once, and
    // only the count shows that it ran.
    ++retries_;
    // False also when there is no service yet, so service_ is never null in the first branch, and
    // record() builds one in the other.
    if (keepsRecording())
        service_->retryProcessing();
    else
        record();
}

QString VoiceEnrollmentModel::readingText()
{
    return QStringLiteral(
        "Falsches Üben von Xylophonmusik quält jeden größeren Zwerg. Im Süden gibt's heute viel Sonnenschein, im "
        "Norden Wolken und Regen. Bitte sprich diesen Text in deinem normalen Tempo — ungefähr eine halbe Minute "
        "lang. Erzähle was über deinen Tag. Was hast du heute Morgen gemacht? Was steht heute noch an? Sprich locker, "
        "ohne zu überlegen.");
}

void VoiceEnrollmentModel::start()
{
    // Only start() resets the count. retry() calls record() directly, so its count carries on.
    retries_ = 0;
    record();
}

void VoiceEnrollmentModel::record()
{
    if (!services_)
        return;
    if (!service_) {
        // The options hold plain pointers into these services. That is why setServices() drops the
        // enrollment service instead of keeping it for the next ones.
        AppServices& root = services_->services();
        VoiceEnrollmentService::Options options;
        options.recorder = root.makeEnrollmentRecorder();
        options.diarization = &root.diarization();
        options.directory = &root.speakerDirectory();
        options.workers = &root.workers();
        // The recording makes its folder itself, off this thread: the data folder may not answer.
        options.recordingURL = root.applicationSupport() / "Parlora" / "voice-enrollment.wav";
        // Read only when the service is built: a later change of tickIntervalMs_ has no effect
        // until setServices() has dropped this service and a new one is made.
        options.tickInterval = std::chrono::milliseconds(tickIntervalMs_);
        service_ = std::make_unique<VoiceEnrollmentService>(std::move(options));
        // Relayed signal to signal, so each change in the service also passes through the
        // constructor's connections.
        connect(service_.get(), &VoiceEnrollmentService::stateChanged, this, &VoiceEnrollmentModel::stateChanged);
        connect(service_.get(), &VoiceEnrollmentService::levelChanged, this, &VoiceEnrollmentModel::levelChanged);
        connect(service_.get(), &VoiceEnrollmentService::savingRecordingChanged, this,
                &VoiceEnrollmentModel::processingTextChanged);
    }
    service_->startEnrollment();
}

void VoiceEnrollmentModel::cancel()
{
    // In any other state this does nothing, so closing the sheet during processing does not call
    // cancelEnrollment().
    if (service_ && service_->stateKind() == VoiceEnrollmentService::StateKind::recording)
        service_->cancelEnrollment();
}

QString VoiceEnrollmentModel::action() const
{
    using Kind = VoiceEnrollmentService::StateKind;
    switch (service_ ? service_->stateKind() : Kind::idle) {
    case Kind::idle: return QStringLiteral("start");
    case Kind::recording: return QStringLiteral("cancel");
    case Kind::processing: return QString();
    case Kind::finished: return QStringLiteral("continue");
    case Kind::failed: return QStringLiteral("retry");
    }
    return QString();
}

QString VoiceEnrollmentModel::actionLabel(const QString& action)
{
    if (action == QLatin1String("start"))
        return QStringLiteral("Aufnehmen");
    if (action == QLatin1String("cancel"))
        return QStringLiteral("Abbrechen");
    if (action == QLatin1String("retry"))
        return QStringLiteral("Erneut versuchen");
    if (action == QLatin1String("continue"))
        return QStringLiteral("Weiter");
    return QString();
}

QString VoiceEnrollmentModel::refusedPressNote(const QString& label)
{
    return QStringLiteral("Nicht ausgeführt: Der Knopf hatte gerade erst zu „%1“ gewechselt.").arg(label);
}

void VoiceEnrollmentModel::setRefusedPressNote(const QString& note)
{
    if (note == refusedPressNote_)
        return;
    refusedPressNote_ = note;
    emit refusedPressNoteChanged();
}

VoiceEnrollmentModel::TimePoint VoiceEnrollmentModel::now() const
{
    // Same clock as madeAt() in pressAction(), so that a press time and actionShownAt_ can be
    // subtracted.
    return services_ ? services_->services().recordings().now() : std::chrono::steady_clock::now();
}

void VoiceEnrollmentModel::followAction()
{
    const QString current = action();
    // stateChanged() also announces secondsRemaining, so it can come without a new offer.
    // Returning here keeps actionShownAt_ as it was; otherwise such a signal would start the
    // settle time again and a valid press on "cancel" could be refused.
    if (current == shownAction_)
        return;
    shownAction_ = current;
    actionShownAt_ = now();
    // The note named the offer that has gone now.
    setRefusedPressNote(QString());
    emit actionChanged();
}

void VoiceEnrollmentModel::setActionSurface(QQuickItem* surface)
{
    if (surface == actionSurface_)
        return;
    actionSurface_ = surface;
    pressStamp_.follow(actionSurface_);
    emit actionSurfaceChanged();
}

void VoiceEnrollmentModel::pressAction()
{
    const std::optional<std::uint64_t> stamp = pressStamp_.stamp();
    // Without a stamp or services the press counts as made now, when this call runs.
    pressedAt_ = stamp && services_ ? services_->services().recordings().madeAt(*stamp) : now();
}

QString VoiceEnrollmentModel::releaseAction(bool inside)
{
    // A release with no recorded press is timed as of now. The stored time is cleared before any
    // return, so it cannot be taken for a later press.
    const TimePoint pressedAt = pressedAt_.value_or(now());
    pressedAt_.reset();
    const QString offered = action();
    // Also a press made before the offer came (the UI thread got to the change first): it was aimed
    // at the offer before all the more.
    if (!inside || offered.isEmpty())
        return QString();
    // The press time counts, not the release. For an offer that came at 1000 ms, a press at 1300
    // is refused however long it is held, one at 1500 is taken, and one at 900 gives -100 and is
    // refused too.
    if (actionShownAt_ && pressedAt - *actionShownAt_ < actionSettle) {
        setRefusedPressNote(refusedPressNote(actionLabel(offered)));
        return QString();
    }
    setRefusedPressNote(QString());
    if (offered == QLatin1String("start"))
        start();
    else if (offered == QLatin1String("cancel"))
        cancel();
    else if (offered == QLatin1String("retry"))
        retry();
    else
        emit continued();
    // The copy read before the call, since start(), cancel() or retry() may already have changed
    // what action() returns.
    return offered;
}

void VoiceEnrollmentModel::cancelPress()
{
    pressedAt_.reset();
}

} // namespace parlora::ui
