/*
 * Checks the Ollama model picker on two levels: the static helpers for search and progress text
 * alone, and the whole QML picker with its model against fake servers. The fixture starts a local
 * fake server first and hands its address to the app; load() then creates the picker, finds its
 * model and waits for the first refresh. Scripts decide what a server lists and how a pull
 * proceeds, and the servers' request logs prove what was asked and what was not. Downloads and
 * refreshes run asynchronously, so tests wait on the model's state before they read the items.
 */
#include <cmath>
#include <limits>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/AppServices.h"
#include "app/ui/settings/OllamaModelPickerModel.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/QtPolling.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using testsupport::waitForEvents;

// "remote" is added by load() and selects the variant of the picker. The height matters to
// click(), which aims at points in the window: a card below the edge could count as visible and
// still not get the click.
const QString pickerWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    required property bool remote
    width: 572; height: 1100
    color: Theme.windowBackground
    OllamaModelPicker { objectName: "picker"; x: 24; y: 16; width: 524; services: window.services; isRemote: window.remote }
}
)");

std::vector<std::string> tags(const QString& query)
{
    return OllamaModelPickerModel::filteredTags(query);
}

TEST(OllamaModelPickerModelTest, SearchFiltersTheCatalogueAndOffersTypedTags)
{
    // An empty custom means that no tag is offered for a download of its own.
    struct Case {
        const char* query;
        std::vector<std::string> shown;
        const char* custom;
    };
    // The comparison is by position, so matches must keep this order.
    const std::vector<std::string> all{"gemma3:4b", "llama3.2:3b", "gemma3:12b", "qwen2.5:7b",
                                       "phi3.5:3.8b", "mistral:7b", "llama3.1:8b"};
    // Spaces and tabs around the query are dropped and case does not matter for the filter. "3b"
    // finds llama3.2:3b but not phi3.5:3.8b, which does not contain it, and is still offered as a
    // tag because no catalogue model has exactly that name. "gemma3:4b" is one, so nothing is
    // offered. "Llava:7B" is offered with its capitals kept, while "Llava" without a colon, a name
    // with a slash and a query led by a line break are not.
    const std::vector<Case> cases{
        {"", all, ""},
        {"   ", all, ""},
        {"  Gemma \t", {"gemma3:4b", "gemma3:12b"}, ""},
        {"gemma3:4b", {"gemma3:4b"}, ""},
        {"GEMMA3:4B", {"gemma3:4b"}, ""},
        {"qwen 2.5", {"qwen2.5:7b"}, ""},
        {"3b", {"llama3.2:3b"}, "3b"},
        {"json", {}, "json"},
        {"deepseek-r1:8b", {}, "deepseek-r1:8b"},
        {"Llava:7B", {}, "Llava:7B"},
        {"llava", {}, "llava"},
        {"Llava", {}, ""},
        {"user/model", {}, ""},
        {"\nllava", {}, ""},
    };
    for (const Case& c : cases) {
        const QString query = QString::fromUtf8(c.query);
        EXPECT_EQ(tags(query), c.shown) << c.query;
        EXPECT_EQ(OllamaModelPickerModel::customTagCandidate(query), QString::fromUtf8(c.custom)) << c.query;
    }
}

TEST(OllamaModelPickerModelTest, ProgressLineTruncatesAndStaysOnTheBar)
{
    struct Case {
        double fraction;
        const char* text;
    };
    // The percentage is cut, not rounded: 0.996 gives 99, so 100 appears only for a fraction of 1
    // or more. Values beyond the bar are held at its ends, 250 at 100 % and -1 at 0 %, and NaN
    // counts as 0.
    for (const Case c : {Case{0, "0 % · s"}, Case{0.25, "25 % · s"}, Case{0.996, "99 % · s"}, Case{1.0, "100 % · s"},
                         Case{250.0, "100 % · s"}, Case{-1, "0 % · s"},
                         Case{std::numeric_limits<double>::quiet_NaN(), "0 % · s"}})
        EXPECT_EQ(OllamaModelPickerModel::progressLine(c.fraction, QStringLiteral("s")), QString::fromUtf8(c.text)) << c.fraction;
}

