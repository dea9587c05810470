/*
 * Drives the Azure form in a real window with simulated clicks and keys against servers on the
 * local machine. A test fills the settings by typing or by writing them straight into the
 * defaults, lets the scene settle so the bindings follow, then reads texts, visibility and enabled
 * state from items found by their object name. The connection test runs through the HttpClient
 * that the fixture hands to the services, so its short time limit decides when a silent server
 * counts as timed out. Any QML warning left at the end fails the test.
 */
#include <QQuickItem>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/AppServices.h"
#include "app/ui/settings/AzureConfigModel.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/HttpClient.h"
#include "testing/QtPolling.h"
#include "tools/fake_azure/FakeAzureServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;

// The two required properties are filled from the map passed to the scene's load. The object name
// "form" is the handle by which SetUp reaches the form's model.
const QString formWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 572; height: 420
    color: Theme.windowBackground
    AzureConfigForm { objectName: "form"; x: 24; y: 16; width: 524; services: window.services }
}
)");

// Member order matters: http and server are declared before app and therefore outlive it, and
// scene comes after app, so the window is gone before the services it shows.
class AzureConfigFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(server.start(), 0);
        // The callback stores a plain pointer to the fixture's client in the options, so http has
        // to stay alive as long as app.
        app = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), false,
                                           [this](AppServices::Options& options) { options.azureHttp = &http; });
        ASSERT_TRUE(scene.load(formWindow, app->rootProperties())) << scene.warnings().join('\n').toStdString();
        // The model is a child object of the form. With it a test can start a connection test
        // without the button and watch its signals.
        model = scene.find(QStringLiteral("form"))->findChild<AzureConfigModel*>();
        ASSERT_NE(model, nullptr);
    }
    // A failed binding is merely a warning to QML; without this check a broken form could still
    // pass.
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Clicks the middle of the item, converted to window coordinates as mouseClick expects. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(20);
    }
    // The click comes first because the keys go to whichever field has the focus.
    void typeInto(const QString& field, const QString& text)
    {
        click(field);
        scene.type(text);
        scene.settle(20);
    }
    QString result() const { return item(QStringLiteral("azureTestResult"))->property("text").toString(); }
    bool buttonEnabled() const { return item(QStringLiteral("azureTest"))->isEnabled(); }
    // Runs the test by a click and waits for its result.
    QString test()
    {
        // The spy must exist before the click, or a quick answer would be missed. For the same
        // reason the count is looked at before wait(), which reacts only to a further signal.
        QSignalSpy finished(model, &AzureConfigModel::testFinished);
        click(QStringLiteral("azureTest"));
        EXPECT_TRUE(finished.count() > 0 || finished.wait(10000));
        scene.settle(20);
        return result();
    }
    platform::UserDefaults& defaults() { return app->services().defaults(); }

    // The 700 ms bound is what ends a test against a server that stays silent. It lies well below
    // the 10 s for which test() waits.
    platform::HttpClient http{platform::HttpClient::Options{.totalTimeout = std::chrono::milliseconds(700), .proxy = {}}};
    testsupport::FakeAzureServer server;
    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
    AzureConfigModel* model = nullptr;
};

TEST_F(AzureConfigFormTest, EmptySettingsShowPlaceholdersAndTheVersionAndTypingWritesEachKey)
{
    EXPECT_EQ(item(QStringLiteral("azureEndpoint"))->property("text").toString(), QString());
    EXPECT_EQ(item(QStringLiteral("azureAPIVersion"))->property("text").toString(), QStringLiteral("2024-08-01-preview"));
    EXPECT_EQ(item(QStringLiteral("azureDeployment"))->property("placeholderText").toString(), QStringLiteral("gpt-4o"));
    EXPECT_FALSE(buttonEnabled());
    // 2 is TextInput.Password in Qt Quick.
    EXPECT_EQ(item(QStringLiteral("azureAPIKey"))->property("echoMode").toInt(), 2) << "the key is a password field";
    // The button looks off and the form says why.
    EXPECT_LT(item(QStringLiteral("azureTest"))->opacity(), 0.6);
    // Gives an empty string when the line is hidden or absent, so comparing with QString() means
    // that no reason is shown.
    const auto blocked = [this] {
        QQuickItem* line = item(QStringLiteral("azureTestBlocked"));
        return line && line->isVisible() ? line->property("text").toString() : QString();
    };
    EXPECT_EQ(blocked(), QStringLiteral("Zum Testen fehlt: Endpoint, Deployment-Name, API-Schlüssel"));
    // Here the key sits in the settings file, readable by its owner only.
    const QString note = item(QStringLiteral("azureKeyNote"))->property("text").toString();
    EXPECT_TRUE(note.contains(QStringLiteral("0600"))) << note.toStdString();
    EXPECT_FALSE(note.contains(QStringLiteral("Schlüsselbund"))) << note.toStdString();

    typeInto(QStringLiteral("azureEndpoint"), QString::fromStdString(server.baseUrl()));
    typeInto(QStringLiteral("azureDeployment"), QStringLiteral("gpt-4o"));
    EXPECT_EQ(blocked(), QStringLiteral("Zum Testen fehlt: API-Schlüssel"));
    EXPECT_FALSE(buttonEnabled()) << "no key yet";
    typeInto(QStringLiteral("azureAPIKey"), QStringLiteral("test-key"));
    EXPECT_EQ(blocked(), QString());
    EXPECT_EQ(item(QStringLiteral("azureTest"))->opacity(), 1.0);
    EXPECT_EQ(defaults().string("azureEndpoint"), server.baseUrl());
    EXPECT_EQ(defaults().string("azureDeployment"), "gpt-4o");
    EXPECT_EQ(defaults().string("azureAPIKey"), "test-key");
    EXPECT_TRUE(buttonEnabled());

    // The version is not required.
    defaults().set("azureAPIVersion", std::string());
    // The value was changed behind the form's back; settling lets the bindings catch up before the
    // button is read.
    scene.settle(20);
    EXPECT_TRUE(buttonEnabled());

    // All required fields are filled here, so the missing scheme alone blocks the button and the
    // text changes from a list of gaps to the address rule.
    defaults().set("azureEndpoint", std::string("example.org"));
    scene.settle(20);
    EXPECT_FALSE(buttonEnabled());
    EXPECT_EQ(blocked(), QStringLiteral("Der Endpoint muss mit https:// oder http:// beginnen."));
}

