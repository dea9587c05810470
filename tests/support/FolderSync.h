#pragma once

#include <filesystem>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

// A sync of the folder `folder` on a thread of its own, as the program's disk helper syncs a folder
// after a delete in it: on a folder whose syncs are held it waits in the kernel until they are let
// go. Joined at the end of its scope, so the syncs are let go before.
class FolderSync {
public:
    explicit FolderSync(std::filesystem::path folder)
        : thread_([folder = std::move(folder)] {
              const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              if (fd < 0) return;
              ::fsync(fd);
              ::close(fd);
          }) {}
    FolderSync(const FolderSync&) = delete;
    FolderSync& operator=(const FolderSync&) = delete;
    ~FolderSync() { thread_.join(); }

private:
    std::thread thread_;
};

} // namespace testsupport
