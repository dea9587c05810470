#include "app/model/SerialWriter.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>

#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/log/Log.h"

namespace parlora {

SerialWriter::SerialWriter(std::chrono::milliseconds retryInterval)
    : retryInterval_(retryInterval), maker_([this] { makeFiles(); }), thread_([this] { run(); })
{
}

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
    // Last: the other two wait for the files of their last jobs to be made.
    {
        std::lock_guard lock(mutex_);
        makerEnds_ = true;
    }
    changed_.notify_all();
    if (maker_.joinable())
        maker_.join();
}

void SerialWriter::submit(const std::string& key, Work work, Done done, const std::string& group, std::vector<Journaled> journal)
{
    submitJob(key, std::move(work), std::move(done), group, std::move(journal), nullptr);
}

void SerialWriter::submitMade(const std::string& key, Work work, Done done, const std::string& group, Make make, bool journaled)
{
    auto making = std::make_shared<Making>();
    making->key = key;
    making->group = group;
    making->make = std::move(make);
    making->journaled = journaled;
    submitJob(key, std::move(work), std::move(done), group, {}, std::move(making));
}

void SerialWriter::journal(const std::string& key, const std::string& group, Make make)
{
    std::unique_lock lock(mutex_);
    if (groupEnded(group, nextGeneration_ + 1))
        return; // its meeting is deleted: nothing of it may come back
    auto making = std::make_shared<Making>();
    making->key = key;
    making->group = group;
    making->generation = ++nextGeneration_;
    making->make = std::move(make);
    making->journalOnly = true;
    lastAsked_[key] = making->generation;
    toMake_.push_back(std::move(making));
    lock.unlock();
    changed_.notify_all();
}

bool SerialWriter::waitMade(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return allMade(); });
}

bool SerialWriter::stillWanted(const Making& making) const
{
    if (groupEnded(making.group, making.generation))
        return false;
    const auto& last = making.journalOnly ? lastAsked_ : lastJob_;
    const auto found = last.find(making.key);
    return found != last.end() && found->second == making.generation;
}

void SerialWriter::adoptMade(Job& job)
{
    // Once only: a retry of the journal since (retryJournal) is the job's, and newer.
    if (!job.making || !job.making->done || job.making->adopted)
        return;
    job.journal = job.making->journal;
    job.stamp = job.making->stamp;
    job.unjournaled = std::move(job.making->unjournaled);
    job.making->adopted = true;
}

void SerialWriter::makeFiles()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !toMake_.empty() || makerEnds_; });
        if (toMake_.empty())
            return;
        const std::shared_ptr<Making> making = std::move(toMake_.front());
        toMake_.pop_front();
        Make make = std::move(making->make);
        making->make = nullptr;
        // Replaced or deleted before its turn: a later state of the key is made after it, or none.
        if (stillWanted(*making)) {
            makingOne_ = true;
            const bool journaling = making->journaled || making->journalOnly;
            const std::optional<std::filesystem::path> spool = journaling ? spool_ : std::nullopt;
            lock.unlock();
            std::vector<Journaled> files;
            try {
                files = make();
            } catch (const std::exception& failure) {
                platform::Log::parlora("write of " + making->key + " failed: it cannot be made: " + failure.what(),
                                       platform::LogLevel::error);
                files.clear();
            }
            // What it was made of goes here, off the lock.
            make = nullptr;
            // Their entries are written off the lock too, which the window's thread may wait for (a long
            // meeting's bytes take milliseconds); the journal takes them under it. Only this thread
            // writes the entries of what is made, in the order asked for. One that cannot be written
            // here is tried again there, which says why it fails.
            std::vector<std::filesystem::path> written;
            if (spool)
                for (Journaled& file : files) {
                    if (!file.entry.empty())
                        continue; // the last run's, which holds it already
                    try {
                        file.entry = platform::diskhelper::spoolFile(*spool, file.path, file.bytes, file.mode, making->key, making->group);
                        written.push_back(file.entry);
                    } catch (const std::system_error&) {
                        file.entry.clear();
                    }
                }
            lock.lock();
            makingOne_ = false;
            // Into the journal before the disk is asked for it, in the order asked for: a later state
            // of the key is made after this one, and has the later entries. One not journaled is
            // stamped all the same: once it lands, the older entries of its files end.
            bool kept = false;
            if (stillWanted(*making)) {
                Job holder{making->key, making->group, making->generation, {}, {}, false, std::nullopt, 0, false, {}, 0, {}, {}};
                writeJournal(holder, journaling ? files : std::vector<Journaled>());
                kept = !holder.journal.empty();
                making->journal = std::move(holder.journal);
                making->stamp = holder.stamp;
                making->unjournaled = std::move(holder.unjournaled);
            }
            // Replaced or deleted meanwhile, or not whole in the journal: nobody puts these in place.
            // What is tried in the journal again is written anew there, not taken as written.
            if (!kept) {
                for (const std::filesystem::path& entry : written)
                    ::unlink(entry.c_str());
                for (Journaled& file : making->unjournaled)
                    if (std::find(written.begin(), written.end(), file.entry) != written.end())
                        file.entry.clear();
            }
            if (!making->journalOnly)
                making->files = std::move(files);
        }
        making->done = true;
        changed_.notify_all();
    }
}

