#include "platform/ml/RowWorkers.h"
#include "tests/support/Polling.h"
#include "tests/support/ProcessCpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

int helperThreads() { return testsupport::namedThreadsCpu(platform::RowWorkers::threadName).threads; }

// Helper threads waiting in the kernel (state S).
int helpersAsleep() {
    int asleep = 0;
    for (const auto& task : testsupport::threadFolders()) {
        std::string name, line;
        std::getline(std::ifstream(task / "comm"), name);
        if (name != platform::RowWorkers::threadName) continue;
        std::getline(std::ifstream(task / "stat"), line);
        const auto close = line.rfind(')'); // the name in parentheses may hold anything
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') ++asleep;
    }
    return asleep;
}

// Rows each seen once, and the threads that computed them.
struct Visits {
    std::vector<std::atomic<int>> rows;
    std::mutex mutex;
    std::set<std::thread::id> threads;

    explicit Visits(int64_t count) : rows(static_cast<std::size_t>(count)) {}
    platform::RowWorkers::Body body() {
        return [this](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) rows[static_cast<std::size_t>(row)].fetch_add(1);
            const std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
    }
    bool eachOnce() const {
        for (const auto& seen : rows)
            if (seen.load() != 1) return false;
        return true;
    }
};

// Every row exactly once, whoever computes it, while four callers compete for the helpers.
TEST(RowWorkers, EveryRowIsComputedOnceWhileCallersCompete) {
    struct Case {
        int64_t count, grain;
    };
    const std::vector<Case> cases = {{1, 1}, {7, 8}, {16, 8}, {17, 8}, {1000, 1}, {51865, 256}, {2048, 512}};
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&cases, &wrong] {
            for (int round = 0; round < 50; ++round) {
                for (const Case& c : cases) {
                    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.count));
                    platform::RowWorkers::run(c.count, c.grain, [&visits](int64_t begin, int64_t end) {
                        for (int64_t row = begin; row < end; ++row) visits[static_cast<std::size_t>(row)].fetch_add(1);
                    });
                    for (const auto& seen : visits)
                        if (seen.load() != 1) wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0) << "rows computed twice or not at all";
}

// Helpers with nothing to do sleep: a decoder's last step must not leave cores spinning.
TEST(RowWorkers, IdleHelpersBurnNoCpu) {
    std::vector<float> out(51865);
    for (int round = 0; round < 20; ++round)
        platform::RowWorkers::run(static_cast<int64_t>(out.size()), 256, [&out](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) out[static_cast<std::size_t>(row)] += 1.0f;
        });
    EXPECT_EQ(out.front(), 20.0f);
    EXPECT_EQ(out.back(), 20.0f);
    // The helpers alone: OpenMP workers that earlier tests left spinning are not theirs.
    const auto before = testsupport::namedThreadsCpu(platform::RowWorkers::threadName);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = testsupport::namedThreadsCpu(platform::RowWorkers::threadName);
    EXPECT_EQ(after.threads, platform::RowWorkers::threads() - 1);
    EXPECT_LT(after.seconds - before.seconds, 0.008) << "seconds of CPU spent by idle helpers in 0.3 s";
}

// Load-based admission: one thread per CPU others leave idle, never fewer than the caller nor more
// than the team.
TEST(RowWorkers, AdmitsOneThreadPerCpuThatOtherProgramsLeaveIdle) {
    struct Case {
        int threads, usableCpus;
        double othersBusyCpus;
        int admitted;
    };
    const Case cases[] = {{8, 8, 0.0, 8}, {8, 8, 0.4, 8},  {8, 8, 0.6, 7},  {8, 8, 3.0, 5}, {8, 8, 7.8, 1},
                          {8, 8, 20.0, 1}, {4, 8, 2.0, 4}, {4, 8, 5.0, 3}, {2, 2, 1.0, 1}, {1, 8, 0.0, 1},
                          {8, 8, -1.0, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::RowWorkers::admittedThreads(c.threads, c.usableCpus, c.othersBusyCpus), c.admitted)
            << c.threads << " threads, " << c.usableCpus << " CPUs, " << c.othersBusyCpus << " busy";
}

// Shares 20000 rows over a team, as a decoder's product would.
struct RowSplits {
    explicit RowSplits(platform::RowWorkers& team) : team(team) {}
    void operator()() {
        team.split(static_cast<int64_t>(rows.size()), 64, [this](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) rows[static_cast<std::size_t>(row)] += 1.0f;
        });
    }
    platform::RowWorkers& team;
    std::vector<float> rows = std::vector<float>(20000);
};

