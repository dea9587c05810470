#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "app/model/Meeting.h"
#include "app/services/common/UiThread.h"
#include "app/services/llm/MeetingAgent.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/StreamingTranscriber.h"

namespace parlora {

class AppServices;
class LastError;
class MeetingListViewModel;
class MeetingStore;

// One view model's recording, from the start request to the stopped meeting: the consent reminder,
// the program-wide claim of the one recording, the capture with its live transcript and live agent,
// highlights, and the live segments handed to the processing once the transcriber has flushed.
// Thread rule: the UI thread.
class RecordingSession : public QObject {
    Q_OBJECT

public:
    static constexpr double disclosureIntervalHours = 24;
    // How long a stop waits for the recorders to end before it lets them end on their own: every
    // disk that does not hold a file while it syncs it is done by then.
    static constexpr std::chrono::milliseconds recordersPatience{100};

    // `owner` is the view model the recording belongs to for the registry and the panels; every
    // argument must outlive the session.
    RecordingSession(AppServices& services, MeetingStore& store, LastError& errors, MeetingListViewModel& owner);
    ~RecordingSession() override;

    bool isRecording() const { return isRecording_; }
    bool pendingDisclosure() const { return pendingDisclosure_; }
    void setPendingDisclosure(bool pending);
    const std::optional<std::string>& detectedMeetingAppName() const { return detectedMeetingAppName_; }
    void setDetectedMeetingAppName(const std::optional<std::string>& name);
    const std::optional<Uuid>& currentMeetingID() const { return currentMeetingID_; }
    // Whether this session records that meeting now.
    bool isRecordingMeeting(const Uuid& meetingID) const { return isRecording_ && currentMeetingID_ == meetingID; }
    // Whether the meeting's recording was stopped here and its recorders still end (a slow disk):
    // its files are not complete yet, and its processing follows once they are. The next recording
    // may run meanwhile.
    bool isEnding(const Uuid& meetingID) const { return ending_.contains(meetingID); }
    AudioCaptureService* captureService() const { return capture_.get(); }
    StreamingTranscriber* liveTranscriber() const;
    MeetingAgent* agent() const { return agent_.get(); }

    // A start's `pressedAt`: when the person pressed it, which the tracks count from (see
    // AudioCaptureService::startCapture); none: when the start runs.
    using PressedAt = std::optional<std::chrono::steady_clock::time_point>;
    void toggle(PressedAt pressedAt = std::nullopt);
    // The start half of toggle(): the consent reminder when due, else the start; nothing while this
    // session records. A start the reminder holds counts from the reminder's confirmation.
    void requestStart(PressedAt pressedAt = std::nullopt);
    void acknowledgeDisclosure();
    void startTitled(const std::string& title, PressedAt pressedAt = std::nullopt);
    void recordDetectedMeeting();
    bool isDisclosureDue() const;
    void start(const std::optional<std::string>& title, PressedAt pressedAt = std::nullopt);
    void stop();
    // "Meeting " and the current date and time in the user's locale.
    QString defaultMeetingTitle() const;
    // The detection's notification: publishes the application's name unless a recording runs.
    void handleDetectedMeeting(const QVariantMap& userInfo);

    // What a highlight press did: nothing (no recording runs here), set a mark, or ended the range
    // a mark had opened.
    enum class HighlightDone { nothing, set, ended };
    HighlightDone addHighlight(const std::optional<std::string>& note, HighlightMarker::Kind kind);
    HighlightDone addQuickHighlight(HighlightMarker::Kind kind);
    // The live agent's questions: those not yet asked (letter case ignored) are appended as "auto".
    void appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& texts, double contextWindowStart);

