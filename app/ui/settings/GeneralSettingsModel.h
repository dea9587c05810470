#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/ui/main/ScreenServices.h"
#include "app/ui/settings/LoginItem.h"

namespace parlora::ui {

// The general tab's switch for starting at login and its calendar button, over the shell's login
// item and calendar (absent until the shell provides them). The switch shows what the login item
// reports after each change, so a refused registration springs back and its error is shown.
// Thread rule: the UI thread.
class GeneralSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool loginItemAvailable READ loginItemAvailable NOTIFY loginItemChanged)
    Q_PROPERTY(bool loginItemEnabled READ loginItemEnabled NOTIFY loginItemChanged)
    Q_PROPERTY(QString loginItemError READ loginItemError NOTIFY loginItemChanged)
    // The answer to the calendar button, until the next press's answer; empty before the first.
    Q_PROPERTY(QString calendarStatus READ calendarStatus NOTIFY calendarStatusChanged)

public:
    explicit GeneralSettingsModel(QObject* parent = nullptr);
    GeneralSettingsModel(LoginItem* loginItem, CalendarAccess* calendar, QObject* parent = nullptr);
    ~GeneralSettingsModel() override;

    ScreenServices* services() const { return services_; }
    // Takes the login item of the program's composition root.
    void setServices(ScreenServices* services);

    bool loginItemAvailable() const { return loginItem_ != nullptr; }
    bool loginItemEnabled() const { return loginItem_ && loginItem_->isEnabled(); }
    QString loginItemError() const;
    QString calendarStatus() const { return calendarStatus_; }

    Q_INVOKABLE void setLoginItemEnabled(bool enabled);
    // Called each time the tab is shown.
    Q_INVOKABLE void refresh();
    // Asks the calendar; `calendarStatus` says its answer once the look is done.
    Q_INVOKABLE void requestCalendarAccess();

signals:
    void servicesChanged();
    void loginItemChanged();
    void calendarStatusChanged();

private:
    void showCalendarStatus(const QString& status);

    class ShellLoginItem;
    class ShellCalendar;
    QPointer<ScreenServices> services_;
    std::unique_ptr<LoginItem> ownLoginItem_;
    std::unique_ptr<CalendarAccess> ownCalendar_;
    LoginItem* loginItem_ = nullptr;
    CalendarAccess* calendar_ = nullptr;
    QString calendarStatus_;
};

} // namespace parlora::ui
