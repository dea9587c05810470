// Frame times of the main window's meetings section on the software renderer, with 5,000 meetings
// beside an empty list: opening the window, scrolling the list one step, and typing one search
// letter (which re-filters and re-groups). The target is one 16 ms frame each.
// The detail screen of a meeting with 3,000 segments beside one with 30: the first frame after the
// meeting is chosen (target: within 100 ms), and scrolling its transcript to the end (target: no
// frame over 16 ms).
// Stopping a recording and processing it beside the same screen left idle: no frame over 100 ms.
// The live transcript of a recording growing chunk by chunk beside the same recording hearing
// nothing: no ping of the UI thread answered after more than 100 ms.
// The ZIP export of an hour's meeting (two 60-minute tracks) from the detail screen, beside the same
// bundle made on the UI thread: the UI thread's longest stall meanwhile, as a share of the export's
// own time. Target: at most 5 %.
// Choosing a failed meeting whose audio folder answers each look only after 1.5 s (a share that
// stalls), beside the same looks made on the UI thread as the detail once made them: no ping of the
// UI thread answered after more than 100 ms while the detail learns what the files hold.
// A Markdown export from the detail screen to a folder on a disk whose every sync takes three seconds
// (a USB stick, a network share), beside the same document saved on the UI thread, as the export
// once did. Target: no ping of the UI thread answered after more than 100 ms.
// The record press in the main window (the floating panels shown) on a data folder whose every sync
// takes three seconds, with the real recorders of a private sound server, 1.2 s after "Löschen" of
// the meeting just stopped (while the first syncs of its recording were at the folders above its own),
// with the other cores idle and busy: the UI thread's longest ping from the press until the recording
// has run a second. Target: under 300 ms.
// The drawing's cost on a software GL renderer (llvmpipe, on an X server of the bench's own): the UI
// thread's longest ping during a start (the floating panels shown) and during a live transcript,
// with every window drawn on Qt's threaded render loop (as before the program chose by the GL
// renderer), on the basic loop and on Qt Quick's software backend, each in a child process of its own.
#include <QGuiApplication>
#include <QEventLoop>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "app/model/ExportService.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingSearch.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "tools/screens/DetailScreens.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"
#include "testing/Voices.h"
#include "testing/ChildProcess.h"
#include "testing/QtPolling.h"
#include "tests/app/shell/RealRecorders.h"
#include "tests/support/BusyCores.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/UiThreadProbe.h"
#include "app/ui/detail/MeetingDetailModel.h"
#include "app/ui/main/TrayPanel.h"
#include "app/ui/panels/FloatingPanels.h"
#include "tests/support/Xvfb.h"

using namespace parlora::screens;
using parlora::Meeting;

namespace {

const QString window = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1200; height: 760
    RootView { id: root; anchors.fill: parent; viewModel: window.viewModel; services: window.services
               Component.onCompleted: root.section = Sections.Meetings }
}
)");

// The fixture roots, built once per size (storing and loading 5,000 meeting files takes a while) and
// released by main() while the application still runs: a root waits for its workers' last calls.
std::map<int, std::unique_ptr<FixtureApp>> listApps;
std::map<int, std::unique_ptr<FixtureApp>> detailApps;

FixtureApp& appWith(int meetings)
{
    auto& app = listApps[meetings];
    if (!app)
        app = std::make_unique<FixtureApp>(UiFixtures::manyMeetings(meetings));
    return *app;
}

// What the UI thread went through during a run: the probe's pings and the frames drawn.
void reportUiThread(benchmark::State& state, const UiThreadProbe::Figures& pings, double longestFrameMs, int frames)
{
    state.counters["pings"] = pings.pings;
    state.counters["pingsOver100ms"] = pings.late;
    state.counters["longestPingMs"] = pings.longestMs;
    state.counters["longestFrameMs"] = longestFrameMs;
    state.counters["frames"] = frames;
}

// One turn of the UI thread's loop with a frame drawn, as a shown window takes it; the longest kept.
void drawOneFrame(QmlScene& scene, double& longestFrameMs, int& frames)
{
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
    benchmark::DoNotOptimize(scene.grab());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    longestFrameMs = std::max(longestFrameMs, ms);
    ++frames;
}

void BM_OpenMeetingsSection(benchmark::State& state)
{
    FixtureApp& app = appWith(int(state.range(0)));
    for (auto _ : state) {
        QmlScene scene;
        if (!scene.load(window, app.rootProperties())) {
            state.SkipWithError("the window did not load");
            return;
        }
        benchmark::DoNotOptimize(scene.grab());
    }
}

