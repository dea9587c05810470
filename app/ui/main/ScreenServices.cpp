#include "app/ui/main/ScreenServices.h"

#include "app/services/llm/OllamaInstaller.h"
#include "app/shell/AppServices.h"

namespace parlora::ui {

ScreenServices::ScreenServices(AppServices& services, QObject* parent) : QObject(parent), services_(services) {}

Date ScreenServices::now() const
{
    return services_.now();
}

QDateTime ScreenServices::currentDateTime() const
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

platform::UserDefaults& ScreenServices::defaults() const
{
    return services_.defaults();
}

QObject* ScreenServices::installer() const
{
    return &services_.installer();
}

} // namespace parlora::ui
