#pragma once

#include <chrono>
#include <set>

#include <QObject>

#include "app/model/Meeting.h"

namespace parlora {

// Word of every meeting that one view model of the root writes or deletes, so that the others (the
// main window's and the tray panel's) list it as it is on disk: a meeting recorded in one shows up
// in the other at once, and neither edits a copy the other has since changed.
// A meeting one of them holds (a stopped recording whose tracks are not on the disk yet) is written
// by that one only, at its release: the others announce their changes of it meanwhile, and list it
// as it will be written.
// Thread rule: the UI thread; receivers are called at once.
class MeetingChanges : public QObject {
    Q_OBJECT

public:
    explicit MeetingChanges(QObject* parent = nullptr) : QObject(parent) {}

    void announceWritten(const Meeting& meeting, const QObject* writer) { emit written(meeting, writer); }
    void announceDeleted(const Uuid& meetingID, const QObject* writer) { emit deleted(meetingID, writer); }

    void hold(const Uuid& meetingID) { held_.insert(meetingID); }
    void release(const Uuid& meetingID) { held_.erase(meetingID); }
    bool isHeld(const Uuid& meetingID) const { return held_.contains(meetingID); }
    // The quit's first step: from now on a recording's tracks are synced only where their syncs have
    // been quick, and not after `deadline`.
    void announceQuitBegins(std::chrono::steady_clock::time_point deadline) { emit quitBegins(deadline); }
    // The quit: every holder hands its held meetings to the writer by `deadline`, whichever list
    // stopped their recordings.
    void announceQuit(std::chrono::steady_clock::time_point deadline) { emit quitting(deadline); }

signals:
    void written(const parlora::Meeting& meeting, const QObject* writer);
    void deleted(const parlora::Uuid& meetingID, const QObject* writer);
    void quitBegins(std::chrono::steady_clock::time_point deadline);
    void quitting(std::chrono::steady_clock::time_point deadline);

private:
    std::set<Uuid> held_;
};

} // namespace parlora
