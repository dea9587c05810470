#include "app/shell/meetings/RecordingSession.h"

#include <cstdio>
#include <set>
#include <utility>

#include <QDateTime>
#include <QLocale>
#include <QScopeGuard>
#include <QTimer>

#include "app/services/llm/MeetingAgentHost.h"
#include "app/services/speech/LiveCapture.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingVariant.h"
#include "app/shell/RecordingPanels.h"
#include "app/shell/ShownText.h"
#include "app/shell/meetings/LastError.h"
#include "app/shell/meetings/MeetingMessage.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/TrackEnds.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

constexpr const char* disableDisclosureReminderKey = "disableDisclosureReminder";
constexpr const char* lastDisclosureShownKey = "lastDisclosureShown";

// Medium date and short time in the user's locale ("12.12.2026, 09:30" in German).
QString mediumDateShortTime(const QDateTime& when) {
    const QLocale locale;
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    if (!dateFormat.contains(QStringLiteral("yyyy"))) dateFormat.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    return locale.toString(when, dateFormat + QStringLiteral(", ") + locale.timeFormat(QLocale::ShortFormat));
}

} // namespace

// The live agent's view of this session; it goes with the session, so the agent's weak hold lapses
// when the session is gone.
class RecordingSession::AgentHost final : public MeetingAgentHost {
public:
    explicit AgentHost(RecordingSession& owner) : owner_(owner) {}

    std::vector<TranscriptSegment> liveSegments() const override {
        const StreamingTranscriber* live = owner_.liveTranscriber();
        return live ? live->partialSegments() : std::vector<TranscriptSegment>{};
    }
    std::optional<std::vector<AgentQuestion>> agentQuestions(const Uuid& meetingID) const override {
        const Meeting* meeting = owner_.store_.find(meetingID);
        if (!meeting) return std::nullopt;
        return meeting->agentQuestions;
    }
    void appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& questions,
                              double contextWindowStart) override {
        owner_.appendAgentQuestions(meetingID, questions, contextWindowStart);
    }

private:
    RecordingSession& owner_;
};

RecordingSession::RecordingSession(AppServices& services, MeetingStore& store, LastError& errors,
                                   MeetingListViewModel& owner)
    : services_(services), store_(store), errors_(errors), owner_(owner), ui_(this),
      capture_(services.makeCaptureService()),
      agent_(std::make_unique<MeetingAgent>(services.languageModel(), services.agentEnvironment())),
      agentHost_(std::make_shared<AgentHost>(*this)) {
    followCaptureErrors();
    connect(capture_.get(), &AudioCaptureService::recordingSynced, this, [this](const Uuid& meetingID) {
        if (syncing_.erase(meetingID)) store_.releaseWrites(meetingID);
    });
    connect(&services.meetingChanges(), &MeetingChanges::quitBegins, this,
            [this](std::chrono::steady_clock::time_point deadline) { capture_->syncOnlyQuickUntil(deadline); });
    connect(&services.meetingChanges(), &MeetingChanges::quitting, this,
            [this](std::chrono::steady_clock::time_point deadline) { writeStoppedMeetings(deadline); });
    // A consent reminder still open here would only lead to a refused start once confirmed.
    RecordingRegistry& recordings = services.recordings();
    connect(&recordings, &RecordingRegistry::recordingChanged, this, [this, &recordings] {
        if (recordings.isRecording() && !recordings.isHeldBy(owner_)) setPendingDisclosure(false);
    });
    connect(&store, &MeetingStore::meetingForgotten, this, [this](const Uuid& meetingID) {
        // Deleted in this window or another while it is recorded here: no capture outlives its meeting.
        // With the meeting gone from the list the stop keeps nothing and processes nothing.
        if (isRecordingMeeting(meetingID)) stop();
        // A take still flushing stays: its waiting processing finds the meeting gone and ends.
        const auto take = liveTakes_.find(meetingID);
        if (take != liveTakes_.end() && take->second.ready) liveTakes_.erase(take);
    });
    if (StreamingTranscriber* live = liveTranscriber())
        connect(live, &StreamingTranscriber::recordingFlushed, this, [this, live](quint64 recording) {
            for (auto& [meetingID, take] : liveTakes_)
                if (take.recording == recording && !take.ready) {
                    liveSegmentsIn(meetingID, recording, live->collected());
                    return;
                }
        });
}

