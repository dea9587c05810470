#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder (or under `parent`), removed with everything in
// it on destruction.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A folder held in memory (a tmpfs, /dev/shm) where the machine has one, else the system's temporary
// folder. For the disks a test makes itself (a folder whose syncs take as long as the test says, a disk
// whose power it cuts): their speed is then the test's own, not that of the machine's disk, whose syncs
// take a good part of a second on a busy or slow machine.
std::filesystem::path memoryTemporaryFolder();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

} // namespace testsupport
