/*
 * Joins the screens to the objects that store, record, process, discuss and edit meetings. Calls
 * from the screens arrive with ids as text, are parsed here and passed to the overloads that take
 * a Uuid; changes travel back as signals of the parts, which forwardSignals re-emits as this
 * object's own. The selection is the state kept here, and it follows the store when the selected
 * meeting is replaced or forgotten. Events of the shared recording registry are turned into banner
 * messages, with those of this view model's own recording filtered out. The press methods carry
 * out a button's action and log what came of it.
 */
#include "app/shell/MeetingListViewModel.h"

#include "app/shell/PressLog.h"

#include "app/shell/AppServices.h"
#include "app/shell/MeetingVariant.h"
#include "app/shell/NotificationCenter.h"

#include <QDir>

namespace parlora {

namespace {

// No id becomes an empty string, which is how the text properties say "none".
QString idText(const std::optional<Uuid>& id) { return id ? QString::fromStdString(id->uuidString()) : QString(); }

// Text that names no kind gives an empty optional, and the callers then set no highlight.
std::optional<HighlightMarker::Kind> kindFrom(const QString& text) {
    return enumFromString<HighlightMarker::Kind>(text.toStdString());
}

} // namespace

// The parts receive references to one another, so each must be declared after those it uses.
// forwardSignals runs once all of them exist; a signal that a part emits inside its own
// constructor is therefore not forwarded.
MeetingListViewModel::MeetingListViewModel(AppServices& services, QObject* parent)
    : QObject(parent), services_(services), store_(services, errors_), recording_(services, store_, errors_, *this),
      conversation_(services, store_, work_), pipeline_(services, store_, recording_, work_, conversation_),
      editor_(services, store_, recording_, work_) {
    forwardSignals();
    // The notification center has one signal for its notifications, so the name decides whether
    // this one concerns a detected meeting. With `this` as context, Qt drops the connection when
    // the view model is destroyed.
    connect(&services.notifications(), &NotificationCenter::posted, this,
            [this](const QString& name, const QVariantMap& userInfo) {
                if (name == QLatin1String(didDetectMeetingNotification)) handleDetectedMeeting(userInfo);
            });
}

MeetingListViewModel::~MeetingListViewModel() = default;

// The note depends on isListed() alone and becomes empty as soon as the list is read. The path is
// built from the storage's base directory and shown with the platform's separators.
QString MeetingListViewModel::meetingsFolderNote() const {
    if (store_.isListed()) return {};
    const std::filesystem::path folder = services_.storage().baseDirectoryPath() / "Meetings";
    return QStringLiteral("Der Ordner „%1“ antwortet nicht. Die Meetings erscheinen, sobald er antwortet.")
        .arg(QDir::toNativeSeparators(QString::fromStdString(folder.string())));
}

// Called once, from the constructor; a second call would connect everything twice and double each
// signal. Besides plain forwarding, it holds the rules for which registry events reach this banner
// and the step from a stopped recording to its processing.
void MeetingListViewModel::forwardSignals() {
    connect(&errors_, &LastError::changed, this, &MeetingListViewModel::lastErrorChanged);
    // The recording of another view model: its trouble is said here too (its own capture's reaches
    // this banner directly), and a start it refused stands only as long as it runs.
    RecordingRegistry& recordings = services_.recordings();
    connect(&recordings, &RecordingRegistry::captureMessageChanged, this, [this, &recordings](const QString& message) {
        if (!recordings.isHeldBy(*this)) errors_.showCaptureMessage(message.toStdString());
    });
    // The end of a recording clears only the refusal, so a capture message that explains why it
    // ended stays readable. A start clears both, the capture message by showing an empty one.
    connect(&recordings, &RecordingRegistry::recordingChanged, this, [this, &recordings] {
        if (!recordings.isRecording()) {
            errors_.clearRefusal();
            return;
        }
        // A recording runs now, started here or on another view model: a start that failed or was
        // refused before it (here or there) is over. A meeting that still waits for its write stays said.
        errors_.showCaptureMessage({});
        errors_.clearRefusal();
    });
    // A start that failed on another view model (the tray's) is said here as a start of this one's,
    // and one refused there for the running recording as well, for as long as that runs.
    connect(&recordings, &RecordingRegistry::startFailed, this, [this](QObject* owner, const QString& message) {
        if (owner != this) errors_.showCaptureMessage(message.toStdString());
    });
    // The registry names the owner of the refused start. refuseStart has already put its own
    // message in this banner, so only refusals of other owners are taken over here.
    connect(&recordings, &RecordingRegistry::startRefused, this, [this](QObject* owner, const QString& message) {
        if (owner != this) errors_.showRefusal(message.toStdString());
    });

    connect(&store_, &MeetingStore::meetingsChanged, this, &MeetingListViewModel::meetingsChanged);
    connect(&store_, &MeetingStore::listed, this, &MeetingListViewModel::meetingsListedChanged);
    // A new list can hold different contents under the same selected id, so the selected meeting's
    // data is announced as changed while the id is not.
    connect(&store_, &MeetingStore::listReplaced, this, &MeetingListViewModel::selectedMeetingChanged);
    // With nothing selected, the empty optional equals no id and the signal stays out.
    connect(&store_, &MeetingStore::meetingReplaced, this, [this](const Uuid& meetingID) {
        if (selectedMeetingID_ == meetingID) emit selectedMeetingChanged();
    });
    // Dropping the selection here keeps it from naming a meeting the store no longer holds;
    // setSelectedMeetingID emits both selection signals.
    connect(&store_, &MeetingStore::meetingForgotten, this, [this](const Uuid& meetingID) {
        if (selectedMeetingID_ == meetingID) setSelectedMeetingID(std::nullopt);
    });
    connect(&store_, &MeetingStore::meetingSaved, this, &MeetingListViewModel::meetingSaved);

    connect(&work_, &ProcessingState::isProcessingChanged, this, &MeetingListViewModel::isProcessingChanged);
    connect(&work_, &ProcessingState::stageChanged, this, &MeetingListViewModel::processingStageChanged);
    connect(&work_, &ProcessingState::progressChanged, this, &MeetingListViewModel::processingProgressChanged);
    connect(&work_, &ProcessingState::meetingIDChanged, this, &MeetingListViewModel::processingMeetingIDChanged);
    connect(&work_, &ProcessingState::operationFinished, this, &MeetingListViewModel::operationFinished);

    connect(&recording_, &RecordingSession::isRecordingChanged, this, &MeetingListViewModel::isRecordingChanged);
    connect(&recording_, &RecordingSession::pendingDisclosureChanged, this,
            &MeetingListViewModel::pendingDisclosureChanged);
    connect(&recording_, &RecordingSession::detectedMeetingAppNameChanged, this,
            &MeetingListViewModel::detectedMeetingAppNameChanged);
    connect(&recording_, &RecordingSession::currentMeetingIDChanged, this,
            &MeetingListViewModel::currentMeetingIDChanged);
    // This connection is what starts the processing after a stop. The recording session does not
    // know the pipeline, so without it the stopped meeting would not be processed from here.
    connect(&recording_, &RecordingSession::stopped, this,
            [this](const Uuid& meetingID) { pipeline_.processRecording(meetingID); });
    connect(&recording_, &RecordingSession::recordersEnded, this,
            [this](const Uuid& meetingID) { emit recordersEnded(QString::fromStdString(meetingID.uuidString())); });

    connect(&conversation_, &MeetingConversation::summaryStreamPreviewChanged, this,
            &MeetingListViewModel::summaryStreamPreviewChanged);
    connect(&conversation_, &MeetingConversation::chatStreamingResponseChanged, this,
            &MeetingListViewModel::chatStreamingResponseChanged);
    connect(&conversation_, &MeetingConversation::chatIsThinkingChanged, this,
            &MeetingListViewModel::chatIsThinkingChanged);
    connect(&conversation_, &MeetingConversation::chatMeetingIDChanged, this,
            &MeetingListViewModel::chatMeetingIDChanged);
}

RecordingRegistry* MeetingListViewModel::recordings() const { return &services_.recordings(); }

// The current time comes from the services rather than the system clock, so the date groups follow
// whatever clock the root supplies.
std::vector<MeetingGroup> MeetingListViewModel::groupMeetings(const std::string& search,
                                                              const std::optional<std::string>& tag) {
    return store_.group(search, tag, services_.now());
}

// The banner is set directly because the startRefused handler in forwardSignals ignores messages
// whose owner is this view model; the registry call is for the others.
void MeetingListViewModel::refuseStart(const QString& message) {
    errors_.showRefusal(message.toStdString());
    services_.recordings().reportStartRefusal(*this, message);
}

// The new id is stored before either signal goes out, so a listener that reads the selection back
// gets the new one. Selecting the same id again emits nothing, which also ends loops between a
// bound control and this property. The id is not checked against the list.
void MeetingListViewModel::setSelectedMeetingID(const std::optional<Uuid>& id) {
    if (selectedMeetingID_ == id) return;
    selectedMeetingID_ = id;
    emit selectedMeetingIDChanged();
    emit selectedMeetingChanged();
}

// The announcement comes before the comparison in setSelectedMeetingID, so it goes out even if
// this meeting is selected already.
void MeetingListViewModel::selectStartedMeeting(const Uuid& id) {
    emit startedMeetingSelected();
    setSelectedMeetingID(id);
}

// --- Text entry points -----------------------------------------------------------------------------------

std::optional<Uuid> MeetingListViewModel::parseID(const QString& text) { return Uuid::fromString(text.toStdString()); }

QString MeetingListViewModel::selectedMeetingIDText() const { return idText(selectedMeetingID_); }

// Text that parseID cannot read gives an empty optional and so clears the selection, just as empty
// text does.
void MeetingListViewModel::setSelectedMeetingIDText(const QString& text) {
    setSelectedMeetingID(text.isEmpty() ? std::nullopt : parseID(text));
}

// The meeting is looked up anew on each read, so the map shows its present contents. Both no
// selection and an id missing from the list give an empty map.
QVariantMap MeetingListViewModel::selectedMeetingData() const {
    const Meeting* selected = selectedMeetingID_ ? findMeeting(*selectedMeetingID_) : nullptr;
    return selected ? MeetingVariant::toMap(*selected) : QVariantMap{};
}

QVariantMap MeetingListViewModel::meeting(const QString& meetingID) const {
    const auto id = parseID(meetingID);
    const Meeting* found = id ? findMeeting(*id) : nullptr;
    return found ? MeetingVariant::toMap(*found) : QVariantMap{};
}

// An empty tag becomes nullopt, meaning no tag filter, rather than a search for a tag with no
// text. The groups point at meetings, so their ids are copied out as text and the result stays
// valid when the list changes later.
QVariantList MeetingListViewModel::groupedMeetings(const QString& search, const QString& tag) {
    QVariantList groups;
    for (const MeetingGroup& group :
         groupMeetings(search.toStdString(), tag.isEmpty() ? std::nullopt : std::optional(tag.toStdString()))) {
        QStringList ids;
        for (const Meeting* m : group.meetings) ids << QString::fromStdString(m->id.uuidString());
        groups << QVariantMap{{"title", QString::fromStdString(group.title)}, {"meetingIDs", ids}};
    }
    return groups;
}

QString MeetingListViewModel::detectedMeetingAppNameText() const {
    const auto& name = detectedMeetingAppName();
    return name ? QString::fromStdString(*name) : QString();
}

// The reverse of detectedMeetingAppNameText: empty text stands for no detected application, so
// writing "" forgets the detection.
void MeetingListViewModel::setDetectedMeetingAppNameText(const QString& text) {
    setDetectedMeetingAppName(text.isEmpty() ? std::nullopt : std::optional(text.toStdString()));
}

QString MeetingListViewModel::processingMeetingIDText() const { return idText(processingMeetingID()); }
QString MeetingListViewModel::currentMeetingIDText() const { return idText(currentMeetingID()); }
QString MeetingListViewModel::chatMeetingIDText() const { return idText(chatMeetingID()); }

// The pattern of the text entry points below: parse the id, then call the overload of the same
// name that takes a Uuid. An unreadable id ends the call without a message.
void MeetingListViewModel::summarizeMeeting(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) summarizeMeeting(*id);
}

