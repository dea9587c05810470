// The real program on an X server whose GL renderer is Mesa's software rasterizer (Xvfb's is): its
// windows must not draw on render threads of their own there, where llvmpipe races between the
// contexts of several threads and the program dies in swrast_dri.so. A person's own render loop or
// backend still decides, and the programs it starts draw as the person's environment has them, with
// the shader cache the program keeps off for itself as the person has it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>

#include "tests/app/ProgramFolders.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/Xvfb.h"

namespace {

using namespace std::chrono_literals;

const QString drawingProgram = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());
const std::filesystem::path serverProgram = testsupport::binaryDir() / "tools/fake_ollama/bin/ollama";

class ParloraDrawingTest : public ::testing::Test {
protected:
    void SetUp() override {
        programtest::makeFolders(temp_.path());
        programtest::writeSettings(temp_.path(),
                                   {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    }

    // What the program said about its drawing (Qt's scene graph lines included) from its start until
    // its launch was done and `also` holds, with `variables` set; empty when it did not come up.
    std::string startAndEnd(const std::map<QString, QString>& variables, const std::function<bool()>& also = [] { return true; }) {
        QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QUICK_BACKEND");
        env.remove("QSG_RENDER_LOOP");
        for (const char* name : shaderCacheVariables) env.remove(name);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x_.display()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((temp_ / "runtime").string()));
        env.insert("QSG_INFO", "1");
        env.insert("FAKE_OLLAMA_RECORD", QString::fromStdString(serverLaunch().string()));
        for (const auto& [name, value] : variables) env.insert(name, value);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(drawingProgram, {});
        if (!program.waitForStarted(5000)) return {};
        std::string log;
        // The main window is made before the launch; its scene graph says how it draws once shown.
        const bool launched = programtest::waitFor(program, log, [&] {
            return log.find("Launch: calendar") != std::string::npos &&
                   (log.find("render loop") != std::string::npos || log.find("Loading backend") != std::string::npos) &&
                   also();
        }, 60s);
        programtest::signal(program, SIGTERM);
        program.waitForFinished(15000);
        log += QString::fromUtf8(program.readAllStandardError()).toStdString();
        return launched ? log : std::string();
    }

    // The program's own copy of the language-model server, which its launch starts: it writes down
    // the environment it was started with (serverLaunch()).
    void installServer() {
        const auto own = temp_ / "data" / "Parlora" / "bin" / "ollama";
        std::filesystem::create_directories(own.parent_path());
        std::filesystem::copy_file(serverProgram, own);
        std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    }
    std::filesystem::path serverLaunch() const { return temp_ / "server-launch.json"; }
    // The environment the server was started with; none before it was.
    std::optional<nlohmann::json> serverEnvironment() const {
        std::error_code error;
        if (!std::filesystem::exists(serverLaunch(), error)) return std::nullopt;
        return nlohmann::json::parse(testsupport::readFile(serverLaunch())).value("environment", nlohmann::json::object());
    }

    // Where Mesa keeps its shader cache for the program (XDG_CACHE_HOME of homeEnvironment): made
    // only by a process whose cache is on.
    std::filesystem::path shaderCache() const { return temp_ / "cache" / "mesa_shader_cache"; }

    static constexpr const char* shaderCacheVariables[] = {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR",
                                                           "MESA_GLSL_CACHE_DISABLE", "MESA_GLSL_CACHE_DIR"};
    testsupport::TempDir temp_;
    testsupport::Xvfb x_;
};

TEST_F(ParloraDrawingTest, OnASoftwareRasterizerTheWindowsDrawOnTheSoftwareBackend) {
    if (!x_.available()) SKIP_UNLESS_CI(x_.reason());
    const std::string log = startAndEnd({});
    ASSERT_FALSE(log.empty()) << "the program did not come up";
    if (log.find("no GL renderer could be read") != std::string::npos)
        SKIP_UNLESS_CI("no OpenGL on the X server " << x_.display() << " (Mesa's GLX is missing): " << log);
    EXPECT_NE(log.find("Drawing: software GL renderer llvmpipe"), std::string::npos) << log;
    EXPECT_NE(log.find("Loading backend software"), std::string::npos) << log;
    EXPECT_EQ(log.find("threaded render loop"), std::string::npos) << log;
}

TEST_F(ParloraDrawingTest, APersonsOwnRenderLoopDecides) {
    if (!x_.available()) SKIP_UNLESS_CI(x_.reason());
    const std::string log = startAndEnd({{"QSG_RENDER_LOOP", "threaded"}});
    ASSERT_FALSE(log.empty()) << "the program did not come up";
    EXPECT_NE(log.find("threaded render loop"), std::string::npos) << log;
    EXPECT_EQ(log.find("Loading backend software"), std::string::npos) << log;
}

// The drawing chosen here is this program's own: a program it starts (here its language-model
// server; as well the file manager, the mail client, a conference link's program) gets the
// person's environment, and a Qt Quick program among them chooses its drawing for itself. So is the
// shader cache kept off: the program makes none (also where its windows draw with GL), while a
// program it starts has its cache as the person has it.
TEST_F(ParloraDrawingTest, AProgramItStartsSeesThePersonsEnvironment) {
    if (!x_.available()) SKIP_UNLESS_CI(x_.reason());
    struct Case {
        const char* what;
        std::map<QString, QString> variables; // the person's own
        bool softwareHere;                    // whether this program draws on the software backend
    };
    const Case cases[] = {
        {"nothing set", {}, true},
        {"a render loop of the person's", {{"QSG_RENDER_LOOP", "threaded"}}, false},
        {"a backend of the person's", {{"QT_QUICK_BACKEND", "software"}}, true},
        {"a shader cache the person switched on", {{"MESA_SHADER_CACHE_DISABLE", "false"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(temp_ / "data" / "Parlora" / "bin");
        std::filesystem::remove(serverLaunch());
        std::filesystem::remove_all(shaderCache());
        installServer();
        const std::string log = startAndEnd(c.variables, [this] { return serverEnvironment().has_value(); });
        ASSERT_FALSE(log.empty()) << "the program did not come up or did not start its server";
        if (log.find("no GL renderer could be read") != std::string::npos)
            SKIP_UNLESS_CI("no OpenGL on the X server " << x_.display() << " (Mesa's GLX is missing): " << log);
        EXPECT_EQ(log.find("Loading backend software") != std::string::npos, c.softwareHere) << log;

        const nlohmann::json seen = *serverEnvironment();
        for (const char* name : {"QT_QUICK_BACKEND", "QSG_RENDER_LOOP", "MESA_SHADER_CACHE_DISABLE"}) {
            const auto own = c.variables.find(QString::fromLatin1(name));
            if (own == c.variables.end())
                EXPECT_FALSE(seen.contains(name)) << name << "=" << seen.value(name, "") << " reached the server";
            else
                EXPECT_EQ(seen.value(name, ""), own->second.toStdString()) << name;
        }
        // Mesa makes its cache as it sets up the display, where the cache is on: where the person
        // switched it on, so the program's own switch is seen to hold where it has none.
        std::error_code error;
        if (c.variables.contains("MESA_SHADER_CACHE_DISABLE"))
            EXPECT_TRUE(std::filesystem::exists(shaderCache(), error)) << "no shader cache where the person has it on";
        else
            EXPECT_FALSE(std::filesystem::exists(shaderCache(), error)) << "the program made a shader cache";
    }
}

} // namespace
