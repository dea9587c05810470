#include "conversion/common/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace convertwhisper {

bool lockFileHeld(const std::filesystem::path& lockFile) {
    const int descriptor = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    // No file: nobody holds it. A file we cannot open is taken as held, the careful answer.
    if (descriptor < 0) return errno != ENOENT;
    const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor); // closing lets go of the probe's own lock
    return held;
}

} // namespace convertwhisper
