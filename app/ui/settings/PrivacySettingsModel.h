#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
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
    // `cleanedUp` says how many it deletes. Through the program's services the meeting files are
    // read off the UI thread (the data folder may not answer for a while); then the lists let the old
    // ones go at once and their files go in one batch in the writer's background, behind the person's
    // own changes.
    Q_INVOKABLE void cleanUpNow(int days);
    // The data folder, with the home folder written "~": "~/.local/share/Parlora/". Worked out
    // without looking at the disk.
    QString dataFolder() const;

signals:
    void servicesChanged();
    // A clean-up's meetings are let go: `count` of them.
    void cleanedUp(int count);

private:
    MeetingStorage* storage() const;

    QPointer<ScreenServices> services_;
    MeetingStorage* storage_ = nullptr;
    UiThread ui_{this};
};

} // namespace parlora::ui
