#include "tools/screens/DetailScreens.h"

#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>

#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/meetings/TrackEnds.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/fake_ollama/FakeOllamaServer.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "testing/ChildProcess.h"
#include "testing/FuseHangingFolder.h"
#include "testing/Voices.h"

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

// Points the save dialog at a folder of its own, kept as long as the state, holding `entries` (a name
// ending in "/" is a folder, any other a file of one byte).
void useSaveDialogFolder(QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive, const QStringList& entries)
{
    auto folder = std::make_shared<QTemporaryDir>();
    keepAlive.push_back(folder);
    const QDir dir(folder->path());
    for (const QString& entry : entries) {
        if (entry.endsWith(u'/'))
            dir.mkpath(entry.chopped(1));
        else
            std::ofstream(dir.filePath(entry).toStdString()) << "x";
    }
    if (QObject* files = scene.find(QStringLiteral("saveDialogModel")))
        files->setProperty("folder", folder->path());
}

// Clicks the named items one after another at their centres, as a person does, each click drawn
// before the next. A missing one ends the clicks with a warning naming it, which fails the state.
void clickThrough(QmlScene& scene, const char* state, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        auto* item = qobject_cast<QQuickItem*>(scene.find(QString::fromLatin1(name)));
        if (!item) {
            qWarning("%s: no %s", state, name);
            return;
        }
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(60);
        scene.grab();
        scene.settle(20);
    }
}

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

// A fixture root (adjusted by `adjust`) whose recording titled `title` runs; the screen shows it.
Prepare recording(const char* title, std::function<void(AppServices::Options&)> adjust = {},
                  std::shared_ptr<void> alsoKeep = {})
{
    return [title, adjust, alsoKeep](std::vector<std::shared_ptr<void>>& keepAlive) {
        auto app = std::make_shared<FixtureApp>(UiFixtures::meetings(), std::string(), false, adjust);
        keepAlive.push_back(app);
        if (alsoKeep)
            keepAlive.push_back(alsoKeep);
        app->services().defaults().set("disableDisclosureReminder", true);
        app->viewModel().startRecording(std::string(title));
        if (!QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 3000))
            qWarning("%s: the recording did not start", title);
        QVariantMap properties = app->rootProperties();
        const auto id = app->viewModel().currentMeetingID();
        properties[QStringLiteral("meetingID")] = id ? QString::fromStdString(id->uuidString()) : QString();
        return properties;
    };
}

// Sets `flag` when the state's objects go; kept after the root, so it goes before the root waits for
// the work that waits for it.
std::shared_ptr<void> releasing(std::shared_ptr<std::atomic<bool>> flag)
{
    return std::shared_ptr<void>(nullptr, [flag](void*) { *flag = true; });
}

MeetingListViewModel* detailViewModelOf(QmlScene& scene)
{
    return qobject_cast<MeetingListViewModel*>(qvariant_cast<QObject*>(scene.window()->property("viewModel")));
}

// The completed meeting without chat messages, its answers from a fake server that streams each in
// pieces; the screen shows it in a window of `width` x `height`, the main window's detail pane.
Prepare chatWithoutMessages(const Meeting& completed)
{
    return [completed](std::vector<std::shared_ptr<void>>& keepAlive) {
        testsupport::FakeOllamaScript script;
        script.tokens = {"Anna übernimmt die Release-Notes ", "und schickt sie bis Freitag an alle im Team; ",
                         "Torben liest sie vorher gegen ", "und ergänzt die offenen Punkte aus dem Board."};
        auto server = std::make_shared<testsupport::FakeOllamaServer>(script);
        server->start();
        keepAlive.push_back(server);
        Meeting shown = completed;
        shown.chatMessages.clear();
        return showing(shown, server->baseUrl())(keepAlive);
    };
}