void SerialWriter::submitJob(const std::string& key, Work work, Done done, const std::string& group,
                             std::vector<Journaled> journal, std::shared_ptr<Making> making)
{
    std::unique_lock lock(mutex_);
    // Under mutex_, as endGroup() ends the group: a job asked for meanwhile is either dropped here or
    // older than the end.
    if (groupEnded(group, nextGeneration_ + 1))
        return; // its meeting is deleted: nothing may bring a file of it back
    Job job{key, group, ++nextGeneration_, std::move(work), std::move(done), false, std::nullopt, 0, false, {}, 0, {}, {}};
    lastJob_[key] = lastAsked_[key] = job.generation;
    // Into the journal before the disk is asked for anything, in the order asked for: under mutex_,
    // so that a later job of the key has the later entries. Files still to be made go there once
    // they are, ahead of the job.
    // Files that come whole wait their turn there too while something made before them has not
    // gone in yet: the journal takes every state in the order asked for, also where it has room for
    // the first of them only.
    if (!making && !journal.empty() && !allMade()) {
        making = std::make_shared<Making>();
        making->key = key;
        making->group = group;
        making->make = [files = std::move(journal)] { return files; };
    }
    if (making) {
        making->generation = job.generation;
        job.making = making;
        toMake_.push_back(std::move(making));
    } else {
        writeJournal(job, journal);
    }
    // A job kept to be tried again holds an older state: this one carries the latest.
    kept_.erase(key);
    refusedAtQuit_.erase(key);
    if (takenOver_) {
        // The writer's own thread hangs in a sync and the process ends next: the take-over's thread
        // puts this in place after what it has, so that a file asked for earlier (the coverage a
        // meeting relies on) lands first, and no caller (the UI thread) waits for the disk.
        afterTakeOver_.push_back(std::move(job));
        lock.unlock();
        changed_.notify_all();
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
    const std::string group = file.group;
    submit(
        key,
        [file](const Pass& pass) {
            // Only when missing: a folder made again waits for its parent, which a disk that syncs it
            // may hold.
            std::error_code notThere;
            std::error_code folderRefused;
            if (file.makeFolder && !std::filesystem::is_directory(file.path.parent_path(), notThere))
                platform::createPrivateFolders(file.path.parent_path(), folderRefused);
            // Where its folder cannot be made the file is still offered: at the quit the spool keeps
            // it for the next start, which makes the folder again, and it counts among what the spool
            // is to keep. Refused then for the folder's reason.
            try {
                writeFileAtomically(file.path, file.bytes, pass.replacing(file.mode));
                return std::error_code();
            } catch (const std::system_error&) {
                if (!folderRefused)
                    throw;
                return folderRefused;
            }
        },
        std::move(done), group, {{file.path, file.bytes, file.mode}});
}

void SerialWriter::writeJournal(Job& job, const std::vector<Journaled>& files, bool again)
{
    if (!spool_)
        return;
    std::vector<JournalEntry> entries;
    bool whole = true;
    for (const Journaled& file : files) {
        JournalEntry entry{file.path, file.entry, file.bytes.size(), std::hash<std::string_view>()(file.bytes)};
        if (entry.entry.empty()) {
            try {
                entry.entry = platform::diskhelper::spoolFile(*spool_, file.path, file.bytes, file.mode, job.key, job.group);
            } catch (const std::system_error& failure) {
                // Said once: it is tried again with each try of the disk.
                if (!again)
                    platform::Log::parlora(job.key + " is not kept in the journal, a kill or a quit before it lands loses it: "
                                               + failure.what(),
                                           platform::LogLevel::warning);
                whole = false;
                break;
            }
        }
        entries.push_back(std::move(entry));
    }
    job.stamp = platform::diskhelper::lastSequence(*spool_);
    const auto earlier = journaled_.find(job.key);
    if (!whole) {
        // Some of it kept is none of it kept: the latest state is not whole in the journal, and an
        // older one there must not go back over what this job puts in place unsynced.
        for (const JournalEntry& entry : entries)
            if (std::find_if(files.begin(), files.end(), [&](const Journaled& f) { return f.entry == entry.entry; }) == files.end())
                ::unlink(entry.entry.c_str());
        entries.clear();
        if (earlier != journaled_.end() && !earlier->second.empty())
            spooled_.insert_or_assign(job.key, job.group);
        // Tried again as the disk is (retryJournal): room may come back before the disk takes it.
        job.unjournaled = files;
    } else {
        job.unjournaled.clear();
        if (again && !files.empty())
            platform::Log::parlora(job.key + " is kept in the journal now", platform::LogLevel::notice);
    }
    // The older states of its files end, by the spool's one rule: where this state is whole in the
    // journal, those no helper holds (one a helper holds may be in a sync that would hold this job's
    // rename; it never goes in place any more); where the journal cannot take it, every one, whoever
    // holds it: none of them may go back over what this job puts on the disk, at the next start or by
    // a helper that has yet to rename it, and the quit names this change as lost.
    for (const JournalEntry& entry : entries)
        if (const std::uint64_t sequence = platform::diskhelper::sequenceOfEntry(entry.entry); sequence > 0)
            platform::diskhelper::endOlder(*spool_, {entry.target, {}, sequence - 1, false});
    if (!whole)
        for (const Journaled& file : files)
            platform::diskhelper::endOlder(*spool_, {file.path, {}, job.stamp, true});
    job.journal = entries;
    if (files.empty())
        return;
    journaled_.insert_or_assign(job.key, std::move(entries));
}

void SerialWriter::retryJournal(Job& job)
{
    adoptMade(job);
    if (!job.journal.empty() || job.unjournaled.empty())
        return;
    const std::vector<Journaled> files = std::move(job.unjournaled);
    job.unjournaled.clear();
    writeJournal(job, files, true);
}

bool SerialWriter::heldByAHelper(const Job& job) const
{
    std::optional<std::filesystem::path> spool;
    {
        std::lock_guard lock(mutex_);
        if (!handOverLock_)
            return false;
        spool = spool_;
    }
    if (!spool || job.journal.empty())
        return false;
    const platform::diskhelper::SpoolReading reading = platform::diskhelper::readByTheRule(*spool);
    for (const auto* held : {&reading.held, &reading.heldOlder})
        for (const platform::diskhelper::SpooledFile& file : *held)
            if (std::any_of(job.journal.begin(), job.journal.end(), [&](const JournalEntry& entry) { return entry.target == file.target; }))
                return true;
    return false;
}

bool SerialWriter::keptInTheJournal(const std::string& key) const
{
    const auto found = journaled_.find(key);
    if (found == journaled_.end() || found->second.empty())
        return false;
    struct stat info {};
    return std::all_of(found->second.begin(), found->second.end(),
                       [&](const JournalEntry& entry) { return ::lstat(entry.entry.c_str(), &info) == 0; });
}

const std::vector<SerialWriter::Journaled>& SerialWriter::Pass::made() const
{
    static const std::vector<Journaled> none;
    return made_ ? *made_ : none;
}

std::filesystem::path SerialWriter::Pass::journaled(const std::filesystem::path& path, std::string_view data) const
{
    if (!journal_)
        return {};
    for (const JournalEntry& entry : *journal_)
        if (entry.target == path && entry.bytes == data.size() && entry.hash == std::hash<std::string_view>()(data))
            return entry.entry;
    return {};
}

void SerialWriter::submitBackground(const std::string& key, Work work, Done done)
{
    std::unique_lock lock(mutex_);
    if (hurry_ || takenOver_)
        return; // the quit: the next start does it again
    if (background_.contains(key))
        backgroundOrder_.erase(std::find(backgroundOrder_.begin(), backgroundOrder_.end(), key));
    background_.insert_or_assign(key, Job{key, {}, ++nextGeneration_, std::move(work), std::move(done), true, std::nullopt, 0, false, {}, 0, {}, {}});
    backgroundOrder_.push_back(key);
    lock.unlock();
    changed_.notify_all();
}

bool SerialWriter::isPending(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return pending_.contains(key) || background_.contains(key) || (inFlight_ && inFlight_->key == key);
}

bool SerialWriter::askedFor(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return journaled_.contains(key);
}

std::map<std::string, std::error_code> SerialWriter::refused() const
{
    std::map<std::string, std::error_code> causes;
    for (const auto& [key, refusal] : refusals())
        causes.emplace(key, refusal.cause);
    return causes;
}

std::map<std::string, SerialWriter::Refusal> SerialWriter::refusals() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

std::uint64_t SerialWriter::endGroup(const std::string& group)
{
    if (group.empty())
        return 0;
    bool changed = false;
    std::uint64_t ended = 0;
    {
        std::lock_guard lock(mutex_);
        // A generation of its own: every job of the group asked for before is older, and a later end
        // of the group is told apart from this one.
        ended = ++nextGeneration_;
        {
            std::lock_guard groups(groupsMutex_);
            endedGroups_.insert_or_assign(group, EndedGroup{ended, true});
        }
        // Background jobs belong to no group.
        std::erase_if(order_, [&](const std::string& key) { return pending_.at(key).group == group; });
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.group == group; });
        std::erase_if(kept_, [&](const auto& entry) { return entry.second.job.group == group; });
        std::erase_if(refusedAtQuit_, [&](const auto& entry) { return entry.second.group == group; });
        std::erase_if(afterTakeOver_, [&](const Job& job) { return job.group == group; });
        changed = std::erase_if(refused_, [&](const auto& entry) { return entry.second.group == group; }) > 0;
        // The person deleted the meeting: nothing the journal holds of it may come back, whoever holds it.
        if (spool_)
            platform::diskhelper::endOlder(*spool_, {{}, group, platform::diskhelper::lastSequence(*spool_)});
    }
    changed_.notify_all();
    if (changed)
        tellRefusedChanged();
    return ended;
}

