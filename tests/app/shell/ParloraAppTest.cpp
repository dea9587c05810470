#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/ParloraApp.h"
#include "platform/log/Log.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/Gate.h"
#include "testing/PulseAudioDaemon.h"
#include "app/model/SpeakerDirectory.h"
#include "tests/support/SystemLogLines.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/WavCheck.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace shelltest {
namespace {

// The launch's and the shut-down's own lines, in the order they were written.
using LaunchLog = testsupport::SystemLogLines;

// A root whose server, installer and sweeper find nothing (no server answers, the download is
// refused at once, an empty process table), so a launch runs through without waiting.
void quietDesktop(ShellHarness& h) {
    h.options.ollama.defaultHost = "http://127.0.0.1:9";
    h.options.ollama.binaryCandidates = {h.temp / "no-ollama"};
    h.options.installerDownloadURL = "http://127.0.0.1:9/download/Ollama-linux.tgz";
    std::filesystem::create_directories(h.temp / "proc");
    h.options.sweeperProcRoot = h.temp / "proc";
}

std::string stamp(Date date) {
    return QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(date), Qt::UTC)
        .toString("yyyyMMdd'T'HHmmss'Z'")
        .toStdString();
}

void writeRunningConference(ShellHarness& h) {
    std::filesystem::create_directories(h.temp / "Parlora" / "calendars");
    testsupport::writeFile(h.temp / "Parlora" / "calendars" / "arbeit.ics",
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:daily\r\n"
                           "SUMMARY:Daily\r\nDTSTART:" + stamp(h.now - std::chrono::minutes(5)) + "\r\nDTEND:" +
                               stamp(h.now + std::chrono::minutes(10)) +
                               "\r\nLOCATION:https://zoom.us/j/42\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(ParloraApp, LaunchStartsTheCalendarLastAndTheShutDownStopsItAfterArmingTheWatchdog) {
    ShellHarness h;
    quietDesktop(h);
    writeRunningConference(h);
    AppServices& services = h.build();
    MeetingListViewModel vm(services);
    ParloraApp app(services, vm);
    std::vector<std::chrono::milliseconds> armed;
    app.setExitWatchdog([&](std::chrono::milliseconds delay) { armed.push_back(delay); });
    LaunchLog log;
    std::vector<std::string> started;
    app.addHotKeys({"hot keys", [&] { started.push_back("hot keys"); }, {}});
    app.addMeetingDetection({"detection", [&] { started.push_back("detection"); }, {}});

    app.launch();
    app.launch(); // once per process
    ASSERT_TRUE(waitForEvents([&] { return services.calendar().isAutoRefreshing(); }, 10s));
    // The calendars are looked at and read off the UI thread: the access and the list are in once
    // that look is.
    ASSERT_TRUE(waitForEvents([&] { return services.calendar().todayEvents().size() == 1u; }, 10s));
    EXPECT_TRUE(services.calendar().authorized());
    EXPECT_EQ(started, (std::vector<std::string>{"hot keys", "detection"}));
    const auto at = log.positions({"Launch: installer", "Launch: server start", "Launch: hot keys",
                                   "Launch: meeting detection", "Launch: memory watcher", "Launch: sweeper",
                                   "Launch: calendar"});
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << i;
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i], at[i - 1]) << i;

    app.shutDown();
    app.shutDown();
    EXPECT_EQ(armed, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)}));
    EXPECT_FALSE(services.calendar().isAutoRefreshing());
}

