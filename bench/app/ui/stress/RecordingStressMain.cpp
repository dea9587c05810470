// A stress run of the program's recordings, not a timed test: many start/stop cycles of 10-20 s each,
// alternating the main window's record button, the tray panel's item and Ctrl+Shift+R, with the
// meeting before open in the detail and still being processed, the live transcript running, under
// an X server of its own (openbox) and a private sound server fed a voice. It says for each cycle
// whether the program lives and how much memory it holds, and keeps every thread's backtrace of a
// crash (the program runs under gdb, or leaves a core file in the output folder).
//
//   parlora_recording_stress [--cycles 200] [--min-seconds 10] [--max-seconds 20]
//                            [--panel-openings N] [--no-gdb] [--out <folder>]
//
// With --panel-openings N it opens and closes the tray's panel N times instead, with the memory
// every 20 openings. Output folder (default ./stress-run): run.log (everything the program said),
// rss.csv (seconds, cycle, resident kB every 10 s), home/ (the program's folders), core files.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "app/ui/kit/DesktopLook.h"
#include "bench/app/ui/stress/StressCycles.h"
#include "bench/app/ui/stress/StressDesktop.h"
#include "bench/app/ui/stress/StressProgram.h"

namespace {

namespace fs = std::filesystem;
using parlora::stress::StressPlan;

constexpr const char* displayVariable = "PARLORA_STRESS_DISPLAY";

struct Arguments {
    StressPlan plan;
    bool child = false;
    bool gdb = true;
    fs::path out = "stress-run";
};

Arguments parse(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--child")
            a.child = true;
        else if (arg == "--no-gdb")
            a.gdb = false;
        else if (arg == "--cycles")
            a.plan.cycles = std::stoi(next());
        else if (arg == "--first-cycle")
            a.plan.firstCycle = std::stoi(next());
        else if (arg == "--min-seconds")
            a.plan.minSeconds = std::stod(next());
        else if (arg == "--max-seconds")
            a.plan.maxSeconds = std::stod(next());
        else if (arg == "--panel-openings")
            a.plan.panelOpenings = std::stoi(next());
        else if (arg == "--out")
            a.out = next();
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return a;
}

// The program's side: put together as its entry does, then driven.
int runProgram(int argc, char** argv, const Arguments& arguments)
{
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    app.setApplicationName(QStringLiteral("Parlora"));
    app.setOrganizationName(QStringLiteral("Parlora"));
    app.setPalette(parlora::ui::DesktopLook::darkPalette());
    parlora::ui::DesktopLook::installGermanQtTexts(app);
    std::printf("pid %d\n", int(::getpid()));
    std::fflush(stdout);
    int code = 0;
    {
        parlora::stress::StressProgram program;
        if (!program.ready())
            return 3;
        parlora::stress::StressCycles cycles(program, qEnvironmentVariable(displayVariable).toStdString());
        if (!cycles.prepare()) {
            code = 4;
        } else if (arguments.plan.panelOpenings > 0) {
            code = cycles.runPanelOpenings(arguments.plan.panelOpenings) ? 0 : 5;
        } else {
            const int failures = cycles.runCycles(arguments.plan);
            std::printf("cycles done, %d without a start or stop\n", failures);
        }
        std::fflush(stdout);
    }
    // As the program's entry ends once its shut-down is done: what still runs on the workers does
    // not hold the process.
    std::fflush(nullptr);
    ::_exit(code);
}

long residentKilobytes(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

struct RunState {
    int lastCycle = 0;
    int crashes = 0;
    int rendererLines = 0;
    int renderLoopLines = 0;
    std::map<std::string, int> renderers;
    std::string renderLoop;
};

// Reads what the program says, keeps it and the memory figures, until it ends; whether it crashed.
bool watch(QProcess& child, std::ofstream& log, std::ofstream& rss, RunState& state, QElapsedTimer& clock)
{
    long pid = 0;
    qint64 lastSample = -10000;
    bool crashed = false;
    QByteArray pending;
    const auto take = [&](const QByteArray& raw) {
        const std::string line = raw.trimmed().toStdString();
        log << line << '\n';
        if (line.rfind("pid ", 0) == 0)
            pid = std::stol(line.substr(4));
        if (line.rfind("cycle ", 0) == 0)
            state.lastCycle = std::stoi(line.substr(6));
        const bool renderer = line.find("RENDERER") != std::string::npos;
        const bool loop = line.find("render loop") != std::string::npos;
        if (renderer) {
            ++state.rendererLines;
            ++state.renderers[line.substr(line.find("RENDERER"))];
        }
        if (loop) {
            ++state.renderLoopLines;
            state.renderLoop = line;
        }
        if (line.find("received signal") != std::string::npos || line.find("general protection") != std::string::npos)
            crashed = true;
        if (line.rfind("cycle ", 0) == 0 || line.rfind("panel openings", 0) == 0) {
            // With the graphics contexts made so far (one GL renderer line each).
            std::printf("%s glContexts=%d\n", line.c_str(), state.rendererLines);
            std::fflush(stdout);
        } else if (line.rfind("cycle", 0) == 0 || line.rfind("panel", 0) == 0 || loop || (renderer && state.rendererLines <= 3) ||
            line.find("signal") != std::string::npos || line.rfind("Thread ", 0) == 0 || line.rfind("#", 0) == 0) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    };
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        child.waitForReadyRead(200);
        pending += child.readAll();
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            take(pending.left(end));
        if (pid > 0 && clock.elapsed() - lastSample >= 10000) {
            lastSample = clock.elapsed();
            if (const long kb = residentKilobytes(pid); kb > 0)
                rss << clock.elapsed() / 1000 << ',' << state.lastCycle << ',' << kb << '\n' << std::flush;
        }
    }
    if (!pending.isEmpty())
        take(pending);
    log << "-- ended: " << (child.exitStatus() == QProcess::CrashExit ? "crashed" : "exit code " + std::to_string(child.exitCode()))
        << '\n' << std::flush;
    return crashed || child.exitStatus() == QProcess::CrashExit;
}

// The driver's side: the desktop, then the program as a child, once more after each crash.
int runDriver(int argc, char** argv, const Arguments& arguments)
{
    QCoreApplication app(argc, argv);
    fs::create_directories(arguments.out);
    const fs::path out = fs::absolute(arguments.out);
    // A crash leaves its core in the output folder (where the system's core pattern allows).
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    parlora::stress::StressDesktop desktop(out / "home");
    if (!desktop.problem().empty()) {
        std::fprintf(stderr, "no desktop for the run: %s\n", desktop.problem().c_str());
        return 1;
    }
    std::ofstream log(out / "run.log", std::ios::app);
    std::ofstream rss(out / "rss.csv", std::ios::app);
    rss << "seconds,cycle,rssKB\n";
    QProcessEnvironment env = desktop.environment();
    env.insert(QString::fromLatin1(displayVariable), QString::fromStdString(desktop.display()));
    RunState state;
    QElapsedTimer clock;
    clock.start();
    int firstCycle = arguments.plan.firstCycle;
    for (;;) {
        QStringList programArguments{QStringLiteral("--child"),
                                     QStringLiteral("--cycles"), QString::number(arguments.plan.cycles),
                                     QStringLiteral("--first-cycle"), QString::number(firstCycle),
                                     QStringLiteral("--min-seconds"), QString::number(arguments.plan.minSeconds),
                                     QStringLiteral("--max-seconds"), QString::number(arguments.plan.maxSeconds),
                                     QStringLiteral("--panel-openings"), QString::number(arguments.plan.panelOpenings)};
        QProcess child;
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(QString::fromStdString(out.string()));
        child.setProcessChannelMode(QProcess::MergedChannels);
        const QString self = QCoreApplication::applicationFilePath();
        if (arguments.gdb) {
            // Every thread's backtrace where a signal stops it; the sound server's broken pipes pass.
            QStringList gdb{QStringLiteral("-q"), QStringLiteral("-batch"),
                            QStringLiteral("-ex"), QStringLiteral("set pagination off"),
                            QStringLiteral("-ex"), QStringLiteral("handle SIGPIPE nostop noprint pass"),
                            QStringLiteral("-ex"), QStringLiteral("run"),
                            QStringLiteral("-ex"), QStringLiteral("thread apply all bt"),
                            QStringLiteral("--args"), self};
            child.start(QStringLiteral("gdb"), gdb + programArguments);
        } else {
            child.start(self, programArguments);
        }
        if (!child.waitForStarted(10000)) {
            std::fprintf(stderr, "the program did not start\n");
            return 1;
        }
        const bool crashed = watch(child, log, rss, state, clock);
        if (!crashed)
            break;
        ++state.crashes;
        std::printf("CRASH after cycle %d (see run.log for every thread's backtrace)\n", state.lastCycle);
        if (arguments.plan.panelOpenings > 0 || state.lastCycle >= arguments.plan.cycles || state.crashes >= 5)
            break;
        firstCycle = state.lastCycle + 1;
    }
    std::printf("summary: cycles %d of %d, crashes %d, render loop lines %d (%s), GL renderer lines %d\n",
                state.lastCycle, arguments.plan.cycles, state.crashes, state.renderLoopLines, state.renderLoop.c_str(),
                state.rendererLines);
    for (const auto& [renderer, count] : state.renderers)
        std::printf("  %dx %s\n", count, renderer.c_str());
    return state.crashes == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const Arguments arguments = parse(argc, argv);
    if (arguments.child)
        return runProgram(argc, argv, arguments);
    return runDriver(argc, argv, arguments);
}
