#include "app/model/SerialWriter.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/foundation/PrivateFolders.h"
#include "platform/log/Log.h"

namespace parlora {

SerialWriter::SerialWriter() : thread_([this] { run(); }) {}

SerialWriter::~SerialWriter()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (takeOver_.joinable())
        takeOver_.join();
}

void SerialWriter::submit(const std::string& key, Work work, Done done)
{
    std::unique_lock lock(mutex_);
    Job job{key, ++nextGeneration_, std::move(work), std::move(done)};
    if (takenOver_) {
        // finish() has run what there was and the process ends next: what comes now is still put in
        // place, here and without syncs, so that nothing asked for is left out.
        lock.unlock();
        runJob(job, false);
        return;
    }
    // The replaced job's place goes with it: what was asked for in between (a file the meeting's new
    // state relies on) is written first, so the latest jobs run in the order they were asked for.
    if (pending_.contains(key))
        order_.erase(std::find(order_.begin(), order_.end(), key));
    pending_.insert_or_assign(key, std::move(job));
    order_.push_back(key);
    lock.unlock();
    changed_.notify_all();
}

void SerialWriter::submitFile(File file, Done done)
{
    const std::string key = fileKey(file.path);
    submit(
        key,
        [file = std::move(file)](const Pass& pass) {
            if (file.makeFolder) {
                std::error_code error;
                platform::createPrivateFolders(file.path.parent_path(), error);
                if (error)
                    return error;
            }
            writeFileAtomically(file.path, file.bytes, pass.replacing(file.mode));
            return std::error_code();
        },
        std::move(done));
}

void SerialWriter::submitBackground(const std::string& key, Work work, Done done)
{
    std::unique_lock lock(mutex_);
    if (hurry_ || takenOver_)
        return; // the quit: the next start does it again
    if (background_.contains(key))
        backgroundOrder_.erase(std::find(backgroundOrder_.begin(), backgroundOrder_.end(), key));
    background_.insert_or_assign(key, Job{key, ++nextGeneration_, std::move(work), std::move(done), true});
    backgroundOrder_.push_back(key);
    lock.unlock();
    changed_.notify_all();
}

bool SerialWriter::isPending(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return pending_.contains(key) || background_.contains(key) || (inFlight_ && inFlight_->key == key);
}

std::map<std::string, std::error_code> SerialWriter::refused() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

bool SerialWriter::waitIdle(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return order_.empty() && backgroundOrder_.empty() && !inFlight_; });
}

bool SerialWriter::waitFinished(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return finishing_ && changed_.wait_until(lock, deadline, [this] { return finished_; });
}

void SerialWriter::hurry(std::chrono::steady_clock::time_point syncsEndBy)
{
    {
        std::lock_guard lock(syncTimesMutex_);
        syncsEndBy_ = std::min(syncsEndBy_, syncsEndBy);
    }
    hurry_ = true;
}

bool SerialWriter::Pass::durable(const std::filesystem::path& folder) const
{
    if (!durable_)
        return false;
    noteSyncEnded();
    if (!writer_.maySync(folder))
        return false;
    syncSince_ = std::chrono::steady_clock::now();
    syncFolder_ = folder;
    return true;
}

void SerialWriter::Pass::noteSyncEnded() const
{
    if (!syncSince_)
        return;
    writer_.noteSync(syncFolder_, std::chrono::steady_clock::now() - *syncSince_);
    syncSince_.reset();
}

void SerialWriter::noteSync(const std::filesystem::path& folder, std::chrono::steady_clock::duration took)
{
    std::lock_guard lock(syncTimesMutex_);
    for (const std::filesystem::path& where : {folder, std::filesystem::path()}) {
        auto& times = syncTimes_[where];
        times.push_back(took);
        if (times.size() > syncsRemembered)
            times.pop_front();
        if (where.empty())
            break;
    }
}

bool SerialWriter::maySync(const std::filesystem::path& folder) const
{
    if (!hurried())
        return true;
    std::lock_guard lock(syncTimesMutex_);
    auto found = syncTimes_.find(folder);
    if (found == syncTimes_.end())
        found = syncTimes_.find(std::filesystem::path());
    // Nothing synced yet: how long a sync takes here is unknown, and the quit cannot wait to find out.
    if (found == syncTimes_.end() || found->second.empty())
        return false;
    const auto slowest = *std::max_element(found->second.begin(), found->second.end());
    return slowest < quickSync && std::chrono::steady_clock::now() + slowest < syncsEndBy_;
}

