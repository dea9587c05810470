#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <QObject>

#include "app/model/Meeting.h"
#include "app/model/TranscriptCoverage.h"
#include "app/services/common/UiThread.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/meetings/RecordedTracks.h"

namespace parlora {

class AppServices;
class MeetingConversation;
class MeetingStorage;
class MeetingStore;
class ProcessingState;
class RecordingSession;

// What one view model makes of a recorded meeting: the transcript of the live segments (stitched
// where their chunks overlapped as they came), with what they do not cover transcribed from the
// files, or transcribed from the files alone; then the speakers; the retry of a failed step, the
// speakers analysed again, and the meetings that an ended run of the program left in a running step.
// Thread rule: the UI thread; transcription and diarization run on the root's workers.
class ProcessingPipeline : public QObject {
    Q_OBJECT

public:
    // Every argument must outlive the pipeline.
    ProcessingPipeline(AppServices& services, MeetingStore& store, RecordingSession& recording, ProcessingState& work,
                       MeetingConversation& conversation);
    ~ProcessingPipeline() override;

    // Transcript from the live segments of this meeting's recording (or the live lines kept of it)
    // and from its files where those do not reach, or from its files alone; then speakers.
    void processRecording(const Uuid& meetingID);
    // The live segments so far become the transcript of every stopped meeting still waiting for them;
    // what they cover is kept beside the audio, so that the rest is transcribed at the next start.
    void keepLiveTranscript();
    // Repeats the step that failed last (the summary, else the whole processing); the failure goes,
    // what the meeting says of its recording stays. Nothing for a meeting with nothing to retry.
    void retry(const Uuid& meetingID);
    void reanalyseSpeakers(const Uuid& meetingID);
    // Finishes the meetings that an ended run left recording, transcribing, diarizing or summarizing;
    // returns how many were found. A recording's files are looked at on a worker first, and the meeting
    // is finished when that look comes back. An audio folder that no meeting names (see UnnamedAudio)
    // becomes a meeting cut off while recording, found by a look on a worker and finished the same way.
    int resumeInterruptedMeetings();
    // The meeting stores the length its readable files hold, as a stop stores it: the longest
    // readable track's, found by a look at them (a retry's, the transcription's, the detail's). It
    // may be lower than before, where the disk lost audio. Nothing changes while the meeting is
    // recorded, or when no readable track holds audio.
    void takeRecordedLength(const Uuid& meetingID, const RecordedTracks& tracks);

    // Points the meeting at the recorded files in its audio folder that hold audio, and keeps the
    // paths of those recorded that are damaged or gone; false when no file holds audio. Its duration
    // becomes the longest such file's. Reads the files, and mends the size fields of a header that
    // states fewer frames than its file holds.
    [[nodiscard]] static bool attachRecordedAudio(Meeting& meeting, const MeetingStorage& storage,
                                                  const TrackProbe& probe = {});
    // The same with the meeting's audio folder given, for a look that must not touch the storage.
    [[nodiscard]] static bool attachRecordedAudio(Meeting& meeting, const std::filesystem::path& audioFolder,
                                                  const TrackProbe& probe = {});
    // The live lines with the stretches that the files gave for what they missed: each stretch,
    // heard with context on either side, is stitched to the live lines beside it on its track (those
    // of the covered stretch it meets), which were stitched among themselves as their chunks came.
    // Sorted by start.
    static std::vector<TranscriptSegment> withStretches(std::vector<TranscriptSegment> live,
                                                        const TranscriptCoverage& covered,
                                                        std::vector<HeardChunk> stretches);
    // The speakers that an analysis of `analysed` found, written into the transcript as it is `now`,
    // without undoing what the user changed meanwhile: a segment whose speaker changed since then
    // keeps it, and a speaker renamed (or merged into another) as a whole is renamed in the
    // analysis's result too. Segments the analysis did not see stay as they are now. A transcript
    // gone meanwhile takes the result as it is.
    static Transcript keepingEditsMadeMeanwhile(const Transcript& analysed, Transcript result,
                                                const std::optional<Transcript>& now);
    // The stretches of the meeting's recorded tracks that `covered` does not reach; a track without
    // a readable file has none.
    // Reads the tracks' headers (with `probe`; empty: as the recorder does).
    static std::vector<TranscriptionService::TrackStretches> missingStretches(const Meeting& meeting,
                                                                              const TranscriptCoverage& covered,
                                                                              const TrackProbe& probe = {});
    // Beside the meeting's audio: what its stored live lines were made from, while the rest of its
    // files still waits to be transcribed. Worked out without looking at the disk.
    static std::filesystem::path coverageFile(const MeetingStorage& storage, const Uuid& meetingID);

private:
    // Finishes each of these meetings left in a running step.
    void resume(const std::vector<Uuid>& interrupted);
    // Lists the audio folders no meeting names, on a worker, and finishes each as a recording cut off.
    void adoptUnnamedAudio();
    Transcript liveTranscript(std::vector<TranscriptSegment> segments) const;
    // The work on the meeting ends: nothing shows as processed and the meeting is free again.
    void finishWork(const Uuid& meetingID);
    void transcribeFiles(const Uuid& meetingID);
    // The live segments, with every stretch of the files they miss transcribed and joined in.
    void completeLiveTranscript(const Uuid& meetingID, LiveTranscript live);
    // The live lines, completed from the files; without any, the transcript from the files alone.
    void goOnFromLiveLines(const Uuid& meetingID, LiveTranscript live);
    // Goes on from the meeting's stored live lines where what they cover is kept beside the audio
    // (read off the UI thread), else transcribes the files.
    void goOnFromKeptLiveLines(const Uuid& meetingID);
    // The stored live lines completed from the files where `coverage` says what they cover, else the
    // files alone (transcribeFiles ends the work on a meeting gone meanwhile).
    void goOnFromCoverage(const Uuid& meetingID, std::optional<TranscriptCoverage> coverage);
    // What the coverage file says; none when it is not there or cannot be read. Reads the disk, unless
    // a later state of the file is still on its way there (`notYetOnDisk`, AppServices::notYetOnDisk).
    static std::optional<TranscriptCoverage> readCoverage(const std::filesystem::path& file,
                                                          const std::optional<std::string>& notYetOnDisk = std::nullopt);
    // Hands what the live lines cover to the writer, ahead of the meeting that keeps them.
    void keepCoverage(const Uuid& meetingID, const TranscriptCoverage& coverage) const;
    void storeTranscript(const Uuid& meetingID, Transcript transcript);
    // The transcript the meeting stores goes on to its speakers, once the UI thread is free again.
    void goOnWithStoredTranscript(const Uuid& meetingID);
    // Nothing else works on the meeting or records it now.
    bool mayRetryNow(const Meeting& meeting) const;
    // The retry once it is known to have something to work on.
    void startRetry(const Uuid& meetingID);

    AppServices& services_;
    MeetingStore& store_;
    RecordingSession& recording_;
    ProcessingState& work_;
    MeetingConversation& conversation_;
    // Interrupted meetings whose files are being looked at before they are finished.
    std::set<Uuid> attaching_;
    UiThread ui_;
    // Stops the work still running when the pipeline goes.
    std::stop_source stop_;
};

} // namespace parlora
