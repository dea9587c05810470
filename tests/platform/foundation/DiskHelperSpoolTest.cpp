// The spool is read only where it is the person's alone, and only for the person's own entries aimed
// at the program's own files; what cannot be read (damaged, cut short, of a later version, named past
// 2^64) is moved aside once; the spool holds a bounded number of files and bytes.
#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "platform/foundation/RuntimeFolder.h"
#include "platform/log/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/TempDir.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SpoolEntry.h"

namespace {

namespace fs = std::filesystem;
namespace diskhelper = platform::diskhelper;

uid_t spoolOtherUser()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

std::size_t spoolFilesIn(const fs::path& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file()) ++count;
    return count;
}

} // namespace

// A spool another user made, one open to others, or a link stands for none: nothing in it is read, and
// it is said, once: it is set aside (a link removed), the quit's next file goes into a new one, and the
// next start reads that one alone. In the person's own spool, an entry of another user's is moved aside.
TEST(DiskHelperSpool, OnlyThePersonsOwnEntriesInASpoolOfTheirsAloneAreRead)
{
    const struct Case {
        const char* name;
        bool needsRoot;
        void (*spoil)(const fs::path& spool, const fs::path& entry);
        bool read;        // the entry is read
        bool movedAside;  // the entry went into the spool's damaged folder
        bool spoolKept;   // the spool's folder itself was set aside beside it, with the entry
    } cases[] = {
        {"the person's own spool and entry", false, [](const fs::path&, const fs::path&) {}, true, false, false},
        {"a spool open to others", false, [](const fs::path& spool, const fs::path&) { ::chmod(spool.c_str(), 0777); }, false, false, true},
        {"a spool of mode 1777", false, [](const fs::path& spool, const fs::path&) { ::chmod(spool.c_str(), 01777); }, false, false, true},
        {"a spool others may read", false, [](const fs::path& spool, const fs::path&) { ::chmod(spool.c_str(), 0755); }, false, false, true},
        {"a spool that is a link to a private folder", false,
         [](const fs::path& spool, const fs::path&) {
             fs::rename(spool, spool.string() + "-real");
             fs::create_directory_symlink(spool.string() + "-real", spool);
         },
         false, false, false},
        {"a spool of another user's", true,
         [](const fs::path& spool, const fs::path&) { ASSERT_EQ(::chown(spool.c_str(), spoolOtherUser(), spoolOtherUser()), 0); }, false, false, true},
        {"an entry that is a link", false,
         [](const fs::path&, const fs::path& entry) {
             fs::rename(entry, entry.parent_path() / "elsewhere");
             fs::create_symlink(entry.parent_path() / "elsewhere", entry);
         },
         false, true, false},
        {"an entry of another user's", true,
         [](const fs::path&, const fs::path& entry) { ASSERT_EQ(::chown(entry.c_str(), spoolOtherUser(), spoolOtherUser()), 0); }, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root may hand a file to another user\n";
            continue;
        }
        testsupport::TempDir runtime;
        const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
        const fs::path entry = diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "Titel", 0600);
        c.spoil(spool, entry);
        const bool spoolSpoiled = !c.read && !c.movedAside;
        // Nor does a quit keep anything in a spool that is not the person's alone.
        if (spoolSpoiled) {
            EXPECT_THROW(diskhelper::spoolFile(spool, runtime.path() / "data" / "b.json", "mehr", 0600), std::system_error);
        }
        std::vector<std::string> unreadable;
        const std::vector<diskhelper::SpooledFile> files = diskhelper::readSpool(spool, &unreadable);
        EXPECT_EQ(files.size(), c.read ? 1u : 0u);
        EXPECT_EQ(unreadable.size(), c.read ? 0u : 1u);
        EXPECT_EQ(fs::exists(fs::symlink_status(spool / diskhelper::setAsideFolderName / entry.filename())), c.movedAside);
        const fs::path setAside = runtime.path() / diskhelper::setAsideSpoolName;
        EXPECT_EQ(fs::exists(setAside / entry.filename()), c.spoolKept) << "the spool's entries are lost";
        if (!spoolSpoiled) continue;
        // The next file goes into a spool of the person's alone, and the next start reads it, saying nothing.
        ASSERT_NO_THROW(diskhelper::spoolFile(spool, runtime.path() / "data" / "b.json", "mehr", 0600));
        EXPECT_EQ(platform::whyNotPrivate(spool, ::geteuid()), "");
        unreadable.clear();
        const std::vector<diskhelper::SpooledFile> next = diskhelper::readSpool(spool, &unreadable);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].bytes, "mehr");
        EXPECT_TRUE(unreadable.empty()) << "said at every start: " << unreadable.front();
        if (!c.spoolKept) {
            EXPECT_TRUE(fs::exists(fs::path(spool.string() + "-real") / entry.filename())) << "what a link led to was changed";
        }
    }
}

