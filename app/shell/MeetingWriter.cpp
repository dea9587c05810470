#include "app/shell/MeetingWriter.h"

#include <memory>
#include <mutex>
#include <utility>

#include <QTimer>

#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// How soon a purge's delete that did not reach the disk (a file that would not go, a sync that
// failed) is handed over again; the writer tries the other jobs again at the same pace.
constexpr auto removeRetryInterval = SerialWriter::defaultRetryInterval;

// The step at which a delete's last run stopped, for its log line; a run at the quit may overlap the
// one it takes over from.
struct StoppedAt {
    std::mutex mutex;
    std::string step;
};

// Hands the deletion's next step to the writer's background, and calls `ended` on the writer's thread
// once the last has run.
void purgeStep(SerialWriter& writer, const MeetingStorage& storage, const std::string& key,
               std::shared_ptr<MeetingStorage::Deletion> deletion, std::function<void()> ended) {
    writer.submitBackground(
        key,
        [&storage, deletion](const SerialWriter::Pass& pass) {
            storage.runDeleteStep(*deletion, [&pass] { return pass.durable(); });
            return std::error_code();
        },
        [&writer, &storage, key, deletion, ended = std::move(ended)](std::error_code) {
            if (deletion->finished()) ended();
            else purgeStep(writer, storage, key, deletion, ended);
        });
}

} // namespace

MeetingWriter::MeetingWriter(SerialWriter& writer, const MeetingStorage& storage, QObject* parent)
    : QObject(parent), writer_(writer), storage_(storage), ui_(this) {
    removeRetry_.setInterval(removeRetryInterval);
    connect(&removeRetry_, &QTimer::timeout, this, &MeetingWriter::retryRemovals);
}

MeetingWriter::~MeetingWriter() { ui_.invalidate(); }

std::string MeetingWriter::keyOf(const Uuid& meetingID) { return "meeting " + meetingID.uuidString(); }

std::string MeetingWriter::groupOf(const Uuid& meetingID) { return keyOf(meetingID); }

void MeetingWriter::save(const Meeting& meeting, const QObject* requester, bool onlyOverExisting) {
    // A delete to be tried again stands: nothing may write the meeting back.
    if (owed_.contains(meeting.id)) return;
    const auto known = pending_.find(meeting.id);
    if (known != pending_.end()) {
        // A delete still to come stands: nothing may write the meeting back.
        if (known->second.kind == Pending::remove) return;
        // Its first write has not reached the disk yet: the file is missing only for that reason.
        if (known->second.kind == Pending::save) onlyOverExisting = false;
    }
    const std::uint64_t ticket = ++nextTicket_;
    pending_[meeting.id] = {onlyOverExisting ? Pending::saveOverExisting : Pending::save, ticket};
    const MeetingStorage& storage = storage_;
    const auto post = ui_.poster();
    // Encoded once, on the writer's thread of making, as the journal and the disk both take it: a
    // long meeting takes tens of milliseconds, which the window's thread never waits for. Journaled
    // as it is encoded, unless it goes only over a file that is there: a start would put it in place
    // whether or not that file still is.
    writer_.submitMade(
        keyOf(meeting.id),
        [&storage, id = meeting.id, onlyOverExisting](const SerialWriter::Pass& pass) -> std::error_code {
            if (onlyOverExisting) {
                std::error_code ignored;
                if (!std::filesystem::exists(storage.meetingFile(id), ignored)) return {};
            }
            // A meeting that cannot be encoded has no system error (the log says why); it failed all the same.
            if (pass.made().empty()) return std::make_error_code(std::errc::invalid_argument);
            std::error_code cause;
            if (storage.saveDocument(id, pass.made().front().bytes, &cause, pass.replacing())) return {};
            return cause ? cause : std::make_error_code(std::errc::invalid_argument);
        },
        [this, post, id = meeting.id, title = QString::fromStdString(meeting.title), requester, ticket](std::error_code result) {
            post([this, id, title, requester, ticket, result] {
                settled(id, ticket);
                if (!result) {
                    emit saved(id);
                    return;
                }
                emit saveFailed(id, title, result == std::errc::invalid_argument ? std::error_code() : result, requester);
            });
        },
        groupOf(meeting.id), encoding(meeting), !onlyOverExisting);
}

