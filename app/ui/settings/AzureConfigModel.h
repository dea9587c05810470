#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/settings/SettingsStore.h"

namespace parlora::ui {

// The Azure OpenAI connection form: whether the connection can be tested, whether the endpoint is
// an address the client may use (http or https only), and the result of the last test, which sends
// one short prompt through the program's Azure client on a worker. The four fields themselves are
// the settings object's; the result lives as long as the form.
// Thread rule: the UI thread.
class AzureConfigModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
    Q_PROPERTY(QString testResult READ testResult NOTIFY testResultChanged)
    Q_PROPERTY(bool endpointValid READ endpointValid NOTIFY inputChanged)
    Q_PROPERTY(bool canTest READ canTest NOTIFY inputChanged)
    // Why "Verbindung testen" is off: the fields still missing, or an endpoint that is no web address.
    Q_PROPERTY(QString testBlockedReason READ testBlockedReason NOTIFY inputChanged)

public:
    explicit AzureConfigModel(QObject* parent = nullptr);
    ~AzureConfigModel() override;

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    bool testing() const { return testing_; }
    QString testResult() const { return testResult_; }
    // Empty counts as valid: the form shows its placeholder, not an error.
    bool endpointValid() const;
    bool canTest() const;
    QString testBlockedReason() const;

    static bool isUsableEndpoint(const QString& endpoint);

    Q_INVOKABLE void testConnection();

signals:
    void servicesChanged();
    void testingChanged();
    void testResultChanged();
    void inputChanged();
    // The test has ended (with its result shown).
    void testFinished();

private:
    void setTesting(bool on);
    void setTestResult(const QString& text);

    QPointer<ScreenServices> services_;
    SettingsStore settings_;
    UiThread ui_{this};
    bool testing_ = false;
    QString testResult_;
};

} // namespace parlora::ui
