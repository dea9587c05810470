#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/model/FileIO.h"

namespace parlora {

// Puts the program's files on the disk from a thread of its own, one job at a time in the order they
// were asked for, so that nobody waits for a sync: on a network home folder, a USB stick or a disk
// under a large copy one takes seconds. Each job has a key (one file, or one meeting's files). A job
// of a key that has not begun yet is replaced by a later job of that key, which takes its turn after
// everything asked for before it: the latest state wins, a burst of changes is written once, and the
// jobs that run keep the order they were asked for in.
// Each job asks its Pass before every sync, and the writer times each sync it lets begin, per folder.
// From the quit on a sync begins only where that folder's last syncs were quick and one more ends
// within the quit's time for syncs: on a disk that syncs in milliseconds everything asked for is on
// the disk when the process ends, and a disk whose syncs take seconds holds the quit for no sync
// begun after it. What is left then takes moments, unless the disk still holds the one sync that ran
// when the quit came (a FUSE folder holds what goes into a folder it syncs). finish() waits for that
// and, when the writer still hangs at its take-over time, runs the rest itself: each file is then in place,
// with the kernel, when the process ends, or with the disk helper that puts it there once the disk
// lets it (handOverAtQuit). A job that began before and finishes later never puts an
// older state over a newer one: whatever a job puts in place goes through its Pass::commit(), which
// refuses once a later job of the key has committed.
// A job whose work fails (the disk refused it: a read-only or full folder) is kept and run again every
// retryInterval, until it lands or a later job of its key takes its place; the quit runs it once more.
// Its work must therefore be one that can run again: a file as data, a delete.
// A job may belong to a group: the files of one meeting (its document, its coverage, anything in its
// folder). A later job of a group relies on the earlier ones (a meeting on the coverage it names), so a
// job of the group kept to be tried again runs before it, in the order they were asked for. A group
// ends with its meeting's delete (endGroup): nothing of it asked for until then is written, and
// nothing asked for until the delete has landed (reopenGroup); a meeting made anew under the id of
// one deleted is written again from then on.
// Thread rule: every member may be called from any thread; jobs and their `done` run on the writer's
// thread (after the quit's take-over, on the take-over's thread), the makes of submitMade() and
// journal() on its thread of making.
class SerialWriter {
public:
    // A file of a job, whole as it is asked for: the writer keeps it in the journal, the spool beside
    // the saving lock (handOverAtQuit; platform/foundation/DiskHelperSpool.h), before the disk is
    // asked for it, until it or a later state of it is in place and synced, or (where no helper holds
    // it) a later state of it is whole in the journal. Where the journal has no room for it, the
    // file's older states there end (none may go back over it), and it is tried there again with
    // each try of the disk.
    struct Journaled {
        std::filesystem::path path;
        std::string bytes;
        mode_t mode = 0600;
        // The entry that holds it already (the last run's, which the start hands to the writer): not
        // written again.
        std::filesystem::path entry = {};
    };
    // What the journal holds of a job's file.
    struct JournalEntry {
        std::filesystem::path target;
        std::filesystem::path entry;
        std::size_t bytes = 0;
        std::size_t hash = 0;
    };
    // One run of a job.
    class Pass {
    public:
        // Whether the job may begin a sync of `folder` (a folder, or the folder of the file synced) now;
        // a job asks right before each of its syncs, which runs until its next question or its end:
        // that is the time the writer notes of the folder. From the quit on, for a job that began
        // before it too, only where the folder's last syncs were quick (see SerialWriter::hurry): the
        // process ends next, and a slow disk's sync would hold every later file out of place until
        // then. Without a folder, the writer's last syncs of any folder decide.
        bool durable(const std::filesystem::path& folder = {}) const;
        // Runs `replace` (the rename that puts the job's file in place, or its removal) unless a later
        // job of the same key has put its own in place already; says whether it ran it.
        // Never once the job's group has ended after the job was asked for.
        bool commit(const std::function<void()>& replace) const {
            const bool ran = writer_.commit(key_, group_, generation_, replace);
            if (!ran) notSynced_ = true;
            return ran;
        }
        // How writeFileAtomically() puts this job's file in place: each sync only while durable(), and
        // never over what a later job of the key has put there.
        // At the quit's take-over, with a process to hand its files to (handOverAtQuit), each file goes
        // there instead: the program may end before a disk that holds its folder lets it in.
        ReplaceOptions replacing(mode_t mode = 0600) const {
            ReplaceOptions options{mode, durable_, [this](const std::function<void()>& rename) { return commit(rename); },
                                   [this](const std::filesystem::path& folder) { return durable(folder); }, {}, {}, {}, {}};
            // Which files it put in place.
            options.placed = [this](const std::filesystem::path& path) { placed_.push_back(path); };
            if (handOver_)
                options.handOver = [this](const std::filesystem::path& path, std::string_view data, mode_t fileMode) {
                    const bool taken = writer_.handOver(path, data, fileMode, key_, group_, journaled(path, data));
                    if (taken) handedOver_ = true;
                    return taken;
                };
            else if (durable_)
                options.takenOver = [this] { return writer_.wasTakenOver(); };
            return options;
        }
        // The files the writer made for a job of submitMade(), as they went into the journal; none
        // where they could not be made (the log says why).
        const std::vector<Journaled>& made() const;

