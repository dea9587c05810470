// The spool is read only where it is the person's alone, and only for the person's own entries aimed
// at the program's own files; what cannot be read (damaged, cut short, of a later version, named past
// 2^64) is moved aside once; the spool holds a bounded number of files and bytes.
#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "platform/log/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/TempDir.h"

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

// A spool another user made, one open to others, or a link stands for none: nothing in it is read,
// and it is said. In the person's own spool, an entry of another user's is moved aside.
TEST(DiskHelperSpool, OnlyThePersonsOwnEntriesInASpoolOfTheirsAloneAreRead)
{
    const struct Case {
        const char* name;
        bool needsRoot;
        void (*spoil)(const fs::path& spool, const fs::path& entry);
        bool read;        // the entry is read
        bool movedAside;  // the entry went into the spool's damaged folder
    } cases[] = {
        {"the person's own spool and entry", false, [](const fs::path&, const fs::path&) {}, true, false},
        {"a spool open to others", false, [](const fs::path& spool, const fs::path&) { ::chmod(spool.c_str(), 0777); }, false, false},
        {"a spool of mode 1777", false, [](const fs::path& spool, const fs::path&) { ::chmod(spool.c_str(), 01777); }, false, false},
        {"a spool that is a link to a private folder", false,
         [](const fs::path& spool, const fs::path&) {
             fs::rename(spool, spool.string() + "-real");
             fs::create_directory_symlink(spool.string() + "-real", spool);
         },
         false, false},
        {"a spool of another user's", true,
         [](const fs::path& spool, const fs::path&) { ASSERT_EQ(::chown(spool.c_str(), spoolOtherUser(), spoolOtherUser()), 0); }, false, false},
        {"an entry that is a link", false,
         [](const fs::path&, const fs::path& entry) {
             fs::rename(entry, entry.parent_path() / "elsewhere");
             fs::create_symlink(entry.parent_path() / "elsewhere", entry);
         },
         false, true},
        {"an entry of another user's", true,
         [](const fs::path&, const fs::path& entry) { ASSERT_EQ(::chown(entry.c_str(), spoolOtherUser(), spoolOtherUser()), 0); }, false, true},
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
        std::vector<std::string> unreadable;
        const std::vector<diskhelper::SpooledFile> files = diskhelper::readSpool(spool, &unreadable);
        EXPECT_EQ(files.size(), c.read ? 1u : 0u);
        EXPECT_EQ(unreadable.size(), c.read ? 0u : 1u);
        EXPECT_EQ(fs::exists(fs::symlink_status(spool / diskhelper::setAsideFolderName / entry.filename())), c.movedAside);
        if (!c.read && !c.movedAside) {
            EXPECT_TRUE(fs::exists(entry)) << "another user's spool is left as it is";
        }
        if (c.read) continue;
        // Nor does a quit keep anything in a spool that is not the person's alone.
        if (!c.movedAside) {
            EXPECT_THROW(diskhelper::spoolFile(spool, runtime.path() / "data" / "b.json", "mehr", 0600), std::system_error);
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
