// The runtime folder holds what decides a start's writes (the spool, the records of unfinished
// tracks, the locks): the program uses one only where it is the person's alone, and otherwise makes a
// private one of its own, which later starts find again.
#include "platform/foundation/RuntimeFolder.h"
#include "platform/foundation/DiskHelperSpool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/TempDir.h"
#include "tests/support/SkipUnlessCI.h"

namespace {

namespace fs = std::filesystem;

// The uid of a user who is not the one running the tests ("nobody"); made folders are handed to them,
// which only root may do.
uid_t runtimeFolderOtherUser()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

mode_t runtimeFolderModeOf(const fs::path& folder)
{
    struct stat info {};
    ::lstat(folder.c_str(), &info);
    return info.st_mode;
}

// Makes the usual folder at `mode` (no XDG_RUNTIME_DIR), first by another user where `theirs`.
std::function<void(const fs::path& xdg, const fs::path& usual)> usualFolderAt(mode_t mode, bool theirs = false)
{
    return [mode, theirs](const fs::path&, const fs::path& usual) {
        fs::create_directory(usual);
        ::chmod(usual.c_str(), mode);
        if (theirs) {
            ASSERT_EQ(::chown(usual.c_str(), runtimeFolderOtherUser(), runtimeFolderOtherUser()), 0);
        }
    };
}

} // namespace