SerialWriter::Make MeetingWriter::encoding(const Meeting& meeting) const {
    // The one copy the window's thread pays: a fraction of an encode (bench/app/shell), and no list's
    // later change reaches it.
    return [snapshot = std::make_shared<const Meeting>(meeting), file = storage_.meetingFilePath(meeting.id)] {
        return std::vector<SerialWriter::Journaled>{{file, MeetingJson::encode(*snapshot)}};
    };
}

void MeetingWriter::journal(const Meeting& meeting) {
    // A delete asked for or still owed stands: nothing of the meeting may come back.
    if (isBeingRemoved(meeting.id)) return;
    writer_.journal(keyOf(meeting.id), groupOf(meeting.id), encoding(meeting));
}

void MeetingWriter::remove(const Uuid& meetingID) {
    // Whatever of it still waits or is kept to be tried again (its file, its coverage) goes, and is
    // never written; until the delete has landed nothing of the meeting is taken.
    const std::uint64_t groupEnd = writer_.endGroup(groupOf(meetingID));
    removed_.insert(meetingID);
    owed_.erase(meetingID);
    const std::uint64_t ticket = ++nextTicket_;
    pending_[meetingID] = {Pending::remove, ticket};
    const MeetingStorage& storage = storage_;
    const auto post = ui_.poster();
    auto stoppedAt = std::make_shared<StoppedAt>();
    writer_.submit(
        keyOf(meetingID),
        [&storage, meetingID, stoppedAt](const SerialWriter::Pass& pass) -> std::error_code {
            // Claimed first: a write of the meeting that began before and ends later must not put its
            // file back.
            pass.commit([] {});
            MeetingStorage::Deletion deletion({meetingID});
            while (!deletion.finished()) storage.runDeleteStep(deletion, [&pass] { return pass.durable(); });
            const auto failure = deletion.failures().find(meetingID);
            if (failure == deletion.failures().end()) return {};
            std::lock_guard lock(stoppedAt->mutex);
            stoppedAt->step = deletion.failedStep(meetingID);
            return failure->second;
        },
        [this, post, meetingID, ticket, groupEnd, stoppedAt](std::error_code result) {
            std::string step;
            if (result) {
                std::lock_guard lock(stoppedAt->mutex);
                step = stoppedAt->step;
            }
            post([this, meetingID, ticket, groupEnd, result, step] {
                removeEnded(meetingID, {ticket, groupEnd}, result, step, Road::remove);
            });
        });
}

void MeetingWriter::purge(const std::vector<Uuid>& meetingIDs) {
    std::vector<Uuid> ids;
    std::map<Uuid, Asked> tickets;
    for (const Uuid& id : meetingIDs) {
        if (isBeingRemoved(id) || tickets.contains(id)) continue;
        // As remove() does: the purge's own key claims nothing of the meeting's.
        const std::uint64_t groupEnd = writer_.endGroup(groupOf(id));
        removed_.insert(id);
        const std::uint64_t ticket = ++nextTicket_;
        pending_[id] = {Pending::remove, ticket};
        tickets[id] = {ticket, groupEnd};
        ids.push_back(id);
    }
    if (ids.empty()) return;
    // Ahead of every write still waiting would put the whole purge ahead of them; a step at a time in
    // the background lets each of them go first, and the marks keep what a quit leaves of it for the
    // next start.
    auto deletion = std::make_shared<MeetingStorage::Deletion>(ids);
    const auto post = ui_.poster();
    purgeStep(writer_, storage_, "purge " + std::to_string(++nextPurge_), deletion, [this, post, deletion, tickets] {
        post([this, deletion, tickets] {
            for (const auto& [id, asked] : tickets) {
                const auto failure = deletion->failures().find(id);
                removeEnded(id, asked, failure == deletion->failures().end() ? std::error_code() : failure->second,
                            deletion->failedStep(id), Road::purge);
            }
        });
    });
}