RecordingSession::~RecordingSession() {
    ui_.invalidate();
    services_.recordings().release(owner_);
    agent_->stopAgent();
    agentHost_.reset();
    // Its destruction waits for the tracks' last syncs, and says nothing of them any more.
    capture_.reset();
    for (const Uuid& meetingID : std::exchange(syncing_, {})) store_.releaseWrites(meetingID);
}

StreamingTranscriber* RecordingSession::liveTranscriber() const {
    return capture_ ? LiveCapture::transcriber(*capture_) : nullptr;
}

// The capture service's trouble (the sound server gone, a file that refuses audio) reaches the
// window's error banner, and a recording whose files cannot grow is stopped so what it has is kept.
void RecordingSession::followCaptureErrors() {
    connect(capture_.get(), &AudioCaptureService::errorMessageChanged, this,
            [this] { errors_.showCaptureMessage(capture_->errorMessage().toStdString()); });
    // The files of a running start could not be made: the capture has given the recording up.
    connect(capture_.get(), &AudioCaptureService::startFailed, this, [this](const QString& message) {
        if (!isRecording_ || !currentMeetingID_ || ending_.contains(*currentMeetingID_)) return;
        agent_->stopAgent();
        if (RecordingPanels* panels = services_.panels()) {
            panels->closeRecorder();
            panels->closeAgentOverlay();
        }
        startFailed(*currentMeetingID_, message.toStdString());
    });
    connect(
        capture_.get(), &AudioCaptureService::writeFailed, this,
        [this](const QString&) {
            if (isRecording_) stop();
        },
        Qt::QueuedConnection);
}

QString RecordingSession::defaultMeetingTitle() const {
    return QStringLiteral("Meeting ") + mediumDateShortTime(MeetingVariant::dateTime(services_.now()));
}

void RecordingSession::handleDetectedMeeting(const QVariantMap& userInfo) {
    // A recording of the tray's view model counts as well: the prompt would only be refused.
    if (isRecording_ || services_.recordings().isRecording()) return;
    const QVariant name = userInfo.value(QStringLiteral("name"));
    const std::string text = name.typeId() == QMetaType::QString ? name.toString().toStdString() : "Meeting-App";
    ui_.post([this, text] { setDetectedMeetingAppName(text); });
}

bool RecordingSession::isDisclosureDue() const {
    platform::UserDefaults& defaults = services_.defaults();
    if (defaults.boolean(disableDisclosureReminderKey).value_or(false)) return false;
    const std::optional<Date> lastShown = defaults.date(lastDisclosureShownKey);
    if (!lastShown) return true;
    const double hours = std::chrono::duration<double>(services_.now() - *lastShown).count() / 3600.0;
    return hours > disclosureIntervalHours;
}

void RecordingSession::toggle(PressedAt pressedAt) {
    if (isRecording_) {
        ui_.post([this] { stop(); });
        return;
    }
    requestStart(pressedAt);
}

void RecordingSession::requestStart(PressedAt pressedAt) {
    if (isRecording_ || refusedForOtherRecording()) return;
    if (isDisclosureDue()) {
        setPendingDisclosure(true);
        return;
    }
    ui_.post([this, pressedAt] { start(std::nullopt, pressedAt); });
}

void RecordingSession::acknowledgeDisclosure() {
    services_.defaults().set(lastDisclosureShownKey, services_.now());
    setPendingDisclosure(false);
    ui_.post([this] { start(std::nullopt); });
}

void RecordingSession::startTitled(const std::string& title, PressedAt pressedAt) {
    if (isRecording_ || refusedForOtherRecording()) return;
    ui_.post([this, title, pressedAt] { start(title, pressedAt); });
}

void RecordingSession::recordDetectedMeeting() {
    const QString fallback = defaultMeetingTitle();
    const QString title = detectedMeetingAppName_
                              ? QString::fromStdString(*detectedMeetingAppName_) + QStringLiteral(" – ") + fallback
                              : fallback;
    setDetectedMeetingAppName(std::nullopt);
    startTitled(title.toStdString());
}

