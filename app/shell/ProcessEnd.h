#pragma once

#include <filesystem>
#include <mutex>

namespace parlora {

// The end of the process, on each road that ends it (the end of main, the exit watchdog's expiry):
// what the next start needs is let go first, then the process ends with _exit. A thread the kernel
// keeps in a sync of a slow disk (a FUSE folder) keeps the process, and everything it has open,
// until that sync ends, which may take minutes: so the instance's lock and socket files are removed,
// and every socket and pipe the process holds (the X connections with their windows and key grabs,
// the sound server's, the log's) is shut down and let go, standard output and error last, so that
// the lines logged at the quit still get out. Regular files stay open: letting go of one on a FUSE
// disk waits for its sync.
// Thread rule: exit() from any thread, also from two at once: the first lets go, the other waits for
// it; setInstanceFiles() before any thread may call exit().
class ProcessEnd {
public:
    // The instance's lock file and its socket's file; either may be empty.
    void setInstanceFiles(std::filesystem::path lockFile, std::filesystem::path socketFile);
    // Lets go (once) and ends the process with `status`.
    [[noreturn]] void exit(int status);
    // What exit() lets go, without the end; once per object.
    void letGo();

private:
    std::once_flag once_;
    std::filesystem::path lockFile_;
    std::filesystem::path socketFile_;
};

} // namespace parlora
