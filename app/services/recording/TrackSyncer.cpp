#include "app/services/recording/TrackSyncer.h"

#include "app/model/FileIO.h"

#include "platform/foundation/DiskSync.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace parlora {

TrackSyncer::TrackSyncer(std::vector<std::filesystem::path> tracks, std::vector<std::filesystem::path> folders,
                         Handlers handlers, std::chrono::milliseconds interval)
    : tracks_(std::move(tracks))
    , folders_(std::move(folders))
    , handlers_(std::move(handlers))
    , interval_(interval)
{
    thread_ = std::thread([this] { run(); });
}

TrackSyncer::~TrackSyncer()
{
    finish();
    if (thread_.joinable()) thread_.join();
}

void TrackSyncer::holdOff()
{
    std::lock_guard lock(mutex_);
    heldOff_ = true;
}

bool TrackSyncer::isHeldOff()
{
    std::lock_guard lock(mutex_);
    return heldOff_ && !finishing_;
}

void TrackSyncer::stopSyncing()
{
    std::lock_guard lock(mutex_);
    stopped_ = true;
    finishing_ = true;
    wake_.notify_all();
}

void TrackSyncer::syncOnlyQuickUntil(std::chrono::steady_clock::time_point deadline)
{
    std::lock_guard lock(mutex_);
    if (!quickUntil_ || deadline < *quickUntil_) quickUntil_ = deadline;
}

bool TrackSyncer::isStopped()
{
    std::optional<std::chrono::steady_clock::time_point> until;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return true;
        until = quickUntil_;
    }
    if (!until) return false;
    // Nothing timed yet (a recording stopped by the quit before its tracks were there at a round): the
    // first sync finds out, and on a disk whose syncs take moments every track is on it before the
    // meeting says the stop. On a slow one that single sync holds neither the quit, which waits for it
    // until `until` only, nor the end of the process (syncToDisk).
    if (syncTimes_.empty()) return std::chrono::steady_clock::now() >= *until;
    const auto slowest = *std::max_element(syncTimes_.begin(), syncTimes_.end());
    return slowest >= quickSync || std::chrono::steady_clock::now() + slowest >= *until;
}

void TrackSyncer::noteSync(std::chrono::steady_clock::time_point began)
{
    syncTimes_.push_back(std::chrono::steady_clock::now() - began);
    if (syncTimes_.size() > 4) syncTimes_.pop_front();
}

void TrackSyncer::finish()
{
    std::lock_guard lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
}

bool TrackSyncer::waitUntilDone(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    return doneChanged_.wait_until(lock, deadline, [this] { return done_.load(); });
}

void TrackSyncer::run()
{
    // Opened here, not on the owner's thread: an open on a share that stopped answering waits too.
    std::vector<std::pair<int, std::filesystem::path>> files;
    std::vector<std::filesystem::path> missing = tracks_;
    // Whether a track was found that its folders' entries have not been synced with yet.
    const auto openMissing = [&] {
        bool found = false;
        for (auto it = missing.begin(); it != missing.end();) {
            const int fd = ::open(it->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                ++it;
                continue;
            }
            if (fd >= 0) {
                files.emplace_back(fd, *it);
                found = true;
            } else {
                platform::Log::parlora("Cannot open " + it->string() + " to sync it: " + std::strerror(errno),
                                       platform::LogLevel::warning);
            }
            it = missing.erase(it);
        }
        return found;
    };
    bool first = true;
    bool foldersSynced = false;
    for (;;) {
        bool last;
        {
            std::unique_lock lock(mutex_);
            if (!first) wake_.wait_for(lock, interval_, [this] { return finishing_; });
            if (heldOff_) wake_.wait(lock, [this] { return finishing_; });
            last = finishing_;
        }
        // New entries first: a folder lost takes the tracks with it, however well they were synced.
        // The folders above the recording's own were made before its first track; a track made later
        // has its entry in the recording's folder alone.
        if ((first || !missing.empty()) && openMissing()) {
            const std::size_t count = foldersSynced ? std::min<std::size_t>(1, folders_.size()) : folders_.size();
            for (std::size_t i = 0; i < count && !isStopped(); ++i) syncFolder(folders_[i], i == 0);
            foldersSynced = true;
        }
        bool whole = true;
        for (const auto& [fd, path] : files) {
            if (isStopped()) {
                whole = false;
                break;
            }
            // The recorders are ending: a sync begun now would hold their last writes.
            if (!last && isHeldOff()) {
                whole = false;
                break;
            }
            syncTrack(fd, path);
        }
        // The completed tracks' sizes are in their inodes; their folder is synced once more all the
        // same, so that a stop never leans on the first round having got through.
        if (last && !folders_.empty() && !isStopped()) syncFolder(folders_.front(), true);
        first = false;
        if (last) break;
        if (whole && handlers_.synced) handlers_.synced();
    }
    for (const auto& [fd, path] : files) ::close(fd);
    {
        std::lock_guard lock(mutex_);
        done_.store(true);
    }
    doneChanged_.notify_all();
    if (handlers_.finished) handlers_.finished();
}

void TrackSyncer::syncTrack(int fd, const std::filesystem::path& path)
{
    const auto began = std::chrono::steady_clock::now();
    const int error = platform::syncToDisk(fd, true);
    noteSync(began);
    if (error == 0) return;
    // A file system that cannot sync this kind of file has nothing to put on a disk; a sync the
    // program's end cut off says nothing of the disk.
    if (error == EINVAL || error == EROFS || error == platform::syncCutOffByTheEnd) return;
    report(path, std::error_code(error, std::generic_category()));
}

void TrackSyncer::syncFolder(const std::filesystem::path& folder, bool timed)
{
    const auto began = std::chrono::steady_clock::now();
    const std::error_code error = parlora::syncFolder(folder);
    if (timed) noteSync(began);
    // Gone (a meeting deleted while it was recorded) or never made: nothing of it to keep. Cut off by
    // the program's end: nothing said of the disk.
    if (!error || error == std::errc::no_such_file_or_directory || error.value() == platform::syncCutOffByTheEnd) return;
    // Not ours to read: its entries are the system's to keep, and nothing the person can mend.
    if (error == std::errc::permission_denied) {
        platform::Log::parlora("Cannot open " + folder.string() + " to sync it: " + error.message(),
                               platform::LogLevel::warning);
        return;
    }
    report(folder, error);
}

void TrackSyncer::report(const std::filesystem::path& path, std::error_code cause)
{
    platform::Log::parlora("Cannot sync " + path.string() + " to the disk: " + cause.message(), platform::LogLevel::error);
    if (handlers_.failed) handlers_.failed(path, cause);
}

} // namespace parlora