void MeetingListViewModel::askMeeting(const QString& meetingID, const QString& question) {
    if (const auto id = parseID(meetingID)) askMeeting(*id, question.toStdString());
}

void MeetingListViewModel::retryProcessing(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) retryProcessing(*id);
}

void MeetingListViewModel::renameMeeting(const QString& meetingID, const QString& title) {
    if (const auto id = parseID(meetingID)) renameMeeting(*id, title.toStdString());
}

// Both ids must parse; one readable id alone changes nothing.
void MeetingListViewModel::toggleActionItem(const QString& meetingID, const QString& itemID) {
    const auto id = parseID(meetingID), item = parseID(itemID);
    if (id && item) toggleActionItem(*id, *item);
}

void MeetingListViewModel::deleteActionItem(const QString& meetingID, const QString& itemID) {
    const auto id = parseID(meetingID), item = parseID(itemID);
    if (id && item) deleteActionItem(*id, *item);
}

void MeetingListViewModel::deleteDecision(const QString& meetingID, const QString& decision) {
    if (const auto id = parseID(meetingID)) deleteDecision(*id, decision.toStdString());
}

// A negative index is turned away before the cast, because -1 as std::size_t would become the
// largest possible index. The upper bound is not checked here; the editor gets the index together
// with the expected text.
void MeetingListViewModel::deleteDecisionAt(const QString& meetingID, int index, const QString& decision) {
    const auto id = parseID(meetingID);
    if (id && index >= 0) deleteDecisionAt(*id, std::size_t(index), decision.toStdString());
}

