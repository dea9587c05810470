// The real program, started as a process with its own home and XDG folders on the offscreen platform.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <signal.h>

#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

const QString program = QStringLiteral(PARLORA_BINARY_DIR "/app/parlora");

class ParloraProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"home", "config", "data", "cache", "runtime"})
            std::filesystem::create_directories(temp_ / folder);
        std::filesystem::permissions(temp_ / "runtime", std::filesystem::perms::owner_all);
    }

    QProcessEnvironment environment(bool withDisplay = true) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto at = [this](const char* name) { return QString::fromStdString((temp_ / name).string()); };
        env.insert("HOME", at("home"));
        env.insert("XDG_CONFIG_HOME", at("config"));
        env.insert("XDG_DATA_HOME", at("data"));
        env.insert("XDG_CACHE_HOME", at("cache"));
        env.insert("XDG_RUNTIME_DIR", at("runtime"));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (withDisplay) env.insert("QT_QPA_PLATFORM", "offscreen");
        else env.remove("QT_QPA_PLATFORM");
        return env;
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
    ASSERT_TRUE(waitForLine(first, log, "Launch: sweeper", 20s)) << log.toStdString();

    // The launch steps in their order.
    const QStringList steps{"Launch: installer", "Launch: server start", "Launch: memory watcher", "Launch: sweeper"};
    qsizetype previous = -1;
    for (const QString& step : steps) {
        const qsizetype at = log.indexOf(step);
        EXPECT_GT(at, previous) << step.toStdString() << " out of order in:\n" << log.toStdString();
        previous = at;
    }

    // A second start hands over to the first and ends; the first goes on.
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains("already running"));
    EXPECT_EQ(first.state(), QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(5000));
    const qint64 took = clock.elapsed();
    log += QString::fromUtf8(first.readAllStandardError());
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(first.exitCode(), 0) << log.toStdString();
    // The watchdog ends the process 1.5 s after the quit at the latest; a margin for a loaded machine.
    EXPECT_LT(took, 3000) << log.toStdString();
    EXPECT_TRUE(log.contains("Shut-down")) << log.toStdString();
    EXPECT_FALSE(log.contains("QML")) << "QML warnings:\n" << log.toStdString();

    // The lock went with the process: a new start runs instead of handing over.
    QProcess third;
    third.setProcessEnvironment(environment());
    third.start(program, {});
    ASSERT_TRUE(third.waitForStarted(5000));
    QString thirdLog;
    EXPECT_TRUE(waitForLine(third, thirdLog, "Launch: installer", 20s)) << thirdLog.toStdString();
    ::kill(static_cast<pid_t>(third.processId()), SIGINT);
    ASSERT_TRUE(third.waitForFinished(5000));
    EXPECT_EQ(third.exitCode(), 0);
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

} // namespace