void SerialWriter::reopenGroup(const std::string& group, std::uint64_t ended)
{
    // Taken while nothing of the group is taken yet: an entry of a job asked for once it is reopened
    // is newer.
    std::optional<std::uint64_t> upTo;
    {
        std::lock_guard lock(mutex_);
        if (spool_)
            upTo = platform::diskhelper::lastSequence(*spool_);
    }
    {
        std::lock_guard lock(groupsMutex_);
        const auto found = endedGroups_.find(group);
        if (found != endedGroups_.end() && found->second.upTo == ended)
            found->second.deleting = false;
    }
    if (group.empty())
        return;
    // The meeting is deleted: nothing a quit left of it may come back, whoever holds it. Every entry
    // of the group is older than this: until now nothing of the group was taken. The spool lives in
    // the runtime folder's memory.
    std::optional<std::filesystem::path> spool;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(spooled_, [&](const auto& entry) { return entry.second == group; });
        spool = spool_;
    }
    if (spool && upTo)
        platform::diskhelper::endOlder(*spool, {{}, group, *upTo});
}

void SerialWriter::spooled(const std::string& key, const std::string& group, const std::filesystem::path& spool)
{
    std::lock_guard lock(mutex_);
    spooled_.insert_or_assign(key, group);
    if (!spool_ && !spool.empty())
        spool_ = spool;
}

