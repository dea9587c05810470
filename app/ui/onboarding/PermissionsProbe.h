#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
#include "app/ui/main/ScreenServices.h"

namespace parlora::ui {

// The onboarding's two permissions as this system has them: there is no permission dialog, so
// "microphone" is granted when the sound server has a default source that is a real input and a
// short capture of it opens, and "screen recording" (which the recorder needs only for the other
// side of a call) when the monitor of the default output can be opened. Each probe runs on a
// worker; a probe that fails or finds nothing leaves its permission not granted.
// Thread rule: the UI thread.
class PermissionsProbe : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool micGranted READ micGranted NOTIFY changed)
    Q_PROPERTY(bool screenGranted READ screenGranted NOTIFY changed)
    Q_PROPERTY(bool checkingScreen READ checkingScreen NOTIFY changed)

public:
    explicit PermissionsProbe(QObject* parent = nullptr);
    ~PermissionsProbe() override;

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    bool micGranted() const { return micGranted_; }
    bool screenGranted() const { return screenGranted_; }
    bool checkingScreen() const { return checkingScreen_; }

    // Blocking probes (any thread): whether a short capture of the source opens.
    static bool microphoneUsable();
    static bool systemAudioUsable();

    // "Erlauben" of the microphone card: probes again; only a yes changes the card.
    Q_INVOKABLE void requestMic();
    // "Erlauben" of the screen card: probes with the card's spinner shown meanwhile.
    Q_INVOKABLE void requestScreenRecording();
    // Both probes, as when the step comes up.
    Q_INVOKABLE void checkAll();

signals:
    void servicesChanged();
    void changed();
    void probed();

private:
    QPointer<ScreenServices> services_;
    UiThread ui_{this};
    bool micGranted_ = false;
    bool screenGranted_ = false;
    bool checkingScreen_ = false;
};

} // namespace parlora::ui