// The meetings' folder did not answer at the start, so the list is read later: the launch finishes an
// interrupted recording only once that list has arrived: looked for in the list not yet read, the
// recording would stay "recording" for ever.
TEST(ParloraApp, TheLaunchFinishesInterruptedMeetingsOfAListReadLaterOnceItArrives) {
    ShellHarness h;
    quietDesktop(h);
    h.options.meetingsListedLater = true;
    // The one worker is held, so the list arrives only once the launch has run.
    h.options.workerThreads = 1;
    AppServices& services = h.build();
    Meeting interrupted = Meeting::startingNow("Unterbrochen", h.now - std::chrono::hours(1));
    interrupted.status = MeetingStatus::recording;
    ASSERT_TRUE(services.storage().save(interrupted));
    const std::vector<float> tone(16000 * 2, 0.2f);
    platform::WavWriter::writeFile(services.storage().audioDirectory(interrupted.id) / "mic.wav", tone.data(), tone.size(), 16000, 1);
    testsupport::Gate worker;
    const testsupport::Gate::OpenOnExit opened(worker);
    services.workers().start([&worker] { worker.pass(); });
    ASSERT_TRUE(waitForEvents([&] { return worker.waiting() == 1; }, 10s));
    MeetingListViewModel vm(services);
    ParloraApp app(services, vm);
    LaunchLog log;

    app.launch();
    // Long enough for the file looks of a recovery, which run on a pool of their own.
    waitForEvents([] { return false; }, 1s);
    EXPECT_TRUE(vm.meetings().empty());
    EXPECT_GE(log.positions({"Launch: interrupted meetings once the meetings are listed"}).front(), 0);
    std::optional<Meeting> stored = h.onDisk(interrupted.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::recording) << "finished before the list came";

    worker.open();
    ASSERT_TRUE(waitForEvents([&] {
        const Meeting* listed = vm.findMeeting(interrupted.id);
        return listed && listed->status != MeetingStatus::recording;
    }, 30s)) << "the interrupted recording was not finished once the list arrived";
    ASSERT_EQ(vm.meetings().size(), 1u);
    EXPECT_EQ(vm.meetings().front().title, "Unterbrochen");
    h.writtenOut();
    stored = h.onDisk(interrupted.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Unterbrochen");
    EXPECT_NE(stored->status, MeetingStatus::recording);
    app.shutDown();
}

// A standard error whose reader has stalled holds the quit in its first line: the watchdog that
// ends the process then must be armed already.
TEST(ParloraApp, TheShutDownArmsTheWatchdogBeforeItWritesALine) {
    ShellHarness h;
    quietDesktop(h);
    AppServices& services = h.build();
    MeetingListViewModel vm(services);
    ParloraApp app(services, vm);
    LaunchLog log;
    std::optional<std::vector<std::string>> writtenWhenArmed;
    app.setExitWatchdog([&](std::chrono::milliseconds) { writtenWhenArmed = log.lines(); });
    app.shutDown();
    ASSERT_TRUE(writtenWhenArmed.has_value()) << "the shut-down armed no watchdog";
    EXPECT_TRUE(writtenWhenArmed->empty()) << "written before: " << writtenWhenArmed->front();
    EXPECT_GE(log.positions({"Shut-down"})[0], 0) << "the shut-down wrote no line at all";
}

TEST(ParloraApp, WithARemoteBackEndTheLaunchNeitherInstallsNorStartsTheLocalServer) {
    for (const char* backend : {"remoteOllama", "azureOpenAI"}) {
        SCOPED_TRACE(backend);
        ShellHarness h;
        quietDesktop(h);
        AppServices& services = h.build();
        h.defaults().set("llmBackend", std::string(backend));
        h.defaults().set("remoteOllamaURL", std::string("http://127.0.0.1:9"));
        MeetingListViewModel vm(services);
        ParloraApp app(services, vm);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        LaunchLog log;
        std::vector<std::string> started;
        app.addHotKeys({"hot keys", [&] { started.push_back("hot keys"); }, {}});

        app.launch();
        ASSERT_TRUE(waitForEvents([&] { return services.calendar().isAutoRefreshing(); }, 10s));
        EXPECT_EQ(started, std::vector<std::string>{"hot keys"});
        // Whatever the launch handed to the workers has run by now.
        ASSERT_TRUE(services.workers().waitForDone(10000));
        settle();
        // The installer never ran: no failed download to report on the home screen.
        EXPECT_EQ(services.installer().phaseKind(), OllamaInstaller::PhaseKind::idle);
        const auto at = log.positions({"Launch: installer", "Launch: server start", "Launch: hot keys", "Launch: calendar"});
        EXPECT_EQ(at[0], -1);
        EXPECT_EQ(at[1], -1);
        EXPECT_GE(at[2], 0);
        EXPECT_GT(at[3], at[2]);
        app.shutDown();
    }
}

// The local back end installs the server only where none answers: a server already running at the
// local address means nothing to fetch and no failed download to report.
TEST(ParloraApp, ALocalServerThatAnswersIsNotInstalledOver) {
    testsupport::FakeOllamaServer server;
    ASSERT_GT(server.start(), 0) << "cannot bind a loopback port for the fake Ollama server";
    for (const bool answering : {true, false}) {
        SCOPED_TRACE(answering ? "a server answers" : "nothing answers");
        ShellHarness h;
        quietDesktop(h);
        if (answering) h.options.ollama.defaultHost = server.baseUrl();
        AppServices& services = h.build();
        MeetingListViewModel vm(services);
        ParloraApp app(services, vm);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        app.launch();
        ASSERT_TRUE(waitForEvents([&] { return services.calendar().isAutoRefreshing(); }, 10s));
        ASSERT_TRUE(services.workers().waitForDone(10000));
        settle();
        const OllamaInstaller& installer = services.installer();
        if (answering) {
            EXPECT_EQ(installer.phaseKind(), OllamaInstaller::PhaseKind::idle) << installer.phase().message;
        } else {
            // The download address refuses: the failure says why in German, the library's words kept apart.
            EXPECT_EQ(installer.phaseKind(), OllamaInstaller::PhaseKind::failed);
            EXPECT_EQ(installer.phase().reason, "Keine Verbindung zum Download-Server — bist du online?");
        }
        app.shutDown();
    }
}

// The local server's address cannot be used: the launch installs nothing (no download of the server
// program) and starts no server, says why, and sets the services up as usual.
TEST(ParloraApp, AnUnusableLocalAddressNeitherInstallsNorStartsAServer) {
    for (const std::string& address : {std::string("htp:/127.0.0.1::11476x"), std::string(10000, 'h') + ":11434"}) {
        SCOPED_TRACE(address.substr(0, 40));
        ShellHarness h;
        quietDesktop(h);
        h.options.ollama.useServerAddress(address);
        AppServices& services = h.build();
        ASSERT_TRUE(services.ollama().options().addressFault);
        MeetingListViewModel vm(services);
        ParloraApp app(services, vm);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        LaunchLog log;
        std::vector<std::string> started;
        app.addHotKeys({"hot keys", [&] { started.push_back("hot keys"); }, {}});

        const auto begun = std::chrono::steady_clock::now();
        app.launch();
        ASSERT_TRUE(waitForEvents([&] { return services.calendar().isAutoRefreshing(); }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
        EXPECT_EQ(started, std::vector<std::string>{"hot keys"});
        ASSERT_TRUE(services.workers().waitForDone(10000));
        settle();
        // No download was tried: nothing to report on the home screen as a failed install.
        EXPECT_EQ(services.installer().phaseKind(), OllamaInstaller::PhaseKind::idle) << services.installer().phase().message;
        EXPECT_EQ(services.ollama().serverProcess(), nullptr);
        const auto at = log.positions({"Launch: installer", "Launch: server start",
                                       "Launch: no local server, its address cannot be used: Die Ollama-Adresse „",
                                       "Launch: hot keys", "Launch: calendar"});
        EXPECT_EQ(at[0], -1);
        EXPECT_EQ(at[1], -1);
        EXPECT_GE(at[2], 0);
        EXPECT_GT(at[3], at[2]);
        EXPECT_GT(at[4], at[3]);
        app.shutDown();
    }
}

TEST(ParloraApp, CalendarAutoStartRecordsOnTheRootViewModelUnlessItRecords) {
    ShellHarness h;
    quietDesktop(h);
    writeRunningConference(h);
    AppServices& services = h.build();
    h.defaults().set("disableDisclosureReminder", true);
    h.defaults().set("autoStartFromCalendar", true);
    MeetingListViewModel vm(services);
    ParloraApp app(services, vm);
    app.setExitWatchdog([](std::chrono::milliseconds) {});
    app.launch();
    ASSERT_TRUE(waitForEvents([&] { return services.calendar().isAutoRefreshing(); }, 10s));

    // The first refresh does no auto-start; the tick does, through the application's callback.
    EXPECT_FALSE(vm.isRecording());
    services.calendar().refreshAndCheckAutoStart();
    ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 5s));
    const std::size_t meetings = vm.meetings().size();

    // While recording, another due event changes nothing: the recording is not toggled off.
    app.autoStartFromCalendar();
    settle();
    EXPECT_TRUE(vm.isRecording());
    EXPECT_EQ(vm.meetings().size(), meetings);

    // The recording runs at quit: it is stopped and saved by the shut-down.
    app.shutDown();
    EXPECT_FALSE(vm.isRecording());
    const auto saved = h.onDisk(vm.meetings().front().id);
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->status, MeetingStatus::recording);
}