void BM_ScrollOneStep(benchmark::State& state)
{
    FixtureApp& app = appWith(int(state.range(0)));
    QmlScene scene;
    if (!scene.load(window, app.rootProperties())) {
        state.SkipWithError("the window did not load");
        return;
    }
    QObject* list = scene.find(QStringLiteral("meetingList"));
    const double top = list->property("originY").toDouble() - list->property("topMargin").toDouble();
    double y = top;
    for (auto _ : state) {
        const double end = list->property("contentHeight").toDouble() - list->property("height").toDouble();
        y = y + 120 > end ? top : y + 120; // about two rows a frame, then from the top again
        list->setProperty("contentY", y);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(scene.grab());
    }
}

void BM_TypeOneSearchLetter(benchmark::State& state)
{
    FixtureApp& app = appWith(int(state.range(0)));
    QmlScene scene;
    if (!scene.load(window, app.rootProperties())) {
        state.SkipWithError("the window did not load");
        return;
    }
    QObject* field = scene.find(QStringLiteral("meetingSearchField"));
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        field->setProperty("text", typed ? QStringLiteral("e") : QString()); // a letter, then removed again
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(scene.grab());
    }
}

// The rules alone, without drawing: filtering and grouping the list for one search letter.
void BM_FilterAndGroupOnly(benchmark::State& state)
{
    const auto meetings = UiFixtures::manyMeetings(int(state.range(0)));
    parlora::MeetingSearch search; // as the view model keeps it: each meeting's texts prepared once
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        benchmark::DoNotOptimize(search.group(meetings, typed ? "e" : "", std::nullopt, UiFixtures::now()));
    }
}

FixtureApp& detailAppWith(int segments)
{
    auto& app = detailApps[segments];
    if (!app)
        app = std::make_unique<FixtureApp>(std::vector<Meeting>{UiFixtures::longMeeting(segments)});
    return *app;
}

// A detail window on the transcript tab, showing nothing until a meeting is chosen.
bool loadDetail(QmlScene& scene, FixtureApp& app, benchmark::State& state)
{
    QVariantMap properties = app.rootProperties();
    properties[QStringLiteral("meetingID")] = QString();
    if (!scene.load(QString::fromUtf8(detailWindowQml), properties)) {
        state.SkipWithError("the detail window did not load");
        return false;
    }
    scene.find(QStringLiteral("meetingDetailModel"))->setProperty("selectedTab", 1);
    return true;
}

QString firstMeetingID(FixtureApp& app)
{
    return QString::fromStdString(app.viewModel().meetings().front().id.uuidString());
}

// From choosing the meeting to its first drawn frame.
void BM_OpenDetailScreen(benchmark::State& state)
{
    FixtureApp& app = detailAppWith(int(state.range(0)));
    QmlScene scene;
    if (!loadDetail(scene, app, state))
        return;
    const QString id = firstMeetingID(app);
    for (auto _ : state) {
        state.PauseTiming();
        scene.window()->setProperty("meetingID", QString());
        QCoreApplication::processEvents();
        scene.grab();
        state.ResumeTiming();
        scene.window()->setProperty("meetingID", id);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(scene.grab());
    }
}

// The transcript scrolled from the top to its end, 400 points a frame; each frame timed.
void BM_ScrollDetailToEnd(benchmark::State& state)
{
    FixtureApp& app = detailAppWith(int(state.range(0)));
    QmlScene scene;
    if (!loadDetail(scene, app, state))
        return;
    scene.window()->setProperty("meetingID", firstMeetingID(app));
    QCoreApplication::processEvents();
    scene.grab();
    QObject* list = scene.find(QStringLiteral("detailList"));
    double slowest = 0, total = 0;
    int frames = 0;
    for (auto _ : state) {
        list->setProperty("contentY", list->property("originY").toDouble());
        QCoreApplication::processEvents();
        scene.grab();
        double lastY = -1e300;
        for (;;) {
            const double end = list->property("originY").toDouble() + list->property("contentHeight").toDouble() -
                               list->property("height").toDouble();
            const double y = list->property("contentY").toDouble();
            if (y >= end - 0.5 || (frames > 0 && y <= lastY))
                break;
            lastY = y;
            const auto start = std::chrono::steady_clock::now();
            list->setProperty("contentY", std::min(end, y + 400));
            QCoreApplication::processEvents();
            benchmark::DoNotOptimize(scene.grab());
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            slowest = std::max(slowest, ms);
            total += ms;
            ++frames;
        }
    }
    state.counters["frames"] = frames;
    state.counters["slowestFrameMs"] = slowest;
    state.counters["meanFrameMs"] = frames ? total / frames : 0;
}

