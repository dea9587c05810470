#pragma once

#include <cstdint>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/settings/RowListModel.h"
#include "app/ui/settings/SettingsStore.h"

namespace parlora::ui {

// What one speech-model row of the AI tab shows.
struct SpeechModelRow {
    enum class Status { loading, failed, present, absent };

    QString raw;
    QString name;
    QString sizeLabel;
    QString description;
    bool selected = false;
    Status status = Status::absent;
    double progress = 0;
    bool receiving = false; // a download of unknown size runs: its bar cannot say how far it is
    bool repairing = false;
    QString statusText; // loading: "42 % — 1.6 GB" (size unknown: "Download läuft · 12,3 MB empfangen — 1.6 GB"); failed: the message; present: "In der App" / "Heruntergeladen"; absent: "1.6 GB · einmalig"
};

// The AI tab's speech-model rows over the load status and the model folders, the own-voice card
// over the speaker directory, and the actions of both: picking (and so loading) a model, retrying a
// failed load, removing the own voice.
// Thread rule: the UI thread; a reload runs on the root's workers.
class AISettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(QAbstractItemModel* speechModels READ speechModelRows CONSTANT)
    Q_PROPERTY(QVariantMap baseModel READ baseModel NOTIFY speechModelsChanged)
    Q_PROPERTY(bool ownVoiceEnrolled READ ownVoiceEnrolled NOTIFY ownVoiceChanged)
    // Why the speaker models could not be made ready and what to do (German); empty when there is nothing to say.
    Q_PROPERTY(QString speakerModelProblem READ speakerModelProblem NOTIFY speakerModelChanged)
    // The speaker models' first-use install runs, and how far it is.
    Q_PROPERTY(bool speakerModelInstalling READ speakerModelInstalling NOTIFY speakerModelChanged)
    Q_PROPERTY(double speakerModelProgress READ speakerModelProgress NOTIFY speakerModelChanged)
    // "Sprecher-Modell wird geladen und umgewandelt … 42 %" while it runs.
    Q_PROPERTY(QString speakerModelProgressText READ speakerModelProgressText NOTIFY speakerModelChanged)
    // A retry started by this tab runs; and, after one that ended without the models, how many did.
    Q_PROPERTY(bool speakerModelRetrying READ speakerModelRetrying NOTIFY speakerModelChanged)
    Q_PROPERTY(QString speakerModelRetryNote READ speakerModelRetryNote NOTIFY speakerModelChanged)
    // Why the last enrollment from this tab saved no voice; empty when it did or none failed.
    Q_PROPERTY(QString ownVoiceFailure READ ownVoiceFailure NOTIFY ownVoiceChanged)

public:
    struct LoadState {
        QString loadingModel;
        double progress = 0;
        QString lastError;
        bool isRepairing = false;
        QString failedModel; // the model the error belongs to
        std::optional<std::int64_t> receivedBytes; // a download of unknown size runs: what came so far
    };

    explicit AISettingsModel(QObject* parent = nullptr);
    ~AISettingsModel() override;

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    // The five rows, each a map of raw, name, sizeLabel, description, selected, status ("loading",
    // "failed", "present", "absent"), progress, repairing and statusText.
    QVariantList speechModels() const;
    QAbstractItemModel* speechModelRows() { return &rows_; }
    QVariantMap baseModel() const;
    bool ownVoiceEnrolled() const;
    QString speakerModelProblem() const;
    bool speakerModelInstalling() const;
    double speakerModelProgress() const;
    QString speakerModelProgressText() const;
    bool speakerModelRetrying() const { return speakerModelRetrying_; }
    QString speakerModelRetryNote() const { return speakerModelRetryNote_; }
    QString ownVoiceFailure() const { return ownVoiceFailure_; }

    // A row's state from the stored choice, the model folders and the load status. `installed`:
    // a complete copy exists; `bundled`: it ships with the program.
    static SpeechModelRow rowState(int model, const QString& selectedRaw, bool installed, bool bundled,
                                   const LoadState& load);

    // The chosen model is loaded afresh. Another model is fetched and loaded first and becomes the
    // chosen one only when it is ready, so a failed download leaves the working model in place.
    Q_INVOKABLE void selectModel(const QString& raw);
    // Tries the model whose load failed again: the chosen one, or the one a switch was heading for.
    Q_INVOKABLE void retry();
    // Stops the download at work.
    Q_INVOKABLE void cancelLoading();
    Q_INVOKABLE void removeOwnVoice();
    // Loads the speaker models again, fetching and converting them when they are missing.
    Q_INVOKABLE void retrySpeakerModels();
    // Stops the speaker models' install at work.
    Q_INVOKABLE void cancelSpeakerModels();
    // The enrollment sheet stored a new own voice.
    Q_INVOKABLE void ownVoiceEnrolledAgain();
    // The enrollment sheet's attempt ended without a voice, for the reason given.
    Q_INVOKABLE void noteEnrollmentFailed(const QString& reason);

signals:
    void servicesChanged();
    void speechModelsChanged();
    void ownVoiceChanged();
    void speakerModelChanged();
    // A speaker-model load started by this tab has ended.
    void speakerModelRetryFinished();
    // A reload started by this tab has ended.
    void reloadFinished();

private:
    void reloadSpeechModel();
    void switchSpeechModel(const QString& raw);

    void updateRows();

    QPointer<ScreenServices> services_;
    SettingsStore settings_;
    RowListModel rows_;
    UiThread ui_{this};
    bool speakerModelRetrying_ = false;
    int speakerModelRetries_ = 0;
    QString speakerModelRetryNote_;
    QString ownVoiceFailure_;
};

} // namespace parlora::ui
