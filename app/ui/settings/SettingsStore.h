/*
 * Offers each setting as a QML property without keeping a copy: a getter asks the attached
 * defaults every time, and the object's own state is just the connection to them. The switches
 * share flag() and setFlag(), and the text setters share setText(), so the null check and the
 * skipping of equal writes are in one place. The defaults come from the constructor or from
 * setServices(), and the latest call decides. NOTIFY signals follow from the defaults reporting a
 * change, so a key's spelling must agree between getter, setter and the table in keyChanged().
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
#include "app/ui/main/ScreenServices.h"

namespace platform {
class UserDefaults;
}

namespace parlora::ui {

// The settings the screens show, bound to their keys in the user defaults: reading gives the stored
// value or the key's default, writing stores at once. Every key has its own change signal, raised
// for changes made anywhere (another screen, a service), so each screen follows without polling.
// Thread rule: the UI thread; changes made on other threads arrive through the event loop.
class SettingsStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)

    Q_PROPERTY(bool recordSystemAudio READ recordSystemAudio WRITE setRecordSystemAudio NOTIFY recordSystemAudioChanged)
    Q_PROPERTY(bool showMenuBarItem READ showMenuBarItem WRITE setShowMenuBarItem NOTIFY showMenuBarItemChanged)
    Q_PROPERTY(bool detectMeetingApps READ detectMeetingApps WRITE setDetectMeetingApps NOTIFY detectMeetingAppsChanged)
    Q_PROPERTY(bool autoStartFromCalendar READ autoStartFromCalendar WRITE setAutoStartFromCalendar NOTIFY autoStartFromCalendarChanged)
    Q_PROPERTY(int autoDeleteDays READ autoDeleteDays WRITE setAutoDeleteDays NOTIFY autoDeleteDaysChanged)
    Q_PROPERTY(bool hasOnboarded READ hasOnboarded WRITE setHasOnboarded NOTIFY hasOnboardedChanged)
    Q_PROPERTY(QString whisperModel READ whisperModel WRITE setWhisperModel NOTIFY whisperModelChanged)
    Q_PROPERTY(QString whisperLanguage READ whisperLanguage WRITE setWhisperLanguage NOTIFY whisperLanguageChanged)
    Q_PROPERTY(QString llmBackend READ llmBackend WRITE setLlmBackend NOTIFY llmBackendChanged)
    Q_PROPERTY(QString ollamaModel READ ollamaModel WRITE setOllamaModel NOTIFY ollamaModelChanged)
    Q_PROPERTY(QString remoteOllamaURL READ remoteOllamaURL WRITE setRemoteOllamaURL NOTIFY remoteOllamaURLChanged)
    Q_PROPERTY(QString azureEndpoint READ azureEndpoint WRITE setAzureEndpoint NOTIFY azureEndpointChanged)
    Q_PROPERTY(QString azureDeployment READ azureDeployment WRITE setAzureDeployment NOTIFY azureDeploymentChanged)
    Q_PROPERTY(QString azureAPIVersion READ azureAPIVersion WRITE setAzureAPIVersion NOTIFY azureAPIVersionChanged)
    Q_PROPERTY(QString azureAPIKey READ azureAPIKey WRITE setAzureAPIKey NOTIFY azureAPIKeyChanged)

public:
    // Starts detached, which lets QML create the object first and set its services afterwards.
    explicit SettingsStore(QObject* parent = nullptr);
    // Attaches at once. The defaults are borrowed and must live until this object is destroyed or
    // attached elsewhere, because detaching still calls them.
    SettingsStore(platform::UserDefaults& defaults, QObject* parent = nullptr);
    ~SettingsStore() override;

    // Becomes null by itself when the services object is destroyed, as the member is a QPointer.
    ScreenServices* services() const { return services_; }
    // The same object again does nothing. Null detaches, after which the getters return to their
    // fallbacks.
    void setServices(ScreenServices* services);

    // On until something else is stored.
    bool recordSystemAudio() const { return flag("recordSystemAudio", true); }
    void setRecordSystemAudio(bool on) { setFlag("recordSystemAudio", on); }
    bool showMenuBarItem() const { return flag("showMenuBarItem", true); }
    void setShowMenuBarItem(bool on) { setFlag("showMenuBarItem", on); }
    bool detectMeetingApps() const { return flag("detectMeetingApps", true); }
    void setDetectMeetingApps(bool on) { setFlag("detectMeetingApps", on); }
    // Off until the person turns it on, unlike the three switches above.
    bool autoStartFromCalendar() const { return flag("autoStartFromCalendar", false); }
    void setAutoStartFromCalendar(bool on) { setFlag("autoStartFromCalendar", on); }
    // 0 when nothing is stored, which the privacy menu shows as its "never" entry. The value is
    // not limited to the menu's choices: a stored 14 is returned as 14, and choiceIndex() then
    // gives -1.
    int autoDeleteDays() const;
    void setAutoDeleteDays(int days);
    bool hasOnboarded() const { return flag("hasOnboarded", false); }
    void setHasOnboarded(bool on) { setFlag("hasOnboarded", on); }

    // The getter takes its key from AppSettings::Key while the setter spells it out, so a renamed
    // key has to be changed in both.
    QString whisperModel() const;
    void setWhisperModel(const QString& value) { setText("whisperModel", value); }
    QString whisperLanguage() const;
    void setWhisperLanguage(const QString& value) { setText("whisperLanguage", value); }
    QString llmBackend() const;
    void setLlmBackend(const QString& value) { setText("llmBackend", value); }
    // One default for every reader: the services' model, which the summaries really use.
    QString ollamaModel() const;
    void setOllamaModel(const QString& value) { setText("ollamaModel", value); }
    QString remoteOllamaURL() const;
    void setRemoteOllamaURL(const QString& value) { setText("remoteOllamaURL", value); }
    // An empty result can mean that nothing is stored or that an empty text is.
    QString azureEndpoint() const { return text("azureEndpoint", ""); }
    void setAzureEndpoint(const QString& value) { setText("azureEndpoint", value); }
    QString azureDeployment() const { return text("azureDeployment", ""); }
    void setAzureDeployment(const QString& value) { setText("azureDeployment", value); }
    QString azureAPIVersion() const;
    void setAzureAPIVersion(const QString& value) { setText("azureAPIVersion", value); }
    QString azureAPIKey() const { return text("azureAPIKey", ""); }
    void setAzureAPIKey(const QString& value) { setText("azureAPIKey", value); }

    // Null while detached. Ownership stays with whoever supplied the defaults.
    platform::UserDefaults* defaults() const { return defaults_; }

signals:
    // Raised after the new defaults are attached and before the signals of the single keys.
    void servicesChanged();
    // Like the others here it carries no value, so a handler calls the getter to learn the new
    // one.
    void recordSystemAudioChanged();
    void showMenuBarItemChanged();
    void detectMeetingAppsChanged();
    void autoStartFromCalendarChanged();
    void autoDeleteDaysChanged();
    void hasOnboardedChanged();
    void whisperModelChanged();
    void whisperLanguageChanged();
    void llmBackendChanged();
    void ollamaModelChanged();
    void remoteOllamaURLChanged();
    void azureEndpointChanged();
    void azureDeploymentChanged();
    void azureAPIVersionChanged();
    void azureAPIKeyChanged();
    // The prompt templates: the own ones, the edits of the built-in ones, or the active one.
    void templatesChanged();

private:
    // Ends the former connection before making the new one; null just ends it. It emits nothing,
    // so a caller whose listeners need to read again must follow with emitAll().
    void attach(platform::UserDefaults* defaults);
    void keyChanged(const std::string& key);
    // Raises the property signals whether or not the values differ, since the old and new defaults
    // are not compared.
    void emitAll();
    bool flag(const char* key, bool fallback) const;
    void setFlag(const char* key, bool value);
    QString text(const char* key, const char* fallback) const;
    void setText(const char* key, const QString& value);

    QPointer<ScreenServices> services_;
    // Null while detached.
    std::unique_ptr<UiThread> binding_; // of the attached store
    // Not owned; null means detached, and every read and write tests it.
    platform::UserDefaults* defaults_ = nullptr;
    // Set back to 0 on detaching, but defaults_ decides whether there is an observer to remove.
    std::uint64_t observer_ = 0;
};

} // namespace parlora::ui
