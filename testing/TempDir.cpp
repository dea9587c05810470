/*
 * Makes uniquely named folders that are deleted with their TempDir object, finds a memory-backed
 * place for such folders, and reads or writes whole files as raw bytes, throwing when that fails.
 */
#include "testing/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "parlora-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so `pattern` holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder in " + parent.string());
    path_ = pattern;
}

std::filesystem::path memoryTemporaryFolder() {
    const char* const shared = "/dev/shm";
    struct statfs about {};
    // /dev/shm may be missing or an ordinary disk folder, so the file system type is checked as
    // well as access.
    if (::statfs(shared, &about) == 0 && about.f_type == TMPFS_MAGIC && ::access(shared, W_OK | X_OK) == 0)
        return shared;
    return std::filesystem::temp_directory_path();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    // An empty file sets failbit on `out`, yet str() still returns an empty string.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace testsupport
