// The real program, started as a process under a window manager on an X server of its own, while its
// data and settings folders (on a FUSE folder) answer nothing for a minute: every lookup, attribute,
// listing, open, read, write, sync, rename and removal waits. The window is driven as a person does
// meanwhile.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/app/ProgramFolders.h"
#include "tests/support/AtLast.h"
#include "tests/support/FolderSync.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/WavCheck.h"
#include "tests/support/WindowManagerRun.h"
#include "tests/support/Xvfb.h"
// Last: Xlib's names are macros.
#include "tests/support/WindowPinger.h"

namespace {

using namespace std::chrono_literals;

const QString program = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());

// An ISO-8601 date in UTC, as the meeting files hold it.
std::string isoDate(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

nlohmann::json meeting(const std::string& id, const std::string& title, std::chrono::system_clock::time_point date) {
    return {{"id", id},          {"title", title},   {"date", isoDate(date)},
            {"duration", 60},    {"status", "completed"}, {"participants", nlohmann::json::array()},
            {"highlights", nlohmann::json::array()}, {"tags", nlohmann::json::array()},
            {"chatMessages", nlohmann::json::array()}, {"agentQuestions", nlohmann::json::array()}};
}

// The meetings in `folder`, by id; a file being written is passed over.
std::map<std::string, nlohmann::json> meetingsIn(const std::filesystem::path& folder) {
    std::map<std::string, nlohmann::json> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".json") continue;
        const auto parsed = nlohmann::json::parse(testsupport::readFile(entry.path()), nullptr, false);
        if (parsed.is_object()) found[parsed.value("id", "")] = parsed;
    }
    return found;
}

// The visible windows of process `pid` on `display`, with their size.
struct ShownWindow {
    Window id;
    int width;
    int height;
};
std::vector<ShownWindow> windowsOf(const std::string& display, qint64 pid, bool visibleOnly = true) {
    std::vector<ShownWindow> shown;
    std::istringstream ids(testsupport::xdotool(display, std::string("search ") + (visibleOnly ? "--onlyvisible " : "")
                                                             + "--pid " + std::to_string(pid)));
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        std::istringstream shape(testsupport::xdotool(display, "getwindowgeometry --shell " + id));
        int width = 0, height = 0;
        for (std::string line; std::getline(shape, line);) {
            if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
            if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
        }
        shown.push_back({Window(std::stoul(id)), width, height});
    }
    return shown;
}

// The samples of a recorded track (16 kHz, 16-bit, mono, a 44-byte header).
std::vector<float> trackSamples(const std::filesystem::path& file) {
    const std::string bytes = testsupport::readFile(file);
    std::vector<float> samples;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(float(std::int16_t(std::uint16_t(std::uint8_t(bytes[at])) | std::uint16_t(std::uint8_t(bytes[at + 1]) << 8)))
                          / 32768.0f);
    return samples;
}

// Seconds of a track, a tone played into its feed all along, whose 10-ms blocks do not hold it.
double quietSeconds(const std::vector<float>& samples) {
    constexpr std::size_t block = 160;
    double quiet = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double sum = 0;
        for (std::size_t i = at; i < at + block; ++i) sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / double(block)) < 0.05) quiet += 0.01;
    }
    return quiet;
}

class ParloraHeldFolderTest : public ::testing::Test {
protected:
    void SetUp() override { programtest::makeFolders(temp_.path()); }

    // Waits until the program's standard error holds `text`; collects what it read in `log_`.
    bool waitForLine(QProcess& process, const QString& text, std::chrono::milliseconds timeout) {
        return programtest::waitFor(process, log_, [&] { return QString::fromStdString(log_).contains(text); }, timeout);
    }
    // A click at `x`,`y` of the main window, as a person makes it: the pointer moves there first.
    void click(int x, int y) {
        testsupport::xdotool(display_, "mousemove --window " + std::to_string(window_) + " " + std::to_string(x) + " "
                                           + std::to_string(y) + " sleep 0.3 click 1");
    }
    void keys(const std::string& what) { testsupport::xdotool(display_, what); }
    // Lets the program run on for `time` while the pinger watches it.
    void pause(std::chrono::milliseconds time, QProcess& parlora) {
        programtest::waitFor(parlora, log_, [] { return false; }, time);
    }

    // An X server of the test's own with openbox on it, for the program's windows, once `tools` are
    // there; why not where they cannot be had (empty: they run). Openbox that does not come fails.
    // `serverArguments` go to the X server; `beforeClients` runs once it takes clients, before the
    // window manager comes (to hand out the display's key).
    std::string startDesktop(std::initializer_list<const char*> tools, const std::vector<std::string>& serverArguments = {},
                             const std::function<void(const std::string&)>& beforeClients = {}) {
        for (const char* tool : tools)
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return std::string(tool) + " is not installed (scripts/setup installs it)";
        x_.emplace("1280x900x24", serverArguments);
        if (!x_->available()) return x_->reason();
        display_ = x_->display();
        if (beforeClients) beforeClients(display_);
        windowManager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
                               std::map<std::string, std::string>{{"DISPLAY", display_}},
                               testsupport::ChildStreams{temp_ / "openbox.log", {}});
        QProcessEnvironment xEnvironment = QProcessEnvironment::systemEnvironment();
        xEnvironment.insert("DISPLAY", QString::fromStdString(display_));
        if (!testsupport::waitFor([&] { return testsupport::windowManagerNamedItself(xEnvironment); }, 60s))
            ADD_FAILURE() << "openbox did not start: " << windowManager_->state();
        return {};
    }

    // The program's environment: its home in the test's folder, the data folder where given, an X
    // server of the test's own and the test's sound server.
    QProcessEnvironment environment(const std::filesystem::path& dataHome) const {
        QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
        env.insert("XDG_DATA_HOME", QString::fromStdString(dataHome.string()));
        env.remove("XCOMPOSEFILE");
        env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
        env.insert("DISPLAY", QString::fromStdString(display_));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }
    // A folder of its own, with a home's folders, for case `index` of a table; the log starts anew.
    std::filesystem::path caseFolder(std::size_t index) {
        log_.clear();
        const std::filesystem::path root = temp_ / ("start-" + std::to_string(index));
        programtest::makeFolders(root);
        return root;
    }
    // Where the window `id` lies on the screen, without its frame.
    QPoint placeOf(Window id) const {
        std::istringstream shape(testsupport::xdotool(display_, "getwindowgeometry --shell " + std::to_string(id)));
        QPoint place;
        for (std::string line; std::getline(shape, line);) {
            if (line.rfind("X=", 0) == 0) place.setX(std::atoi(line.c_str() + 2));
            if (line.rfind("Y=", 0) == 0) place.setY(std::atoi(line.c_str() + 2));
        }
        return place;
    }
    // The biggest visible window of the program; none (0 x 0) while it shows none.
    ShownWindow biggestWindow(const QProcess& parlora) const {
        ShownWindow biggest{0, 0, 0};
        for (const ShownWindow& shown : windowsOf(display_, parlora.processId()))
            if (shown.width > biggest.width) biggest = shown;
        return biggest;
    }
    // The program, held at its start, comes up: its main window with the root view, the launch
    // through to the calendar; it then ends on SIGTERM without a QML warning, and the meeting `id`
    // is still in `meetingsFolder`.
    void expectComesUpWithTheMeeting(QProcess& parlora, const std::filesystem::path& meetingsFolder, const std::string& id) {
        ASSERT_TRUE(programtest::waitFor(parlora, log_, [&] {
            const ShownWindow main = biggestWindow(parlora);
            return main.width == 1200 && main.height == 760;
        }, 60s)) << log_;
        EXPECT_TRUE(waitForLine(parlora, "Window: root view", 30s)) << log_;
        ASSERT_TRUE(waitForLine(parlora, "Launch: calendar", 60s)) << log_;
        programtest::signal(parlora, SIGTERM);
        EXPECT_TRUE(parlora.waitForFinished(60000));
        log_ += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
        EXPECT_EQ(QString::fromStdString(log_).indexOf("QML"), -1) << "QML warnings:\n" << log_;
        EXPECT_TRUE(meetingsIn(meetingsFolder).count(id)) << "the meeting of the folder went";
    }

    testsupport::TempDir temp_;
    std::string log_;
    std::string display_;
    Window window_ = 0;
    // Gone after the test's program, the window manager before its X server.
    std::optional<testsupport::Xvfb> x_;
    std::optional<testsupport::ChildProcess> windowManager_;
};

