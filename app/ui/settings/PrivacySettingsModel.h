#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/ui/main/ScreenServices.h"

namespace parlora {
class MeetingStorage;
}

namespace parlora::ui {

// The privacy tab's logic: the choices of how long meetings are kept, which choice a stored value
// shows, deleting the older meetings now, and where the data really lies.
// Thread rule: the UI thread.
class PrivacySettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(QVariantList choices READ choices CONSTANT)
    Q_PROPERTY(QString dataFolder READ dataFolder NOTIFY servicesChanged)

public:
    explicit PrivacySettingsModel(QObject* parent = nullptr);
    explicit PrivacySettingsModel(MeetingStorage& storage, QObject* parent = nullptr);

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    // {"label", "days"} in menu order: "Nie löschen" 0, "7 Tage", "30 Tage", "90 Tage", "1 Jahr" 365.
    static QVariantList choices();
    // The menu entry of a stored value; -1 for a value the menu does not offer.
    Q_INVOKABLE static int choiceIndex(int days);
    // Deletes the meetings older than `days` days with their audio; below 1 deletes nothing.
    // Returns how many it deletes. Through the program's services the lists let them go at once and
    // their files go in one batch in the writer's background, behind the person's own changes.
    Q_INVOKABLE int cleanUpNow(int days);
    // The data folder, with the home folder written "~": "~/.local/share/Parlora/".
    QString dataFolder() const;

signals:
    void servicesChanged();

private:
    MeetingStorage* storage() const;

    QPointer<ScreenServices> services_;
    MeetingStorage* storage_ = nullptr;
};

} // namespace parlora::ui