bool RecordingSession::refusedForOtherRecording() {
    RecordingRegistry& recordings = services_.recordings();
    if (!recordings.isBusy() || recordings.isHeldBy(owner_)) return false;
    platform::Log::parlora("Start refused: another recording runs", platform::LogLevel::notice);
    const std::string title = ShownText::line(recordings.title()).left(80).toStdString();
    const std::string message = title.empty()
                                    ? std::string("Es läuft bereits eine Aufnahme. Beende sie, bevor du eine neue startest.")
                                    : "Es läuft bereits eine Aufnahme („" + title + "“). Beende sie, bevor du eine neue startest.";
    errors_.showRefusal(message);
    // The tray's panel has no banner of its own: its refused start is said in the window and the tray.
    recordings.reportStartRefusal(owner_, QString::fromStdString(message));
    return true;
}

void RecordingSession::start(const std::optional<std::string>& title, PressedAt pressedAt) {
    // A second start queued behind the first (a quick double click) would leave a meeting behind
    // that is never recorded.
    if (isRecording_ || starting_) return;
    if (quitting_ || refusedForOtherRecording()) return;
    // The recorders of the stop before end as a whole, still, on a slow disk: they record again once
    // done. Recorders that cut their streams at the stop record at once, while the files complete.
    if (capture_->recordersBusy()) {
        platform::Log::parlora("Start waits for the recorders of the last stop to end", platform::LogLevel::notice);
        // It counts from when it runs: no track could hear anything before.
        startAfterStop_ = title;
        return;
    }
    // Every road to a start ends here; the claim holds from now until the stop.
    if (!services_.recordings().claim(owner_)) return;
    starting_ = true;

    // The meeting file keeps whole seconds; the list holds what the file holds.
    const Date startedAt = std::chrono::floor<std::chrono::seconds>(services_.now());
    Meeting meeting = Meeting::startingNow(title ? *title : defaultMeetingTitle().toStdString(), startedAt);
    store_.insertNewest(meeting);
    owner_.selectStartedMeeting(meeting.id);
    setCurrentMeetingID(meeting.id);
    store_.save(meeting);

    try {
        capture_->startCapture(meeting.id, pressedAt);
    } catch (const std::exception& e) {
        platform::Log::parlora(std::string("Capture start failed: ") + e.what(), platform::LogLevel::error);
        startFailed(meeting.id, AudioCaptureService::startFailureMessage(e).toStdString());
        starting_ = false;
        return;
    }
    starting_ = false;
    // The meeting names the tracks it records from their first second: a recording that a kill cuts
    // off is recovered knowing them, a track whose file went missing included. The stop writes them
    // again as they ended.
    if (const Meeting* started = store_.find(meeting.id)) {
        Meeting tracked = *started;
        const auto micURL = capture_->micURL();
        const auto systemURL = capture_->systemURL();
        tracked.micAudioPath = micURL ? std::optional(micURL->string()) : std::nullopt;
        tracked.systemAudioPath = systemURL ? std::optional(systemURL->string()) : std::nullopt;
        if (tracked != *started) store_.update(tracked);
    }
    // A meeting still waiting for space keeps its message on screen.
    if (store_.unsaved().empty()) errors_.set({});
    setRecording(true);
    services_.recordings().started(owner_, meeting.id, meeting.title, *capture_);
    agent_->startAgent(meeting.id, agentHost_);
    if (RecordingPanels* panels = services_.panels()) {
        panels->showRecorder(owner_);
        panels->showAgentOverlay(owner_, meeting.id);
    }
}