// The server comes before app because its address is needed to build the services. The window is
// loaded by each test, since script and settings have to be in place before the first refresh.
class OllamaModelPickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two near misses on purpose: another size of gemma3, and llama3.2 under a tag other than
        // the catalogue's 3b.
        script.models = {"gemma3:12b", "llama3.2:latest"};
        server = std::make_unique<testsupport::FakeOllamaServer>(script);
        ASSERT_GT(server->start(), 0);
        app = std::make_unique<FixtureApp>(std::vector<Meeting>{}, server->baseUrl());
    }
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    // Can be called again within a test; the model belongs to the loaded window, so its pointer is
    // fetched anew each time.
    void load(bool remote = false)
    {
        QVariantMap properties = app->rootProperties();
        properties.insert(QStringLiteral("remote"), remote);
        ASSERT_TRUE(scene.load(pickerWindow, properties)) << scene.warnings().join('\n').toStdString();
        model = scene.find(QStringLiteral("picker"))->findChild<OllamaModelPickerModel*>();
        ASSERT_NE(model, nullptr);
        // Loading starts a refresh. Until it ends the cards do not yet show what the server holds.
        ASSERT_TRUE(waitForEvents([&] { return !model->refreshing(); }));
        scene.settle(20);
    }
    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    bool shown(const QString& name) const
    {
        QQuickItem* target = item(name);
        return target && target->isVisible();
    }
    // Visibility is required as well, because a click aimed at a hidden item would land on
    // whatever lies at that point.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(20);
    }
    // For items that must be there; shown() is the one that copes with a missing item.
    QString text(const QString& name) const { return item(name)->property("text").toString(); }
    // Waits for both the download and the refresh of the list, so the cards are up to date
    // afterwards. Call it only after the pull has begun, as pullingTag() is empty before that too.
    void waitForPullEnd()
    {
        ASSERT_TRUE(waitForEvents([&] { return model->pullingTag().isEmpty() && !model->refreshing(); }));
        scene.settle(20);
    }

    testsupport::FakeOllamaScript script;
    std::unique_ptr<testsupport::FakeOllamaServer> server;
    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
    OllamaModelPickerModel* model = nullptr;
};

TEST_F(OllamaModelPickerTest, InstalledMeansThatExactModelAndCardsChooseTheSetting)
{
    load();
    EXPECT_EQ(text(QStringLiteral("ollamaConnection")), QStringLiteral("Verbunden"));
    // The "family" is no evidence: an installed 12b does not make the 4b usable.
    EXPECT_TRUE(shown(QStringLiteral("card-gemma3:12b-installed")));
    EXPECT_TRUE(shown(QStringLiteral("card-gemma3:4b-download")));
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-download")));
    EXPECT_TRUE(model->isTagInstalled(QStringLiteral("llama3.2"))) << "an untagged name is its :latest";
    // A tag without a name matches nothing, whatever is installed.
    EXPECT_FALSE(model->isTagInstalled(QStringLiteral(":7b")));
    // An untagged gemma3 means gemma3:latest, and the server holds only the 12b.
    EXPECT_FALSE(model->isTagInstalled(QStringLiteral("gemma3")));

    // The settings hold no model at this point, so the selection comes from the default.
    EXPECT_TRUE(item(QStringLiteral("ollamaCard-llama3.2:3b"))->property("selected").toBool())
        << "the services' default model is the one shown";
    click(QStringLiteral("ollamaCard-mistral:7b"));
    // The server does not have mistral:7b: a card can be chosen before its model is downloaded.
    EXPECT_EQ(app->services().defaults().string("ollamaModel"), "mistral:7b");
    EXPECT_TRUE(item(QStringLiteral("ollamaCard-mistral:7b"))->property("selected").toBool());
    EXPECT_FALSE(item(QStringLiteral("ollamaCard-llama3.2:3b"))->property("selected").toBool());
}

