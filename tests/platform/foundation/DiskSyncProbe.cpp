// disk_sync_probe <file>: writes the file and syncs it twice as the program does, then says on standard
// output whether the sync ran in the disk helper ("helper" or "thread") and its result; exits 0 when
// the file is synced. The disk helper's tests run copies of it from places of their choosing.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/DiskSync.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "synced", 6) != 6)
        return 3;
    // Twice: what the first sync finds out about the helper holds for the second.
    const int first = platform::syncToDisk(fd);
    const int result = first != 0 ? first : platform::syncToDisk(fd);
    std::printf("%s %d\n", platform::diskhelper::syncsRunInTheHelper() ? "helper" : "thread", result);
    ::close(fd);
    return result == 0 ? 0 : 1;
}
