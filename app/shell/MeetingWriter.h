#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/model/Meeting.h"
#include "app/model/SerialWriter.h"
#include "app/services/common/UiThread.h"

namespace parlora {

class MeetingStorage;

// Every meeting file the view models write and delete, handed to the root's one writer so the
// window never waits for a sync, nor for a meeting's encoding: one write at a time, in order, the latest state of a meeting
// winning over one that has not begun. Results come back on the UI thread.
// Thread rule: the UI thread.
class MeetingWriter : public QObject {
    Q_OBJECT

public:
    // `writer` and `storage` must outlive it.
    MeetingWriter(SerialWriter& writer, const MeetingStorage& storage, QObject* parent = nullptr);
    ~MeetingWriter() override;

    // Writes the meeting as it is. `requester` hears of a failure (saveFailed). A meeting that no list
    // holds any more is written only over its existing file (`onlyOverExisting`), so a deleted meeting
    // is never brought back; a write of it not begun yet keeps that road only when it took it as well.
    void save(const Meeting& meeting, const QObject* requester, bool onlyOverExisting = false);
    // Keeps the meeting as it is in the journal without asking the disk for it (see
    // SerialWriter::journal): a meeting whose file waits for its tracks loses no change to a kill.
    // The next save() of it puts it, or a later state, on the disk.
    void journal(const Meeting& meeting);
    // Deletes the meeting: its mark, its audio, its file, each on the disk before the next (see
    // MeetingStorage::DeleteStep), skipping the syncs from the quit on. A write of it not begun yet is
    // dropped, and none is taken until the delete has landed (removed() without a cause): a meeting
    // made anew under its id is written from then on, nothing asked for the deleted one. A delete that
    // does not reach the disk is tried again every few seconds until it does, and logged when the
    // reason it is refused for changes.
    void remove(const Uuid& meetingID);
    // Deletes the meetings together, in one MeetingStorage::Deletion whose steps run in the writer's
    // background, so that nothing asked for meanwhile waits behind them (the start's purge); tried
    // again as remove() is. Meetings being deleted already are left out.
    void purge(const std::vector<Uuid>& meetingIDs);
    // The purge's deletes the disk refused, until each lands. The purge's road is the writer's
    // background, whose jobs SerialWriter::refused() does not name: a quit now loses them all the same.
    std::vector<Uuid> refusedPurges() const { return {refusedPurges_.begin(), refusedPurges_.end()}; }
    // The quit: the purge's refused deletes are tried once more as remove() tries its own, in the
    // writer's foreground, which the quit runs (SerialWriter::finish); its background it does not.
    void retryRefusedAtQuit();
    // Puts a file of the meeting (a recording's notes beside its audio), the latest content winning,
    // before what is asked for the meeting later; a failure is only logged. The meeting's delete drops
    // it, also one the disk refused.
    void writeFile(const Uuid& meetingID, const std::filesystem::path& file, std::string content);
    // Whether a write or delete of the meeting waits or runs.
    bool isPending(const Uuid& meetingID) const;
    // Whether the last thing asked for the meeting is its delete, and it is not done yet.
    bool isBeingRemoved(const Uuid& meetingID) const;
    // Whether its delete was asked for in this run, done or not: a folder of its audio seen on the
    // disk meanwhile is on its way out, no meeting to recover.
    bool wasRemoved(const Uuid& meetingID) const;

signals:
    // The meeting's latest state handed over is on the disk.
    void saved(const parlora::Uuid& meetingID);
    // The meeting's latest state could not be written; `cause` is empty when it cannot be encoded.
    void saveFailed(const parlora::Uuid& meetingID, const QString& title, std::error_code cause, const QObject* requester);
    // The meeting's files are gone (`cause` empty), or not all of them could be removed; it is tried
    // again then, and this follows each try.
    void removed(const parlora::Uuid& meetingID, std::error_code cause);

private:
    enum class Pending { save, saveOverExisting, remove };
    // What the writer still has of a meeting: the last job handed over, by its ticket.
    struct LastJob {
        Pending kind;
        std::uint64_t ticket;
    };

    // How a delete reaches the writer, and so how it is tried again.
    enum class Road { remove, purge };
    // A delete as asked for: its ticket, and the end of the meeting's group it came with (see
    // SerialWriter::endGroup), which its landing lifts.
    struct Asked {
        std::uint64_t ticket = 0;
        std::uint64_t groupEnd = 0;
    };

    static std::string keyOf(const Uuid& meetingID);
    // Encodes a snapshot of the meeting, as the writer's thread of making runs it.
    SerialWriter::Make encoding(const Meeting& meeting) const;
    // The writer's group of the meeting's files, which its delete ends until it has landed (see
    // SerialWriter::endGroup).
    static std::string groupOf(const Uuid& meetingID);
    void settled(const Uuid& meetingID, std::uint64_t ticket);
    // `step` is where the delete stopped, as a log line says it; empty where it is done.
    void removeEnded(const Uuid& meetingID, Asked asked, std::error_code result, const std::string& step, Road road);
    // Logs a refused delete when its reason changes, and its end once it is done.
    void logRemoval(const Uuid& meetingID, std::error_code result, const std::string& step);
    void retryRemovals();

    SerialWriter& writer_;
    const MeetingStorage& storage_;
    std::map<Uuid, LastJob> pending_;
    std::set<Uuid> removed_;
    // Deletes that did not reach the disk, until they do: the writer tries those of remove() again
    // itself, the retry hands a purge's to it again.
    std::map<Uuid, Road> owed_;
    // The purge's deletes that did not reach the disk, from their first refusal until one lands or a
    // delete of remove()'s takes them over (the writer names that one as refused itself).
    std::set<Uuid> refusedPurges_;
    // The refused deletes, with the reason last logged.
    std::map<Uuid, std::string> refusedRemovals_;
    QTimer removeRetry_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t nextPurge_ = 0;
    UiThread ui_;
};

} // namespace parlora