// Entries that cannot be read are moved aside with one line each, once; one whose name passes 2^64
// is not read as an early one of the order (it wrapped around and was placed first).
TEST(DiskHelperSpool, DamagedCutShortLaterVersionAndWrappedEntriesAreMovedAsideOnce)
{
    testsupport::TempDir runtime;
    const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
    const fs::path target = runtime.path() / "data" / "a.json";
    const fs::path good = diskhelper::spoolFile(spool, target, "guter Titel", 0600);
    const std::string whole = testsupport::readFile(good);
    const auto plant = [&](const std::string& name, std::string bytes) {
        const fs::path path = spool / name;
        std::ofstream(path, std::ios::binary) << bytes;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    };
    std::string later = whole;
    const std::uint32_t version = 7;
    std::memcpy(later.data() + 4, &version, sizeof version);
    plant("00000000000000000005.entry", whole.substr(0, whole.size() - 3)); // cut short
    plant("00000000000000000006.entry", std::string(whole.size(), 'x'));   // damaged
    plant("00000000000000000007.entry", later);                            // a later version
    plant("99999999999999999999.entry", whole);                            // past 2^64: would wrap to an early one
    const auto saidOf = [](const platform::LogCapture& log) {
        std::size_t said = 0;
        for (const std::string& line : log.messages())
            said += line.find("not taken from the spool") != std::string::npos;
        return said;
    };
    {
        platform::LogCapture log;
        const std::vector<diskhelper::SpooledFile> files = diskhelper::leftOver(runtime.path() / "parlora-saving.lock");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].entry, good);
        EXPECT_EQ(saidOf(log), 4u);
        EXPECT_EQ(spoolFilesIn(spool / diskhelper::setAsideFolderName), 4u);
    }
    platform::LogCapture log;
    EXPECT_EQ(diskhelper::leftOver(runtime.path() / "parlora-saving.lock").size(), 1u);
    EXPECT_EQ(saidOf(log), 0u) << "said at every start";
}

// The last sequence there is ends the spool: the next entry is refused, never numbered 0 and placed
// before every other.
TEST(DiskHelperSpool, ASequenceAtTheEndOfItsRangeIsNotWrappedAround)
{
    testsupport::TempDir runtime;
    const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
    const fs::path first = diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "erster", 0600);
    fs::rename(first, spool / "18446744073709551615.entry");
    EXPECT_THROW(diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "zweiter", 0600), std::system_error);
    const std::vector<diskhelper::SpooledFile> files = diskhelper::readSpool(spool);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].sequence, UINT64_MAX);
}

