#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/mount.h>
#include <unistd.h>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

namespace testsupport {

// A folder whose looks (a file's attributes, an open, a read) can be made to wait, as a network share
// that stops answering does, and to answer again.
// Thread rule: hold(), letGo() and the queries from the test's thread; the looks from any thread.
class HangingFolder {
public:
    virtual ~HangingFolder() = default;
    // Where the files are, for the program to read.
    virtual std::filesystem::path folder() const = 0;
    // From now on every look waits until letGo().
    virtual void hold() = 0;
    virtual void letGo() = 0;
    // How many looks waited so far.
    virtual int held() const = 0;
};

// The kernel's kind: a FUSE mount (tools/hung_folder) over a folder of its own, whose every operation
// (reads, and writes, renames and removals where it is writable) waits in the kernel while held, as a
// stalled share's do, and whose looks at a file fail as a bad disk's or a file without
// permission do (even for root). available() says whether the machine let it mount, reason() why not.
// With `slowSync` the folder can be written too, and every sync of a file or folder in it takes that
// long, as on a slow USB stick or a network share.
class FuseHangingFolder final : public HangingFolder {
public:
    explicit FuseHangingFolder(const std::filesystem::path& program,
                               std::optional<std::chrono::milliseconds> slowSync = std::nullopt) {
        std::error_code error;
        if (!std::filesystem::exists("/dev/fuse", error)) {
            reason_ = "no /dev/fuse on this machine";
            return;
        }
        if (!std::filesystem::exists(program, error)) {
            reason_ = "the FUSE test folder " + program.string() + " was not built (no libfuse3-dev)";
            return;
        }
        std::filesystem::create_directories(source(), error);
        std::filesystem::create_directories(mountPoint(), error);
        std::filesystem::create_directories(control(), error);
        std::vector<std::string> arguments{program.string(), source().string(), mountPoint().string(),
                                           control().string()};
        if (slowSync) {
            arguments.push_back("--slow-sync");
            arguments.push_back(std::to_string(slowSync->count()));
        }
        process_.emplace(arguments);
        // Mounted once the kernel lists it; the listing itself does not look into the folder.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!mounted()) {
            if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
                reason_ = "the kernel did not mount the FUSE test folder (no permission to mount?)";
                process_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FuseHangingFolder() override {
        letEverythingGo();
        if (process_) process_->stop();
        // A program killed before it unmounted leaves the mount behind.
        if (mounted()) ::umount2(mountPoint().c_str(), MNT_DETACH);
    }
    bool available() const { return process_.has_value(); }
    const std::string& reason() const { return reason_; }
    // Where the files are put (outside the mount, never held).
    std::filesystem::path source() const { return root_.path() / "source"; }
    std::filesystem::path folder() const override { return mountPoint(); }
    void hold() override { std::ofstream(control() / "hold") << "held"; }
    // From now on every look waits but one at the attributes of folder() itself, as a share's mount
    // point that answers from its attribute cache while its server is gone; until letGo().
    void holdNames() { std::ofstream(control() / "hold-names") << "held"; }
    void letGo() override {
        std::error_code error;
        std::filesystem::remove(control() / "hold", error);
        std::filesystem::remove(control() / "hold-names", error);
    }
    int held() const override { return count("held"); }
    // Stops and continues the FUSE program itself (SIGSTOP, SIGCONT), as a share's daemon that hangs:
    // every operation waits in the kernel meanwhile, and none is counted in held().
    void freeze() {
        if (process_) ::kill(process_->pid(), SIGSTOP);
    }
    void thaw() {
        if (process_) ::kill(process_->pid(), SIGCONT);
    }
    // Where the mount tells what it does (see tools/hung_folder), for a program of the test's to read.
    std::filesystem::path controlFolder() const { return control(); }
    // With slowSync: the syncs that reached the folder, and those of them that are done.
    int syncsBegun() const { return count("syncs-begun"); }
    int syncsDone() const { return count("syncs-done"); }
    // The files and folders (under source()) of every sync begun, in their order.
    std::vector<std::filesystem::path> syncsLog() const {
        std::ifstream in(control() / "syncs-log");
        std::vector<std::filesystem::path> paths;
        for (std::string line; std::getline(in, line);) paths.push_back(source() / line.substr(1));
        return paths;
    }
    // Whether a sync of the file or folder (under source()) is under way now.
    bool isSyncing(const std::filesystem::path& path) const {
        std::ifstream in(control() / "syncs-running");
        const std::string wanted = "/" + std::filesystem::relative(path, source()).string();
        for (std::string line; std::getline(in, line);)
            if (line == wanted) return true;
        return false;
    }
    // The file or folder (under source()) whose sync began last; empty before the first.
    std::filesystem::path lastSyncBegun() const {
        std::ifstream in(control() / "last-sync-begun");
        std::string path;
        std::getline(in, path);
        return path.empty() ? std::filesystem::path() : source() / path.substr(1);
    }
    // The kernel's answers to a look at one file that fails: its attributes, its opening, its reading;
    // with slowSync also its sync (after the wait), of a file or a folder, and its writes.
    enum class Look { stat, open, read, sync, write, rename };
    // From now on `look` at `file` (a path under source()) fails with the error number `error`, beside
    // the failures made before.
    void fail(Look look, const std::filesystem::path& file, int error) {
        static constexpr const char* names[] = {"stat", "open", "read", "sync", "write", "rename"};
        failures_ += std::string(names[int(look)]) + " " + std::to_string(error) + " "
                     + file.lexically_relative(source()).string() + "\n";
        writeFailures();
    }
    // With slowSync: from now on every write to the folder waits, as on a disk that stopped taking
    // them, until takeWrites(); writesHeld() counts those that had to.
    void holdWrites() { std::ofstream(control() / "hold-writes") << "held"; }
    void takeWrites() {
        std::error_code error;
        std::filesystem::remove(control() / "hold-writes", error);
    }
    int writesHeld() const { return count("writes-held"); }
    // With slowSync: from now on every sync hangs after its wait, as on a disk that stopped answering,
    // until releaseSyncs(); with `only` (a path under source()), only the syncs of that file or folder.
    void holdSyncs(const std::optional<std::filesystem::path>& only = std::nullopt) {
        std::ofstream(control() / "hold-syncs") << (only ? "/" + only->lexically_relative(source()).string() + "\n" : "");
    }
    // The same for the syncs of each of `paths` (under source()) alone.
    void holdSyncs(const std::vector<std::filesystem::path>& paths) {
        std::string lines;
        for (const std::filesystem::path& path : paths) lines += "/" + path.lexically_relative(source()).string() + "\n";
        std::ofstream(control() / "hold-syncs") << lines;
    }
    // With slowSync: every sync begun from now on takes `time` instead (the disk answers quickly again).
    void syncsTake(std::chrono::milliseconds time) {
        const auto written = control() / "sync-milliseconds.part";
        std::ofstream(written) << time.count();
        std::filesystem::rename(written, control() / "sync-milliseconds");
    }
    void releaseSyncs() {
        std::error_code error;
        std::filesystem::remove(control() / "hold-syncs", error);
    }
    // Nothing waits any more: every hold ends (the looks', the writes', the syncs', a freeze), so that
    // whatever waits in the folder (a child of the test's, killed or not) can end.
    void letEverythingGo() {
        thaw();
        letGo();
        takeWrites();
        releaseSyncs();
    }
    // Every look answers again.
    void heal() {
        failures_.clear();
        writeFailures();
    }

private:
    // Whole or not at all for the looks that read it meanwhile.
    void writeFailures() {
        const auto written = control() / "fail.part";
        std::ofstream(written) << failures_;
        std::filesystem::rename(written, control() / "fail");
    }
    int count(const char* name) const {
        std::ifstream in(control() / name);
        int count = 0;
        in >> count;
        return count;
    }
    std::filesystem::path mountPoint() const { return root_.path() / "mounted"; }
    std::filesystem::path control() const { return root_.path() / "control"; }
    bool mounted() const {
        std::ifstream mounts("/proc/self/mountinfo");
        const std::string point = " " + mountPoint().string() + " ";
        for (std::string line; std::getline(mounts, line);)
            if (line.find(point) != std::string::npos) return true;
        return false;
    }

    // In memory: a sync takes the time the test gave it, not that time and the machine's disk's too.
    TempDir root_{memoryTemporaryFolder()};
    std::optional<ChildProcess> process_;
    std::string reason_;
    std::string failures_; // the lines of control()/fail
};

} // namespace testsupport