TEST_F(AzureConfigFormTest, ResultTextsOfTheConnectionTest)
{
    defaults().set("azureEndpoint", server.baseUrl());
    defaults().set("azureDeployment", std::string("gpt-4o"));
    defaults().set("azureAPIKey", std::string("test-key"));
    scene.settle(20);

    testsupport::FakeAzureScript empty;
    empty.answer = "";
    server.setScript(empty);
    EXPECT_EQ(test(), QStringLiteral("✓ verbunden")) << "whatever the model answers";
    // Stops the test here if nothing was recorded, since the next line indexes the first request.
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_NE(server.requests()[0].body.find("Say 'ok' in one word."), std::string::npos);

    defaults().set("azureAPIKey", std::string("wrong"));
    const QString denied = test();
    EXPECT_TRUE(denied.startsWith(QStringLiteral("Generierung fehlgeschlagen: Azure HTTP 401: {"))) << denied.toStdString();
    // At most 200 characters of the server's body follow the prefix: the prefix has 44, so the
    // whole text may have 244. The brace in the check above already belongs to the body.
    EXPECT_LE(denied.size(), QStringLiteral("Generierung fehlgeschlagen: Azure HTTP 401: ").size() + 200);

    // With the right key back, the answer is the scripted 404 and no longer the 401.
    defaults().set("azureAPIKey", std::string("test-key"));
    testsupport::FakeAzureScript missing;
    missing.status = 404;
    // At 104 characters this body stays under the limit of 200 and is expected uncut.
    missing.body = R"({"error":{"code":"DeploymentNotFound","message":"The API deployment for this resource does not exist."}})";
    server.setScript(missing);
    EXPECT_EQ(test(), QStringLiteral("Generierung fehlgeschlagen: Azure HTTP 404: ") + QString::fromStdString(missing.body));
}

TEST_F(AzureConfigFormTest, ASilentServerTimesOutWhileTheFormShowsTheSpinnerAndNoSecondTest)
{
    // A server that accepts and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Serves as a count of the connections made. The sockets remain children of the QTcpServer,
    // which deletes them.
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { held.push_back(silent.nextPendingConnection()); });

    defaults().set("azureEndpoint", "http://127.0.0.1:" + std::to_string(silent.serverPort()));
    defaults().set("azureDeployment", std::string("gpt-4o"));
    defaults().set("azureAPIKey", std::string("test-key"));
    scene.settle(20);
    model->testConnection(); // an earlier result …
    // This first run has to end with a visible result; otherwise the later check that the result
    // vanishes would prove nothing.
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !model->testing(); }));
    EXPECT_EQ(result(), QStringLiteral("Zeitüberschreitung: Der Server hat nicht rechtzeitig geantwortet."));

    click(QStringLiteral("azureTest"));
    // From here to the next wait the checks rely on the test still running, so together they must
    // fit into the client's 700 ms.
    EXPECT_TRUE(model->testing());
    EXPECT_TRUE(item(QStringLiteral("azureTesting"))->isVisible());
    // The spinner turns while the test runs.
    QQuickItem* arc = item(QStringLiteral("azureTestingArc"));
    ASSERT_NE(arc, nullptr);
    const qreal turned = arc->rotation();
    EXPECT_TRUE(testsupport::waitForEvents([&] { return arc->rotation() != turned; })) << "the spinner stands still";
    EXPECT_FALSE(item(QStringLiteral("azureTestResult"))->isVisible()) << "… vanishes when the next test starts";
    EXPECT_FALSE(buttonEnabled());
    click(QStringLiteral("azureTest")); // ignored while one runs
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !model->testing(); }));
    // One connection comes from the direct call and one from the first click; a third would mean
    // that the click during the run got through.
    EXPECT_EQ(held.size(), 2U) << "two tests, not three";
    EXPECT_FALSE(item(QStringLiteral("azureTesting"))->isVisible());
    EXPECT_TRUE(buttonEnabled());
}

TEST_F(AzureConfigFormTest, OnlyWebAddressesAreAcceptedAsEndpoint)
{
    // Deployment and key are valid from the start, so the endpoint is the one thing that can
    // disable the button.
    defaults().set("azureDeployment", std::string("gpt-4o"));
    defaults().set("azureAPIKey", std::string("test-key"));
    // Two wrong schemes, no scheme at all, and a right scheme without a host.
    for (const char* endpoint : {"file:///etc/passwd", "ftp://example.org", "example.org", "https://"}) {
        defaults().set("azureEndpoint", std::string(endpoint));
        scene.settle(20);
        EXPECT_TRUE(item(QStringLiteral("azureEndpointError"))->isVisible()) << endpoint;
        EXPECT_FALSE(buttonEnabled()) << endpoint;
    }
    defaults().set("azureEndpoint", std::string("https://mein-resource.openai.azure.com/"));
    scene.settle(20);
    EXPECT_FALSE(item(QStringLiteral("azureEndpointError"))->isVisible());
    EXPECT_TRUE(buttonEnabled());
}

} // namespace
} // namespace parlora::ui