    // Runs `next` once the live segments of the meeting's stopped recording are in (at once when
    // they are, or when the meeting's recording did not stop here).
    void afterLiveSegments(const Uuid& meetingID, std::function<void()> next);
    // The live transcript of the meeting's stopped recording, handed out once; none when the
    // meeting's recording did not stop here (or was handed out already).
    std::optional<LiveTranscript> takeLiveTranscript(const Uuid& meetingID);
    // Every stopped meeting whose live transcript was not handed out yet, with what it holds so far,
    // flushed or not.
    std::vector<std::pair<Uuid, LiveTranscript>> pendingLiveTranscripts() const;
    // For the quit: waits, until `deadline` at the latest, for the last syncs of the stopped
    // recordings' tracks, then writes their meetings as they stand; a sync not done by then is left
    // behind, as the process ends anyway.
    void writeStoppedMeetings(std::chrono::steady_clock::time_point deadline);

signals:
    void isRecordingChanged();
    void pendingDisclosureChanged();
    void detectedMeetingAppNameChanged();
    void currentMeetingIDChanged();
    // The recording of the meeting stopped, its recorders have ended, and its files are in the
    // meeting: the processing follows.
    void stopped(const parlora::Uuid& meetingID);
    // The recorders of the meeting's stopped recording have ended (isEnding() no longer holds): its
    // files are complete. Also at the quit, and for a meeting deleted meanwhile.
    void recordersEnded(const parlora::Uuid& meetingID);

private:
    class AgentHost;
    // The live segments of one stopped recording, kept for its meeting's processing.
    struct LiveTake {
        std::uint64_t recording = 0; // the live transcriber's number of the recording
        bool ready = false;
        LiveTranscript live;
        std::function<void()> next; // the processing waiting for the segments
    };

    void setRecording(bool recording);
    void setCurrentMeetingID(const std::optional<Uuid>& id);
    // True, with the reason said where the person looks (this view model's error banner, the
    // window's, the tray), when another view model holds the program's recording.
    bool refusedForOtherRecording();
    void followCaptureErrors();
    // The meeting's start failed, at once or once the disk said so: the meeting keeps why, and it is
    // said where the person looks.
    void startFailed(const Uuid& meetingID, const std::string& message);
    // The meeting as the stop leaves it: its length (`seconds`), waiting for the processing.
    static Meeting stoppedMeeting(Meeting meeting, double seconds);
    // The capture of the stop has ended with the tracks' final length: the live segments are
    // collected and the processing starts.
    void captureEnded(const Uuid& meetingID, std::uint64_t recording, double seconds);
    void collectLiveSegments(const Uuid& meetingID, std::uint64_t recording);
    // The flush of that recording is done (or given up): its take gets `live` and its waiting
    // processing goes on.
    void liveSegmentsIn(const Uuid& meetingID, std::uint64_t recording, LiveTranscript live);
    // The quit: the tracks whose end it left in memory for a disk that held them, for the next start
    // to compare with what their files hold (TrackEnds).
    void keepUnfinishedTracks();

    AppServices& services_;
    MeetingStore& store_;
    LastError& errors_;
    MeetingListViewModel& owner_;
    UiThread ui_;
    std::unique_ptr<AudioCaptureService> capture_;
    std::unique_ptr<MeetingAgent> agent_;
    std::shared_ptr<AgentHost> agentHost_;
    bool isRecording_ = false;
    bool pendingDisclosure_ = false;
    std::optional<std::string> detectedMeetingAppName_;
    std::optional<Uuid> currentMeetingID_;
    bool starting_ = false;
    // The meetings stopped here whose capture has not ended yet.
    std::set<Uuid> ending_;
    // A start asked for while the stop's recorders still ended (recorders that cannot start before
    // they have), with its title.
    std::optional<std::optional<std::string>> startAfterStop_;
    // From the quit on: no recording starts and no stopped recording is processed any more.
    bool quitting_ = false;
    // By meeting: a recording stopped while the one before still flushes has a take of its own.
    std::map<Uuid, LiveTake> liveTakes_;
    // Stopped meetings whose file waits for their tracks' last sync.
    std::set<Uuid> syncing_;
};

} // namespace parlora
