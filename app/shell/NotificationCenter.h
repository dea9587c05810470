#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "app/services/common/UiThread.h"

namespace parlora {

// The application's notification bus: named notifications with a user-info map, posted by one part
// of the application (the meeting-app detection) and observed by others (every meeting view model).
// Observers connect to `posted`; a post from another thread is delivered on the bus's thread.
// Thread rule: lives on the UI thread; post() from any thread.
class NotificationCenter : public QObject {
    Q_OBJECT

public:
    explicit NotificationCenter(QObject* parent = nullptr) : QObject(parent) {}
    ~NotificationCenter() override { ui_.invalidate(); }

    Q_INVOKABLE void post(const QString& name, const QVariantMap& userInfo = {}) {
        ui_.call([this, name, userInfo] { emit posted(name, userInfo); });
    }

signals:
    void posted(const QString& name, const QVariantMap& userInfo);

private:
    UiThread ui_{this};
};

} // namespace parlora
