#pragma once

#include <QObject>

#include "app/model/Meeting.h"

namespace parlora {

// Word of every meeting that one view model of the root writes or deletes, so that the others (the
// main window's and the tray panel's) list it as it is on disk: a meeting recorded in one shows up
// in the other at once, and neither edits a copy the other has since changed.
// Thread rule: the UI thread; receivers are called at once.
class MeetingChanges : public QObject {
    Q_OBJECT

public:
    explicit MeetingChanges(QObject* parent = nullptr) : QObject(parent) {}

    void announceWritten(const Meeting& meeting, const QObject* writer) { emit written(meeting, writer); }
    void announceDeleted(const Uuid& meetingID, const QObject* writer) { emit deleted(meetingID, writer); }

signals:
    void written(const parlora::Meeting& meeting, const QObject* writer);
    void deleted(const parlora::Uuid& meetingID, const QObject* writer);
};

} // namespace parlora
