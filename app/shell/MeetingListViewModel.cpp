#include "app/shell/MeetingListViewModel.h"

#include <algorithm>
#include <filesystem>

#include <QDateTime>
#include <QLocale>
#include <QTimer>

#include "app/model/MeetingStorage.h"
#include "app/services/llm/MeetingAgent.h"
#include "app/services/llm/MeetingAgentHost.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/LiveCapture.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListModel.h"
#include "app/shell/MeetingVariant.h"
#include "app/shell/NotificationCenter.h"
#include "app/shell/RecordingPanels.h"
#include "app/shell/ShownText.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

constexpr const char* disableDisclosureReminderKey = "disableDisclosureReminder";
constexpr const char* lastDisclosureShownKey = "lastDisclosureShown";
constexpr const char* autoDeleteDaysKey = "autoDeleteDays";

// The flush after a stop transcribes at most one chunk and the tail; past this the processing goes
// on with what the live transcriber has.
constexpr auto liveFlushTimeout = std::chrono::minutes(2);

// How often a meeting that could not be written is tried again: soon enough that it is on disk
// moments after space was freed, rarely enough to cost nothing while the disk stays full.
constexpr auto saveRetryInterval = std::chrono::seconds(3);
constexpr const char* saveFailurePrefix = "Speichern fehlgeschlagen: ";
constexpr const char* duplicateFilesPrefix = "Doppelte Meeting-Datei";
// File names named in the report; the rest are counted, so a folder full of copies stays one line.
constexpr std::size_t duplicateFilesNamed = 3;

QString idText(const std::optional<Uuid>& id) { return id ? QString::fromStdString(id->uuidString()) : QString(); }

// Medium date and short time in the user's locale ("12.12.2026, 09:30" in German).
QString mediumDateShortTime(const QDateTime& when) {
    const QLocale locale;
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    if (!dateFormat.contains(QStringLiteral("yyyy"))) dateFormat.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    return locale.toString(when, dateFormat + QStringLiteral(", ") + locale.timeFormat(QLocale::ShortFormat));
}

} // namespace

// The live agent's view of this view model; it goes with the view model, so the agent's weak hold
// lapses when the view model is gone.
class MeetingListViewModel::AgentHost final : public MeetingAgentHost {
public:
    explicit AgentHost(MeetingListViewModel& owner) : owner_(owner) {}

    std::vector<TranscriptSegment> liveSegments() const override {
        const StreamingTranscriber* live = owner_.liveTranscriber();
        return live ? live->partialSegments() : std::vector<TranscriptSegment>{};
    }
    std::optional<std::vector<AgentQuestion>> agentQuestions(const Uuid& meetingID) const override {
        const Meeting* meeting = owner_.findMeeting(meetingID);
        if (!meeting) return std::nullopt;
        return meeting->agentQuestions;
    }
    void appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& questions,
                              double contextWindowStart) override {
        owner_.appendAgentQuestions(meetingID, questions, contextWindowStart);
    }

private:
    MeetingListViewModel& owner_;
};

MeetingListViewModel::MeetingListViewModel(AppServices& services, QObject* parent)
    : QObject(parent), services_(services), ui_(this), model_(new MeetingListModel(meetings_, this)),
      capture_(services.makeCaptureService()),
      agent_(std::make_unique<MeetingAgent>(services.languageModel(), services.agentEnvironment())),
      agentHost_(std::make_shared<AgentHost>(*this)) {
    saveRetry_ = new QTimer(this);
    saveRetry_->setInterval(saveRetryInterval);
    connect(saveRetry_, &QTimer::timeout, this, &MeetingListViewModel::retryUnsavedMeetings);
    followCaptureErrors();
    followOtherViewModels();
    loadSorted();
    purgeExpiredMeetings();
    connect(&services.notifications(), &NotificationCenter::posted, this,
            [this](const QString& name, const QVariantMap& userInfo) {
                if (name == QLatin1String(didDetectMeetingNotification)) handleDetectedMeeting(userInfo);
            });
}

MeetingListViewModel::~MeetingListViewModel() {
    ui_.invalidate();
    services_.recordings().release(*this);
    stop_.request_stop();
    agent_->stopAgent();
    agentHost_.reset();
}