void SerialWriter::landed(const Job& job, const Pass& pass)
{
    std::optional<std::filesystem::path> spool;
    {
        std::lock_guard lock(mutex_);
        spooled_.erase(job.key);
        spool = spool_;
    }
    if (!spool)
        return;
    // Its own entries too, also of a file it found nothing to do for.
    std::set<std::filesystem::path> files(pass.placed_.begin(), pass.placed_.end());
    for (const JournalEntry& entry : job.journal)
        files.insert(entry.target);
    for (const std::filesystem::path& path : files)
        platform::diskhelper::endOlder(*spool, {path, {}, job.stamp});
}

bool SerialWriter::mustHandOver(const std::string& key) const
{
    if (!hurried())
        return false;
    std::lock_guard lock(mutex_);
    return handOverLock_ && spooled_.contains(key);
}

bool SerialWriter::groupEnded(const std::string& group, std::uint64_t generation) const
{
    if (group.empty())
        return false;
    std::lock_guard lock(groupsMutex_);
    const auto found = endedGroups_.find(group);
    return found != endedGroups_.end() && (found->second.deleting || generation <= found->second.upTo);
}

std::uint64_t SerialWriter::addRefusedObserver(std::function<void()> observer)
{
    std::lock_guard lock(observersMutex_);
    refusedObservers_.emplace(++nextObserver_, std::move(observer));
    return nextObserver_;
}

void SerialWriter::removeRefusedObserver(std::uint64_t id)
{
    std::lock_guard lock(observersMutex_);
    refusedObservers_.erase(id);
}

