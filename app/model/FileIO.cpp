#include "app/model/FileIO.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlora {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string* error)
{
    const auto failed = [error](const char* reason) -> std::optional<std::string> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0)
        return failed(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return failed("not a regular file");
    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == content.size())
            content.resize(content.size() + 4096); // the file may have grown since fstat
        const ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(std::strerror(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode)
{
    // The temporary name starts with a dot and ends without ".json", so folder listings that
    // pick up documents by extension never see a half-written file.
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".tmpXXXXXX")).string();
    FileDescriptor file(::mkstemp(pattern.data()));
    if (file.get() < 0)
        throwErrno("cannot create a temporary file beside " + path.string());
    const std::string temporary = pattern;
    try {
        if (::fchmod(file.get(), mode) != 0)
            throwErrno("cannot set the mode of " + temporary);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("cannot write " + temporary);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(file.get()) != 0)
            throwErrno("cannot flush " + temporary);
        if (::close(file.release()) != 0)
            throwErrno("cannot close " + temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throwErrno("cannot move the new file to " + path.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace parlora
