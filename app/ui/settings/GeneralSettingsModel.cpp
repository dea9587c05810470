#include "app/ui/settings/GeneralSettingsModel.h"

namespace parlora::ui {

GeneralSettingsModel::GeneralSettingsModel(QObject* parent) : QObject(parent) {}

GeneralSettingsModel::GeneralSettingsModel(LoginItem* loginItem, CalendarAccess* calendar, QObject* parent)
    : QObject(parent), loginItem_(loginItem), calendar_(calendar)
{
}

QString GeneralSettingsModel::loginItemError() const
{
    if (!loginItem_)
        return {};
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
    if (calendar_)
        calendar_->requestAccess();
}

} // namespace parlora::ui