void SerialWriter::tellRefusedChanged()
{
    // Held while they are called, so that none is called once its removal has returned.
    std::lock_guard lock(observersMutex_);
    for (const auto& [id, observer] : refusedObservers_)
        observer();
}

bool SerialWriter::waitIdle(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline,
                               [this] { return order_.empty() && backgroundOrder_.empty() && !inFlight_ && allMade(); });
}

bool SerialWriter::waitFinished(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return finishing_ && changed_.wait_until(lock, deadline, [this] { return finished_ && settledAfterQuit(); });
}

bool SerialWriter::waitQuitSaid(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return finishing_ && changed_.wait_until(lock, deadline, [this] { return finished_; });
}

bool SerialWriter::settledAfterQuit() const
{
    if (takenOver_)
        return takenOverDone_ && afterTakeOver_.empty() && !takeOverBusy_;
    return order_.empty() && (!inFlight_ || inFlight_->background);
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
    if (!writer_.maySync(folder)) {
        notSynced_ = true;
        return false;
    }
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
        if (finishing_)
            return true;
        finishing_ = true;
        if (!backgroundOrder_.empty())
            platform::Log::parlora("Quit: " + std::to_string(backgroundOrder_.size())
                                       + " background writes are left to the next start",
                                   platform::LogLevel::info);
        backgroundOrder_.clear();
        background_.clear();
        // What the disk refused is tried once more: it may take it by now.
        requeueKept(std::nullopt);
        changed_.notify_all();
        const auto idle = [this] { return order_.empty() && (!inFlight_ || inFlight_->background); };
        const bool wasIdle = changed_.wait_until(lock, takeOverAt, idle);
        if (wasIdle) {
            // What the disk refused that last time goes to the helper, on the writer's thread as every job.
            if (requeueRefusedForTheHelper()) {
                changed_.notify_all();
                changed_.wait_until(lock, giveUpAt, idle);
            }
            // The writer's thread goes on with what comes later, syncing only where syncs are quick.
            finished_ = true;
            changed_.notify_all();
            lock.unlock();
            logRefused();
            return true;
        }
        // What the jobs left put in place is in the journal first; making them takes moments.
        changed_.wait_until(lock, giveUpAt, [this] { return allMade(); });
        takenOver_ = true;
        // The job in flight is run again: its own run may be held in a sync for longer than the
        // process lives. Whichever of the two commits first puts the same state in place.
        if (inFlight_ && !inFlight_->background)
            left.push_back(*inFlight_);
        for (const std::string& key : order_) {
            adoptMade(pending_.at(key));
            left.push_back(std::move(pending_.at(key)));
        }
        order_.clear();
        pending_.clear();
        for (const Job& job : left)
            takeOverLeft_.push_back(job.key);
    }
    changed_.notify_all();
    platform::Log::parlora("Quit: the disk still holds a sync; " + std::to_string(left.size())
                               + " writes go in place without syncs",
                           platform::LogLevel::warning);
    takeOver_ = std::thread([this, left = std::move(left)]() mutable { runTakenOver(std::move(left)); });
    std::unique_lock lock(mutex_);
    const bool handingOver = handOverLock_.has_value();
    if (changed_.wait_until(lock, giveUpAt, [this] { return takenOverDone_; }) && handingOver) {
        // What the helper took is in place once a disk that holds its folder lets it: that may be
        // before the process ends, and then nothing is left to a process of its own.
        lock.unlock();
        const bool placed = platform::diskhelper::settled(giveUpAt);
        lock.lock();
        platform::Log::parlora(!placed ? "Quit: the disk holds the folder of the last writes, or refused one; the disk "
                                         "helper puts them in place once it lets them in, after the program has ended, "
                                         "and leaves what it refuses to the next start"
                               : platform::diskhelper::syncsRunInTheHelper()
                                   ? "Quit: the last writes are in place, their syncs follow in the disk helper"
                                   : "Quit: the last writes are in place, not synced, and no disk helper runs: the "
                                     "sync the disk still holds keeps the process until the disk answers",
                               placed ? platform::LogLevel::notice : platform::LogLevel::warning);
    } else if (takenOverDone_) {
        platform::Log::parlora(refused_.empty()
                                   ? "Quit: the last writes are in place, not synced: the kernel puts them on the disk soon"
                                   : "Quit: the last writes have run, not synced; what the disk refused of them is dropped",
                               platform::LogLevel::notice);
    } else {
        // Under mutex_, as the journal's keys are kept.
        std::string kept, lost;
        for (const std::string& key : takeOverLeft_) {
            std::string& said = keptInTheJournal(key) ? kept : lost;
            said += (said.empty() ? "" : ", ") + key;
        }
        platform::Log::parlora("Quit: the disk holds the last writes; not in place when the program ends: "
                                   + (kept.empty() ? std::string() : kept + " (kept in the journal for the next start)")
                                   + (!kept.empty() && !lost.empty() ? "; " : "") + (lost.empty() ? std::string() : lost + " (lost)"),
                               lost.empty() ? platform::LogLevel::warning : platform::LogLevel::error);
    }
    finished_ = true;
    changed_.notify_all();
    lock.unlock();
    logRefused();
    return false;
}

