#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "app/ui/main/ScreenServices.h"
#include "app/ui/settings/SettingsStore.h"

namespace parlora::ui {

// The first-run introduction's steps, forward only: welcome, permissions, models, own voice, ready.
// Finishing stores "hasOnboarded" = true; the main window follows that setting's change signal and
// shows the root view in place of the onboarding. The step itself is not stored: quitting midway
// starts again at the welcome page.
// Thread rule: the UI thread.
class OnboardingFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(int step READ step NOTIFY stepChanged)
    Q_PROPERTY(int stepCount READ stepCount CONSTANT)

public:
    enum Step { Welcome = 0, Permissions = 1, Models = 2, VoiceEnrollment = 3, Ready = 4 };
    Q_ENUM(Step)

    explicit OnboardingFlow(QObject* parent = nullptr);

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    int step() const { return step_; }
    static int stepCount() { return 5; }

    // The next step; at the last one nothing happens.
    Q_INVOKABLE void advance();
    // Stores that the onboarding is done.
    Q_INVOKABLE void finish();

signals:
    void servicesChanged();
    void stepChanged();
    void finished();

private:
    QPointer<ScreenServices> services_;
    SettingsStore settings_;
    int step_ = Welcome;
};

} // namespace parlora::ui