// Starts a recording and shows it in a detail window; its meeting's id, absent when either failed.
std::optional<parlora::Uuid> recordOnDetailScreen(FixtureApp& app, QmlScene& scene)
{
    parlora::MeetingListViewModel& vm = app.viewModel();
    app.services().defaults().set("disableDisclosureReminder", true);
    vm.startRecordingTitled(QStringLiteral("Messung"));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !vm.isRecording() && std::chrono::steady_clock::now() < until;)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto id = vm.currentMeetingID();
    QVariantMap properties = app.rootProperties();
    properties[QStringLiteral("meetingID")] = id ? QString::fromStdString(id->uuidString()) : QString();
    if (!id || !scene.load(QString::fromUtf8(detailWindowQml), properties))
        return std::nullopt;
    return id;
}

// The UI thread while a recording of a minute is stopped and processed (live segments refined, both
// tracks diarized with the generated speaker models), the detail screen of the meeting drawn all the
// while; beside the same window left idle for as long (range 0). Counted: the stop call itself, the
// pings of the UI thread and the longest frame (events handled and the window drawn). Target:
// nothing over 100 ms.
void BM_StopAndProcessRecording(benchmark::State& state)
{
    const bool stopping = state.range(0) != 0;
    double stopMs = 0, longestFrameMs = 0;
    int frames = 0;
    UiThreadProbe::Figures pings;
    for (auto _ : state) {
        state.PauseTiming();
        auto said = std::make_shared<int>(0);
        FixtureApp app(UiFixtures::meetings(), std::string(), false, [said](parlora::AppServices::Options& o) {
            FixtureApp::withScriptedLiveTranscript(said)(o);
            FixtureApp::withScriptedSpeechAndSpeakerModels()(o);
        });
        parlora::MeetingListViewModel& vm = app.viewModel();
        QmlScene scene;
        const auto id = recordOnDetailScreen(app, scene);
        if (!id) {
            state.SkipWithError("the recording or its screen did not start");
            return;
        }
        for (int chunk = 0; chunk < 4; ++chunk)
            app.hearLiveChunk();
        // A minute of both voices in the recordings, as the recorders would have written them.
        std::vector<float> own, guest;
        for (double at = 0; at < 60; at += 4) {
            testsupport::addVoice(own, 150, at, at + 2);
            testsupport::addVoice(guest, 900, at + 2, at + 4);
        }
        const auto capture = vm.captureService();
        platform::WavWriter::writeFile(*capture->micURL(), own.data(), own.size(), 16000, 1);
        platform::WavWriter::writeFile(*capture->systemURL(), guest.data(), guest.size(), 16000, 1);
        app.recordingOffset = std::chrono::seconds(60);
        scene.grab();
        state.ResumeTiming();

        UiThreadProbe probe;
        const auto start = std::chrono::steady_clock::now();
        if (stopping) {
            vm.stopRecording();
            stopMs = std::max(stopMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        const auto idleUntil = start + std::chrono::seconds(3);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (stopping ? !vm.isRecording() && !vm.isBusy(*id) : now >= idleUntil)
                break;
            if (now - start > std::chrono::seconds(120)) {
                state.SkipWithError("the processing did not end");
                break;
            }
            drawOneFrame(scene, longestFrameMs, frames);
        }
        probe.stop();
        QCoreApplication::processEvents();
        pings = probe.figures();
        state.PauseTiming();
        if (vm.isRecording())
            vm.stopRecording();
        state.ResumeTiming();
    }
    reportUiThread(state, pings, longestFrameMs, frames);
    state.counters["stopMs"] = stopMs;
}

// A recorder that delivers its track from its own thread, as a sound server's does: every 100 ms
// `speedup` × 100 ms of a quiet tone at 16 kHz. Its file stays an empty recording.
class DeliveringTrack final : public parlora::TrackRecorder {
public:
    explicit DeliveringTrack(int speedup) : speedup_(speedup) {}
    ~DeliveringTrack() override { stop(); }

    void start(const std::filesystem::path& url, LevelHandler levels, SamplesHandler samples) override
    {
        stop();
        platform::WavWriter::writeFile(url, nullptr, 0, 16000, 1);
        delivery_ = std::jthread([this, levels, samples](std::stop_token stop) {
            std::vector<float> buffer(std::size_t(1600 * speedup_));
            for (std::size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = 0.1f * float(std::sin(double(i) * 0.05));
            for (auto next = std::chrono::steady_clock::now(); !stop.stop_requested();) {
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
                if (paused_.load())
                    continue;
                levels(0.4f);
                samples(buffer);
            }
        });
    }
    void stop() override
    {
        delivery_.request_stop();
        if (delivery_.joinable())
            delivery_.join();
    }
    void setPaused(bool paused) override { paused_.store(paused); }
    bool isPaused() const override { return paused_.load(); }

private:
    const int speedup_;
    std::atomic<bool> paused_{false};
    std::jthread delivery_;
};

// A recording whose live transcriber hears three sentences in each chunk of each track when
// `hearing`, and nothing otherwise; the tracks deliver `speedup` times as fast as real time.
std::function<void(parlora::AppServices::Options&)> withDeliveringTracks(bool hearing, int speedup)
{
    return [hearing, speedup](parlora::AppServices::Options& options) {
        options.captureFactory = [hearing, speedup](const parlora::MeetingStorage& storage,
                                                    parlora::StreamingTranscriber::Backend backend) {
            auto said = std::make_shared<std::atomic<int>>(0);
            backend.transcribe = [hearing, said](const std::vector<float>&, const auralex::DecodingOptions&) {
                std::vector<auralex::TranscriptionSegment> segments(hearing ? 3 : 0);
                for (std::size_t i = 0; i < segments.size(); ++i) {
                    segments[i].start = float(i);
                    segments[i].end = float(i) + 0.9f;
                    segments[i].text = " Satz " + std::to_string(++*said) +
                                       ", lang genug für eine ganze Zeile im Live-Transkript, und noch ein wenig mehr.";
                }
                return std::optional(std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")});
            };
            backend.embed = {};
            parlora::AudioCaptureService::Collaborators c;
            c.streaming = std::make_shared<parlora::StreamingTranscriber>(std::string("de"), std::move(backend));
            c.micRecorder = std::make_unique<DeliveringTrack>(speedup);
            c.systemRecorder = std::make_unique<DeliveringTrack>(speedup);
            c.storage = &storage;
            return std::make_unique<parlora::AudioCaptureService>(std::move(c));
        };
    };
}

// The UI thread while a recording of a minute is shown in the detail screen and its live transcript
// grows by three lines per chunk of each track (range 1), beside the same recording hearing nothing
// (range 0). The tracks deliver four times as fast as real time. Counted: the pings of the UI
// thread (every 100 ms, answered between frames) and the longest frame. Target: no ping over 100 ms.
void BM_LiveTranscriptWhileRecording(benchmark::State& state)
{
    const bool hearing = state.range(0) != 0;
    constexpr int speedup = 4;
    constexpr auto recorded = std::chrono::seconds(60);
    UiThreadProbe::Figures pings;
    double longestFrameMs = 0;
    int frames = 0, lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FixtureApp app(UiFixtures::meetings(), std::string(), false, withDeliveringTracks(hearing, speedup));
        parlora::MeetingListViewModel& vm = app.viewModel();
        QmlScene scene;
        const auto id = recordOnDetailScreen(app, scene);
        if (!id) {
            state.SkipWithError("the recording or its screen did not start");
            return;
        }
        scene.find(QStringLiteral("meetingDetailModel"))->setProperty("selectedTab", 1);
        scene.grab();
        state.ResumeTiming();

        UiThreadProbe probe;
        const auto start = std::chrono::steady_clock::now();
        for (auto now = start; now - start < recorded / speedup; now = std::chrono::steady_clock::now()) {
            drawOneFrame(scene, longestFrameMs, frames);
        }
        probe.stop();
        QCoreApplication::processEvents();
        pings = probe.figures();
        lines = int(vm.liveTranscriber()->partialSegments().size());
        if (!scene.warnings().isEmpty()) {
            state.SkipWithError(("QML warnings: " + scene.warnings().join(QLatin1Char('\n'))).toStdString().c_str());
            break;
        }
        state.PauseTiming();
        vm.stopRecording();
        state.ResumeTiming();
    }
    reportUiThread(state, pings, longestFrameMs, frames);
    state.counters["liveLines"] = lines;
}

// `minutes` of a quiet voice-like tone under noise at 16 kHz mono 16-bit, as a recorder writes a track;
// the noise keeps the zip tool from shrinking it much, as with a real room.
void writeTrack(const std::filesystem::path& file, int minutes, double pitch)
{
    platform::WavWriter writer(file, 16000, 1);
    std::minstd_rand noise{unsigned(pitch)};
    std::uniform_int_distribution<int> hiss(-600, 600);
    std::vector<std::int16_t> second(16000);
    for (long s = 0; s < long(minutes) * 60; ++s) {
        for (std::size_t i = 0; i < second.size(); ++i) {
            const double t = double(s) + double(i) / 16000.0;
            second[i] = std::int16_t(3000 * std::sin(2 * M_PI * pitch * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t)) +
                                     hiss(noise));
        }
        writer.write(second.data(), second.size());
    }
    writer.close();
}

// Gives `meeting` both tracks, `minutes` long each, as "mic.wav" and "system.wav" in `folder`.
void giveTracks(Meeting& meeting, const std::filesystem::path& folder, int minutes)
{
    meeting.micAudioPath = (folder / "mic.wav").string();
    meeting.systemAudioPath = (folder / "system.wav").string();
    writeTrack(*meeting.micAudioPath, minutes, 150);
    writeTrack(*meeting.systemAudioPath, minutes, 230);
}

// The ZIP export of a meeting of an hour with both tracks, while the detail screen of the meeting is
// drawn; range 1: from the screen's export menu (the bundle off the UI thread), range 0: the same
// bundle made on the UI thread, as the export once did. Counted: the export's time, the UI thread's
// longest stall (the longest frame or ping) and its share of the export's time (target: at most
// 5 %), the pings over 100 ms and the archive's size.
void BM_ZipExportOfAnHour(benchmark::State& state)
{
    const bool offUiThread = state.range(0) != 0;
    testsupport::TempDir tracks;
    Meeting meeting = UiFixtures::completedMeeting();
    giveTracks(meeting, tracks.path(), 60);
    double exportMs = 0, longestStallMs = 0, archiveMB = 0, longestFrameMs = 0;
    int frames = 0;
    UiThreadProbe::Figures pings;
    for (auto _ : state) {
        state.PauseTiming();
        FixtureApp app(std::vector<Meeting>{meeting});
        QmlScene scene;
        QVariantMap properties = app.rootProperties();
        properties[QStringLiteral("meetingID")] = QString::fromStdString(meeting.id.uuidString());
        if (!scene.load(QString::fromUtf8(detailWindowQml), properties)) {
            state.SkipWithError("the detail window did not load");
            return;
        }
        QObject* detail = scene.find(QStringLiteral("meetingDetailModel"));
        scene.grab();
        state.ResumeTiming();

        UiThreadProbe probe;
        const auto start = std::chrono::steady_clock::now();
        if (offUiThread) {
            QMetaObject::invokeMethod(detail, "exportZip");
            while (detail->property("zipExportRunning").toBool()) {
                if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) {
                    state.SkipWithError("the export did not end");
                    break;
                }
                drawOneFrame(scene, longestFrameMs, frames);
            }
        } else {
            parlora::ExportZipOptions options;
            options.destinationFolder = app.downloads();
            options.stagingFolder = app.downloads().parent_path() / "export-staging";
            struct : parlora::Workspace {
                bool openUrl(const std::string&) override { return false; }
                bool revealFile(const std::filesystem::path&) override { return true; }
            } shown;
            options.workspace = &shown;
            benchmark::DoNotOptimize(parlora::ExportService::exportZip(meeting, options));
            drawOneFrame(scene, longestFrameMs, frames);
        }
        exportMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The pings sent during the export still waiting for the UI thread are answered now.
        pings = probe.finish();
        state.PauseTiming();
        const auto archive = app.downloads() / (parlora::ExportService::bundleName(meeting) + ".zip");
        std::error_code error;
        archiveMB = double(std::filesystem::file_size(archive, error)) / 1e6;
        if (error)
            state.SkipWithError("no archive was written");
        if (offUiThread && detail->property("exportNotice").toString().isEmpty())
            state.SkipWithError("the export told nothing when it ended");
        state.ResumeTiming();
    }
    longestStallMs = std::max(pings.longestMs, longestFrameMs);
    reportUiThread(state, pings, longestFrameMs, frames);
    state.counters["exportMs"] = exportMs;
    state.counters["longestStallMs"] = longestStallMs;
    state.counters["stallShareOfExport"] = exportMs > 0 ? longestStallMs / exportMs : 0;
    state.counters["archiveMB"] = archiveMB;
}