void SerialWriter::logRefused()
{
    std::optional<std::filesystem::path> spool;
    std::set<std::string> lost;
    {
        std::lock_guard lock(mutex_);
        if (handOverLock_)
            spool = platform::diskhelper::spoolFolder(*handOverLock_);
    }
    for (const auto& [key, refusal] : lostAtQuit())
        lost.insert(key);
    for (const auto& [key, refusal] : refusals()) {
        const bool keeps = spool && !lost.contains(key);
        platform::Log::parlora("Quit: " + key + " is not written, the disk refused it: " + refusal.cause.message()
                                   + (keeps ? "; kept in " + spool->string() + " for the next start, which tries it again"
                                            : "; it is lost: the spool kept no copy of it for the next start"),
                               platform::LogLevel::error);
    }
}

std::map<std::string, SerialWriter::Refusal> SerialWriter::lostAtQuit()
{
    std::unique_lock lock(mutex_);
    // What is being made is in the journal in moments, or said not to be: the word waits for it.
    changed_.wait_until(lock, std::chrono::steady_clock::now() + madeWaitAtQuit, [this] { return allMade(); });
    if (!handOverLock_)
        return refused_;
    // What is said is true at the moment it is said: a change the journal had no room for is tried
    // there once more first (room may have come back since its last try).
    for (auto& [key, kept] : kept_)
        if (refused_.contains(key))
            retryJournal(kept.job);
    for (auto& [key, job] : pending_)
        if (refused_.contains(key))
            retryJournal(job);
    for (auto& [key, job] : refusedAtQuit_)
        if (refused_.contains(key))
            retryJournal(job);
    std::map<std::string, Refusal> lost;
    for (const auto& [key, refusal] : refused_)
        if (!keptInTheJournal(key))
            lost.emplace(key, refusal);
    return lost;
}

bool SerialWriter::requeueRefusedForTheHelper()
{
    if (!handOverLock_)
        return false;
    std::vector<Job> refused;
    // Those a later job has not taken the place of since.
    for (auto& [key, job] : refusedAtQuit_)
        if (refused_.contains(key) && !pending_.contains(key) && !(inFlight_ && inFlight_->key == key)) {
            job.toHelper = true;
            refused.push_back(std::move(job));
        }
    refusedAtQuit_.clear();
    std::sort(refused.begin(), refused.end(), [](const Job& a, const Job& b) { return a.generation < b.generation; });
    for (Job& job : refused) {
        order_.push_back(job.key);
        pending_.insert_or_assign(job.key, std::move(job));
    }
    return !refused.empty();
}

void SerialWriter::handOverAtQuit(std::filesystem::path savingLock, std::vector<std::filesystem::path> ownFolders)
{
    // The files wait in the spool beside the lock until they are in place: without one, nothing does.
    if (savingLock.empty())
        return;
    std::lock_guard lock(mutex_);
    spool_ = platform::diskhelper::spoolFolder(savingLock);
    handOverLock_ = std::move(savingLock);
    handOverFolders_ = std::move(ownFolders);
}

