#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace parlora {

// Puts one recording's tracks on the disk while they are recorded, on a thread of its own: the
// kernel writes a file back only every half minute or so, and a power cut takes what it still holds.
// Every `interval` each track's written audio and header go to the disk (fdatasync), so neither the
// sound server's delivery thread nor the UI thread ever waits for a disk whose sync takes seconds
// (a slow USB stick, a network share); meanwhile the recording goes on into the page cache.
// The first round also syncs the folders the recording was given (its own, where the tracks' new
// entries are, and the ones above it that may have been made for it): a new file or folder lives
// only once its folder is synced. finish() asks for the last round: the completed tracks, then
// their folder.
// The tracks are opened read-only by path, with a descriptor of the syncer's own, which syncs the
// same file as the writer's. A track that is not there yet (its recorder still makes it, on a disk
// that holds its folder) is looked for again at each round; the round that first finds one syncs the
// folders then, so its new entry is on the disk too. One that never comes (a source that did not
// start) is left out.
// Thread rule: construct, finish and destroy on the owner's thread; the handlers run on the
// syncer's thread, one after the other.
class TrackSyncer {
public:
    static constexpr std::chrono::milliseconds defaultInterval{1000};

    struct Handlers {
        // A round is done: what the tracks held when it began is on the disk.
        std::function<void()> synced;
        // A sync failed (EIO, a full disk, a quota); the syncer goes on with the next round.
        std::function<void(const std::filesystem::path& file, std::error_code cause)> failed;
        // The last round after finish() is done, whether or not its syncs succeeded.
        std::function<void()> finished;
    };

    // Starts the thread, whose first round begins at once. `folders` are synced in the order
    // given, before the tracks.
    TrackSyncer(std::vector<std::filesystem::path> tracks, std::vector<std::filesystem::path> folders,
                Handlers handlers, std::chrono::milliseconds interval = defaultInterval);
    // Finishes (when not asked yet) and waits for the last round.
    ~TrackSyncer();
    TrackSyncer(const TrackSyncer&) = delete;
    TrackSyncer& operator=(const TrackSyncer&) = delete;

    // Begins no further sync of a track until finish(); the one that runs now goes on. For the time
    // the recorders take to end: where a file system holds a file while it syncs it, their last
    // writes would wait for each sync begun meanwhile.
    void holdOff();
    // The quit: no sync begins from now on, the last round's included; the one that runs goes on, and
    // the thread ends after it. On a disk whose syncs take seconds each sync begun would hold the end
    // of the process; the kernel puts the tracks on the disk soon after all the same.
    void stopSyncing();
    // The quit: from now on a sync begins only where this syncer's last syncs of the tracks and their
    // folder were all quick and one more as slow as the slowest of them ends before `deadline`; with none timed yet, one begins
    // before `deadline` and times the rest. A local disk still puts a stopped recording's tracks on the
    // disk before its meeting is written, however short the recording; a disk whose syncs take seconds
    // holds the quit for no sync begun after the quit, and the end of the process for none at all.
    void syncOnlyQuickUntil(std::chrono::steady_clock::time_point deadline);
    // Syncs that took longer than this are slow (see syncOnlyQuickUntil()).
    static constexpr std::chrono::milliseconds quickSync{200};
    // Asks for the last round, to follow the round that runs now; returns at once. Call it once
    // the tracks are complete (their writers closed). Later calls do nothing.
    void finish();
    // The last round is over; the thread ends at once (its `finished` handler may still be running).
    bool isDone() const { return done_.load(); }
    // Blocks until the last round is over or `deadline` has passed; whether it is over. For a program
    // that is about to end, which has nothing left to do but wait.
    bool waitUntilDone(std::chrono::steady_clock::time_point deadline);

private:
    void run();
    bool isHeldOff();
    // Whether no sync may begin now (stopSyncing(), syncOnlyQuickUntil()).
    bool isStopped();
    // A sync that began at `began` is over: its time is kept.
    void noteSync(std::chrono::steady_clock::time_point began);
    void syncTrack(int fd, const std::filesystem::path& path);
    // `timed`: its time tells what the last round takes (the recording's own folder; not the folders
    // above it, which the last round leaves alone and which may lie on another disk).
    void syncFolder(const std::filesystem::path& folder, bool timed);
    void report(const std::filesystem::path& path, std::error_code cause);

    const std::vector<std::filesystem::path> tracks_;
    const std::vector<std::filesystem::path> folders_;
    const Handlers handlers_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable doneChanged_;
    bool finishing_ = false;
    bool heldOff_ = false;
    bool stopped_ = false;
    std::optional<std::chrono::steady_clock::time_point> quickUntil_;
    // The last times of the syncs the last round repeats (the tracks and their folder); the syncer's
    // thread only.
    std::deque<std::chrono::steady_clock::duration> syncTimes_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace parlora
