// A sync runs in the program's disk helper: it answers as the system's own sync does, and a disk that
// hangs keeps the helper, holding what it syncs and nothing else, never the process that asked.
#include "platform/foundation/DiskSync.h"
#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/FolderSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/DiskHelperRuns.h"
#include "tests/support/EndOfTheProgram.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/FileHolders.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DiskSync, AnswersAsTheSystemsSyncAndLeavesNoChildBehind)
{
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    testsupport::TempDir folder;
    const fs::path file = folder.path() / "data";
    const int written = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(written, 0);
    ASSERT_EQ(::write(written, "audio", 5), 5);
    const int folderFd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    const struct {
        const char* name;
        int fd;
        bool dataOnly;
        int expected;
    } cases[] = {
        {"a file", written, false, 0},
        {"a file's data", written, true, 0},
        {"a folder", folderFd, false, 0},
        {"a pipe, which has nothing to sync", pipeFds[0], false, EINVAL},
        {"a closed descriptor", 1 << 20, false, EBADF},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::syncToDisk(c.fd, c.dataOnly), c.expected) << c.name;
    // The helper answered, not the fallback of a thread that syncs itself.
    EXPECT_EQ(platform::diskhelper::sync(written, false), std::optional<int>(0));

    // The helper is no child of this process: nothing for it to reap, nothing a reaper of every
    // child takes by surprise.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(folderFd);
    ::close(written);
}

std::set<std::string> descriptorsOf(pid_t pid)
{
    std::set<std::string> links;
    std::error_code error;
    for (fs::directory_iterator fd(fs::path("/proc") / std::to_string(pid) / "fd", error), end; !error && fd != end;
         fd.increment(error)) {
        std::error_code gone;
        links.insert(fs::read_symlink(fd->path(), gone).string());
    }
    return links;
}

long residentKilobytes(pid_t pid)
{
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

bool pipeAtEnd(int readEnd)
{
    pollfd ready{readEnd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

// A process that asked for a sync of a disk that hangs ends at once, and with it everything it held:
// a pipe it had (as a display connection or a lock would be) reaches its end while the sync still
// runs. What goes on with the sync holds that file, not the process's memory or other descriptors,
// and ends once the sync has; the data is on the disk then.
TEST(DiskSync, AProcessEndsWhileItsSyncOfAHangingDiskGoesOnHoldingOnlyWhatItSyncs)
{
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
    if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    disk.holdSyncs();
    const fs::path file = disk.folder() / "track.wav";
    int heldPipe[2];
    ASSERT_EQ(::pipe(heldPipe), 0);

    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        ::close(heldPipe[0]);
        // The memory of a program with its models loaded.
        constexpr std::size_t touched = 256u << 20;
        char* memory = static_cast<char*>(std::malloc(touched));
        if (!memory) ::_exit(3);
        std::memset(memory, 1, touched);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, "RIFF", 4) != 4) ::_exit(2);
        std::thread([fd] { platform::syncToDisk(fd); }).detach();
        if (!testsupport::waitFor([&] { return disk.syncsBegun() >= 1; }, 60s)) ::_exit(4);
        ::_exit(memory[touched - 1] == 1 ? 0 : 5);
    }
    ::close(heldPipe[1]);

    int status = -1;
    const bool ended = testsupport::waitFor([&] { return ::waitpid(asker, &status, WNOHANG) == asker; }, 60s);
    const bool pipeReleased = testsupport::waitFor([&] { return pipeAtEnd(heldPipe[0]); }, 10s);
    const bool syncStillRunning = disk.syncsDone() == 0;
    ASSERT_TRUE(ended) << "the process waited for its sync";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(pipeReleased) << "what the process held outlived it";
    EXPECT_TRUE(syncStillRunning) << "the sync did not hang: the test shows nothing";

    const std::vector<pid_t> holders = testsupport::holdersOf(file, ::getpid());
    ASSERT_EQ(holders.size(), 1u) << "one process goes on with the sync";
    const pid_t helper = holders.front();
    EXPECT_LT(residentKilobytes(helper), 64 * 1024) << "the sync keeps the program's memory";
    // Besides: the program's standard error, where the helper says what it meets (a pipe there it lets
    // go of with the program).
    std::error_code unknown;
    const std::string standardError = fs::read_symlink("/proc/self/fd/2", unknown).string();
    for (const std::string& link : descriptorsOf(helper))
        EXPECT_TRUE(link == file.string() || link == "/dev/null" || link.rfind("socket:", 0) == 0 || link == standardError)
            << "the sync holds " << link;

    disk.releaseSyncs();
    EXPECT_TRUE(testsupport::waitFor([&] { return disk.syncsDone() >= 1; }, 60s));
    EXPECT_TRUE(testsupport::waitFor([&] { return !fs::exists(fs::path("/proc") / std::to_string(helper)); }, 60s))
        << "the helper outlived its last sync";
    EXPECT_EQ(testsupport::readFile(disk.source() / "track.wav"), "RIFF");
    ::close(heldPipe[0]);
}