    private:
        friend class SerialWriter;
        Pass(SerialWriter& writer, const std::string& key, const std::string& group, std::uint64_t generation, bool durable,
             bool handOver = false, const std::vector<JournalEntry>* journal = nullptr,
             const std::vector<Journaled>* made = nullptr)
            : writer_(writer), key_(key), group_(group), generation_(generation), durable_(durable), handOver_(handOver),
              journal_(journal), made_(made) {}
        // The entry of the journal that holds `data` for `path`, where the job wrote one when it was asked for.
        std::filesystem::path journaled(const std::filesystem::path& path, std::string_view data) const;
        // The sync let begin last is over: its time goes to the writer.
        void noteSyncEnded() const;
        // Whether what the job put in place is synced: every sync it asked for ran, in this process,
        // and nothing of it went to the disk helper.
        bool synced() const { return durable_ && !handedOver_ && !notSynced_; }
        SerialWriter& writer_;
        const std::string& key_;
        const std::string& group_;
        std::uint64_t generation_;
        bool durable_;
        bool handOver_;
        const std::vector<JournalEntry>* journal_;
        const std::vector<Journaled>* made_;
        // The sync under way since the last yes, and of which folder.
        mutable std::optional<std::chrono::steady_clock::time_point> syncSince_;
        mutable std::filesystem::path syncFolder_;
        // Something it was to put in place is not synced by it: a sync was left out, or a later job's
        // file kept its place (that job's own sync decides).
        mutable bool notSynced_ = false;
        mutable bool handedOver_ = false;
        // Each file it put in place.
        mutable std::vector<std::filesystem::path> placed_;
    };
    // Syncs that took longer than this are slow: from the quit on, no sync begins in a folder whose
    // last syncs were. A local disk syncs in milliseconds, also under load; a USB stick, a network
    // share or a disk under a large copy takes a second or more.
    static constexpr std::chrono::milliseconds quickSync{200};
    // How many of a folder's last syncs must have been quick.
    static constexpr std::size_t syncsRemembered = 4;
    // A whole file as data: its path and bytes, the writer deciding whether it is synced.
    struct File {
        std::filesystem::path path;
        std::string bytes;
        mode_t mode = 0600;
        // Its missing folders are made first, private to the user (a settings folder not made yet).
        bool makeFolder = false;
        // The group it belongs to (see submit); empty: none.
        std::string group = {};
    };
    // Returns why the job failed; empty when its files are in place.
    using Work = std::function<std::error_code(const Pass&)>;
    // Hears the result of each try of the job: the first, and where that failed each try again until
    // one lands (no error).
    using Done = std::function<void(std::error_code)>;
    // How often a job the disk refused is tried again.
    static constexpr std::chrono::milliseconds defaultRetryInterval{3000};

