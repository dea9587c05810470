#pragma once
// A private home for one run of the real program: its HOME and XDG folders under a test's own
// folder, the settings it starts with, and the meetings it saved there.
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace programtest {

inline void makeFolders(const std::filesystem::path& root) {
    for (const char* folder : {"home", "config", "data", "cache", "runtime"})
        std::filesystem::create_directories(root / folder);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
}

inline void writeSettings(const std::filesystem::path& root, const nlohmann::json& settings) {
    std::filesystem::create_directories(root / "config" / "Parlora");
    testsupport::writeFile(root / "config" / "Parlora" / "defaults.json", settings.dump());
}

// The meetings on disk, as their files hold them; a file being written is passed over.
inline std::vector<nlohmann::json> meetings(const std::filesystem::path& root) {
    std::vector<nlohmann::json> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / "data" / "Parlora" / "Meetings", error)) {
        if (entry.path().extension() != ".json") continue;
        try {
            found.push_back(nlohmann::json::parse(testsupport::readFile(entry.path())));
        } catch (...) {
        }
    }
    return found;
}

// Sends the signal to the program while it runs. A program that has ended has no process id: a
// plain kill(0, …) would signal the test's own process group, ctest with it.
inline bool signal(const QProcess& program, int number) {
    const qint64 pid = program.processId();
    return pid > 0 && ::kill(static_cast<pid_t>(pid), number) == 0;
}

// An address on this machine where nothing listens: a connection to it is refused at once.
inline const QString refusingAddress = QStringLiteral("http://127.0.0.1:1");

// This process's environment with HOME and the XDG configuration, data and cache folders in `root`,
// and a local language-model server address of the run's own ("PARLORA_OLLAMA_ADDRESS"): a server
// that already answers on the usual port of this machine is neither used nor stopped by the program.
// Nothing the program fetches leaves this machine: the model hub (speech and speaker models) and the
// download of the server program refuse at once unless a test sets a server of its own, and no token
// of the person running the tests goes along (a remote language model is only ever a test's setting).
// A proxy of the machine running the tests stays out of the way to the servers on 127.0.0.1.
inline QProcessEnvironment homeEnvironment(const std::filesystem::path& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto at = [&root](const char* name) { return QString::fromStdString((root / name).string()); };
    env.insert("HOME", at("home"));
    env.insert("XDG_CONFIG_HOME", at("config"));
    env.insert("XDG_DATA_HOME", at("data"));
    env.insert("XDG_CACHE_HOME", at("cache"));
    // The ZIP exports' folders too, which the program's start sweeps for leftovers: never the
    // downloads or temporary folder of whoever runs the tests.
    env.insert("XDG_DOWNLOAD_DIR", at("home/Downloads"));
    std::error_code ignored;
    std::filesystem::create_directories(root / "tmp", ignored);
    env.insert("TMPDIR", at("tmp"));
    env.insert("PARLORA_OLLAMA_ADDRESS", "127.0.0.1:" + QString::number(testsupport::freeLoopbackPort()));
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        env.remove(name);
    env.insert("REGISTRY_URL", refusingAddress);
    env.insert("PARLORA_OLLAMA_DOWNLOAD_URL", refusingAddress + "/ollama-linux.tgz");
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const QString others = env.value(name);
        env.insert(name, QStringLiteral("127.0.0.1,localhost") + (others.isEmpty() ? QString() : "," + others));
    }
    return env;
}

// `env` with the program's windows on the X display `display` and its sound on the test's own sound
// server, where this process's XDG_RUNTIME_DIR points (see testsupport::PulseAudioDaemon).
inline QProcessEnvironment onDesktop(QProcessEnvironment env, const std::string& display) {
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    return env;
}

// Polls `done` while reading the program's standard error into `log` (a full pipe would stall the
// program); false when `timeout` passes first or the program ends.
template <typename Done>
bool waitFor(QProcess& program, std::string& log, Done done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout.count()) {
        program.waitForReadyRead(50);
        log += QString::fromUtf8(program.readAllStandardError()).toStdString();
        if (done()) return true;
        if (program.state() == QProcess::NotRunning) return false;
    }
    return false;
}

} // namespace programtest