Date MeetingListViewModel::now() const { return services_.now(); }

// --- List ------------------------------------------------------------------------------------------

const Meeting* MeetingListViewModel::findMeeting(const Uuid& id) const {
    const auto it = std::find_if(meetings_.begin(), meetings_.end(), [&](const Meeting& m) { return m.id == id; });
    return it == meetings_.end() ? nullptr : &*it;
}

Meeting* MeetingListViewModel::findMutable(const Uuid& id) {
    return const_cast<Meeting*>(std::as_const(*this).findMeeting(id));
}

void MeetingListViewModel::loadSorted() {
    std::vector<std::filesystem::path> duplicates;
    std::vector<Meeting> loaded = services_.storage().loadAll(&duplicates);
    std::stable_sort(loaded.begin(), loaded.end(), [](const Meeting& a, const Meeting& b) { return a.date > b.date; });
    setMeetings(std::move(loaded));
    reportDuplicateFiles(duplicates);
}

void MeetingListViewModel::reportDuplicateFiles(const std::vector<std::filesystem::path>& files) {
    std::string rest = lastError_;
    if (const std::size_t at = rest.find(duplicateFilesPrefix); at != std::string::npos) {
        const std::size_t end = rest.find('\n', at);
        rest.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
        while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    }
    if (!files.empty()) {
        // By name, so the same folder reads the same however the system lists it.
        std::vector<std::string> sorted;
        for (const std::filesystem::path& file : files) sorted.push_back(file.filename().string());
        std::sort(sorted.begin(), sorted.end());
        std::string names;
        for (std::size_t i = 0; i < sorted.size() && i < duplicateFilesNamed; ++i) {
            if (i > 0) names += ", ";
            names += "„" + ShownText::line(sorted[i]).toStdString() + "“";
        }
        if (files.size() > duplicateFilesNamed) names += " und " + std::to_string(files.size() - duplicateFilesNamed) + " weitere";
        const std::string line = files.size() == 1
            ? std::string(duplicateFilesPrefix) + ": " + names + " trägt die ID eines anderen Meetings und wurde nicht geladen. "
                  "Die Datei bleibt unverändert im Ordner „Meetings“."
            : std::string(duplicateFilesPrefix) + "en: " + names + " tragen die IDs anderer Meetings und wurden nicht "
                  "geladen. Die Dateien bleiben unverändert im Ordner „Meetings“.";
        rest = rest.empty() ? line : rest + "\n" + line;
    }
    setLastError(std::move(rest));
}

void MeetingListViewModel::setMeetings(std::vector<Meeting> meetings) {
    search_.clear();
    model_->resetRows([&] { meetings_ = std::move(meetings); });
    emit meetingsChanged();
    emit selectedMeetingChanged();
}

void MeetingListViewModel::reload() { loadSorted(); }

void MeetingListViewModel::purgeExpiredMeetings() {
    const std::int64_t days = services_.defaults().integer(autoDeleteDaysKey).value_or(0);
    if (days < 1) return;
    services_.storage().purgeMeetings(days);
    // What the purge removed must leave the list too, or an edit would write it back.
    loadSorted();
}

void MeetingListViewModel::updateMeeting(const Meeting& meeting) {
    const auto it =
        std::find_if(meetings_.begin(), meetings_.end(), [&](const Meeting& m) { return m.id == meeting.id; });
    search_.forget(meeting.id);
    if (it != meetings_.end()) {
        *it = meeting;
        model_->rowChanged(int(it - meetings_.begin()));
        emit meetingsChanged();
        if (selectedMeetingID_ == meeting.id) emit selectedMeetingChanged();
    } else {
        std::error_code error;
        // Not in this list: write it only over its existing file, never bring a deleted meeting back.
        if (!std::filesystem::exists(services_.storage().meetingFile(meeting.id), error)) return;
    }
    if (persist(meeting)) emit meetingSaved(QString::fromStdString(meeting.id.uuidString()));
}