bool SerialWriter::finish(std::chrono::steady_clock::time_point takeOverAt, std::chrono::steady_clock::time_point giveUpAt)
{
    hurry(takeOverAt);
    std::vector<Job> left;
    {
        std::unique_lock lock(mutex_);
        if (takenOver_)
            return true;
        finishing_ = true;
        if (!backgroundOrder_.empty())
            platform::Log::parlora("Quit: " + std::to_string(backgroundOrder_.size())
                                       + " background writes are left to the next start",
                                   platform::LogLevel::info);
        backgroundOrder_.clear();
        background_.clear();
        changed_.notify_all();
        const auto idle = [this] { return order_.empty() && (!inFlight_ || inFlight_->background); };
        const bool wasIdle = changed_.wait_until(lock, takeOverAt, idle);
        takenOver_ = true;
        if (wasIdle) {
            finished_ = true;
            changed_.notify_all();
            lock.unlock();
            logRefused();
            return true;
        }
        // The job in flight is run again: its own run may be held in a sync for longer than the
        // process lives. Whichever of the two commits first puts the same state in place.
        if (inFlight_ && !inFlight_->background)
            left.push_back(*inFlight_);
        for (const std::string& key : order_)
            left.push_back(std::move(pending_.at(key)));
        order_.clear();
        pending_.clear();
        for (const Job& job : left)
            takeOverLeft_.push_back(job.key);
    }
    changed_.notify_all();
    platform::Log::parlora("Quit: the disk still holds a sync; " + std::to_string(left.size())
                               + " writes go in place without syncs",
                           platform::LogLevel::warning);
    takeOver_ = std::thread([this, left = std::move(left)] {
        for (const Job& job : left) {
            runJob(job, false);
            std::lock_guard lock(mutex_);
            takeOverLeft_.pop_front();
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        takenOverDone_ = true;
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, giveUpAt, [this] { return takenOverDone_; })) {
        platform::Log::parlora(refused_.empty()
                                   ? "Quit: the last writes are in place, not synced: the kernel puts them on the disk soon"
                                   : "Quit: the last writes have run, not synced; what the disk refused of them is dropped",
                               platform::LogLevel::notice);
    } else {
        std::string keys;
        for (const std::string& key : takeOverLeft_)
            keys += (keys.empty() ? "" : ", ") + key;
        platform::Log::parlora("Quit: the disk holds the last writes; not in place when the program ends: " + keys,
                               platform::LogLevel::error);
    }
    finished_ = true;
    changed_.notify_all();
    lock.unlock();
    logRefused();
    return false;
}

void SerialWriter::logRefused() const
{
    for (const auto& [key, cause] : refused())
        platform::Log::parlora("Quit: " + key + " is not written, the disk refused it: " + cause.message(),
                               platform::LogLevel::error);
}

void SerialWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !order_.empty() || !backgroundOrder_.empty() || ending_ || takenOver_; });
        if (takenOver_ || (order_.empty() && backgroundOrder_.empty()))
            return; // taken over at the quit, or ending with nothing left
        // A background job only where no other waits.
        const bool background = order_.empty();
        std::deque<std::string>& order = background ? backgroundOrder_ : order_;
        const std::string key = std::move(order.front());
        order.pop_front();
        auto job = std::make_shared<const Job>(std::move((background ? background_ : pending_).extract(key).mapped()));
        inFlight_ = job;
        lock.unlock();
        runJob(*job, true);
        lock.lock();
        inFlight_.reset();
        changed_.notify_all();
    }
}

void SerialWriter::runJob(const Job& job, bool durable)
{
    std::error_code result;
    const Pass pass(*this, job.key, job.generation, durable);
    try {
        result = job.work(pass);
    } catch (const std::system_error& failure) {
        result = failure.code();
    } catch (const std::exception& failure) {
        platform::Log::parlora("write of " + job.key + " failed: " + failure.what(), platform::LogLevel::error);
        result = std::make_error_code(std::errc::io_error);
    }
    pass.noteSyncEnded();
    {
        std::lock_guard lock(mutex_);
        noteResult(job.key, result);
    }
    if (job.done)
        job.done(result);
}

void SerialWriter::noteResult(const std::string& key, std::error_code result)
{
    if (result)
        refused_.insert_or_assign(key, result);
    else
        refused_.erase(key);
}

bool SerialWriter::commit(const std::string& key, std::uint64_t generation, const std::function<void()>& replace)
{
    std::lock_guard lock(commitMutex_);
    std::uint64_t& last = committed_[key];
    if (last > generation)
        return false;
    replace();
    last = generation;
    return true;
}

} // namespace parlora
