#include "platform/foundation/DiskHelperSpool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <system_error>
#include <time.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/RuntimeFolder.h"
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
        // A name past 2^64 would wrap around to an early place in the order.
        if (__builtin_mul_overflow(sequence, 10u, &sequence) || __builtin_add_overflow(sequence, unsigned(name[i] - '0'), &sequence))
            return std::nullopt;
    }
    return sequence;
}

[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Whether `name` looks like an entry's name, whatever its sequence: one that passes 2^64 is set aside.
bool namedAsEntry(const std::string& name)
{
    return name.size() == 20 + std::strlen(entrySuffix) && name.ends_with(entrySuffix)
           && name.find_first_not_of("0123456789") == 20;
}

// The nanoseconds since the machine booted, the suspended time included: one clock for every process
// of the boot, which never goes back. An entry's sequence is at least this, so that a spool made anew
// (the runtime folder wiped while a helper of an earlier run lives on) never gives again a sequence
// that helper's "older than mine" still covers.
std::uint64_t sinceBoot()
{
    timespec now {};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// Entries of one process follow each other: the sequence is past the spool's last one, and the clock.
std::mutex spooling;
// The highest sequence this process has seen given or stamped (lastSequence): an entry written later
// never takes a smaller one, even where the entries above it have ended since, so that a stamp taken
// before stays older than it. Under spooling.
std::uint64_t highestSeen = 0;

// The last sequence of the entries in `folder`, or 0; `entries` and `held` hear how many there are and
// their bytes. Without `error`, a folder that cannot be listed counts as empty.
std::uint64_t listSpool(const fs::path& folder, std::size_t* entries, std::uint64_t* held, std::error_code* error)
{
    std::uint64_t last = 0;
    std::error_code failed;
    for (const auto& each : fs::directory_iterator(folder, failed)) {
        const auto sequence = sequenceOf(each.path().filename().string());
        if (!sequence)
            continue;
        last = std::max(last, *sequence);
        if (entries)
            ++*entries;
        std::error_code unknown;
        if (const auto size = each.file_size(unknown); !unknown && held)
            *held += size;
    }
    if (error)
        *error = failed;
    return last;
}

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
    // A spool someone else made or may write into is none: the next start acts on what it holds.
    if (const std::string why = platform::whyNotPrivate(folder, ::geteuid()); !why.empty())
        throwErrno(EPERM, "cannot keep " + path.substr(0, 200) + " in the spool " + folder.string() + ": it is " + why);
    std::size_t entries = 0;
    std::uint64_t held = 0;
    const std::uint64_t last = std::max(listSpool(folder, &entries, &held, &error), highestSeen);
    if (error)
        throw std::system_error(error, "cannot list the spool " + folder.string());
    if (entries >= maxSpooledEntries || held + bytes.size() > maxSpoolBytes || last == UINT64_MAX)
        throwErrno(ENOSPC, "cannot keep " + path.substr(0, 200) + " in the spool " + folder.string() + ": it is full ("
                               + std::to_string(entries) + " files, " + std::to_string(held >> 20) + " MiB)");
    const std::uint64_t sequence = std::max(last + 1, sinceBoot());
    char name[32];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence));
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
    highestSeen = sequence;
    return entry;
}

std::uint64_t lastSequence(const fs::path& folder)
{
    std::lock_guard lock(spooling);
    highestSeen = std::max(highestSeen, listSpool(folder, nullptr, nullptr, nullptr));
    return highestSeen;
}

std::uint64_t entryBytes(const fs::path& target, std::uint64_t fileBytes, std::string_view key, std::string_view group)
{
    return sizeof(Header) + target.native().size() + key.size() + group.size() + fileBytes;
}

SpoolRoom roomLeft(const fs::path& folder)
{
    std::size_t entries = 0;
    std::uint64_t held = 0;
    listSpool(folder, &entries, &held, nullptr);
    SpoolRoom room;
    room.entries = entries < maxSpooledEntries ? maxSpooledEntries - entries : 0;
    room.bytes = held < maxSpoolBytes ? maxSpoolBytes - held : 0;
    // The disk of the runtime folder (a tmpfs shares the machine's memory with everything else), where
    // the spool is not made yet that of the folder it goes into.
    struct statvfs disk {};
    const bool made = ::statvfs(folder.c_str(), &disk) == 0;
    if (made || ::statvfs(folder.parent_path().c_str(), &disk) == 0) {
        room.bytes = std::min<std::uint64_t>(room.bytes, std::uint64_t(disk.f_bavail) * disk.f_frsize);
        // An entry takes a file of its own (written beside, then renamed into its name); the spool
        // not made yet, one more for its folder.
        const std::size_t folderFiles = made ? 0 : 1;
        if (disk.f_files > 0)
            room.entries = std::min<std::size_t>(room.entries, disk.f_favail > folderFiles ? std::size_t(disk.f_favail - folderFiles) : 0);
    }
    return room;
}