void MeetingListViewModel::toggleQuestionAnswered(const QString& meetingID, const QString& questionID) {
    const auto id = parseID(meetingID), question = parseID(questionID);
    if (id && question) toggleQuestionAnswered(*id, *question);
}

void MeetingListViewModel::addUserQuestion(const QString& meetingID, const QString& text) {
    if (const auto id = parseID(meetingID)) addUserQuestion(*id, text.toStdString());
}

// A count of 3 is passed on as 3, while 0 and -1 both arrive at the editor as nullopt.
void MeetingListViewModel::setExpectedSpeakerCount(const QString& meetingID, int count) {
    if (const auto id = parseID(meetingID))
        setExpectedSpeakerCount(*id, count > 0 ? std::optional<std::int64_t>(count) : std::nullopt);
}

void MeetingListViewModel::relabelSpeaker(const QString& meetingID, const QString& oldLabel, const QString& newLabel) {
    if (const auto id = parseID(meetingID)) relabelSpeaker(*id, oldLabel.toStdString(), newLabel.toStdString());
}

void MeetingListViewModel::assignSegmentToSpeaker(const QString& meetingID, const QString& segmentID,
                                                  const QString& name) {
    const auto id = parseID(meetingID), segment = parseID(segmentID);
    if (id && segment) assignSegmentToSpeaker(*id, *segment, name.toStdString());
}