// The end of the program lets go of every socket while a thread still waits for a sync's answer:
// that sync fails for the thread as cut off by the end, and the thread never syncs the file itself,
// since it would wait in the kernel behind the helper's sync and hold the process with it; nor does a
// sync asked after the end start a helper of its own.
TEST(DiskSync, ASyncWhoseAnswerIsCutOffFailsWithoutWaitingInTheKernel)
{
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
    if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    disk.holdSyncs();
    const fs::path file = disk.folder() / "meeting.json";

    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, "{}", 2) != 2) ::_exit(2);
        std::atomic<int> result{-1};
        std::thread([fd, &result] { result = platform::syncToDisk(fd); }).detach();
        if (!testsupport::waitFor([&] { return disk.syncsBegun() >= 1; }, 60s)) ::_exit(4);
        testsupport::endAsTheProgramDoes();
        if (!testsupport::waitFor([&] { return result != -1; }, 30s)) ::_exit(7);
        if (result != platform::syncCutOffByTheEnd) ::_exit(8);
        ::_exit(platform::syncToDisk(fd) == platform::syncCutOffByTheEnd ? 0 : 9);
    }
    int status = -1;
    const bool ended = testsupport::waitFor([&] { return ::waitpid(asker, &status, WNOHANG) == asker; }, 60s);
    disk.releaseSyncs();
    if (!ended) ::waitpid(asker, &status, 0);
    EXPECT_TRUE(ended) << "a thread of the process waited in the kernel for the sync";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(testsupport::waitFor([&] { return disk.syncsDone() >= 1; }, 60s));
    EXPECT_EQ(disk.syncsBegun(), 1) << "a helper was started after the end";
}

// A helper killed while it syncs (the system ends it for memory, a logout ends the user's processes)
// is no failure of the disk: the sync is asked again of the next helper, and the thread hears that
// it is synced.
TEST(DiskSync, ASyncWhoseHelperWasKilledIsAskedAgainOfTheNextHelper)
{
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
    if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    disk.holdSyncs();
    const fs::path file = disk.folder() / "mic.wav";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "RIFF", 4), 4);
    std::atomic<int> result{-1};
    std::thread asker([&] { result = platform::syncToDisk(fd, true); });
    std::vector<pid_t> holders;
    const bool syncing = testsupport::waitFor(
        [&] { return disk.syncsBegun() >= 1 && (holders = testsupport::holdersOf(file, ::getpid())).size() == 1; }, 60s);
    if (syncing) ::kill(holders.front(), SIGKILL);
    // The killed helper leaves the kernel only once its sync there has ended.
    disk.releaseSyncs();
    asker.join();
    ::close(fd);
    ASSERT_TRUE(syncing) << "no helper synced the file";
    EXPECT_EQ(result, 0) << std::strerror(result);
    EXPECT_GE(disk.syncsBegun(), 2) << "the sync was not asked again";
}

