// The program's start up to main: started without a display, `parlora` ends in main at once, so
// what a start costs is the loader's (the libraries it maps and relocates, their static
// initializers). Each iteration starts it once and waits for its end; the figures are the child's.

#include "testing/TestPaths.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// The program to start: this build's, or the one PARLORA_START_PROGRAM names (another build's, to
// compare).
std::string program() {
    if (const char* chosen = std::getenv("PARLORA_START_PROGRAM"); chosen && *chosen) return chosen;
    return (testsupport::binaryDir() / "app" / "parlora").string();
}

// This process's environment without a display.
std::vector<std::string> environmentWithoutDisplay() {
    std::vector<std::string> kept;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0 && std::strncmp(*entry, "WAYLAND_DISPLAY=", 16) != 0)
            kept.emplace_back(*entry);
    return kept;
}

// range(0): threads that spin meanwhile on the cores this benchmark may use (taskset), as a
// loaded machine's other work.
void BM_StartUpToMain(benchmark::State& state) {
    const std::string file = program();
    std::vector<std::string> environment = environmentWithoutDisplay();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = file;
    char* argv[] = {name.data(), nullptr};

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int64_t i = 0; i < state.range(0); ++i)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });

    // Its one line (no display) would drown the figures.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    double cpuSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (posix_spawn(&child, file.c_str(), &quiet, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError(("cannot start " + file).c_str());
            break;
        }
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child) {
            state.SkipWithError("wait4 failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpuSeconds += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    posix_spawn_file_actions_destroy(&quiet);
    stop = true;
    for (auto& thread : busy) thread.join();
    state.counters["cpu_ms"] = benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.SetLabel(file);
}

BENCHMARK(BM_StartUpToMain)->ArgName("busy")->Arg(0)->Arg(12)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