namespace {

// readSpooled; `openError` hears why the entry could not be opened (0: it was).
std::optional<SpooledFile> readEntry(const fs::path& entry, std::string* why, bool headerOnly, int* openError)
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
    if (fd < 0) {
        if (openError)
            *openError = errno;
        return failed(errno == ELOOP ? "a link" : std::strerror(errno));
    }
    struct stat info {};
    Header header;
    SpooledFile file;
    std::string path;
    // Why it is not read; empty once it is.
    const std::string notRead = [&]() -> std::string {
        const std::string notWhole = "not a whole entry of this version";
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            return notWhole;
        // Only the person's own entries are acted on: another user's may aim anywhere they like.
        if (info.st_uid != ::geteuid())
            return "another user's";
        if (!readWhole(fd, &header, sizeof header) || header.magic != entryMagic || header.version != entryVersion)
            return notWhole;
        // A bound broken is said with the size and the bound: no quit of this version writes such an entry.
        if (header.dataBytes > maxSpooledFileBytes)
            return "its file of " + std::to_string(header.dataBytes) + " bytes is over the bound of an entry, "
                   + std::to_string(maxSpooledFileBytes >> 20) + " MiB";
        if (header.pathBytes > maxSpooledPathBytes || header.keyBytes > maxSpooledPathBytes
            || header.groupBytes > maxSpooledPathBytes)
            return "its target's path, key or group of " + std::to_string(std::max({header.pathBytes, header.keyBytes, header.groupBytes}))
                   + " bytes is over the bound of an entry, " + std::to_string(maxSpooledPathBytes) + " bytes";
        if (header.pathBytes == 0
            || std::uint64_t(info.st_size)
                   != sizeof header + header.pathBytes + header.keyBytes + header.groupBytes + header.dataBytes)
            return notWhole;
        path.resize(header.pathBytes);
        file.key.resize(header.keyBytes);
        file.group.resize(header.groupBytes);
        file.bytes.resize(headerOnly ? 0 : header.dataBytes);
        const bool read = readWhole(fd, path.data(), path.size()) && readWhole(fd, file.key.data(), file.key.size())
                          && readWhole(fd, file.group.data(), file.group.size())
                          && readWhole(fd, file.bytes.data(), file.bytes.size());
        return read ? std::string() : notWhole;
    }();
    ::close(fd);
    if (!notRead.empty())
        return failed(notRead);
    file.dataBytes = header.dataBytes;
    file.entry = entry;
    file.sequence = *sequence;
    file.target = path;
    file.mode = mode_t(header.mode & 07777);
    return file;
}

} // namespace

std::optional<SpooledFile> readSpooled(const fs::path& entry, std::string* why, bool headerOnly)
{
    return readEntry(entry, why, headerOnly, nullptr);
}

bool readSpooledBytes(SpooledFile& file, std::string* why)
{
    if (file.bytes.size() == file.dataBytes)
        return true;
    std::optional<SpooledFile> whole = readSpooled(file.entry, why);
    if (!whole || whole->target != file.target || whole->dataBytes != file.dataBytes) {
        if (whole && why)
            *why = "it changed since it was looked at";
        return false;
    }
    file.bytes = std::move(whole->bytes);
    return true;
}