// Copies of a program that syncs, in a folder anyone may write to, with a program of the helper's name
// beside them, one folder above and in the helper's folder of the build tree above: none of those
// runs. A copy outside the build tree runs only the helper beside it, and the one another user put in a
// folder others may write to is refused, with why: the syncs run in the threads that ask for them.
TEST(DiskHelper, RunsOnlyFromItsOwnPlaceNeverFromAFolderNearTheProgram)
{
    testsupport::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const fs::path marker = shared.path() / "planted-helper-ran";
    const auto plant = [&](const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path script = folder / "parlora-disk-helper";
        testsupport::writeFile(script, "#!/bin/sh\necho \"$0\" >> " + marker.string() + "\n");
        fs::permissions(script, fs::perms(0755));
        // Someone else's, as what another user plants is (root may hand it over); a file of root's in
        // a sticky folder of root's could be run.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
        }
    };
    plant(shared.path());
    plant(shared.path() / "platform" / "foundation");
    const fs::path probe = testsupport::binaryDir() / "tests" / "platform" / "foundation" / "disk_sync_probe";
    const struct {
        const char* name;
        fs::path folder;
    } copies[] = {
        {"a copy in the shared folder, beside a planted helper", shared.path()},
        {"a copy one folder below it", shared.path() / "copy"},
    };
    for (const auto& copy : copies) {
        plant(copy.folder);
        fs::copy_file(probe, copy.folder / "disk_sync_probe", fs::copy_options::overwrite_existing);
        const fs::path data = copy.folder / "data";
        testsupport::ChildStreams streams;
        streams.outputFile = copy.folder / "output";
        testsupport::ChildProcess run({(copy.folder / "disk_sync_probe").string(), data.string()}, {}, streams);
        ASSERT_TRUE(testsupport::waitFor([&] { return !run.running(); }, 30s)) << copy.name;
        const std::string output = testsupport::readFile(streams.outputFile);
        EXPECT_EQ(run.stop(), 0) << copy.name << ": " << output;
        EXPECT_NE(output.find("thread 0\n"), std::string::npos) << copy.name << ": " << output;
        // The shared folder, one above it (/tmp, which is shared as well), or the planted helper itself.
        const std::string said = "Disk helper " + (copy.folder / "parlora-disk-helper").string() + " cannot be run (";
        EXPECT_NE(output.find(said), std::string::npos) << copy.name << ": " << output;
        EXPECT_NE(output.find("another user's, or writable by others)"), std::string::npos) << copy.name << ": " << output;
        EXPECT_EQ(testsupport::readFile(data), "synced") << copy.name;
        EXPECT_FALSE(fs::exists(marker)) << copy.name << ": ran " << testsupport::readFile(marker);
    }
}

// The helper's place holds no program that can be run (a package without it, its x bit lost): that
// is said once, with the place, and the syncs run in the threads that ask for them.
TEST(DiskHelper, AHelperThatCannotBeRunIsSaidOnceWithItsPlaceAndTheThreadsSyncThemselves)
{
    // Each case breaks a helper that runs, for a reason of its own.
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    const fs::path helper = testsupport::binaryDir() / "platform" / "foundation" / "parlora-disk-helper";
    const fs::path probe = testsupport::binaryDir() / "tests" / "platform" / "foundation" / "disk_sync_probe";
    testsupport::TempDir work;
    const fs::path unrunnable = work.path() / "unrunnable";
    testsupport::writeFile(unrunnable, "#!/bin/sh\n");
    fs::permissions(unrunnable, fs::perms(0644));
    // Each in a mount namespace of its own, so that only the probe sees the helper's place changed.
    const struct {
        const char* name;
        std::string change;
        const char* reason;
    } cases[] = {
        {"missing", "mount -t tmpfs none \"$(dirname \"$0\")\"", "No such file or directory"},
        {"not a file", "mount --bind /dev/null \"$0\"", "not a regular file"},
        {"not executable", "mount --bind " + unrunnable.string() + " \"$0\"", "not executable"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ChildStreams streams;
        streams.outputFile = work.path() / ("case-" + std::to_string(++round) + ".out");
        const fs::path data = work.path() / "data";
        testsupport::ChildProcess run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                       c.change + " && exec \"$1\" \"$2\"", helper.string(), probe.string(), data.string()},
                                      {}, streams);
        ASSERT_TRUE(testsupport::waitFor([&] { return !run.running(); }, 30s));
        const int status = run.stop();
        const std::string output = testsupport::readFile(streams.outputFile);
        if (output.find("unshare:") != std::string::npos || output.find("mount:") != std::string::npos)
            SKIP_UNLESS_CI("no mount namespace here: " << output);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("thread 0\n"), std::string::npos) << output;
        const std::string said = "Disk helper " + helper.string() + " cannot be run (" + c.reason + ")";
        const std::size_t first = output.find(said);
        EXPECT_NE(first, std::string::npos) << output;
        EXPECT_EQ(output.find(said, first + 1), std::string::npos) << "said more than once:\n" << output;
        EXPECT_EQ(testsupport::readFile(data), "synced");
    }
}