TEST_F(OllamaModelPickerTest, TypingThreeBPullsAModelWithProgressAndKeepsTheSelection)
{
    // 512 of 2048 bytes is a fraction of 0.25, which is the "25 % · downloading" awaited below.
    script.pullLines = {R"({"status":"pulling manifest"})", R"({"status":"downloading","total":2048,"completed":512})",
                        R"({"status":"downloading","total":2048,"completed":2048})", R"({"status":"success"})"};
    // Slows the stream down so that the stage at 25 % lasts long enough to be observed.
    script.tokenDelayMs = 250;
    server->setScript(script);
    load();

    click(QStringLiteral("ollamaSearch"));
    scene.type(QStringLiteral("3b"));
    scene.settle(20);
    EXPECT_TRUE(shown(QStringLiteral("ollamaCard-llama3.2:3b")));
    // The filtered card is absent from the scene, not merely hidden.
    EXPECT_FALSE(item(QStringLiteral("ollamaCard-gemma3:4b")));
    EXPECT_TRUE(shown(QStringLiteral("customTagCard")));
    EXPECT_TRUE(shown(QStringLiteral("ollamaSearchClear")));

    // The progress shows at once, before the server has said anything.
    QQuickItem* download = item(QStringLiteral("card-llama3.2:3b-download"));
    // Sent without click(), whose settling would give the server time to answer before the first
    // progress text is read.
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                      download->mapToScene(QPointF(download->width() / 2, download->height() / 2)).toPoint());
    EXPECT_EQ(model->pullingTag(), QStringLiteral("llama3.2:3b"));
    EXPECT_EQ(model->progressText(), QStringLiteral("0 % · Verbinden mit Ollama …"));
    // From here on the text comes from the server's own status line, no longer from the picker's
    // opening message.
    ASSERT_TRUE(waitForEvents([&] { return model->progressText() == QStringLiteral("25 % · downloading"); }));
    scene.settle(20);
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-progress")));
    EXPECT_FALSE(item(QStringLiteral("customTag-download"))->isEnabled()) << "one download at a time";
    // Goes past the disabled button to show that the model itself turns down a second pull while
    // one runs.
    model->pull(QStringLiteral("3b"));
    EXPECT_EQ(model->pullingTag(), QStringLiteral("llama3.2:3b"));

    // The server holds the model once the download ends.
    testsupport::FakeOllamaScript after = script;
    // The list has to change while the pull is still running, because the refresh that follows its
    // end is what turns the card to installed.
    after.models.push_back("llama3.2:3b");
    server->setScript(after);
    waitForPullEnd();
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-installed")));
    EXPECT_FALSE(shown(QStringLiteral("pullErrorBanner")));
    // The default is still a mere fallback; nothing has been written to the settings.
    EXPECT_FALSE(app->services().defaults().string("ollamaModel").has_value()) << "a download chooses nothing";
    // A single request proves that the pull of "3b" never left the picker. The ASSERT also
    // protects the index on the next line.
    ASSERT_EQ(server->requestsTo("/api/pull").size(), 1U);
    EXPECT_NE(server->requestsTo("/api/pull")[0].body.find("llama3.2:3b"), std::string::npos);

    click(QStringLiteral("ollamaSearchClear"));
    EXPECT_EQ(model->searchQuery(), QString());
    EXPECT_TRUE(shown(QStringLiteral("ollamaCard-gemma3:4b")));
}

TEST_F(OllamaModelPickerTest, ARefusedPullShowsTheServersTextUntilTheNextDownload)
{
    // The refusal comes as a line within the stream, after an ordinary status line, so the pull
    // has already begun when it fails.
    script.pullLines = {R"({"status":"pulling manifest"})", R"({"error":"pull model manifest: file does not exist"})"};
    server->setScript(script);
    load();

    click(QStringLiteral("card-qwen2.5:7b-download"));
    waitForPullEnd();
    EXPECT_TRUE(shown(QStringLiteral("pullErrorBanner")));
    EXPECT_EQ(text(QStringLiteral("pullError")),
              QStringLiteral("Modell-Download fehlgeschlagen: pull model manifest: file does not exist"));
    // The card returns to its download button, which the second attempt below needs.
    EXPECT_TRUE(shown(QStringLiteral("card-qwen2.5:7b-download")));

    model->refresh();
    ASSERT_TRUE(waitForEvents([&] { return !model->refreshing(); }));
    EXPECT_TRUE(shown(QStringLiteral("pullErrorBanner"))) << "a refresh keeps the message";

    script.pullLines = {R"({"status":"success"})"};
    server->setScript(script);
    click(QStringLiteral("card-qwen2.5:7b-download"));
    // Read before the new pull is waited for: starting it is enough to clear the old message.
    EXPECT_FALSE(shown(QStringLiteral("pullErrorBanner")));
    // Lets the second pull finish, so that the fixture is not taken down in the middle of it.
    waitForPullEnd();
}