void MeetingListViewModel::reanalyseSpeakers(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) reanalyseSpeakers(*id);
}

void MeetingListViewModel::deleteMeeting(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) deleteMeeting(*id);
}

// The kind is checked first, so a note with an unknown kind is dropped as a whole. An empty note
// is passed as nullopt, not as an empty text.
void MeetingListViewModel::addHighlight(const QString& note, const QString& kind) {
    const auto parsed = kindFrom(kind);
    if (!parsed) return;
    addHighlight(note.isEmpty() ? std::nullopt : std::optional(note.toStdString()), *parsed);
}

void MeetingListViewModel::addQuickHighlight(const QString& kind) {
    if (const auto parsed = kindFrom(kind)) addQuickHighlight(*parsed);
}

// The && keeps an unknown kind from reaching addQuickHighlight. Only the result HighlightDone::set
// counts as a highlight made; the press is logged in either case.
void MeetingListViewModel::pressQuickHighlight(const QString& kind, const QString& road, const QString& label) {
    const auto parsed = kindFrom(kind);
    const bool set = parsed && addQuickHighlight(*parsed) == RecordingSession::HighlightDone::set;
    logPress(road.toStdString(), label.toStdString(), set ? "sets a highlight" : "nothing, no recording runs here");
}

// Each path through here logs exactly once: already answered, cancelled or confirmed. The pending
// flag is read before anything else, because both answers are meant to close the reminder.
void MeetingListViewModel::pressDisclosure(bool proceed, const QString& road) {
    const std::string label = proceed ? "Habe Bescheid gegeben — weiter" : "Abbrechen";
    // A second press on a reminder already answered (a quick double click) must not start twice.
    if (!pendingDisclosure()) {
        logPress(road.toStdString(), label, "nothing, the reminder was answered already");
        return;
    }
    // Cancelling only lowers the flag. It does not pass through acknowledgeDisclosure, so no
    // confirmation is recorded and the reminder can come up again at the next start.
    if (!proceed) {
        setPendingDisclosure(false);
        logPress(road.toStdString(), label, "nothing, no recording starts");
        return;
    }
    acknowledgeDisclosure();
    // The start itself follows on the next turn; one that another start keeps from recording says so.
    const RecordingRegistry* running = recordings();
    // Busy and not held by this view model means the registry is taken by another one, which would
    // keep this start from recording.
    const bool otherStarts = running && running->isBusy() && !running->isHeldBy(*this);
    logPress(road.toStdString(), label, otherStarts ? "nothing, another start is under way" : "starts a recording");
}

