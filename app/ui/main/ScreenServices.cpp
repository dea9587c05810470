/*
 * Passes the screens what they use from the AppServices object, which it keeps by reference and
 * which must therefore outlive it. The clock, settings, installer and calendar are fetched from
 * there on each call, so nothing is cached here; only the PrivacyNote is built once, as a child of
 * this object.
 */
#include "app/ui/main/ScreenServices.h"

#include "app/services/llm/OllamaInstaller.h"
#include "app/shell/AppServices.h"
#include "app/shell/SystemStatus.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {

ScreenServices::ScreenServices(AppServices& services, QObject* parent)
    : QObject(parent), services_(services), privacy_(new PrivacyNote(services.defaults(), this))
{
}

Date ScreenServices::now() const
{
    return services_.now();
}

QDateTime ScreenServices::currentDateTime() const
{
    // QDateTime counts in milliseconds, so anything finer is cut off: 1.9 ms after the epoch
    // becomes 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

platform::UserDefaults& ScreenServices::defaults() const
{
    return services_.defaults();
}

bool ScreenServices::flag(const QString& key, bool fallback) const
{
    return services_.defaults().boolean(key.toStdString()).value_or(fallback);
}

void ScreenServices::setFlag(const QString& key, bool value)
{
    services_.defaults().set(key.toStdString(), value);
}

QObject* ScreenServices::installer() const
{
    return &services_.installer();
}

QObject* ScreenServices::calendar() const
{
    return &services_.calendar();
}

QObject* ScreenServices::makeSystemStatus() const
{
    // Without a parent the QML engine takes it: it goes with the screen that asked for it.
    return new SystemStatus(services_);
}

} // namespace parlora::ui
