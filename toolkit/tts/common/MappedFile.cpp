/*
 * Maps a file through POSIX calls and hands it out behind a shared pointer whose last owner unmaps
 * it. A span from bytes() does not keep the mapping alive, so hold the pointer for as long as the
 * span is used.
 */
#include "toolkit/tts/common/MappedFile.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonexa {

namespace {
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}
} // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open file", path, errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        fail("cannot read file", path, error);
    }
    // Opening a directory read-only succeeds on POSIX systems, so it is refused here with a clear
    // error.
    if (S_ISDIR(status.st_mode)) {
        ::close(fd);
        fail("cannot read file", path, EISDIR);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    const std::uint8_t* data = nullptr;
    // mmap rejects a length of zero. An empty file therefore keeps a null pointer, which tells the
    // destructor there is nothing to unmap.
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            fail("cannot map file", path, error);
        }
        data = static_cast<const std::uint8_t*>(mapped);
    }
    ::close(fd); // the mapping stays valid without the descriptor
    return std::shared_ptr<const MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

} // namespace sonexa