TEST(ParloraApp, OnboardingFlagFollowsTheStoredSettingFromAnywhere) {
    ShellHarness h;
    quietDesktop(h);
    AppServices& services = h.build();
    MeetingListViewModel vm(services);
    ParloraApp app(services, vm);
    EXPECT_FALSE(app.hasOnboarded()); // first start: no key

    QSignalSpy changed(&app, &ParloraApp::hasOnboardedChanged);
    // The onboarding's last step writes the setting through its own settings object.
    h.defaults().set("hasOnboarded", true);
    ASSERT_TRUE(waitForEvents([&] { return app.hasOnboarded(); }, 5s));
    EXPECT_EQ(changed.count(), 1);

    app.setHasOnboarded(false);
    EXPECT_EQ(h.defaults().boolean("hasOnboarded"), false);
    settle();
    EXPECT_EQ(changed.count(), 2) << "the own write is signalled once";
    EXPECT_FALSE(app.hasOnboarded());
}

// The program over the application's own capture service on the private sound server, which hears
// a tone on each track; the consent reminder is off.
struct OnSoundServer {
    testsupport::SignalFeeder microphone{"micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); }};
    testsupport::SignalFeeder speakers{"speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); }};
    // Whether both tones flowed before the root was built.
    bool fed = waitForEvents([this] { return microphone.framesWritten() >= 8000 && speakers.framesWritten() >= 8000; });
    ShellHarness h;
    AppServices& services = build();
    MeetingListViewModel vm{services};
    ParloraApp app{services, vm};

    AppServices& build() {
        quietDesktop(h);
        h.options.captureFactory = {};
        AppServices& built = h.build();
        h.defaults().set("disableDisclosureReminder", true);
        return built;
    }
};

TEST(ParloraApp, QuitWhileRecordingClosesBothWavFilesAndSavesTheMeetingBeforeTheWatchdog) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    OnSoundServer root;
    ASSERT_TRUE(root.fed);
    // The watchdog is armed before anything of the shut-down runs, so a stop that hangs is cut
    // short; the files are closed and the meeting saved before shutDown returns, not on a later turn
    // of the event loop that an ending process never reaches.
    std::optional<bool> recordingWhenArmed;
    std::chrono::milliseconds armedFor{0};
    root.app.setExitWatchdog([&](std::chrono::milliseconds limit) {
        recordingWhenArmed = root.vm.isRecording();
        armedFor = limit;
    });
    root.app.toggleRecording(); // the menu command's and the hot key's action
    ASSERT_TRUE(waitForEvents([&] { return root.vm.isRecording(); }, 10s));
    const Uuid id = *root.vm.currentMeetingID();
    const auto& capture = *root.vm.captureService();
    // Some audio on both tracks.
    ASSERT_TRUE(waitForEvents([&] { return capture.elapsed() >= 0.8; }, 10s));

    root.app.shutDown();
    EXPECT_EQ(recordingWhenArmed, std::optional<bool>(true));
    EXPECT_GT(armedFor.count(), 0);

    const auto saved = root.h.onDisk(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, MeetingStatus::transcribing); // the next start shows it as not finished
    EXPECT_GT(saved->duration, 0.5);
    ASSERT_TRUE(saved->micAudioPath && saved->systemAudioPath);
    EXPECT_TRUE(testsupport::isCompleteWav(*saved->micAudioPath));
    EXPECT_TRUE(testsupport::isCompleteWav(*saved->systemAudioPath));

    // The live transcriber's last chunks finish without this thread serving them: their load status
    // changes are queued, never waited for.
    EXPECT_TRUE(root.services.liveWorkers().waitForDone(30000));
}

// A start counts from its press, as a stop does, however long a busy window took to get to the key: the
// key pressed 0.6 s before the window's thread got to it starts both tracks at the press, silence
// standing for what the streams did not hear before they opened, so each track and the recording's
// time hold the time from the press to the stop.
TEST(ParloraApp, AHotKeyStartCountsFromItsPressNotFromWhenTheWindowGotToTheKey) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    OnSoundServer root;
    ASSERT_TRUE(root.fed);
    root.app.setExitWatchdog([](std::chrono::milliseconds) {});
    const auto stampOf = [](std::chrono::steady_clock::time_point when) {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    };