// The outcome text is worked out before recordDetectedMeeting() is called, so that call cannot
// affect what is logged. A recording of this view model is tested first and wins over one held
// elsewhere.
void MeetingListViewModel::pressRecordDetectedMeeting(const QString& road) {
    // What the start will do, as it stands at the press: the start itself follows on the next turn.
    const RecordingRegistry* running = recordings();
    const std::string did = isRecording()                                                ? "nothing, a recording runs here"
                            : running && running->isBusy() && !running->isHeldBy(*this) ? "nothing, another recording runs"
                                                                                         : "starts a recording";
    recordDetectedMeeting();
    logPress(road.toStdString(), "Aufzeichnen", did);
}

// The button's intent is compared with the capture's real state, so a button drawn before the
// state changed does no harm. For example, `resume` true while paused calls resumeCapture;
// `resume` true while recording only logs that it runs already.
void MeetingListViewModel::pressPause(bool resume, const QString& road, const QString& label) {
    using State = AudioCaptureService::StateKind;
    AudioCaptureService* capture = captureService();
    // A missing capture service and a view model that is not recording both count as idle. The
    // next test then catches them, which is why the last branch can use `capture` without a null
    // check.
    const State was = capture && isRecording() ? capture->stateKind() : State::idle;
    const State wanted = resume ? State::recording : State::paused;
    std::string did;
    if (was != State::recording && was != State::paused) {
        did = "nothing, no recording runs here";
    } else if (was == wanted) {
        did = resume ? "nothing, the recording runs already" : "nothing, the recording is paused already";
    } else {
        // Success is judged by reading the state again after the call: if it is not the wanted
        // one, the log says that the recording is being stopped. This relies on the capture
        // changing its state before the call returns.
        resume ? capture->resumeCapture() : capture->pauseCapture();
        // The capture takes neither while its stop is under way.
        did = capture->stateKind() != wanted ? std::string("nothing, the recording is being stopped")
              : (resume ? "resumes the recording " : "pauses the recording ") + quotedTitle(recordings()->title());
    }
    logPress(road.toStdString(), label.toStdString(), did);
}

} // namespace parlora