bool MeetingListViewModel::persist(const Meeting& meeting) {
    std::string reason;
    if (services_.storage().save(meeting, &reason)) {
        unsavedMeetings_.erase(meeting.id);
        if (unsavedMeetings_.empty()) clearSaveFailure();
        services_.meetingChanges().announceWritten(meeting, this);
        return true;
    }
    unsavedMeetings_.insert(meeting.id);
    if (!saveRetry_->isActive()) saveRetry_->start();
    std::string message = saveFailurePrefix + ("„" + QString::fromStdString(meeting.title).left(80).toStdString()
                                               + "“ (" + reason + "). Parlora versucht es erneut, sobald wieder Platz ist.");
    // The recording that a full disk ended stays said next to the save that failed with it.
    if (!captureError_.empty() && lastError_.starts_with(captureError_)) message = captureError_ + "\n" + message;
    setLastError(std::move(message));
    return false;
}

void MeetingListViewModel::clearSaveFailure() {
    const std::size_t at = lastError_.find(saveFailurePrefix);
    if (at == std::string::npos) return;
    std::string rest = lastError_.substr(0, at);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    setLastError(std::move(rest));
}

void MeetingListViewModel::retryUnsavedMeetings() {
    const std::set<Uuid> pending = unsavedMeetings_;
    for (const Uuid& id : pending) {
        const Meeting* meeting = findMeeting(id);
        if (!meeting) {
            // Deleted meanwhile: nothing left to write.
            unsavedMeetings_.erase(id);
            continue;
        }
        if (persist(*meeting)) emit meetingSaved(QString::fromStdString(id.uuidString()));
        else break; // the disk is still full; the next round tries again
    }
    if (unsavedMeetings_.empty()) saveRetry_->stop();
}

// The capture service's trouble (the sound server gone, a file that refuses audio) reaches the
// window's error banner, and a recording whose files cannot grow is stopped so what it has is kept.
void MeetingListViewModel::followCaptureErrors() {
    connect(capture_.get(), &AudioCaptureService::errorMessageChanged, this, [this] {
        const std::string message = capture_->errorMessage().toStdString();
        if (!message.empty()) {
            captureError_ = message;
            setLastError(message);
        } else if (!captureError_.empty() && lastError_.starts_with(captureError_)) {
            setLastError(lastError_.substr(captureError_.size()));
            while (lastError_.starts_with("\n")) setLastError(lastError_.substr(1));
            captureError_.clear();
        }
    });
    connect(
        capture_.get(), &AudioCaptureService::writeFailed, this,
        [this](const QString&) {
            if (isRecording_) stopRecording();
        },
        Qt::QueuedConnection);
}

void MeetingListViewModel::setMeetingStatus(const Uuid& meetingID, MeetingStatus status) {
    const Meeting* found = findMeeting(meetingID);
    if (!found) return;
    Meeting changed = *found;
    changed.status = status;
    updateMeeting(changed);
}

void MeetingListViewModel::appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& texts,
                                                double contextWindowStart) {
    const Meeting* found = findMeeting(meetingID);
    if (!found) return;
    Meeting changed = *found;
    std::set<QString> known;
    for (const AgentQuestion& q : found->agentQuestions) known.insert(QString::fromStdString(q.text).toLower());
    for (const std::string& text : texts) {
        if (known.contains(QString::fromStdString(text).toLower())) continue;
        AgentQuestion question;
        question.id = Uuid::random();
        question.text = text;
        question.source = AgentQuestion::Source::auto_;
        question.timestamp = now();
        question.answered = false;
        question.contextWindowStart = contextWindowStart;
        changed.agentQuestions.push_back(std::move(question));
    }
    updateMeeting(changed);
}

QString MeetingListViewModel::defaultMeetingTitle() const {
    return QStringLiteral("Meeting ") + mediumDateShortTime(MeetingVariant::dateTime(now()));
}

void MeetingListViewModel::handleDetectedMeeting(const QVariantMap& userInfo) {
    // A recording of the tray's view model counts as well: the prompt would only be refused.
    if (isRecording_ || services_.recordings().isRecording()) return;
    const QVariant name = userInfo.value(QStringLiteral("name"));
    const std::string text = name.typeId() == QMetaType::QString ? name.toString().toStdString() : "Meeting-App";
    ui_.post([this, text] { setDetectedMeetingAppName(text); });
}

