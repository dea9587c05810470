#include "tools/screens/SettingsScreens.h"

#include <stdexcept>

#include <QQuickItem>
#include <QTest>

#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/SpeechModelProblem.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/ui/onboarding/VoiceEnrollmentModel.h"
#include "app/shell/AppServices.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "tools/fake_azure/FakeAzureServer.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/fake_repository/FakeRepositoryServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"

namespace parlora::screens {
namespace {

using KeepAliveList = std::vector<std::shared_ptr<void>>;
using Prepare = std::function<QVariantMap(KeepAliveList&)>;
using Act = std::function<void(QmlScene&, KeepAliveList&)>;

const QString aiTabWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 620; height: 2350
    color: Theme.windowBackground
    Component.onCompleted: Theme.dark = true
    AISettingsTab { anchors.fill: parent; services: window.services }
}
)");

// The settings' "Eigene Stimme" sheet itself, at the size it comes up at. %1: the countdown's step
// in milliseconds.
const QString enrollmentWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
VoiceEnrollmentSheet {
    required property var viewModel
    tickIntervalMs: %1
    Component.onCompleted: Theme.dark = true
}
)");

const QString onboardingWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 900; height: 720
    OnboardingView { anchors.fill: parent; services: window.services }
}
)");

// A fixture root over a fake language-model server with "gemma3:4b" installed whose downloads stop
// at a quarter; the root comes first in `keepAlive`.
Prepare overOllama(std::function<void(FixtureApp&)> then = {})
{
    return [then](KeepAliveList& keepAlive) {
        testsupport::FakeOllamaScript script;
        script.models = {"gemma3:4b"};
        script.pullLines = {R"({"status":"pulling manifest"})",
                            R"({"status":"pulling 6a0746a1ec1a","total":2048,"completed":512})",
                            R"({"status":"success"})"};
        script.stallAfterLines = 2;
        auto server = std::make_shared<testsupport::FakeOllamaServer>(script);
        server->start();
        auto app = std::make_shared<FixtureApp>(std::vector<Meeting>{}, server->baseUrl());
        keepAlive.push_back(app);
        keepAlive.push_back(server);
        if (then)
            then(*app);
        return app->rootProperties();
    };
}

void press(QmlScene& scene, const QString& name)
{
    auto* item = qobject_cast<QQuickItem*>(scene.find(name));
    if (!item)
        return;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    scene.settle(30);
}

void waitFor(QmlScene& scene, const std::function<bool()>& done)
{
    testsupport::waitForEvents(done, std::chrono::seconds(10));
    scene.settle(60);
}

// The model picker's view model; null when the scene shows none.
QObject* ollamaPickerModel(QmlScene& scene)
{
    QObject* picker = scene.find(QStringLiteral("ollamaPicker"));
    return picker ? qvariant_cast<QObject*>(picker->property("model")) : nullptr;
}

// Walks the onboarding to `step` with its skip buttons.
Act onboardingAt(int step, Act then = {})
{
    return [step, then](QmlScene& scene, KeepAliveList& keepAlive) {
        const QStringList advance{QStringLiteral("welcomeStart"), QStringLiteral("permissionsSkip"),
                                  QStringLiteral("modelsNext"), QStringLiteral("enrollmentSkip")};
        for (int i = 0; i < step; ++i) {
            press(scene, advance[i]);
            scene.settle(600);
        }
        if (then)
            then(scene, keepAlive);
        scene.settle(100);
    };
}

