/*
 * Exercises the sweeper that finds and kills ollama runner processes whose parent has gone. The
 * choice of victims is checked on a hand-written table, and the reading of such a table on a
 * directory laid out like /proc. A further test takes the whole path with a real process: it is
 * listed, selected, killed with SIGKILL and logged. The last one points the sweeper at an empty
 * process directory, so that a sweep finds nothing, and then starts and stops its timer.
 */
#include "app/services/llm/OllamaZombieSweeper.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log/LogCapture.h"
#include "testing/ChildProcess.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

constexpr uid_t kMe = 1000;

TEST(OllamaZombieSweeperTest, SelectsOnlyOwnOrphanedRunners) {
    // The columns are pid, parent pid, user id, program path and arguments. A runner counts as
    // orphaned when its parent is pid 1, the user manager (50) or absent from the table, like
    // 4242.
    std::vector<ProcessEntry> table = {
        {50, 1, kMe, "/usr/lib/systemd/systemd", {"/usr/lib/systemd/systemd", "--user"}},
        {100, 50, kMe, "/usr/local/bin/ollama", {"ollama", "serve"}},
        {101, 100, kMe, "/usr/local/bin/ollama", {"/usr/local/bin/ollama", "runner", "--model", "m"}},  // live server
        {102, 1, kMe, "/usr/local/bin/ollama", {"ollama", "runner", "--port", "1234"}},                 // orphan of init
        {103, 50, kMe, "/home/u/.local/share/Parlora/bin/ollama (deleted)", {"ollama", "runner"}},       // orphan of the user manager
        {104, 1, 1001, "/usr/local/bin/ollama", {"ollama", "runner"}},                                   // another user's
        {105, 1, kMe, "/usr/bin/python3", {"python3", "ollama_runner.py", "runner"}},                    // another program
        {106, 1, kMe, "/opt/Ollama", {"Ollama", "runner"}},                                              // other name
        {107, 1, kMe, "", {"/usr/local/bin/ollama", "runner"}},                                          // exe unreadable
        {108, 1, kMe, "/usr/local/bin/ollama", {"ollama", "serve"}},                                     // a server, not a runner
        {109, 4242, kMe, "/usr/local/bin/ollama", {"ollama", "runner"}},                                 // parent gone from the table
    };
    // 107 is chosen by its first argument, since its program path is empty. The pids come back in
    // table order.
    EXPECT_EQ(OllamaZombieSweeper::selectOrphanRunners(table, kMe), (std::vector<pid_t>{102, 103, 107, 109}));
    EXPECT_TRUE(OllamaZombieSweeper::selectOrphanRunners(table, 2000).empty());
}

TEST(OllamaZombieSweeperTest, ReadsAProcessTable) {
    testsupport::TempDir proc;
    auto addProcess = [&](const std::string& pid, const std::string& stat, const std::string& uidLine,
                          const std::string& cmdline) {
        std::filesystem::create_directories(proc / pid);
        testsupport::writeFile(proc / pid / "stat", stat);
        testsupport::writeFile(proc / pid / "status", "Name:\tx\n" + uidLine + "\n");
        testsupport::writeFile(proc / pid / "cmdline", cmdline);
    };
    // The name itself holds spaces and parentheses, so the fields have to be counted from the last
    // ")": state S, then parent 1. The command line needs its length (7 + 7 + 7 + 2 = 23), or the
    // string would stop at the first NUL, and the literal is split before the 5 because "\05"
    // would be read as one octal escape.
    addProcess("12", "12 (my (odd) name) S 1 12 12 0", "Uid:\t1000\t1000\t1000\t1000",
               std::string("ollama\0runner\0--port\0" "5\0", 23));
    // Left out of the table: 13 has no parenthesis to count fields from, 14 has no Uid line, and
    // "self" is not a number.
    addProcess("13", "garbage without parenthesis", "Uid:\t1000\t1000\t1000\t1000", "x");
    addProcess("14", "14 (sh) S 12 14 14 0", "Gid:\t0", "sh");
    std::filesystem::create_directories(proc / "self");

    auto table = OllamaZombieSweeper::readProcesses(proc.path());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].pid, 12);
    EXPECT_EQ(table[0].ppid, 1);
    EXPECT_EQ(table[0].uid, 1000u);
    EXPECT_EQ(table[0].arguments, (std::vector<std::string>{"ollama", "runner", "--port", "5"}));
    EXPECT_TRUE(OllamaZombieSweeper::readProcesses(proc / "missing").empty());
}

// A real runner whose parent ends: it is re-parented to this test process (made a sub-reaper,
// as the user's service manager is on a desktop) and swept.
TEST(OllamaZombieSweeperTest, KillsARealOrphanedRunner) {
    std::string ollama = std::filesystem::path(testsupport::toolPath("fake_ollama")).parent_path() / "bin" / "ollama";
    if (access(ollama.c_str(), X_OK) != 0) FAIL() << "fake ollama tool not built at " << ollama;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) SKIP_UNLESS_CI("cannot become a sub-reaper");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Two forks make the orphan: the middle process starts the runner and exits at once, leaving
    // it without its parent.
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t runner = fork();
        if (runner == 0) {
            execl(ollama.c_str(), ollama.c_str(), "runner", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The pid has to travel through the pipe, because the middle process only has a copy of
        // this one's memory.
        ssize_t ignored = write(fds[1], &runner, sizeof runner);
        (void)ignored;
        _exit(0);
    }
    pid_t runner = -1;
    ASSERT_EQ(read(fds[0], &runner, sizeof runner), static_cast<ssize_t>(sizeof runner));
    close(fds[0]);
    close(fds[1]);
    // Once the middle process has been reaped, the runner already has its new parent.
    waitpid(middle, nullptr, 0);

    OllamaZombieSweeper sweeper;
    // The runner has exec'd once /proc shows the tool as its program.
    ASSERT_TRUE(testsupport::waitFor([&] {
        const std::vector<pid_t> found = sweeper.listProcesses();
        return std::find(found.begin(), found.end(), runner) != found.end();
    }));

    platform::LogCapture log;
    auto killed = sweeper.sweepOrphanRunners();
    // Looked up rather than compared with a whole list: other orphaned runners of this user may be
    // swept too, which is also why the expected log line takes its number from killed.size().
    EXPECT_NE(std::find(killed.begin(), killed.end(), runner), killed.end());
    int status = 0;
    // Works only because this process adopted the runner, and only if the sweeper has not reaped
    // it already.
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(log.contains("[Parlora] OllamaZombieSweeper: killing " + std::to_string(killed.size()) +
                             " orphan runner(s)"));
    // Put back so that later tests in this process do not adopt orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(OllamaZombieSweeperTest, NothingToKillLogsNothing) {
    testsupport::TempDir emptyProc;
    OllamaZombieSweeper sweeper({emptyProc.path(), std::nullopt, std::chrono::seconds(60)});
    platform::LogCapture log;
    EXPECT_TRUE(sweeper.sweepOrphanRunners().empty());
    EXPECT_TRUE(log.records().empty());

    sweeper.startSweeping();
    EXPECT_TRUE(sweeper.isSweeping());
    sweeper.startSweeping(); // replaces the first timer
    EXPECT_TRUE(sweeper.isSweeping());
    // One stop is enough after two starts; they are not counted.
    sweeper.stopSweeping();
    EXPECT_FALSE(sweeper.isSweeping());
}

} // namespace
} // namespace parlora