void MeetingWriter::removeEnded(const Uuid& meetingID, Asked asked, std::error_code result, const std::string& step, Road road) {
    settled(meetingID, asked.ticket);
    if (road == Road::purge && result) refusedPurges_.insert(meetingID);
    else refusedPurges_.erase(meetingID);
    if (!result) {
        // Done, also when the writer's own retry of a delete got it there.
        owed_.erase(meetingID);
        // Its files are gone: a meeting made anew under its id is written again, unless a later delete
        // of it is on its way. Nothing asked for the deleted one lands, not even a write that still runs.
        writer_.reopenGroup(groupOf(meetingID), asked.groupEnd);
    } else if (!pending_.contains(meetingID)) { // else a later delete of it is on its way and says how that went
        // Its mark (or its intent) keeps it out of the list at the next start, which finishes it; until
        // then it is tried again: a delete of its own by the writer, a purge's here.
        owed_[meetingID] = road;
        if (road == Road::purge && !removeRetry_.isActive()) removeRetry_.start();
    }
    logRemoval(meetingID, result, step);
    emit removed(meetingID, result);
}

void MeetingWriter::logRemoval(const Uuid& meetingID, std::error_code result, const std::string& step) {
    // A disk that refuses the delete for an hour refuses each try alike: what it says once stands until
    // its reason changes.
    if (!result) {
        if (refusedRemovals_.erase(meetingID) > 0)
            platform::Log::parlora("meeting " + meetingID.uuidString() + " is deleted on the disk after all", platform::LogLevel::notice);
        return;
    }
    const std::string reason = (step.empty() ? std::string() : step + ": ") + result.message();
    const auto [known, first] = refusedRemovals_.try_emplace(meetingID, reason);
    if (!first && known->second == reason) return;
    known->second = reason;
    platform::Log::parlora("meeting " + meetingID.uuidString() + " is not deleted on the disk: " + reason
                               + "; tried again every few seconds",
                           platform::LogLevel::error);
}

void MeetingWriter::retryRemovals() {
    removeRetry_.stop();
    std::vector<Uuid> purgeAgain;
    for (auto it = owed_.begin(); it != owed_.end();) {
        if (it->second != Road::purge) {
            ++it;
            continue;
        }
        purgeAgain.push_back(it->first);
        it = owed_.erase(it);
    }
    purge(purgeAgain);
}

void MeetingWriter::retryRefusedAtQuit() {
    removeRetry_.stop();
    for (const Uuid& id : refusedPurges()) remove(id);
}

void MeetingWriter::writeFile(const Uuid& meetingID, const std::filesystem::path& file, std::string content) {
    // The writer tries a refused file again until it lands, or until the meeting is deleted: each
    // reason is said once.
    writer_.submitFile({file, std::move(content), 0600, false, groupOf(meetingID)}, [file, last = std::make_shared<std::error_code>()](std::error_code failure) {
        if (failure && failure != *last)
            platform::Log::parlora("not written: " + file.string() + ": " + failure.message(), platform::LogLevel::error);
        *last = failure;
    });
}

bool MeetingWriter::isPending(const Uuid& meetingID) const { return pending_.contains(meetingID) || owed_.contains(meetingID); }

bool MeetingWriter::wasRemoved(const Uuid& meetingID) const { return removed_.contains(meetingID); }

bool MeetingWriter::isBeingRemoved(const Uuid& meetingID) const {
    const auto known = pending_.find(meetingID);
    return (known != pending_.end() && known->second.kind == Pending::remove) || owed_.contains(meetingID);
}

void MeetingWriter::settled(const Uuid& meetingID, std::uint64_t ticket) {
    const auto known = pending_.find(meetingID);
    // A later job of the meeting is still on its way.
    if (known != pending_.end() && known->second.ticket == ticket) pending_.erase(known);
}

} // namespace parlora