    explicit SerialWriter(std::chrono::milliseconds retryInterval = defaultRetryInterval);
    // Runs every job still asked for, durably, then ends the thread.
    ~SerialWriter();
    SerialWriter(const SerialWriter&) = delete;
    SerialWriter& operator=(const SerialWriter&) = delete;

    // Runs `work` after every job asked for before, then `done` with its result. A job of `key` that
    // has not begun, or one kept to be tried again, is dropped for this one, its `done` with it. After
    // the quit's take-over the job runs on the take-over's thread, after everything asked before it.
    // In a `group`, a job of it kept to be tried again runs first; in one whose delete is on its way
    // (endGroup, and no reopenGroup yet), it is dropped.
    // The files in `journal` (those the job puts in place, where they are known whole now) go into the
    // journal first (see Journaled), in the order asked for; a job whose files are all there is kept
    // over a kill of the process, a disk that refuses it and a quit that cannot wait for the disk, until
    // it or a later job of its key has landed, synced.
    void submit(const std::string& key, Work work, Done done = {}, const std::string& group = {},
                std::vector<Journaled> journal = {});
    // Makes a job's files: runs on the writer's thread of making (see submitMade).
    using Make = std::function<std::vector<Journaled>()>;
    // As submit(), for files that take long to make (a long meeting's document: tens of milliseconds
    // to encode), which the caller (the window's thread) must not wait for: `make` runs once, on a
    // thread of the writer's own that does nothing but make files and keep them in the journal, in the
    // order asked for; with `journaled`, they go into the journal as soon as they are made, before the
    // disk is asked for them, and `work` finds them in Pass::made(). The job runs once they are made.
    // A job replaced before its turn to be made is never made. A `make` that throws leaves the job
    // without files, and says why in the log.
    void submitMade(const std::string& key, Work work, Done done, const std::string& group, Make make, bool journaled = true);
    // Keeps the files `make` makes in the journal as the latest state of `key` (in `group`), made as
    // submitMade() makes them, in the same order, without asking the disk for them: a file whose
    // write has to wait (a stopped recording's meeting, until its tracks are on the disk) loses no
    // change to a kill meanwhile. The next job of `key` puts them, or a later state, in place and ends
    // them; a later call or job of `key` asked for before they are made leaves them out.
    void journal(const std::string& key, const std::string& group, Make make);
    // Waits until everything asked for so far is made and in the journal; false when the deadline
    // came first.
    bool waitMade(std::chrono::steady_clock::time_point deadline) const;
    // Puts `file` in place atomically (writeFileAtomically) under fileKey(), in its group, as submit()
    // does; `done` hears why it failed.
    void submitFile(File file, Done done = {});
    static std::string fileKey(const std::filesystem::path& path) { return "file " + path.string(); }
    // The same for work nobody waits for (the start's purge): it runs only while no job of submit()
    // waits, so a person's change waits at most for the background job in flight. Background jobs run
    // in their own order, a key's job not begun is replaced as with submit(), and each must be one the
    // next start does again: the quit neither waits for nor runs them, and drops those not begun (their
    // `done` with them).
    void submitBackground(const std::string& key, Work work, Done done = {});
    // The group's files are deleted: every job of it that waits, or is kept to be tried again, is
    // dropped (its `done` with it) and refused() names it no more; a job of it asked for later is
    // dropped at once, until reopenGroup(), and one that runs now puts nothing in place
    // (Pass::commit refuses it) nor hears its result, also after reopenGroup(): a meeting deleted
    // never comes back. The delete itself belongs to no group. Returns what reopenGroup() takes.
    std::uint64_t endGroup(const std::string& group);
    // The delete that `ended` (endGroup's return) stood for has landed: jobs of the group asked for
    // from now on are written again (a meeting made anew under the same id), while nothing asked for
    // before puts anything in place. Leaves the group ended where it was ended again since: that
    // delete is still on its way.
    void reopenGroup(const std::string& group, std::uint64_t ended);
    // Whether a job of `key` waits or runs.
    bool isPending(const std::string& key) const;
    // Whether a job of `key` with files for the journal (see Journaled) was asked for: its state
    // follows whatever the last run left of those files.
    bool askedFor(const std::string& key) const;
    // The keys whose last job failed and which no later job has written since, with why its last try
    // failed: what the disk still refuses.
    std::map<std::string, std::error_code> refused() const;
    // What refused() names, with the group of the job refused (empty: none), which a person knows by
    // its meeting where the key names only a file.
    struct Refusal {
        std::error_code cause;
        std::string group;
    };
    std::map<std::string, Refusal> refusals() const;
    // Of refusals(), those a quit now would lose: the journal (see Journaled) holds no whole copy of
    // their latest state (the spool could not be made, or was full, when they were asked for and at
    // each try since, this look's own included; without a spool, all). The quit's word on each refusal
    // follows the same look (keptInTheJournal).
    std::map<std::string, Refusal> lostAtQuit();
    // Calls `observer` (on the thread that ran the job) whenever refused() has changed: a key came, went
    // or failed for another reason. Returns an id for removeRefusedObserver().
    std::uint64_t addRefusedObserver(std::function<void()> observer);
    // Once it returns, the observer is not called any more.
    void removeRefusedObserver(std::uint64_t id);
    // Waits until no job waits or runs; false when the deadline came first.
    bool waitIdle(std::chrono::steady_clock::time_point deadline) const;
    // The quit has begun: from now on a job begins a sync, one that runs included, only where the
    // folder's last syncs (or, for a folder not synced yet, the writer's last syncs) were all quick,
    // and only while one more as slow as the slowest of them ends before `syncsEndBy`; with nothing
    // synced yet, none. finish() does it too, with its take-over time; the quit calls it first, so that
    // what is handed over meanwhile keeps to it too. An earlier end set before stays.
    void hurry(std::chrono::steady_clock::time_point syncsEndBy);
    // From now on no job begins a sync at all.
    void hurry() { hurry(std::chrono::steady_clock::now()); }
    // The quit: hurry(takeOverAt), then waits until the writer is idle or `takeOverAt` has come; then
    // runs what is left on a thread of its own, the job in flight included (a sync of a disk that hangs
    // may never return), and the writer takes no further job. Returns once that is done, or at `giveUpAt`: a
    // folder whose sync holds it locked (a FUSE folder) lets nothing be put into it until that sync
    // ends, and no disk may keep the quit for longer. False when it had to take over. The jobs kept to
    // be tried again are tried once more first; what the disk refuses then goes to the disk helper
    // (handOverAtQuit), which keeps it in the spool for the next start. Logs what it put in place
    // unsynced, and what it left out (refused, with the reason of its last try, or held by the disk). Background jobs are
    // left out of all this (see submitBackground).
    bool finish(std::chrono::steady_clock::time_point takeOverAt, std::chrono::steady_clock::time_point giveUpAt);
    // From the quit's take-over on, the files of the jobs left go to the program's disk helper
    // (platform/foundation/DiskHelper.h), which puts them in place, in their order, once the disk lets
    // it, whether the program still runs or not, holding `savingLock` until they are (an empty one:
    // the take-over writes them itself, as without a helper):
    // a thread of the program held by the disk would hold the whole process, and end with it before
    // its file is in place. finish() still waits for them until its give-up time. A file the helper
    // does not take is written by the take-over itself, as without it, and waits in the spool beside
    // `savingLock` all the same, for the next start. So go, from the quit on, the files of what the
    // disk still refuses then, and those of a key whose older state waits in the spool (spooled).
    // The helper puts them only in `ownFolders` (platform/foundation/OwnFiles.h; none: each file's own folder).
    // That spool is the writer's journal from now on (see Journaled): a job's files go into it when it
    // is asked for (once made, for submitMade()), and the helper is handed those very entries. A job whose file a helper holds in a
    // sync (of this run or the last) goes to the helper at any time, not only at the quit: a rename
    // here would wait in the kernel behind that sync. A job that puts files in place and syncs them
    // ends them and their older states there, and a meeting's delete (endGroup, reopenGroup) those
    // of its group (platform::diskhelper::endOlder), whether or not a helper holds them.
    void handOverAtQuit(std::filesystem::path savingLock, std::vector<std::filesystem::path> ownFolders = {});
    // The spool holds an older state of the files of `key` of `group` (the last run's, which a job of
    // it may be, or one a helper of the last run still syncs): until a job of `key` has put its files
    // in place and synced them, or the delete of `group` has landed, a job of `key` never puts them in
    // place unsynced. From the quit on it goes to the disk helper (handOverAtQuit), whose entry follows
    // that older state in the spool. `spool` is the spool's folder, where handOverAtQuit() named none.
    // A job of `key` whose files the journal holds needs none of this: its entries are newer than
    // that state, which never goes in place over them.
    void spooled(const std::string& key, const std::string& group, const std::filesystem::path& spool = {});
    // Once finish() has begun, waits until it has returned and every job asked for since has run
    // (true), or `deadline` came; false at once before.
    bool waitFinished(std::chrono::steady_clock::time_point deadline) const;
    // Once finish() has begun, waits until it has said what became of the writes (true), or
    // `deadline` came; false at once before. Its word comes once it stops waiting for the disk, at
    // its give-up time at the latest.
    bool waitQuitSaid(std::chrono::steady_clock::time_point deadline) const;

private:
    // Files being made off the caller's thread (submitMade, journal), and what the journal holds of them.
    struct Making {
        std::string key;
        std::string group;
        std::uint64_t generation = 0;
        Make make;
        bool journaled = true;
        // Only kept in the journal (journal()): no job runs for it.
        bool journalOnly = false;
        bool done = false;
        std::vector<Journaled> files;
        std::vector<JournalEntry> journal;
        std::uint64_t stamp = 0;
        // What the journal had no room for, tried there again as the job's own (see Job::unjournaled).
        std::vector<Journaled> unjournaled;
        // Its job took over what the journal holds of it: from then on the job's own fields say it.
        bool adopted = false;
    };
    struct Job {
        std::string key;
        std::string group;
        std::uint64_t generation = 0;
        Work work;
        Done done;
        bool background = false;
        // The result of its last try, once it has been tried.
        std::optional<std::error_code> lastResult;
        // The latest job of its group it was tried again right before (see requeueKeptBefore).
        std::uint64_t triedAheadOf = 0;
        // Its files go to the disk helper (the disk refused it at the quit).
        bool toHelper = false;
        // Its files in the journal (see Journaled): all of them, or none where one could not be kept.
        std::vector<JournalEntry> journal;
        // The spool's last sequence once it was asked for (or, where the journal took it only later,
        // then): what it puts in place and syncs is newer than every entry up to it, and older than
        // every one written after.
        std::uint64_t stamp = 0;
        // Its files, where the journal had no room for them: tried there again with each try of the
        // disk (retryJournal).
        std::vector<Journaled> unjournaled;
        // Its files as the writer makes them (submitMade); null: they came whole with it.
        std::shared_ptr<Making> making;
    };
    // A job the disk refused, until its next try.
    struct Kept {
        Job job;
        std::chrono::steady_clock::time_point retryAt;
    };