// A start while a folder the program reads at its start answers nothing: its data folder (its meetings
// and voice prints, kept on a share: the folder is a link to it), the person's whole data or settings
// home on a share, the home itself on a share with no XDG folder set (a network home: the X library
// looks there for the display's key, the compose table is looked for there), or a share's mount point
// as the data or settings home that answers for itself while every name in it waits (its attribute
// cache answers while its server is gone). Qt's own start reads them too (its logging rules, the icon
// theme, the fonts, the compose table). The program shows a window within moments (not nothing at
// all until the folder answers), which says which folder does not answer, and comes up whole by
// itself once the folder answers, with the meetings and the settings it holds.
TEST_F(ParloraHeldFolderTest, AStartOnAFolderThatDoesNotAnswerShowsAWindowSayingSoAndComesUpOnceItAnswers) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    enum class Held { programsDataFolder, dataHome, settingsHome, home, dataHomesNames, settingsHomesNames };
    const struct {
        const char* name;
        Held held;
        bool xauthorityElsewhere = false;
    } cases[] = {{"the program's data folder, a link to a share", Held::programsDataFolder},
                 {"the whole data home on a share", Held::dataHome},
                 {"the whole settings home on a share", Held::settingsHome},
                 {"the home itself on a share, no XDG folder set", Held::home},
                 {"the home itself on a share, no XDG folder set, the display's key elsewhere", Held::home, true},
                 {"a share's mount point as the data home, answering for itself while its names wait", Held::dataHomesNames},
                 {"a share's mount point as the settings home, answering for itself while its names wait",
                  Held::settingsHomesNames}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::filesystem::path root = caseFolder(std::size_t(&each - cases));
        QProcess parlora;
        std::optional<testsupport::FuseHangingFolder> share(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
        if (!share->available()) SKIP_UNLESS_CI(share->reason());
        // Where the program's folders are for it, and where the test puts their files.
        std::filesystem::path dataHome = root / "data", settingsHome = root / "config";
        std::filesystem::path dataFiles = dataHome, settingsFiles = settingsHome;
        std::filesystem::path named;
        std::optional<std::filesystem::path> home;
        switch (each.held) {
        case Held::programsDataFolder:
            std::filesystem::create_directories(share->source() / "Parlora");
            std::filesystem::create_directory_symlink(share->folder() / "Parlora", dataHome / "Parlora");
            dataFiles = share->source();
            named = dataHome / "Parlora";
            break;
        case Held::dataHome:
            dataHome = share->folder() / "data";
            dataFiles = share->source() / "data";
            named = dataHome / "Parlora";
            break;
        case Held::settingsHome:
            settingsHome = share->folder() / "config";
            settingsFiles = share->source() / "config";
            named = settingsHome / "Parlora";
            break;
        case Held::home:
            home = share->folder() / "home";
            dataHome = *home / ".local" / "share";
            settingsHome = *home / ".config";
            dataFiles = share->source() / "home" / ".local" / "share";
            settingsFiles = share->source() / "home" / ".config";
            named = dataHome / "Parlora";
            break;
        case Held::dataHomesNames:
            dataHome = share->folder();
            dataFiles = share->source();
            named = dataHome / "Parlora";
            break;
        case Held::settingsHomesNames:
            settingsHome = share->folder();
            settingsFiles = share->source();
            named = settingsHome / "Parlora";
            break;
        }
        const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        const auto meetingsFolder = dataFiles / "Parlora" / "Meetings";
        std::filesystem::create_directories(meetingsFolder);
        testsupport::writeFile(meetingsFolder / (id + ".json"),
                               meeting(id, "Jour fixe", std::chrono::system_clock::now() - 24h).dump());
        // The person's own font settings, which fontconfig names as it reads them.
        testsupport::writeFile(settingsFiles / "fontconfig" / "fonts.conf",
                               "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n");
        // Read once the folder answers: the root view, not the onboarding, shows they were.
        std::filesystem::create_directories(settingsFiles / "Parlora");
        testsupport::writeFile(settingsFiles / "Parlora" / "defaults.json",
                               nlohmann::json{{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                              {"detectMeetingApps", false}}.dump());

        QProcessEnvironment env = programtest::onDesktop(programtest::homeEnvironment(root), display_);
        if (home) {
            env.insert("HOME", QString::fromStdString(home->string()));
            for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.remove(name);
            if (each.xauthorityElsewhere) {
                testsupport::writeFile(root / "Xauthority", "");
                env.insert("XAUTHORITY", QString::fromStdString((root / "Xauthority").string()));
            } else {
                env.remove("XAUTHORITY");
            }
        } else {
            env.insert("XDG_DATA_HOME", QString::fromStdString(dataHome.string()));
            env.insert("XDG_CONFIG_HOME", QString::fromStdString(settingsHome.string()));
        }
        env.remove("XCOMPOSEFILE");
        env.remove("WAYLAND_DISPLAY");
        env.insert("FC_DEBUG", "1024"); // the configuration files fontconfig loads, on standard output
        parlora.setProcessEnvironment(env);
        const std::filesystem::path output = root / "output.txt";
        parlora.setStandardOutputFile(QString::fromStdString(output.string()));
        if (each.held == Held::dataHomesNames || each.held == Held::settingsHomesNames) {
            share->holdNames();
            std::error_code error;
            ASSERT_TRUE(std::filesystem::is_directory(share->folder(), error)) << "the mount point did not answer for itself";
        } else {
            share->hold();
        }
        // Should the start wait for the folder with nothing on the screen, it goes on at last and the
        // test fails on what it saw.
        testsupport::LetGoAtLast letGo(*share, 60s);
        QElapsedTimer sinceStart;
        sinceStart.start();
        parlora.start(program, {});
        ASSERT_TRUE(parlora.waitForStarted(5000));
        ShownWindow shown{0, 0, 0};
        ASSERT_TRUE(programtest::waitFor(parlora, log_, [&] { return (shown = biggestWindow(parlora)).width > 0 || letGo.fired(); }, 60s))
            << log_;
        const qint64 shownAfterMs = sinceStart.elapsed();
        ASSERT_FALSE(letGo.fired()) << "no window while the folder did not answer\n" << log_;
        std::cout << each.name << ": the window showed " << shownAfterMs << " ms after the start\n";
        EXPECT_LT(shown.width, 1200) << "the main window came while its folders could not be read";
        const std::string said = "Start: waits for the folder " + named.string() + ",";
        EXPECT_TRUE(waitForLine(parlora, QString::fromStdString(said), 10s)) << log_;
        EXPECT_GT(share->held(), 0);
        // It stays while the folder keeps silent.
        pause(3s, parlora);
        EXPECT_GT(biggestWindow(parlora).width, 0) << log_;
        EXPECT_FALSE(letGo.fired());

        // Once the folder answers the program comes up by itself, with the meeting of the folder, its
        // main window where a window manager places it on an empty screen (not in the corner beside
        // the waiting window), and the person's font settings read.
        share->letGo();
        ShownWindow main{0, 0, 0};
        ASSERT_TRUE(programtest::waitFor(parlora, log_, [&] {
            main = biggestWindow(parlora);
            return main.width == 1200 && main.height == 760;
        }, 60s)) << log_;
        pause(1s, parlora);
        EXPECT_GT(placeOf(main.id).x(), 10) << "the main window sits in the screen's corner";
        ASSERT_NO_FATAL_FAILURE(expectComesUpWithTheMeeting(parlora, meetingsFolder, id));
        const std::filesystem::path fontSettings = settingsHome / "fontconfig" / "fonts.conf";
        EXPECT_NE(testsupport::readFile(output).find("Loading config file from " + fontSettings.string()), std::string::npos)
            << "fontconfig did not read the person's settings\n" << log_;
    }
}

// A start while the home folder is on a share that answers nothing, its data and settings folders
// elsewhere on a disk that answers (XDG_DATA_HOME, XDG_CONFIG_HOME), its caches there too or in the
// home (XDG_CACHE_HOME not set), XAUTHORITY not set (the display takes the program without a key):
// the home holds none of the files the start reads, so the program comes up while the home keeps
// silent, and a recording by the hot key meanwhile is made and kept. Once the home answers, it is
// read as usual.
TEST_F(ParloraHeldFolderTest, AStartWhoseOwnFoldersLieOutsideASilentHomeComesUpAndRecordsMeanwhile) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    const struct {
        const char* name;
        bool cachesInTheHome;
    } cases[] = {{"the caches elsewhere too", false}, {"the caches in the home", true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::filesystem::path root = caseFolder(std::size_t(&each - cases));
        QProcess parlora;
        std::optional<testsupport::FuseHangingFolder> share(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
        if (!share->available()) SKIP_UNLESS_CI(share->reason());
        std::filesystem::create_directories(share->source() / "home" / ".cache");
        programtest::writeSettings(root, {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                          {"detectMeetingApps", false}});
        const auto meetingsFolder = root / "data" / "Parlora" / "Meetings";
        QProcessEnvironment env = programtest::onDesktop(programtest::homeEnvironment(root), display_);
        env.insert("HOME", QString::fromStdString((share->folder() / "home").string()));
        for (const char* name : {"XAUTHORITY", "XCOMPOSEFILE", "WAYLAND_DISPLAY"}) env.remove(name);
        if (each.cachesInTheHome) env.remove("XDG_CACHE_HOME");
        parlora.setProcessEnvironment(env);
        share->hold();
        testsupport::LetGoAtLast letGo(*share, 120s);
        parlora.start(program, {});
        ASSERT_TRUE(parlora.waitForStarted(5000));
        ShownWindow main{0, 0, 0};
        const bool cameUp = programtest::waitFor(parlora, log_, [&] {
            main = biggestWindow(parlora);
            return (main.width == 1200 && main.height == 760) || letGo.fired();
        }, 60s);
        ASSERT_TRUE(cameUp && !letGo.fired()) << "the main window did not come while the home kept silent\n" << log_;
        EXPECT_GT(share->held(), 0) << "the start did not look at the home: the test shows nothing";
        ASSERT_TRUE(waitForLine(parlora, "Launch: hot keys", 30s)) << log_;
        pause(1s, parlora);

        keys("key ctrl+shift+r");
        pause(3s, parlora);
        keys("key ctrl+shift+r");
        std::map<std::string, nlohmann::json> saved;
        const bool recorded = programtest::waitFor(parlora, log_, [&] {
            saved = meetingsIn(meetingsFolder);
            return saved.size() == 1 && saved.begin()->second.value("status", "recording") != "recording";
        }, 60s);
        EXPECT_TRUE(recorded) << saved.size() << " meetings on the disk\n" << log_;
        EXPECT_FALSE(letGo.fired()) << "the home answered before the recording ended: the test shows nothing";
        if (recorded) {
            EXPECT_NEAR(saved.begin()->second.value("duration", 0.0), 3.0, 1.5) << saved.begin()->second.dump();
        }

        share->letGo();
        EXPECT_TRUE(waitForLine(parlora, "answers: it is read as usual from now on", 30s)) << log_;
        programtest::signal(parlora, SIGTERM);
        EXPECT_TRUE(parlora.waitForFinished(60000));
        log_ += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
        EXPECT_EQ(QString::fromStdString(log_).indexOf("QML"), -1) << "QML warnings:\n" << log_;
        // The models were looked for in the person's own caches, never in the stand-in's.
        EXPECT_EQ(log_.find("parlora-silent-home-HOME/.cache"), std::string::npos) << log_;
    }
}

// The display's key for `display` (MIT-MAGIC-COOKIE-1, `cookie` in hex) written into `file` by xauth,
// as a display manager writes it; false when xauth failed.
bool writeDisplayKey(const std::filesystem::path& file, const std::string& display, const std::string& cookie) {
    QProcess xauth;
    xauth.start("xauth", {"-q", "-f", QString::fromStdString(file.string()), "add", QString::fromStdString(display), ".",
                          QString::fromStdString(cookie)});
    return xauth.waitForFinished(30000) && xauth.exitStatus() == QProcess::NormalExit && xauth.exitCode() == 0;
}

// A start whose home is on a share that stops answering, XAUTHORITY not set, on an X display that
// takes only programs with its key, which lies in the home's .Xauthority (a display manager's
// session): nothing can be shown while the home keeps silent, and once it answers the program reads
// the key and comes up whole by itself, with the meeting and the settings of the home, not an end
// of the start because the display could not be reached.
TEST_F(ParloraHeldFolderTest, AStartWhoseDisplayWantsTheKeyInASilentHomeComesUpOnceTheHomeAnswers) {
    const std::string cookie = "6d1f0a4e93b27c58e0f1a2b3c4d5e6f7";
    const std::filesystem::path serverKeys = temp_ / "server-keys", clientKeys = temp_ / "client-keys";
    testsupport::ScopedEnvironment keyed; // the test's own X clients (openbox, xdotool) bring the key
    const std::string why = startDesktop({"Xvfb", "openbox", "xdotool", "xauth"}, {"-auth", serverKeys.string()},
                                         [&](const std::string& display) {
                                             ASSERT_TRUE(writeDisplayKey(serverKeys, display, cookie));
                                             ASSERT_TRUE(writeDisplayKey(clientKeys, display, cookie));
                                             keyed.set("XAUTHORITY", clientKeys.string());
                                         });
    if (!why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    QProcess parlora;
    std::optional<testsupport::FuseHangingFolder> share(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
    if (!share->available()) SKIP_UNLESS_CI(share->reason());
    const std::filesystem::path homeFiles = share->source() / "home";
    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const auto meetingsFolder = homeFiles / ".local" / "share" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetingsFolder);
    testsupport::writeFile(meetingsFolder / (id + ".json"), meeting(id, "Jour fixe", std::chrono::system_clock::now() - 24h).dump());
    std::filesystem::create_directories(homeFiles / ".config" / "Parlora");
    testsupport::writeFile(homeFiles / ".config" / "Parlora" / "defaults.json",
                           nlohmann::json{{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                          {"detectMeetingApps", false}}.dump());
    ASSERT_TRUE(writeDisplayKey(homeFiles / ".Xauthority", display_, cookie));
    // The server wants the key: a client without one is refused.
    {
        QProcess refused;
        QProcessEnvironment none = QProcessEnvironment::systemEnvironment();
        none.insert("XAUTHORITY", QString::fromStdString((temp_ / "no-keys").string()));
        none.insert("DISPLAY", QString::fromStdString(display_));
        refused.setProcessEnvironment(none);
        refused.start("xdotool", {"getmouselocation"});
        ASSERT_TRUE(refused.waitForFinished(30000));
        ASSERT_NE(refused.exitCode(), 0) << "the display takes clients without its key: the test shows nothing";
    }

    QProcessEnvironment env = programtest::onDesktop(programtest::homeEnvironment(temp_.path()), display_);
    env.insert("HOME", QString::fromStdString((share->folder() / "home").string()));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XAUTHORITY", "XCOMPOSEFILE", "WAYLAND_DISPLAY"})
        env.remove(name);
    parlora.setProcessEnvironment(env);
    share->hold();
    testsupport::LetGoAtLast letGo(*share, 150s);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    EXPECT_TRUE(waitForLine(parlora, "the display takes this program only with its key", 30s)) << log_;
    // The home keeps silent for longer than an X server keeps a connection that has not given its
    // key (the X library opens its connection before it reads the key; Xvfb dropped one that had
    // waited for it between half a minute and 70 s), as a share whose server restarts does.
    pause(75s, parlora);
    ASSERT_EQ(parlora.state(), QProcess::Running) << log_;
    EXPECT_EQ(biggestWindow(parlora).width, 0) << "a window came without the display's key";
    EXPECT_FALSE(letGo.fired());
    share->letGo();
    ASSERT_NO_FATAL_FAILURE(expectComesUpWithTheMeeting(parlora, meetingsFolder, id));
    EXPECT_EQ(log_.find("could not connect to display"), std::string::npos) << log_;
}

// A start whose data and settings homes (one share) answer a third of a second after its first look,
// as a share that wakes up does: they answer before the first window, so the program reads them as
// usual: its window has the icon of the person's own icon theme in the data home, fontconfig reads the
// person's own settings in the settings home (its debug output names each file it loads), and no home
// is said not to answer.
TEST_F(ParloraHeldFolderTest, HomesThatAnswerJustAfterTheStartsFirstLookAreReadAsUsual) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    QProcess parlora;
    std::optional<testsupport::FuseHangingFolder> share(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
    if (!share->available()) SKIP_UNLESS_CI(share->reason());
    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const auto meetingsFolder = share->source() / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetingsFolder);
    testsupport::writeFile(meetingsFolder / (id + ".json"), meeting(id, "Jour fixe", std::chrono::system_clock::now() - 24h).dump());
    std::filesystem::create_directories(share->source() / "config" / "Parlora");
    testsupport::writeFile(share->source() / "config" / "Parlora" / "defaults.json",
                           nlohmann::json{{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                          {"detectMeetingApps", false}}.dump());
    const std::filesystem::path fontSettings = share->folder() / "config" / "fontconfig" / "fonts.conf";
    testsupport::writeFile(share->source() / "config" / "fontconfig" / "fonts.conf",
                           "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n");
    // All red, which the icon the program carries is not.
    testsupport::writeFile(share->source() / "data" / "icons" / "hicolor" / "scalable" / "apps" / "parlora.svg",
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\">"
                           "<rect width=\"48\" height=\"48\" fill=\"#ff0000\"/></svg>\n");

    QProcessEnvironment env = programtest::onDesktop(programtest::homeEnvironment(temp_.path()), display_);
    env.insert("XDG_DATA_HOME", QString::fromStdString((share->folder() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((share->folder() / "config").string()));
    env.remove("XCOMPOSEFILE");
    env.remove("WAYLAND_DISPLAY");
    env.insert("FC_DEBUG", "1024"); // the configuration files fontconfig loads, on standard output
    parlora.setProcessEnvironment(env);
    share->hold();
    testsupport::LetGoAtLast letGo(*share, 60s);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    ASSERT_TRUE(testsupport::waitFor([&] { return share->held() > 0; }, 30s)) << "the start did not look at its homes";
    // The share wakes up: the time it takes is the case's, not a wait for the program.
    std::this_thread::sleep_for(350ms);
    share->letGo();
    ShownWindow main{0, 0, 0};
    ASSERT_TRUE(programtest::waitFor(parlora, log_, [&] { return (main = biggestWindow(parlora)).width == 1200; }, 60s)) << log_;
    // The icon's pixels as numbers, an opaque red one 4294901760 (0xffff0000).
    QProcess xprop;
    xprop.start("xprop", {"-display", QString::fromStdString(display_), "-id", QString::number(main.id), "32c", "_NET_WM_ICON"});
    ASSERT_TRUE(xprop.waitForFinished(30000));
    const QString icon = QString::fromUtf8(xprop.readAllStandardOutput());
    EXPECT_GE(icon.count(QStringLiteral("4294901760")), 16 * 16) << "not the icon of the person's theme: " << icon.left(300).toStdString();
    ASSERT_NO_FATAL_FAILURE(expectComesUpWithTheMeeting(parlora, meetingsFolder, id));
    const std::string output = QString::fromUtf8(parlora.readAllStandardOutput()).toStdString();
    EXPECT_NE(output.find("Loading config file from " + fontSettings.string()), std::string::npos)
        << "fontconfig did not read the person's settings\n" << log_;
    EXPECT_EQ(log_.find("does not answer"), std::string::npos) << log_;
}

// A start while a sync of the meetings' folder hangs, as the delete of the last run's quit, finished
// by its disk helper, syncs it on a slow share: a listing of the folder waits for that sync. The sync
// is under way when the program starts, or begins while the start waits for the last run (whose saving
// lock the test holds) and still hangs once the last run has ended. The program's main window comes
// while the sync hangs (not nothing at all, nor a waiting window, until the sync ends), saying in the
// list's place that the folder does not answer, and its lists fill in once the sync has ended, with
// the meeting of the folder.
TEST_F(ParloraHeldFolderTest, AStartWhileASyncOfTheMeetingsFolderHangsComesUpAndListsTheMeetingsOnceItEnds) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    const struct {
        const char* name;
        bool afterTheLastRun;
    } cases[] = {{"a sync under way at the start", false}, {"a sync begun while the start waits for the last run", true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        log_.clear();
        QProcess parlora;
        // Before the folder, whose end lets a sync still held go before the sync is joined.
        std::optional<testsupport::FolderSync> sync;
        std::optional<testsupport::FuseHangingFolder> data(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
        if (!data->available()) SKIP_UNLESS_CI(data->reason());
        const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        const auto meetingsFolder = data->source() / "data" / "Parlora" / "Meetings";
        std::filesystem::create_directories(meetingsFolder);
        testsupport::writeFile(meetingsFolder / (id + ".json"),
                               meeting(id, "Jour fixe", std::chrono::system_clock::now() - 24h).dump());
        programtest::writeSettings(temp_.path(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                                  {"detectMeetingApps", false}});

        // The sync, made here as the helper makes it; it ends at last should the start wait for it
        // with nothing on the screen, and the test fails on what it saw.
        const testsupport::AtLast endAtLast(60s, [&] { data->releaseSyncs(); });
        const std::filesystem::path shownFolder = data->folder() / "data" / "Parlora" / "Meetings";
        const auto beginTheSync = [&] {
            data->holdSyncs(meetingsFolder);
            sync.emplace(shownFolder);
            return testsupport::waitFor([&] { return data->isSyncing(meetingsFolder); }, 30s);
        };
        // The last run's saving lock, held until the sync has begun.
        int lastRun = -1;
        if (each.afterTheLastRun) {
            lastRun = ::open((qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/parlora-saving.lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(lastRun, LOCK_EX), 0);
        } else {
            ASSERT_TRUE(beginTheSync()) << "the sync did not begin";
        }

        parlora.setProcessEnvironment(environment(data->folder() / "data"));
        QElapsedTimer sinceStart;
        sinceStart.start();
        parlora.start(program, {});
        ASSERT_TRUE(parlora.waitForStarted(5000));
        if (each.afterTheLastRun) {
            EXPECT_TRUE(waitForLine(parlora, "Start: waits for the last run to end", 30s)) << log_;
            EXPECT_TRUE(beginTheSync()) << "the sync did not begin";
            ::close(lastRun);
        }
        const bool mainWindow = programtest::waitFor(parlora, log_, [&] {
            const ShownWindow main = biggestWindow(parlora);
            return (main.width == 1200 && main.height == 760) || endAtLast.fired();
        }, 60s);
        const qint64 shownAfterMs = sinceStart.elapsed();
        std::cout << each.name << ": the main window showed " << shownAfterMs << " ms after the start\n";
        const bool said = waitForLine(parlora, "Start: comes up while the folder " + QString::fromStdString(shownFolder.string())
                                                   + " does not answer", 30s);
        const bool whileSyncing = !endAtLast.fired() && data->isSyncing(meetingsFolder);
        const std::string listed = "Meetings: " + shownFolder.string() + " answers: 1 meetings listed";
        const bool listedEarly = log_.find(listed) != std::string::npos;
        data->releaseSyncs();
        sync.reset();
        ASSERT_TRUE(mainWindow) << log_;
        EXPECT_TRUE(whileSyncing) << "the main window did not come while the sync of the meetings' folder hung\n" << log_;
        EXPECT_TRUE(said) << "the start did not say that it lists the meetings later\n" << log_;
        EXPECT_FALSE(listedEarly) << "listed while the sync hung: the test shows nothing\n" << log_;
        EXPECT_EQ(log_.find("Start: waits for the folder"), std::string::npos) << "the waiting window came\n" << log_;
        // Each list, the main window's and the tray panel's, once the folder answers.
        EXPECT_TRUE(programtest::waitFor(parlora, log_, [&] {
            std::size_t count = 0;
            for (std::size_t at = log_.find(listed); at != std::string::npos; at = log_.find(listed, at + 1)) ++count;
            return count == 2;
        }, 60s)) << "the lists did not fill in once the sync ended\n" << log_;

        ASSERT_NO_FATAL_FAILURE(expectComesUpWithTheMeeting(parlora, meetingsFolder, id));
    }
}

// A meeting application starts while the person's data folder (and so its desktop entries) answers
// nothing: the window answers every ping meanwhile, and the application is said at once by the name
// the program knows it by; a desktop entry read on the window's thread would have held it until the
// folder answered.
TEST_F(ParloraHeldFolderTest, AMeetingApplicationStartedWhileTheDataFolderDoesNotAnswerIsSaidAndTheWindowAnswers) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool", "bash", "sleep"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    QProcess parlora;
    std::optional<testsupport::FuseHangingFolder> data(std::in_place, testsupport::toolPath("hung_folder"));
    if (!data->available()) SKIP_UNLESS_CI(data->reason());
    testsupport::writeFile(data->source() / "data" / "applications" / "Zoom.desktop",
                           "[Desktop Entry]\nName=Zoom Workplace\nExec=zoom\n");
    programtest::writeSettings(temp_.path(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                              {"detectMeetingApps", true}});
    parlora.setProcessEnvironment(environment(data->folder() / "data"));
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    ASSERT_TRUE(waitForLine(parlora, "Launch: meeting detection", 60s)) << log_;
    ShownWindow main{0, 0, 0};
    ASSERT_TRUE(programtest::waitFor(parlora, log_, [&] {
        main = biggestWindow(parlora);
        return main.width == 1200 && main.height == 760;
    }, 30s)) << log_;
    pause(2s, parlora);

    testsupport::WindowPinger pinger(display_, {main.id});
    ASSERT_TRUE(pinger.available());
    data->hold();
    testsupport::LetGoAtLast letGo(*data, 40s);
    pinger.setPhase("a meeting application starts");
    // Not the program's child: started by the test, known by its name only.
    QProcess zoom;
    zoom.start("bash", {"-c", "exec -a zoom sleep 600"});
    ASSERT_TRUE(zoom.waitForStarted(5000));
    const bool said = waitForLine(parlora, "Meeting detection: Zoom (us.zoom.xos) started", 30s);
    const bool whileHeld = !letGo.fired();
    pause(2s, parlora);
    pinger.stop();
    const double longest = pinger.longestMs(0);
    const int held = data->held();
    data->letGo();
    zoom.kill();
    zoom.waitForFinished(5000);
    EXPECT_TRUE(said) << log_;
    EXPECT_TRUE(whileHeld) << "said only once the folder answered\n" << log_;
    EXPECT_GT(held, 0) << "nothing looked at the folder: the test shows nothing";
    // However loaded the machine, a window that waits for a silent folder misses every ping for as
    // long as the folder keeps silent.
    EXPECT_LT(longest, 2000) << "the window did not answer a ping for " << longest << " ms\n" << log_;

    programtest::signal(parlora, SIGTERM);
    EXPECT_TRUE(parlora.waitForFinished(60000));
    log_ += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
    EXPECT_EQ(QString::fromStdString(log_).indexOf("QML"), -1) << "QML warnings:\n" << log_;
}

// Both folders are held for 60 s from the first step on; meanwhile the calendar's look is due every
// second, a meeting is opened and renamed, another deleted, a recording started and stopped from the
// window and the settings' tabs and calendar button are used. The window answers every ping of a
// window manager's within 0.2 s on an idle machine (judged against a reference window the same run
// pings beside it, so that a loaded machine does not fail it), each action is done once the folder
// answers, and the stop is taken as the stop the window showed at its press.
TEST_F(ParloraHeldFolderTest, TheWindowAnswersEveryPingWhileTheDataAndSettingsFoldersAnswerNothingForAMinute) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool", "trayer", "xprop"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    // The reference: the windows of another toolkit's program, which answer pings from its own event
    // loop (shown or not: a tray without icons hides).
    testsupport::ChildProcess reference({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                         "--height", "32", "--SetDockType", "true"},
                                        {{"DISPLAY", display_}});
    std::vector<ShownWindow> referenceWindows;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(referenceWindows = windowsOf(display_, reference.pid(), false)).empty(); }, 30s))
        << "trayer made no window: " << reference.state();
    testsupport::PulseAudioDaemon daemon; // points this process's XDG_RUNTIME_DIR at its folder
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    // Declared before the folder: at the end the folder goes first, and the program with its files after.
    QProcess parlora;
    std::optional<testsupport::FuseHangingFolder> data(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
    if (!data->available()) SKIP_UNLESS_CI(data->reason());

    // Two meetings from before: one opened and renamed, the other deleted; a calendar to look at.
    const auto now = std::chrono::system_clock::now();
    const std::string renamed = "3F2504E0-4F89-11D3-9A0C-0305E82C3301", deleted = "3F2504E0-4F89-11D3-9A0C-0305E82C3302";
    const auto meetingsFolder = data->source() / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetingsFolder);
    testsupport::writeFile(meetingsFolder / (renamed + ".json"), meeting(renamed, "Jour fixe", now - 24h).dump());
    testsupport::writeFile(meetingsFolder / (deleted + ".json"), meeting(deleted, "Alt", now - 24h * 40).dump());
    std::filesystem::create_directories(data->source() / "data" / "Parlora" / "calendars");
    testsupport::writeFile(data->source() / "data" / "Parlora" / "calendars" / "team.ics",
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nEND:VCALENDAR\r\n");
    programtest::writeSettings(data->source(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                                {"detectMeetingApps", false}});

    QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
    env.insert("XDG_DATA_HOME", QString::fromStdString((data->folder() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((data->folder() / "config").string()));
    // No compose table named: the keyboard's would be looked for in the settings folder at the first
    // key press (the rename's).
    env.remove("XCOMPOSEFILE");
    env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")); // the sound server's
    env.insert("DISPLAY", QString::fromStdString(display_));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    // The calendar's look is due every second instead of every minute.
    env.insert("PARLORA_CALENDAR_REFRESH_MS", "1000");
    parlora.setProcessEnvironment(env);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    ASSERT_TRUE(waitForLine(parlora, "Launch: calendar", 60s)) << log_;
    // The main window; the program's tray icon is in the reference's tray beside it.
    ShownWindow main{0, 0, 0};
    ASSERT_TRUE(testsupport::waitFor([&] {
        main = {0, 0, 0};
        for (const ShownWindow& shown : windowsOf(display_, parlora.processId()))
            if (shown.width > main.width) main = shown;
        return main.width == 1200 && main.height == 760;
    }, 30s)) << main.width << " x " << main.height
             << ": the steps below click where the window of 1200 x 760 shows its items\n" << log_;
    window_ = main.id;
    // The launch's own work settles (the first drawing, the start's looks) before the pings count.
    pause(3s, parlora);

    std::vector<Window> pinged{window_};
    for (const ShownWindow& each : referenceWindows) pinged.push_back(each.id);
    testsupport::WindowPinger pinger(display_, pinged);
    ASSERT_TRUE(pinger.available());
    const std::size_t parloraWindow = 0;
    data->hold();
    QElapsedTimer sinceHold;
    sinceHold.start();

    pinger.setPhase("idle, the calendar's look due every second");
    const int heldBefore = data->held();
    pause(6s, parlora);
    EXPECT_GT(data->held(), heldBefore) << "nothing looked at the folder: the test shows nothing";

    pinger.setPhase("opening a meeting");
    click(45, 198);  // the meetings section
    click(160, 238); // its first row: "Jour fixe"
    pause(1500ms, parlora);

    pinger.setPhase("a rename");
    click(470, 44); // the title
    keys("key ctrl+a type --delay 20 Umbenannt");
    keys("key Return");
    pause(1500ms, parlora);

    pinger.setPhase("a delete");
    testsupport::xdotool(display_, "mousemove --window " + std::to_string(window_) + " 230 348 sleep 0.5");
    click(334, 348); // the trash of the second row, "Alt"
    pause(800ms, parlora);
    click(614, 469); // "Löschen" in the question
    pause(1500ms, parlora);

    pinger.setPhase("a record press and a stop");
    click(220, 129); // "Aufnahme starten" above the list
    QElapsedTimer recording;
    recording.start();
    pause(5s, parlora);
    click(220, 129); // "Aufnahme stoppen" in its place
    const double recordedSeconds = recording.elapsed() / 1000.0;
    pause(2s, parlora);

    pinger.setPhase("the settings");
    click(45, 708);  // "Einstellungen"
    pause(1s, parlora);
    click(240, 458); // "Calendar-Berechtigung anfordern"
    pause(1s, parlora);
    click(646, 34);  // "KI"
    pause(1s, parlora);
    click(998, 34);  // "Datenschutz"
    pause(1s, parlora);
    click(45, 133);  // back home
    pause(1s, parlora);

    pinger.setPhase("idle until the folder answers");
    pause(std::chrono::milliseconds(std::max<qint64>(0, 60000 - sinceHold.elapsed())), parlora);
    const int heldAtTheEnd = data->held();
    data->letGo();
    pinger.setPhase("the folder answers again");
    pause(3s, parlora);

    // Each action is done once the folder answers: the rename and the delete are on the disk, and the
    // recording is one meeting, stopped, as long as between its two presses.
    std::map<std::string, nlohmann::json> saved;
    std::optional<nlohmann::json> recorded;
    const bool done = programtest::waitFor(parlora, log_, [&] {
        saved = meetingsIn(meetingsFolder);
        recorded.reset();
        for (const auto& [id, m] : saved)
            if (id != renamed && id != deleted) recorded = m;
        return saved.size() == 2 && saved.count(renamed) && saved[renamed].value("title", "") == "Umbenannt" &&
               recorded && recorded->value("status", "recording") != "recording";
    }, 60s);
    EXPECT_TRUE(done) << saved.size() << " meetings on the disk\n" << log_;
    EXPECT_FALSE(saved.count(deleted)) << "the delete did not happen";
    ASSERT_TRUE(saved.count(renamed));
    EXPECT_EQ(saved[renamed].value("title", ""), "Umbenannt");
    if (recorded) {
        // Taken as the stop it was at its press: the recording ends there, and nothing starts after it.
        EXPECT_NEAR(recorded->value("duration", 0.0), recordedSeconds, 1.5) << recorded->dump();
    }
    std::cout << "the folder held " << heldAtTheEnd << " operations for " << sinceHold.elapsed() / 1000 << " s\n";

    // Every ping answered, each within 0.2 s and what the reference window took in the same run.
    // The reference is the window of trayer's that answered its pings (a toolkit answers for its
    // top-level windows only).
    pinger.stop();
    std::size_t referenceWindow = 1;
    for (std::size_t i = 2; i < pinged.size(); ++i)
        if (pinger.answered(i).first > pinger.answered(referenceWindow).first) referenceWindow = i;
    const auto [referenceAnswered, referenceSent] = pinger.answered(referenceWindow);
    ASSERT_EQ(referenceAnswered, referenceSent) << "the reference window answers not every ping: the pings show nothing";
    const double referenceLongest = pinger.longestMs(referenceWindow);
    const double bound = 200 + 3 * referenceLongest;
    for (const std::string& phase : pinger.phases()) {
        const double longest = pinger.longestMs(parloraWindow, phase);
        std::cout << phase << ": the window answered within " << longest << " ms, the reference within "
                  << pinger.longestMs(referenceWindow, phase) << " ms\n";
        EXPECT_LE(longest, bound) << phase << ": the window did not answer a ping for " << longest << " ms\n"
                                  << log_;
    }
    const auto [answered, sent] = pinger.answered(parloraWindow);
    EXPECT_EQ(answered, sent);

    programtest::signal(parlora, SIGTERM);
    EXPECT_TRUE(parlora.waitForFinished(60000));
    log_ += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
    EXPECT_EQ(QString::fromStdString(log_).count("MicrophoneRecorder stopped"), 1) << "one recording, not two\n" << log_;
    EXPECT_EQ(QString::fromStdString(log_).indexOf("QML"), -1) << "QML warnings:\n" << log_;
}

// A tone plays into the microphone's feed and the speakers all along, while the data and settings
// folders answer nothing from before a record press to after its stop: the window's button and the hot
// key start a recording each, held from a second before the press to two seconds after the stop, a
// third starts half a second into a stall of three, and a fourth while the folders' FUSE daemon is
// stopped (SIGSTOP) instead of holding them. Once the folders answer, each meeting is as long
// as between its presses, and both its tracks hold the tone for all of that time: the streams opened
// at the press and what they heard waited in memory for the folder.
TEST_F(ParloraHeldFolderTest, ARecordingStartedWhileTheFoldersAnswerNothingKeepsItsSoundFromThePress) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon; // points this process's XDG_RUNTIME_DIR at its folder
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    testsupport::SignalFeeder speakers("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
    // Declared before the folder: at the end the folder goes first, and the program with its files after.
    QProcess parlora;
    std::optional<testsupport::FuseHangingFolder> data(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
    if (!data->available()) SKIP_UNLESS_CI(data->reason());
    programtest::writeSettings(data->source(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                                {"detectMeetingApps", false}});
    const auto meetingsFolder = data->source() / "data" / "Parlora" / "Meetings";

    QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
    env.insert("XDG_DATA_HOME", QString::fromStdString((data->folder() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((data->folder() / "config").string()));
    env.remove("XCOMPOSEFILE");
    parlora.setProcessEnvironment(programtest::onDesktop(env, display_));
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    ASSERT_TRUE(waitForLine(parlora, "Launch: calendar", 60s)) << log_;
    ShownWindow main{0, 0, 0};
    ASSERT_TRUE(testsupport::waitFor([&] {
        main = {0, 0, 0};
        for (const ShownWindow& shown : windowsOf(display_, parlora.processId()))
            if (shown.width > main.width) main = shown;
        return main.width == 1200 && main.height == 760;
    }, 30s)) << main.width << " x " << main.height << "\n" << log_;
    window_ = main.id;
    pause(3s, parlora);
    click(45, 198); // the meetings section, whose list has the record button above it
    pause(1s, parlora);

    // "Aufnahme starten" above the list, "Aufnahme stoppen" in its place; the pointer is there before
    // the press, so that the press is the moment the click is sent.
    const auto windowButton = [&] {
        keys("mousemove --window " + std::to_string(window_) + " 220 129 sleep 0.3");
        keys("click 1");
    };
    const auto hotKey = [&] { keys("key ctrl+shift+r"); };
    struct Road {
        const char* name;
        std::function<void()> press;
        std::chrono::milliseconds heldBefore; // before the start's press
        // From the start's press on; none: until two seconds after the stop.
        std::optional<std::chrono::milliseconds> heldAfter;
        std::chrono::milliseconds recorded; // from the start's press to the stop's
        bool daemonStopped = false; // held by the folder's FUSE daemon stopped, instead of by its hold
    };
    const Road roads[] = {
        {"the window's button, the folders held throughout", windowButton, 1000ms, std::nullopt, 6000ms},
        {"the hot key, the folders held throughout", hotKey, 1000ms, std::nullopt, 6000ms},
        {"the window's button half a second into a stall of three", windowButton, 500ms, 2500ms, 7500ms},
        {"the hot key, the folders' daemon stopped throughout", hotKey, 1000ms, std::nullopt, 6000ms, true},
    };
    std::set<std::string> seen;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const int heldBefore = data->held();
        if (road.daemonStopped) data->freeze();
        else data->hold();
        const auto letGo = [&] {
            if (road.daemonStopped) data->thaw();
            else data->letGo();
        };
        pause(road.heldBefore, parlora);
        road.press();
        const auto started = std::chrono::steady_clock::now();
        if (road.heldAfter) {
            pause(*road.heldAfter, parlora);
            letGo();
        }
        pause(std::chrono::duration_cast<std::chrono::milliseconds>(started + road.recorded
                                                                    - std::chrono::steady_clock::now()),
              parlora);
        road.press();
        const double pressToStop = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!road.heldAfter) {
            pause(2s, parlora);
            if (!road.daemonStopped) {
                EXPECT_GT(data->held(), heldBefore) << "nothing waited for the folders: the test shows nothing";
            }
            letGo();
        }

        // The recording's meeting, once its processing has ended (no speech model here: failed, with its
        // reason and a retry) and its tracks are complete.
        std::optional<nlohmann::json> recorded;
        std::filesystem::path mic, system;
        const bool ended = programtest::waitFor(parlora, log_, [&] {
            recorded.reset();
            for (const auto& [id, m] : meetingsIn(meetingsFolder))
                if (!seen.count(id)) recorded = m;
            if (!recorded) return false;
            const std::string status = recorded->value("status", "");
            if (status != "failed" && status != "completed") return false;
            mic = recorded->value("micAudioPath", "");
            system = recorded->value("systemAudioPath", "");
            return testsupport::isCompleteWav(mic) && testsupport::isCompleteWav(system);
        }, 60s);
        ASSERT_TRUE(ended) << (recorded ? recorded->dump() : "no meeting") << "\n" << log_;
        seen.insert(recorded->value("id", ""));
        EXPECT_NEAR(recorded->value("duration", 0.0), pressToStop, 0.2) << recorded->dump() << "\n" << log_;
        for (const auto& [track, file] : {std::pair{"mic.wav", mic}, std::pair{"system.wav", system}}) {
            SCOPED_TRACE(track);
            const std::vector<float> samples = trackSamples(file);
            EXPECT_NEAR(double(samples.size()) / 16000.0, pressToStop, 0.2) << "not the time from the press to the stop";
            EXPECT_LE(quietSeconds(samples), 0.2) << "the tone played all along is missing from the track\n" << log_;
        }
    }
    programtest::signal(parlora, SIGTERM);
    EXPECT_TRUE(parlora.waitForFinished(60000));
    log_ += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
    EXPECT_EQ(QString::fromStdString(log_).indexOf("QML"), -1) << "QML warnings:\n" << log_;
}

} // namespace

namespace {

// A recording stopped and deleted on a data folder whose every sync takes three seconds (a slow
// share), the quit 0.3 s after the delete, and a start a second after the quit, while the last run
// still ends: the start says at once in its waiting window that it waits for the last run (not
// nothing until that run has ended), then comes up with the deleted recording gone from its list
// and from the disk.
TEST_F(ParloraHeldFolderTest, AStartRightAfterAQuitThatFollowedADeleteOnASlowFolderSaysAtOnceThatItWaits) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    QProcess first, next;
    std::optional<testsupport::FuseHangingFolder> data(std::in_place, testsupport::toolPath("hung_folder"), 3000ms);
    if (!data->available()) SKIP_UNLESS_CI(data->reason());
    const std::string kept = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const auto meetingsFolder = data->source() / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetingsFolder);
    testsupport::writeFile(meetingsFolder / (kept + ".json"), meeting(kept, "Bleibt", std::chrono::system_clock::now() - 24h).dump());
    programtest::writeSettings(temp_.path(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                              {"detectMeetingApps", false}});
    const QProcessEnvironment env = environment(data->folder() / "data");
    first.setProcessEnvironment(env);
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitForLine(first, "Launch: calendar", 60s)) << log_;
    ASSERT_TRUE(programtest::waitFor(first, log_, [&] { return biggestWindow(first).width == 1200; }, 30s)) << log_;
    window_ = biggestWindow(first).id;
    pause(1s, first);
    click(45, 198); // the meetings section
    pause(1s, first);
    click(220, 129); // "Aufnahme starten" above the list
    pause(3s, first);
    click(220, 129); // "Aufnahme stoppen" in its place; the recording is the list's first row, and open
    std::map<std::string, nlohmann::json> recorded;
    ASSERT_TRUE(programtest::waitFor(first, log_, [&] { return (recorded = meetingsIn(meetingsFolder)).size() == 2; }, 30s))
        << "the recording's meeting is not on the disk\n" << log_;
    recorded.erase(kept);
    const std::string deleted = recorded.begin()->first;
    testsupport::xdotool(display_, "mousemove --window " + std::to_string(window_) + " 230 238 sleep 0.5");
    click(334, 238); // the trash of the first row
    pause(800ms, first);
    click(561, 469); // "Löschen" in the question, over the open recording
    ASSERT_TRUE(programtest::waitFor(first, log_, [&] {
        std::error_code error;
        return std::filesystem::exists(meetingsFolder / (deleted + ".deleting"), error);
    }, 30s)) << "the delete did not begin\n" << log_;
    pause(300ms, first);
    programtest::signal(first, SIGTERM);
    pause(1s, first);
    const std::string firstLog = log_;
    log_.clear();

    next.setProcessEnvironment(env);
    next.start(program, {});
    ASSERT_TRUE(next.waitForStarted(5000));
    ASSERT_TRUE(waitForLine(next, "Window: root view", 60s)) << log_;
    EXPECT_TRUE(first.waitForFinished(60000));
    const std::size_t waits = log_.find("Start: waits for the last run to end");
    const std::size_t ended = log_.find("Start: the last run has ended");
    ASSERT_NE(ended, std::string::npos) << "the last run had ended before the start: the test shows nothing\n"
                                        << firstLog << "\n" << log_;
    EXPECT_LT(waits, ended) << "nothing said that the start waits while the last run ended\n" << log_;
    ASSERT_TRUE(programtest::waitFor(next, log_, [&] { return biggestWindow(next).width == 1200; }, 30s)) << log_;

    // The delete is finished behind the window.
    EXPECT_TRUE(programtest::waitFor(next, log_, [&] {
        std::error_code error;
        return !meetingsIn(meetingsFolder).count(deleted) && !std::filesystem::exists(meetingsFolder / (deleted + ".deleting"), error)
               && !std::filesystem::exists(data->source() / "data" / "Parlora" / "Audio" / deleted, error);
    }, 60s)) << "the delete was not finished\n" << log_;
    EXPECT_TRUE(meetingsIn(meetingsFolder).count(kept));
    programtest::signal(next, SIGTERM);
    EXPECT_TRUE(next.waitForFinished(60000));
    log_ += QString::fromUtf8(next.readAllStandardError()).toStdString();
    EXPECT_EQ(QString::fromStdString(firstLog + log_).indexOf("QML"), -1) << "QML warnings:\n" << firstLog << log_;
}

// The last run deleted a meeting and quit while the sync of the meetings' folder that the delete
// asked for hangs in its disk helper (a share that holds syncs): a listing of the folder waits for
// that sync. The next start's main window comes while the sync still hangs, with no waiting window,
// and a recording started meanwhile by the hot key survives the list's arrival: once the sync ends
// the lists hold the meeting kept and the recording, not the deleted meeting, which the start's
// purge finishes on the disk.
TEST_F(ParloraHeldFolderTest, AStartWhileTheLastRunsHelperSyncsTheMeetingsFolderAfterADeleteComesUpAndListsOnceItEnds) {
    if (const std::string why = startDesktop({"Xvfb", "openbox", "xdotool"}); !why.empty()) SKIP_UNLESS_CI(why);
    ASSERT_FALSE(HasFailure());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    QProcess first, next;
    std::optional<testsupport::FuseHangingFolder> data(std::in_place, testsupport::toolPath("hung_folder"), 0ms);
    if (!data->available()) SKIP_UNLESS_CI(data->reason());
    const std::string kept = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const std::string deleted = "6B29FC40-CA47-1067-B31D-00DD010662DA";
    const auto meetingsFolder = data->source() / "data" / "Parlora" / "Meetings";
    const std::filesystem::path shownFolder = data->folder() / "data" / "Parlora" / "Meetings";
    std::filesystem::create_directories(meetingsFolder);
    testsupport::writeFile(meetingsFolder / (kept + ".json"), meeting(kept, "Bleibt", std::chrono::system_clock::now() - 48h).dump());
    testsupport::writeFile(meetingsFolder / (deleted + ".json"),
                           meeting(deleted, "Weg", std::chrono::system_clock::now() - 10min).dump());
    programtest::writeSettings(temp_.path(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                              {"detectMeetingApps", false}});
    const QProcessEnvironment env = environment(data->folder() / "data");
    // The syncs end at last should the start wait for them with nothing on the screen.
    const testsupport::AtLast endAtLast(90s, [&] { data->releaseSyncs(); });

    first.setProcessEnvironment(env);
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitForLine(first, "Launch: calendar", 60s)) << log_;
    ASSERT_TRUE(programtest::waitFor(first, log_, [&] { return biggestWindow(first).width == 1200; }, 30s)) << log_;
    window_ = biggestWindow(first).id;
    pause(1s, first);
    click(45, 198); // the meetings section
    pause(1s, first);
    // From now on the folder's syncs hang, the delete's first among them.
    data->holdSyncs(meetingsFolder);
    testsupport::xdotool(display_, "mousemove --window " + std::to_string(window_) + " 230 238 sleep 0.5");
    click(334, 238); // the trash of the first row, the meeting of ten minutes ago
    pause(800ms, first);
    click(635, 469); // "Löschen" in the question
    pause(500ms, first);
    ASSERT_TRUE(programtest::waitFor(first, log_, [&] { return data->isSyncing(meetingsFolder); }, 30s))
        << "the delete did not sync the folder\n" << log_;
    std::error_code error;
    ASSERT_TRUE(std::filesystem::exists(meetingsFolder / (deleted + ".deleting"), error)) << "not the delete's sync\n" << log_;
    programtest::signal(first, SIGTERM);
    EXPECT_TRUE(first.waitForFinished(60000));
    const std::string firstLog = log_ + QString::fromUtf8(first.readAllStandardError()).toStdString();
    log_.clear();
    ASSERT_TRUE(data->isSyncing(meetingsFolder) && !endAtLast.fired()) << "the sync ended with the last run\n" << firstLog;

    next.setProcessEnvironment(env);
    next.start(program, {});
    ASSERT_TRUE(next.waitForStarted(5000));
    const bool cameUp = programtest::waitFor(next, log_, [&] {
        const ShownWindow main = biggestWindow(next);
        return (main.width == 1200 && main.height == 760) || endAtLast.fired();
    }, 60s);
    ASSERT_TRUE(cameUp && !endAtLast.fired() && data->isSyncing(meetingsFolder))
        << "the main window did not come while the helper's sync hung\n" << firstLog << "\n" << log_;
    EXPECT_EQ(log_.find("Start: waits for the folder"), std::string::npos) << "the waiting window came\n" << log_;
    ASSERT_TRUE(waitForLine(next, "Launch: hot keys", 30s)) << log_;
    window_ = biggestWindow(next).id;
    pause(1s, next);
    click(45, 198); // the meetings section, which says why it lists nothing yet
    pause(1s, next);
    keys("key ctrl+shift+r");
    pause(2s, next);
    const std::string listed = "Meetings: " + shownFolder.string() + " answers: ";
    EXPECT_EQ(log_.find(listed), std::string::npos) << "listed while the sync hung: the test shows nothing\n" << log_;
    ASSERT_TRUE(data->isSyncing(meetingsFolder)) << "the sync ended before the recording: the test shows nothing\n" << log_;

    data->releaseSyncs();
    // Both lists, the main window's and the tray panel's, hold the meeting kept and the recording.
    const std::string both = listed + "2 meetings listed";
    EXPECT_TRUE(programtest::waitFor(next, log_, [&] {
        std::size_t count = 0;
        for (std::size_t at = log_.find(both); at != std::string::npos; at = log_.find(both, at + 1)) ++count;
        return count == 2;
    }, 60s)) << "the lists did not fill in with the kept meeting and the recording\n" << log_;
    pause(2s, next);
    keys("key ctrl+shift+r");
    std::map<std::string, nlohmann::json> onDisk;
    EXPECT_TRUE(programtest::waitFor(next, log_, [&] {
        onDisk = meetingsIn(meetingsFolder);
        return onDisk.size() == 2 && onDisk.count(kept) && !std::filesystem::exists(meetingsFolder / (deleted + ".deleting"), error)
               && std::any_of(onDisk.begin(), onDisk.end(), [&](const auto& each) {
                      return each.first != kept && each.second.value("status", "recording") != "recording";
                  });
    }, 60s)) << onDisk.size() << " meetings on the disk\n" << log_;
    EXPECT_FALSE(onDisk.count(deleted)) << "the deleted meeting came back";
    programtest::signal(next, SIGTERM);
    EXPECT_TRUE(next.waitForFinished(60000));
    log_ += QString::fromUtf8(next.readAllStandardError()).toStdString();
    EXPECT_EQ(QString::fromStdString(firstLog + log_).indexOf("QML"), -1) << "QML warnings:\n" << firstLog << log_;
}

} // namespace