    const auto pressed = std::chrono::steady_clock::now() - 600ms;
    root.app.toggleRecording(stampOf(pressed));
    ASSERT_TRUE(waitForEvents([&] { return root.vm.isRecording(); }, 10s));
    const Uuid id = *root.vm.currentMeetingID();
    waitForEvents([&] { return std::chrono::steady_clock::now() >= pressed + 3s; }, 20s);
    const auto stopped = std::chrono::steady_clock::now();
    root.app.toggleRecording(stampOf(stopped));
    EXPECT_NEAR(root.vm.captureService()->elapsed(), std::chrono::duration<double>(stopped - pressed).count(), 0.1)
        << "the recording's time does not count from the press";
    const auto meeting = root.h.onDiskAfterStop(id, 60s);
    ASSERT_TRUE(meeting && meeting->micAudioPath && meeting->systemAudioPath) << "the stop never ended";

    const double pressToStop = std::chrono::duration<double>(stopped - pressed).count();
    for (const std::string& track : {*meeting->micAudioPath, *meeting->systemAudioPath}) {
        SCOPED_TRACE(track);
        const auto wav = recordingtest::readWav(track);
        EXPECT_NEAR(double(wav.samples.size()) / 16000.0, pressToStop, 0.1) << "the track does not count from the press";
    }
}

// The window's and the tray's view models over a quiet root whose screens' clock moves only when the
// test moves it, and the program over the window's; the consent reminder is off.
struct WindowAndTray {
    ShellHarness h;
    std::chrono::steady_clock::time_point screenNow = std::chrono::steady_clock::now() + std::chrono::hours(1);
    AppServices& services = build();
    MeetingListViewModel window{services};
    MeetingListViewModel tray{services};
    ParloraApp app{services, window};

    WindowAndTray() { app.setExitWatchdog([](std::chrono::milliseconds) {}); }
    AppServices& build() {
        quietDesktop(h);
        h.options.screenClock = [this] { return screenNow; };
        AppServices& built = h.build();
        h.defaults().set("disableDisclosureReminder", true);
        return built;
    }

    // Starts a recording on `recorder`, as its own button does: the recording's meeting, none where
    // nothing records.
    std::optional<Uuid> record(MeetingListViewModel& recorder) {
        recorder.toggleRecording();
        settle();
        return recorder.isRecording() ? recorder.currentMeetingID() : std::nullopt;
    }
    // A key press's stamp, made at `when` on the screens' clock.
    static std::uint64_t stampOf(std::chrono::steady_clock::time_point when) {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    }
    // The hot key's start pressed after a stop: where it `starts` the window records, and the key's
    // stop, pressed in the same moment, acts at once; where not, no recording and no meeting beside
    // the `meetings` there were came of it, and the window says why.
    void expectHotKeyStartAfterStop(bool starts, std::size_t meetings) {
        if (starts) {
            // Where the stop's recorders still end (their last writes wait for a slow disk), the start
            // follows once they have.
            ASSERT_TRUE(waitForEvents([&] { return window.isRecording(); })) << "the hot key started nothing";
            EXPECT_EQ(window.lastError(), "");
            app.toggleRecording(stampOf(screenNow));
            settle();
            EXPECT_FALSE(window.isRecording()) << "the hot key's stop waited";
        } else {
            EXPECT_FALSE(services.recordings().isBusy()) << "a recording started";
            EXPECT_EQ(window.meetings().size(), meetings) << "a meeting was made";
            EXPECT_EQ(window.lastError(), "Aufnahme wurde gerade beendet");
        }
    }
    // Waits until neither the `stopped` recording nor any after it is busy, and lets the next case
    // begin long after this one, with the banner closed.
    void endCase(const Uuid& stopped) {
        ASSERT_TRUE(waitForEvents([&] {
            return !window.isBusy(stopped) && !tray.isBusy(stopped) && !services.recordings().isBusy()
                && std::none_of(window.meetings().begin(), window.meetings().end(),
                                [&](const Meeting& m) { return window.isBusy(m.id); });
        }));
        screenNow += std::chrono::minutes(1);
        window.dismissLastError();
    }
};