// The spool takes so many files and so many bytes: beyond, a quit's file is refused with ENOSPC, for
// its writer to keep, and the spool holds what it held.
TEST(DiskHelperSpool, AFullSpoolRefusesTheNextFile)
{
    testsupport::TempDir runtime;
    const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
    const fs::path target = runtime.path() / "data" / "a.json";
    const auto refusal = [&](const std::string& bytes) {
        try {
            diskhelper::spoolFile(spool, target, bytes, 0600);
        } catch (const std::system_error& failure) {
            return failure.code().value();
        }
        return 0;
    };
    EXPECT_EQ(refusal(std::string(diskhelper::maxSpooledFileBytes + 1, 'x')), EFBIG);
    for (std::size_t i = 0; i < diskhelper::maxSpooledEntries; ++i)
        ASSERT_EQ(refusal("Titel " + std::to_string(i)), 0) << i;
    EXPECT_EQ(refusal("einer zu viel"), ENOSPC);
    EXPECT_EQ(diskhelper::readSpool(spool, nullptr, true).size(), diskhelper::maxSpooledEntries);
    // The quit's hand-over of a file the full spool does not take: refused, for the writer to write
    // itself, and said.
    {
        platform::LogCapture log;
        EXPECT_FALSE(diskhelper::handOver(target, "von der Beendigung", 0600, runtime.path() / "parlora-saving.lock"));
        EXPECT_TRUE(log.contains("it is full")) << "a full spool is not said";
        EXPECT_EQ(diskhelper::readSpool(spool, nullptr, true).size(), diskhelper::maxSpooledEntries);
    }

    testsupport::TempDir other;
    const fs::path bytesSpool = diskhelper::spoolFolder(other.path() / "parlora-saving.lock");
    const std::string large(diskhelper::maxSpooledFileBytes, 'y');
    std::uint64_t held = 0;
    int last = 0;
    while (held + large.size() <= diskhelper::maxSpoolBytes) {
        diskhelper::spoolFile(bytesSpool, target, large, 0600);
        held += large.size() + 100;
    }
    try {
        diskhelper::spoolFile(bytesSpool, target, large, 0600);
    } catch (const std::system_error& failure) {
        last = failure.code().value();
    }
    EXPECT_EQ(last, ENOSPC);
}

// On a runtime folder's disk with room for a few more files, the spool says it takes as many entries
// as it then does, whether its folder is there already or is made with the first of them: a quit's
// question names as lost exactly what the quit then cannot keep.
TEST(DiskHelperSpool, TheRoomTheSpoolSaysItHasIsTheRoomItTakes)
{
    const struct {
        const char* name;
        bool made; // the spool's folder is the disk's own, there already
        std::size_t room;
    } cases[] = {{"the spool there already", true, 3}, {"the spool made with its first entry", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir runtime;
        testsupport::SmallDisk disk(c.made ? diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock") : runtime.path(),
                                    1 << 20, 3);
        if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
        const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
        EXPECT_EQ(diskhelper::roomLeft(spool).entries, c.room);
        std::size_t taken = 0;
        try {
            for (; taken <= c.room; ++taken)
                diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "Titel " + std::to_string(taken), 0600);
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), ENOSPC) << failure.what();
        }
        EXPECT_EQ(taken, c.room);
        EXPECT_EQ(diskhelper::roomLeft(spool).entries, 0u);
    }
}

