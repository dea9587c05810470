#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/PressStamp.h"
#include "app/ui/main/ScreenServices.h"

namespace parlora {
class VoiceEnrollmentService;
}

namespace parlora::ui {

// The enrollment sheet's own enrollment service (made with the sheet, over the root's diarization
// and speaker directory, recording from the default microphone) and its state for the screen. A
// recording still running when the sheet goes away is cancelled: the microphone never outlives it.
//
// The sheet's main button offers one action at a time, and one takes another's place under the
// pointer ("Abbrechen" becomes "Erneut versuchen" when the countdown ends). A press made less than
// actionSettle after the button began to offer what it offers now was aimed at what it offered
// before, and does nothing: no one reacts to a change that fast. The press counts when it was made,
// by its input event's own stamp, on the screens' clock (RecordingRegistry::now() and madeAt), however
// long the busy UI thread took to get to it. What the button offered when the sheet came up was
// never another offer's replacement: a press on it counts at once. A press so refused is said in the
// sheet (refusedPressNote) until the button takes a press or offers something else: without it the
// press looks lost. Space and Return on the button are presses as a click is, timed by their key
// events' stamps.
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
    // After "Erneut versuchen" ended as a failure again: how many retries ran since "Aufnehmen",
    // whether they processed the kept recording again or recorded anew; else empty. Without it a
    // retry that fails at once (the models, a file that cannot be made) looks as if nothing had
    // happened.
    Q_PROPERTY(QString retryNote READ retryNote NOTIFY stateChanged)
    // What the sheet says while the recording is processed: while its last writes wait for the data
    // folder, that it is being saved; then the speaker models' first-use install
    // with its progress while it runs (the analysis waits for it), else that the voice is analysed.
    Q_PROPERTY(QString processingText READ processingText NOTIFY processingTextChanged)
    // The speaker models' install that the analysis waits for: whether one runs, and how far it is (0…1).
    Q_PROPERTY(bool speakerModelsInstalling READ speakerModelsInstalling NOTIFY processingTextChanged)
    Q_PROPERTY(double speakerModelsProgress READ speakerModelsProgress NOTIFY processingTextChanged)
    // What the main button offers: "start", "cancel", "retry", "continue", or "" (none while processing).
    Q_PROPERTY(QString action READ action NOTIFY actionChanged)
    // What the main button says: "Aufnehmen", "Abbrechen", "Erneut versuchen", "Weiter", or "".
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY actionChanged)
    // After a press the half-second guard did not take, that it did nothing and why; else empty.
    Q_PROPERTY(QString refusedPressNote READ refusedPressNote NOTIFY refusedPressNoteChanged)
    // The main button: the presses its window receives are timed by their own stamps.
    Q_PROPERTY(QQuickItem* actionSurface READ actionSurface WRITE setActionSurface NOTIFY actionSurfaceChanged)

public:
    explicit VoiceEnrollmentModel(QObject* parent = nullptr);
    ~VoiceEnrollmentModel() override;

    // How long the main button offers an action before a press on it is taken for it.
    static constexpr std::chrono::milliseconds actionSettle{500};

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

    QString action() const;
    QString actionLabel() const { return actionLabel(action()); }
    static QString actionLabel(const QString& action);
    QString refusedPressNote() const { return refusedPressNote_; }
    // "Nicht ausgeführt: Der Knopf hatte gerade erst zu „Erneut versuchen“ gewechselt."
    static QString refusedPressNote(const QString& label);
    QQuickItem* actionSurface() const { return actionSurface_; }
    void setActionSurface(QQuickItem* surface);
    // The main button went down: the press is timed now, by the stamp of the press its window is
    // delivering (see PressStamp).
    Q_INVOKABLE void pressAction();
    // The press ended, let go over the button (`inside`) or away from it. Carries out what the button
    // offers when the press was made long enough after the offer came: "start", "cancel" and "retry"
    // here, "continue" by continued(). Returns what it carried out; "" when nothing.
    Q_INVOKABLE QString releaseAction(bool inside);
    // The press was taken away before it was let go: nothing is done.
    Q_INVOKABLE void cancelPress();

signals:
    void servicesChanged();
    void tickIntervalMsChanged();
    void stateChanged();
    void levelChanged();
    void processingTextChanged();
    void actionChanged();
    void actionSurfaceChanged();
    void refusedPressNoteChanged();
    // "Weiter" was pressed after the voice was stored: the container goes on.
    void continued();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint now() const;
    // Follows the state: when the main button began to offer what it offers now.
    void followAction();
    void setRefusedPressNote(const QString& note);
    // Records anew, counting on from the retries before.
    void record();

    QPointer<ScreenServices> services_;
    std::unique_ptr<VoiceEnrollmentService> service_;
    int tickIntervalMs_ = 1000;
    int retries_ = 0; // since "Aufnehmen"

    QString shownAction_ = QStringLiteral("start"); // the idle sheet's
    // When the button began to offer shownAction_ in place of another offer; none for the first.
    std::optional<TimePoint> actionShownAt_;
    QPointer<QQuickItem> actionSurface_;
    // Times each press by the stamp the button's window handed over: pressAction() runs during its
    // delivery.
    PressStamp pressStamp_;
    // When the press that the next release completes was made.
    std::optional<TimePoint> pressedAt_;
    QString refusedPressNote_;
};

} // namespace parlora::ui
