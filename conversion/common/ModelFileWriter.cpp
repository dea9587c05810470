/*
 * Writes files so that a failed write surfaces once, as an OutputError at the end. saveModule()
 * and writeFile() each put an ostream over a DescriptorBuffer, which remembers the first errno,
 * drops what follows and throws from finish(); only the return of finish() means that the file is
 * complete. tensorBytes() adds up a module's tensor sizes, and requireFreeSpace() compares a byte
 * count with the space on the disk.
 */
#include "conversion/common/ModelFileWriter.h"

#include "conversion/common/OutputError.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <streambuf>
#include <vector>

namespace convertwhisper {
namespace {

namespace fs = std::filesystem;

// Zero would read as success, so it becomes EIO.
std::error_code failureOf(int number) { return writeFailure(std::error_code(number ? number : EIO, std::generic_category())); }

std::string describe(const std::error_code& code) {
    return code == std::errc::no_space_on_device ? "no space left on the disk" : code.message();
}

// A file written through a buffer that never reports a failure to whoever writes into it.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(const fs::path& file) : file_(file), buffer_(1 << 16) {
        descriptor_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor_ < 0) {
            const auto code = failureOf(errno);
            throw OutputError("cannot create " + file.string() + " (" + describe(code) + ")", code);
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    ~DescriptorBuffer() override {
        // Reached with an open descriptor only when finish() did not run, for example after
        // module.save() threw.
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

    // Writes what is buffered, syncs and closes; throws the first failure of the whole file.
    void finish() {
        drain();
        // write() may leave the bytes in the kernel's cache; fsync() brings out disk errors that
        // appear only when they are stored.
        if (!failure_ && ::fsync(descriptor_) != 0) failure_ = errno;
        // Closed even after a failure, but a later errno never replaces the first one.
        if (::close(descriptor_) != 0 && !failure_) failure_ = errno;
        // Cleared before the throw below, or the destructor would close the same number again, by
        // then perhaps another file's.
        descriptor_ = -1;
        if (failure_) {
            const auto code = failureOf(failure_);
            throw OutputError("cannot write " + file_.string() + " (" + describe(code) + ")", code);
        }
    }

protected:
    int_type overflow(int_type c) override {
        // drain() empties the buffer even after a failure, so there is room for c. The result is
        // never eof, which keeps the stream from going bad.
        drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        drain();
        return 0;
    }

private:
    void drain() {
        const char* at = pbase();
        const char* end = pptr();
        // A write may be short: with 65536 bytes pending and 40000 written, the next turn sends
        // the remaining 25536.
        while (!failure_ && at < end) {
            const ssize_t written = ::write(descriptor_, at, static_cast<std::size_t>(end - at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // A write of zero bytes sets no errno and would repeat forever, so it counts as a
                // full disk.
                failure_ = written < 0 ? errno : ENOSPC;
                break;
            }
            at += written;
        }
        // After a failure the rest is dropped: the file is removed anyway.
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    fs::path file_;
    std::vector<char> buffer_;
    int descriptor_ = -1;
    int failure_ = 0;
};

} // namespace

// Full disk, full quota, or a file past the process's size limit: for the one converting, the same.
std::error_code writeFailure(std::error_code code) {
    // Only in these two categories is the value an errno number; elsewhere the same number can
    // mean something else.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        const int number = code.value();
        if (number == ENOSPC || number == EDQUOT || number == EFBIG) return std::make_error_code(std::errc::no_space_on_device);
    }
    return code;
}

void saveModule(const torch::jit::Module& module, const fs::path& file) {
    DescriptorBuffer buffer(file);
    {
        std::ostream stream(&buffer);
        try {
            module.save(stream);
        } catch (const c10::Error& error) {
            // The buffer's destructor closes the descriptor on this way out, but the incomplete
            // file stays on disk.
            throw OutputError("cannot write " + file.string() + " (" + error.what_without_backtrace() + ")",
                              std::make_error_code(std::errc::io_error));
        }
    }
    buffer.finish();
}

void writeFile(const fs::path& file, std::string_view bytes) {
    DescriptorBuffer buffer(file);
    {
        std::ostream stream(&buffer);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    buffer.finish();
}

void requireFreeSpace(const fs::path& folder, std::uintmax_t bytes, const std::string& what) {
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0) return; // asked again by every write, which fails on its own
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    const std::uintmax_t available = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
    if (available >= bytes) return;
    constexpr std::uintmax_t megabyte = 1 << 20;
    // The need is rounded up and the free space down: 1500000 bytes needed with 1400000 free reads
    // as 2 MB against 1 MB, not as equal amounts.
    throw OutputError(what + " needs " + std::to_string((bytes + megabyte - 1) / megabyte) + " MB, " + folder.string() +
                          " has " + std::to_string(available / megabyte) + " MB free",
                      std::make_error_code(std::errc::no_space_on_device));
}

std::uintmax_t tensorBytes(const torch::jit::Module& module) {
    std::uintmax_t bytes = 0;
    // Covers submodules as well; a tensor held by two attributes counts twice.
    for (const auto& attribute : module.named_attributes(/*recurse=*/true))
        if (attribute.value.isTensor()) bytes += attribute.value.toTensor().nbytes();
    return bytes;
}

} // namespace convertwhisper
