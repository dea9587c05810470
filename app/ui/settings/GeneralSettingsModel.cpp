/*
 * Connects the general tab to the shell: two adapters put the shell's login item and calendar
 * services behind the tab's small interfaces, and the model works through raw pointers to them or
 * to objects given to its constructor. setServices() swaps the adapters and the subscription to
 * the login item. Switching and refreshing go to the login item first and signal afterwards, so
 * that the tab reads the state back from it. The calendar's answer arrives later, through a
 * callback.
 */
#include "app/ui/settings/GeneralSettingsModel.h"

#include "app/shell/AppServices.h"
#include "app/shell/CalendarService.h"
#include "app/shell/LoginItemService.h"

namespace parlora::ui {

// The shell's autostart entry seen through the tab's interface.
class GeneralSettingsModel::ShellLoginItem : public LoginItem {
public:
    explicit ShellLoginItem(LoginItemService& service) : service_(service) {}
    bool isEnabled() const override { return service_.isEnabled(); }
    std::optional<std::string> lastError() const override
    {
        // The absence of an error is kept as nullopt and does not become an empty text.
        if (!service_.lastError())
            return std::nullopt;
        return service_.lastError()->toStdString();
    }
    void setEnabled(bool enabled) override { service_.setEnabled(enabled); }
    void refresh() override { service_.refresh(); }
    // setServices() needs the sender itself to end the subscription to its `changed` signal.
    LoginItemService& service() const { return service_; }

private:
    LoginItemService& service_;
};

// The calendar button asks the shell's calendar service, which publishes the answer itself.
class GeneralSettingsModel::ShellCalendar : public CalendarAccess {
public:
    explicit ShellCalendar(CalendarService& service) : service_(service) {}
    void requestAccess(std::function<void(bool readable)> answered) override
    {
        service_.requestAccess(std::move(answered));
    }

private:
    CalendarService& service_;
};

GeneralSettingsModel::GeneralSettingsModel(QObject* parent) : QObject(parent) {}

// Both objects are borrowed and either may be null. Nothing is subscribed here, so a change made
// elsewhere shows only after refresh().
GeneralSettingsModel::GeneralSettingsModel(LoginItem* loginItem, CalendarAccess* calendar, QObject* parent)
    : QObject(parent), loginItem_(loginItem), calendar_(calendar)
{
}

GeneralSettingsModel::~GeneralSettingsModel() = default;

void GeneralSettingsModel::setServices(ScreenServices* services)
{
    // On a model without services, a null argument returns here too and leaves the objects given
    // to the constructor in place.
    if (services_ == services)
        return;
    // The cast holds because ownLoginItem_ is filled only below, with a ShellLoginItem. This has
    // to come before the reset, as the adapter holds the reference to the old service. Without it
    // the old service would go on signalling here, and a later return to it would connect a second
    // time.
    if (ownLoginItem_)
        disconnect(&static_cast<ShellLoginItem*>(ownLoginItem_.get())->service(), nullptr, this, nullptr);
    services_ = services;
    ownLoginItem_.reset();
    ownCalendar_.reset();
    // Cleared along with the adapters, or they would dangle when `services` is null.
    loginItem_ = nullptr;
    calendar_ = nullptr;
    if (services) {
        ownCalendar_ = std::make_unique<ShellCalendar>(services->services().calendar());
        calendar_ = ownCalendar_.get();
        LoginItemService& service = services->services().loginItem();
        ownLoginItem_ = std::make_unique<ShellLoginItem>(service);
        loginItem_ = ownLoginItem_.get();
        // Another screen (the tray, a second settings window) may switch it as well.
        connect(&service, &LoginItemService::changed, this, &GeneralSettingsModel::loginItemChanged);
    }
    emit servicesChanged();
    emit loginItemChanged();
}

QString GeneralSettingsModel::loginItemError() const
{
    if (!loginItem_)
        return {};
    // "No error" and "no login item" both read as an empty text.
    return QString::fromStdString(loginItem_->lastError().value_or(""));
}

void GeneralSettingsModel::setLoginItemEnabled(bool enabled)
{
    if (!loginItem_)
        return;
    loginItem_->setEnabled(enabled);
    // Also when nothing changed: the switch must fall back to what the system holds.
    emit loginItemChanged();
}

void GeneralSettingsModel::refresh()
{
    if (!loginItem_)
        return;
    loginItem_->refresh();
    emit loginItemChanged();
}

void GeneralSettingsModel::requestCalendarAccess()
{
    if (!calendar_) {
        showCalendarStatus(QStringLiteral("Kein Kalender verfügbar."));
        return;
    }
    // The model may be gone when the look is done (the settings window closed meanwhile).
    calendar_->requestAccess([self = QPointer<GeneralSettingsModel>(this)](bool readable) {
        if (!self)
            return;
        self->showCalendarStatus(
            readable ? QStringLiteral("Zugriff erteilt: Parlora liest die Termine aus dem Evolution-Kalender und "
                                      "aus den .ics-Dateien in ~/.local/share/Parlora/calendars.")
                     : QStringLiteral("Kein lesbarer Kalender gefunden. Lege .ics-Dateien in "
                                      "~/.local/share/Parlora/calendars ab oder lege im Evolution-Kalender "
                                      "einen lokalen Kalender an."));
    });
}

void GeneralSettingsModel::showCalendarStatus(const QString& status)
{
    // An unchanged answer, such as a second press that again finds no calendar, signals nothing.
    if (status != calendarStatus_) {
        calendarStatus_ = status;
        emit calendarStatusChanged();
    }
}

} // namespace parlora::ui
