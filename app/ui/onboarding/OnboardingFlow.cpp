/*
 * Keeps the position in the first-run pages as a bounded counter and passes completion on through
 * a settings store.
 */
#include "app/ui/onboarding/OnboardingFlow.h"

namespace parlora::ui {

OnboardingFlow::OnboardingFlow(QObject* parent) : QObject(parent) {}

void OnboardingFlow::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    settings_.setServices(services);
    emit servicesChanged();
}

void OnboardingFlow::advance()
{
    // At step 4 of 5, 4 + 1 >= 5 returns without a signal.
    if (step_ + 1 >= stepCount())
        return;
    ++step_;
    emit stepChanged();
}

void OnboardingFlow::finish()
{
    settings_.setHasOnboarded(true);
    emit finished();
}

} // namespace parlora::ui
