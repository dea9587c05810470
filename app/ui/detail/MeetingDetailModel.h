#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/model/ExportService.h"
#include "app/model/Meeting.h"
#include "app/services/common/UiThread.h"
#include "app/services/recording/AudioPlaybackService.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "app/ui/detail/DetailLogic.h"
#include "app/ui/detail/DetailRowsModel.h"
#include "app/ui/detail/LiveLinesModel.h"
#include "app/ui/settings/SettingsStore.h"

namespace parlora {
class MeetingListViewModel;
class StreamingTranscriber;
}

namespace parlora::ui {

class ScreenServices;

// What the meeting detail screen shows of one meeting and every action it offers. It follows the
// view model's published meetings and processing state, owns the screen's player for its whole
// life and keeps the screen's view state (the chosen tab, the rename dialog), which survives a
// change of the shown meeting. QML only lays out what this object decides.
// Thread rule: the UI thread.
class MeetingDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModelObject WRITE setViewModelObject NOTIFY inputsChanged)
    Q_PROPERTY(QObject* services READ servicesObject WRITE setServicesObject NOTIFY inputsChanged)
    Q_PROPERTY(QString meetingID READ meetingID WRITE setMeetingID NOTIFY inputsChanged)

    Q_PROPERTY(bool found READ found NOTIFY meetingChanged)
    Q_PROPERTY(QVariantMap meeting READ meeting NOTIFY meetingChanged)
    Q_PROPERTY(QString title READ title NOTIFY meetingChanged)
    Q_PROPERTY(QString dateText READ dateText NOTIFY meetingChanged)
    // The length of the recording (see recordedLength); while this meeting is being recorded, the
    // time recorded so far.
    Q_PROPERTY(QString durationText READ durationText NOTIFY durationTextChanged)
    Q_PROPERTY(QString speakerCountText READ speakerCountText NOTIFY meetingChanged)
    // Follow the transcript slot: a recording cut off by the end of a run says so.
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(QString statusTone READ statusTone NOTIFY stateChanged)
    Q_PROPERTY(QStringList tags READ tags NOTIFY meetingChanged)
    Q_PROPERTY(bool hasAudio READ hasAudio NOTIFY meetingChanged)
    // The meeting has transcript segments (cheaper to ask than the whole meeting as a map).
    Q_PROPERTY(bool hasSegments READ hasSegments NOTIFY meetingChanged)
    Q_PROPERTY(QVariantList speakers READ speakers NOTIFY meetingChanged)
    Q_PROPERTY(QString expectedCountText READ expectedCountText NOTIFY meetingChanged)
    Q_PROPERTY(QVariantList expectedCountChoices READ expectedCountChoices CONSTANT)

    Q_PROPERTY(QString summarySlot READ summarySlot NOTIFY meetingChanged)
    Q_PROPERTY(QVariantMap summary READ summary NOTIFY meetingChanged)
    Q_PROPERTY(QVariantList shares READ shares NOTIFY meetingChanged)
    Q_PROPERTY(QVariantList templates READ templates NOTIFY templatesChanged)
    Q_PROPERTY(QString activeTemplateName READ activeTemplateName NOTIFY templatesChanged)

    Q_PROPERTY(QString transcriptSlot READ transcriptSlot NOTIFY stateChanged)
    // The live transcript's recording still runs; false while its lines stand in for the transcript
    // being made after the stop.
    Q_PROPERTY(bool liveRecording READ liveRecording NOTIFY stateChanged)
    // A speaker analysis of this meeting runs ("Erkenne Sprecher…", "Erkenne Sprecher neu…").
    Q_PROPERTY(bool speakersBeingAnalysed READ speakersBeingAnalysed NOTIFY stateChanged)
    Q_PROPERTY(bool showProcessingBanner READ showProcessingBanner NOTIFY stateChanged)
    Q_PROPERTY(QString processingStage READ processingStage NOTIFY stateChanged)
    Q_PROPERTY(QString processingPreview READ processingPreview NOTIFY stateChanged)
    Q_PROPERTY(bool showErrorBanner READ showErrorBanner NOTIFY meetingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY meetingChanged)
    // The view model's last error holds the meeting's error message as one of its lines (a start
    // that failed): the window's banner, where one lies over this pane, says it already.
    Q_PROPERTY(bool errorSaidByWindow READ errorSaidByWindow NOTIFY errorSaidByWindowChanged)
    // The message is a failure a new run may mend; a completed meeting's message (a recorded track
    // that cannot be read) is a note, and a new run would only replace its transcript.
    Q_PROPERTY(bool errorOffersRetry READ errorOffersRetry NOTIFY meetingChanged)
    Q_PROPERTY(bool emptyStateOffersRetry READ emptyStateOffersRetry NOTIFY stateChanged)
    // detail::nothingRecorded: the empty state says there is no recording instead of promising a transcript.
    Q_PROPERTY(bool nothingRecorded READ nothingRecorded NOTIFY meetingChanged)
    // A failed meeting without transcript none of whose recorded files can be read, once they were
    // looked at: what is wrong with each ("mic.wav fehlt und system.wav ist beschädigt"), else empty.
    // Where all of them are there and damaged, a new run could not read them either, so nothing
    // offers one; a gone file may come back.
    Q_PROPERTY(QString unreadableAudio READ unreadableAudio NOTIFY meetingChanged)
    // The empty state's sentence of it: that there is nothing to transcribe, or what a retry waits for.
    Q_PROPERTY(QString unreadableAudioText READ unreadableAudioText NOTIFY meetingChanged)
    // Tracks the meeting names that cannot be read now (gone, damaged, refused), once the files were
    // looked at and where nothing else on the screen says so (the meeting's message, the empty state):
    // the first sentence of the meeting's note of them, "Aufnahme: Weder die Mikrofon-Spur (mic.wav
    // fehlt) noch die System-Audio-Spur (system.wav fehlt) lässt sich lesen."; else empty.
    Q_PROPERTY(QString missingAudio READ missingAudio NOTIFY meetingChanged)
    // The meeting's files were looked at (on a worker; at once for a meeting without files).
    Q_PROPERTY(bool filesKnown READ filesKnown NOTIFY meetingChanged)
    // The player bar: one of the meeting's files is known to be readable.
    Q_PROPERTY(bool playerShown READ playerShown NOTIFY meetingChanged)
    Q_PROPERTY(QString whisperModelName READ whisperModelName NOTIFY stateChanged)

    Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
    Q_PROPERTY(parlora::ui::DetailRowsModel* rows READ rows CONSTANT)
    Q_PROPERTY(parlora::AudioPlaybackService* player READ player CONSTANT)
    Q_PROPERTY(QString positionText READ positionText NOTIFY playerChanged)
    Q_PROPERTY(QString playerDurationText READ playerDurationText NOTIFY playerChanged)
    Q_PROPERTY(double progress READ progress NOTIFY playerChanged)

    Q_PROPERTY(QVariantList liveSegments READ liveSegments NOTIFY liveChanged)
    // The same lines as a list model the screen lays out: a chunk inserts rows, the rows shown stay.
    Q_PROPERTY(parlora::ui::LiveLinesModel* liveLines READ liveLines CONSTANT)
    // {kind, text} of detail::liveNotice over the speech model's load.
    Q_PROPERTY(QVariantMap liveNotice READ liveNotice NOTIFY liveChanged)

    Q_PROPERTY(QVariantList questions READ questions NOTIFY meetingChanged)
    Q_PROPERTY(bool agentRunning READ agentRunning NOTIFY stateChanged)
    Q_PROPERTY(QVariantList chatMessages READ chatMessages NOTIFY meetingChanged)
    Q_PROPERTY(bool chatThinking READ chatThinking NOTIFY chatChanged)
    Q_PROPERTY(bool showStreamingBubble READ showStreamingBubble NOTIFY chatChanged)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY chatChanged)

    Q_PROPERTY(bool renameOpen READ renameOpen NOTIFY renameChanged)
    Q_PROPERTY(QString renameTarget READ renameTarget NOTIFY renameChanged)
    Q_PROPERTY(QString renameValue READ renameValue WRITE setRenameValue NOTIFY renameChanged)
    Q_PROPERTY(QString pendingSegmentForAssign READ pendingSegmentForAssign NOTIFY renameChanged)
    Q_PROPERTY(QStringList voicePrintNames READ voicePrintNames NOTIFY meetingChanged)
    Q_PROPERTY(int warmUpCount READ warmUpCount NOTIFY warmUpCountChanged)
    // Why the last export of this screen failed ("Export · PDF: …"); empty when it did not.
    Q_PROPERTY(QString exportError READ exportError NOTIFY exportErrorChanged)
    Q_PROPERTY(QString exportNotice READ exportNotice NOTIFY exportErrorChanged)
    // A speaker's new name that the disk has not taken for later meetings yet; empty once it has,
    // for another meeting and after its dismissal.
    Q_PROPERTY(QString speakerNamesError READ speakerNamesError NOTIFY speakerNamesErrorChanged)
    // A ZIP export of the shown meeting runs: the menu offers no second one, and zipExportStatus says so.
    Q_PROPERTY(bool zipExportRunning READ zipExportRunning NOTIFY zipExportChanged)
    // "ZIP wird erstellt…" while it runs; empty otherwise.
    Q_PROPERTY(QString zipExportStatus READ zipExportStatus NOTIFY zipExportChanged)
    // How many reminder exports have ended since the screen was made (tests wait on it).
    Q_PROPERTY(int reminderExportsFinished READ reminderExportsFinished NOTIFY exportErrorChanged)
    // How many saves of exportTo have ended since the screen was made (tests wait on it).
    Q_PROPERTY(int fileExportsFinished READ fileExportsFinished NOTIFY exportErrorChanged)
    Q_PROPERTY(QString remindersTitle READ remindersTitle CONSTANT)