// A Markdown export of the detail screen's meeting to a folder on a FUSE disk whose every sync takes
// three seconds (tools/hung_folder --slow-sync); range 1: the program's road (exportTo: rendered at the
// click, saved on a worker, told on the screen when it ends), range 0: the same document rendered and
// saved on the UI thread, as the export once did. Counted: the UI thread's longest ping wait from the
// click until the screen says the file was saved (ui_wait_ms; target: 100 ms), and that time (saved_ms).
void BM_MarkdownExportToASlowDisk(benchmark::State& state)
{
    using namespace std::chrono_literals;
    const bool offUiThread = state.range(0) != 0;
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) {
        state.SkipWithError(("no FUSE folder: " + slow.reason()).c_str());
        return;
    }
    const Meeting meeting = UiFixtures::completedMeeting();
    FixtureApp app(std::vector<Meeting>{meeting});
    parlora::ui::MeetingDetailModel detail;
    detail.setViewModelObject(&app.viewModel());
    detail.setServicesObject(&app.screen());
    detail.setMeetingID(QString::fromStdString(meeting.id.uuidString()));
    UiThreadProbe probe;
    double longestMs = 0, savedMs = 0;
    int round = 0;
    for (auto _ : state) {
        const std::filesystem::path file = slow.folder() / ("Protokoll-" + std::to_string(++round) + ".md");
        testsupport::waitForEvents([] { return false; }, 200ms); // the pings before are answered
        probe.reset();
        const auto start = std::chrono::steady_clock::now();
        if (offUiThread) {
            const int before = detail.fileExportsFinished();
            detail.exportTo(QStringLiteral("markdown"), QUrl::fromLocalFile(QString::fromStdString(file.string())));
            if (!testsupport::waitForEvents([&] { return detail.fileExportsFinished() > before; }, 60s))
                state.SkipWithError("the export did not end");
        } else {
            benchmark::DoNotOptimize(parlora::ExportService::exportMeeting(
                meeting, parlora::ExportService::Format::markdown, [&](const std::string&) { return file; }));
        }
        const auto saved = std::chrono::steady_clock::now() - start;
        // The pings sent meanwhile that still wait for the UI thread are answered now.
        testsupport::waitForEvents([] { return false; }, 300ms);
        state.SetIterationTime(std::chrono::duration<double>(saved).count());
        savedMs = std::max(savedMs, std::chrono::duration<double, std::milli>(saved).count());
        longestMs = std::max(longestMs, probe.figures().longestMs);
        if (!std::filesystem::exists(file))
            state.SkipWithError("no file was written");
    }
    state.counters["ui_wait_ms"] = longestMs;
    state.counters["saved_ms"] = savedMs;
}