    // submit() with the files as they come (`journal`), or as the writer makes them (`making`).
    void submitJob(const std::string& key, Work work, Done done, const std::string& group, std::vector<Journaled> journal,
                   std::shared_ptr<Making> making);
    // Under mutex_: whether what `making` makes still goes into the journal: its meeting is not
    // deleted, and nothing later of its key was asked for (for a job's files: no later job).
    bool stillWanted(const Making& making) const;
    // How long the quit's word on what it loses waits for the files being made.
    static constexpr std::chrono::milliseconds madeWaitAtQuit{2000};
    void run();
    // The thread of making: makes the files asked for (Making), one at a time in the order asked
    // for, and keeps them in the journal.
    void makeFiles();
    // Under mutex_: whether `job` waits for its files to be made.
    static bool unmade(const Job& job) { return job.making && !job.making->done; }
    // Under mutex_: takes what the journal holds of its made files into the job, before it runs.
    static void adoptMade(Job& job);
    // Under mutex_: whether nothing waits to be made or is being made.
    bool allMade() const { return toMake_.empty() && !makingOne_; }
    // The take-over's thread: `left`, then what is asked for after the take-over, until the end.
    void runTakenOver(std::vector<Job> left);
    std::error_code runJob(const Job& job, bool durable, bool handOver = false);
    // Files of one group go in place in their order (a meeting's document relies on the files beside
    // its audio), a file's later state after its earlier one; all else side by side.
    bool handOver(const std::filesystem::path& path, std::string_view data, mode_t mode, const std::string& key,
                  const std::string& group, const std::filesystem::path& journaled);
    // Under mutex_: a foreground job that failed is kept for its next try, unless a later job of its
    // key waits already; once the quit has tried it, for the disk helper (requeueRefusedForTheHelper).
    void keepRefused(const Job& job, std::error_code result);
    // Under mutex_: puts the kept jobs due by `now` (all of them without `now`) among those waiting,
    // in the order they were asked for.
    void requeueKept(std::optional<std::chrono::steady_clock::time_point> now);
    // Under mutex_: puts the kept jobs that `due` picks among those waiting, in the order they were
    // asked for; whether there was one.
    bool requeueKept(const std::function<bool(Kept&)>& due);
    // Under mutex_: the kept jobs of the group of `job` asked for before it go first; whether there were.
    bool requeueKeptBefore(const Job& job);
    // Whether a job of `group` that is or would be `generation` belongs to a deleted meeting: asked
    // for before the group's last end, or since while that delete is on its way.
    bool groupEnded(const std::string& group, std::uint64_t generation) const;
    // Under mutex_: whether everything asked for after the quit has run.
    bool settledAfterQuit() const;
    // A job put its files in place and synced them (`pass`): they and their older states end in the
    // journal.
    void landed(const Job& job, const Pass& pass);
    // Under mutex_: writes the files of `journal` into the journal for `job`; all or none. The older
    // states of those files end there (platform::diskhelper::endOlder, by the spool's one rule).
    // `again`: a try after the journal had no room for them (retryJournal).
    void writeJournal(Job& job, const std::vector<Journaled>& files, bool again = false);
    // Under mutex_: the journal had no room for the files of `job`: they are tried there once more.
    void retryJournal(Job& job);
    // Whether a disk helper holds an entry of a file of `job` (it waits for that file's sync).
    bool heldByAHelper(const Job& job) const;
    // Whether the journal holds the latest state of `key` whole (see lostAtQuit).
    bool keptInTheJournal(const std::string& key) const;
    // Whether a job of `key` must not put its files in place unsynced (spooled), from the quit on,
    // where a spool takes them.
    bool mustHandOver(const std::string& key) const;
    // Under mutex_, the quit, with the writer idle: what its last try left refused goes to the disk
    // helper, which keeps it in the spool for the next start; whether there was any.
    bool requeueRefusedForTheHelper();
    bool commit(const std::string& key, const std::string& group, std::uint64_t generation, const std::function<void()>& replace);
    bool hurried() const { return hurry_.load(); }
    // Whether the quit's take-over runs what is left, the job in flight on the writer's thread included.
    bool wasTakenOver() const;
    // Under mutex_: the result of a job that ran; whether refused() changed.
    bool noteResult(const Job& job, std::error_code result);
    void tellRefusedChanged();
    // The quit's word on what the disk refused and is dropped with the process.
    void logRefused();

