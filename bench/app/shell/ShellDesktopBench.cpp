// The desktop side of the shell: how fast the program ends on SIGTERM with a recording running and a
// server of its own, how soon a start shows a window while a folder it reads does not answer, and
// what one look at a process table of 2,000 processes costs.
//
// Each figure comes with its reference from the same run: the quit of the idle program (nothing
// recording, no server), and for the scan the reading of every process's full entry (status,
// command line, program), which is what a scan without its cache of known processes would read.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "app/services/llm/OllamaZombieSweeper.h"
#include "app/shell/FileLookPool.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/NotificationCenter.h"
#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "testing/FuseHangingFolder.h"
#include "testing/TestPaths.h"
#include "tests/support/BusyCores.h"
#include "tests/support/FolderSync.h"
#include "tests/support/Xvfb.h"

using namespace parlora;
using namespace std::chrono_literals;

namespace {

// ---- The process table -------------------------------------------------------------------------

constexpr int processCount = 2000;

// /<pid>/{stat,status,cmdline,exe} as the kernel writes them; one in fifty runs a meeting program.
const std::filesystem::path& fakeProc() {
    static testsupport::TempDir folder;
    static const bool made = [] {
        const char* programs[] = {"/usr/bin/bash", "/usr/lib/firefox/firefox", "/usr/bin/python3", "/opt/zoom/zoom",
                                  "/usr/bin/kworker"};
        for (int i = 0; i < processCount; ++i) {
            const int pid = 1000 + i;
            const auto dir = folder / std::to_string(pid);
            std::filesystem::create_directories(dir);
            const std::string exe = programs[i % 50 == 0 ? 3 : i % 5 == 3 ? 4 : i % 5];
            const std::string name = std::filesystem::path(exe).filename().string();
            testsupport::writeFile(dir / "stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(pid - 1) + " 1 1 0\n");
            testsupport::writeFile(dir / "status", "Name:\t" + name + "\nUid:\t1000\t1000\t0\t0\n");
            testsupport::writeFile(dir / "cmdline", exe + std::string(1, '\0') + "--flag" + std::string(1, '\0'));
            std::filesystem::create_symlink(exe, dir / "exe");
        }
        return true;
    }();
    (void)made;
    return folder.path();
}

// What the scan does once the table is known: every process read, none new.
void BM_ProcScan2000(benchmark::State& state) {
    NotificationCenter notifications;
    MeetingDetectionService::Options options;
    options.procRoot = fakeProc();
    options.uid = 1000;
    options.ownPid = 1;
    FileLookPool looks(FileLookPool::Options{});
    MeetingDetectionService detection(notifications, looks, options);
    detection.start();
    detection.stop();
    for (auto _ : state) benchmark::DoNotOptimize(detection.scan());
    state.counters["processes"] = processCount;
}
BENCHMARK(BM_ProcScan2000)->Unit(benchmark::kMillisecond);

// Reference: every process read in full each time, as a scan that keeps nothing between two looks.
void BM_ProcFullReadReference2000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(OllamaZombieSweeper::readProcesses(fakeProc()));
}
BENCHMARK(BM_ProcFullReadReference2000)->Unit(benchmark::kMillisecond);

// The real process table of this machine, whatever runs now.
void BM_ProcScanThisMachine(benchmark::State& state) {
    NotificationCenter notifications;
    FileLookPool looks(FileLookPool::Options{});
    MeetingDetectionService detection(notifications, looks);
    detection.start();
    detection.stop();
    for (auto _ : state) benchmark::DoNotOptimize(detection.scan());
    state.counters["processes"] = double(OllamaZombieSweeper::readProcesses("/proc").size());
}
BENCHMARK(BM_ProcScanThisMachine)->Unit(benchmark::kMillisecond);

// ---- SIGTERM to exit ---------------------------------------------------------------------------

const QString program = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());
const std::string fakeOllama = (testsupport::binaryDir() / "tools/fake_ollama/bin/ollama").string();

bool waitForLine(QProcess& process, QString& log, const QString& text, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout.count()) {
        process.waitForReadyRead(50);
        log += QString::fromUtf8(process.readAllStandardError());
        if (log.contains(text)) return true;
        if (process.state() == QProcess::NotRunning) return false;
    }
    return false;
}