std::string setAside(const fs::path& entry)
{
    const fs::path aside = entry.parent_path() / setAsideFolderName;
    // Out of the spool either way: one left there would be said again at every start.
    const auto removed = [&entry](const std::string& why) {
        ::unlink(entry.c_str());
        return "removed: " + why;
    };
    // Within the spool, the person's alone: what else stands at the folder's name (a link, which would
    // keep every entry where it is, or lead it elsewhere; a file) goes, and the folder is made.
    struct stat info {};
    if (::lstat(aside.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        ::unlink(aside.c_str());
    if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST)
        return removed(aside.string() + " cannot be made: " + std::strerror(errno));
    if (const std::string why = platform::whyNotPrivate(aside, ::geteuid()); !why.empty())
        return removed(aside.string() + " is " + why);
    struct stat entryInfo {};
    const std::uint64_t size = ::lstat(entry.c_str(), &entryInfo) == 0 ? std::uint64_t(entryInfo.st_size) : 0;
    const std::string bound = std::to_string(maxSetAsideEntries) + " entries, " + std::to_string(maxSetAsideBytes >> 20) + " MiB";
    if (size > maxSetAsideBytes)
        return removed(std::to_string(size) + " bytes, more than " + aside.string() + " keeps (" + bound + ")");
    // What it keeps, the oldest first; one of the same name is replaced by this one.
    struct Kept {
        std::int64_t changed;
        fs::path path;
        std::uint64_t bytes;
    };
    std::vector<Kept> kept;
    std::uint64_t keptBytes = 0;
    std::error_code error;
    for (const auto& each : fs::directory_iterator(aside, error)) {
        struct stat about {};
        if (each.path().filename() == entry.filename() || ::lstat(each.path().c_str(), &about) != 0
            || !(S_ISREG(about.st_mode) || S_ISLNK(about.st_mode)))
            continue;
        kept.push_back({std::int64_t(about.st_mtim.tv_sec) * 1'000'000'000 + about.st_mtim.tv_nsec, each.path(),
                        std::uint64_t(about.st_size)});
        keptBytes += std::uint64_t(about.st_size);
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return a.changed != b.changed ? a.changed < b.changed : a.path < b.path;
    });
    std::size_t dropped = 0;
    while (dropped < kept.size()
           && (kept.size() - dropped + 1 > maxSetAsideEntries || keptBytes + size > maxSetAsideBytes)) {
        ::unlink(kept[dropped].path.c_str());
        keptBytes -= kept[dropped].bytes;
        ++dropped;
    }
    if (::rename(entry.c_str(), (aside / entry.filename()).c_str()) != 0)
        return removed(std::string("it cannot be moved aside: ") + std::strerror(errno));
    std::string said = "moved aside into " + aside.string();
    if (dropped > 0)
        said += " (which keeps " + bound + ": the " + std::to_string(dropped) + " oldest there removed)";
    return said;
}

namespace {

// readSpool's set-aside of a spool that is no private folder of the person's: what became of it.
std::string setAsideSpool(const fs::path& folder)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::string("it cannot be set aside: ") + std::strerror(errno);
    // A link (or a file) is only a name: removing it touches nothing it leads to.
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(folder.c_str()) != 0)
            return std::string("it cannot be removed: ") + std::strerror(errno);
        return "removed; the next file kept goes into a new one";
    }
    // Beside it, in the runtime folder (the person's alone); one set aside earlier, never read either,
    // makes room for it.
    const fs::path aside = folder.parent_path() / setAsideSpoolName;
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    if (::rename(folder.c_str(), aside.c_str()) != 0)
        return std::string("it cannot be set aside: ") + std::strerror(errno);
    return "set aside as " + aside.string() + "; the next file kept goes into a new one";
}

} // namespace

bool lockedExclusively(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Shared and let go at once: an exclusive lock is all this looks for.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

EntryLife lifeOf(const fs::path& entry)
{
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 && errno == ENOENT)
        return EntryLife::ended;
    return lockedExclusively(entry) ? EntryLife::held : EntryLife::waiting;
}

std::uint64_t sequenceOfEntry(const fs::path& entry)
{
    return sequenceOf(entry.filename().string()).value_or(0);
}

namespace {

// The one rule's end of an entry older than a state that came (see Landed): with `synced`, whoever
// holds it; else only where no helper holds it. Whether it ended it.
bool endByTheRule(const fs::path& entry, bool synced)
{
    if (!synced && lifeOf(entry) != EntryLife::waiting)
        return false;
    return ::unlink(entry.c_str()) == 0;
}

} // namespace

std::size_t endOlder(const fs::path& folder, const Landed& landed)
{
    if (landed.target.empty() && landed.group.empty())
        return 0;
    // Only a spool of the person's alone (a missing one is none either).
    if (!platform::whyNotPrivate(folder, ::geteuid()).empty())
        return 0;
    std::size_t ended = 0;
    std::error_code error;
    for (const auto& each : fs::directory_iterator(folder, error)) {
        const auto sequence = sequenceOf(each.path().filename().string());
        if (!sequence || *sequence > landed.upTo)
            continue;
        const std::optional<SpooledFile> file = readEntry(each.path(), nullptr, true, nullptr);
        if (!file)
            continue;
        const bool older = (!landed.target.empty() && file->target == landed.target)
                           || (!landed.group.empty() && file->group == landed.group);
        if (older && endByTheRule(each.path(), landed.synced))
            ++ended;
    }
    return ended;
}