// The rule of the folders on the way to the helper, by what the system says of each and of the folder it
// is entered from: only root and the person may change any of them, but a folder of root's that anyone
// may write to is passed where its sticky bit keeps others from taking away or replacing what lies in
// it, and what lies in it is root's or the person's alone.
TEST(DiskHelper, AFolderOthersMayWriteToIsPassedOnlyWhereItIsRootsAndStickyAndTheNextOneIsAlone)
{
    constexpr uid_t person = 1000;
    constexpr uid_t other = 1001;
    const auto made = [](uid_t owner, mode_t mode) {
        struct stat info {};
        info.st_uid = owner;
        info.st_mode = mode;
        return info;
    };
    const struct stat rootsFolder = made(0, S_IFDIR | 0755);
    const struct stat tmp = made(0, S_IFDIR | 01777);
    const struct Case {
        const char* name;
        struct stat info;
        std::optional<struct stat> above; // none: / itself
        bool othersMayChange;
    } cases[] = {
        {"/, root's alone", rootsFolder, std::nullopt, false},
        {"a folder of root's alone", rootsFolder, rootsFolder, false},
        {"a folder of the person's alone", made(person, S_IFDIR | 0700), rootsFolder, false},
        {"a folder of the person's others may read", made(person, S_IFDIR | 0755), rootsFolder, false},
        {"/tmp: root's, sticky, open to all", tmp, rootsFolder, false},
        {"root's, sticky, written by its group alone", made(0, S_IFDIR | 01775), rootsFolder, false},
        {"the person's folder in /tmp", made(person, S_IFDIR | 0755), tmp, false},
        {"a folder of root's in /tmp", rootsFolder, tmp, false},
        {"the helper, root's, in /tmp", made(0, S_IFREG | 0755), tmp, false},
        {"the helper, the person's, in /tmp", made(person, S_IFREG | 0700), tmp, false},
        {"a folder of another user's in /tmp", made(other, S_IFDIR | 0755), tmp, true},
        {"the helper, another user's, in /tmp", made(other, S_IFREG | 0755), tmp, true},
        {"the person's folder in /tmp that its group may write to", made(person, S_IFDIR | 0775), tmp, true},
        {"the person's folder in /tmp that others may write to", made(person, S_IFDIR | 0777), tmp, true},
        {"a sticky folder of root's in /tmp", tmp, tmp, true},
        {"root's, open to all, without the sticky bit", made(0, S_IFDIR | 0777), rootsFolder, true},
        {"root's, written by its group, setgid, as an old /usr/local", made(0, S_IFDIR | 02775), rootsFolder, true},
        {"root's, written by its group", made(0, S_IFDIR | 0775), rootsFolder, true},
        {"another user's, sticky, open to all", made(other, S_IFDIR | 01777), rootsFolder, true},
        {"the person's, sticky, open to all", made(person, S_IFDIR | 01777), rootsFolder, true},
        {"another user's, written by them alone", made(other, S_IFDIR | 0755), rootsFolder, true},
        {"a file of root's with the sticky bit, open to all", made(0, S_IFREG | 01777), rootsFolder, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::diskhelper::othersMayChange(c.info, c.above ? &*c.above : nullptr, person), c.othersMayChange) << c.name;
}

// A copy of the program installed under another prefix than the build's (/mnt/opt/parlora, in a mount
// namespace of its own where /mnt is a fresh folder of root's) runs the helper installed beside it,
// never the build tree's, and only where no one but its owner can change it: the file, every folder
// above it up to /, and where a link leads. A folder of root's that others may write to is passed
// where it is sticky, as /tmp, and the next one down is root's or the person's alone. Each start looks again: a helper changed after the first
// start is not started again. Where the helper is refused, that is said with why, and the syncs run in
// the threads that ask for them.
TEST(DiskHelper, AnInstalledCopyRunsTheHelperBesideItOnlyWhereNoOneElseCanChangeIt)
{
    const fs::path helper = testsupport::binaryDir() / "platform" / "foundation" / "parlora-disk-helper";
    const fs::path probe = testsupport::binaryDir() / "tests" / "platform" / "foundation" / "disk_sync_probe";
    testsupport::TempDir work;
    const std::string bin = "/mnt/opt/parlora/bin";
    const std::string besideIt = bin + "/parlora-disk-helper";
    const std::string copyHelper = "cp \"$3\" " + besideIt;
    const std::string refused = "Disk helper " + besideIt + " cannot be run (";
    const struct {
        const char* name;
        std::string setUp; // run before the program starts
        std::string afterwards; // run by the program after its first syncs, before its child's
        std::string output;
        std::string said;
    } cases[] = {
        {"its helper beside it", copyHelper, {}, "helper 0\n", {}},
        {"no helper beside it", {}, {}, "thread 0\n", refused + "No such file or directory)"},
        {"its helper writable by its group", copyHelper + " && chmod 0775 " + besideIt, {}, "thread 0\n",
         refused + "another user's, or writable by others)"},
        {"a folder of root's above it that others may write to, sticky as /tmp", copyHelper + " && chmod 1777 /mnt/opt", {},
         "helper 0\n", {}},
        {"a sticky folder above it whose next folder down others may write to",
         copyHelper + " && chmod 1777 /mnt/opt && chmod 0777 /mnt/opt/parlora", {}, "thread 0\n",
         refused + "the folder /mnt/opt/parlora is another user's, or writable by others)"},
        {"a sticky folder above it whose next folder down is another user's",
         copyHelper + " && chmod 1777 /mnt/opt && chown 65534 /mnt/opt/parlora", {}, "thread 0\n",
         refused + "the folder /mnt/opt/parlora is another user's, or writable by others)"},
        {"two sticky folders in a row", copyHelper + " && chmod 1777 /mnt/opt /mnt/opt/parlora", {}, "thread 0\n",
         refused + "the folder /mnt/opt/parlora is another user's, or writable by others)"},
        {"a sticky folder of another user's", copyHelper + " && chmod 1777 /mnt/opt && chown 65534 /mnt/opt", {}, "thread 0\n",
         refused + "the folder /mnt/opt is another user's, or writable by others)"},
        {"a folder others may write to, without the sticky bit", copyHelper + " && chmod 0777 /mnt/opt", {}, "thread 0\n",
         refused + "the folder /mnt/opt is another user's, or writable by others)"},
        {"a folder its group may write to, as an old root:staff 2775 /usr/local", copyHelper + " && chmod 2775 /mnt/opt", {},
         "thread 0\n", refused + "the folder /mnt/opt is another user's, or writable by others)"},
        {"a link to a helper of root's in a sticky folder others may write to",
         "mkdir -m 1777 /mnt/shared && cp \"$3\" /mnt/shared/ && ln -s /mnt/shared/parlora-disk-helper " + besideIt, {},
         "helper 0\n", {}},
        {"a link to a helper of another user's in a sticky folder",
         "mkdir -m 1777 /mnt/shared && cp \"$3\" /mnt/shared/ && chown 65534 /mnt/shared/parlora-disk-helper && ln -s "
             "/mnt/shared/parlora-disk-helper " + besideIt,
         {}, "thread 0\n", refused + "another user's, or writable by others)"},
        {"a link to a helper where only root may write", "mkdir -p /mnt/lib && cp \"$3\" /mnt/lib/ && ln -s /mnt/lib/parlora-disk-helper " + besideIt,
         {}, "helper 0\n", {}},
        {"its helper made writable by its group after the first start", copyHelper, "chmod 0775 " + besideIt,
         "helper 0\nchild thread 0\n", refused + "another user's, or writable by others)"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ChildStreams streams;
        streams.outputFile = work.path() / ("case-" + std::to_string(++round) + ".out");
        const fs::path data = work.path() / "data";
        std::string script = "mount -t tmpfs -o mode=0755 none /mnt && mkdir -p " + bin + " && cp \"$1\" " + bin + "/";
        if (!c.setUp.empty()) script += " && " + c.setUp;
        script += " && exec " + bin + "/disk_sync_probe \"$2\"";
        std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                      probe.string(), data.string(), helper.string()};
        if (!c.afterwards.empty()) argv[6] += " \"$4\"", argv.push_back(c.afterwards);
        testsupport::ChildProcess run(argv, {}, streams);
        ASSERT_TRUE(testsupport::waitFor([&] { return !run.running(); }, 30s));
        const int status = run.stop();
        const std::string output = testsupport::readFile(streams.outputFile);
        if (output.find("unshare:") != std::string::npos || output.find("mount:") != std::string::npos)
            SKIP_UNLESS_CI("no mount namespace here: " << output);
        EXPECT_EQ(status, 0) << output;
        std::string printed;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Disk helper") == std::string::npos) printed += line + "\n";
        EXPECT_EQ(printed, c.output) << output;
        if (c.said.empty())
            EXPECT_EQ(output.find("cannot be"), std::string::npos) << output;
        else
            EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_EQ(testsupport::readFile(data), "synced");
    }
}

namespace {

int childrenEnded = 0;
void countChildEnd(int) { ++childrenEnded; }

} // namespace

// A sync of a descriptor that is not open is answered as the system's sync answers it, EBADF, by the
// helper that runs: none is started again for it (each such sync once started two).
TEST(DiskSync, ADescriptorThatIsNotOpenIsAnsweredWithoutANewHelper)
{
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    testsupport::TempDir folder;
    const fs::path file = folder.path() / "data";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a process of its own, whose helper is its own: each helper started is a child that ends.
        struct sigaction counting {};
        counting.sa_handler = countChildEnd;
        sigemptyset(&counting.sa_mask);
        counting.sa_flags = SA_RESTART;
        ::sigaction(SIGCHLD, &counting, nullptr);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || platform::syncToDisk(fd) != 0 || !platform::diskhelper::syncsRunInTheHelper()) ::_exit(3);
        const int started = childrenEnded;
        // Far above every descriptor the process has, and will have: never open.
        const int closed = 1 << 20;
        for (int i = 0; i < 5; ++i)
            if (platform::syncToDisk(closed) != EBADF) ::_exit(4);
        if (platform::syncToDisk(fd) != 0) ::_exit(5);
        if (childrenEnded != started || started < 1) ::_exit(10 + std::min(childrenEnded - started, 100));
        // The helper's own answer: not a fall-back to a sync in this thread.
        ::_exit(platform::diskhelper::sync(closed, true) == std::optional<int>(EBADF) ? 0 : 6);
    }
    int status = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s));
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code >= 10 ? std::to_string(code - 10) + " helpers started for the syncs of a descriptor not open"
                                      : "exit status " + std::to_string(code));
}