TEST_F(OllamaModelPickerTest, CancellingADownloadStopsItWithoutAnError)
{
    script.pullLines = {R"({"status":"pulling manifest"})", R"({"status":"downloading","total":1000,"completed":250})",
                        R"({"status":"success"})"};
    // The stream stops after the second line and "success" is not sent, so it takes the cancel to
    // end this download.
    script.stallAfterLines = 2;
    server->setScript(script);
    load();

    click(QStringLiteral("card-mistral:7b-download"));
    // 250 of 1000 is 0.25, which a double holds exactly, so comparing with == is sound here.
    ASSERT_TRUE(waitForEvents([&] { return model->pullProgress() == 0.25; }));
    scene.settle(20);
    click(QStringLiteral("card-mistral:7b-cancel"));
    waitForPullEnd();
    EXPECT_FALSE(shown(QStringLiteral("pullErrorBanner")));
    // After a cancel the card offers the download again, just as it did before.
    EXPECT_TRUE(shown(QStringLiteral("card-mistral:7b-download")));
    server->stop(); // releases the stalled stream
}

TEST_F(OllamaModelPickerTest, AnUnreachableRemoteServerIsOfflineAndStartsNothing)
{
    // Nothing is expected to listen on this port, so the connection fails. The address must be
    // stored before load(), whose first refresh already uses it.
    app->services().defaults().set("remoteOllamaURL", std::string("http://127.0.0.1:9"));
    load(true);
    ASSERT_TRUE(waitForEvents([&] { return !model->refreshing(); }));
    scene.settle(20);
    EXPECT_EQ(text(QStringLiteral("ollamaConnection")), QStringLiteral("Offline"));
    EXPECT_TRUE(shown(QStringLiteral("remoteOllamaURL")));
    EXPECT_EQ(text(QStringLiteral("card-gemma3:4b-unreachable")), QStringLiteral("Remote-Server nicht erreichbar."));
    click(QStringLiteral("ollamaSearch"));
    scene.type(QStringLiteral("llava"));
    scene.settle(20);
    // The search card words it differently from the catalogue cards, even in the remote variant.
    EXPECT_EQ(text(QStringLiteral("customTag-unreachable")), QStringLiteral("Ollama-Daemon nicht erreichbar"));
    // The local fake server is running all the while, so a stray request to it would appear in its
    // log.
    EXPECT_TRUE(server->requestsTo("/api/tags").empty()) << "the remote variant never asks the local server";

    // Typing the right address and "Verbinden" reach the server.
    click(QStringLiteral("remoteOllamaURL"));
    // Selects the old address so that the typing replaces it instead of adding to it.
    QTest::keyClick(scene.window(), Qt::Key_A, Qt::ControlModifier);
    scene.type(QString::fromStdString(server->baseUrl()));
    // The typed address is stored before "Verbinden" is pressed; the press then makes the picker
    // try it.
    EXPECT_EQ(app->services().defaults().string("remoteOllamaURL"), server->baseUrl());
    click(QStringLiteral("ollamaConnect"));
    ASSERT_TRUE(waitForEvents([&] { return model->reachable(); }));
}