// From choosing the meeting until the detail says what its files hold, with every look at a file in
// its folder answered after 1.5 s. Range 1: as the detail does it (the looks on a worker); range 0:
// the same looks made on the UI thread first, as the detail once made them. Counted: the pings of
// the UI thread and the longest, the frames drawn meanwhile and the time until the files were known.
void BM_OpenDetailOfAStallingFolder(benchmark::State& state)
{
    const bool offUiThread = state.range(0) != 0;
    testsupport::TempDir stalling;
    Meeting failed = UiFixtures::failedMeeting();
    giveTracks(failed, stalling.path(), 1);
    const parlora::TrackProbe stalls = [folder = stalling.path()](const std::filesystem::path& file) {
        if (file.parent_path() == folder)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return parlora::AudioCaptureService::inspectRecording(file);
    };
    double knownMs = 0, longestFrameMs = 0;
    int frames = 0;
    UiThreadProbe::Figures pings;
    for (auto _ : state) {
        state.PauseTiming();
        FixtureApp app(std::vector<Meeting>{UiFixtures::completedMeeting(), failed}, std::string(), false,
                       [stalls](parlora::AppServices::Options& o) { o.trackProbe = stalls; });
        QmlScene scene;
        if (!loadDetail(scene, app, state))
            return;
        QObject* detail = scene.find(QStringLiteral("meetingDetailModel"));
        scene.grab();
        state.ResumeTiming();

        UiThreadProbe probe;
        const auto start = std::chrono::steady_clock::now();
        if (!offUiThread)
            benchmark::DoNotOptimize(parlora::RecordedTracks::of(failed, stalls));
        scene.window()->setProperty("meetingID", QString::fromStdString(failed.id.uuidString()));
        while (!detail->property("filesKnown").toBool()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(1)) {
                state.SkipWithError("the detail never learnt what the files hold");
                break;
            }
            drawOneFrame(scene, longestFrameMs, frames);
        }
        knownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        pings = probe.finish();
        state.PauseTiming();
        if (detail->property("unreadableAudio").toString().isEmpty() && !detail->property("playerShown").toBool())
            state.SkipWithError("the detail said nothing of the files");
        state.ResumeTiming();
    }
    reportUiThread(state, pings, longestFrameMs, frames);
    state.counters["knownMs"] = knownMs;
}