public:
    explicit MeetingDetailModel(QObject* parent = nullptr);
    ~MeetingDetailModel() override;

    QObject* viewModelObject() const;
    void setViewModelObject(QObject* object);
    QObject* servicesObject() const;
    void setServicesObject(QObject* object);
    QString meetingID() const { return meetingID_; }
    void setMeetingID(const QString& id);

    bool found() const { return meeting_.has_value(); }
    const std::optional<Meeting>& currentMeeting() const { return meeting_; }
    QVariantMap meeting() const;
    QString title() const;
    QString dateText() const;
    QString durationText() const;
    QString speakerCountText() const;
    QString statusText() const;
    QString statusTone() const;
    QStringList tags() const;
    bool hasAudio() const;
    bool hasSegments() const { return meeting_ && meeting_->transcript && !meeting_->transcript->segments.empty(); }
    QVariantList speakers() const;
    QString expectedCountText() const;
    QVariantList expectedCountChoices() const;

    QString summarySlot() const;
    QVariantMap summary() const;
    QVariantList shares() const;
    QVariantList templates() const;
    QString activeTemplateName() const;

    QString transcriptSlot() const;
    bool liveRecording() const { return captured(); }
    bool speakersBeingAnalysed() const;
    bool showProcessingBanner() const;
    QString processingStage() const;
    QString processingPreview() const;
    bool showErrorBanner() const;
    bool errorSaidByWindow() const;
    QString errorMessage() const;
    bool errorOffersRetry() const;
    bool emptyStateOffersRetry() const;
    bool nothingRecorded() const;
    QString unreadableAudio() const;
    QString unreadableAudioText() const;
    QString missingAudio() const;
    bool filesKnown() const;
    bool playerShown() const;
    QString whisperModelName() const;

    int selectedTab() const { return int(selectedTab_); }
    void setSelectedTab(int tab);
    QStringList tabTitles() const;
    DetailRowsModel* rows() const { return rows_; }
    AudioPlaybackService* player() const { return player_; }
    QString positionText() const;
    QString playerDurationText() const;
    double progress() const;

    QVariantList liveSegments() const;
    LiveLinesModel* liveLines() const { return liveLines_; }
    QVariantMap liveNotice() const;

    QVariantList questions() const;
    bool agentRunning() const;
    QVariantList chatMessages() const;
    bool chatThinking() const;
    bool showStreamingBubble() const;
    QString streamingText() const;

    bool renameOpen() const { return renameTarget_.has_value(); }
    QString renameTarget() const { return renameTarget_.value_or(QString()); }
    QString renameValue() const { return renameValue_; }
    void setRenameValue(const QString& value);
    QString pendingSegmentForAssign() const { return pendingSegment_.value_or(QString()); }
    QStringList voicePrintNames() const;
    int warmUpCount() const { return warmUpCount_; }

    // --- Actions ---------------------------------------------------------------------------------
    Q_INVOKABLE void commitTitle(const QString& title);
    // The title field's commit rule; returns what the field does next (see detail::commitTitle):
    // {"revert": bool, "commit": text or absent}.
    Q_INVOKABLE QVariantMap titleCommit(const QString& draft, const QString& title) const;
    Q_INVOKABLE void selectTemplate(const QString& templateID);
    Q_INVOKABLE void summarize();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void beginSpeakerRename(const QString& label);
    Q_INVOKABLE void beginNewSpeaker(const QString& segmentID);
    Q_INVOKABLE void saveSpeakerRename();
    Q_INVOKABLE void cancelSpeakerRename();
    Q_INVOKABLE QVariantList otherSpeakers(const QString& label) const;
    Q_INVOKABLE void mergeSpeaker(const QString& label, const QString& into);
    // 0: automatic.
    Q_INVOKABLE void setExpectedCount(int count);
    Q_INVOKABLE void reanalyse();
    Q_INVOKABLE void assignSegment(const QString& segmentID, const QString& name);
    Q_INVOKABLE void playFrom(double seconds);
    Q_INVOKABLE void togglePlayback();
    Q_INVOKABLE void seek(double x, double width);
    Q_INVOKABLE void jumpToHighlight(double timestamp);
    // Adds the trimmed draft as the user's question; false (nothing added) for a blank draft.
    Q_INVOKABLE bool submitQuestion(const QString& draft);
    Q_INVOKABLE bool canAddQuestion(const QString& draft) const;
    Q_INVOKABLE void toggleQuestion(const QString& questionID);
    // Sends the trimmed draft to the chat; false (nothing sent, the draft stays) when blank or busy.
    Q_INVOKABLE bool sendChat(const QString& draft);
    Q_INVOKABLE bool chatSendEnabled(const QString& draft) const;
    // "markdown", "txt", "pdf": the suggested file name of the save dialog.
    Q_INVOKABLE QString suggestedFileName(const QString& format) const;
    // Starts the export of the shown meeting as it is now in the format ("markdown", "txt", "pdf") to
    // the chosen file, which may also be a typed path: absolute, "~/…", or relative to `folder`. The
    // document is rendered at once; its save runs off the UI thread, as a slow disk takes seconds to
    // sync it. True when the save started: once it ends, exportNotice names the written file ("Gespeichert:
    // …"), or exportError says why it was not written; what those said before goes when it starts.
    // False when nothing could be started (no meeting, not a local file, a render that failed): the
    // reason is shown in exportError at once.
    Q_INVOKABLE bool exportTo(const QString& format, const QUrl& file, const QUrl& folder = QUrl());
    // Told on the UI thread whether the started save wrote its file.
    using ExportEnded = std::function<void(bool saved)>;
    // The same for the stored meeting with this id, shown here or not (the one a save dialog was
    // opened for); one that no longer exists is not exported, and the screen says so. Once the save
    // ends, its outcome is logged, even when this screen went away meanwhile; a failure is shown here
    // whatever the screen shows by then, "Gespeichert" only while it shows the meeting it showed at the
    // start. `ended` then learns the outcome, unless this screen went away first; it is never called
    // when this returns false.
    bool exportMeetingTo(const QString& meetingID, const QString& format, const QUrl& file, const QUrl& folder = QUrl(),
                         ExportEnded ended = {});
    // How many file exports (Markdown, text, PDF) started here have ended (tests wait on it).
    int fileExportsFinished() const { return fileExportsFinished_; }
    // The local file a save dialog's answer names, read as above; nothing for other places.
    static std::optional<std::filesystem::path> chosenLocalFile(const QUrl& file, const QUrl& folder);
    // Starts the ZIP bundle of the meeting as it is now, off the UI thread; its archive is shown and
    // named in exportNotice (or its failure in exportError) when it ends; what those said before goes
    // when it starts. False, with nothing started, while one of this meeting runs.
    Q_INVOKABLE bool exportZip();
    bool zipExportRunning() const;
    QString zipExportStatus() const;
    Q_INVOKABLE void openMailDraft();
    // Copies the meeting's action items, as they are now, into a reminder list of its own, off the UI
    // thread. The outcome is logged; a failure is also shown (exportError).
    Q_INVOKABLE void exportReminders();
    Q_INVOKABLE void dismissExportError();
    QString exportError() const { return exportError_; }
    // What the last export wrote ("Gespeichert: …"), until the next export, a failed one, another
    // meeting or its dismissal.
    QString exportNotice() const { return exportNotice_; }
    Q_INVOKABLE void dismissExportNotice();
    QString speakerNamesError() const { return speakerNamesError_; }
    Q_INVOKABLE void dismissSpeakerNamesError();
    int reminderExportsFinished() const { return reminderExportsFinished_; }
    // The menu item's title: the action items go to iCalendar reminder lists of our own.
    static QString remindersMenuTitle();
    QString remindersTitle() const { return remindersMenuTitle(); }

