#include "tools/screens/DetailScreens.h"

#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/main/ScreenServices.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::screens {

const char* const detailWindowQml = R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    property string meetingID
    width: 980; height: 1000
    color: Theme.windowBackground
    MeetingDetailView { anchors.fill: parent; viewModel: window.viewModel; services: window.services; meetingID: window.meetingID }
}
)";

namespace {

using Prepare = std::function<QVariantMap(std::vector<std::shared_ptr<void>>&)>;

// The fixture meetings; the detail screen shows `shown`.
Prepare showing(const Meeting& shown, std::string ollamaHost = {})
{
    return [shown, ollamaHost](std::vector<std::shared_ptr<void>>& keepAlive) {
        auto meetings = UiFixtures::meetings();
        bool present = false;
        for (const Meeting& m : meetings)
            present = present || m.id == shown.id;
        if (!present)
            meetings.push_back(shown);
        auto app = std::make_shared<FixtureApp>(meetings, ollamaHost);
        keepAlive.push_back(app);
        QVariantMap properties = app->rootProperties();
        properties[QStringLiteral("meetingID")] = QString::fromStdString(shown.id.uuidString());
        return properties;
    };
}

using Act = std::function<void(QmlScene&, std::vector<std::shared_ptr<void>>&)>;

Act onTab(int tab)
{
    return [tab](QmlScene& scene, auto&) {
        if (QObject* model = scene.find(QStringLiteral("meetingDetailModel")))
            model->setProperty("selectedTab", tab);
        scene.settle(60);
    };
}

// The transcript tab scrolled as a flick would, 400 points a frame, to `fraction` of its length.
Act scrolledTranscript(double fraction)
{
    return [fraction](QmlScene& scene, auto& keepAlive) {
        onTab(1)(scene, keepAlive);
        QObject* list = scene.find(QStringLiteral("detailList"));
        if (!list)
            return;
        const auto end = [list] {
            return list->property("originY").toDouble() + list->property("contentHeight").toDouble() -
                   list->property("height").toDouble();
        };
        const double top = list->property("contentY").toDouble();
        for (double y = top; y < top + fraction * (end() - top); y += 400) {
            list->setProperty("contentY", std::min(y, end()));
            scene.grab();
        }
        list->setProperty("contentY", top + fraction * (end() - top));
        scene.settle(30);
    };
}

MeetingListViewModel* viewModelOf(QmlScene& scene)
{
    return qobject_cast<MeetingListViewModel*>(qvariant_cast<QObject*>(scene.window()->property("viewModel")));
}

} // namespace