namespace {

std::uint64_t bytesIn(const fs::path& folder)
{
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

} // namespace

// Damaged entries at every start fill the spool's damaged folder no further than its bounds: it keeps
// the latest of them, the oldest go, and one larger than all it keeps is removed; each is said once,
// with where it went.
TEST(DiskHelperSpool, TheDamagedFolderKeepsTheLatestWithinItsBounds)
{
    testsupport::TempDir runtime;
    const fs::path lock = runtime.path() / "parlora-saving.lock";
    const fs::path spool = diskhelper::spoolFolder(lock);
    diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "guter Titel", 0600);
    const fs::path aside = spool / diskhelper::setAsideFolderName;
    std::uint64_t sequence = 100;
    // Twenty starts, each with two small damaged entries and a large one.
    const std::uint64_t large = diskhelper::maxSetAsideBytes / 4;
    for (int start = 0; start < 20; ++start) {
        testsupport::plantSpoolEntry(spool, ++sequence, "kaputt");
        testsupport::plantSpoolEntry(spool, ++sequence, "kaputt");
        testsupport::plantSpoolEntry(spool, ++sequence, "kaputt", large);
        std::vector<std::string> said;
        ASSERT_EQ(diskhelper::readSpool(spool, &said).size(), 1u);
        EXPECT_EQ(said.size(), 3u);
        std::size_t files = spoolFilesIn(aside);
        EXPECT_LE(files, diskhelper::maxSetAsideEntries);
        EXPECT_LE(bytesIn(aside), diskhelper::maxSetAsideBytes);
    }
    // The very last one is kept.
    EXPECT_TRUE(fs::exists(aside / testsupport::spoolEntryName(sequence)));
    // One larger than all the folder keeps leaves the spool as well, said as removed.
    testsupport::plantSpoolEntry(spool, ++sequence, "kaputt", diskhelper::maxSetAsideBytes + 1);
    std::vector<std::string> said;
    diskhelper::readSpool(spool, &said);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("removed"), std::string::npos) << said[0];
    EXPECT_EQ(spoolFilesIn(spool), 1u) << "an entry stays in the spool, to be said again";
    said.clear();
    diskhelper::readSpool(spool, &said);
    EXPECT_TRUE(said.empty()) << said.front();
}

// A link at the damaged folder's place (to a folder elsewhere) keeps no entry in the spool, to be
// "moved aside" at every start: the link goes, the entry goes into a real folder, said once, and the
// folder the link led to is not written into.
TEST(DiskHelperSpool, ALinkAtTheDamagedFolderKeepsNoEntryInTheSpool)
{
    testsupport::TempDir runtime;
    const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
    diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "guter Titel", 0600);
    const fs::path elsewhere = runtime.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, spool / diskhelper::setAsideFolderName);
    const fs::path damaged = testsupport::plantSpoolEntry(spool, 7, "kaputt");
    std::vector<std::string> said;
    EXPECT_EQ(diskhelper::readSpool(spool, &said).size(), 1u);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(damaged))) << "the entry stayed in the spool";
    EXPECT_FALSE(fs::is_symlink(spool / diskhelper::setAsideFolderName));
    EXPECT_TRUE(fs::exists(spool / diskhelper::setAsideFolderName / damaged.filename())) << said[0];
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "an entry went where the link led";
    said.clear();
    EXPECT_EQ(diskhelper::readSpool(spool, &said).size(), 1u);
    EXPECT_TRUE(said.empty()) << "said at every start: " << said.front();
}

// An entry whose file is over the bound of an entry is said with its size and the bound, not as one
// of another version.
TEST(DiskHelperSpool, AnEntryOverTheBoundIsSaidWithItsSizeAndTheBound)
{
    testsupport::TempDir runtime;
    const fs::path spool = diskhelper::spoolFolder(runtime.path() / "parlora-saving.lock");
    const fs::path good = diskhelper::spoolFile(spool, runtime.path() / "data" / "a.json", "Titel", 0600);
    std::string whole = testsupport::readFile(good);
    fs::remove(good);
    // The header's last field: the file's length, which the entry's own size follows.
    const std::uint64_t over = diskhelper::maxSpooledFileBytes + (1u << 20);
    const std::size_t lengthAt = 24;
    const std::uint64_t written = 5;
    std::uint64_t length = 0;
    std::memcpy(&length, whole.data() + lengthAt, sizeof length);
    ASSERT_EQ(length, written) << "the entry's header changed";
    std::memcpy(whole.data() + lengthAt, &over, sizeof over);
    const fs::path planted = testsupport::plantSpoolEntry(spool, 3, whole, whole.size() - written + over);
    std::vector<std::string> said;
    EXPECT_TRUE(diskhelper::readSpool(spool, &said).empty());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(std::to_string(over) + " bytes"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("64 MiB"), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("not a whole entry"), std::string::npos) << said[0];
    EXPECT_FALSE(fs::exists(planted));
}

