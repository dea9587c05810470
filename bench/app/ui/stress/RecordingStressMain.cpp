// A stress run of the program a person runs, not a timed test: the built executable (app/main.cpp)
// started as a child on a 1920x1080 X server of its own under openbox with a tray host, a private
// sound server fed a voice on the microphone and one on the speakers, and the speech and speaker
// models of the published shapes. It starts and stops recordings on every pair of roads (the main
// window's record button, the tray panel's item through a click on the tray icon, Ctrl+Shift+R),
// with the meeting before open in the detail and still being processed, and tells for each cycle
// whether the program lived. Any death (by any signal, or an exit) and any wait over 60 s fails the
// cycle; the run exits non-zero when a cycle failed.
//
//   parlora_recording_stress [--cycles 300] [--min-seconds 10] [--max-seconds 20] [--min-gap 2] [--max-gap 4]
//                            [--seed N] [--program <path to parlora>] [--env NAME=VALUE]... [--out <folder>]
//
// --env sets a variable for the program (QSG_RENDER_LOOP=threaded runs it on Qt's threaded loop, as
// it drew before it chose by the GL renderer). Output folder (default ./stress-run): cycles.log (one
// line per cycle), program-<n>.log (what the n-th start said, with QSG_INFO's render loop and GL
// renderer), death-<n>.txt (how it ended, the kernel's trap line, every thread's backtrace from the
// core), hang-<n>.txt, core-<n>, home/ (the program's folders).
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <atomic>
#include <csignal>

#include <sys/resource.h>

#include "bench/app/ui/stress/StressCycles.h"
#include "bench/app/ui/stress/StressDesktop.h"
#include "bench/app/ui/stress/StressModels.h"
#include "bench/app/ui/stress/StressProgram.h"
#include "testing/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using parlora::stress::StressPlan;

// Set by Ctrl+C or SIGTERM: the run ends after the cycle under way, and the program, the servers and
// the desktop are ended as at a run's end.
std::atomic<bool> stopRequested{false};

void requestStop(int)
{
    stopRequested.store(true);
}

struct Arguments {
    StressPlan plan;
    fs::path program = testsupport::binaryDir() / "app" / "parlora";
    std::map<QString, QString> env;
    fs::path out = "stress-run";
};

Arguments parse(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--cycles")
            a.plan.cycles = std::stoi(next());
        else if (arg == "--min-seconds")
            a.plan.minSeconds = std::stod(next());
        else if (arg == "--max-seconds")
            a.plan.maxSeconds = std::stod(next());
        else if (arg == "--min-gap")
            a.plan.minGapSeconds = std::stod(next());
        else if (arg == "--max-gap")
            a.plan.maxGapSeconds = std::stod(next());
        else if (arg == "--seed")
            a.plan.seed = unsigned(std::stoul(next()));
        else if (arg == "--program")
            a.program = next();
        else if (arg == "--env") {
            const std::string pair = next();
            const auto eq = pair.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "--env takes NAME=VALUE\n");
                std::exit(2);
            }
            a.env[QString::fromStdString(pair.substr(0, eq))] = QString::fromStdString(pair.substr(eq + 1));
        } else if (arg == "--out")
            a.out = next();
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return a;
}

// How many lines of the programs' outputs hold `text`, and the last one.
std::pair<int, std::string> linesWith(const fs::path& folder, const std::string& text)
{
    int count = 0;
    std::string last;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("program-", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) {
                ++count;
                last = line;
            }
    }
    return {count, last};
}

} // namespace

int main(int argc, char** argv)
{
    const Arguments arguments = parse(argc, argv);
    QCoreApplication app(argc, argv);
    fs::create_directories(arguments.out);
    const fs::path out = fs::absolute(arguments.out);
    const fs::path executable = fs::absolute(arguments.program);
    if (!fs::exists(executable)) {
        std::fprintf(stderr, "no program at %s (build the target parlora)\n", arguments.program.c_str());
        return 1;
    }
    // A death leaves its core in the output folder, the program's working folder (where the
    // system's core pattern allows).
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    fs::current_path(out);

    const parlora::stress::StressModels models;
    parlora::stress::StressDesktop desktop(out / "home", models);
    if (!desktop.problem().empty()) {
        std::fprintf(stderr, "no desktop for the run: %s\n", desktop.problem().c_str());
        return 1;
    }
    QProcessEnvironment env = desktop.environment();
    for (const auto& [name, value] : arguments.env)
        env.insert(name, value);
    parlora::stress::StressProgram program(executable, env, out);
    parlora::stress::StressCycles cycles(program, desktop.display(), out / "home", out);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    const int failed = cycles.run(arguments.plan, stopRequested);
    program.stop();

    // Qt names its render loop for GL, and the backend it loaded otherwise (the software one).
    auto [loops, loop] = linesWith(out, "render loop");
    if (const auto [backends, backend] = linesWith(out, "Loading backend"); backends > 0) {
        loops += backends;
        loop += (loop.empty() ? "" : "; ") + backend;
    }
    const auto [renderers, renderer] = linesWith(out, "RENDERER");
    std::printf("summary: cycles %d of %d, failed %d (deaths %d, hangs %d), starts while the meeting before was processed %d; "
                "drawing: %s; GL renderer: %s (%d contexts over all starts)\n",
                cycles.cyclesDone(), arguments.plan.cycles, failed, cycles.deaths(), cycles.hangs(), cycles.startsWhileProcessing(),
                loops ? loop.c_str() : "(not said)", renderers ? renderer.c_str() : "(none: no GL context)", renderers);
    return failed == 0 ? 0 : 1;
}