// A fixture root whose enrollment microphone does what `take` says, and whose speaker models come
// from a hub that does not have them (`gated`: that serves nothing without a token, which the
// program does not have); the root comes first in `keepAlive`, and the take's held writes are let in
// before it goes.
Prepare enrollmentOver(FixtureApp::EnrollmentTake take, bool gated = false)
{
    return [take, gated](KeepAliveList& keepAlive) {
        auto folders = std::make_shared<testsupport::TempDir>();
        std::filesystem::create_directories(*folders / "hub");
        testsupport::FakeRepositoryServer::Options hubOptions;
        hubOptions.root = *folders / "hub";
        if (gated)
            hubOptions.token = "hf_fixture";
        auto hub = std::make_shared<testsupport::FakeRepositoryServer>(hubOptions);
        if (!hub->start())
            throw std::runtime_error("the fixture's model hub cannot listen");
        auto app = std::make_shared<FixtureApp>(
            std::vector<Meeting>{}, std::string(), false,
            [take, endpoint = hub->baseURL(), at = folders->path()](AppServices::Options& options) {
                FixtureApp::withEnrollmentTake(take)(options);
                options.diarization.modelLoader = {};
                options.diarization.modelsFolder = at / "speaker-models";
                options.diarization.install.hub.endpoint = endpoint;
                options.diarization.install.hub.downloadBase = at / "snapshots";
                options.diarization.install.hub.token = "";
                // Nothing comes to convert: the hub has no checkpoints.
                const auto nothingToConvert = [](const std::filesystem::path&, const std::filesystem::path&, std::stop_token) {
                    throw std::logic_error("nothing was fetched to convert");
                };
                options.diarization.install.segmentation = nothingToConvert;
                options.diarization.install.embedding = nothingToConvert;
            });
        keepAlive.push_back(app);
        keepAlive.push_back(hub);
        keepAlive.push_back(folders);
        if (take.saved)
            keepAlive.push_back(std::shared_ptr<void>(nullptr, [saved = take.saved](void*) { *saved = true; }));
        return app->rootProperties();
    };
}

// What the screen waits for the enrollment to show.
using EnrollmentShows = std::function<bool(const QObject& enrollment)>;

// Presses the sheet's main button once the screens' clock says it has offered what it offers for a
// while, as a person does, and waits until the enrollment shows what `shown` asks for.
void pressAction(QmlScene& scene, KeepAliveList& keepAlive, const EnrollmentShows& shown)
{
    auto* app = static_cast<FixtureApp*>(keepAlive.front().get());
    app->screenOffset += ui::VoiceEnrollmentModel::actionSettle;
    press(scene, QStringLiteral("enrollmentAction"));
    const QObject* enrollment = scene.find(QStringLiteral("enrollment"));
    testsupport::waitForEvents([&] { return shown(*enrollment); }, std::chrono::seconds(20));
}

// Presses the main button and waits until the enrollment shows what `shown` asks for.
Act pressingActionUntil(EnrollmentShows shown)
{
    return [shown](QmlScene& scene, KeepAliveList& keepAlive) { pressAction(scene, keepAlive, shown); };
}

// Records, lets the countdown run out and waits for the enrollment to end in `state`; then presses
// "Erneut versuchen" `retries` times, each ending the same way.
Act enrollmentEndingIn(const QString& state, int retries = 0)
{
    return [state, retries](QmlScene& scene, KeepAliveList& keepAlive) {
        for (int press = 0; press <= retries; ++press) {
            pressAction(scene, keepAlive, [&](const QObject& enrollment) { return enrollment.property("state").toString() == state; });
            scene.settle(60);
        }
    };
}

} // namespace

