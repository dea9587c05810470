#pragma once

#include <optional>
#include <stop_token>
#include <vector>

#include <QObject>

#include "app/model/Meeting.h"
#include "app/services/common/UiThread.h"

namespace parlora {

class AppServices;
class MeetingConversation;
class MeetingStorage;
class MeetingStore;
class ProcessingState;
class RecordingSession;

// What one view model makes of a recorded meeting: the transcript refined from the live segments or
// transcribed from the files, then the speakers; the retry of a failed step, the speakers analysed
// again, and the meetings that an ended run of the program left in a running step.
// Thread rule: the UI thread; transcription and diarization run on the root's workers.
class ProcessingPipeline : public QObject {
    Q_OBJECT

public:
    // Every argument must outlive the pipeline.
    ProcessingPipeline(AppServices& services, MeetingStore& store, RecordingSession& recording, ProcessingState& work,
                       MeetingConversation& conversation);
    ~ProcessingPipeline() override;

    // Transcript from the live segments of this meeting's recording, or from its files; then speakers.
    void processRecording(const Uuid& meetingID);
    // The live segments so far become the transcript of every stopped meeting still waiting for them.
    void keepLiveTranscript();
    void retry(const Uuid& meetingID);
    void reanalyseSpeakers(const Uuid& meetingID);
    // Finishes the meetings that an ended run left recording, transcribing, diarizing or summarizing;
    // returns how many were found.
    int resumeInterruptedMeetings();

    // Points the meeting at the recorded files in its audio folder that hold audio; false when none does.
    [[nodiscard]] static bool attachRecordedAudio(Meeting& meeting, const MeetingStorage& storage);
    // Live segments sorted by start, with a segment dropped when it repeats the one kept before it.
    static std::vector<TranscriptSegment> refineLiveSegments(std::vector<TranscriptSegment> segments);
    // The speakers that an analysis of `analysed` found, written into the transcript as it is `now`,
    // without undoing what the user changed meanwhile: a segment whose speaker changed since then
    // keeps it, and a speaker renamed (or merged into another) as a whole is renamed in the
    // analysis's result too. Segments the analysis did not see stay as they are now. A transcript
    // gone meanwhile takes the result as it is.
    static Transcript keepingEditsMadeMeanwhile(const Transcript& analysed, Transcript result,
                                                const std::optional<Transcript>& now);

private:
    Transcript liveTranscript(std::vector<TranscriptSegment> segments) const;
    // The work on the meeting ends: nothing shows as processed and the meeting is free again.
    void finishWork(const Uuid& meetingID);
    void transcribeFiles(const Uuid& meetingID);
    void storeTranscript(const Uuid& meetingID, Transcript transcript);

    AppServices& services_;
    MeetingStore& store_;
    RecordingSession& recording_;
    ProcessingState& work_;
    MeetingConversation& conversation_;
    UiThread ui_;
    // Stops the work still running when the pipeline goes.
    std::stop_source stop_;
};

} // namespace parlora
