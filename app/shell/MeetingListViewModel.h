#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "app/model/Meeting.h"
#include "app/services/llm/MeetingAgent.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/MeetingListModel.h"
#include "app/shell/MeetingSearch.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/meetings/LastError.h"
#include "app/shell/meetings/MeetingConversation.h"
#include "app/shell/meetings/MeetingEditor.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "app/shell/meetings/ProcessingState.h"
#include "app/shell/meetings/RecordingSession.h"

namespace parlora {

class AppServices;
class MeetingStorage;

// The one object through which the screens work with meetings: the list loaded from the meeting
// files, the selection, the recording of a meeting from the start request to its stored transcript
// with speakers, the summary, the chat and every edit.
//
// It keeps the selection and hands the work to objects with one role each, its own: the meeting
// store (the list, its files, the retry of saves), the recording session (with its capture service
// and live agent), the processing pipeline, the conversation with the language model and the
// editor. Instances share only the stored meetings and the services of the root. Long steps
// (transcription, diarization, language-model calls, embeddings) run on the root's workers; their
// outcome comes back queued and is written into the meeting as it is then, found again by id, so
// edits made meanwhile are kept. Every change of a meeting goes through the store, which replaces
// the list entry and writes the meeting file at once.
// Thread rule: lives on the UI thread; every member is called there.
class MeetingListViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(parlora::MeetingListModel* meetings READ meetingModel CONSTANT)
    Q_PROPERTY(int meetingCount READ meetingCount NOTIFY meetingsChanged)
    // Whether the meetings' folder has been read; false while a list read later has not arrived.
    Q_PROPERTY(bool meetingsListed READ meetingsListed NOTIFY meetingsListedChanged)
    // Said in the list's place until then, so that a list not read yet never looks like no meetings:
    // "Der Ordner „…/Meetings“ antwortet nicht. …"; empty once the list is read.
    Q_PROPERTY(QString meetingsFolderNote READ meetingsFolderNote NOTIFY meetingsListedChanged)
    Q_PROPERTY(QString selectedMeetingID READ selectedMeetingIDText WRITE setSelectedMeetingIDText NOTIFY
                   selectedMeetingIDChanged)
    Q_PROPERTY(QVariantMap selectedMeeting READ selectedMeetingData NOTIFY selectedMeetingChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool pendingDisclosure READ pendingDisclosure WRITE setPendingDisclosure NOTIFY pendingDisclosureChanged)
    Q_PROPERTY(QString detectedMeetingAppName READ detectedMeetingAppNameText WRITE setDetectedMeetingAppNameText
                   NOTIFY detectedMeetingAppNameChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString processingStage READ processingStageText NOTIFY processingStageChanged)
    Q_PROPERTY(double processingProgress READ processingProgress NOTIFY processingProgressChanged)
    Q_PROPERTY(QString processingMeetingID READ processingMeetingIDText NOTIFY processingMeetingIDChanged)
    Q_PROPERTY(QString summaryStreamPreview READ summaryStreamPreviewText NOTIFY summaryStreamPreviewChanged)
    Q_PROPERTY(QString currentMeetingID READ currentMeetingIDText NOTIFY currentMeetingIDChanged)
    Q_PROPERTY(QString chatStreamingResponse READ chatStreamingResponseText NOTIFY chatStreamingResponseChanged)
    Q_PROPERTY(bool chatIsThinking READ chatIsThinking NOTIFY chatIsThinkingChanged)
    Q_PROPERTY(QString chatMeetingID READ chatMeetingIDText NOTIFY chatMeetingIDChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    // The error banner's heading for lastError.
    Q_PROPERTY(QString lastErrorTitle READ lastErrorTitleText NOTIFY lastErrorChanged)
    Q_PROPERTY(parlora::AudioCaptureService* captureService READ captureService CONSTANT)
    Q_PROPERTY(parlora::StreamingTranscriber* liveTranscriber READ liveTranscriber CONSTANT)
    Q_PROPERTY(parlora::MeetingAgent* agent READ agent CONSTANT)
    // The program's one running recording, whichever view model runs it.
    Q_PROPERTY(parlora::RecordingRegistry* recordings READ recordings CONSTANT)

public:
    static constexpr const char* didDetectMeetingNotification = "ParloraDidDetectMeeting";
    static constexpr float voiceMatchThreshold = MeetingEditor::voiceMatchThreshold;
    static constexpr double disclosureIntervalHours = RecordingSession::disclosureIntervalHours;

    // Loads the stored meetings newest first, purges those older than "autoDeleteDays" and listens
    // for detected meetings. `services` must outlive the view model.
    explicit MeetingListViewModel(AppServices& services, QObject* parent = nullptr);
    ~MeetingListViewModel() override;

    // --- Published state -----------------------------------------------------------------------
    const std::vector<Meeting>& meetings() const { return store_.meetings(); }
    MeetingListModel* meetingModel() const { return store_.model(); }
    int meetingCount() const { return int(store_.meetings().size()); }
    bool meetingsListed() const { return store_.isListed(); }
    QString meetingsFolderNote() const;
    // The first meeting with that id; null when there is none.
    const Meeting* findMeeting(const Uuid& id) const { return store_.find(id); }

    const std::optional<Uuid>& selectedMeetingID() const { return selectedMeetingID_; }
    void setSelectedMeetingID(const std::optional<Uuid>& id);
    // Selects the meeting a start just made, said first (startedMeetingSelected): its screen may be
    // built over the next frames, while the same turn of the UI thread opens the floating recorder.
    void selectStartedMeeting(const Uuid& id);
    bool isRecording() const { return recording_.isRecording(); }
    bool pendingDisclosure() const { return recording_.pendingDisclosure(); }
    void setPendingDisclosure(bool pending) { recording_.setPendingDisclosure(pending); }
    const std::optional<std::string>& detectedMeetingAppName() const { return recording_.detectedMeetingAppName(); }
    void setDetectedMeetingAppName(const std::optional<std::string>& name) { recording_.setDetectedMeetingAppName(name); }
    bool isProcessing() const { return work_.isProcessing(); }
    const std::string& processingStage() const { return work_.stage(); }
    // The fraction of the current stage done (transcription, speakers), 0 to 1; 0 when nothing runs.
    double processingProgress() const { return work_.progress(); }
    const std::optional<Uuid>& processingMeetingID() const { return work_.meetingID(); }
    const std::string& summaryStreamPreview() const { return conversation_.summaryStreamPreview(); }
    const std::optional<Uuid>& currentMeetingID() const { return recording_.currentMeetingID(); }
    const std::string& chatStreamingResponse() const { return conversation_.chatStreamingResponse(); }
    bool chatIsThinking() const { return conversation_.chatIsThinking(); }
    // The meeting whose question chatStreamingResponse answers; a screen of another meeting shows nothing.
    const std::optional<Uuid>& chatMeetingID() const { return conversation_.chatMeetingID(); }
    // What went wrong last and is not written into a meeting: a capture that could not start (here or
    // on another view model, the tray's), the capture service's own trouble (sound server gone, a
    // full disk that ended the recording) and a meeting that could not be saved. The running
    // recording's capture trouble shows here also when another view model runs it; a start refused
    // for another recording goes when that ends, and a start that failed goes once one records.
    const std::string& lastError() const { return errors_.text(); }
    // Meetings whose last change is not on disk yet (a full disk); they are written again every
    // few seconds until the write succeeds.
    const std::set<Uuid>& unsavedMeetings() const { return store_.unsaved(); }
    // The title of a meeting deleted in this list, or held by it and deleted elsewhere, whose delete is
    // not done yet.
    std::optional<std::string> titleBeingDeleted(const Uuid& id) const { return store_.titleBeingDeleted(id); }

    AudioCaptureService* captureService() const { return recording_.captureService(); }
    StreamingTranscriber* liveTranscriber() const { return recording_.liveTranscriber(); }
    MeetingAgent* agent() const { return recording_.agent(); }
    RecordingRegistry* recordings() const;

    // --- Recording (returns at once; the work follows on the UI thread) --------------------------
    // Only one recording runs in the program: while another view model of the root holds one, a
    // start of this one is refused with a message in lastError and creates nothing.
    // Stops the running recording, or starts one; before a start, shows the consent reminder when due.
    // A start counts from `pressedAt`, the moment the person pressed it (its input event's, see
    // RecordingRegistry::madeAt), however long the window took to get to it; none: from when it runs.
    Q_INVOKABLE void toggleRecording() { recording_.toggle(); }
    void toggleRecording(RecordingSession::PressedAt pressedAt) { recording_.toggle(pressedAt); }
    // A start as toggleRecording makes it (the consent reminder first when due), and never a stop:
    // for a button that showed "start" when it was pressed. Nothing while this view model records.
    Q_INVOKABLE void beginRecording() { recording_.requestStart(); }
    void beginRecording(RecordingSession::PressedAt pressedAt) { recording_.requestStart(pressedAt); }
    // A start asked of this view model on another road (the hot key) that is not taken, for
    // `message`: said in its banner as a refused start, until a recording starts, and through the
    // registry wherever a refused start is said (the tray, while the window is not seen).
    void refuseStart(const QString& message);
    // Hot keys another program holds (see ParloraApp::registerHotKeys), said in the banner as
    // `message` under "Tastenkürzel nicht verfügbar", until it is closed or the keys are free; a
    // recording's start, which empties the rest of the banner, leaves it.
    void showHotKeysHeld(const QString& message) { errors_.showHotKeysHeld(message.toStdString()); }
    // The hot keys another program holds now, as `message` says them (empty: none any more); nothing
    // once the banner was closed.
    void updateHotKeysHeld(const QString& message) { errors_.updateHotKeysHeld(message.toStdString()); }
    // Closes the error banner; the next failure shows it again.
    Q_INVOKABLE void dismissLastError() { errors_.dismiss(); }
    // The user confirmed the reminder: remembers the time and starts the recording.
    Q_INVOKABLE void acknowledgeDisclosure() { recording_.acknowledgeDisclosure(); }
    // The reminder's answers as a person gives them on `road` (its button, a key, a click beside it):
    // "Habe Bescheid gegeben — weiter" (`proceed`) confirms and starts, "Abbrechen" closes it; each
    // logged with what it did (see logPress).
    Q_INVOKABLE void pressDisclosure(bool proceed, const QString& road);
    // Starts a recording with this title unless this view model records; never shows the reminder.
    Q_INVOKABLE void startRecordingTitled(const QString& title) { recording_.startTitled(title.toStdString()); }
    // Starts the recording of the detected meeting application and forgets the detection.
    Q_INVOKABLE void recordDetectedMeeting() { recording_.recordDetectedMeeting(); }
    // The prompt's "Aufzeichnen" as a person presses it on `road`: the same, logged with what it did
    // (see logPress).
    Q_INVOKABLE void pressRecordDetectedMeeting(const QString& road);
    // True when the reminder is due now: not switched off and last confirmed more than 24 hours ago.
    bool isDisclosureDue() const { return recording_.isDisclosureDue(); }

    // The start steps: the meeting is created "recording", inserted first, selected and saved, then
    // the capture starts. A capture that cannot start marks the meeting failed.
    void startRecording(const std::optional<std::string>& title = std::nullopt) { recording_.start(title); }
    // The stop steps, then the processing of the recording. A stop while one runs does nothing.
    Q_INVOKABLE void stopRecording() { recording_.stop(); }
    // For a quit right after a stop, before the live transcriber has flushed: the live segments so far
    // become the stopped meeting's transcript at once (its status stays "transcribing"), so the next
    // start goes on from them instead of losing them. Nothing when the processing already has them.
    void keepLiveTranscript() { pipeline_.keepLiveTranscript(); }
    // For a quit: the meetings of stopped recordings, whose files wait for their tracks' last sync,
    // are written once it is done, or at `deadline` all the same. Blocks until then.
    void writeStoppedMeetings(std::chrono::steady_clock::time_point deadline) { recording_.writeStoppedMeetings(deadline); }

    // --- Meetings ------------------------------------------------------------------------------
    // Replaces the list entry with the same id and writes the meeting file. A meeting that is not in
    // the list is written only while its file exists, so a deleted meeting is never brought back.
    // A write that fails shows in lastError (no meetingSaved) and is tried again until it succeeds.
    void updateMeeting(const Meeting& meeting) { store_.update(meeting); }
    void setMeetingStatus(const Uuid& meetingID, MeetingStatus status) { store_.setStatus(meetingID, status); }
    // The live agent's questions: those not yet asked (letter case ignored) are appended as "auto".
    void appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& texts, double contextWindowStart) {
        recording_.appendAgentQuestions(meetingID, texts, contextWindowStart);
    }
    // "Meeting " and the current date and time in the user's locale.
    Q_INVOKABLE QString defaultMeetingTitle() const { return recording_.defaultMeetingTitle(); }
    // Deletes meetings older than "autoDeleteDays" and loads the list again.
    Q_INVOKABLE void purgeExpiredMeetings() { store_.purgeExpired(); }
    // Loads the stored meetings again, newest first.
    Q_INVOKABLE void reload() { store_.load(); }
    // The detection's notification: publishes the application's name unless a recording runs.
    void handleDetectedMeeting(const QVariantMap& userInfo) { recording_.handleDetectedMeeting(userInfo); }