// Threads of this process that keep `count` CPUs busy while it lives.
class BusyThreads {
public:
    explicit BusyThreads(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!done_.load(std::memory_order_relaxed)) spin = spin + 1UL;
            });
    }
    ~BusyThreads() {
        done_.store(true);
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// A team that has split rows a few times, a twentieth of a second apart: how many threads it takes
// when nothing else runs (fewer while other programs keep the CPUs busy).
int settled(RowSplits& split) {
    for (int i = 0; i < 20; ++i) {
        split();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return split.team.admitted();
}

// Threads of this process that keep every CPU busy (an encoder's team, another transcription) leave no
// CPU idle for helpers: within a second of splits the team takes its caller alone.
TEST(RowWorkers, AdmitsOnlyTheCallerWhileTheProcesssOtherThreadsKeepTheCpusBusy) {
    const int cpus = platform::RowWorkers::threads();
    if (cpus < 2) GTEST_SKIP() << "one CPU: the caller is alone anyway";
    platform::RowWorkers team(cpus);
    RowSplits split(team);
    if (settled(split) < 2) GTEST_SKIP() << "other programs keep the CPUs busy already";
    bool alone = false;
    {
        const BusyThreads busy(cpus);
        alone = testsupport::waitFor(
            [&] {
                split();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return team.admitted() == 1;
            },
            std::chrono::seconds(5));
    }
    EXPECT_TRUE(alone) << team.admitted() << " threads admitted beside " << cpus << " busy threads of this process";
}

// An encoder's team kept every core busy between two windows' decoding, and no split came meanwhile:
// the first split after such a pause takes the helpers the CPUs now leave idle, not as few as the
// pause's busy threads would have left.
TEST(RowWorkers, AfterAPauseDoesNotCountWhatTheProcessDidMeanwhile) {
    const int cpus = platform::RowWorkers::threads();
    if (cpus < 2) GTEST_SKIP() << "one CPU: the caller is alone anyway";
    platform::RowWorkers team(cpus);
    RowSplits split(team);
    // Counted against it, the pause leaves the caller alone after every pause. Another program may
    // take a CPU during any one of them (on two CPUs, half of what was taken before), so a few pauses
    // are tried, and one whose split takes its helpers back shows that the pause was not counted.
    int measured = 0;
    int before = 0;
    int after = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        before = settled(split);
        if (before < 2) continue; // other programs keep the CPUs busy now
        ++measured;
        {
            const BusyThreads busy(cpus);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        split();
        after = team.admitted();
        if (after >= std::max(2, before / 2)) return;
    }
    if (measured == 0) GTEST_SKIP() << "other programs keep the CPUs busy already";
    ADD_FAILURE() << "the busy pause was counted against the split after it, " << measured << " pauses in a row (" << after
                  << " threads admitted after the last, " << before << " before it)";
}

// A team's helpers are its own: they start with it, share its rows, and are gone once it is
// destroyed, whether stopped first or not. After stop the caller computes alone.
TEST(RowWorkers, ATeamJoinsItsHelpersWhenStoppedOrDestroyed) {
    const int before = helperThreads();
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped, then destroyed" : "destroyed");
        {
            platform::RowWorkers team(4);
            EXPECT_EQ(team.helpers(), 3);
            EXPECT_TRUE(testsupport::waitFor([&] { return helperThreads() == before + 3; }));
            for (int round = 0; round < 20; ++round) {
                Visits visits(4096);
                team.split(4096, 16, visits.body());
                ASSERT_TRUE(visits.eachOnce());
            }
            if (stopFirst) {
                team.stop();
                EXPECT_EQ(team.helpers(), 0);
                EXPECT_TRUE(testsupport::waitFor([&] { return helperThreads() == before; }));
                Visits alone(4096);
                team.split(4096, 16, alone.body());
                EXPECT_TRUE(alone.eachOnce());
                EXPECT_EQ(alone.threads, std::set<std::thread::id>{std::this_thread::get_id()});
                team.stop();
            }
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return helperThreads() == before; }))
            << helperThreads() - before << " helpers left";
    }
}