void BM_RecordPressOnASlowDisk(benchmark::State& state)
{
    using namespace std::chrono_literals;
    const bool busy = state.range(0) != 0;
    shelltest::PlayingSoundServer sound;
    if (!sound.available()) {
        state.SkipWithError(("no PulseAudio daemon: " + sound.reason()).c_str());
        return;
    }
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) {
        state.SkipWithError(("no FUSE folder: " + slow.reason()).c_str());
        return;
    }
    FixtureApp app(std::vector<Meeting>{}, std::string(), true,
                   [&slow](parlora::AppServices::Options& o) { o.applicationSupport = slow.folder(); });
    app.services().defaults().set("disableDisclosureReminder", true);
    parlora::MeetingListViewModel& vm = app.viewModel();
    QmlScene scene;
    if (!scene.load(window, app.rootProperties())) {
        state.SkipWithError("the window did not load");
        return;
    }
    // As the program's application engine does for its first window: what the window builds
    // asynchronously is built over its frames, not at once.
    if (!scene.engine().incubationController())
        scene.engine().setIncubationController(scene.window()->incubationController());
    parlora::ui::FloatingPanels panels(scene.engine());
    panels.setMainWindow(scene.window());
    app.services().setPanels(&panels);
    const auto audioFolder = slow.source() / "Parlora" / "Audio";
    double longestFrameMs = 0, recordingAfterMs = 0;
    int frames = 0;
    UiThreadProbe::Figures pings;
    const auto drawUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto start = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - start < limit)
            drawOneFrame(scene, longestFrameMs, frames);
        return done();
    };
    for (auto _ : state) {
        state.PauseTiming();
        vm.beginRecording();
        if (!drawUntil([&] { return vm.isRecording(); }, 60s)) {
            state.SkipWithError("the first recording did not start");
            return;
        }
        const parlora::Uuid stopped = *vm.currentMeetingID();
        drawUntil([&] { return slow.isSyncing(audioFolder); }, 60s);
        vm.stopRecording();
        testsupport::waitForEvents([] { return false; }, 500ms);
        vm.deleteMeeting(stopped);
        testsupport::waitForEvents([] { return false; }, 1200ms);
        longestFrameMs = 0;
        frames = 0;
        state.ResumeTiming();
        const BusyCores cores(busy);
        UiThreadProbe probe;
        const auto pressed = std::chrono::steady_clock::now();
        vm.beginRecording();
        if (!drawUntil([&] { return vm.isRecording(); }, 60s)) {
            state.SkipWithError("the press did not start a recording");
            return;
        }
        recordingAfterMs = std::max(recordingAfterMs,
                                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count());
        const auto recording = std::chrono::steady_clock::now();
        drawUntil([&] { return std::chrono::steady_clock::now() - recording >= 1s; }, 2s);
        const UiThreadProbe::Figures figures = probe.finish();
        if (figures.longestMs >= pings.longestMs)
            pings = figures;
        state.PauseTiming();
        const parlora::Uuid next = *vm.currentMeetingID();
        vm.stopRecording();
        drawUntil([&] { return !vm.isRecording() && !vm.isBusy(next); }, 60s);
        state.ResumeTiming();
    }
    reportUiThread(state, pings, longestFrameMs, frames);
    state.counters["recordingAfterMs"] = recordingAfterMs;
    for (const QString& warning : scene.warnings())
        state.SkipWithError(("QML warning: " + warning).toStdString().c_str());
    app.services().setPanels(nullptr);
}