    // --- Processing, summary, chat, retry ---------------------------------------------------------
    // Transcript from the live segments of this meeting's recording, or from its files; then speakers.
    void processRecording(const Uuid& meetingID) { pipeline_.processRecording(meetingID); }
    Q_INVOKABLE void summarizeMeeting(const QString& meetingID);
    void summarizeMeeting(const Uuid& meetingID) { conversation_.summarize(meetingID); }
    Q_INVOKABLE void askMeeting(const QString& meetingID, const QString& question);
    void askMeeting(const Uuid& meetingID, const std::string& question) { conversation_.ask(meetingID, question); }
    // At start, once per process: meetings that an ended run left recording, transcribing,
    // diarizing or summarizing are finished. A recording gets the audio its files hold and is
    // processed; a processing resumes; a summary, or a recording without audio, becomes failed
    // with a message, for the retry. Returns how many were found.
    int resumeInterruptedMeetings() { return pipeline_.resumeInterruptedMeetings(); }
    // Points the meeting at the recorded files in its audio folder that hold audio (keeping paths
    // already set while their files hold audio) and sets its duration to the longest file's. False
    // when no file holds audio.
    [[nodiscard]] static bool attachRecordedAudio(Meeting& meeting, const MeetingStorage& storage) {
        return ProcessingPipeline::attachRecordedAudio(meeting, storage);
    }
    // Repeats the step that failed last (the summary, else the whole processing). The failure goes;
    // what the meeting says of its recording (a start's reason, a track that cannot be read) stays.
    // Nothing for a meeting without transcript that recorded nothing or whose files are all damaged.
    Q_INVOKABLE void retryProcessing(const QString& meetingID);
    void retryProcessing(const Uuid& meetingID) { pipeline_.retry(meetingID); }
    // What a look at the meeting's files found they hold becomes its stored length, which the list
    // shows (see ProcessingPipeline::takeRecordedLength).
    void takeRecordedLength(const Uuid& meetingID, const RecordedTracks& tracks) {
        pipeline_.takeRecordedLength(meetingID, tracks);
    }
    // The meeting's recording was stopped here and its recorders still complete its files (a disk that
    // holds them): what the files hold is not the recording yet. recordersEnded follows.
    bool isRecordingEnding(const Uuid& meetingID) const { return recording_.isEnding(meetingID); }
    // Whether a processing, summary or speaker analysis of the meeting runs now.
    // Worked on, or stopped here with its recorders still ending (its processing follows).
    bool isBusy(const Uuid& meetingID) const { return work_.isBusy(meetingID) || recording_.isEnding(meetingID); }

