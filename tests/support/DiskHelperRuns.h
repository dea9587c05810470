#pragma once

#include "platform/foundation/DiskHelper.h"
#include "tests/support/SkipUnlessCI.h"

// For a test whose premise is the program's disk helper (a sync, or a file handed over, that waits in
// the helper while the test holds the folder): where this build's helper cannot be run (a build in a
// folder others may change; the log line before says which), the test says so and skips, or fails
// under CI=true, instead of holding a folder that its own process, or a child it waits for, then syncs.
#define SKIP_UNLESS_THE_DISK_HELPER_RUNS()                                                             \
    do {                                                                                               \
        if (!::platform::diskhelper::syncsRunInTheHelper())                                            \
            SKIP_UNLESS_CI("the disk helper of this build cannot be run here (the log says why), and " \
                           "this test is about what it does");                                         \
    } while (false)