// The drawings compared, as the child's environment sets them: Qt's threaded render loop, its basic
// loop, Qt Quick's software backend.
struct Drawing {
    const char* name;
    const char* variable;
    const char* value;
};
constexpr Drawing drawings[] = {{"threaded render loop", "QSG_RENDER_LOOP", "threaded"},
                                {"basic render loop", "QSG_RENDER_LOOP", "basic"},
                                {"software backend", "QT_QUICK_BACKEND", "software"}};
constexpr const char* drawingChildFlag = "--drawing-child";

// Runs the UI thread's event loop for `ms`, as app.exec() does: the windows draw as their loop has it.
void runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The child's side: the main window (meetings section), the floating panels a start shows, a detail
// window with the recording's live transcript and the tray's panel, as real windows on the display.
// A start with the floating panels shown (4 s after the call), then 20 s of the live transcript
// growing (the tracks deliver four times as fast as real time, three lines a chunk). Prints the
// figures as one line: "drawing startMs=… startLate=… liveMs=… liveLate=… lines=…".
int runDrawingChild()
{
    FixtureApp app(UiFixtures::meetings(), std::string(), false, withDeliveringTracks(true, 4));
    app.services().defaults().set("disableDisclosureReminder", true);
    parlora::MeetingListViewModel& vm = app.viewModel();
    QmlScene main;
    if (!main.load(window, app.rootProperties()))
        return 3;
    QQmlEngine panelEngine;
    parlora::ui::FloatingPanels panels(panelEngine);
    panels.setMainWindow(main.window());
    app.services().setPanels(&panels);
    parlora::ui::TrayPanel tray(panelEngine, app.rootProperties());
    main.window()->show();
    runEventLoop(3000);

    UiThreadProbe startProbe;
    vm.startRecordingTitled(QStringLiteral("Messung"));
    runEventLoop(4000);
    const UiThreadProbe::Figures start = startProbe.finish();
    const auto id = vm.currentMeetingID();
    if (!vm.isRecording() || !id)
        return 4;

    QmlScene detail;
    QVariantMap properties = app.rootProperties();
    properties[QStringLiteral("meetingID")] = QString::fromStdString(id->uuidString());
    if (!detail.load(QString::fromUtf8(detailWindowQml), properties))
        return 5;
    detail.find(QStringLiteral("meetingDetailModel"))->setProperty("selectedTab", 1);
    detail.window()->show();
    tray.toggle(QRect(1200, 860, 22, 22), QPoint(-1, -1));
    runEventLoop(1000);
    UiThreadProbe liveProbe;
    runEventLoop(20000);
    const UiThreadProbe::Figures live = liveProbe.finish();
    const int lines = int(vm.liveTranscriber()->partialSegments().size());
    vm.stopRecording();
    std::printf("drawing startMs=%.1f startLate=%d livePings=%d liveMs=%.1f liveLate=%d lines=%d\n", start.longestMs,
                start.late, live.pings, live.longestMs, live.late, lines);
    std::fflush(stdout);
    for (const QString& warning : main.warnings() + detail.warnings())
        std::printf("QML warning: %s\n", qPrintable(warning));
    std::fflush(nullptr);
    // The recording's workers need not be waited for.
    ::_exit(0);
}