    // --- Edits ---------------------------------------------------------------------------------
    Q_INVOKABLE void renameMeeting(const QString& meetingID, const QString& title);
    Q_INVOKABLE void toggleActionItem(const QString& meetingID, const QString& itemID);
    Q_INVOKABLE void deleteActionItem(const QString& meetingID, const QString& itemID);
    Q_INVOKABLE void deleteDecision(const QString& meetingID, const QString& decision);
    // Deletes only the decision at `index` of the meeting's summary, and only while it still reads
    // `decision`: a list changed meanwhile loses nothing else.
    Q_INVOKABLE void deleteDecisionAt(const QString& meetingID, int index, const QString& decision);
    Q_INVOKABLE void toggleQuestionAnswered(const QString& meetingID, const QString& questionID);
    Q_INVOKABLE void addUserQuestion(const QString& meetingID, const QString& text);
    // A count of 0 or less means automatic.
    Q_INVOKABLE void setExpectedSpeakerCount(const QString& meetingID, int count);
    Q_INVOKABLE void relabelSpeaker(const QString& meetingID, const QString& oldLabel, const QString& newLabel);
    Q_INVOKABLE void assignSegmentToSpeaker(const QString& meetingID, const QString& segmentID, const QString& name);
    Q_INVOKABLE void reanalyseSpeakers(const QString& meetingID);
    Q_INVOKABLE void deleteMeeting(const QString& meetingID);
    // During a recording only. `kind`: "bookmark", "important", "problem", "question", "followup".
    Q_INVOKABLE void addHighlight(const QString& note, const QString& kind);
    Q_INVOKABLE void addQuickHighlight(const QString& kind);
    // The same for a highlight button pressed on `road` (the floating panel) and named `label` there:
    // logged with what it did (see logPress).
    Q_INVOKABLE void pressQuickHighlight(const QString& kind, const QString& road, const QString& label);
    // A pause button (`resume` false) or a resume button pressed on `road` (the floating panel) and
    // named `label` there: it pauses or resumes this view model's recording as the button offered,
    // and nothing when the recording is not as the button showed it; logged with what it did.
    Q_INVOKABLE void pressPause(bool resume, const QString& road, const QString& label);