// The tray panel's view model records: the window's roads see that recording and start no second one.
TEST(ParloraApp, ARecordingOfTheTrayIsTheOneTheHotKeyTheCalendarAndTheQuitActOn) {
    WindowAndTray roots;
    ShellHarness& h = roots.h;
    MeetingListViewModel& vm = roots.window;
    MeetingListViewModel& tray = roots.tray;
    ParloraApp& app = roots.app;

    // The calendar's auto-start while the tray records: nothing, not even a refusal on screen.
    tray.toggleRecording();
    settle();
    ASSERT_TRUE(tray.isRecording());
    const Uuid first = *tray.currentMeetingID();
    app.autoStartFromCalendar();
    settle();
    EXPECT_FALSE(vm.isRecording());
    EXPECT_EQ(vm.lastError(), "");
    EXPECT_EQ(vm.meetings().size(), 1u); // the tray's meeting, nothing of its own

    // The highlight key marks the tray's recording; the hot key ("Aufnahme starten / stoppen") stops
    // it; the next one, pressed once the stop is a second old, starts on the window. Each press is
    // logged with its road and what it did, the highlight key's too.
    testsupport::SystemLogLines log;
    const std::string firstTitle = tray.findMeeting(first)->title;
    app.addHighlight();
    ASSERT_EQ(tray.findMeeting(first)->highlights.size(), 1u) << "the tray's recording was not marked";
    EXPECT_EQ(tray.findMeeting(first)->highlights.front().kind, HighlightMarker::Kind::bookmark);
    app.toggleRecording();
    settle();
    EXPECT_FALSE(tray.isRecording());
    EXPECT_NE(h.onDiskAfterStop(first)->status, MeetingStatus::recording);
    roots.screenNow += RecordingRegistry::startSettle;
    app.toggleRecording();
    settle();
    ASSERT_TRUE(vm.isRecording());
    const std::string secondTitle = vm.findMeeting(*vm.currentMeetingID())->title;
    app.addHighlight();
    app.addHighlight();
    app.toggleRecording();
    settle();
    EXPECT_FALSE(vm.isRecording());
    app.addHighlight();
    const std::string key = "Press: window shortcut Strg+Umschalt+R, Aufnahme starten / stoppen: ";
    const std::string highlight = "Press: window shortcut Strg+Umschalt+H, Highlight: ";
    EXPECT_EQ(log.holding("Press: "),
              (std::vector<std::string>{highlight + "sets a highlight", key + "stops the recording „" + firstTitle + "“",
                                        key + "starts a recording", highlight + "sets a highlight",
                                        highlight + "ends the open highlight",
                                        key + "stops the recording „" + secondTitle + "“",
                                        highlight + "nothing, no recording runs"}));
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(*vm.currentMeetingID()) && !tray.isBusy(first); }));

    // Quit while the tray records: its recording is stopped and saved like the window's.
    tray.toggleRecording();
    settle();
    ASSERT_TRUE(tray.isRecording());
    const Uuid last = *tray.currentMeetingID();
    app.shutDown();
    EXPECT_FALSE(tray.isRecording());
    const auto saved = h.onDisk(last);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, MeetingStatus::transcribing);
    EXPECT_TRUE(saved->micAudioPath.has_value());
}

// The roads a recording is stopped on.
enum class StopRoad { hotKey, trayItem, windowButton };

