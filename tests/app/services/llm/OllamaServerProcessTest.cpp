/*
 * Runs OllamaService against real processes: a fake "ollama" program is found among the binary
 * candidates, started, probed and signalled, and the tests judge by its exit status, its port and
 * the files it writes. The fixture chooses a free loopback port and fills the options, but builds
 * the service at first use, so a test can still change options and environment variables before
 * that. ServerOwnerKilled puts another program between test and server, which can be killed
 * without ending the test. The code depends on Linux for process descriptors and /proc.
 */
#include "app/services/llm/OllamaService.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

std::filesystem::path fakeOllama() {
    return std::filesystem::path(testsupport::toolPath("fake_ollama")).parent_path() / "bin" / "ollama";
}

// The program that has the server started as the application does, beside this test program.
std::filesystem::path serverOwner() {
    // The link names the running test program itself, so the neighbour is found whatever the
    // working directory is.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "server_owner_child";
}

// The end of a process that need not be this one's child, through a descriptor opened while it runs.
class ProcessEnd {
public:
    // The descriptor stays tied to this one process, so a later process that gets the same number
    // is not mistaken for it. If the process is already gone, the call gives -1 and open() is
    // false.
    explicit ProcessEnd(pid_t pid) : pid_(pid), descriptor_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    // Asks first whether the process has ended, because its number may belong to another one by
    // then. The descriptor is closed last, since that question needs it.
    ~ProcessEnd() {
        // A server the test could not see end is not left behind.
        if (descriptor_ >= 0 && !within(std::chrono::milliseconds(0))) ::kill(pid_, SIGKILL);
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    // A copy would close the same descriptor a second time.
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;
    bool open() const { return descriptor_ >= 0; }
    // The descriptor becomes readable when the process ends, so poll() gives 1 for an end and 0
    // when the time runs out. A descriptor of -1 is ignored by poll() and looks like a process
    // that still runs, so check open() first.
    bool within(std::chrono::milliseconds timeout) const {
        pollfd end{descriptor_, POLLIN, 0};
        return ::poll(&end, 1, int(timeout.count())) == 1;
    }

private:
    pid_t pid_;
    int descriptor_;
};

// Sets an environment variable for one test; the started server inherits it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied at once, because the pointer from getenv() may no longer hold
        // after setenv().
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again; setting it to an empty text would
        // not be the same to a program that asks whether it exists.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Just the pointer is kept, so the name has to outlive this object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// TearDown stops a server that the service started, so none is left running after a failed test.
// The service exists only once service() has been called.
class OllamaServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(fakeOllama().c_str(), X_OK) != 0) FAIL() << "fake ollama tool not built at " << fakeOllama();
        port_ = testsupport::freeLoopbackPort();
        // Both options name the same place: this one with the scheme, for requests, and the next
        // without it, as the started server gets it in OLLAMA_HOST.
        options_.defaultHost = "http://127.0.0.1:" + std::to_string(port_);
        options_.serverAddress = "127.0.0.1:" + std::to_string(port_);
        // The first candidate does not exist, so each start also shows that the search goes on to
        // the next.
        options_.binaryCandidates = {dir_ / "missing" / "ollama", fakeOllama()};
        options_.probePause = 20ms;
    }
    void TearDown() override {
        if (service_) service_->stopServer();
    }
    OllamaService& service() {
        // Built with the options as they stand at the first call. A test that changes them later
        // resets `service_` first, as MissingOrSilentServers does.
        if (!service_) service_ = std::make_unique<OllamaService>(options_);
        return *service_;
    }

    testsupport::TempDir dir_;
    int port_ = 0;
    OllamaService::Options options_;
    std::unique_ptr<OllamaService> service_;
};