    void renameMeeting(const Uuid& meetingID, const std::string& title) { editor_.rename(meetingID, title); }
    void toggleActionItem(const Uuid& meetingID, const Uuid& itemID) { editor_.toggleActionItem(meetingID, itemID); }
    void deleteActionItem(const Uuid& meetingID, const Uuid& itemID) { editor_.deleteActionItem(meetingID, itemID); }
    void deleteDecision(const Uuid& meetingID, const std::string& decision) { editor_.deleteDecision(meetingID, decision); }
    void deleteDecisionAt(const Uuid& meetingID, std::size_t index, const std::string& decision) {
        editor_.deleteDecisionAt(meetingID, index, decision);
    }
    void toggleQuestionAnswered(const Uuid& meetingID, const Uuid& questionID) {
        editor_.toggleQuestionAnswered(meetingID, questionID);
    }
    void addUserQuestion(const Uuid& meetingID, const std::string& text) { editor_.addUserQuestion(meetingID, text); }
    void setExpectedSpeakerCount(const Uuid& meetingID, std::optional<std::int64_t> count) {
        editor_.setExpectedSpeakerCount(meetingID, count);
    }
    void relabelSpeaker(const Uuid& meetingID, const std::string& oldLabel, const std::string& newLabel) {
        editor_.relabelSpeaker(meetingID, oldLabel, newLabel);
    }
    void assignSegmentToSpeaker(const Uuid& meetingID, const Uuid& segmentID, const std::string& name) {
        editor_.assignSegmentToSpeaker(meetingID, segmentID, name);
    }
    void reanalyseSpeakers(const Uuid& meetingID) { pipeline_.reanalyseSpeakers(meetingID); }
    void deleteMeeting(const Uuid& meetingID) { store_.remove(meetingID); }
    RecordingSession::HighlightDone addHighlight(const std::optional<std::string>& note, HighlightMarker::Kind kind) {
        return recording_.addHighlight(note, kind);
    }
    RecordingSession::HighlightDone addQuickHighlight(HighlightMarker::Kind kind) { return recording_.addQuickHighlight(kind); }