// A file handed over lands once the disk lets it into its folder, after its handing process has
// ended; until then the saving lock is held, and a start that looks finds it so.
TEST(DiskHelper, AFileHandedOverLandsAfterTheProcessEndedAndHoldsTheLockUntilThen)
{
    SKIP_UNLESS_THE_DISK_HELPER_RUNS();
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
    if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    testsupport::TempDir runtime;
    const fs::path lock = runtime.path() / "parlora-saving.lock";
    fs::create_directories(disk.folder() / "Meetings");
    testsupport::writeFile(disk.source() / "Meetings" / "a.json", "old");
    disk.holdSyncs();

    const pid_t quitter = ::fork();
    ASSERT_GE(quitter, 0);
    if (quitter == 0) {
        // The folder's sync runs and holds the folder: nothing gets into it until it ends.
        std::thread([&] { [[maybe_unused]] const auto synced = platform::syncFolder(disk.folder() / "Meetings"); }).detach();
        if (!testsupport::waitFor([&] { return disk.syncsBegun() >= 1; }, 60s)) ::_exit(4);
        const bool taken = platform::diskhelper::handOver(disk.folder() / "Meetings" / "a.json", "renamed", 0600, lock);
        const bool notYet = !platform::diskhelper::settled(std::chrono::steady_clock::now() + 200ms);
        ::_exit(taken ? (notYet ? 0 : 6) : 5);
    }
    int status = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return ::waitpid(quitter, &status, WNOHANG) == quitter; }, 60s))
        << "the process waited for the disk";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(platform::diskhelper::savingLockHeld(lock));
    EXPECT_EQ(testsupport::readFile(disk.source() / "Meetings" / "a.json"), "old");

    disk.releaseSyncs();
    EXPECT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(lock); }, 60s));
    EXPECT_EQ(testsupport::readFile(disk.source() / "Meetings" / "a.json"), "renamed");
    struct stat info {};
    ASSERT_EQ(::stat((disk.source() / "Meetings" / "a.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace
