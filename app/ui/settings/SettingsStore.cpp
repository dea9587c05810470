/*
 * Reads and writes settings through a UserDefaults it does not own, and turns that object's key
 * notifications into Qt signals. attach() makes and ends the connection, so at most one observer
 * is registered at a time. A setter emits nothing itself: its write comes back through the
 * observer to keyChanged(), which looks up the signal. While nothing is attached, getters give
 * their fallbacks and setters do nothing.
 */
#include "app/ui/settings/SettingsStore.h"

#include "app/model/PromptTemplate.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string_view>

#include "app/model/AppSettings.h"
#include "app/shell/AppServices.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {
namespace {

QString fromView(std::string_view text)
{
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

SettingsStore::SettingsStore(QObject* parent) : QObject(parent) {}

SettingsStore::SettingsStore(platform::UserDefaults& defaults, QObject* parent) : QObject(parent)
{
    attach(&defaults);
}

SettingsStore::~SettingsStore()
{
    // The observer holds a raw pointer to this object, so it has to be removed before the members
    // go.
    attach(nullptr);
}

void SettingsStore::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    // Attaching comes before the signals, so that handlers already read from the new defaults.
    attach(services ? &services->defaults() : nullptr);
    emit servicesChanged();
    emitAll();
}

void SettingsStore::attach(platform::UserDefaults* defaults)
{
    if (defaults_) {
        // The id belongs to the defaults that issued it, so removal must happen before defaults_
        // is replaced.
        defaults_->removeObserver(observer_);
        binding_.reset();
    }
    defaults_ = defaults;
    observer_ = 0;
    if (!defaults_)
        return;
    // The store's observers are called after a change on whatever thread made it, and may still be
    // called just after they were removed: each attachment reaches this object through its own
    // UiThread, which the next one replaces.
    binding_ = std::make_unique<UiThread>(this);
    // The inner lambda copies the key, because the reference may no longer be valid when a call
    // from another thread runs later.
    observer_ = defaults_->addObserver([this, call = binding_->caller()](const std::string& key) {
        // A handler may write another key: on this thread the change is taken at once.
        call([this, key] { keyChanged(key); });
    });
}

void SettingsStore::keyChanged(const std::string& key)
{
    using Signal = void (SettingsStore::*)();
    // Built on the first call and then shared by all instances. The three template keys lead to
    // one signal.
    static const std::map<std::string, Signal> signalOf = {
        {"recordSystemAudio", &SettingsStore::recordSystemAudioChanged},
        {"showMenuBarItem", &SettingsStore::showMenuBarItemChanged},
        {"detectMeetingApps", &SettingsStore::detectMeetingAppsChanged},
        {"autoStartFromCalendar", &SettingsStore::autoStartFromCalendarChanged},
        {"autoDeleteDays", &SettingsStore::autoDeleteDaysChanged},
        {"hasOnboarded", &SettingsStore::hasOnboardedChanged},
        {"whisperModel", &SettingsStore::whisperModelChanged},
        {"whisperLanguage", &SettingsStore::whisperLanguageChanged},
        {"llmBackend", &SettingsStore::llmBackendChanged},
        {"ollamaModel", &SettingsStore::ollamaModelChanged},
        {"remoteOllamaURL", &SettingsStore::remoteOllamaURLChanged},
        {"azureEndpoint", &SettingsStore::azureEndpointChanged},
        {"azureDeployment", &SettingsStore::azureDeploymentChanged},
        {"azureAPIVersion", &SettingsStore::azureAPIVersionChanged},
        {"azureAPIKey", &SettingsStore::azureAPIKeyChanged},
        {PromptTemplate::customTemplatesKey, &SettingsStore::templatesChanged},
        {PromptTemplate::overridesKey, &SettingsStore::templatesChanged},
        {PromptTemplate::activeKey, &SettingsStore::templatesChanged},
    };
    // The defaults may report keys that have no entry here; those are ignored.
    const auto it = signalOf.find(key);
    if (it != signalOf.end())
        (this->*(it->second))();
}

void SettingsStore::emitAll()
{
    // Going through keyChanged() keeps the choice of signal in one table. A new property's key
    // belongs in both places, or its readers would keep the old value after a switch of services.
    for (const char* key : {"recordSystemAudio", "showMenuBarItem", "detectMeetingApps", "autoStartFromCalendar",
                            "autoDeleteDays", "hasOnboarded", "whisperModel", "whisperLanguage", "llmBackend",
                            "ollamaModel", "remoteOllamaURL", "azureEndpoint", "azureDeployment", "azureAPIVersion",
                            "azureAPIKey"})
        keyChanged(key);
}

bool SettingsStore::flag(const char* key, bool fallback) const
{
    // The fallback stands in for a missing value only: a stored false stays false even where the
    // fallback is true.
    return defaults_ ? defaults_->boolean(key).value_or(fallback) : fallback;
}

void SettingsStore::setFlag(const char* key, bool value)
{
    // A missing key is written even when the value equals the getter's fallback, so an explicit
    // choice is kept. An equal stored value is not written again.
    if (defaults_ && (!defaults_->boolean(key) || *defaults_->boolean(key) != value))
        defaults_->set(key, value);
}

QString SettingsStore::text(const char* key, const char* fallback) const
{
    if (!defaults_)
        return QString::fromUtf8(fallback);
    // A stored empty text is returned as it is and does not bring back the fallback.
    return QString::fromStdString(defaults_->string(key).value_or(fallback));
}

void SettingsStore::setText(const char* key, const QString& value)
{
    const std::string stored = value.toStdString();
    // A missing key compares unequal to any text, so even an empty text is stored the first time.
    if (defaults_ && defaults_->string(key) != stored)
        defaults_->set(key, stored);
}

int SettingsStore::autoDeleteDays() const
{
    if (!defaults_)
        return 0;
    const auto days = defaults_->integer(AppSettings::Key::autoDeleteDays).value_or(0);
    // The stored number is wider than int. Clamping turns 3000000000 into 2147483647, where a
    // plain cast would change it to an unrelated value.
    return static_cast<int>(std::clamp<std::int64_t>(days, INT32_MIN, INT32_MAX));
}

void SettingsStore::setAutoDeleteDays(int days)
{
    // Widening days first makes the comparison with the stored optional exact; a missing key
    // counts as different, so 0 can be stored explicitly.
    if (defaults_ && defaults_->integer(AppSettings::Key::autoDeleteDays) != std::int64_t{days})
        defaults_->set(AppSettings::Key::autoDeleteDays, days);
}

QString SettingsStore::whisperModel() const
{
    return text(AppSettings::Key::whisperModel, "openai_whisper-base");
}

QString SettingsStore::whisperLanguage() const
{
    // Both branches end in the same default text, so a screen shows the same language before
    // attachment and with an empty store.
    return defaults_ ? QString::fromStdString(defaults_->string(AppSettings::Key::whisperLanguage)
                                                  .value_or(std::string(AppSettings::defaultWhisperLanguage)))
                     : fromView(AppSettings::defaultWhisperLanguage);
}

QString SettingsStore::llmBackend() const
{
    return text(AppSettings::Key::llmBackend, "localOllama");
}

QString SettingsStore::ollamaModel() const
{
    return defaults_ ? QString::fromStdString(defaults_->string(AppSettings::Key::ollamaModel)
                                                  .value_or(std::string(AppSettings::defaultOllamaModel)))
                     : fromView(AppSettings::defaultOllamaModel);
}

QString SettingsStore::remoteOllamaURL() const
{
    return defaults_ ? QString::fromStdString(defaults_->string(AppSettings::Key::remoteOllamaURL)
                                                  .value_or(std::string(AppSettings::defaultRemoteOllamaURL)))
                     : fromView(AppSettings::defaultRemoteOllamaURL);
}

QString SettingsStore::azureAPIVersion() const
{
    return defaults_ ? QString::fromStdString(defaults_->string(AppSettings::Key::azureAPIVersion)
                                                  .value_or(std::string(AppSettings::defaultAzureAPIVersion)))
                     : fromView(AppSettings::defaultAzureAPIVersion);
}

} // namespace parlora::ui