std::vector<ScreenState> enrollmentSheetStates()
{
    using Take = FixtureApp::EnrollmentTake;
    const auto take = [](const std::function<void(Take&)>& change) {
        Take made;
        change(made);
        return made;
    };
    std::vector<ScreenState> states;
    // At 17 s of the countdown.
    states.push_back({QStringLiteral("enrollment-recording"), enrollmentWindow.arg(400), enrollmentOver({}),
                      pressingActionUntil([](const QObject& enrollment) { return enrollment.property("secondsRemaining").toInt() <= 17; })});
    // The countdown is over and the data folder holds the recording's last writes.
    states.push_back({QStringLiteral("enrollment-saving"), enrollmentWindow.arg(10),
                      enrollmentOver(take([](Take& t) { t.saved = std::make_shared<std::atomic<bool>>(false); })),
                      pressingActionUntil([](const QObject& enrollment) {
                          return enrollment.property("processingText").toString() == ui::VoiceEnrollmentModel::savingText();
                      })});
    // Each way an enrollment fails, with what it says.
    states.push_back({QStringLiteral("enrollment-failed"), enrollmentWindow.arg(10), enrollmentOver(take([](Take& t) { t.seconds = 2; })),
                      enrollmentEndingIn(QStringLiteral("failed"))});
    states.push_back({QStringLiteral("enrollment-failed-silent"), enrollmentWindow.arg(10),
                      enrollmentOver(take([](Take& t) { t.voice = false; })), enrollmentEndingIn(QStringLiteral("failed"))});
    states.push_back({QStringLiteral("enrollment-failed-microphone"), enrollmentWindow.arg(10),
                      enrollmentOver(take([](Take& t) { t.refusal = "Cannot open the recording stream: No such entity"; })),
                      enrollmentEndingIn(QStringLiteral("failed"))});
    // The file cannot be made (a folder stands where it goes): it is said, and "Erneut versuchen",
    // refused the same way at once, five times over, counts.
    const auto fileRefused = [](int error, const char* reason) {
        return [error, reason](Take& t) {
            t.fileRefusalPath = "/home/anna/.local/share/Parlora/voice-enrollment.wav";
            t.fileRefusal = "Cannot create audio file " + t.fileRefusalPath.string() + ": " + reason;
            t.fileRefusalCause = std::error_code(error, std::generic_category());
        };
    };
    states.push_back({QStringLiteral("enrollment-failed-file"), enrollmentWindow.arg(10),
                      enrollmentOver(take(fileRefused(EACCES, "Permission denied"))), enrollmentEndingIn(QStringLiteral("failed"))});
    states.push_back({QStringLiteral("enrollment-failed-file-retried-5"), enrollmentWindow.arg(10),
                      enrollmentOver(take(fileRefused(EISDIR, "Is a directory"))),
                      enrollmentEndingIn(QStringLiteral("failed"), 5)});
    // The speaker models are not on the hub, or only with a token: the recording is kept for
    // "Erneut versuchen", which ends the same way, once and five times.
    states.push_back({QStringLiteral("enrollment-failed-models"), enrollmentWindow.arg(10), enrollmentOver({}),
                      enrollmentEndingIn(QStringLiteral("failed"))});
    states.push_back({QStringLiteral("enrollment-failed-models-gated"), enrollmentWindow.arg(10), enrollmentOver({}, true),
                      enrollmentEndingIn(QStringLiteral("failed"))});
    states.push_back({QStringLiteral("enrollment-failed-models-retried"), enrollmentWindow.arg(10), enrollmentOver({}),
                      enrollmentEndingIn(QStringLiteral("failed"), 1)});
    states.push_back({QStringLiteral("enrollment-failed-models-retried-5"), enrollmentWindow.arg(10), enrollmentOver({}),
                      enrollmentEndingIn(QStringLiteral("failed"), 5)});
    return states;
}

