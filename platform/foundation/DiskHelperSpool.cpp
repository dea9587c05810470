#include "platform/foundation/DiskHelperSpool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/WholeIO.h"

namespace platform::diskhelper {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t entryMagic = 0x5053504c; // "PSPL"
// An entry of another version is left for a program that reads it.
constexpr std::uint32_t entryVersion = 1;
constexpr const char* entrySuffix = ".entry";

struct Header {
    std::uint32_t magic = entryMagic;
    std::uint32_t version = entryVersion;
    std::uint32_t mode = 0600;
    std::uint32_t pathBytes = 0;
    std::uint32_t keyBytes = 0;
    std::uint32_t groupBytes = 0;
    std::uint64_t dataBytes = 0;
};

// The sequence of an entry's name ("00000000000000000042.entry"); nothing for any other name.
std::optional<std::uint64_t> sequenceOf(const std::string& name)
{
    if (name.size() != 20 + std::strlen(entrySuffix) || !name.ends_with(entrySuffix))
        return std::nullopt;
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < 20; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        sequence = sequence * 10 + std::uint64_t(name[i] - '0');
    }
    return sequence;
}

[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Entries of one process follow each other: the sequence is the spool's last one and one.
std::mutex spooling;

} // namespace

fs::path spoolFolder(const fs::path& savingLock)
{
    return savingLock.parent_path() / "parlora-spool";
}

fs::path spoolFile(const fs::path& folder, const fs::path& target, std::string_view bytes, mode_t mode,
                   std::string_view key, std::string_view group)
{
    const std::string path = target.string();
    if (path.empty() || path.size() > maxSpooledPathBytes || key.size() > maxSpooledPathBytes
        || group.size() > maxSpooledPathBytes || bytes.size() > maxSpooledFileBytes)
        throwErrno(EFBIG, "cannot keep " + path.substr(0, 200) + " in the spool: longer than its bounds");
    std::lock_guard lock(spooling);
    std::error_code error;
    platform::createPrivateFolders(folder, error);
    if (error)
        throw std::system_error(error, "cannot make the spool " + folder.string());
    std::uint64_t last = 0;
    for (const auto& each : fs::directory_iterator(folder, error))
        if (const auto sequence = sequenceOf(each.path().filename().string()))
            last = std::max(last, *sequence);
    if (error)
        throw std::system_error(error, "cannot list the spool " + folder.string());
    char name[32];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(last + 1));
    const fs::path entry = folder / (std::string(name) + entrySuffix);
    std::string part = (folder / (std::string(".") + name + ".part-XXXXXX")).string();
    const int fd = ::mkostemp(part.data(), O_CLOEXEC);
    if (fd < 0)
        throwErrno(errno, "cannot write into the spool " + folder.string());
    Header header;
    header.mode = std::uint32_t(mode & 07777);
    header.pathBytes = std::uint32_t(path.size());
    header.keyBytes = std::uint32_t(key.size());
    header.groupBytes = std::uint32_t(group.size());
    header.dataBytes = bytes.size();
    const bool written = writeWhole(fd, &header, sizeof header) && writeWhole(fd, path.data(), path.size())
                         && writeWhole(fd, key.data(), key.size())
                         && writeWhole(fd, group.data(), group.size()) && writeWhole(fd, bytes.data(), bytes.size());
    const int failed = written ? 0 : (errno ? errno : ENOSPC);
    if (::close(fd) != 0 || !written || ::rename(part.c_str(), entry.c_str()) != 0) {
        const int why = failed ? failed : errno;
        ::unlink(part.c_str());
        throwErrno(why, "cannot write into the spool " + folder.string());
    }
    return entry;
}

std::optional<SpooledFile> readSpooled(const fs::path& entry, std::string* why)
{
    const auto failed = [why](const std::string& reason) -> std::optional<SpooledFile> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const auto sequence = sequenceOf(entry.filename().string());
    if (!sequence)
        return failed("not an entry of the spool");
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return failed(std::strerror(errno));
    struct stat info {};
    Header header;
    SpooledFile file;
    std::string path;
    const bool read = [&] {
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !readWhole(fd, &header, sizeof header))
            return false;
        if (header.magic != entryMagic || header.version != entryVersion || header.pathBytes == 0
            || header.pathBytes > maxSpooledPathBytes || header.keyBytes > maxSpooledPathBytes
            || header.groupBytes > maxSpooledPathBytes || header.dataBytes > maxSpooledFileBytes
            || std::uint64_t(info.st_size)
                   != sizeof header + header.pathBytes + header.keyBytes + header.groupBytes + header.dataBytes)
            return false;
        path.resize(header.pathBytes);
        file.key.resize(header.keyBytes);
        file.group.resize(header.groupBytes);
        file.bytes.resize(header.dataBytes);
        return readWhole(fd, path.data(), path.size()) && readWhole(fd, file.key.data(), file.key.size())
               && readWhole(fd, file.group.data(), file.group.size())
               && readWhole(fd, file.bytes.data(), file.bytes.size());
    }();
    ::close(fd);
    if (!read)
        return failed("not a whole entry of this version");
    file.entry = entry;
    file.sequence = *sequence;
    file.target = path;
    file.mode = mode_t(header.mode & 07777);
    return file;
}

bool heldByAHelper(const fs::path& entry)
{
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Shared and let go at once: a helper's exclusive lock is all this looks for.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::vector<SpooledFile> readSpool(const fs::path& folder, std::vector<std::string>* unreadable)
{
    std::vector<SpooledFile> files;
    std::error_code error;
    for (const auto& each : fs::directory_iterator(folder, error)) {
        if (!sequenceOf(each.path().filename().string()))
            continue;
        std::string why;
        if (auto file = readSpooled(each.path(), &why))
            files.push_back(std::move(*file));
        else if (unreadable)
            unreadable->push_back(each.path().filename().string() + ": " + why);
    }
    std::sort(files.begin(), files.end(), [](const SpooledFile& a, const SpooledFile& b) { return a.sequence < b.sequence; });
    return files;
}

} // namespace platform::diskhelper