// The parent's side: each drawing in a child of its own on the same X server (the renderer is
// llvmpipe there), side by side in one run.
void BM_DrawingCostOnSoftwareGl(benchmark::State& state)
{
    static testsupport::Xvfb x("1920x1080x24");
    if (!x.available()) {
        state.SkipWithError(x.reason().c_str());
        return;
    }
    const Drawing& drawing = drawings[state.range(0)];
    std::map<std::string, double> figures;
    QString said;
    for (auto _ : state) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
        env.remove(QStringLiteral("QT_QUICK_BACKEND"));
        env.remove(QStringLiteral("QSG_RENDER_LOOP"));
        env.insert(QString::fromLatin1(drawing.variable), QString::fromLatin1(drawing.value));
        env.insert(QStringLiteral("QSG_INFO"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(drawingChildFlag)});
        if (!child.waitForFinished(180000)) {
            child.kill();
            child.waitForFinished(-1);
        }
        said = QString::fromUtf8(child.readAll());
    }
    for (const QString& line : said.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QStringLiteral("drawing ")))
            continue;
        for (const QString& pair : line.mid(8).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            figures[pair.section(QLatin1Char('='), 0, 0).toStdString()] = pair.section(QLatin1Char('='), 1).toDouble();
    }
    if (figures.empty() || said.contains(QStringLiteral("QML warning"))) {
        state.SkipWithError(("the child said: " + said.right(3000)).toStdString().c_str());
        return;
    }
    for (const auto& [name, value] : figures)
        state.counters[name] = value;
    // What drew: the loop Qt took and the GL renderer (none on the software backend).
    QString renderer = QStringLiteral("no GL");
    for (const QString& line : said.split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("RENDERER:")))
            renderer = line.section(QStringLiteral("RENDERER: "), 1).section(QStringLiteral(" VERSION"), 0, 0);
    QString loop = QStringLiteral("?");
    for (const QString& line : said.split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("render loop")))
            loop = line.section(QStringLiteral(": "), 1).trimmed();
        if (line.contains(QStringLiteral("Loading backend software")))
            loop = QStringLiteral("the software backend's loop");
    }
    state.SetLabel((QString::fromLatin1(drawing.name) + QStringLiteral(" (") + loop + QStringLiteral(", ") + renderer +
                    QStringLiteral(")")).toStdString());
}

BENCHMARK(BM_FilterAndGroupOnly)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMeetingsSection)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScrollOneStep)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeOneSearchLetter)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDetailScreen)->Arg(30)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ScrollDetailToEnd)->Arg(30)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StopAndProcessRecording)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LiveTranscriptWhileRecording)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZipExportOfAnHour)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MarkdownExportToASlowDisk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenDetailOfAStallingFolder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecordPressOnASlowDisk)->ArgNames({"busy"})->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DrawingCostOnSoftwareGl)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    // A child of BM_DrawingCostOnSoftwareGl draws on the X server with the drawing its parent set.
    const bool drawingChild = argc > 1 && std::string(argv[1]) == drawingChildFlag;
    const QByteArray backend = qgetenv("QT_QUICK_BACKEND");
    UiFixtures::setUpProcess();
    if (drawingChild) {
        if (backend.isEmpty())
            qunsetenv("QT_QUICK_BACKEND");
        else
            qputenv("QT_QUICK_BACKEND", backend);
        QGuiApplication app(argc, argv);
        return runDrawingChild();
    }
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    listApps.clear();
    detailApps.clear();
    return 0;
}