// A remote server holding other models than the chosen one: the picker shows what that server has
// and says that the chosen model is not there, before a summary or a chat is refused for it.
TEST_F(OllamaModelPickerTest, ARemoteServerShowsItsModelsAndMarksAChosenModelItLacks)
{
    testsupport::FakeOllamaScript remoteScript;
    // One model from the catalogue and one beyond it, and neither is the default llama3.2:3b,
    // which is therefore the chosen model that is missing.
    remoteScript.models = {"qwen2.5:7b", "deepseek-r1:8b"};
    testsupport::FakeOllamaServer remote(remoteScript);
    ASSERT_GT(remote.start(), 0);
    app->services().defaults().set("remoteOllamaURL", remote.baseUrl());
    load(true);

    EXPECT_EQ(text(QStringLiteral("ollamaConnection")), QStringLiteral("Verbunden"));
    // Takes both a readable list from the server and a chosen model that is not on it; the next
    // test covers what happens without the list.
    EXPECT_TRUE(model->selectedMissing());
    EXPECT_TRUE(shown(QStringLiteral("selectedModelMissingBanner")));
    EXPECT_EQ(text(QStringLiteral("selectedModelMissing")),
              QStringLiteral("Der Server hat das gewählte Modell „llama3.2:3b“ nicht: Zusammenfassungen, Chat und "
                             "Live-Agent würden abgelehnt. Wähle eines seiner Modelle oder lade es herunter."));
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-missing")));
    // The missing mark does not replace the download button: fetching the model is one of the two
    // ways out that the banner names.
    EXPECT_TRUE(shown(QStringLiteral("card-llama3.2:3b-download")));
    EXPECT_FALSE(shown(QStringLiteral("card-gemma3:4b-missing"))) << "only the chosen model is marked";
    EXPECT_TRUE(shown(QStringLiteral("card-qwen2.5:7b-installed")));
    EXPECT_FALSE(shown(QStringLiteral("card-gemma3:12b-installed"))) << "the local server's models are not this one's";
    EXPECT_FALSE(item(QStringLiteral("serverCard-qwen2.5:7b"))) << "a catalogue model has its catalogue card";

    // A model beyond the catalogue can be chosen like any other; the mark goes.
    ASSERT_TRUE(shown(QStringLiteral("serverCard-deepseek-r1:8b")));
    click(QStringLiteral("serverCard-deepseek-r1:8b"));
    EXPECT_EQ(app->services().defaults().string("ollamaModel"), "deepseek-r1:8b");
    EXPECT_TRUE(item(QStringLiteral("serverCard-deepseek-r1:8b"))->property("selected").toBool());
    EXPECT_FALSE(shown(QStringLiteral("selectedModelMissingBanner")));
    EXPECT_FALSE(shown(QStringLiteral("card-llama3.2:3b-missing")));

    // The search covers the server's models too.
    click(QStringLiteral("ollamaSearch"));
    scene.type(QStringLiteral("gemma"));
    scene.settle(20);
    // "gemma" matches neither model of this server, so the extra card must go.
    EXPECT_FALSE(item(QStringLiteral("serverCard-deepseek-r1:8b")));
    // The filter has to be cleared first, or the qwen card clicked next would not be there.
    click(QStringLiteral("ollamaSearchClear"));

    click(QStringLiteral("ollamaCard-qwen2.5:7b"));
    EXPECT_EQ(app->services().defaults().string("ollamaModel"), "qwen2.5:7b");
    // qwen2.5:7b is on the server's list, so choosing it raises no mark.
    EXPECT_FALSE(model->selectedMissing());
    EXPECT_TRUE(server->requestsTo("/api/tags").empty()) << "the remote variant never asks the local server";
}

// A server that lists nothing usable (it does not answer, or its list cannot be read) is no proof
// that the chosen model is missing.
TEST_F(OllamaModelPickerTest, NoMarkWithoutTheServersOwnList)
{
    // With answers false the picker is sent to a dead address and tagsBody plays no part.
    struct Case {
        const char* name;
        std::string tagsBody;
        bool answers;
    } cases[] = {
        {"unreachable", {}, false},
        {"unreadable list", R"({"error":"busy"})", true},
    };
    // The window is loaded anew for each case in the same scene, after the address has been
    // changed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeOllamaScript remoteScript;
        // The second case answers with valid JSON that contains no list of models.
        remoteScript.tagsBody = c.tagsBody;
        testsupport::FakeOllamaServer remote(remoteScript);
        ASSERT_GT(remote.start(), 0);
        app->services().defaults().set("remoteOllamaURL", c.answers ? remote.baseUrl() : std::string("http://127.0.0.1:9"));
        load(true);
        // A server with an unreadable list still counts as reachable; it is the lack of a list
        // that keeps the mark away.
        EXPECT_EQ(model->reachable(), c.answers);
        EXPECT_FALSE(model->selectedMissing());
        EXPECT_FALSE(shown(QStringLiteral("selectedModelMissingBanner")));
        EXPECT_FALSE(shown(QStringLiteral("card-llama3.2:3b-missing")));
    }
}