bool SerialWriter::handOver(const std::filesystem::path& path, std::string_view data, mode_t mode, const std::string& key,
                            const std::string& group, const std::filesystem::path& journaled)
{
    std::filesystem::path lock;
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard guard(mutex_);
        if (!handOverLock_)
            return false;
        lock = *handOverLock_;
        folders = handOverFolders_;
    }
    // Its entry ended: this state, or a later one of the file, has landed (or the meeting is deleted)
    // since. Nothing is left to do, and a new entry of this older state would come after that one's.
    struct stat info {};
    if (!journaled.empty() && ::lstat(journaled.c_str(), &info) != 0) {
        platform::Log::parlora("Quit: " + path.string() + " is not handed over: a later state of it took its place", platform::LogLevel::info);
        return true;
    }
    bool kept = false;
    if (!platform::diskhelper::handOver(path, data, mode, lock, key, group, folders, &kept, journaled)) {
        if (kept)
            platform::Log::parlora("Quit: no disk helper takes " + path.string() + ": it is written here, and kept in "
                                       + platform::diskhelper::spoolFolder(lock).string()
                                       + " until it is in place and synced, for the next start",
                                   platform::LogLevel::notice);
        return false;
    }
    // Said before the process can end: the last line of the quit may not be written any more.
    platform::Log::parlora(std::string(hurried() ? "Quit: " : "") + path.string()
                               + " goes to the disk helper, which puts it in place and syncs it once the disk lets it in"
                               + (hurried() ? "" : " (a helper holds that file in a sync)") + "; until then it is kept in "
                               + platform::diskhelper::spoolFolder(lock).string() + " for the next start",
                           platform::LogLevel::notice);
    return true;
}

void SerialWriter::runTakenOver(std::vector<Job> left)
{
    bool handingOver = false;
    {
        std::lock_guard lock(mutex_);
        handingOver = handOverLock_.has_value();
    }
    for (Job& job : left) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !unmade(job); });
            adoptMade(job);
        }
        runJob(job, false, handingOver);
        std::lock_guard lock(mutex_);
        takeOverLeft_.pop_front();
        changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    takenOverDone_ = true;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [this] { return (!afterTakeOver_.empty() && !unmade(afterTakeOver_.front())) || (ending_ && afterTakeOver_.empty()); });
        if (afterTakeOver_.empty())
            return;
        Job job = std::move(afterTakeOver_.front());
        afterTakeOver_.pop_front();
        adoptMade(job);
        takeOverBusy_ = true;
        lock.unlock();
        runJob(job, false, handingOver);
        lock.lock();
        takeOverBusy_ = false;
        changed_.notify_all();
    }
}

void SerialWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        for (;;) {
            if (takenOver_)
                return; // taken over at the quit
            if (!order_.empty() || !backgroundOrder_.empty())
                break;
            if (ending_)
                return; // nothing left; what the disk refused is not tried again
            if (kept_.empty() || finishing_) {
                changed_.wait(lock);
                continue;
            }
            auto next = kept_.begin()->second.retryAt;
            for (const auto& [key, kept] : kept_)
                next = std::min(next, kept.retryAt);
            const auto now = std::chrono::steady_clock::now();
            if (now >= next)
                requeueKept(now);
            else
                changed_.wait_until(lock, next);
        }
        // A background job only where no other waits.
        const bool background = order_.empty();
        // A job of a group the disk refused before goes first: the later ones rely on it.
        if (!background && requeueKeptBefore(pending_.at(order_.front())))
            continue;
        // Its files are made, and in the journal, before the disk is asked for them.
        if (!background && unmade(pending_.at(order_.front()))) {
            changed_.wait(lock);
            continue;
        }
        std::deque<std::string>& order = background ? backgroundOrder_ : order_;
        const std::string key = std::move(order.front());
        order.pop_front();
        Job next = std::move((background ? background_ : pending_).extract(key).mapped());
        adoptMade(next);
        auto job = std::make_shared<const Job>(std::move(next));
        inFlight_ = job;
        lock.unlock();
        const std::error_code result = runJob(*job, true, job->toHelper);
        lock.lock();
        inFlight_.reset();
        if (result)
            keepRefused(*job, result);
        changed_.notify_all();
    }
}

void SerialWriter::keepRefused(const Job& job, std::error_code result)
{
    // A later job of the key carries the latest state.
    if (job.background || pending_.contains(job.key))
        return;
    Job again = job;
    again.lastResult = result;
    // The quit has tried it for the last time: it goes to the disk helper (requeueRefusedForTheHelper).
    if (finishing_) {
        if (job.toHelper)
            return;
        refusedAtQuit_.insert_or_assign(job.key, std::move(again));
        return;
    }
    kept_.insert_or_assign(job.key, Kept{std::move(again), std::chrono::steady_clock::now() + retryInterval_});
}

void SerialWriter::requeueKept(std::optional<std::chrono::steady_clock::time_point> now)
{
    requeueKept([&](Kept& kept) { return !now || kept.retryAt <= *now; });
}

bool SerialWriter::requeueKeptBefore(const Job& job)
{
    if (job.group.empty())
        return false;
    return requeueKept([&](Kept& kept) {
        // Once ahead of each later job: one the disk refuses again must not hold that job up for good.
        if (kept.job.group != job.group || kept.job.generation > job.generation || kept.job.triedAheadOf >= job.generation)
            return false;
        kept.job.triedAheadOf = job.generation;
        return true;
    });
}