    // The whole meeting as the screens read it (the meeting file's fields); empty when not found.
    Q_INVOKABLE QVariantMap meeting(const QString& meetingID) const;
    // The meetings whose title or transcript holds `search` (letter case ignored; empty: all) and,
    // unless `tag` is empty, that carry the tag, by date group: a list of {"title", "meetingIDs"}.
    Q_INVOKABLE QVariantList groupedMeetings(const QString& search, const QString& tag = {});
    std::vector<MeetingGroup> groupMeetings(const std::string& search, const std::optional<std::string>& tag = {});

    // --- Pure helpers ----------------------------------------------------------------------------
    // "[mm:ss] speaker: text" per segment, for the chat prompt.
    static std::vector<std::string> transcriptLines(const std::vector<TranscriptSegment>& segments) {
        return MeetingConversation::transcriptLines(segments);
    }
    // The chat's user prompt from the meeting (its chat holding the new question last).
    static std::string chatPrompt(const Meeting& meeting, const std::string& question) {
        return MeetingConversation::chatPrompt(meeting, question);
    }
    static std::string chatSystemPrompt(const std::string& language) {
        return MeetingConversation::chatSystemPrompt(language);
    }
    // -1 for empty lists or lists of different length; 0 when the product of the norms is at most 1e-6.
    static float cosineSimilarity(std::span<const float> a, std::span<const float> b) {
        return MeetingEditor::cosineSimilarity(a, b);
    }

signals:
    void meetingsChanged();
    // Once, as the list read later arrives (after meetingsChanged()).
    void meetingsListedChanged();
    void selectedMeetingIDChanged();
    void selectedMeetingChanged();
    // Just before a start selects its new meeting.
    void startedMeetingSelected();
    void isRecordingChanged();
    void pendingDisclosureChanged();
    void detectedMeetingAppNameChanged();
    void isProcessingChanged();
    void processingStageChanged();
    void processingProgressChanged();
    void processingMeetingIDChanged();
    void summaryStreamPreviewChanged();
    void currentMeetingIDChanged();
    void chatStreamingResponseChanged();
    void chatIsThinkingChanged();
    void chatMeetingIDChanged();
    void lastErrorChanged();
    // One meeting was written (after every updateMeeting whose write succeeded), and one processing, summary, chat answer or
    // speaker analysis came to its end; tests and screens wait on these.
    void meetingSaved(const QString& meetingID);
    void operationFinished(const QString& meetingID);
    // The recorders of a recording stopped here have ended: the meeting's files are complete.
    void recordersEnded(const QString& meetingID);

private:
    // QString entry points: an id that is no UUID changes nothing.
    static std::optional<Uuid> parseID(const QString& text);
    QString selectedMeetingIDText() const;
    void setSelectedMeetingIDText(const QString& text);
    QVariantMap selectedMeetingData() const;
    QString detectedMeetingAppNameText() const;
    void setDetectedMeetingAppNameText(const QString& text);
    QString processingStageText() const { return QString::fromStdString(work_.stage()); }
    QString processingMeetingIDText() const;
    QString summaryStreamPreviewText() const { return QString::fromStdString(summaryStreamPreview()); }
    QString currentMeetingIDText() const;
    QString chatStreamingResponseText() const { return QString::fromStdString(chatStreamingResponse()); }
    QString chatMeetingIDText() const;
    QString lastErrorText() const { return QString::fromStdString(errors_.text()); }
    QString lastErrorTitleText() const { return QString::fromStdString(errors_.title()); }
    // Re-emits the roles' changes as this view model's.
    void forwardSignals();

    AppServices& services_;
    std::optional<Uuid> selectedMeetingID_;
    // Declared in the order they need each other; destroyed the other way round.
    LastError errors_;
    MeetingStore store_;
    ProcessingState work_;
    RecordingSession recording_;
    MeetingConversation conversation_;
    ProcessingPipeline pipeline_;
    MeetingEditor editor_;
};

} // namespace parlora