bool recordingOnDisk(const std::filesystem::path& meetings) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(meetings, error))
        if (entry.path().extension() == ".json" && testsupport::readFile(entry.path()).find("\"recording\"") != std::string::npos)
            return true;
    return false;
}

// One run of the program on the X server and the sound server: launched, optionally recording and
// with its own server, then SIGTERM; the time from the signal to the process's end.
double quitSeconds(const std::string& display, bool recording, std::string& problem) {
    testsupport::TempDir temp;
    for (const char* folder : {"home", "config/Parlora", "data", "cache"}) std::filesystem::create_directories(temp / folder);
    testsupport::writeFile(temp / "config" / "Parlora" / "defaults.json",
                           R"({"hasOnboarded": true, "disableDisclosureReminder": true, "detectMeetingApps": false})");
    if (recording) {
        const auto own = temp / "data" / "Parlora" / "bin" / "ollama";
        std::filesystem::create_directories(own.parent_path());
        std::filesystem::copy_file(fakeOllama, own);
        std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto at = [&](const char* name) { return QString::fromStdString((temp / name).string()); };
    env.insert("HOME", at("home"));
    env.insert("XDG_CONFIG_HOME", at("config"));
    env.insert("XDG_DATA_HOME", at("data"));
    env.insert("XDG_CACHE_HOME", at("cache"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
    QProcess parlora;
    parlora.setProcessEnvironment(env);
    parlora.start(program, {});
    QString log;
    if (!parlora.waitForStarted(5000) || !waitForLine(parlora, log, "Launch: calendar", 30s)) {
        problem = "the program did not launch: " + log.toStdString();
        return 0;
    }
    if (recording) {
        testsupport::xdotool(display, "key ctrl+shift+r");
        const auto meetings = temp / "data" / "Parlora" / "Meetings";
        QElapsedTimer wait;
        wait.start();
        while (!recordingOnDisk(meetings) && wait.elapsed() < 10000) std::this_thread::sleep_for(20ms);
        if (!recordingOnDisk(meetings)) {
            problem = "no recording started";
            parlora.kill();
            parlora.waitForFinished();
            return 0;
        }
        std::this_thread::sleep_for(1s);
    }
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_t(parlora.processId()), SIGTERM);
    parlora.waitForFinished(10000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (parlora.exitStatus() != QProcess::NormalExit || parlora.exitCode() != 0)
        problem = "the program ended with status " + std::to_string(parlora.exitCode());
    return seconds;
}

struct Desktop {
    std::unique_ptr<testsupport::Xvfb> x = std::make_unique<testsupport::Xvfb>();
    std::unique_ptr<testsupport::PulseAudioDaemon> sound = std::make_unique<testsupport::PulseAudioDaemon>();
    std::unique_ptr<testsupport::SignalFeeder> microphone;
    Desktop() {
        if (sound->available())
            microphone = std::make_unique<testsupport::SignalFeeder>("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

void quitBench(benchmark::State& state, bool recording) {
    Desktop& d = desktop();
    if (!d.x->available()) return state.SkipWithError(d.x->reason().c_str());
    if (!d.sound->available()) return state.SkipWithError(d.sound->reason().c_str());
    for (auto _ : state) {
        std::string problem;
        const double seconds = quitSeconds(d.x->display(), recording, problem);
        if (!problem.empty()) return state.SkipWithError(problem.c_str());
        state.SetIterationTime(seconds);
    }
}

// With a recording of one second running and the program's own server: the recording is stopped,
// its files closed and its meeting saved before the process ends.
void BM_QuitWhileRecording(benchmark::State& state) { quitBench(state, true); }
// Reference: the idle program.
void BM_QuitIdleReference(benchmark::State& state) { quitBench(state, false); }

// ---- A start while a folder does not answer -----------------------------------------------------

// What does not answer at the start: the program's data folder (a link to a share), the whole data
// home, the whole settings home (both on a share), or the meetings' folder, whose sync hangs.
enum class HeldAtStart { programsDataFolder, dataHome, settingsHome, meetingsFolderSync };

// Whether process `pid` shows a window on `display`.
bool showsAWindow(const std::string& display, qint64 pid) {
    return !testsupport::xdotool(display, "search --onlyvisible --pid " + std::to_string(pid)).empty();
}

// One start while `held` does not answer: the time from the start to its first visible window.
double firstWindowSeconds(const std::string& display, HeldAtStart held, std::string& problem) {
    testsupport::TempDir temp;
    for (const char* folder : {"home", "config", "data", "cache", "runtime"}) std::filesystem::create_directories(temp / folder);
    std::filesystem::permissions(temp / "runtime", std::filesystem::perms::owner_all);
    // Before the folder, whose end lets a sync still held go before the sync is joined.
    std::optional<testsupport::FolderSync> sync;
    testsupport::FuseHangingFolder share(testsupport::toolPath("hung_folder"), 0ms);
    if (!share.available()) {
        problem = share.reason();
        return 0;
    }
    std::filesystem::path dataHome = temp / "data", settingsHome = temp / "config", settingsFiles = settingsHome;
    switch (held) {
    case HeldAtStart::programsDataFolder:
        std::filesystem::create_directories(share.source() / "Parlora");
        std::filesystem::create_directory_symlink(share.folder() / "Parlora", dataHome / "Parlora");
        break;
    case HeldAtStart::dataHome:
    case HeldAtStart::meetingsFolderSync:
        std::filesystem::create_directories(share.source() / "data" / "Parlora" / "Meetings");
        dataHome = share.folder() / "data";
        break;
    case HeldAtStart::settingsHome:
        settingsHome = share.folder() / "config";
        settingsFiles = share.source() / "config";
        break;
    }
    std::filesystem::create_directories(settingsFiles / "Parlora");
    testsupport::writeFile(settingsFiles / "Parlora" / "defaults.json",
                           R"({"hasOnboarded": true, "disableDisclosureReminder": true, "detectMeetingApps": false})");
    if (held == HeldAtStart::meetingsFolderSync) {
        share.holdSyncs(share.source() / "data" / "Parlora" / "Meetings");
        sync.emplace(share.folder() / "data" / "Parlora" / "Meetings");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!share.isSyncing(share.source() / "data" / "Parlora" / "Meetings") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    } else {
        share.hold();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto at = [&](const std::filesystem::path& path) { return QString::fromStdString(path.string()); };
    env.insert("HOME", at(temp / "home"));
    env.insert("XDG_CONFIG_HOME", at(settingsHome));
    env.insert("XDG_DATA_HOME", at(dataHome));
    env.insert("XDG_CACHE_HOME", at(temp / "cache"));
    env.insert("XDG_RUNTIME_DIR", at(temp / "runtime"));
    env.remove("XCOMPOSEFILE");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
    QProcess parlora;
    parlora.setProcessEnvironment(env);
    const auto start = std::chrono::steady_clock::now();
    parlora.start(program, {});
    bool shown = false;
    if (parlora.waitForStarted(5000))
        while (!(shown = showsAWindow(display, parlora.processId())) && parlora.state() == QProcess::Running
               && std::chrono::steady_clock::now() - start < 30s)
            std::this_thread::sleep_for(10ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!shown) problem = "no window within 30 s: " + QString::fromUtf8(parlora.readAllStandardError()).toStdString();
    // The waiting window ends the start at the signal.
    ::kill(pid_t(parlora.processId()), SIGTERM);
    share.letGo();
    share.releaseSyncs();
    sync.reset();
    if (!parlora.waitForFinished(10000)) parlora.kill();
    parlora.waitForFinished();
    return seconds;
}

// The time from a start to its first window (the waiting window) while a folder it reads does not
// answer. Range 0: what does not answer (HeldAtStart); range 1: the other cores kept busy.
void BM_FirstWindowWhileAFolderDoesNotAnswer(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.x->available()) return state.SkipWithError(d.x->reason().c_str());
    const BusyCores load(state.range(1) != 0);
    for (auto _ : state) {
        std::string problem;
        const double seconds = firstWindowSeconds(d.x->display(), HeldAtStart(state.range(0)), problem);
        if (!problem.empty()) return state.SkipWithError(problem.c_str());
        state.SetIterationTime(seconds);
    }
    const char* names[] = {"the program's data folder", "the data home", "the settings home", "a sync of the meetings' folder"};
    state.SetLabel(names[state.range(0)]);
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_QuitWhileRecording)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->ComputeStatistics("worst", worst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitIdleReference)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->ComputeStatistics("worst", worst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstWindowWhileAFolderDoesNotAnswer)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->UseManualTime()->Iterations(1)
    ->Repetitions(6)->ReportAggregatesOnly(true)->ComputeStatistics("worst", worst)->Unit(benchmark::kMillisecond);

} // namespace