// The one rule by which entries end: an older state of a file ends once a newer one is whole in the
// spool where no helper holds it, and, held or not, once a newer one is in place and synced (or the
// journal could not take it); the newest state is never ended by it, nor another file's.
TEST(DiskHelperSpool, OlderEntriesEndByTheOneRule)
{
    const struct {
        const char* name;
        bool olderHeld;
        bool synced;
        bool olderEnds;
    } cases[] = {
        {"waiting, a newer state journaled", false, false, true},
        {"held, a newer state journaled", true, false, false},
        {"waiting, a newer state synced", false, true, true},
        {"held, a newer state synced", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir runtime;
        const fs::path spool = runtime.path() / "parlora-spool";
        const fs::path file = runtime.path() / "data" / "a.json";
        const fs::path other = runtime.path() / "data" / "b.json";
        const fs::path older = diskhelper::spoolFile(spool, file, "alt", 0600, "meeting A", "meeting A");
        const fs::path otherOne = diskhelper::spoolFile(spool, other, "anderes", 0600);
        const fs::path newer = diskhelper::spoolFile(spool, file, "neu", 0600, "meeting A", "meeting A");
        ASSERT_EQ(diskhelper::sequenceOfEntry(newer), diskhelper::readSpooled(newer)->sequence);
        ASSERT_GT(diskhelper::sequenceOfEntry(newer), diskhelper::sequenceOfEntry(older));
        // As a helper holds the entry it puts in place.
        const int holder = c.olderHeld ? ::open(older.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (c.olderHeld) {
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        const std::size_t ended =
            diskhelper::endOlder(spool, {file, {}, diskhelper::sequenceOfEntry(newer) - 1, c.synced});
        EXPECT_EQ(ended, c.olderEnds ? 1u : 0u);
        EXPECT_EQ(fs::exists(older), !c.olderEnds);
        EXPECT_TRUE(fs::exists(newer)) << "the newest state ended";
        EXPECT_TRUE(fs::exists(otherOne)) << "another file's entry ended";
        // The reading by the rule ends nothing more, and says who holds what.
        const diskhelper::SpoolReading reading = diskhelper::readByTheRule(spool);
        EXPECT_EQ(reading.ended, 0u);
        EXPECT_EQ(reading.heldOlder.size(), c.olderEnds ? 0u : 1u);
        ASSERT_EQ(reading.waiting.size(), 2u);
        EXPECT_FALSE(reading.waiting[0].held);
        if (holder >= 0) ::close(holder);
    }
}

// A reading by the rule ends an older entry that waits, as endOlder does, and leaves one a helper
// holds; the newest entry a helper holds is read as held.
TEST(DiskHelperSpool, AReadingByTheRuleEndsOlderWaitingEntriesAndSaysWhatAHelperHolds)
{
    testsupport::TempDir runtime;
    const fs::path spool = runtime.path() / "parlora-spool";
    const fs::path file = runtime.path() / "data" / "a.json";
    const fs::path first = diskhelper::spoolFile(spool, file, "eins", 0600);
    const fs::path second = diskhelper::spoolFile(spool, file, "zwei", 0600);
    const fs::path third = diskhelper::spoolFile(spool, file, "drei", 0600);
    const int holdsSecond = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    const int holdsThird = ::open(third.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holdsSecond, LOCK_EX), 0);
    ASSERT_EQ(::flock(holdsThird, LOCK_EX), 0);
    const diskhelper::SpoolReading reading = diskhelper::readByTheRule(spool);
    EXPECT_EQ(reading.ended, 1u);
    EXPECT_FALSE(fs::exists(first));
    ASSERT_EQ(reading.heldOlder.size(), 1u);
    EXPECT_EQ(reading.heldOlder[0].entry, second);
    ASSERT_EQ(reading.held.size(), 1u);
    EXPECT_EQ(reading.held[0].entry, third);
    EXPECT_TRUE(reading.held[0].held);
    EXPECT_TRUE(reading.waiting.empty());
    ::close(holdsSecond);
    ::close(holdsThird);
}
