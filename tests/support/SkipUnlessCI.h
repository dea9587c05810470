#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace testsupport {

// True where CI=true: there scripts/setup has installed every tool and daemon the tests use, so a
// missing one is a fault of the machine's setup, not a reason to skip.
inline bool runningOnCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

} // namespace testsupport

// For what the machine itself may lack (an X server, a sound server, python3 with numpy, a kernel
// facility): skips the test with the reason, or fails it with the reason under CI=true. Our own fake
// servers never come here: one that cannot start fails the test everywhere.
//     if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
// The do/while keeps an `else` after the `if` above bound to that `if`.
#define SKIP_UNLESS_CI(...)                                                                  \
    do {                                                                                     \
        if (::testsupport::runningOnCI()) {                                                  \
            FAIL() << "missing on CI (CI=true), where scripts/setup installs it: "           \
                   << __VA_ARGS__;                                                           \
        } else {                                                                             \
            GTEST_SKIP() << __VA_ARGS__;                                                     \
        }                                                                                    \
    } while (false)
