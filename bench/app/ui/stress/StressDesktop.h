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

// What the program of a stress run lives in: an X server of its own under openbox, a private
// PulseAudio daemon with a low voice on the microphone and a high one on the speakers (the speaker
// models tell them apart), and a home under `root` with the generated speech and speaker models
// where the program keeps the ones it fetched, so every recording is transcribed live and afterwards
// and its speakers are named.
class StressDesktop {
public:
    explicit StressDesktop(const std::filesystem::path& root);
    ~StressDesktop();

    // Empty when everything runs; else why not.
    const std::string& problem() const { return problem_; }
    const std::string& display() const { return x_.display(); }
    // The program's environment: the home's folders, the display, the sound server.
    QProcessEnvironment environment() const;

private:
    std::filesystem::path root_;
    testsupport::Xvfb x_;
    std::unique_ptr<testsupport::ChildProcess> windowManager_;
    testsupport::PulseAudioDaemon daemon_; // points this process's XDG_RUNTIME_DIR at its folder
    std::optional<testsupport::SignalFeeder> microphone_, speakers_;
    std::string problem_;
};

} // namespace parlora::stress