// The hot key pressed twice, 0.37 s apart, stops the recording and starts nothing; so does any
// hot-key start made less than a second after a recording stopped, on any road, also one that the
// busy UI thread got to only later: the key counts when it was pressed, by its stamp. It says so
// where a failed start of the hot key is said: the window's banner, and the tray while the window
// is not seen. A second after the stop the hot key starts; its stop acts at once, however soon.
TEST(ParloraApp, AHotKeyStartRightAfterAStopOnAnyRoadStartsNothingAndSaysSo) {
    using std::chrono::milliseconds;
    WindowAndTray roots;
    // The key presses' stamps are of the screens' clock.
    auto& screenNow = roots.screenNow;
    MeetingListViewModel& window = roots.window;
    MeetingListViewModel& tray = roots.tray;
    ParloraApp& app = roots.app;
    app.setTrayShown(true);
    const RecordingRegistry& running = roots.services.recordings();
    struct Case {
        const char* name;
        StopRoad stoppedOn;
        std::optional<milliseconds> madeAfter; // none: a press without a stamp (the window's own shortcut)
        milliseconds handledAfter;
        bool windowSeen;
        bool starts;
    };
    const Case cases[] = {
        {"the hot key twice, 0.37 s apart", StopRoad::hotKey, milliseconds(370), milliseconds(370), false, false},
        {"the tray's stop, the key 0.9 s later, handled 1.3 s later", StopRoad::trayItem, milliseconds(900),
         milliseconds(1300), true, false},
        {"the window's stop, the key without a stamp 0.5 s later", StopRoad::windowButton, std::nullopt,
         milliseconds(500), false, false},
        {"the hot key twice, a second apart", StopRoad::hotKey, milliseconds(1000), milliseconds(1000), false, true},
        {"the tray's stop, the key 1.2 s later", StopRoad::trayItem, milliseconds(1200), milliseconds(1200), true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.setWindowInView(c.windowSeen);
        const std::optional<Uuid> stopped = roots.record(c.stoppedOn == StopRoad::trayItem ? tray : window);
        ASSERT_TRUE(stopped.has_value());
        switch (c.stoppedOn) {
        case StopRoad::hotKey: app.toggleRecording(WindowAndTray::stampOf(screenNow)); break;
        case StopRoad::trayItem: tray.toggleRecording(); break;
        case StopRoad::windowButton: window.toggleRecording(); break;
        }
        settle();
        ASSERT_FALSE(running.isBusy()) << "the stop did not stop";
        const auto stoppedAt = screenNow;
        const std::size_t meetings = window.meetings().size();
        QSignalSpy trayMessages(&app, &ParloraApp::trayMessage);

        screenNow = stoppedAt + c.handledAfter;
        if (c.madeAfter)
            app.toggleRecording(WindowAndTray::stampOf(stoppedAt + *c.madeAfter));
        else
            app.toggleRecording();
        settle();
        // What the start said in the tray, looked at before its stop.
        if (c.starts) {
            EXPECT_EQ(trayMessages.count(), 0);
        }
        ASSERT_NO_FATAL_FAILURE(roots.expectHotKeyStartAfterStop(c.starts, meetings));
        if (!c.starts) {
            EXPECT_EQ(window.property("lastErrorTitle").toString(), "Aufnahme nicht gestartet");
            if (c.windowSeen) {
                EXPECT_EQ(trayMessages.count(), 0) << "the window is seen: its banner is enough";
            } else {
                ASSERT_EQ(trayMessages.count(), 1) << "nothing said in the tray";
                EXPECT_EQ(trayMessages.at(0).at(0).toString(), "Aufnahme nicht gestartet");
                EXPECT_EQ(trayMessages.at(0).at(1).toString(), "Aufnahme wurde gerade beendet");
            }
        }
        ASSERT_NO_FATAL_FAILURE(roots.endCase(*stopped));
    }
}

// A stop pressed on the hot key or in the tray's item that the program carries out only a second
// after its press (a busy UI thread, a slow folder): a hot-key start counts from the stop's press.
// Made 1.1 s after it, 0.1 s after the stop was carried out, it records; made 0.5 s after it, it
// starts nothing and says why.
TEST(ParloraApp, AHotKeyStartCountsFromTheStopsPressNotFromWhenTheStopWasCarriedOut) {
    using std::chrono::milliseconds;
    WindowAndTray roots;
    auto& screenNow = roots.screenNow;
    MeetingListViewModel& window = roots.window;
    MeetingListViewModel& tray = roots.tray;
    ParloraApp& app = roots.app;
    app.setWindowInView(true);
    RecordingRegistry& running = roots.services.recordings();
    enum class Road { hotKeyOnTheWindowsRecording, hotKeyOnTheTraysRecording, traysItem };
    struct Case {
        const char* name;
        Road stoppedOn;
        milliseconds madeAfter; // after the stop's press
        bool starts;
    };
    const Case cases[] = {
        {"the hot key's stop, the key 1.1 s after its press", Road::hotKeyOnTheWindowsRecording, milliseconds(1100), true},
        {"the hot key's stop, the key 0.5 s after its press", Road::hotKeyOnTheWindowsRecording, milliseconds(500), false},
        {"the hot key's stop of the tray's, the key 1.1 s after", Road::hotKeyOnTheTraysRecording, milliseconds(1100), true},
        {"the tray item's stop, the key 1.1 s after its press", Road::traysItem, milliseconds(1100), true},
        {"the tray item's stop, the key 0.5 s after its press", Road::traysItem, milliseconds(500), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Uuid> stopped = roots.record(c.stoppedOn == Road::hotKeyOnTheWindowsRecording ? window : tray);
        ASSERT_TRUE(stopped.has_value());
        const auto stopPressedAt = screenNow;
        switch (c.stoppedOn) {
        case Road::hotKeyOnTheWindowsRecording:
        case Road::hotKeyOnTheTraysRecording:
            // The UI thread gets to the key a second after its press, and stops then.
            screenNow = stopPressedAt + milliseconds(1000);
            app.toggleRecording(WindowAndTray::stampOf(stopPressedAt));
            break;
        case Road::traysItem:
            // The stop asked for at its press is carried out on a later turn, a second later.
            running.stopRecording();
            screenNow = stopPressedAt + milliseconds(1000);
            break;
        }
        settle();
        ASSERT_FALSE(running.isBusy()) << "the stop did not stop";
        ASSERT_EQ(running.lastStopPressedAt(), stopPressedAt);
        const std::size_t meetings = window.meetings().size();

        screenNow = stopPressedAt + milliseconds(1100);
        app.toggleRecording(WindowAndTray::stampOf(stopPressedAt + c.madeAfter));
        settle();
        ASSERT_NO_FATAL_FAILURE(roots.expectHotKeyStartAfterStop(c.starts, meetings));
        ASSERT_NO_FATAL_FAILURE(roots.endCase(*stopped));
    }
}

// What the tray icon says: that the recording goes on when the window is closed, why a start from
// the tray failed (the window, when open, says it in its banner), and why a start of the window's
// failed while the window is not seen; one the window sees it leaves to the window. Without a tray
// icon, the window comes up instead.
TEST(ParloraApp, TheTraySaysWhyAStartFailedThatTheWindowDoesNotShowAndThatARecordingGoesOnWithoutTheWindow) {
    ShellHarness h;
    quietDesktop(h);
    AppServices& services = h.build();
    h.defaults().set("disableDisclosureReminder", true);
    MeetingListViewModel window(services);
    MeetingListViewModel tray(services);
    ParloraApp app(services, window);
    app.setTrayShown(true);
    app.setWindowInView(true);
    QSignalSpy messages(&app, &ParloraApp::trayMessage);
    QSignalSpy raised(&app, &ParloraApp::mainWindowRequested);

    app.noteRecordingInBackground();
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "Parlora nimmt weiter auf");
    EXPECT_EQ(messages.at(0).at(1).toString(),
              "Das Fenster ist zu, die Aufnahme läuft. Ein Klick auf das Symbol öffnet Parlora.");
    messages.clear();

    testsupport::ReadOnlyFolder audio(services.storage().subdirectory("Audio"));
    if (!audio.available()) SKIP_UNLESS_CI(audio.reason());
    const std::string reason = audio.readOnlyDisk()
        ? "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist schreibgeschützt. "
          "Hebe den Schreibschutz auf und starte sie dann erneut."
        : "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht schreiben. Prüfe seine "
          "Rechte und starte sie dann erneut.";
    tray.toggleRecording();
    settle();
    ASSERT_FALSE(tray.isRecording());
    EXPECT_EQ(tray.meetings().front().errorMessage, reason);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "Aufnahme nicht gestartet");
    EXPECT_EQ(messages.at(0).at(1).toString().toStdString(), reason);
    EXPECT_EQ(window.lastError(), reason) << "the window's banner says it as for its own start";
    messages.clear();

    window.dismissLastError();
    window.toggleRecording();
    settle();
    ASSERT_FALSE(window.isRecording());
    EXPECT_EQ(window.lastError(), reason);
    EXPECT_EQ(messages.count(), 0) << "the window's own start is said in the window it is seen in";

    // The window is not seen (minimized, behind another): its start's failure is said in the tray too.
    app.setWindowInView(false);
    window.dismissLastError();
    app.toggleRecording(); // the hot key's action
    settle();
    ASSERT_FALSE(window.isRecording());
    EXPECT_EQ(window.lastError(), reason);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "Aufnahme nicht gestartet");
    EXPECT_EQ(messages.at(0).at(1).toString().toStdString(), reason);
    EXPECT_EQ(raised.count(), 0) << "the tray says it; the window stays where the person put it";
    messages.clear();

    // No tray icon to say it: the window comes up with its banner.
    app.setTrayShown(false);
    for (MeetingListViewModel* started : {&window, &tray}) {
        raised.clear();
        started->toggleRecording();
        settle();
        ASSERT_FALSE(started->isRecording());
        EXPECT_EQ(window.lastError(), reason);
        EXPECT_EQ(raised.count(), 1);
    }
}

