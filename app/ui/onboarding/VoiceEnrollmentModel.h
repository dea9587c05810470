#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/ui/main/ScreenServices.h"

namespace parlora {
class VoiceEnrollmentService;
}

namespace parlora::ui {

// The enrollment sheet's own enrollment service (made with the sheet, over the root's diarization
// and speaker directory, recording from the default microphone) and its state for the screen. A
// recording still running when the sheet goes away is cancelled: the microphone never outlives it.
// Thread rule: the UI thread.
class VoiceEnrollmentModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(int tickIntervalMs MEMBER tickIntervalMs_ NOTIFY tickIntervalMsChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(int secondsRemaining READ secondsRemaining NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
    Q_PROPERTY(QString readingText READ readingText CONSTANT)
    // A failure of the models, not of the recording: "Erneut versuchen" reuses the recording.
    Q_PROPERTY(bool keepsRecording READ keepsRecording NOTIFY stateChanged)
    // After "Erneut versuchen" ended as a failure again: how many retries ran; else empty. Without
    // it a retry that fails at once looks as if nothing had happened.
    Q_PROPERTY(QString retryNote READ retryNote NOTIFY stateChanged)
    // What the sheet says while the recording is processed: while its last writes wait for the data
    // folder, that it is being saved; then the speaker models' first-use install
    // with its progress while it runs (the analysis waits for it), else that the voice is analysed.
    Q_PROPERTY(QString processingText READ processingText NOTIFY processingTextChanged)
    // The speaker models' install that the analysis waits for: whether one runs, and how far it is (0…1).
    Q_PROPERTY(bool speakerModelsInstalling READ speakerModelsInstalling NOTIFY processingTextChanged)
    Q_PROPERTY(double speakerModelsProgress READ speakerModelsProgress NOTIFY processingTextChanged)

public:
    explicit VoiceEnrollmentModel(QObject* parent = nullptr);
    ~VoiceEnrollmentModel() override;

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    // "idle", "recording", "processing", "finished" or "failed".
    QString state() const;
    int secondsRemaining() const;
    QString message() const;
    double level() const;
    bool keepsRecording() const;
    QString retryNote() const;
    // "Erneut versucht (2×) — ohne Erfolg."
    static QString failedRetryNote(int retries);
    QString processingText() const;
    bool speakerModelsInstalling() const;
    double speakerModelsProgress() const;
    // "Stimme wird analysiert …", or while the speaker models install
    // "Sprecher-Modell wird geladen und umgewandelt … 42 %" (or, while a download of unknown size
    // runs, "… Download läuft · 12,3 MB empfangen").
    static QString processingText(bool installing, double progress,
                                  std::optional<std::int64_t> receivedBytes = std::nullopt);
    // "Aufnahme wird gespeichert …"
    static QString savingText();

    // The reading text both containers of the sheet show.
    static QString readingText();

    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();
    // "Erneut versuchen": processes the kept recording again, or records anew when none is kept.
    Q_INVOKABLE void retry();

signals:
    void servicesChanged();
    void tickIntervalMsChanged();
    void stateChanged();
    void levelChanged();
    void processingTextChanged();

private:
    QPointer<ScreenServices> services_;
    std::unique_ptr<VoiceEnrollmentService> service_;
    int tickIntervalMs_ = 1000;
    int retries_ = 0; // of the kept recording, since it was made
};

} // namespace parlora::ui