// --- Recording ---------------------------------------------------------------------------------------

StreamingTranscriber* MeetingListViewModel::liveTranscriber() const {
    return capture_ ? LiveCapture::transcriber(*capture_) : nullptr;
}

bool MeetingListViewModel::isDisclosureDue() const {
    platform::UserDefaults& defaults = services_.defaults();
    if (defaults.boolean(disableDisclosureReminderKey).value_or(false)) return false;
    const std::optional<Date> lastShown = defaults.date(lastDisclosureShownKey);
    if (!lastShown) return true;
    const double hours = std::chrono::duration<double>(now() - *lastShown).count() / 3600.0;
    return hours > disclosureIntervalHours;
}

void MeetingListViewModel::toggleRecording() {
    if (isRecording_) {
        ui_.post([this] { stopRecording(); });
        return;
    }
    if (refusedForOtherRecording()) return;
    if (isDisclosureDue()) {
        setPendingDisclosure(true);
        return;
    }
    ui_.post([this] { startRecording(); });
}

void MeetingListViewModel::acknowledgeDisclosure() {
    services_.defaults().set(lastDisclosureShownKey, now());
    setPendingDisclosure(false);
    ui_.post([this] { startRecording(); });
}

void MeetingListViewModel::startRecordingTitled(const QString& title) {
    if (isRecording_ || refusedForOtherRecording()) return;
    ui_.post([this, title = title.toStdString()] { startRecording(title); });
}

void MeetingListViewModel::recordDetectedMeeting() {
    const QString fallback = defaultMeetingTitle();
    const QString title = detectedMeetingAppName_
                              ? QString::fromStdString(*detectedMeetingAppName_) + QStringLiteral(" – ") + fallback
                              : fallback;
    setDetectedMeetingAppName(std::nullopt);
    startRecordingTitled(title);
}

void MeetingListViewModel::startRecording(const std::optional<std::string>& title) {
    // A second start queued behind the first (a quick double click) would leave a meeting behind
    // that is never recorded.
    if (isRecording_ || starting_) return;
    // Every road to a start ends here; the claim holds from now until the stop.
    if (refusedForOtherRecording() || !services_.recordings().claim(*this)) return;
    starting_ = true;

    // The meeting file keeps whole seconds; the list holds what the file holds.
    const Date startedAt = std::chrono::floor<std::chrono::seconds>(now());
    Meeting meeting = Meeting::startingNow(title ? *title : defaultMeetingTitle().toStdString(), startedAt);
    model_->insertRow(0, [&] { meetings_.insert(meetings_.begin(), meeting); });
    emit meetingsChanged();
    setSelectedMeetingID(meeting.id);
    setCurrentMeetingID(meeting.id);
    if (persist(meeting)) emit meetingSaved(QString::fromStdString(meeting.id.uuidString()));

    try {
        capture_->startCapture(meeting.id);
    } catch (const std::exception& e) {
        platform::Log::parlora(std::string("Capture start failed: ") + e.what(), platform::LogLevel::error);
        setLastError(std::string("Aufnahme: ") + e.what());
        setMeetingStatus(meeting.id, MeetingStatus::failed);
        setRecording(false);
        services_.recordings().release(*this);
        starting_ = false;
        return;
    }
    starting_ = false;
    // A meeting still waiting for space keeps its message on screen.
    if (unsavedMeetings_.empty()) setLastError({});
    setRecording(true);
    services_.recordings().started(*this, meeting.id, meeting.title, *capture_);
    agent_->startAgent(meeting.id, agentHost_);
    if (RecordingPanels* panels = services_.panels()) {
        panels->showRecorder(*this);
        panels->showAgentOverlay(*this, meeting.id);
    }
}

