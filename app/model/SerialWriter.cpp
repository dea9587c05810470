#include "app/model/SerialWriter.h"

#include <algorithm>
#include <exception>
#include <vector>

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

bool SerialWriter::waitIdle(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return order_.empty() && backgroundOrder_.empty() && !inFlight_; });
}

bool SerialWriter::finish(std::chrono::steady_clock::time_point takeOverAt, std::chrono::steady_clock::time_point giveUpAt)
{
    std::vector<Job> left;
    {
        std::unique_lock lock(mutex_);
        if (takenOver_)
            return true;
        hurry_ = true;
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
        if (wasIdle)
            return true;
        // The job in flight is run again: its own run may be held in a sync for longer than the
        // process lives. Whichever of the two commits first puts the same state in place.
        if (inFlight_ && !inFlight_->background)
            left.push_back(*inFlight_);
        for (const std::string& key : order_)
            left.push_back(std::move(pending_.at(key)));
        order_.clear();
        pending_.clear();
    }
    changed_.notify_all();
    platform::Log::parlora("Quit: the writer is still busy; " + std::to_string(left.size())
                               + " writes are put in place without syncs",
                           platform::LogLevel::warning);
    takeOver_ = std::thread([this, left = std::move(left)] {
        for (const Job& job : left)
            runJob(job, false);
        std::lock_guard lock(mutex_);
        takenOverDone_ = true;
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, giveUpAt, [this] { return takenOverDone_; }))
        platform::Log::parlora("Quit: the disk holds the last writes; the next start recovers what they missed",
                               platform::LogLevel::warning);
    return false;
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
        const bool durable = !hurry_;
        lock.unlock();
        runJob(*job, durable);
        lock.lock();
        inFlight_.reset();
        changed_.notify_all();
    }
}

void SerialWriter::runJob(const Job& job, bool durable)
{
    std::error_code result;
    try {
        result = job.work(Pass(*this, job.key, job.generation, durable));
    } catch (const std::system_error& failure) {
        result = failure.code();
    } catch (const std::exception& failure) {
        platform::Log::parlora("write of " + job.key + " failed: " + failure.what(), platform::LogLevel::error);
        result = std::make_error_code(std::errc::io_error);
    }
    if (job.done)
        job.done(result);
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