signals:
    void inputsChanged();
    void meetingChanged();
    void stateChanged();
    void templatesChanged();
    void selectedTabChanged();
    void playerChanged();
    void liveChanged();
    void chatChanged();
    void renameChanged();
    void warmUpCountChanged();
    void exportErrorChanged();
    void speakerNamesErrorChanged();
    void errorSaidByWindowChanged();
    void durationTextChanged();
    void zipExportChanged();

private:
    // Brings the live lines to the live transcriber's segments (on every liveChanged).
    void refreshLiveLines();
    void connectViewModel();
    // Follows the live transcript of the program's latest recording, running or stopped, when another
    // view model (the tray's) made it.
    void followRunningRecording();
    // The live transcriber that holds this meeting's lines: its recording's, whichever view model
    // made it, else this view model's own.
    const StreamingTranscriber* liveTranscriberOfMeeting() const;
    void refreshMeeting();
    void rebuildRows();
    void onShown();
    // The two recordings' paths the player was loaded with; none while the meeting records.
    using AudioFiles = std::pair<std::optional<std::string>, std::optional<std::string>>;
    static AudioFiles audioOf(const Meeting& meeting);
    struct FilesOf {
        Uuid meeting;
        AudioFiles files;
        // A step that ends has read the files anew (a file back, another damaged): they are looked
        // at again.
        MeetingStatus status = MeetingStatus::recording;
        bool operator==(const FilesOf&) const = default;
    };
    // Learns on a worker what the meeting's files hold (readable, damaged, gone, their length) and
    // opens them for the player, once per meeting and files; until then the screen shows what the
    // meeting stores.
    void lookAtFiles();
    // Whether the files leave a new run anything to read (known only once they were looked at).
    bool filesAllowRetry() const;
    void warmUpLanguageModel();
    void closeRename();
    bool captured() const;
    bool busy() const;
    // The view model makes this meeting's transcript now (its stop or a retry).
    bool beingTranscribed() const;
    // A live transcriber holds lines of this meeting's recording (this view model's or the tray's).
    bool hasLiveLines() const;
    detail::TranscriptSlot transcriptSlotNow() const;
    // The meeting says it records while nothing records it, as the list and Home tell it, also
    // when lines of it were kept before it was cut off.
    bool recordingCutOff() const;
    // This screen's view model works on the meeting now, with a stage of its own.
    bool processedHere() const;
    // The stored status says another view model makes the meeting's transcript or speakers now.
    bool processedElsewhere() const;
    // The length the header and the player bar show: the longer file's once the files hold audio,
    // the stored duration otherwise.
    double recordedLength() const;
    std::string displayName(const std::string& label) const;
    void setExportError(const QString& error);
    void setSpeakerNamesError(const QString& error);
    // Shows how an export ended: the written file, or why nothing was (a cancelled one is no
    // failure); true when a file was written. Logs nothing (see logExport).
    bool reportExport(ExportService::Format format, const ExportService::Result& result);
    // Clears what the screen said of earlier exports: a new one is the news now.
    void clearExportNews();

    QPointer<MeetingListViewModel> viewModel_;
    QPointer<ScreenServices> services_;
    QString meetingID_;
    std::optional<Meeting> meeting_;
    std::optional<Uuid> loadedID_;
    AudioFiles loadedAudio_; // the files the player was given
    std::optional<FilesOf> lookedAt_;          // the files tracks_ is of, or will be once their look ends
    std::optional<RecordedTracks> tracks_;     // of lookedAt_, once a worker looked at them
    std::vector<FilesOf> looking_;             // looks still running
    detail::DetailTab selectedTab_ = detail::DetailTab::summary;
    DetailRowsModel* rows_;
    LiveLinesModel* liveLines_;
    AudioPlaybackService* player_;
    std::optional<QString> renameTarget_;
    QString renameValue_;
    std::optional<QString> pendingSegment_;
    int templateSelectionTick_ = 0;
    // Follows template edits made elsewhere (the templates screen) while this meeting shows.
    SettingsStore settings_;
    int warmUpCount_ = 0;
    QList<QMetaObject::Connection> connections_;
    QMetaObject::Connection runningLive_;
    QString exportError_;
    QString exportNotice_;
    QString speakerNamesError_;
    int reminderExportsFinished_ = 0;
    int fileExportsFinished_ = 0;
    // Last: results of work still running are dropped once the screen is gone.
    UiThread ui_{this};
};

} // namespace parlora::ui
