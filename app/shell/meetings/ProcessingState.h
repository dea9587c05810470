#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QString>

#include "app/model/Uuid.h"
#include "app/services/common/UiThread.h"

namespace parlora {

// Which meetings of one view model are being worked on (a processing, a summary, a speaker
// analysis), and what the one shown on screen is doing now: its stage and how far it is.
// Thread rule: the UI thread; progressReporter()'s callback from any thread.
class ProcessingState : public QObject {
    Q_OBJECT

public:
    ProcessingState() : ui_(this) {}

    bool isProcessing() const { return isProcessing_; }
    const std::string& stage() const { return stage_; }
    // The fraction of the current stage done, 0 to 1; 0 when nothing runs.
    double progress() const { return progress_; }
    const std::optional<Uuid>& meetingID() const { return meetingID_; }

    bool isBusy(const Uuid& meetingID) const { return busy_.contains(meetingID); }
    // Marks the meeting as worked on; false when it already is.
    bool claim(const Uuid& meetingID) { return busy_.insert(meetingID).second; }
    // The work on the meeting came to its end: it is free again, and those who wait hear of it.
    void finish(const Uuid& meetingID);
    // A claim given back before any work began (a retry that found nothing to work on): nothing to tell.
    void release(const Uuid& meetingID) { busy_.erase(meetingID); }
    // Says that a piece of work on the meeting (a chat answer, a speaker assignment) came to its end.
    void announceFinished(const Uuid& meetingID) { emit operationFinished(QString::fromStdString(meetingID.uuidString())); }

    void setProcessing(bool processing, const std::optional<Uuid>& meetingID);
    void setStage(std::string stage);
    void setProgress(double fraction);
    // Nothing processed: no meeting, no stage, no progress.
    void reset();
    // Hands a worker's fraction to the UI thread while `meetingID` is still the one processed.
    std::function<void(double)> progressReporter(const Uuid& meetingID);

signals:
    void isProcessingChanged();
    void stageChanged();
    void progressChanged();
    void meetingIDChanged();
    void operationFinished(const QString& meetingID);

private:
    UiThread ui_;
    bool isProcessing_ = false;
    std::string stage_;
    double progress_ = 0;
    std::optional<Uuid> meetingID_;
    std::set<Uuid> busy_;
};

} // namespace parlora