// The local server's address cannot be used: the picker names the address and what is wrong with it
// once, above the models, and no card advises installing a server; nothing is asked anywhere. The
// remote variant has nothing to say about the local address.
class OllamaModelPickerAddressTest : public OllamaModelPickerTest {
protected:
    // Runs the whole check for one unusable address: the local variant first, then a switch to the
    // remote one and back. The fixture's server keeps running as a witness, and its empty log
    // shows that nobody fell back to it.
    void expectNamed(const std::string& address)
    {
        // Replaces the app made in SetUp, which is possible because no window has been loaded from
        // it yet. The address is applied through the options callback.
        app = std::make_unique<FixtureApp>(std::vector<Meeting>{}, server->baseUrl(), false,
                                           [&](AppServices::Options& options) { options.ollama.useServerAddress(address); });
        ASSERT_TRUE(app->services().ollama().options().addressFault);
        // The expected text is taken from the fault itself, so the model and the banner must both
        // repeat it word for word.
        const QString fault = QString::fromStdString(app->services().ollama().options().addressFault->what());
        const auto started = std::chrono::steady_clock::now();
        load();
        // Five seconds leave room for a slow machine, yet would expose an attempt that waits for a
        // connection to time out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "refused at once";
        EXPECT_FALSE(model->reachable());
        EXPECT_EQ(model->serverProblem(), fault);
        EXPECT_EQ(text(QStringLiteral("ollamaConnection")), QStringLiteral("Offline"));
        EXPECT_TRUE(shown(QStringLiteral("serverProblemBanner")));
        EXPECT_EQ(text(QStringLiteral("serverProblem")), fault);
        // Aimed at the address with 10000 letters, which would fill the window if the banner
        // wrapped it in full.
        EXPECT_LT(item(QStringLiteral("serverProblemBanner"))->height(), 100) << "the banner does not grow with the address";
        EXPECT_EQ(text(QStringLiteral("card-gemma3:4b-unreachable")), QStringLiteral("Adresse nicht nutzbar (siehe oben)."));
        EXPECT_FALSE(shown(QStringLiteral("card-gemma3:4b-download")));
        click(QStringLiteral("ollamaSearch"));
        scene.type(QStringLiteral("llava"));
        scene.settle(20);
        EXPECT_EQ(text(QStringLiteral("customTag-unreachable")), QStringLiteral("Adresse nicht nutzbar (siehe oben)"));
        // Bypasses the cards, which offer no download here, to check that the model refuses as
        // well.
        model->pull(QStringLiteral("llava"));
        EXPECT_TRUE(model->pullingTag().isEmpty()) << "no download without a server";
        EXPECT_TRUE(server->requests().empty()) << "no server was asked in place of the one meant";

        // The remote variant asks its own server: the local address is none of its business.
        app->services().defaults().set("remoteOllamaURL", server->baseUrl());
        // Switching the variant starts a refresh, so its end is awaited before the state is read.
        model->setIsRemote(true);
        ASSERT_TRUE(waitForEvents([&] { return !model->refreshing(); }));
        scene.settle(20);
        EXPECT_TRUE(model->reachable());
        EXPECT_EQ(model->serverProblem(), QString());
        EXPECT_FALSE(shown(QStringLiteral("serverProblemBanner")));
        model->setIsRemote(false);
        ASSERT_TRUE(waitForEvents([&] { return !model->refreshing(); }));
        scene.settle(20);
        // The fault belongs to the local address and returns with that variant; the success on the
        // remote side does not wipe it out.
        EXPECT_TRUE(shown(QStringLiteral("serverProblemBanner")));
    }
};

TEST_F(OllamaModelPickerAddressTest, AnUnusableLocalAddressIsNamedInsteadOfAdviceToInstall)
{
    expectNamed("htp:/127.0.0.1::11476x");
}

TEST_F(OllamaModelPickerAddressTest, AHostNoServerCanHaveIsNamedAtOnce)
{
    // The address is well formed, but the host is far longer than the 253 characters a DNS name
    // may have. It must be turned down without a lookup.
    expectNamed(std::string(10000, 'h') + ":11434");
}

} // namespace
} // namespace parlora::ui