void MeetingListViewModel::stopRecording() {
    // Only the running recording is stopped, once: a second stop would process the meeting twice.
    if (!currentMeetingID_ || !isRecording_ || stopping_) return;
    stopping_ = true;
    const Uuid meetingID = *currentMeetingID_;

    agent_->stopAgent();
    capture_->stopCapture();
    collectLiveSegments(meetingID);
    setRecording(false);
    if (RecordingPanels* panels = services_.panels()) {
        panels->closeRecorder();
        panels->closeAgentOverlay();
    }
    stopping_ = false;

    const Meeting* found = findMeeting(meetingID);
    if (!found) {
        liveTake_.reset();
        return;
    }
    Meeting stopped = *found;
    stopped.duration = capture_->elapsed();
    const auto micURL = capture_->micURL();
    const auto systemURL = capture_->systemURL();
    stopped.micAudioPath = micURL ? std::optional(micURL->string()) : std::nullopt;
    stopped.systemAudioPath = systemURL ? std::optional(systemURL->string()) : std::nullopt;
    stopped.status = MeetingStatus::transcribing;
    updateMeeting(stopped);
    processRecording(meetingID);
}

// The live segments belong to the recording that was just stopped: they are bound to its meeting and
// taken only once the live transcriber has flushed what was still in flight.
void MeetingListViewModel::collectLiveSegments(const Uuid& meetingID) {
    liveTake_ = LiveTake{meetingID, false, {}};
    StreamingTranscriber* live = liveTranscriber();
    if (!live || !live->isFlushing()) {
        if (live) liveTake_->segments = live->collectedSegments();
        liveTake_->ready = true;
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    const auto take = [this, meetingID, connection] {
        QObject::disconnect(*connection);
        if (!liveTake_ || liveTake_->meetingID != meetingID || liveTake_->ready) return;
        if (StreamingTranscriber* transcriber = liveTranscriber()) liveTake_->segments = transcriber->collectedSegments();
        liveTake_->ready = true;
        if (auto next = std::exchange(afterLive_, nullptr)) next();
    };
    *connection = connect(live, &StreamingTranscriber::collectedSegmentsReady, this, take);
    QTimer::singleShot(liveFlushTimeout, this, take);
}

void MeetingListViewModel::afterLiveSegments(const Uuid& meetingID, std::function<void()> next) {
    if (liveTake_ && liveTake_->meetingID == meetingID && !liveTake_->ready) {
        afterLive_ = std::move(next);
        return;
    }
    next();
}

// --- Published state -----------------------------------------------------------------------------------

void MeetingListViewModel::setSelectedMeetingID(const std::optional<Uuid>& id) {
    if (selectedMeetingID_ == id) return;
    selectedMeetingID_ = id;
    emit selectedMeetingIDChanged();
    emit selectedMeetingChanged();
}

void MeetingListViewModel::setRecording(bool recording) {
    if (isRecording_ == recording) return;
    isRecording_ = recording;
    // The capture has stopped: another view model may start now.
    if (!recording) services_.recordings().release(*this);
    emit isRecordingChanged();
}

void MeetingListViewModel::setPendingDisclosure(bool pending) {
    if (pendingDisclosure_ == pending) return;
    pendingDisclosure_ = pending;
    emit pendingDisclosureChanged();
}

void MeetingListViewModel::setDetectedMeetingAppName(const std::optional<std::string>& name) {
    if (detectedMeetingAppName_ == name) return;
    detectedMeetingAppName_ = name;
    emit detectedMeetingAppNameChanged();
}

void MeetingListViewModel::setProcessing(bool processing, const std::optional<Uuid>& meetingID) {
    if (isProcessing_ != processing) {
        isProcessing_ = processing;
        emit isProcessingChanged();
    }
    if (processingMeetingID_ != meetingID) {
        processingMeetingID_ = meetingID;
        emit processingMeetingIDChanged();
    }
}

void MeetingListViewModel::setProcessingStage(std::string stage) {
    if (processingStage_ == stage) return;
    processingStage_ = std::move(stage);
    emit processingStageChanged();
}

void MeetingListViewModel::setProcessingProgress(double fraction) {
    if (processingProgress_ == fraction) return;
    processingProgress_ = fraction;
    emit processingProgressChanged();
}

std::function<void(double)> MeetingListViewModel::progressReporter(const Uuid& meetingID) {
    return [post = ui_.poster(), this, meetingID](double fraction) {
        post([this, meetingID, fraction] {
            if (isProcessing_ && processingMeetingID_ == meetingID) setProcessingProgress(fraction);
        });
    };
}

void MeetingListViewModel::setSummaryStreamPreview(std::string text) {
    if (summaryStreamPreview_ == text) return;
    summaryStreamPreview_ = std::move(text);
    emit summaryStreamPreviewChanged();
}

void MeetingListViewModel::setCurrentMeetingID(const std::optional<Uuid>& id) {
    if (currentMeetingID_ == id) return;
    currentMeetingID_ = id;
    emit currentMeetingIDChanged();
}

void MeetingListViewModel::setChatStreamingResponse(std::string text) {
    if (chatStreamingResponse_ == text) return;
    chatStreamingResponse_ = std::move(text);
    emit chatStreamingResponseChanged();
}

void MeetingListViewModel::setChatIsThinking(bool thinking) {
    if (chatIsThinking_ == thinking) return;
    chatIsThinking_ = thinking;
    emit chatIsThinkingChanged();
}

void MeetingListViewModel::setChatMeetingID(const std::optional<Uuid>& id) {
    if (chatMeetingID_ == id) return;
    chatMeetingID_ = id;
    emit chatMeetingIDChanged();
}

void MeetingListViewModel::setLastError(std::string error) {
    if (lastError_ == error) return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void MeetingListViewModel::resetProcessingState() {
    setProcessing(false, std::nullopt);
    setProcessingStage({});
    setProcessingProgress(0);
}

void MeetingListViewModel::resetSummaryState() {
    resetProcessingState();
    setSummaryStreamPreview({});
}

void MeetingListViewModel::finishOperation(const Uuid& meetingID) {
    busyMeetings_.erase(meetingID);
    emit operationFinished(QString::fromStdString(meetingID.uuidString()));
}

// --- Text entry points -----------------------------------------------------------------------------------

std::optional<Uuid> MeetingListViewModel::parseID(const QString& text) { return Uuid::fromString(text.toStdString()); }

QString MeetingListViewModel::selectedMeetingIDText() const { return idText(selectedMeetingID_); }

void MeetingListViewModel::setSelectedMeetingIDText(const QString& text) {
    setSelectedMeetingID(text.isEmpty() ? std::nullopt : parseID(text));
}

QVariantMap MeetingListViewModel::selectedMeetingData() const {
    const Meeting* selected = selectedMeetingID_ ? findMeeting(*selectedMeetingID_) : nullptr;
    return selected ? MeetingVariant::toMap(*selected) : QVariantMap{};
}

QVariantMap MeetingListViewModel::meeting(const QString& meetingID) const {
    const auto id = parseID(meetingID);
    const Meeting* found = id ? findMeeting(*id) : nullptr;
    return found ? MeetingVariant::toMap(*found) : QVariantMap{};
}

std::vector<MeetingGroup> MeetingListViewModel::groupMeetings(const std::string& search,
                                                              const std::optional<std::string>& tag) {
    return search_.group(meetings_, search, tag, now());
}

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
    return detectedMeetingAppName_ ? QString::fromStdString(*detectedMeetingAppName_) : QString();
}

void MeetingListViewModel::setDetectedMeetingAppNameText(const QString& text) {
    setDetectedMeetingAppName(text.isEmpty() ? std::nullopt : std::optional(text.toStdString()));
}

QString MeetingListViewModel::processingMeetingIDText() const { return idText(processingMeetingID_); }
QString MeetingListViewModel::currentMeetingIDText() const { return idText(currentMeetingID_); }
QString MeetingListViewModel::chatMeetingIDText() const { return idText(chatMeetingID_); }

void MeetingListViewModel::summarizeMeeting(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) summarizeMeeting(*id);
}

void MeetingListViewModel::askMeeting(const QString& meetingID, const QString& question) {
    if (const auto id = parseID(meetingID)) askMeeting(*id, question.toStdString());
}

void MeetingListViewModel::retryProcessing(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) retryProcessing(*id);
}

} // namespace parlora