// Changes of every kind the disk refused (a folder nobody may write into): the settings, speaker
// names, voice prints, a renamed meeting and a deleted one, whichever road the delete took: the window's,
// or the purge's batched background (the start finishing a delete it found kept, or letting an expired
// meeting go). Once the folders take writes again, each lands without being asked for again: by the
// writer's own tries while the program runs ("Warten", which ends the program once the last has
// landed, the question saying meanwhile what is left), or at the quit that comes first.
TEST(ParloraApp, EveryRefusedChangeLandsOnceTheDiskTakesWritesAgainAndTheQuestionFollows) {
    enum class DeleteRoad { window, keptAtTheStart, expiredAtTheStart };
    struct Case {
        const char* name;
        DeleteRoad road;
        bool waitInTheQuestion;
    };
    const Case cases[] = {
        {"the window's delete, Warten", DeleteRoad::window, true},
        {"the window's delete, the quit at once", DeleteRoad::window, false},
        {"a kept delete the start finishes, Warten", DeleteRoad::keptAtTheStart, true},
        {"a kept delete the start finishes, the quit at once", DeleteRoad::keptAtTheStart, false},
        {"an expired meeting the start lets go, Warten", DeleteRoad::expiredAtTheStart, true},
        {"an expired meeting the start lets go, the quit at once", DeleteRoad::expiredAtTheStart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness h;
        quietDesktop(h);
        const std::filesystem::path settingsFolder = h.temp / "config" / "Parlora";
        std::filesystem::create_directories(settingsFolder);
        h.options.defaultsFile = settingsFolder / "defaults.json";
        AppServices& services = h.build();
        h.defaults().set("azureAPIKey", std::string("alt"));
        const Meeting renamed = h.storeMeeting("Quit-Test 1", h.now);
        const Meeting deleted = h.storeMeeting("Kopie 6", c.road == DeleteRoad::expiredAtTheStart ? h.now - 24h * 40 : h.now - 1h);
        if (c.road == DeleteRoad::expiredAtTheStart) h.defaults().set("autoDeleteDays", 30LL);
        // What a delete leaves where the meetings' folder refused its mark.
        if (c.road == DeleteRoad::keptAtTheStart)
            testsupport::writeFile(settingsFolder / "pending-deletes.json",
                                   nlohmann::json{{"deletes", {deleted.id.uuidString()}}}.dump());
        h.writtenOut();

        std::optional<testsupport::ImmutableFile> settingsLocked(std::in_place, settingsFolder);
        std::optional<testsupport::ImmutableFile> speakersLocked(std::in_place, h.temp / "Parlora");
        std::optional<testsupport::ImmutableFile> meetingsLocked(std::in_place, services.storage().subdirectory("Meetings"));
        for (const auto* locked : {&settingsLocked, &speakersLocked, &meetingsLocked})
            if (!(*locked)->available()) SKIP_UNLESS_CI((*locked)->reason());

        // The start's purge runs as the window's list loads.
        MeetingListViewModel window(services);
        ParloraApp app(services, window);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        QSignalSpy confirmed(&app, &ParloraApp::quitConfirmed);
        ASSERT_EQ(window.findMeeting(deleted.id) != nullptr, c.road == DeleteRoad::window);

        h.defaults().set("azureAPIKey", std::string("neu"));
        SpeakerDirectory& speakers = services.speakerDirectory();
        speakers.rememberLegacyName("S1", "Anna");
        speakers.saveLegacyNamesLater();
        const std::vector<float> voice{0.6f, 0.8f, 0.0f};
        EXPECT_FALSE(speakers.learnVoice("Bernd", voice, VoicePrint::Origin::userAssigned)) << "the disk took the voice prints";
        window.renameMeeting(renamed.id, "Quit-Test 2");
        if (c.road == DeleteRoad::window) window.deleteMeeting(deleted.id);
        ASSERT_TRUE(waitForEvents([&] { return app.refusedChanges().size() == 5; }, 30s))
            << app.refusedChanges().join(", ").toStdString();

        ASSERT_TRUE(app.askBeforeQuit());
        const QString asked = app.quitQuestion();
        EXPECT_TRUE(asked.startsWith("Der Datenträger hat diese Änderungen noch nicht angenommen: ")) << asked.toStdString();
        EXPECT_TRUE(asked.endsWith(". Wer jetzt beendet, verliert sie.")) << asked.toStdString();
        for (const char* named : {"die Einstellungen", "„Quit-Test 2“", "das Löschen von „Kopie 6“", "die Sprechernamen", "die Stimmprofile"})
            EXPECT_TRUE(asked.contains(QString::fromUtf8(named))) << named << " in: " << asked.toStdString();

        if (c.waitInTheQuestion) {
            app.waitForDisk();
            EXPECT_TRUE(app.quitWaiting());
            EXPECT_TRUE(app.quitQuestion().startsWith("Parlora wird beendet, sobald der Datenträger diese Änderungen angenommen hat: "))
                << app.quitQuestion().toStdString();
            // The settings first: the question follows while the rest is still refused.
            settingsLocked.reset();
            ASSERT_TRUE(waitForEvents([&] { return !app.quitQuestion().contains("die Einstellungen"); }, 30s))
                << app.quitQuestion().toStdString();
            EXPECT_TRUE(app.quitQuestion().contains("die Sprechernamen")) << app.quitQuestion().toStdString();
            EXPECT_EQ(confirmed.count(), 0) << "the program ended before the disk took everything";
            speakersLocked.reset();
            // The meetings' folder last: the rename and the delete are what the program waits for.
            ASSERT_TRUE(waitForEvents([&] { return app.quitQuestion().count(QStringLiteral("„")) == 2; }, 30s))
                << app.quitQuestion().toStdString();
            EXPECT_EQ(confirmed.count(), 0) << "the program ended before the disk took everything";
            EXPECT_TRUE(app.quitQuestion().contains(QStringLiteral("das Löschen von „Kopie 6“"))) << app.quitQuestion().toStdString();
            meetingsLocked.reset();
            ASSERT_TRUE(waitForEvents([&] { return confirmed.count() == 1; }, 30s)) << app.quitQuestion().toStdString();
            EXPECT_EQ(app.quitQuestion(), QString());
            EXPECT_TRUE(services.writer().refused().empty());
            EXPECT_FALSE(std::filesystem::exists(services.storage().meetingFile(deleted.id))) << "the quit goes on before the delete landed";
        } else {
            settingsLocked.reset();
            speakersLocked.reset();
            meetingsLocked.reset();
        }
        app.shutDown();

        const auto settings = nlohmann::json::parse(testsupport::readFile(settingsFolder / "defaults.json"));
        EXPECT_EQ(settings.value("azureAPIKey", ""), "neu");
        EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(speakers.legacyURL())), nlohmann::json({{"S1", "Anna"}}));
        EXPECT_NE(testsupport::readFile(speakers.fileURL()).find("Bernd"), std::string::npos);
        const auto meeting = MeetingJson::tryDecode(testsupport::readFile(services.storage().meetingFile(renamed.id)));
        ASSERT_TRUE(meeting);
        EXPECT_EQ(meeting->title, "Quit-Test 2");
        EXPECT_FALSE(std::filesystem::exists(services.storage().meetingFile(deleted.id)));
    }
}

} // namespace
} // namespace shelltest