    // Whether a sync of `folder` may begin now (see hurry()).
    bool maySync(const std::filesystem::path& folder) const;
    void noteSync(const std::filesystem::path& folder, std::chrono::steady_clock::duration took);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::string> order_;
    std::map<std::string, Job> pending_;
    std::deque<std::string> backgroundOrder_;
    std::map<std::string, Job> background_;
    std::shared_ptr<const Job> inFlight_;
    std::uint64_t nextGeneration_ = 0;
    std::atomic<bool> hurry_ = false;
    // The last syncs' times, per folder, and of any folder under the empty path; when the quit's syncs
    // must end.
    mutable std::mutex syncTimesMutex_;
    std::map<std::filesystem::path, std::deque<std::chrono::steady_clock::duration>> syncTimes_;
    std::chrono::steady_clock::time_point syncsEndBy_ = std::chrono::steady_clock::time_point::max();
    bool takenOver_ = false;
    bool ending_ = false;
    bool finishing_ = false;
    bool finished_ = false;
    std::map<std::string, Refusal> refused_;
    const std::chrono::milliseconds retryInterval_;
    std::map<std::string, Kept> kept_;

    std::mutex observersMutex_;
    std::map<std::uint64_t, std::function<void()>> refusedObservers_;
    std::uint64_t nextObserver_ = 0;