TEST_F(OllamaServerProcessTest, StartsServeWithTheFixedEnvironmentAndStopsIt) {
    ScopedEnv record("FAKE_OLLAMA_RECORD", (dir_ / "launch.json").string());
    // These two values must not reach the server: the record below has to show the service's own
    // address and "10m" instead of what the test's environment says.
    ScopedEnv host("OLLAMA_HOST", "0.0.0.0:1");
    ScopedEnv keepAlive("OLLAMA_KEEP_ALIVE", "99m");

    service().ensureServerRunning();
    EXPECT_TRUE(service().isServerReachable());
    auto launch = nlohmann::json::parse(testsupport::readFile(dir_ / "launch.json"));
    EXPECT_EQ(launch["argv"], (nlohmann::json{"serve"}));
    EXPECT_EQ(launch["OLLAMA_HOST"], options_.serverAddress);
    EXPECT_EQ(launch["OLLAMA_KEEP_ALIVE"], "10m");
    EXPECT_TRUE(service().isServerProcessRunning());

    // Held across the stop, because serverProcess() gives nothing afterwards while the exit status
    // is still to be read.
    auto process = service().serverProcess();
    ASSERT_TRUE(process);
    service().ensureServerRunning(); // answers now: nothing new is started
    EXPECT_EQ(service().serverProcess(), process);

    service().stopServer();
    EXPECT_FALSE(service().serverProcess());
    auto status = process->waitForExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "no SIGKILL for a server that obeys SIGTERM";
    service().stopServer(); // a second stop does nothing
}

TEST_F(OllamaServerProcessTest, AServerThatIgnoresSigtermIsKilledAfterTheGraceTime) {
    ScopedEnv ignore("FAKE_OLLAMA_IGNORE_TERM", "1");
    service().ensureServerRunning();
    auto process = service().serverProcess();
    ASSERT_TRUE(process);
    auto stopped = std::chrono::steady_clock::now();
    service().stopServer();
    // stopServer() returns while the stubborn server is still alive, so it does not wait out the
    // grace time itself; the kill follows later.
    EXPECT_TRUE(process->isRunning());
    auto status = process->waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // Measured from before the stop, so a SIGKILL sent right after the SIGTERM would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 900ms);
}

TEST_F(OllamaServerProcessTest, AServerItDidNotStartIsNeverStopped) {
    testsupport::ChildProcess foreign({fakeOllama().string(), "serve"}, {{"OLLAMA_HOST", options_.serverAddress}});
    // The port must answer first; otherwise the service would find nobody there and start a server
    // of its own.
    if (!testsupport::waitForLoopbackPort(port_)) FAIL() << "the foreign fake server did not come up";
    service().ensureServerRunning();
    EXPECT_FALSE(service().serverProcess());
    service().stopServer();
    EXPECT_TRUE(foreign.running());
    EXPECT_TRUE(service().isServerReachable());
}

// A program that has the server started as the application does (from a worker thread that ends
// meanwhile), killed with SIGKILL while the server runs: its server is asked to end with it, and one
// that someone else started is left alone.
class ServerOwnerKilled : public OllamaServerProcessTest {
protected:
    // Starts the owner program and returns what it reports once its starting thread has ended.
    std::string startOwner() {
        if (access(serverOwner().c_str(), X_OK) != 0) ADD_FAILURE() << "owner program not built at " << serverOwner();
        // The owner gets the server program, the port and the report path as arguments. The
        // variable for the term file is set for the owner, and the server it starts is meant to
        // inherit it.
        owner_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{serverOwner().string(), fakeOllama().string(), std::to_string(port_), report_.string()},
            std::map<std::string, std::string>{{"FAKE_OLLAMA_TERM_FILE", (dir_ / "term").string()}},
            testsupport::ChildStreams{dir_ / "owner.log", {}});
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // Waiting ends with the report, with the death of the owner or at the deadline, whichever
        // comes first, so a crashed owner does not cost the full two minutes.
        while (!std::filesystem::exists(report_) && owner_->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The failure goes back as text that matches neither "server ..." nor "none", so the
        // caller's assertion prints it with the owner's log.
        if (!std::filesystem::exists(report_))
            return "no report; the owner " + owner_->state() + ": " + testsupport::readFile(dir_ / "owner.log");
        std::string said = testsupport::readFile(report_);
        while (!said.empty() && said.back() == '\n') said.pop_back();
        return said;
    }
    void killOwner() {
        ASSERT_EQ(::kill(owner_->pid(), SIGKILL), 0);
        // A negative result stands for the signal that ended the process, here -9.
        EXPECT_EQ(owner_->stop(), -SIGKILL);
    }