std::vector<ScreenState> settingsScreenStates()
{
    std::vector<ScreenState> states;

    // Small loads at 42 %, the model picker pulls Llama 3.2 at 25 % after a search for "3b".
    states.push_back({QStringLiteral("settings-ai-pull"), aiTabWindow, overOllama([](FixtureApp& app) {
                          app.services().loadStatus().beginLoading("openai_whisper-small");
                          app.services().loadStatus().reportProgress("openai_whisper-small", 0.42);
                      }),
                      [](QmlScene& scene, KeepAliveList&) {
                          QObject* model = ollamaPickerModel(scene);
                          if (!model)
                              return;
                          waitFor(scene, [model] { return model->property("reachable").toBool(); });
                          model->setProperty("searchQuery", QStringLiteral("3b"));
                          QMetaObject::invokeMethod(model, "pull", Q_ARG(QString, QStringLiteral("llama3.2:3b")));
                          waitFor(scene, [model] { return model->property("pullProgress").toDouble() == 0.25; });
                      }});
    // A remote server without the chosen Llama 3.2: its own models are shown, the chosen one is marked.
    states.push_back({QStringLiteral("settings-ai-remote-missing"), aiTabWindow,
                      [](KeepAliveList& keepAlive) {
                          testsupport::FakeOllamaScript script;
                          script.models = {"qwen2.5:7b", "deepseek-r1:8b"};
                          auto remote = std::make_shared<testsupport::FakeOllamaServer>(script);
                          remote->start();
                          auto app = std::make_shared<FixtureApp>(std::vector<Meeting>{});
                          keepAlive.push_back(app);
                          keepAlive.push_back(remote);
                          app->services().defaults().set("llmBackend", std::string("remoteOllama"));
                          app->services().defaults().set("ollamaModel", std::string("llama3.2:3b"));
                          app->services().defaults().set("remoteOllamaURL", remote->baseUrl());
                          return app->rootProperties();
                      },
                      [](QmlScene& scene, KeepAliveList&) {
                          QObject* model = ollamaPickerModel(scene);
                          if (!model)
                              return;
                          waitFor(scene, [model] { return model->property("selectedMissing").toBool(); });
                      }});
    // The local server's address (PARLORA_OLLAMA_ADDRESS) cannot be used: the picker names it once,
    // above the models, instead of advising an installation.
    states.push_back({QStringLiteral("settings-ai-address-unusable"), aiTabWindow,
                      [](KeepAliveList& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(std::vector<Meeting>{}, std::string(), false,
                                                                  [](AppServices::Options& options) {
                                                                      options.ollama.useServerAddress("htp:/127.0.0.1::11476x");
                                                                  });
                          keepAlive.push_back(app);
                          return app->rootProperties();
                      },
                      [](QmlScene& scene, KeepAliveList&) {
                          QObject* model = ollamaPickerModel(scene);
                          if (!model)
                              return;
                          waitFor(scene, [model] { return !model->property("refreshing").toBool(); });
                      }});
    // A failed download of the chosen Medium model and an own voice on file.
    states.push_back({QStringLiteral("settings-ai-failed-enrolled"), aiTabWindow, overOllama([](FixtureApp& app) {
                          app.services().defaults().set("whisperModel", std::string("openai_whisper-medium"));
                          app.services().loadStatus().beginLoading("openai_whisper-medium");
                          app.services().loadStatus().finishLoading(
                              "openai_whisper-medium", false,
                              SpeechModelProblem::make("openai_whisper-medium", SpeechModelProblem::Cause::noConnection,
                                                       app.services().transcription().modelCacheURL("openai_whisper-medium"))
                                  .text());
                          if (!app.services().speakerDirectory().setEnrolledSelf("You", std::vector<float>{1, 0, 0}))
                              throw std::runtime_error("the fixture's own voice cannot be written");
                      }),
                      [](QmlScene& scene, KeepAliveList&) { scene.settle(300); }});
    // The enrollment sheet was closed after its speaker models could not be had: the card says so.
    states.push_back({QStringLiteral("settings-ai-enrollment-failed"), aiTabWindow, overOllama(),
                      [](QmlScene& scene, KeepAliveList&) {
                          QObject* ai = scene.find(QStringLiteral("aiSettings"));
                          QMetaObject::invokeMethod(ai, "noteEnrollmentFailed",
                                                    Q_ARG(QString, QStringLiteral("Sprecher-Modell konnte nicht geladen werden: "
                                                                                  "keine Verbindung zum Modell-Server.")));
                          scene.settle(100);
                      }});
    // "Herunterladen" on Small without network: Base stays chosen, Small's row says why and what to do.
    states.push_back({QStringLiteral("settings-ai-switch-failed"), aiTabWindow, overOllama(),
                      [](QmlScene& scene, KeepAliveList&) {
                          QObject* ai = scene.find(QStringLiteral("aiSettings"));
                          QMetaObject::invokeMethod(ai, "selectModel", Q_ARG(QString, QStringLiteral("openai_whisper-small")));
                          QObject* error = nullptr;
                          waitFor(scene, [&] {
                              error = scene.find(QStringLiteral("speechModel-openai_whisper-small-error"));
                              return error && !error->property("text").toString().isEmpty();
                          });
                          scene.settle(100);
                      }});
    // The Azure form after a successful connection test.
    states.push_back({QStringLiteral("settings-ai-azure"), aiTabWindow,
                      [](KeepAliveList& keepAlive) {
                          auto server = std::make_shared<testsupport::FakeAzureServer>();
                          server->start();
                          auto app = std::make_shared<FixtureApp>(std::vector<Meeting>{});
                          keepAlive.push_back(app);
                          keepAlive.push_back(server);
                          platform::UserDefaults& defaults = app->services().defaults();
                          defaults.set("llmBackend", std::string("azureOpenAI"));
                          defaults.set("azureEndpoint", server->baseUrl());
                          defaults.set("azureDeployment", std::string("gpt-4o"));
                          defaults.set("azureAPIKey", std::string("test-key"));
                          return app->rootProperties();
                      },
                      [](QmlScene& scene, KeepAliveList&) {
                          press(scene, QStringLiteral("azureTest"));
                          waitFor(scene, [&scene] {
                              QObject* result = scene.find(QStringLiteral("azureTestResult"));
                              return result && !result->property("text").toString().isEmpty();
                          });
                      }});

    for (ScreenState& state : enrollmentSheetStates())
        states.push_back(std::move(state));
    // The sheet from the keyboard: Tab has brought the focus to "Überspringen"; and a Space right
    // after Return started the recording, which the sheet did not take for "Abbrechen".
    states.push_back({QStringLiteral("enrollment-keys-focus-skip"), enrollmentWindow.arg(400), enrollmentOver({}),
                      [](QmlScene& scene, KeepAliveList&) {
                          QTest::keyClick(scene.window(), Qt::Key_Tab);
                          scene.settle(30);
                      }});
    states.push_back({QStringLiteral("enrollment-keys-refused-press"), enrollmentWindow.arg(400), enrollmentOver({}),
                      [](QmlScene& scene, KeepAliveList&) {
                          QTest::keyClick(scene.window(), Qt::Key_Return);
                          scene.settle(30);
                          QTest::keyClick(scene.window(), Qt::Key_Space);
                          scene.settle(30);
                      }});

    states.push_back({QStringLiteral("onboarding-welcome"), onboardingWindow, overOllama(), onboardingAt(0)});
    // A private sound server whose default source is a monitor: the system audio is granted, the
    // microphone is not.
    states.push_back({QStringLiteral("onboarding-permissions"), onboardingWindow,
                      [](KeepAliveList& keepAlive) {
                          auto daemon = std::make_shared<testsupport::PulseAudioDaemon>();
                          if (daemon->available())
                              daemon->pactl("set-default-source speakers.monitor");
                          auto app = std::make_shared<FixtureApp>(std::vector<Meeting>{});
                          keepAlive.push_back(app);
                          keepAlive.push_back(daemon);
                          return app->rootProperties();
                      },
                      onboardingAt(1, [](QmlScene& scene, KeepAliveList&) {
                          QObject* probe = scene.find(QStringLiteral("permissionsProbe"));
                          waitFor(scene, [probe] { return probe && probe->property("screenGranted").toBool(); });
                      })});
    states.push_back({QStringLiteral("onboarding-models"), onboardingWindow, overOllama(),
                      onboardingAt(2, [](QmlScene& scene, KeepAliveList&) {
                          QObject* model = scene.find(QStringLiteral("modelsStepModel"));
                          waitFor(scene, [model] { return model && model->property("reachable").toBool(); });
                          QMetaObject::invokeMethod(model, "pull", Q_ARG(QString, QStringLiteral("llama3.2:3b")));
                          waitFor(scene, [model] { return model->property("pullProgress").toDouble() == 0.25; });
                      })});
    // "Jetzt laden" for the speech model on a machine without network.
    states.push_back({QStringLiteral("onboarding-models-speech-failed"), onboardingWindow, overOllama(),
                      onboardingAt(2, [](QmlScene& scene, KeepAliveList&) {
                          press(scene, QStringLiteral("whisperLoadNow"));
                          waitFor(scene, [&scene] {
                              auto* retry = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("whisperRetry")));
                              return retry && retry->isVisible();
                          });
                      })});
    states.push_back({QStringLiteral("onboarding-voice"), onboardingWindow, overOllama(), onboardingAt(3)});
    states.push_back({QStringLiteral("onboarding-ready"), onboardingWindow, overOllama(), onboardingAt(4)});
    return states;
}

} // namespace parlora::screens