std::vector<ScreenState> detailScreenStates()
{
    std::vector<ScreenState> states;
    const QString window = QString::fromUtf8(detailWindowQml);
    const auto fixtures = UiFixtures::meetings();
    // meetings(): transcribing, completed, failed, stale recording, older.
    const Meeting& completed = fixtures[1];
    static const char* tabs[] = {"summary", "transcript", "speakers", "highlights", "agent", "chat"};
    for (int tab = 0; tab < 6; ++tab)
        states.push_back({QStringLiteral("detail-completed-") + tabs[tab], window, showing(completed), onTab(tab)});
    const Meeting longTranscript = UiFixtures::longMeeting(300);
    states.push_back({QStringLiteral("detail-long-transcript-middle"), window, showing(longTranscript), scrolledTranscript(0.5)});
    states.push_back({QStringLiteral("detail-long-transcript-end"), window, showing(longTranscript), scrolledTranscript(1)});
    states.push_back({QStringLiteral("detail-older-summary"), window, showing(fixtures[4]), {}});
    states.push_back({QStringLiteral("detail-older-highlights"), window, showing(fixtures[4]), onTab(3)});
    states.push_back({QStringLiteral("detail-older-agent"), window, showing(fixtures[4]), onTab(4)});
    states.push_back({QStringLiteral("detail-older-chat"), window, showing(fixtures[4]), onTab(5)});
    states.push_back({QStringLiteral("detail-transcribing"), window, showing(fixtures[0]), {}});
    states.push_back({QStringLiteral("detail-failed"), window, showing(fixtures[2]), {}});
    states.push_back({QStringLiteral("detail-stale-recording"), window, showing(fixtures[3]), {}});

    // A failed summary of a meeting whose audio exists: the error banner over the failed form.
    Meeting audioOnly = fixtures[2];
    audioOnly.micAudioPath = "/nonexistent/mic.wav";
    audioOnly.errorMessage = "Zusammenfassung: Der Sprachmodell-Server antwortet nicht.";
    states.push_back({QStringLiteral("detail-error-with-audio"), window, showing(audioOnly), {}});

    // A summary being written: the processing banner with the streamed preview. The fake server
    // stops after a few pieces and keeps the answer open while the screen is drawn.
    states.push_back({QStringLiteral("detail-processing"), window,
                      [completed](std::vector<std::shared_ptr<void>>& keepAlive) {
                          testsupport::FakeOllamaScript script;
                          script.tokens = {"{\"tldr\": \"Die Roadmap ", "für Q2 steht", ", das Release ", "wandert"};
                          script.stallAfterLines = 3;
                          auto server = std::make_shared<testsupport::FakeOllamaServer>(script);
                          server->start();
                          keepAlive.push_back(server);
                          return showing(completed, server->baseUrl())(keepAlive);
                      },
                      [completed](QmlScene& scene, auto&) {
                          viewModelOf(scene)->summarizeMeeting(completed.id);
                          // A warning fails the state, as every warning of a scene does.
                          if (!QTest::qWaitFor([&] { return !viewModelOf(scene)->summaryStreamPreview().empty(); }, 5000))
                              qWarning("detail-processing: no summary preview arrived");
                          scene.settle(100);
                      }});

    // The export menu opened from its button, with every item.
    states.push_back({QStringLiteral("detail-export-menu"), window, showing(completed),
                      [](QmlScene& scene, auto&) {
                          auto* button = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("exportMenuButton")));
                          if (!button)
                              return;
                          const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
                          QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
                          scene.settle(120);
                      }});

    // The action items could not be exported: the export's banner under the header. A file stands
    // where the reminder lists' folder belongs.
    states.push_back({QStringLiteral("detail-export-failed"), window, showing(completed),
                      [](QmlScene& scene, auto&) {
                          auto* services = qobject_cast<ui::ScreenServices*>(
                              qvariant_cast<QObject*>(scene.window()->property("services")));
                          QObject* model = scene.find(QStringLiteral("meetingDetailModel"));
                          if (!services || !model)
                              return;
                          const std::filesystem::path folder = services->services().remindersFolder();
                          std::filesystem::create_directories(folder.parent_path());
                          std::ofstream(folder) << "";
                          QMetaObject::invokeMethod(model, "exportReminders");
                          if (!QTest::qWaitFor([&] { return model->property("reminderExportsFinished").toInt() > 0; }, 5000))
                              qWarning("detail-export-failed: the export did not finish");
                          scene.settle(80);
                      }});

    // A recording of this meeting runs: the live transcript, still waiting for its first words.
    states.push_back({QStringLiteral("detail-live"), window,
                      [](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(UiFixtures::meetings());
                          keepAlive.push_back(app);
                          app->viewModel().startRecording(std::string("Live-Sync"));
                          if (!QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 3000))
                              qWarning("detail-live: the recording did not start");
                          QVariantMap properties = app->rootProperties();
                          const auto id = app->viewModel().currentMeetingID();
                          properties[QStringLiteral("meetingID")] = id ? QString::fromStdString(id->uuidString()) : QString();
                          return properties;
                      },
                      {}});
    // A recording stopped on a machine without model and network: the meeting failed, and says why
    // and what to do.
    states.push_back({QStringLiteral("detail-failed-without-model"), window,
                      [](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(UiFixtures::meetings());
                          keepAlive.push_back(app);
                          app->viewModel().startRecording(std::string("Ohne Modell"));
                          if (!QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 3000))
                              qWarning("detail-failed-without-model: the recording did not start");
                          const auto id = app->viewModel().currentMeetingID();
                          app->viewModel().stopRecording();
                          if (!id || !QTest::qWaitFor([&] {
                                  const Meeting* m = app->viewModel().findMeeting(*id);
                                  return m && m->status == MeetingStatus::failed && !app->viewModel().isBusy(*id);
                              }, 10000))
                              qWarning("detail-failed-without-model: the meeting did not fail");
                          QVariantMap properties = app->rootProperties();
                          properties[QStringLiteral("meetingID")] = id ? QString::fromStdString(id->uuidString()) : QString();
                          return properties;
                      },
                      {}});
    // The same without network: the model could not be fetched, so the live transcript says why
    // and what to do instead of claiming to listen.
    states.push_back({QStringLiteral("detail-live-model-failed"), window,
                      [](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto app = std::make_shared<FixtureApp>(UiFixtures::meetings());
                          keepAlive.push_back(app);
                          app->viewModel().startRecording(std::string("Live-Sync"));
                          if (!QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 3000))
                              qWarning("detail-live-model-failed: the recording did not start");
                          try {
                              app->services().transcription().ensureLoaded();
                          } catch (const std::exception&) {
                              // What the screen is about: LoadStatus holds the failure now.
                          }
                          QVariantMap properties = app->rootProperties();
                          const auto id = app->viewModel().currentMeetingID();
                          properties[QStringLiteral("meetingID")] = id ? QString::fromStdString(id->uuidString()) : QString();
                          return properties;
                      },
                      {}});
    return states;
}

} // namespace parlora::screens