    std::mutex commitMutex_;
    std::map<std::string, std::uint64_t> committed_;
    // Apart from commitMutex_, which a rename on a hanging disk may hold: endGroup() is called on the
    // UI thread.
    mutable std::mutex groupsMutex_;
    // The groups ended in this run. Kept once reopened: a job of the deleted meeting may still run
    // (the quit's take-over runs another copy of the job in flight).
    struct EndedGroup {
        std::uint64_t upTo = 0; // the generation of the end: no job up to it lands
        bool deleting = true; // the delete is on its way: no job of the group is taken
    };
    std::map<std::string, EndedGroup> endedGroups_;

    // Set by handOverAtQuit(); read by the take-over.
    std::optional<std::filesystem::path> handOverLock_;
    // The spool whose older states the writer's landings end: beside handOverLock_, or where the
    // start's older states are (spooled).
    std::optional<std::filesystem::path> spool_;
    std::vector<std::filesystem::path> handOverFolders_;
    // By key, with its group: the keys whose older states wait in the spool (see spooled).
    std::map<std::string, std::string> spooled_;
    // By key: the journal's entries of its latest job (none: it was not journaled).
    std::map<std::string, std::vector<JournalEntry>> journaled_;
    // The jobs the quit's last try left refused, by key: they go to the disk helper then.
    std::map<std::string, Job> refusedAtQuit_;
    // What waits to be made, in the order asked for; whether one is being made.
    std::deque<std::shared_ptr<Making>> toMake_;
    bool makingOne_ = false;
    // The writer's threads have ended: the thread of making ends once nothing waits to be made.
    bool makerEnds_ = false;
    // By key: the generation of its latest job, and of the latest thing asked for it (a job or a
    // journal()): what is made for an older one never goes into the journal after a newer one's.
    std::map<std::string, std::uint64_t> lastJob_;
    std::map<std::string, std::uint64_t> lastAsked_;
    std::thread takeOver_;
    bool takenOverDone_ = false;
    // The keys the take-over has not put in place yet, in its order.
    std::deque<std::string> takeOverLeft_;
    // What is asked for after the take-over, for its thread; and whether that thread runs a job.
    std::deque<Job> afterTakeOver_;
    bool takeOverBusy_ = false;
    std::thread maker_;
    std::thread thread_; // last: started once everything it uses is there
};

} // namespace parlora