SpoolReading readByTheRule(const fs::path& folder, std::vector<std::string>* unreadable)
{
    SpoolReading reading;
    std::vector<SpooledFile> files = readSpool(folder, unreadable, true);
    // By sequence: the last entry of a file is its newest.
    std::map<fs::path, std::size_t> newest;
    for (std::size_t i = 0; i < files.size(); ++i)
        newest[files[i].target] = i;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const EntryLife life = lifeOf(files[i].entry);
        files[i].held = life == EntryLife::held;
        if (newest.at(files[i].target) == i) {
            if (life != EntryLife::ended)
                (life == EntryLife::held ? reading.held : reading.waiting).push_back(std::move(files[i]));
            continue;
        }
        // Older than the newest of its file, which is whole in the spool: never put in place. One a
        // helper holds is left to it, which looks right before its rename (stillNewest) and ends it once
        // its sync returns; its file may be in that sync, which holds whoever else writes it.
        if (life == EntryLife::held)
            reading.heldOlder.push_back(std::move(files[i]));
        else if (life == EntryLife::waiting && endByTheRule(files[i].entry, false))
            ++reading.ended;
    }
    return reading;
}

namespace {

// Whether the name `entry` is the very file open at `fd`.
bool sameFile(const fs::path& entry, int fd)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(entry.c_str(), &named) == 0
           && named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

} // namespace

bool stillNewest(const SpooledFile& file, int heldFd)
{
    if (!sameFile(file.entry, heldFd))
        return false;
    const SpoolReading reading = readByTheRule(file.entry.parent_path());
    return std::any_of(reading.held.begin(), reading.held.end(),
                       [&](const SpooledFile& newest) { return newest.entry == file.entry; })
           && sameFile(file.entry, heldFd);
}

bool endHeld(const fs::path& entry, int heldFd)
{
    return sameFile(entry, heldFd) && ::unlink(entry.c_str()) == 0;
}

std::vector<SpooledFile> readSpool(const fs::path& folder, std::vector<std::string>* unreadable, bool headerOnly)
{
    std::vector<SpooledFile> files;
    struct stat info {};
    // Missing is empty; anything but a private folder of the person's is said, and left as it is.
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT)
        return files;
    if (const std::string why = platform::whyNotPrivate(folder, ::geteuid()); !why.empty()) {
        const std::string done = setAsideSpool(folder);
        if (unreadable)
            unreadable->push_back(folder.string() + " is " + why + ": nothing in it is acted on; " + done);
        return files;
    }
    std::error_code error;
    for (const auto& each : fs::directory_iterator(folder, error)) {
        const std::string name = each.path().filename().string();
        if (!namedAsEntry(name))
            continue;
        std::string why = "its name passes the last sequence";
        int openError = 0;
        std::optional<SpooledFile> file = sequenceOf(name) ? readEntry(each.path(), &why, headerOnly, &openError) : std::nullopt;
        if (file) {
            files.push_back(std::move(*file));
            continue;
        }
        // Gone meanwhile (its helper placed it), or not to be opened now (out of descriptors): no fault
        // of the entry's, which stays.
        if (openError == ENOENT)
            continue;
        if (openError != 0 && openError != ELOOP) {
            if (unreadable)
                unreadable->push_back(name + ": " + why + "; left for the next start");
            continue;
        }
        const std::string done = setAside(each.path());
        if (unreadable)
            unreadable->push_back(name + ": " + why + "; " + done);
    }
    std::sort(files.begin(), files.end(), [](const SpooledFile& a, const SpooledFile& b) { return a.sequence < b.sequence; });
    return files;
}

std::vector<SpooledFile> keepOwn(std::vector<SpooledFile> files, const std::vector<fs::path>& roots,
                                 std::vector<std::string>* refused)
{
    // By the names alone: the disk that holds the targets may hang, and what is reached on the way is
    // looked at where each is put in place (replaceOwnFile).
    std::erase_if(files, [&](const SpooledFile& file) {
        if (platform::beneath(roots, file.target))
            return false;
        const std::string done = setAside(file.entry);
        if (refused)
            refused->push_back(file.entry.filename().string() + " for " + file.target.string()
                               + ": not in the program's own folders, never put in place; " + done);
        return true;
    });
    return files;
}

} // namespace platform::diskhelper
