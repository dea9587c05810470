#pragma once

#include <QDateTime>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/model/Date.h"
#include "app/ui/main/PrivacyNote.h"

namespace platform {
class UserDefaults;
}

namespace parlora {
class AppServices;
}

namespace parlora::ui {

// What the screens take from the composition root besides the view model: the root's clock (so
// "today" and "this week" follow the clock the tests fix), its settings, the installer, the calendar
// and the system-status monitors.
// Thread rule: the UI thread.
class ScreenServices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the program from its composition root")
    Q_PROPERTY(QObject* installer READ installer CONSTANT)
    // The calendar service: authorized, todayEvents, tomorrowEvents, requestAccess().
    Q_PROPERTY(QObject* calendar READ calendar CONSTANT)
    // What the screens say about where the user's data goes, by the chosen language model.
    Q_PROPERTY(parlora::ui::PrivacyNote* privacy READ privacy CONSTANT)

public:
    explicit ScreenServices(AppServices& services, QObject* parent = nullptr);

    Date now() const;
    Q_INVOKABLE QDateTime currentDateTime() const;
    platform::UserDefaults& defaults() const;
    QObject* installer() const;
    QObject* calendar() const;
    // A new system-status monitor for the screen that shows it; owned by the caller (QML collects it).
    Q_INVOKABLE QObject* makeSystemStatus() const;
    // A Boolean setting of the user defaults; `fallback` when missing or of another kind.
    Q_INVOKABLE bool flag(const QString& key, bool fallback) const;
    Q_INVOKABLE void setFlag(const QString& key, bool value);
    AppServices& services() const { return services_; }
    PrivacyNote* privacy() const { return privacy_; }

private:
    AppServices& services_;
    PrivacyNote* privacy_;
};

} // namespace parlora::ui
