/*
 * Checks the Azure connection fields and runs the connection test. The checks are computed from
 * the settings object at each read, so inputChanged has to follow whatever they depend on: a
 * field, the services or a running test. A test clears the old result, marks itself as running,
 * calls the client on a worker and then shows either success or the error's text.
 */
#include "app/ui/settings/AzureConfigModel.h"

#include <QStringList>

#include <QUrl>

#include "app/services/llm/AzureOpenAIClient.h"
#include "app/shell/AppServices.h"
#include "app/ui/settings/ErrorText.h"

namespace parlora::ui {

AzureConfigModel::AzureConfigModel(QObject* parent) : QObject(parent)
{
    for (auto changed : {&SettingsStore::azureEndpointChanged, &SettingsStore::azureDeploymentChanged,
                         &SettingsStore::azureAPIKeyChanged})
        connect(&settings_, changed, this, &AzureConfigModel::inputChanged);
}

AzureConfigModel::~AzureConfigModel()
{
    // The test's completion lambda captures this object, so ui_ is invalidated before the members
    // go.
    ui_.invalidate();
}

void AzureConfigModel::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    settings_.setServices(services);
    emit servicesChanged();
    emit inputChanged();
}

bool AzureConfigModel::isUsableEndpoint(const QString& endpoint)
{
    const QUrl url(endpoint.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty();
}

bool AzureConfigModel::endpointValid() const
{
    return settings_.azureEndpoint().isEmpty() || isUsableEndpoint(settings_.azureEndpoint());
}

bool AzureConfigModel::canTest() const
{
    return services_ && !testing_ && !settings_.azureEndpoint().isEmpty() && !settings_.azureDeployment().isEmpty() &&
           !settings_.azureAPIKey().isEmpty() && endpointValid();
}

QString AzureConfigModel::testBlockedReason() const
{
    // No reason is given here although canTest is false: no field is at fault.
    if (!services_ || testing_)
        return {};
    QStringList missing;
    if (settings_.azureEndpoint().isEmpty())
        missing << QStringLiteral("Endpoint");
    if (settings_.azureDeployment().isEmpty())
        missing << QStringLiteral("Deployment-Name");
    if (settings_.azureAPIKey().isEmpty())
        missing << QStringLiteral("API-Schlüssel");
    // Missing fields come before a malformed endpoint. With just the endpoint filled in, the text
    // ends in "Deployment-Name, API-Schlüssel".
    if (!missing.isEmpty())
        return QStringLiteral("Zum Testen fehlt: ") + missing.join(QStringLiteral(", "));
    if (!endpointValid())
        return QStringLiteral("Der Endpoint muss mit https:// oder http:// beginnen.");
    return {};
}

void AzureConfigModel::testConnection()
{
    // Checked again here, since a call need not come from an enabled button; it also keeps a
    // second test from starting during the first.
    if (!canTest())
        return;
    setTestResult(QString());
    setTesting(true);
    AzureOpenAIClient& client = services_->services().azure();
    ui_.run<bool>(
        services_->services().workers(),
        [&client] {
            client.azureChat(AzureOpenAIClient::kConnectionTestPrompt, std::nullopt, 0.0F);
            return true;
        },
        [this](Outcome<bool> outcome) {
            // Whatever the model answered: the connection works.
            setTestResult(outcome.succeeded() ? QStringLiteral("✓ verbunden") : userFacingError(outcome.error));
            // Follows the result, so listeners to testingChanged and testFinished already find it
            // set.
            setTesting(false);
            emit testFinished();
        });
}

void AzureConfigModel::setTesting(bool on)
{
    if (testing_ == on)
        return;
    testing_ = on;
    emit testingChanged();
    // canTest and testBlockedReason depend on testing_ but notify through inputChanged.
    emit inputChanged();
}

void AzureConfigModel::setTestResult(const QString& text)
{
    if (testResult_ == text)
        return;
    testResult_ = text;
    emit testResultChanged();
}

} // namespace parlora::ui
