#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QProcessEnvironment>

#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/Xvfb.h"

namespace parlora::stress {

class StressModels;

// The desktop a person's program runs on in a stress run: a 1920x1080 X server of its own under
// openbox with a tray host (trayer, along the bottom edge) for the program's tray icon, a private
// PulseAudio daemon with a low voice on the microphone and a high one on the speakers (the speaker
// models tell them apart), and a home under `root` holding the models of the published shapes where
// the program keeps the ones it fetched, so every recording is transcribed live and afterwards and
// its speakers are named.
// Thread rule: one thread.
class StressDesktop {
public:
    StressDesktop(const std::filesystem::path& root, const StressModels& models);
    ~StressDesktop();

    // Empty when everything runs; else why not.
    const std::string& problem() const { return problem_; }
    const std::string& display() const { return x_.display(); }
    // The program's environment: the home's folders, the display, the sound server.
    QProcessEnvironment environment() const;

private:
    std::filesystem::path root_;
    testsupport::Xvfb x_{"1920x1080x24"};
    std::unique_ptr<testsupport::ChildProcess> windowManager_;
    std::unique_ptr<testsupport::ChildProcess> trayHost_;
    testsupport::PulseAudioDaemon daemon_; // points this process's XDG_RUNTIME_DIR at its folder
    std::optional<testsupport::SignalFeeder> microphone_, speakers_;
    std::string problem_;
};

} // namespace parlora::stress