void RecordingSession::stop() {
    // Only the running recording is stopped, once: a second stop would process the meeting twice.
    if (!currentMeetingID_ || !isRecording_ || ending_.contains(*currentMeetingID_)) return;
    const Uuid meetingID = *currentMeetingID_;
    ending_.insert(meetingID);

    agent_->stopAgent();
    const StreamingTranscriber* live = liveTranscriber();
    const std::uint64_t recording = live ? live->recording() : 0;
    // Until the capture has ended, a quit keeps what the live transcriber holds so far.
    liveTakes_[meetingID] = LiveTake{recording, false, {}, nullptr};
    setRecording(false);
    if (RecordingPanels* panels = services_.panels()) {
        panels->closeRecorder();
        panels->closeAgentOverlay();
    }
    // The lists say at once that the recording ended; the file says it once its tracks and their
    // folder are on the disk.
    if (const Meeting* found = store_.find(meetingID)) {
        store_.holdWrites(meetingID);
        syncing_.insert(meetingID);
        capture_->refreshElapsed();
        Meeting stopped = stoppedMeeting(*found, capture_->elapsed());
        const auto micURL = capture_->micURL();
        const auto systemURL = capture_->systemURL();
        stopped.micAudioPath = micURL ? std::optional(micURL->string()) : std::nullopt;
        stopped.systemAudioPath = systemURL ? std::optional(systemURL->string()) : std::nullopt;
        store_.update(stopped);
    }
    // On a slow disk the recorders may take seconds to end: the processing starts once they have.
    capture_->stopCapture(recordersPatience, [this, meetingID, recording](double seconds) {
        captureEnded(meetingID, recording, seconds);
    });
}

void RecordingSession::startFailed(const Uuid& meetingID, const std::string& message) {
    // As the capture's own trouble: a meeting file that a full disk refuses as well stays said beside it.
    errors_.showCaptureMessage(message);
    // The meeting keeps why it holds no recording, for as long as it is listed.
    if (const Meeting* started = store_.find(meetingID)) {
        Meeting failed = *started;
        failed.status = MeetingStatus::failed;
        failed.errorMessage = message;
        failed.micAudioPath.reset();
        failed.systemAudioPath.reset();
        store_.update(failed);
    }
    setRecording(false);
    // Whatever asked for the start, it is said where the person looks: the window, the tray.
    services_.recordings().reportStartFailure(owner_, QString::fromStdString(message));
    services_.recordings().release(owner_);
}

Meeting RecordingSession::stoppedMeeting(Meeting meeting, double seconds) {
    meeting.duration = seconds;
    meeting.status = MeetingStatus::transcribing;
    return meeting;
}

void RecordingSession::captureEnded(const Uuid& meetingID, std::uint64_t recording, double seconds) {
    ending_.erase(meetingID);
    // Said last, once the meeting holds the files' length.
    const auto ended = qScopeGuard([this, meetingID] { emit recordersEnded(meetingID); });
    collectLiveSegments(meetingID, recording);
    // A start asked for while the recorders ended.
    if (auto title = std::exchange(startAfterStop_, std::nullopt)) ui_.post([this, title = *title] { start(title); });
    const Meeting* found = store_.find(meetingID);
    if (!found) {
        // Deleted meanwhile: the stop keeps nothing and processes nothing.
        liveTakes_.erase(meetingID);
        return;
    }
    if (!capture_->isSyncing(meetingID) && syncing_.erase(meetingID)) store_.releaseWrites(meetingID);
    // The processing starts from the files as they ended, and the meeting holds their length (its
    // tracks are named since the stop). At the quit, the next start takes the meeting up where it was left.
    Meeting stoppedAs = stoppedMeeting(*found, seconds);
    if (const auto lost = capture_->takeLostSeconds(meetingID)) {
        // Silence stands in the tracks where a disk held them too long: the meeting says so from now on.
        stoppedAs.micLostSeconds = lost->mic > 0 ? std::optional(lost->mic) : std::nullopt;
        stoppedAs.systemLostSeconds = lost->system > 0 ? std::optional(lost->system) : std::nullopt;
        stoppedAs.errorMessage = TrackEnds::withNote(MeetingMessage::notes(found->errorMessage), stoppedAs);
        char said[128];
        std::snprintf(said, sizeof said, " lost %.2f s of mic.wav and %.2f s of system.wav to a disk that held them too long",
                      lost->mic, lost->system);
        platform::Log::parlora("Meeting " + meetingID.uuidString() + said, platform::LogLevel::warning);
    }
    store_.update(stoppedAs);
    if (!quitting_) emit stopped(meetingID);
}