// Stopping while another thread keeps splitting: the split in progress finishes on the helpers, the
// ones after it on their caller, and stop returns.
TEST(RowWorkers, StopWaitsForTheSplitInProgressWhileCallersKeepComing) {
    platform::RowWorkers team(4);
    std::atomic<bool> done{false};
    std::atomic<int> splits{0}, wrong{0};
    std::thread caller([&] {
        while (!done.load()) {
            Visits visits(20000);
            team.split(20000, 8, visits.body());
            if (!visits.eachOnce()) wrong.fetch_add(1);
            splits.fetch_add(1);
        }
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return splits.load() >= 5; }));
    team.stop();
    EXPECT_EQ(team.helpers(), 0);
    const int atStop = splits.load();
    EXPECT_TRUE(testsupport::waitFor([&] { return splits.load() >= atStop + 5; })) << "splits after stop";
    done.store(true);
    caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A child forked after helpers started has none of them: its runs compute on its one thread, and
// stopping a team it inherited must not wait for the parent's helpers. (The child leaves by _exit:
// libtorch's own exit handlers fail in a forked child.)
TEST(RowWorkers, AForkedChildComputesAloneAndStopsItsTeamsWithoutWaiting) {
    std::vector<float> out(51865);
    platform::RowWorkers::run(static_cast<int64_t>(out.size()), 256, [&out](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) out[static_cast<std::size_t>(row)] = 1.0f;
    });
    auto team = std::make_unique<platform::RowWorkers>(4);
    // Forked while the helpers sleep: the child inherits the wait they were in.
    EXPECT_TRUE(testsupport::waitFor([] { return helpersAsleep() == helperThreads(); }));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool right = true;
        for (const bool shared : {true, false}) {
            Visits visits(51865);
            if (shared) platform::RowWorkers::run(51865, 256, visits.body());
            else team->split(51865, 256, visits.body());
            right = right && visits.eachOnce() && visits.threads.size() == 1;
        }
        team->stop();
        team.reset();
        _exit(right ? 0 : 3);
    }
    int status = 0;
    const bool ended = testsupport::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the forked child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "the forked child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: rows computed twice, not at all, or on more than one thread";
}

// A program that returns from main while another of its threads shares rows, after the spin
// throttle parked a team: the exit joins the helpers and the parking thread, the other thread's runs
// go on computing alone, and the program ends by itself with status 0.
TEST(RowWorkers, ProgramExitJoinsTheLayersThreads) {
    namespace fs = std::filesystem;
    // Built beside this program.
    const fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "ml_threads_exit_probe";
    const fs::path reportFile = fs::temp_directory_path() / ("ml-threads-exit-" + std::to_string(getpid()) + ".txt");
    fs::remove(reportFile);
    std::string program = probe.string(), report = reportFile.string();
    char* argv[] = {program.data(), report.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0) << "cannot start " << program;
    int status = 0;
    const bool ended = testsupport::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                                            std::chrono::seconds(30));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::string line;
    std::getline(std::ifstream(reportFile), line);
    fs::remove(reportFile);
    ASSERT_TRUE(ended) << "the program did not end within 30 s of returning from main";
    ASSERT_TRUE(WIFEXITED(status)) << "the program ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const bool parks = platform::RowWorkers::threads() >= 2;
    EXPECT_EQ(line, std::string("parked=") + (parks ? "1" : "0") + " row-helper=0 omp-parking=0 wrong-rows=0");
}

} // namespace