// Three questions typed into the chat and answered, in a window of `width` x `height`.
Act threeChatAnswers(int width, int height)
{
    return [width, height](QmlScene& scene, auto&) {
        QQuickWindow* window = scene.window();
        QObject* list = scene.find(QStringLiteral("detailList"));
        if (!list)
            return;
        window->resize(width, height);
        scene.settle(60);
        // Scrolled down with the wheel as a person does, until the item shows whole; a turn a tenth of
        // a second after the one before, as a hand turns it (the list takes its speed from the times).
        ulong clock = 0;
        const auto wheelTo = [&](const char* name) {
            for (int turn = 0; turn < 40; ++turn) {
                auto* item = qobject_cast<QQuickItem*>(scene.find(QString::fromLatin1(name)));
                if (item && item->mapToScene(QPointF(0, item->height())).y() <= window->height()) {
                    // The page coming to rest, as a person waits for it.
                    if (!QTest::qWaitFor([&] { return !list->property("moving").toBool(); }, 5000))
                        qWarning("chat: the page did not come to rest");
                    return;
                }
                const QPointF at(window->width() / 2.0, window->height() / 2.0);
                QWheelEvent turnDown(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                                     Qt::NoModifier, Qt::NoScrollPhase, false);
                turnDown.setTimestamp(clock += 100);
                QCoreApplication::sendEvent(window, &turnDown);
                scene.settle(30);
                scene.grab();
            }
            qWarning("chat: %s cannot be scrolled to", name);
        };
        wheelTo("tab-Chat");
        clickThrough(scene, "chat", {"tab-Chat"});
        wheelTo("chatField");
        clickThrough(scene, "chat", {"chatField"});
        QObject* model = scene.find(QStringLiteral("meetingDetailModel"));
        if (!model)
            return;
        for (int answer = 1; answer <= 3; ++answer) {
            scene.type(QStringLiteral("Wer schreibt die Release-Notes, und bis wann?"));
            QTest::keyClick(scene.window(), Qt::Key_Return);
            if (!QTest::qWaitFor([&] { return model->property("chatMessages").toList().size() == 2 * answer
                                              && !model->property("chatThinking").toBool(); }, 10000))
                qWarning("chat: answer %d did not come", answer);
            scene.settle(60);
            scene.grab();
        }
        auto* field = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("chatField")));
        if (!field || field->mapToScene(QPointF(0, field->height())).y() > window->height())
            qWarning("chat: the field left the window");
    };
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
    // Three questions asked and answered in the main window's detail pane at its first size and at
    // its smallest: the question row stays at the window's bottom edge.
    states.push_back({QStringLiteral("detail-chat-three-answers"), window, chatWithoutMessages(completed),
                      threeChatAnswers(826, 760)});
    states.push_back({QStringLiteral("detail-chat-three-answers-small"), window, chatWithoutMessages(completed),
                      threeChatAnswers(606, 660)});
    // An export that failed, in the main window's detail pane at its first size and at its smallest:
    // its banner lies over the pane's foot, and the chat's page, turned to its end, ends above it.
    for (const auto& [suffix, size] : {std::pair{"-small", QSize(606, 660)}, std::pair{"", QSize(826, 760)}}) {
        states.push_back({QStringLiteral("detail-export-failed-chat") + QString::fromLatin1(suffix), window,
                          [completed](std::vector<std::shared_ptr<void>>& keepAlive) {
                              QVariantMap properties = showing(completed)(keepAlive);
                              auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                              const std::filesystem::path folder = app.services().remindersFolder();
                              std::filesystem::create_directories(folder.parent_path());
                              std::ofstream(folder) << "kein Ordner"; // the reminders' store cannot be made
                              return properties;
                          },
                          [size](QmlScene& scene, auto& keepAlive) {
                              scene.window()->resize(size);
                              scene.settle(60);
                              onTab(5)(scene, keepAlive);
                              clickThrough(scene, "detail-export-failed-chat", {"exportMenuButton", "exportReminders"});
                              QObject* model = scene.find(QStringLiteral("meetingDetailModel"));
                              if (!model || !QTest::qWaitFor([&] { return !model->property("exportError").toString().isEmpty(); }, 5000))
                                  qWarning("detail-export-failed-chat: the export did not fail");
                              scene.settle(60);
                              if (QObject* list = scene.find(QStringLiteral("detailList")))
                                  list->setProperty("contentY", list->property("originY").toDouble() + list->property("contentHeight").toDouble()
                                                                    - list->property("height").toDouble());
                              scene.settle(60);
                          }});
    }
    states.push_back({QStringLiteral("detail-transcribing"), window, showing(fixtures[0]), {}});
    // A transcription that failed has audio to try again on.
    states.push_back({QStringLiteral("detail-failed"), window,
                      [failedMeeting = fixtures[2]](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path mic = std::filesystem::path(folder->path().toStdString()) / "mic.wav";
                          const std::vector<float> audio(16000, 0.0f);
                          platform::WavWriter::writeFile(mic, audio.data(), audio.size(), 16000, 1);
                          Meeting shown = failedMeeting;
                          shown.micAudioPath = mic.string();
                          QVariantMap properties = showing(shown)(keepAlive); // the fixture root first
                          keepAlive.push_back(folder);
                          return properties;
                      },
                      {}});
    // One file gone, the other damaged: both named, and the retry offered, since the gone one may come back.
    states.push_back({QStringLiteral("detail-gone-and-damaged-audio"), window,
                      [failedMeeting = fixtures[2]](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path root = folder->path().toStdString();
                          std::ofstream(root / "system.wav") << std::string(30, 'R'); // cut inside its header
                          Meeting shown = failedMeeting;
                          shown.micAudioPath = (root / "mic.wav").string();
                          shown.systemAudioPath = (root / "system.wav").string();
                          shown.errorMessage = "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die "
                                               "System-Audio-Spur (system.wav ist beschädigt) lässt sich lesen. Die "
                                               "Datei bleibt im Ordner „" + root.string() + "“.";
                          QVariantMap properties = showing(shown)(keepAlive);
                          keepAlive.push_back(folder);
                          return properties;
                      },
                      {}});
    // The same while the files are still being read: no player bar for files not known to play.
    states.push_back({QStringLiteral("detail-reading-damaged-audio"), window,
                      [failedMeeting = fixtures[2]](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path root = folder->path().toStdString();
                          std::ofstream(root / "mic.wav").flush();
                          std::ofstream(root / "system.wav") << std::string(30, 'R');
                          auto meetings = UiFixtures::meetings();
                          Meeting& shown = meetings[2];
                          shown.micAudioPath = (root / "mic.wav").string();
                          shown.systemAudioPath = (root / "system.wav").string();
                          shown.errorMessage = "Transkription: Das Sprachmodell konnte nicht geladen werden.";
                          // Every look at a recording waits until the state goes, as at a folder slow to answer.
                          auto looks = std::make_shared<std::latch>(1);
                          auto app = std::make_shared<FixtureApp>(meetings, std::string(), false, [looks](AppServices::Options& o) {
                              o.trackProbe = [looks](const std::filesystem::path& file) {
                                  looks->wait();
                                  return AudioCaptureService::inspectRecording(file);
                              };
                          });
                          keepAlive.push_back(app);
                          keepAlive.push_back(folder);
                          // Released before the root waits for its looks.
                          keepAlive.push_back(std::shared_ptr<void>(nullptr, [looks](void*) { looks->count_down(); }));
                          QVariantMap properties = app->rootProperties();
                          properties[QStringLiteral("meetingID")] = QString::fromStdString(shown.id.uuidString());
                          return properties;
                      },
                      [](QmlScene& scene, auto&) {
                          scene.settle(100);
                          QObject* model = scene.find(QStringLiteral("meetingDetailModel"));
                          if (!model || model->property("filesKnown").toBool())
                              qWarning("detail-reading-damaged-audio: the files were not being read");
                      }});
    // A recording that could not start: its reason, and nothing to transcribe.
    Meeting startFailed = fixtures[2];
    startFailed.errorMessage = "Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem "
                               "Datenträger und starte sie dann erneut.";
    states.push_back({QStringLiteral("detail-start-failed"), window, showing(startFailed), {}});
    states.push_back({QStringLiteral("detail-stale-recording"), window, showing(fixtures[3]), {}});
    // Both recorded files there, neither readable: the banner and the empty state name them, no retry.
    states.push_back({QStringLiteral("detail-unreadable-audio"), window,
                      [failedMeeting = fixtures[2]](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path root = folder->path().toStdString();
                          std::ofstream(root / "mic.wav").flush();                   // emptied
                          std::ofstream(root / "system.wav") << std::string(30, 'R'); // cut inside its header
                          Meeting shown = failedMeeting;
                          shown.micAudioPath = (root / "mic.wav").string();
                          shown.systemAudioPath = (root / "system.wav").string();
                          shown.errorMessage = "Aufnahme: Weder die Mikrofon-Spur (mic.wav ist leer) noch die "
                                               "System-Audio-Spur (system.wav ist beschädigt) lässt sich lesen. Beide "
                                               "Dateien bleiben im Ordner „" + root.string() + "“.";
                          QVariantMap properties = showing(shown)(keepAlive); // the fixture root first
                          keepAlive.push_back(folder);
                          return properties;
                      },
                      {}});
    // Both files there and whole, but the system does not let them be read (here: folders in their
    // places): each named with the system's reason, and the retry offered.
    states.push_back({QStringLiteral("detail-not-readable-audio"), window,
                      [failedMeeting = fixtures[2]](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path root = folder->path().toStdString();
                          std::filesystem::create_directory(root / "mic.wav");
                          std::filesystem::create_directory(root / "system.wav");
                          Meeting shown = failedMeeting;
                          shown.micAudioPath = (root / "mic.wav").string();
                          shown.systemAudioPath = (root / "system.wav").string();
                          shown.errorMessage = "Aufnahme: Weder die Mikrofon-Spur (mic.wav: ein Ordner statt einer "
                                               "Datei) noch die System-Audio-Spur (system.wav: ein Ordner statt einer "
                                               "Datei) lässt sich lesen. Beide Dateien bleiben im Ordner „" + root.string() + "“.";
                          QVariantMap properties = showing(shown)(keepAlive); // the fixture root first
                          keepAlive.push_back(folder);
                          return properties;
                      },
                      {}});
    // A track's note beside the summary that failed after it; the retry is the summary's.
    states.push_back({QStringLiteral("detail-note-and-failed-summary"), window,
                      [completedMeeting = completed](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path root = folder->path().toStdString();
                          const std::vector<float> audio(16000, 0.0f);
                          platform::WavWriter::writeFile(root / "mic.wav", audio.data(), audio.size(), 16000, 1);
                          std::ofstream(root / "system.wav") << std::string(30, 'R');
                          Meeting shown = completedMeeting;
                          shown.summary.reset();
                          shown.status = MeetingStatus::failed;
                          shown.micAudioPath = (root / "mic.wav").string();
                          shown.systemAudioPath = (root / "system.wav").string();
                          shown.errorMessage = "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist "
                                               "beschädigt). Verarbeitet wurde die Mikrofon-Spur.\nZusammenfassung: Der "
                                               "Sprachmodell-Server antwortet nicht.";
                          QVariantMap properties = showing(shown)(keepAlive); // the fixture root first
                          keepAlive.push_back(folder);
                          return properties;
                      },
                      {}});

    // A completed meeting whose tracks' ends the quit could not get onto the disk says how much is missing.
    states.push_back({QStringLiteral("detail-missing-track-end"), window,
                      [completedMeeting = completed](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto folder = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path root = folder->path().toStdString();
                          const std::vector<float> audio(16000, 0.0f);
                          platform::WavWriter::writeFile(root / "mic.wav", audio.data(), audio.size(), 16000, 1);
                          platform::WavWriter::writeFile(root / "system.wav", audio.data(), audio.size(), 16000, 1);
                          Meeting shown = completedMeeting;
                          shown.micAudioPath = (root / "mic.wav").string();
                          shown.systemAudioPath = (root / "system.wav").string();
                          TrackEnds::settle(shown, {2.4, 2.3});
                          shown.errorMessage = TrackEnds::note(shown);
                          QVariantMap properties = showing(shown)(keepAlive); // the fixture root first
                          keepAlive.push_back(folder);
                          return properties;
                      },
                      {}});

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
                          detailViewModelOf(scene)->summarizeMeeting(completed.id);
                          // A warning fails the state, as every warning of a scene does.
                          if (!QTest::qWaitFor([&] { return !detailViewModelOf(scene)->summaryStreamPreview().empty(); }, 5000))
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

    // "Export · Markdown" chosen: the save dialog over a folder with folders, a Markdown file and
    // files of other types (left out), the proposed name in the field.
    states.push_back({QStringLiteral("detail-save-dialog"), window, showing(completed),
                      [](QmlScene& scene, auto& keepAlive) {
                          useSaveDialogFolder(scene, keepAlive,
                                              {"Berichte/", "Projekte/", "exports/", "Protokoll Januar.md", "notizen.txt",
                                               "Angebot.pdf"});
                          scene.settle(80);
                          scene.grab();
                          clickThrough(scene, "detail-save-dialog", {"exportMenuButton", "export-markdown"});
                          scene.settle(120);
                          QObject* dialog = scene.find(QStringLiteral("saveDialog"));
                          if (!dialog || !dialog->property("visible").toBool())
                              qWarning("detail-save-dialog: the dialog did not open");
                      }});

    // "Speichern" on the proposed name of a file that is there already: the question whether to
    // replace it, "Abbrechen" the default.
    states.push_back({QStringLiteral("detail-save-replace"), window, showing(completed),
                      [title = completed.title](QmlScene& scene, auto& keepAlive) {
                          useSaveDialogFolder(scene, keepAlive, {QString::fromStdString(title) + ".md"});
                          scene.settle(80);
                          scene.grab();
                          clickThrough(scene, "detail-save-replace", {"exportMenuButton", "export-markdown", "saveDialogSave"});
                          // Asked once the disk answered the press's check, off the window's thread.
                          QObject* question = scene.find(QStringLiteral("saveDialogReplaceQuestion"));
                          const bool asked =
                              QTest::qWaitFor([&] { return question && question->property("opened").toBool(); }, 10000);
                          scene.settle(120);
                          if (!asked || !question->property("visible").toBool())
                              qWarning("detail-save-replace: the question did not open");
                      }});

    // "Speichern" pressed on a share that stopped answering (every look at it held in the kernel):
    // the spinner turns beside the buttons, "Speichern" waits, and the list's words name the share.
    // Where no FUSE folder can be mounted, the dialog is shown over an ordinary folder, and says so.
    states.push_back({QStringLiteral("detail-save-checking"), window, showing(completed),
                      [](QmlScene& scene, auto& keepAlive) {
                          auto share = std::make_shared<testsupport::FuseHangingFolder>(testsupport::toolPath("hung_folder"),
                                                                                         std::chrono::milliseconds(0));
                          QObject* files = scene.find(QStringLiteral("saveDialogModel"));
                          if (!share->available() || !files) {
                              std::fprintf(stderr, "detail-save-checking: no share to hold (%s)\n", share->reason().c_str());
                              useSaveDialogFolder(scene, keepAlive, {"Berichte/"});
                              clickThrough(scene, "detail-save-checking", {"exportMenuButton", "export-markdown"});
                              return;
                          }
                          keepAlive.push_back(share);
                          std::filesystem::create_directories(share->source() / "Freigabe" / "Berichte");
                          std::ofstream(share->source() / "Freigabe" / "Protokoll Januar.md") << "x";
                          files->setProperty("folder", QString::fromStdString((share->folder() / "Freigabe").string()));
                          scene.settle(80);
                          scene.grab();
                          clickThrough(scene, "detail-save-checking", {"exportMenuButton", "export-markdown"});
                          if (!QTest::qWaitFor([&] { return !files->property("loading").toBool(); }, 10000))
                              qWarning("detail-save-checking: the share was not listed");
                          share->hold();
                          clickThrough(scene, "detail-save-checking", {"saveDialogSave"});
                          if (!QTest::qWaitFor([&] { return !files->property("checkingNote").toString().isEmpty(); }, 10000))
                              qWarning("detail-save-checking: the dialog did not say that the share keeps silent");
                          scene.settle(60);
                      }});

    // A ZIP export runs after a Markdown export was saved: the running notice with its busy
    // indicator stands alone, the earlier "Gespeichert" is gone. The zip tool waits meanwhile.
    states.push_back({QStringLiteral("detail-zip-running"), window,
                      [completed](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto tools = std::make_shared<QTemporaryDir>();
                          keepAlive.push_back(tools);
                          const std::filesystem::path zip = std::filesystem::path(tools->path().toStdString()) / "held-zip";
                          std::ofstream(zip) << "#!/bin/sh\nexec sleep 30\n";
                          std::filesystem::permissions(zip, std::filesystem::perms::owner_all);
                          auto meetings = UiFixtures::meetings();
                          if (std::none_of(meetings.begin(), meetings.end(), [&](const Meeting& m) { return m.id == completed.id; }))
                              meetings.push_back(completed);
                          auto app = std::make_shared<FixtureApp>(meetings, std::string(), false,
                                                                  [zip](AppServices::Options& o) { o.zipExport.zipProgram = zip; });
                          keepAlive.push_back(app);
                          QVariantMap properties = app->rootProperties();
                          properties[QStringLiteral("meetingID")] = QString::fromStdString(completed.id.uuidString());
                          return properties;
                      },
                      [](QmlScene& scene, auto& keepAlive) {
                          QObject* model = scene.find(QStringLiteral("meetingDetailModel"));
                          auto tools = std::static_pointer_cast<QTemporaryDir>(keepAlive.front());
                          if (!model || !tools)
                              return;
                          QMetaObject::invokeMethod(model, "exportTo", Q_ARG(QString, QStringLiteral("markdown")),
                                                    Q_ARG(QUrl, QUrl::fromLocalFile(tools->filePath("Protokoll.md"))),
                                                    Q_ARG(QUrl, QUrl()));
                          // Its "Gespeichert" stands before the ZIP starts, which takes it away.
                          if (!QTest::qWaitFor([&] { return model->property("fileExportsFinished").toInt() > 0; }, 10000))
                              qWarning("detail-zip-running: the Markdown export did not end");
                          scene.settle(60);
                          clickThrough(scene, "detail-zip-running", {"exportMenuButton", "export-zip"});
                          scene.settle(200);
                          if (!model->property("zipExportRunning").toBool())
                              qWarning("detail-zip-running: the export does not run");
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
    states.push_back({QStringLiteral("detail-live"), window, recording("Live-Sync"), {}});

    // Right after the stop, on the same screen: the player holds the new recording.
    states.push_back({QStringLiteral("detail-just-recorded"), window, recording("Gerade aufgenommen"),
                      [](QmlScene& scene, auto& keepAlive) {
                          auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                          // Twelve seconds of a quiet tone, as the recorder would have written them.
                          if (const auto mic = app.viewModel().captureService()->micURL()) {
                              std::vector<float> tone(16000 * 12);
                              for (std::size_t i = 0; i < tone.size(); ++i)
                                  tone[i] = 0.1f * float(std::sin(double(i) * 0.1));
                              platform::WavWriter::writeFile(*mic, tone.data(), tone.size(), 16000, 1);
                          }
                          app.recordingOffset = std::chrono::seconds(12);
                          app.viewModel().stopRecording();
                          if (!QTest::qWaitFor([&] { return !app.viewModel().isRecording(); }, 3000))
                              qWarning("detail-just-recorded: the recording did not stop");
                          scene.settle(150);
                      }});

    // The failed meeting's recordings processed again with the generated speech and speaker models:
    // the guest on the system track, who draws breath mid-sentence, has a speaker.
    states.push_back({QStringLiteral("detail-retried-with-speakers"), window,
                      [](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto audio = std::make_shared<QTemporaryDir>();
                          const std::filesystem::path folder = audio->path().toStdString();
                          std::vector<float> own, guest;
                          testsupport::addVoice(own, 150, 0, 6);
                          testsupport::addVoice(guest, 900, 0, 2.5);
                          testsupport::addVoice(guest, 900, 3.5, 6);
                          platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
                          platform::WavWriter::writeFile(folder / "system.wav", guest.data(), guest.size(), 16000, 1);
                          auto meetings = UiFixtures::meetings();
                          Meeting& failed = meetings[2];
                          failed.duration = 6;
                          failed.micAudioPath = (folder / "mic.wav").string();
                          failed.systemAudioPath = (folder / "system.wav").string();
                          auto app = std::make_shared<FixtureApp>(meetings, std::string(), false,
                                                                  FixtureApp::withScriptedSpeechAndSpeakerModels());
                          keepAlive.push_back(app);
                          keepAlive.push_back(audio);
                          QVariantMap properties = app->rootProperties();
                          properties[QStringLiteral("meetingID")] = QString::fromStdString(failed.id.uuidString());
                          return properties;
                      },
                      [](QmlScene& scene, auto& keepAlive) {
                          auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                          const Uuid id = app.viewModel().meetings()[2].id;
                          app.viewModel().retryProcessing(id);
                          if (!QTest::qWaitFor([&] { return !app.viewModel().isBusy(id); }, 60000))
                              qWarning("detail-retried-with-speakers: the processing did not end");
                          scene.settle(150);
                      }});

    // The stand-up was recording when the program was killed; its files say "recording" and its
    // recorders' WAVs lie in its audio folder, attached to nothing. The next start finishes it as
    // the launch does: audio attached from the headers, processed into a transcript with speakers.
    states.push_back({QStringLiteral("detail-interrupted-finished-at-start"), window,
                      [](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto meetings = UiFixtures::meetings();
                          const Meeting& killed = meetings[3];
                          auto app = std::make_shared<FixtureApp>(meetings, std::string(), false,
                                                                  FixtureApp::withScriptedSpeechAndSpeakerModels());
                          keepAlive.push_back(app);
                          const std::filesystem::path folder = app->services().storage().audioDirectory(killed.id);
                          std::vector<float> own, guest;
                          testsupport::addVoice(own, 150, 0, 5);
                          testsupport::addVoice(guest, 900, 0.5, 5);
                          platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
                          platform::WavWriter::writeFile(folder / "system.wav", guest.data(), guest.size(), 16000, 1);
                          QVariantMap properties = app->rootProperties();
                          properties[QStringLiteral("meetingID")] = QString::fromStdString(killed.id.uuidString());
                          return properties;
                      },
                      [](QmlScene& scene, auto& keepAlive) {
                          auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                          std::optional<Uuid> left;
                          for (const Meeting& m : app.viewModel().meetings())
                              if (m.status == MeetingStatus::recording)
                                  left = m.id;
                          // The fixtures' transcribing meeting is taken up beside it.
                          if (!left || app.viewModel().resumeInterruptedMeetings() < 1)
                              qWarning("detail-interrupted-finished-at-start: the meeting was not taken up");
                          if (!QTest::qWaitFor([&] {
                                  const Meeting* m = left ? app.viewModel().findMeeting(*left) : nullptr;
                                  return m && m->status == MeetingStatus::completed && !app.viewModel().isBusy(*left);
                              }, 60000))
                              qWarning("detail-interrupted-finished-at-start: the meeting was not finished");
                          scene.settle(150);
                      }});

    // Right after the stop, while the transcript is made: the live lines stay under the processing
    // banner until the transcript replaces them. The stop's last chunk is held while the screen is drawn.
    auto lastChunk = std::make_shared<std::atomic<bool>>(false);
    states.push_back({QStringLiteral("detail-processing-live-lines"), window,
                      [lastChunk](std::vector<std::shared_ptr<void>>& keepAlive) {
                          QVariantMap properties = recording("Jour fixe", FixtureApp::withHeldLiveTranscript(lastChunk))(keepAlive);
                          keepAlive.push_back(releasing(lastChunk));
                          return properties;
                      },
                      [](QmlScene& scene, auto& keepAlive) {
                          auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                          StreamingTranscriber* live = app.viewModel().liveTranscriber();
                          live->appendSamples(std::vector<float>(16000 * 5, 0.1f), AudioSource::microphone);
                          if (!QTest::qWaitFor([&] { return live->partialSegments().size() == 1; }, 5000))
                              qWarning("detail-processing-live-lines: the first line did not come");
                          live->appendSamples(std::vector<float>(16000, 0.1f), AudioSource::microphone);
                          app.recordingOffset = std::chrono::seconds(6);
                          app.viewModel().stopRecording();
                          scene.settle(150);
                          scene.grab();
                      }});

    // "Erneut analysieren" while the speakers are analysed again: the arrow turns, the banner names
    // the stage. The speaker models load only once the screen is drawn.
    auto speakersReleased = std::make_shared<std::atomic<bool>>(false);
    states.push_back({QStringLiteral("detail-reanalysing"), window,
                      [speakersReleased](std::vector<std::shared_ptr<void>>& keepAlive) {
                          auto meetings = UiFixtures::meetings();
                          Meeting& shown = meetings[1];
                          shown.micAudioPath = "/nonexistent/mic.wav";
                          auto app = std::make_shared<FixtureApp>(
                              meetings, std::string(), false, FixtureApp::withScriptedSpeechAndSpeakerModels(speakersReleased));
                          keepAlive.push_back(app);
                          keepAlive.push_back(releasing(speakersReleased));
                          QVariantMap properties = app->rootProperties();
                          properties[QStringLiteral("meetingID")] = QString::fromStdString(shown.id.uuidString());
                          return properties;
                      },
                      [](QmlScene& scene, auto&) {
                          auto* pill = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("reanalyse")));
                          if (!pill) {
                              qWarning("detail-reanalysing: no button");
                              return;
                          }
                          const QPointF centre = pill->mapToScene(QPointF(pill->width() / 2, pill->height() / 2));
                          QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
                          scene.settle(300);
                      }});

    // A long live transcript follows its newest line.
    auto said = std::make_shared<int>(0);
    states.push_back({QStringLiteral("detail-live-following"), window,
                      recording("Live-Sync", FixtureApp::withScriptedLiveTranscript(said), said),
                      [](QmlScene& scene, auto& keepAlive) {
                          auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                          for (int chunk = 0; chunk < 8; ++chunk) {
                              if (!app.hearLiveChunk())
                                  qWarning("detail-live-following: a chunk was not heard");
                              scene.settle(40);
                              scene.grab();
                          }
                          scene.settle(100);
                      }});

    // The speakers tab chosen with the page scrolled down to the chips: the page stays.
    states.push_back({QStringLiteral("detail-tab-chosen-scrolled"), window, showing(completed),
                      [](QmlScene& scene, auto&) {
                          auto* list = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("detailList")));
                          auto* chip = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("tab-Sprecher")));
                          if (!list || !chip)
                              return;
                          // The wheel turns the page, as a person does: a page put there by hand was put back
                          // at its top when its header grew a moment later (on a busy machine).
                          const auto chipsInSight = [&] {
                              const double top = chip->mapToScene(QPointF(0, 0)).y();
                              return top + chip->height() <= scene.window()->height() &&
                                     (top <= 300 || list->property("atYEnd").toBool());
                          };
                          if (!scene.wheelDown(list, chipsInSight))
                              qWarning("detail-tab-chosen-scrolled: the chips could not be scrolled to");
                          scene.grab();
                          const QPointF centre = chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2));
                          QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
                          scene.settle(100);
                      }});

    // A summary being written by a remote Ollama server: the banner says where the text goes.
    states.push_back({QStringLiteral("detail-processing-remote"), window,
                      [completed](std::vector<std::shared_ptr<void>>& keepAlive) {
                          testsupport::FakeOllamaScript script;
                          script.tokens = {"{\"tldr\": \"Die Roadmap ", "für Q2 steht", ", das Release ", "wandert"};
                          script.stallAfterLines = 3;
                          auto server = std::make_shared<testsupport::FakeOllamaServer>(script);
                          server->start();
                          QVariantMap properties = showing(completed, "http://127.0.0.1:9")(keepAlive);
                          keepAlive.push_back(server);
                          auto& app = *static_cast<FixtureApp*>(keepAlive.front().get());
                          app.services().defaults().set("llmBackend", std::string("remoteOllama"));
                          app.services().defaults().set("remoteOllamaURL", server->baseUrl());
                          return properties;
                      },
                      [completed](QmlScene& scene, auto&) {
                          detailViewModelOf(scene)->summarizeMeeting(completed.id);
                          if (!QTest::qWaitFor([&] { return !detailViewModelOf(scene)->summaryStreamPreview().empty(); }, 5000))
                              qWarning("detail-processing-remote: no summary preview arrived");
                          scene.settle(100);
                      }});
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
