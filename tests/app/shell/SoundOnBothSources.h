#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "testing/PulseAudioDaemon.h"
#include "tests/app/services/recording/RecordingTestSupport.h"

namespace shelltest {

// A tone on both sources the program's recorders hear, the microphone's and the speakers', for as
// long as what is returned is kept; empty where one of them never began to play. The test's own
// sound server must be up.
inline std::vector<std::unique_ptr<testsupport::SignalFeeder>> soundOnBothSources() {
    std::vector<std::unique_ptr<testsupport::SignalFeeder>> played;
    for (const char* sink : {"micfeed", "speakers"}) {
        played.push_back(std::make_unique<testsupport::SignalFeeder>(sink, [](long n) { return 0.3f * float(std::sin(double(n) * 0.17)); }));
        if (!recordingtest::waitUntilPlaying(*played.back())) return {};
    }
    return played;
}

} // namespace shelltest