    std::filesystem::path report_ = dir_ / "report";
    std::unique_ptr<testsupport::ChildProcess> owner_;
};

TEST_F(ServerOwnerKilled, TheServerItStartedEnds) {
    const std::string said = startOwner();
    ASSERT_TRUE(said.starts_with("server ")) << said;
    // Skips the seven characters of "server ", so "server 4711" gives 4711. That process is a
    // child of the owner, not of this test, and so cannot be waited for in the usual way.
    const ProcessEnd server(std::stoi(said.substr(7)));
    ASSERT_TRUE(server.open()) << "the server ended before the owner said it runs (with the worker thread that started it?)";
    EXPECT_FALSE(server.within(0ms)) << "the server ended with the worker thread that started it";
    EXPECT_TRUE(service().isServerReachable());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "term"));

    killOwner();
    ASSERT_TRUE(server.within(60s)) << "the server outlives the program that started it";
    // The file shows that the server received SIGTERM and did not merely vanish. The first half
    // keeps a missing file from being read.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "term") && testsupport::readFile(dir_ / "term") == "TERM\n")
        << "the server was not asked to end";
}

TEST_F(ServerOwnerKilled, AServerSomeoneElseStartedRunsOn) {
    // The foreign server gets the term file too, so a stray SIGTERM would leave a trace even if
    // the server were still running when checked.
    testsupport::ChildProcess foreign({fakeOllama().string(), "serve"},
                                      {{"OLLAMA_HOST", options_.serverAddress}, {"FAKE_OLLAMA_TERM_FILE", (dir_ / "term").string()}});
    if (!testsupport::waitForLoopbackPort(port_)) FAIL() << "the foreign fake server did not come up";
    ASSERT_EQ(startOwner(), "none") << "the owner started a server of its own";
    killOwner();
    EXPECT_TRUE(foreign.running());
    EXPECT_TRUE(service().isServerReachable());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "term")) << "the foreign server was asked to end";
}

TEST_F(OllamaServerProcessTest, MissingOrSilentServers) {
    testsupport::writeFile(dir_ / "not-executable", "#!/bin/sh\n");
    // With exec, the sleep takes the place of the shell, so the signal from stopServer() reaches
    // it directly. It runs but never opens the port.
    testsupport::writeFile(dir_ / "silent", "#!/bin/sh\nexec sleep 30\n");
    chmod((dir_ / "silent").c_str(), 0755);

    // One candidate lacks the execute permission and the other does not exist, so both count as no
    // binary at all.
    options_.binaryCandidates = {dir_ / "not-executable", dir_ / "missing"};
    options_.foreignServerProbes = 2;
    try {
        service().ensureServerRunning();
        ADD_FAILURE() << "started without a binary";
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::binaryNotFound);
    }
    // Without a binary, a local generation that does not ask for the start reports the missing model.
    try {
        service().generate("llama3.2:3b", "p", std::nullopt, std::nullopt, 0, false, false);
        ADD_FAILURE() << "generated without a server";
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::modelNotFound);
    }

    service_.reset();
    options_.binaryCandidates = {dir_ / "not-executable", dir_ / "silent", fakeOllama()};
    options_.ownServerProbes = 3;
    // The first executable candidate wins, although the fake server after it would have answered.
    EXPECT_EQ(service().serverBinaryURL(), dir_ / "silent");
    try {
        service().ensureServerRunning();
        ADD_FAILURE() << "a silent server counted as running";
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::daemonUnreachable);
        EXPECT_STREQ(e.what(), "Ollama-Daemon nicht erreichbar.");
    }
    // The start failed, but the process lives on; it must stay known to the service so that
    // stopServer() can end it.
    auto process = service().serverProcess();
    ASSERT_TRUE(process) << "the started process stays recorded";
    service().stopServer();
    EXPECT_TRUE(process->waitForExit(5s));
}

} // namespace
} // namespace parlora