// The live segments belong to the recording that was just stopped: they are bound to its meeting and
// taken only once the live transcriber has flushed what was still in flight. A next recording may
// start and stop meanwhile; it has its own take and never touches this one.
void RecordingSession::collectLiveSegments(const Uuid& meetingID, std::uint64_t recording) {
    LiveTake& take = liveTakes_[meetingID];
    // A start while the recorders still ended stopped the live transcript then, and its flush may be
    // in already: the segments are that recording's own.
    if (take.recording == recording && take.ready) return;
    take = LiveTake{recording, false, {}, nullptr};
    StreamingTranscriber* live = liveTranscriber();
    if (!live || !live->isFlushing(recording)) {
        // Nothing was in flight: the stop handed the segments over at once.
        if (live) take.live = live->collected();
        take.ready = true;
        return;
    }
    // A machine slower than the recording may still work on the last chunk: the processing goes on
    // with what came back, and what did not is transcribed from the files. A result that comes
    // later finds the take handed out.
    QTimer::singleShot(services_.liveFlushTimeout(), this, [this, meetingID, recording] {
        const StreamingTranscriber* transcriber = liveTranscriber();
        if (!transcriber) {
            liveSegmentsIn(meetingID, recording, {});
            return;
        }
        if (transcriber->isFlushing(recording))
            platform::Log::parlora("Live transcript of recording " + std::to_string(recording)
                                       + " still flushing after the wait: the rest comes from the files",
                                   platform::LogLevel::warning);
        liveSegmentsIn(meetingID, recording, transcriber->liveTranscriptOf(recording));
    });
}

void RecordingSession::liveSegmentsIn(const Uuid& meetingID, std::uint64_t recording, LiveTranscript live) {
    const auto found = liveTakes_.find(meetingID);
    if (found == liveTakes_.end() || found->second.recording != recording || found->second.ready) return;
    LiveTake& take = found->second;
    take.live = std::move(live);
    take.ready = true;
    if (auto next = std::exchange(take.next, nullptr)) next();
}

void RecordingSession::afterLiveSegments(const Uuid& meetingID, std::function<void()> next) {
    const auto found = liveTakes_.find(meetingID);
    if (found != liveTakes_.end() && !found->second.ready) {
        found->second.next = std::move(next);
        return;
    }
    next();
}

std::optional<LiveTranscript> RecordingSession::takeLiveTranscript(const Uuid& meetingID) {
    // Only the live transcript of this meeting's own recording, and only once.
    const auto found = liveTakes_.find(meetingID);
    if (found == liveTakes_.end()) return std::nullopt;
    LiveTranscript live = std::move(found->second.live);
    liveTakes_.erase(found);
    return live;
}

void RecordingSession::writeStoppedMeetings(std::chrono::steady_clock::time_point deadline) {
    // No recording begins once the program quits, and no processing.
    quitting_ = true;
    startAfterStop_.reset();
    if (syncing_.empty()) return;
    // Those done are written through recordingSynced; a stop still ending is completed, when its
    // recorders end by then, and writes its meeting's length.
    // A track's end handed to the disk helper is held by a lock of its own until the helper has
    // written it, which the next start waits for before it says what the track lacks.
    capture_->finishSyncs(deadline, [folder = services_.trackEndsFolder()](const Uuid& meetingID, AudioSource source) {
        return TrackEnds::writesLock(folder, meetingID, source);
    });
    keepUnfinishedTracks();
    // A disk that takes longer: the meeting goes to the writer all the same. Left unwritten it would
    // lose the stop's length and the live transcript kept at the quit, while the tracks are at least
    // with the kernel, which puts them on the disk soon after. The writer says whether it landed.
    for (const Uuid& meetingID : std::exchange(syncing_, {})) {
        platform::Log::parlora("Quit: the tracks of " + meetingID.uuidString()
                                   + " are not synced yet; their meeting goes to the writer all the same",
                               platform::LogLevel::warning);
        store_.releaseWrites(meetingID);
    }
}

