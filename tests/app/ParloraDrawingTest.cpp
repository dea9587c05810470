// The real program on an X server whose GL renderer is Mesa's software rasterizer (Xvfb's is): its
// windows must not draw on render threads of their own there, where llvmpipe races between the
// contexts of several threads and the program dies in swrast_dri.so. A person's own render loop or
// backend still decides.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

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

class ParloraDrawingTest : public ::testing::Test {
protected:
    void SetUp() override {
        programtest::makeFolders(temp_.path());
        programtest::writeSettings(temp_.path(),
                                   {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    }

    // What the program said about its drawing (Qt's scene graph lines included) from its start until
    // its launch was done, with `variables` set; empty when it did not come up.
    std::string startAndEnd(const std::map<QString, QString>& variables) {
        QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QUICK_BACKEND");
        env.remove("QSG_RENDER_LOOP");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x_.display()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((temp_ / "runtime").string()));
        env.insert("QSG_INFO", "1");
        for (const auto& [name, value] : variables) env.insert(name, value);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(drawingProgram, {});
        if (!program.waitForStarted(5000)) return {};
        std::string log;
        // The main window is made before the launch; its scene graph says how it draws once shown.
        const bool launched = programtest::waitFor(program, log, [&] {
            return log.find("Launch: calendar") != std::string::npos &&
                   (log.find("render loop") != std::string::npos || log.find("Loading backend") != std::string::npos);
        }, 60s);
        programtest::signal(program, SIGTERM);
        program.waitForFinished(15000);
        log += QString::fromUtf8(program.readAllStandardError()).toStdString();
        return launched ? log : std::string();
    }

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

} // namespace
