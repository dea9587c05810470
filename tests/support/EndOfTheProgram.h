#pragma once

#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/foundation/DiskHelper.h"

namespace testsupport {

// What the program's end (ProcessEnd) does to the syncs under way, for a test process that stands in
// for the program without its shell: the disk helper's connection hears of the end, then every socket
// of the process is shut down, the answers the syncs wait for among them.
inline void endAsTheProgramDoes()
{
    platform::diskhelper::programEnds();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        const int each = std::stoi(entry.path().filename());
        if (::fstat(each, &info) == 0 && S_ISSOCK(info.st_mode)) ::shutdown(each, SHUT_RDWR);
    }
}

} // namespace testsupport
