#include "app/shell/MeetingWriter.h"

#include <QTimer>

#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// How soon a delete that did not reach the disk (a file that would not go, a sync that failed) is
// tried again.
constexpr auto removeRetryInterval = std::chrono::seconds(3);

} // namespace

MeetingWriter::MeetingWriter(SerialWriter& writer, const MeetingStorage& storage, QObject* parent)
    : QObject(parent), writer_(writer), storage_(storage), ui_(this) {}

MeetingWriter::~MeetingWriter() { ui_.invalidate(); }

std::string MeetingWriter::keyOf(const Uuid& meetingID) { return "meeting " + meetingID.uuidString(); }

void MeetingWriter::save(const Meeting& meeting, const QObject* requester, bool onlyOverExisting) {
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
    writer_.submit(
        keyOf(meeting.id),
        [&storage, meeting, onlyOverExisting](const SerialWriter::Pass& pass) -> std::error_code {
            if (onlyOverExisting) {
                std::error_code ignored;
                if (!std::filesystem::exists(storage.meetingFile(meeting.id), ignored)) return {};
            }
            std::error_code cause;
            if (storage.save(meeting, &cause, pass.replacing())) return {};
            // A meeting that cannot be encoded has no system error; it failed all the same.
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
        });
}

void MeetingWriter::remove(const Uuid& meetingID) {
    removed_.insert(meetingID);
    const std::uint64_t ticket = ++nextTicket_;
    pending_[meetingID] = {Pending::remove, ticket};
    const MeetingStorage& storage = storage_;
    const auto post = ui_.poster();
    writer_.submit(
        keyOf(meetingID),
        [&storage, meetingID](const SerialWriter::Pass& pass) -> std::error_code {
            // Claimed first: a write of the meeting that began before and ends later must not put its
            // file back.
            pass.commit([] {});
            return storage.deleteMeeting(meetingID);
        },
        [this, post, meetingID, ticket](std::error_code result) {
            post([this, meetingID, ticket, result] {
                settled(meetingID, ticket);
                if (result) {
                    // The meeting's file stays where its audio could not all go: listed again at the next
                    // start, it can be deleted then. Until then it is tried again here.
                    platform::Log::parlora("meeting " + meetingID.uuidString() + " not deleted yet: " + result.message()
                                               + "; trying again",
                                           platform::LogLevel::error);
                    QTimer::singleShot(removeRetryInterval, this, [this, meetingID] {
                        if (!isPending(meetingID)) remove(meetingID);
                    });
                }
                emit removed(meetingID, result);
            });
        });
}

void MeetingWriter::writeFile(const std::filesystem::path& file, std::string content) {
    writer_.submitFile({file, std::move(content)}, [file](std::error_code failure) {
        if (failure)
            platform::Log::parlora("not written: " + file.string() + ": " + failure.message(), platform::LogLevel::error);
    });
}

bool MeetingWriter::isPending(const Uuid& meetingID) const { return pending_.contains(meetingID); }

bool MeetingWriter::wasRemoved(const Uuid& meetingID) const { return removed_.contains(meetingID); }

bool MeetingWriter::isBeingRemoved(const Uuid& meetingID) const {
    const auto known = pending_.find(meetingID);
    return known != pending_.end() && known->second.kind == Pending::remove;
}

void MeetingWriter::settled(const Uuid& meetingID, std::uint64_t ticket) {
    const auto known = pending_.find(meetingID);
    // A later job of the meeting is still on its way.
    if (known != pending_.end() && known->second.ticket == ticket) pending_.erase(known);
}

} // namespace parlora
