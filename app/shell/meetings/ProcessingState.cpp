/*
 * Keeps the observable state of the running work; each setter emits its signal only when the value
 * differs, and stores it first, so a slot reads the new one.
 */
#include "app/shell/meetings/ProcessingState.h"

namespace parlora {

void ProcessingState::finish(const Uuid& meetingID) {
    // The claim goes before the signal, so that a slot called directly can claim the meeting
    // again.
    busy_.erase(meetingID);
    announceFinished(meetingID);
}

void ProcessingState::setProcessing(bool processing, const std::optional<Uuid>& meetingID) {
    if (isProcessing_ != processing) {
        isProcessing_ = processing;
        emit isProcessingChanged();
    }
    if (meetingID_ != meetingID) {
        meetingID_ = meetingID;
        emit meetingIDChanged();
    }
}

void ProcessingState::setStage(std::string stage) {
    if (stage_ == stage) return;
    stage_ = std::move(stage);
    emit stageChanged();
}

void ProcessingState::setProgress(double fraction) {
    if (progress_ == fraction) return;
    progress_ = fraction;
    emit progressChanged();
}

void ProcessingState::reset() {
    setProcessing(false, std::nullopt);
    setStage({});
    setProgress(0);
}

std::function<void(double)> ProcessingState::progressReporter(const Uuid& meetingID) {
    return [post = ui_.poster(), this, meetingID](double fraction) {
        post([this, meetingID, fraction] {
            // Checked on delivery, not on posting: a fraction arriving after reset() or for
            // another meeting is dropped.
            if (isProcessing_ && meetingID_ == meetingID) setProgress(fraction);
        });
    };
}

} // namespace parlora