TEST(RuntimeFolder, OnlyAFolderThatIsThePersonsAloneIsUsedElseOneOfTheProgramsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "folders of another user are made here by handing them over, which only root may do";
    const uid_t me = ::geteuid();
    const struct Case {
        const char* name;
        bool xdgSet;
        // Prepares the folder at XDG_RUNTIME_DIR (or the temporary folder's usual one).
        std::function<void(const fs::path& xdg, const fs::path& usual)> prepare;
        bool usesXdg;    // the XDG folder itself is used
        bool usesUsual;  // <base>/parlora-<uid> is used
        bool said;
    } cases[] = {
        {"a private XDG_RUNTIME_DIR", true, [](const fs::path& xdg, const fs::path&) { fs::create_directory(xdg); fs::permissions(xdg, fs::perms::owner_all); },
         true, false, false},
        {"an XDG_RUNTIME_DIR of mode 1777", true,
         [](const fs::path& xdg, const fs::path&) {
             fs::create_directory(xdg);
             ::chmod(xdg.c_str(), 01777);
         },
         false, true, true},
        {"an XDG_RUNTIME_DIR of another user's", true,
         [](const fs::path& xdg, const fs::path&) {
             fs::create_directory(xdg);
             ::chmod(xdg.c_str(), 0700);
             ASSERT_EQ(::chown(xdg.c_str(), runtimeFolderOtherUser(), runtimeFolderOtherUser()), 0);
         },
         false, true, true},
        {"an XDG_RUNTIME_DIR that is a link to a private folder", true,
         [](const fs::path& xdg, const fs::path&) {
             fs::create_directory(xdg.string() + "-real");
             fs::permissions(xdg.string() + "-real", fs::perms::owner_all);
             fs::create_directory_symlink(xdg.string() + "-real", xdg);
         },
         false, true, true},
        {"no XDG_RUNTIME_DIR, nothing at the usual place", false, [](const fs::path&, const fs::path&) {}, false, true, false},
        {"no XDG_RUNTIME_DIR, another user made the usual folder first, open to all", false,
         usualFolderAt(0777, true), false, false, true},
        {"no XDG_RUNTIME_DIR, the usual folder is the person's but open to others", false,
         usualFolderAt(0777), false, false, true},
        {"no XDG_RUNTIME_DIR, the usual folder is the person's at 0755, as earlier builds made it", false,
         usualFolderAt(0755), false, true, true},
        {"no XDG_RUNTIME_DIR, the usual folder is the person's at 0750", false,
         usualFolderAt(0750), false, true, true},
        {"no XDG_RUNTIME_DIR, the usual folder is the person's, its group may write to it", false,
         usualFolderAt(0770), false, false, true},
        {"no XDG_RUNTIME_DIR, another user made the usual folder first, at 0755", false,
         usualFolderAt(0755, true), false, false, true},
        {"no XDG_RUNTIME_DIR, a link at the usual place", false,
         [](const fs::path&, const fs::path& usual) {
             fs::create_directory(usual.string() + "-elsewhere");
             fs::permissions(usual.string() + "-elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(usual.string() + "-elsewhere", usual);
         },
         false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir temp;
        const fs::path tmp = temp.path() / "tmp";
        fs::create_directory(tmp);
        ::chmod(tmp.c_str(), 01777);
        const fs::path xdg = temp.path() / "xdg";
        const fs::path base = c.xdgSet && c.name != std::string("an XDG_RUNTIME_DIR of another user's")
                                      && c.name != std::string("an XDG_RUNTIME_DIR that is a link to a private folder")
                                  ? xdg
                                  : tmp;
        const fs::path usual = base / ("parlora-" + std::to_string(me));
        c.prepare(xdg, usual);
        const platform::RuntimeFolder chosen = platform::privateRuntimeFolder(c.xdgSet ? xdg : fs::path(), tmp, me);
        ASSERT_FALSE(chosen.folder.empty()) << chosen.said;
        EXPECT_EQ(platform::whyNotPrivate(chosen.folder, me), "") << chosen.folder;
        EXPECT_TRUE(S_ISDIR(runtimeFolderModeOf(chosen.folder)) && (runtimeFolderModeOf(chosen.folder) & 07777) == 0700) << chosen.folder;
        if (c.usesXdg) {
            EXPECT_EQ(chosen.folder, xdg);
        }
        if (c.usesUsual) {
            EXPECT_EQ(chosen.folder, usual);
        }
        if (!c.usesXdg && !c.usesUsual) {
            EXPECT_NE(chosen.folder, usual);
            EXPECT_EQ(chosen.folder.parent_path(), base);
            // A later start finds the same one: the lock and the spool of the last run are there.
            EXPECT_EQ(platform::privateRuntimeFolder(c.xdgSet ? xdg : fs::path(), tmp, me).folder, chosen.folder);
        }
        EXPECT_EQ(!chosen.said.empty(), c.said) << chosen.said;
        if (c.said) {
            EXPECT_NE(chosen.said.find(chosen.folder.string()), std::string::npos) << chosen.said;
        }
    }
}

// The runtime folder an earlier build made at 0755 is the person's alone again (0700), and the change
// its last run left in the spool there is read by the next start; the folder it points to through a
// link is never changed.
TEST(RuntimeFolder, AnOldFolderOthersMayOnlyReadIsMadeThePersonsAloneAndItsSpoolIsRead)
{
    testsupport::TempDir temp;
    const fs::path tmp = temp.path() / "tmp";
    fs::create_directory(tmp);
    const uid_t me = ::geteuid();
    const fs::path usual = tmp / ("parlora-" + std::to_string(me));
    fs::create_directory(usual);
    ASSERT_EQ(::chmod(usual.c_str(), 0755), 0);
    const fs::path lock = usual / "parlora-saving.lock";
    platform::diskhelper::spoolFile(platform::diskhelper::spoolFolder(lock), temp.path() / "data" / "a.json", "Neu Titel", 0600);

    const platform::RuntimeFolder chosen = platform::privateRuntimeFolder({}, tmp, me);
    EXPECT_EQ(chosen.folder, usual) << chosen.said;
    EXPECT_EQ(runtimeFolderModeOf(usual) & 07777, 0700u);
    EXPECT_NE(chosen.said.find("mode 0755"), std::string::npos) << chosen.said;
    const std::vector<platform::diskhelper::SpooledFile> waiting
        = platform::diskhelper::readSpool(platform::diskhelper::spoolFolder(chosen.folder / "parlora-saving.lock"));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].bytes, "Neu Titel");
    // Found so by the next start, which says nothing of it any more.
    EXPECT_EQ(platform::privateRuntimeFolder({}, tmp, me).said, "");

    // A link at the usual place to a folder of the person's at 0755: neither is used, nor changed.
    testsupport::TempDir other;
    const fs::path linkedTmp = other.path() / "tmp";
    const fs::path elsewhere = other.path() / "elsewhere";
    fs::create_directory(linkedTmp);
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directory_symlink(elsewhere, linkedTmp / ("parlora-" + std::to_string(me)));
    const platform::RuntimeFolder beside = platform::privateRuntimeFolder({}, linkedTmp, me);
    EXPECT_NE(beside.folder, linkedTmp / ("parlora-" + std::to_string(me)));
    EXPECT_EQ(runtimeFolderModeOf(elsewhere) & 07777, 0755u);
}