void RecordingSession::keepUnfinishedTracks() {
    std::map<Uuid, TrackEnds::Seconds> recorded;
    for (const AudioCaptureService::UnfinishedTrack& track : capture_->unfinishedTracks())
        (track.source == AudioSource::microphone ? recorded[track.meetingID].mic : recorded[track.meetingID].system) =
            track.recordedSeconds;
    for (const auto& [meetingID, seconds] : recorded) {
        // First where a kill of the process right after still leaves it: the disk that holds the
        // tracks may hold the meeting's file as well.
        TrackEnds::keep(services_.trackEndsFolder(), meetingID, seconds);
        // In the meeting too, for where the runtime folder is gone by the next start (a power cut after
        // the disk took the meeting's file).
        if (const Meeting* found = store_.find(meetingID)) {
            Meeting kept = *found;
            kept.micRecordedSeconds = seconds.mic;
            kept.systemRecordedSeconds = seconds.system;
            store_.update(kept);
        }
    }
}

std::vector<std::pair<Uuid, LiveTranscript>> RecordingSession::pendingLiveTranscripts() const {
    std::vector<std::pair<Uuid, LiveTranscript>> pending;
    const StreamingTranscriber* live = liveTranscriber();
    for (const auto& [meetingID, take] : liveTakes_) {
        pending.emplace_back(meetingID, take.ready ? take.live : live ? live->liveTranscriptOf(take.recording) : LiveTranscript{});
    }
    return pending;
}

RecordingSession::HighlightDone RecordingSession::addHighlight(const std::optional<std::string>& note,
                                                               HighlightMarker::Kind kind) {
    if (!isRecording_ || !currentMeetingID_) return HighlightDone::nothing;
    const Meeting* meeting = store_.find(*currentMeetingID_);
    if (!meeting) return HighlightDone::nothing;
    const double at = capture_->elapsed();
    Meeting changed = *meeting;
    auto open = std::find_if(changed.highlights.begin(), changed.highlights.end(),
                             [](const HighlightMarker& h) { return !h.endTimestamp; });
    const bool ends = open != changed.highlights.end();
    if (ends) {
        open->endTimestamp = at;
    } else {
        HighlightMarker marker;
        marker.id = Uuid::random();
        marker.timestamp = at;
        marker.note = note;
        marker.kind = kind;
        changed.highlights.push_back(std::move(marker));
    }
    store_.update(changed);
    return ends ? HighlightDone::ended : HighlightDone::set;
}

RecordingSession::HighlightDone RecordingSession::addQuickHighlight(HighlightMarker::Kind kind) {
    if (!isRecording_ || !currentMeetingID_) return HighlightDone::nothing;
    const Meeting* meeting = store_.find(*currentMeetingID_);
    if (!meeting) return HighlightDone::nothing;
    Meeting changed = *meeting;
    HighlightMarker marker;
    marker.id = Uuid::random();
    marker.timestamp = capture_->elapsed();
    marker.kind = kind;
    changed.highlights.push_back(std::move(marker));
    store_.update(changed);
    return HighlightDone::set;
}

void RecordingSession::appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& texts,
                                            double contextWindowStart) {
    const Meeting* found = store_.find(meetingID);
    if (!found) return;
    Meeting changed = *found;
    std::set<QString> known;
    for (const AgentQuestion& q : found->agentQuestions) known.insert(QString::fromStdString(q.text).toLower());
    for (const std::string& text : texts) {
        if (known.contains(QString::fromStdString(text).toLower())) continue;
        changed.agentQuestions.push_back(
            AgentQuestion::asked(text, AgentQuestion::Source::auto_, services_.now(), contextWindowStart));
    }
    store_.update(changed);
}

void RecordingSession::setRecording(bool recording) {
    if (isRecording_ == recording) return;
    isRecording_ = recording;
    // The capture has stopped: another view model may start now.
    if (!recording) services_.recordings().release(owner_);
    emit isRecordingChanged();
}

void RecordingSession::setPendingDisclosure(bool pending) {
    if (pendingDisclosure_ == pending) return;
    pendingDisclosure_ = pending;
    emit pendingDisclosureChanged();
}

void RecordingSession::setDetectedMeetingAppName(const std::optional<std::string>& name) {
    if (detectedMeetingAppName_ == name) return;
    detectedMeetingAppName_ = name;
    emit detectedMeetingAppNameChanged();
}

void RecordingSession::setCurrentMeetingID(const std::optional<Uuid>& id) {
    if (currentMeetingID_ == id) return;
    currentMeetingID_ = id;
    emit currentMeetingIDChanged();
}

} // namespace parlora
