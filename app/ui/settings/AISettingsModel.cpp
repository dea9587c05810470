/*
 * Merges the stored model choice, the load status and the transcription service's answers about
 * installed copies into the speech-model rows, and passes on the speaker-model and own-voice
 * state. Changes arrive as signals: a settings or load-status change raises speechModelsChanged,
 * which rebuilds the rows. Loads, switches and retries go through ui_.run to the root's workers,
 * and a second lambda then announces the end. The text of a failed load comes from the status
 * objects rather than from the worker's outcome, so the status connections made in setServices
 * have to be in place for the tab to follow a load.
 */
#include "app/ui/settings/AISettingsModel.h"

#include "app/ui/onboarding/VoiceEnrollmentModel.h"

#include <array>
#include <atomic>
#include <cmath>

#include <QVariantMap>

#include "app/model/AppSettings.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/LoadStatus.h"
#include "app/ui/kit/Format.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "platform/log/Log.h"

namespace parlora::ui {
namespace {

// `raw` is the key: it is compared with the stored choice and the load status and handed to the
// transcription service. The other three fields are display text, held as UTF-8.
struct ModelText {
    const char* raw;
    const char* name;
    const char* size;
    const char* description;
};

// The order is part of the contract: rowState takes an index into this table and baseModel reads
// row 1, so an entry inserted before "Base" would make baseModel return another model.
constexpr std::array<ModelText, 5> models{{
    {"openai_whisper-tiny", "Tiny", "75 MB", "Schnellste, niedrigste Qualität — gut für Tests."},
    {"openai_whisper-base", "Base", "140 MB", "Standard. Gute Balance zwischen Tempo und Qualität."},
    {"openai_whisper-small", "Small", "470 MB", "Spürbar bessere Qualität, etwas langsamer."},
    {"openai_whisper-medium", "Medium", "1.5 GB", "Sehr gute Qualität, deutlich langsamer."},
    {"openai_whisper-large-v3-turbo", "Large v3 Turbo", "1.6 GB", "Beste Qualität — empfohlen für ernsthafte Nutzung."},
}};

// These words are the `status` value in each row's map, so the view depends on their spelling. The
// switch has no default, which lets a compiler warn when a new status is added; the last return
// serves a value outside the enum.
const char* statusName(SpeechModelRow::Status status)
{
    switch (status) {
    case SpeechModelRow::Status::loading: return "loading";
    case SpeechModelRow::Status::failed: return "failed";
    case SpeechModelRow::Status::present: return "present";
    case SpeechModelRow::Status::absent: return "absent";
    }
    return "absent";
}

} // namespace

AISettingsModel::AISettingsModel(QObject* parent) : QObject(parent)
{
    // A changed choice is turned into speechModelsChanged rather than calling updateRows directly,
    // so that baseModel, which notifies through the same signal, is announced too.
    connect(&settings_, &SettingsStore::whisperModelChanged, this, &AISettingsModel::speechModelsChanged);
    connect(this, &AISettingsModel::speechModelsChanged, this, &AISettingsModel::updateRows);
    updateRows();
}

void AISettingsModel::updateRows()
{
    rows_.setRows(speechModels());
}

// Reads the rows as updateRows last left them, not the live status. The size check gives an empty
// map instead of an out-of-range access.
QVariantMap AISettingsModel::baseModel() const
{
    return rows_.rows().size() > 1 ? rows_.rows().at(1).toMap() : QVariantMap();
}

AISettingsModel::~AISettingsModel()
{
    // The completion lambdas given to ui_ capture this object, so ui_ is invalidated here, before
    // the members they write to are destroyed.
    ui_.invalidate();
}

void AISettingsModel::setServices(ScreenServices* services)
{
    // Setting the same object again must stop here, or each status signal would be connected twice
    // and rebuild the rows twice.
    if (services_ == services)
        return;
    if (services_) {
        // A null signal and a null slot cut all connections from that status object to this one;
        // otherwise the earlier services would go on refreshing the tab. If those services are
        // already destroyed, the QPointer is null and this is skipped.
        disconnect(&services_->services().loadStatus(), nullptr, this, nullptr);
        disconnect(&services_->services().diarizerModelStatus(), nullptr, this, nullptr);
    }
    services_ = services;
    // Comes before the signals below, because rebuilding the rows reads the chosen model from
    // settings_.
    settings_.setServices(services);
    if (services_) {
        LoadStatus& status = services_->services().loadStatus();
        for (auto changed : {&LoadStatus::loadingModelChanged, &LoadStatus::progressChanged, &LoadStatus::lastErrorChanged,
                             &LoadStatus::lastFinishedChanged, &LoadStatus::isRepairingChanged})
            connect(&status, changed, this, &AISettingsModel::speechModelsChanged);
        connect(&services_->services().diarizerModelStatus(), &DiarizerModelStatus::changed, this,
                &AISettingsModel::speakerModelChanged);
    }
    // Sent for null services as well, so that the getters are read again and fall back to their
    // empty values.
    emit servicesChanged();
    emit speechModelsChanged();
    emit ownVoiceChanged();
    emit speakerModelChanged();
}

SpeechModelRow AISettingsModel::rowState(int model, const QString& selectedRaw, bool installed, bool bundled,
                                         const LoadState& load)
{
    // `model` must be 0 to 4; at() throws for anything else, a negative index included, since the
    // cast makes it huge.
    const ModelText& text = models.at(static_cast<std::size_t>(model));
    SpeechModelRow row;
    row.raw = QString::fromUtf8(text.raw);
    row.name = QString::fromUtf8(text.name);
    row.sizeLabel = QString::fromUtf8(text.size);
    row.description = QString::fromUtf8(text.description);
    row.selected = selectedRaw == row.raw;
    // The order of the branches is the precedence: loading, failed, present, absent. An installed
    // model that is being loaded again therefore shows its progress, not "Heruntergeladen".
    if (!load.loadingModel.isEmpty() && load.loadingModel == row.raw) {
        row.status = SpeechModelRow::Status::loading;
        row.progress = load.progress;
        row.receiving = load.receivedBytes.has_value();
        row.repairing = load.isRepairing;
        row.statusText = Format::installProgress(load.progress, load.receivedBytes) + QStringLiteral(" — ") + row.sizeLabel;
    } else if (!load.lastError.isEmpty() && load.failedModel == row.raw && !installed) {
        // Reached only without an installed copy: when reloading a model that is on the disk
        // fails, its row stays "present" and this text is not shown. The failedModel comparison
        // keeps the error on one row.
        row.status = SpeechModelRow::Status::failed;
        row.statusText = load.lastError;
    } else if (installed) {
        // Only a model really in the program's folder is "in the app"; nothing ships by default here.
        row.status = SpeechModelRow::Status::present;
        row.statusText = bundled ? QStringLiteral("In der App") : QStringLiteral("Heruntergeladen");
    } else {
        row.status = SpeechModelRow::Status::absent;
        row.statusText = row.sizeLabel + QStringLiteral(" · einmalig");
    }
    return row;
}

QVariantList AISettingsModel::speechModels() const
{
    // Without services this stays at its defaults and `transcription` stays null, so all rows come
    // out as absent.
    LoadState load;
    TranscriptionService* transcription = nullptr;
    if (services_) {
        const LoadStatus& status = services_->services().loadStatus();
        // Filled by position in the field order of LoadState. lastError and failedModel are both
        // QString, so swapping them would compile and put the message in the wrong place.
        load = {status.loadingModelText(), status.progress(), status.lastErrorText(), status.isRepairing(),
                status.lastFailedModelText(), status.receivedBytes()};
        transcription = &services_->services().transcription();
    }
    const QString selected = settings_.whisperModel();
    QVariantList rows;
    for (int i = 0; i < static_cast<int>(models.size()); ++i) {
        const std::string raw = models.at(static_cast<std::size_t>(i)).raw;
        // Asked again for each row at every rebuild, and a rebuild follows each progress signal,
        // on the UI thread.
        const bool installed = transcription && transcription->isModelAvailableHere(raw);
        const bool bundled = transcription && transcription->isModelBundled(raw);
        const SpeechModelRow row = rowState(i, selected, installed, bundled, load);
        QVariantMap map;
        map.insert(QStringLiteral("raw"), row.raw);
        map.insert(QStringLiteral("name"), row.name);
        map.insert(QStringLiteral("sizeLabel"), row.sizeLabel);
        map.insert(QStringLiteral("description"), row.description);
        map.insert(QStringLiteral("selected"), row.selected);
        map.insert(QStringLiteral("status"), QString::fromUtf8(statusName(row.status)));
        map.insert(QStringLiteral("progress"), row.progress);
        map.insert(QStringLiteral("receiving"), row.receiving);
        map.insert(QStringLiteral("repairing"), row.repairing);
        map.insert(QStringLiteral("statusText"), row.statusText);
        rows.push_back(map);
    }
    return rows;
}

bool AISettingsModel::ownVoiceEnrolled() const
{
    return services_ && services_->services().speakerDirectory().enrolledSelfPrint().has_value();
}

void AISettingsModel::selectModel(const QString& raw)
{
    // With Base chosen, picking "openai_whisper-base" loads it afresh, while picking
    // "openai_whisper-small" starts a switch and Base stays the selected row meanwhile.
    if (raw == settings_.whisperModel())
        reloadSpeechModel();
    else
        switchSpeechModel(raw);
}

void AISettingsModel::retry()
{
    if (!services_)
        return;
    // If a switch from Base to Small failed, the stored choice is still Base and the failed model
    // is Small, so Small is switched to again. With no failure on record, or one of the chosen
    // model, the chosen model is reloaded.
    const auto failed = services_->services().loadStatus().lastFailedModel();
    if (failed && QString::fromStdString(*failed) != settings_.whisperModel())
        switchSpeechModel(QString::fromStdString(*failed));
    else
        reloadSpeechModel();
}

QString AISettingsModel::speakerModelProblem() const
{
    return services_ ? services_->services().diarizerModelStatus().problemText() : QString();
}

bool AISettingsModel::speakerModelInstalling() const
{
    return services_ && services_->services().diarizerModelStatus().installing();
}

double AISettingsModel::speakerModelProgress() const
{
    return services_ ? services_->services().diarizerModelStatus().progress() : 0.0;
}

QString AISettingsModel::speakerModelProgressText() const
{
    if (!services_)
        return {};
    const DiarizerModelStatus& status = services_->services().diarizerModelStatus();
    return VoiceEnrollmentModel::processingText(status.installing(), status.progress(), status.receivedBytes());
}

void AISettingsModel::retrySpeakerModels()
{
    // One retry at a time: the flag is set before the work is queued and cleared in the completion
    // below.
    if (!services_ || speakerModelRetrying_)
        return;
    DiarizationService& diarization = services_->services().diarization();
    // Offline, an attempt fails at once with the same words as before: the button says that it
    // runs, and a line after it how many of them ended so.
    speakerModelRetrying_ = true;
    ++speakerModelRetries_;
    emit speakerModelChanged();
    // The outcome reaches the tab through the status object; a failure is its problem text.
    ui_.run<bool>(
        services_->services().workers(),
        [&diarization] {
            diarization.loadModels();
            return true;
        },
        [this](const Outcome<bool>&) {
            speakerModelRetrying_ = false;
            // Judged by the status object's problem text, not by the outcome. Flag and note are
            // both set before the one signal that announces them.
            speakerModelRetryNote_ = speakerModelProblem().isEmpty()
                                         ? QString()
                                         : VoiceEnrollmentModel::failedRetryNote(speakerModelRetries_);
            emit speakerModelChanged();
            emit speakerModelRetryFinished();
        });
}

void AISettingsModel::cancelSpeakerModels()
{
    // Changes no state here: speakerModelRetrying_ stays set until the running retry's completion
    // arrives.
    if (services_)
        services_->services().diarization().cancelLoading();
}

void AISettingsModel::cancelLoading()
{
    if (services_)
        services_->services().transcription().cancelLoading();
}

void AISettingsModel::switchSpeechModel(const QString& raw)
{
    if (!services_)
        return;
    TranscriptionService& transcription = services_->services().transcription();
    // The service stores the choice itself once the model runs; until then the row shows the
    // download and the model chosen before stays chosen and loaded.
    ui_.run<bool>(
        services_->services().workers(),
        [&transcription, model = raw.toStdString()] {
            // Works on its own copy of the name, because `raw` is a reference that may be gone by
            // the time a worker runs this.
            transcription.switchModel(model);
            return true;
        },
        [this](const Outcome<bool>&) {
            // Sent after success and failure alike; the rebuild picks up the new choice if the
            // service stored one.
            emit speechModelsChanged();
            emit reloadFinished();
        });
}

void AISettingsModel::reloadSpeechModel()
{
    if (!services_)
        return;
    TranscriptionService& transcription = services_->services().transcription();
    // The service reports the load (and its failure) through the load status the rows show.
    ui_.run<bool>(
        services_->services().workers(),
        [&transcription] {
            // Unloading first makes this a fresh load. Unlike a switch, it gives up the loaded
            // model before the new load has succeeded.
            transcription.unloadSpeechModel();
            transcription.ensureLoaded();
            return true;
        },
        [this](const Outcome<bool>&) {
            emit speechModelsChanged();
            emit reloadFinished();
        });
}

void AISettingsModel::removeOwnVoice()
{
    if (!services_)
        return;
    SpeakerDirectory& directory = services_->services().speakerDirectory();
    // Forgotten before the save is requested, so the prints to be written no longer contain it.
    // The card changes at once, without waiting for the disk.
    directory.forgetEnrolledSelf();
    // The flag is shared so that copies of the callback see the same one: exchange returns false
    // at the first failure, which is logged, and true at later ones. The callback does not capture
    // this object, so it may outlive it.
    directory.savePrintsLater([said = std::make_shared<std::atomic<bool>>(false)](std::error_code failure) {
        // Once: the writer tries the file again until it lands.
        if (failure && !said->exchange(true))
            platform::Log::parlora("own voice removed, not on the disk yet: the voice prints are tried again until they land",
                                   platform::LogLevel::error);
    });
    ownVoiceFailure_.clear();
    emit ownVoiceChanged();
}

void AISettingsModel::ownVoiceEnrolledAgain()
{
    ownVoiceFailure_.clear();
    emit ownVoiceChanged();
}

void AISettingsModel::noteEnrollmentFailed(const QString& reason)
{
    // The same reason twice in a row sends no second signal.
    if (reason == ownVoiceFailure_)
        return;
    ownVoiceFailure_ = reason;
    emit ownVoiceChanged();
}

} // namespace parlora::ui