bool SerialWriter::requeueKept(const std::function<bool(Kept&)>& isDue)
{
    std::vector<Job> due;
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (!isDue(it->second)) {
            ++it;
            continue;
        }
        due.push_back(std::move(it->second.job));
        it = kept_.erase(it);
    }
    std::sort(due.begin(), due.end(), [](const Job& a, const Job& b) { return a.generation < b.generation; });
    // The jobs waiting keep the order they were asked for in; a job tried again takes its place among
    // them, before what was asked for after it. One the journal had no room for is tried there first,
    // before the disk: a kill while the disk refuses it loses nothing once there is room.
    for (Job& job : due) {
        retryJournal(job);
        const auto place = std::find_if(order_.begin(), order_.end(),
                                        [&](const std::string& key) { return pending_.at(key).generation > job.generation; });
        order_.insert(place, job.key);
        pending_.insert_or_assign(job.key, std::move(job));
    }
    return !due.empty();
}

std::error_code SerialWriter::runJob(const Job& job, bool durable, bool handOver)
{
    // Its meeting was deleted meanwhile (the job was in flight, or is the take-over's run of it).
    if (groupEnded(job.group, job.generation))
        return {};
    const auto work = [&job](const Pass& pass) -> std::error_code {
        try {
            return job.work(pass);
        } catch (const std::system_error& failure) {
            return failure.code();
        } catch (const std::exception& failure) {
            platform::Log::parlora("write of " + job.key + " failed: " + failure.what(), platform::LogLevel::error);
            return std::make_error_code(std::errc::io_error);
        }
    };
    // From the quit on, a job whose last run's state waits in the spool goes where it is synced before
    // that state goes: put in place unsynced here, it would have that state put back over it.
    // A job whose files the journal holds needs none of this: its entries are newer than that state.
    // So does one whose file a helper holds in a sync: a rename here would wait behind it in the kernel,
    // holding the writer, and the end of the process, until the disk answers.
    const bool toHelper =
        handOver || (!job.background && ((job.journal.empty() && mustHandOver(job.key)) || heldByAHelper(job)));
    const std::vector<Journaled>* made = job.making ? &job.making->files : nullptr;
    const Pass pass(*this, job.key, job.group, job.generation, durable, toHelper, &job.journal, made);
    std::error_code result = work(pass);
    pass.noteSyncEnded();
    // Ended while it ran: nothing of it is refused, kept or told.
    if (groupEnded(job.group, job.generation))
        return {};
    if (!result && pass.synced())
        landed(job, pass);
    // It began before the quit and left a sync out since: the helper puts the same state in place
    // again and syncs it, after the last run's.
    else if (!result && !toHelper && job.journal.empty() && mustHandOver(job.key))
        result = work(Pass(*this, job.key, job.group, job.generation, false, true, &job.journal, made));
    // The quit took it over while it ran here (a sync held it), and runs it again: that run's result
    // is the one refused, kept or told, not this one's, which the end of the process may have cut off.
    if (durable && !job.background && wasTakenOver())
        return result;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = noteResult(job, result);
    }
    if (changed)
        tellRefusedChanged();
    // Handed to the helper, it has reached the spool, not yet the disk: its own log line says so.
    if (!result && !toHelper && job.lastResult && *job.lastResult)
        platform::Log::parlora(job.key + " has reached the disk; it was refused before: " + job.lastResult->message(),
                               platform::LogLevel::notice);
    if (job.done)
        job.done(result);
    return result;
}

bool SerialWriter::wasTakenOver() const
{
    std::lock_guard lock(mutex_);
    return takenOver_;
}

bool SerialWriter::noteResult(const Job& job, std::error_code result)
{
    if (!result)
        return refused_.erase(job.key) > 0;
    const auto known = refused_.find(job.key);
    if (known != refused_.end() && known->second.cause == result)
        return false;
    refused_.insert_or_assign(job.key, Refusal{result, job.group});
    return true;
}

bool SerialWriter::commit(const std::string& key, const std::string& group, std::uint64_t generation,
                          const std::function<void()>& replace)
{
    std::lock_guard lock(commitMutex_);
    // Checked under the commit's lock: a delete that claims its key after endGroup() finds every
    // commit of the group before it done.
    if (groupEnded(group, generation))
        return false;
    std::uint64_t& last = committed_[key];
    if (last > generation)
        return false;
    replace();
    last = generation;
    return true;
}

} // namespace parlora
