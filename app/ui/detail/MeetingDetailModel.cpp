#include "app/ui/detail/MeetingDetailModel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <QDir>
#include <QThreadPool>

#include "app/model/AppSettings.h"
#include "app/model/SerialWriter.h"
#include "app/model/ExportService.h"
#include "app/model/PromptTemplate.h"
#include "app/model/SpeakerDirectory.h"
#include "app/model/SpeakingTimeStats.h"
#include "app/services/llm/LLMSettings.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingVariant.h"
#include "app/shell/RemindersSync.h"
#include "app/shell/ShownText.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "app/ui/kit/Format.h"
#include "app/ui/kit/Theme.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/calendar/ReminderStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora::ui {
namespace {

using namespace detail;

// The meeting's texts come from its file: each is bounded before the screen lays it out.
QString q(const std::string& text) { return ShownText::paragraph(text); }
QString idText(const Uuid& id) { return q(id.uuidString()); }

QColor speakerColor(const QString& label)
{
    static const Theme theme; // the palette does not depend on the appearance
    return theme.speakerColor(label);
}

QString slotName(SummarySlot slot)
{
    switch (slot) {
    case SummarySlot::summary: return QStringLiteral("summary");
    case SummarySlot::prompt: return QStringLiteral("prompt");
    case SummarySlot::none: return QStringLiteral("none");
    }
    return {};
}

QString slotName(TranscriptSlot slot)
{
    switch (slot) {
    case TranscriptSlot::live: return QStringLiteral("live");
    case TranscriptSlot::panel: return QStringLiteral("panel");
    case TranscriptSlot::none: return QStringLiteral("none");
    case TranscriptSlot::emptyState: return QStringLiteral("empty");
    case TranscriptSlot::interrupted: return QStringLiteral("interrupted");
    }
    return {};
}

constexpr const char* defaultOllamaModel = "llama3.2:3b";

} // namespace

MeetingDetailModel::MeetingDetailModel(QObject* parent)
    : QObject(parent), rows_(new DetailRowsModel(this)), liveLines_(new LiveLinesModel(this)),
      player_(new AudioPlaybackService(this))
{
    auto onPlayer = [this] {
        rows_->updatePlaying(player_->isPlaying(), player_->currentTime());
        emit playerChanged();
    };
    connect(player_, &AudioPlaybackService::isPlayingChanged, this, onPlayer);
    connect(player_, &AudioPlaybackService::currentTimeChanged, this, onPlayer);
    connect(player_, &AudioPlaybackService::durationChanged, this, onPlayer);
    // The files of a meeting no longer shown are closed where their headers were read, never on the
    // window's thread: a share that stopped answering holds a close as it holds a look.
    player_->setCloser([this](AudioPlaybackService::Opened files) {
        if (!services_)
            return;
        auto closing = std::make_shared<AudioPlaybackService::Opened>(std::move(files));
        services_->services().fileLooks().start([closing] { AudioPlaybackService::Opened closed = std::move(*closing); });
    });
    connect(&settings_, &SettingsStore::templatesChanged, this, &MeetingDetailModel::templatesChanged);
    connect(this, &MeetingDetailModel::meetingChanged, this, &MeetingDetailModel::durationTextChanged);
    connect(this, &MeetingDetailModel::stateChanged, this, &MeetingDetailModel::durationTextChanged);
    connect(this, &MeetingDetailModel::meetingChanged, this, &MeetingDetailModel::zipExportChanged);
    connect(this, &MeetingDetailModel::meetingChanged, this, &MeetingDetailModel::errorSaidByWindowChanged);
    connect(this, &MeetingDetailModel::liveChanged, this, &MeetingDetailModel::refreshLiveLines);
}

MeetingDetailModel::~MeetingDetailModel() = default;

QObject* MeetingDetailModel::viewModelObject() const { return viewModel_.data(); }
QObject* MeetingDetailModel::servicesObject() const { return services_.data(); }

void MeetingDetailModel::setViewModelObject(QObject* object)
{
    auto* viewModel = qobject_cast<MeetingListViewModel*>(object);
    if (viewModel == viewModel_)
        return;
    viewModel_ = viewModel;
    connectViewModel();
    emit inputsChanged();
    refreshMeeting();
}

void MeetingDetailModel::setServicesObject(QObject* object)
{
    auto* services = qobject_cast<ScreenServices*>(object);
    if (services == services_)
        return;
    if (services_) {
        disconnect(&services_->services().loadStatus(), nullptr, this, nullptr);
        disconnect(&services_->services().zipExports(), nullptr, this, nullptr);
    }
    services_ = services;
    settings_.setServices(services);
    if (services_) {
        // The live transcript's notice follows the speech model's load.
        LoadStatus& load = services_->services().loadStatus();
        for (auto changed : {&LoadStatus::loadingModelChanged, &LoadStatus::progressChanged, &LoadStatus::lastErrorChanged,
                             &LoadStatus::lastFinishedChanged})
            connect(&load, changed, this, &MeetingDetailModel::liveChanged);
        connect(&services_->services().zipExports(), &ZipExports::runningChanged, this,
                &MeetingDetailModel::zipExportChanged);
    }
    emit inputsChanged();
    refreshMeeting();
    lookAtFiles(); // the same meeting, now with a pool to look from
}

void MeetingDetailModel::setMeetingID(const QString& id)
{
    if (id == meetingID_)
        return;
    meetingID_ = id;
    // All told of the meeting shown before.
    setExportError({});
    dismissExportNotice();
    dismissSpeakerNamesError();
    emit inputsChanged();
    refreshMeeting();
}

void MeetingDetailModel::connectViewModel()
{
    for (const auto& c : connections_)
        disconnect(c);
    connections_.clear();
    if (!viewModel_)
        return;
    auto* vm = viewModel_.data();
    auto state = [this] { emit stateChanged(); };
    auto chat = [this] { emit chatChanged(); };
    connections_ << connect(vm, &MeetingListViewModel::meetingsChanged, this, &MeetingDetailModel::refreshMeeting)
                 << connect(vm, &MeetingListViewModel::meetingSaved, this, &MeetingDetailModel::refreshMeeting)
                 << connect(vm, &MeetingListViewModel::isProcessingChanged, this, state)
                 << connect(vm, &MeetingListViewModel::processingStageChanged, this, state)
                 << connect(vm, &MeetingListViewModel::processingMeetingIDChanged, this, state)
                 << connect(vm, &MeetingListViewModel::summaryStreamPreviewChanged, this, state)
                 << connect(vm, &MeetingListViewModel::isRecordingChanged, this, state)
                 << connect(vm, &MeetingListViewModel::currentMeetingIDChanged, this, state)
                 << connect(vm, &MeetingListViewModel::operationFinished, this, state)
                 << connect(vm, &MeetingListViewModel::chatIsThinkingChanged, this, chat)
                 << connect(vm, &MeetingListViewModel::chatStreamingResponseChanged, this, chat)
                 << connect(vm, &MeetingListViewModel::chatMeetingIDChanged, this, chat)
                 << connect(vm, &MeetingListViewModel::recordersEnded, this, [this] { lookAtFiles(); })
                 << connect(vm, &MeetingListViewModel::lastErrorChanged, this, &MeetingDetailModel::errorSaidByWindowChanged);
    if (StreamingTranscriber* live = vm->liveTranscriber())
        connections_ << connect(live, &StreamingTranscriber::partialSegmentsChanged, this, [this] {
            emit liveChanged();
            // After the stop the last lines decide whether the live transcript stays for the processing.
            if (!captured())
                emit stateChanged();
        });
    // The running recording, whichever view model runs it (the tray's too): its time and live lines.
    RecordingRegistry* running = vm->recordings();
    connections_ << connect(running, &RecordingRegistry::elapsedChanged, this, [this] {
        if (captured())
            emit durationTextChanged();
    }) << connect(running, &RecordingRegistry::recordingChanged, this, &MeetingDetailModel::followRunningRecording);
    followRunningRecording();
}

void MeetingDetailModel::followRunningRecording()
{
    disconnect(runningLive_);
    runningLive_ = {};
    if (viewModel_) {
        StreamingTranscriber* live = viewModel_->recordings()->latestLiveTranscriber();
        // The view model's own transcriber is followed already.
        if (live && live != viewModel_->liveTranscriber())
            runningLive_ = connect(live, &StreamingTranscriber::partialSegmentsChanged, this, [this] {
                emit liveChanged();
                // After the stop the last lines decide whether the live transcript stays for the processing.
                if (!captured())
                    emit stateChanged();
            });
    }
    emit stateChanged();
    emit liveChanged();
}

void MeetingDetailModel::refreshMeeting()
{
    std::optional<Meeting> now;
    if (viewModel_) {
        if (const auto id = Uuid::fromString(meetingID_.toStdString())) {
            if (const Meeting* m = viewModel_->findMeeting(*id))
                now = *m;
        }
    }
    if (now == meeting_)
        return;
    meeting_ = std::move(now);
    if (meeting_ && meeting_->id != loadedID_) {
        // The first meeting is the screen coming on screen; a later one is another selection,
        // which only reloads the player and keeps the view state.
        const bool firstShown = !loadedID_.has_value();
        loadedID_ = meeting_->id;
        if (firstShown && !meeting_->summary && meeting_->transcript)
            warmUpLanguageModel();
    }
    // The recording shown while it ran gets its files at the stop: the player takes them then, or it
    // would stay empty until the user came back to the meeting.
    lookAtFiles();
    rebuildRows();
    emit meetingChanged();
    emit playerChanged(); // its total is the meeting's duration
    emit stateChanged();
    emit templatesChanged();
    emit liveChanged();
}

MeetingDetailModel::AudioFiles MeetingDetailModel::audioOf(const Meeting& meeting)
{
    // A recording names its files from its start; they are the player's only once it has stopped,
    // and the stop's length comes with them.
    if (!detail::hasAudio(meeting))
        return {};
    return {meeting.micAudioPath, meeting.systemAudioPath};
}

void MeetingDetailModel::lookAtFiles()
{
    std::optional<FilesOf> wanted;
    if (meeting_)
        wanted = FilesOf{meeting_->id, audioOf(*meeting_), meeting_->status};
    // Without the root there is no pool to look from: the look waits for it.
    if (!services_ && meeting_ && detail::hasAudio(*meeting_))
        wanted.reset();
    // A recording just stopped whose recorders still complete its files, behind a disk that holds
    // them: their headers state what was written so far, not the recording, and the stored length
    // (the stop's) stands until they are complete.
    if (meeting_ && viewModel_ && viewModel_->isRecordingEnding(meeting_->id))
        wanted.reset();
    // Until the files are opened the player shows the stored duration and plays nothing.
    if (meeting_ && (player_->loadedMeetingID() != meeting_->id || loadedAudio_ != audioOf(*meeting_))) {
        loadedAudio_ = audioOf(*meeting_);
        player_->expect(*meeting_);
    }
    if (wanted == lookedAt_)
        return; // what was learnt of these files (or is being learnt) still holds
    // Only the step changed: what was learnt stands until the new look says otherwise.
    const bool sameFiles = wanted && lookedAt_ && wanted->meeting == lookedAt_->meeting && wanted->files == lookedAt_->files;
    lookedAt_ = wanted;
    if (!sameFiles)
        tracks_.reset();
    if (!meeting_ || !wanted || !detail::hasAudio(*meeting_))
        return;
    // A look at these files still under way (a folder that hangs, chosen again meanwhile) is waited
    // for rather than joined by a second one.
    if (std::find(looking_.begin(), looking_.end(), *wanted) != looking_.end())
        return;
    looking_.push_back(*wanted);
    // The headers are read on a worker: a folder that stops answering (a share, a disk going to
    // sleep) would freeze the window for as long as it hangs.
    struct Looked {
        RecordedTracks tracks;
        AudioPlaybackService::Opened opened;
    };
    ui_.run<Looked>(
        services_->services().fileLooks(),
        [probe = services_->services().trackProbe(), files = wanted->files, openForPlayer = !player_->hasFiles()] {
            Looked looked;
            looked.tracks = RecordedTracks::of(files.first, files.second, probe);
            // Only what can be read is opened for playing, and only for a player that has nothing to
            // play yet (a new step of the same meeting keeps what plays): the rest stays silent.
            if (openForPlayer)
                looked.opened = AudioPlaybackService::open(looked.tracks.mic, looked.tracks.system);
            return looked;
        },
        [this, looked = *wanted](Outcome<Looked> outcome) {
            looking_.erase(std::remove(looking_.begin(), looking_.end(), looked), looking_.end());
            // Another meeting, or other files of this one, chosen meanwhile: theirs is what counts.
            if (!meeting_ || lookedAt_ != looked)
                return;
            if (!outcome.succeeded()) {
                platform::Log::parlora("looking at the recordings of " + meeting_->id.uuidString()
                                           + " failed: " + outcome.errorDescription(),
                                       platform::LogLevel::error);
                return;
            }
            tracks_ = std::move(outcome.value->tracks);
            // The header shows what the files hold; the list shows what the meeting stores. A length
            // stored before the files were read whole (a header that stated fewer frames, a clock's
            // time) is set right here, so that both say the same.
            if (viewModel_)
                viewModel_->takeRecordedLength(meeting_->id, *tracks_);
            // A player that plays already keeps playing; one with nothing to play takes a file come back.
            if (!player_->hasFiles()) {
                player_->take(meeting_->id, std::move(outcome.value->opened));
            }
            emit meetingChanged();
            emit playerChanged();
            emit stateChanged();
        });
}

void MeetingDetailModel::warmUpLanguageModel()
{
    if (!services_)
        return;
    AppServices& root = services_->services();
    const LLMBackend backend = LLMSettings::backend(root.defaults());
    // Azure OpenAI holds no model of ours in memory; a remote server is asked, the local one started.
    if (backend == LLMBackend::azureOpenAI)
        return;
    const std::optional<std::string> host =
        backend == LLMBackend::remoteOllama ? std::optional(LLMSettings::remoteOllamaURL(root.defaults())) : std::nullopt;
    const std::string model = root.defaults().string(AppSettings::Key::ollamaModel).value_or(defaultOllamaModel);
    OllamaService* ollama = &root.ollama();
    // Off the UI thread; the outcome is of no interest to the screen. It may start the local server,
    // which keeps the pool's priority.
    UiThread::start(root.workers(), [ollama, model, host] { ollama->warmUpModel(model, host); },
                    UiThread::Priority::poolsOwn);
    ++warmUpCount_;
    emit warmUpCountChanged();
}

// --- Header ------------------------------------------------------------------------------------

QVariantMap MeetingDetailModel::meeting() const { return meeting_ ? MeetingVariant::toMap(*meeting_) : QVariantMap{}; }
QString MeetingDetailModel::title() const { return meeting_ ? ShownText::line(meeting_->title) : QString(); }
QString MeetingDetailModel::dateText() const { return meeting_ ? meetingDateText(meeting_->date) : QString(); }
QString MeetingDetailModel::durationText() const
{
    if (!meeting_)
        return {};
    // The stored duration is written at the stop; until then the header counts with the recorder.
    if (captured())
        return Format::minutesSeconds(viewModel_->recordings()->elapsed());
    return Format::minutesSeconds(recordedLength());
}

double MeetingDetailModel::recordedLength() const
{
    // What plays is what was recorded: the files' length, which the player read when it loaded them
    // (the stored duration where no file plays). A meeting stored before its duration was taken from
    // the files has one that counts from before the first buffer until the streams were closed (2:37
    // for 2:35 of audio).
    return meeting_ ? player_->duration() : 0;
}

QString MeetingDetailModel::speakerCountText() const
{
    if (!meeting_)
        return {};
    const auto labels = speakerLabels(*meeting_);
    return labels.empty() ? QString() : QString::number(labels.size()) + QStringLiteral(" Sprecher");
}

QString MeetingDetailModel::statusText() const
{
    return meeting_ ? detail::statusText(meeting_->status, recordingCutOff()) : QString();
}

QString MeetingDetailModel::statusTone() const
{
    return meeting_ ? detail::statusTone(meeting_->status, recordingCutOff()) : QString();
}

QStringList MeetingDetailModel::tags() const
{
    QStringList list;
    if (meeting_)
        for (const auto& t : meeting_->tags)
            list << q(t);
    return list;
}

bool MeetingDetailModel::hasAudio() const { return meeting_ && detail::hasAudio(*meeting_); }

std::string MeetingDetailModel::displayName(const std::string& label) const
{
    if (!services_)
        return label;
    const auto names = services_->services().speakerDirectory().legacyNames();
    const auto it = names.find(label);
    return it == names.end() ? label : it->second;
}

QVariantList MeetingDetailModel::speakers() const
{
    QVariantList list;
    if (!meeting_)
        return list;
    for (const std::string& label : speakerLabels(*meeting_))
        list << QVariantMap{{"label", q(label)}, {"displayName", q(displayName(label))}, {"color", speakerColor(q(label))}};
    return list;
}

QString MeetingDetailModel::expectedCountText() const
{
    return meeting_ ? detail::expectedCountText(meeting_->expectedSpeakerCount) : QString();
}

QVariantList MeetingDetailModel::expectedCountChoices() const
{
    QVariantList list;
    for (int n = minimumExpectedCount; n <= maximumExpectedCount; ++n)
        list << QVariantMap{{"count", n}, {"text", detail::expectedCountText(n)}};
    return list;
}

// --- Summary -----------------------------------------------------------------------------------

QString MeetingDetailModel::summarySlot() const { return slotName(meeting_ ? detail::summarySlot(*meeting_) : SummarySlot::none); }

QVariantMap MeetingDetailModel::summary() const
{
    QVariantMap map = meeting().value(QStringLiteral("summary")).toMap();
    if (!map.isEmpty())
        map[QStringLiteral("actionHeading")] =
            QStringLiteral("Action Items · ") + QString::number(meeting_->summary->actionItems.size());
    return map;
}

QVariantList MeetingDetailModel::shares() const
{
    QVariantList list;
    if (!meeting_ || !meeting_->transcript || meeting_->transcript->segments.empty() || !services_)
        return list;
    for (const auto& s : SpeakingTimeStats::computeSpeakingTime(*meeting_, services_->services().speakerDirectory().legacyNames()))
        list << QVariantMap{{"id", q(s.id)},
                            {"displayName", q(s.displayName)},
                            {"share", s.share},
                            {"percent", shareText(s.share)},
                            {"color", speakerColor(q(s.id))}};
    return list;
}

QVariantList MeetingDetailModel::templates() const
{
    QVariantList list;
    if (!services_)
        return list;
    auto& defaults = services_->services().defaults();
    auto all = PromptTemplate::applyOverrides(PromptTemplate::builtIns(), PromptTemplate::loadOverrides(defaults));
    for (auto& t : PromptTemplate::loadCustomTemplates(defaults))
        all.push_back(std::move(t));
    const Uuid active = PromptTemplate::active(defaults).id;
    for (const auto& t : all)
        list << QVariantMap{{"id", idText(t.id)}, {"name", q(t.name)}, {"active", t.id == active}};
    return list;
}

QString MeetingDetailModel::activeTemplateName() const
{
    return services_ ? q(PromptTemplate::active(services_->services().defaults()).name) : QString();
}

void MeetingDetailModel::selectTemplate(const QString& templateID)
{
    if (!services_)
        return;
    ++templateSelectionTick_;
    // The settings store's change signal tells every screen, this one included.
    services_->services().defaults().set(PromptTemplate::activeKey, templateID.toUpper().toStdString());
}

void MeetingDetailModel::summarize()
{
    if (viewModel_ && meeting_)
        viewModel_->summarizeMeeting(meeting_->id);
}

void MeetingDetailModel::retry()
{
    // Without a recording (or with none that can be read) a new run could only fail the same way.
    if (viewModel_ && meeting_ && !detail::nothingRecorded(*meeting_) && filesAllowRetry())
        viewModel_->retryProcessing(meeting_->id);
}

// --- Slots and banners -------------------------------------------------------------------------

bool MeetingDetailModel::captured() const
{
    // Recorded by this view model or another one (the tray's): the program records one meeting at a time.
    if (!viewModel_ || !meeting_)
        return false;
    const RecordingRegistry* running = viewModel_->recordings();
    return running->isRecording() && running->meetingID() == meeting_->id;
}

bool MeetingDetailModel::busy() const
{
    return viewModel_ && meeting_ && viewModel_->isBusy(meeting_->id);
}

bool MeetingDetailModel::beingTranscribed() const
{
    return busy() && (meeting_->status == MeetingStatus::transcribing || meeting_->status == MeetingStatus::diarizing);
}

const StreamingTranscriber* MeetingDetailModel::liveTranscriberOfMeeting() const
{
    if (!viewModel_)
        return nullptr;
    if (meeting_)
        if (const StreamingTranscriber* live = viewModel_->recordings()->liveTranscriberOf(meeting_->id))
            return live;
    return viewModel_->liveTranscriber();
}

bool MeetingDetailModel::hasLiveLines() const
{
    if (!viewModel_ || !meeting_)
        return false;
    // A recording stopped in the tray is processed there; its lines stand in here as well.
    if (const StreamingTranscriber* live = viewModel_->recordings()->liveTranscriberOf(meeting_->id))
        return !live->partialSegments().empty();
    if (!viewModel_->liveTranscriber())
        return false;
    const auto recorded = viewModel_->captureService()->meetingID();
    return recorded && *recorded == meeting_->id && !viewModel_->liveTranscriber()->partialSegments().empty();
}

QString MeetingDetailModel::transcriptSlot() const { return slotName(transcriptSlotNow()); }

TranscriptSlot MeetingDetailModel::transcriptSlotNow() const
{
    if (!meeting_)
        return TranscriptSlot::none;
    const RecordingRegistry* running = viewModel_ ? viewModel_->recordings() : nullptr;
    const bool starts = running && running->isBusy() && !running->isRecording();
    return detail::transcriptSlot(*meeting_, {captured(), beingTranscribed(), hasLiveLines(), starts});
}

bool MeetingDetailModel::recordingCutOff() const
{
    if (!meeting_)
        return false;
    if (const RecordingRegistry* running = viewModel_ ? viewModel_->recordings() : nullptr)
        return running->isInterrupted(*meeting_) && !beingTranscribed();
    return transcriptSlotNow() == TranscriptSlot::interrupted;
}

bool MeetingDetailModel::speakersBeingAnalysed() const
{
    if (!processedHere())
        return false;
    const std::string& stage = viewModel_->processingStage();
    return stage == "Erkenne Sprecher…" || stage == "Erkenne Sprecher neu…";
}

bool MeetingDetailModel::processedHere() const
{
    return viewModel_ && meeting_ && viewModel_->isProcessing() && viewModel_->processingMeetingID() == meeting_->id;
}

bool MeetingDetailModel::processedElsewhere() const
{
    // A recording stopped in the tray panel is processed by the panel's view model: this screen sees
    // only the stored status, and shows the processing from it.
    return meeting_ && !processedHere() && !captured() && transcriptInProgress(*meeting_);
}

bool MeetingDetailModel::showProcessingBanner() const { return processedHere() || processedElsewhere(); }

QString MeetingDetailModel::processingStage() const
{
    if (!processedHere() && processedElsewhere())
        return processingStageOf(meeting_->status);
    const QString stage = viewModel_ ? q(viewModel_->processingStage()) : QString();
    return stage.isEmpty() ? QStringLiteral("Verarbeitung läuft…") : stage;
}

QString MeetingDetailModel::processingPreview() const
{
    return processedHere() ? readableSummaryPreview(viewModel_->summaryStreamPreview()) : QString();
}

bool MeetingDetailModel::showErrorBanner() const { return meeting_ && meeting_->errorMessage.has_value(); }
QString MeetingDetailModel::errorMessage() const { return meeting_ ? q(meeting_->errorMessage.value_or("")) : QString(); }

bool MeetingDetailModel::errorSaidByWindow() const
{
    if (!viewModel_ || !meeting_ || !meeting_->errorMessage)
        return false;
    return QString::fromStdString(viewModel_->lastError())
        .split(QLatin1Char('\n'))
        .contains(QString::fromStdString(*meeting_->errorMessage));
}

bool MeetingDetailModel::emptyStateOffersRetry() const
{
    return meeting_ && filesAllowRetry() && detail::emptyStateOffersRetry(*meeting_, busy());
}
bool MeetingDetailModel::nothingRecorded() const { return meeting_ && detail::nothingRecorded(*meeting_); }
bool MeetingDetailModel::errorOffersRetry() const
{
    return meeting_ && filesAllowRetry() && detail::errorOffersRetry(*meeting_);
}

bool MeetingDetailModel::filesAllowRetry() const
{
    // A transcript to go on from, or nothing recorded: the files have no say.
    if (!meeting_ || meeting_->transcript || !detail::hasAudio(*meeting_))
        return true;
    // Offered once the files are known, and only while one of them may still be read: a gone file
    // may come back, a damaged one stays damaged.
    return tracks_ && !tracks_->allDamaged();
}

bool MeetingDetailModel::filesKnown() const { return meeting_ && (!detail::hasAudio(*meeting_) || tracks_); }

bool MeetingDetailModel::playerShown() const
{
    // Only once a file is known to play: a bar shown while the files are read would go again for files
    // none of which can be read, and the page below it would jump twice.
    return hasAudio() && tracks_ && tracks_->anyReadable();
}

QString MeetingDetailModel::unreadableAudio() const
{
    // Only a failed meeting without a transcript: nothing else stands where the transcript would.
    if (!meeting_ || meeting_->status != MeetingStatus::failed || meeting_->transcript || !tracks_
        || tracks_->anyReadable())
        return {};
    return q(tracks_->damageText());
}

QString MeetingDetailModel::missingAudio() const
{
    if (!meeting_ || !tracks_ || tracks_->unreadable.empty() || !unreadableAudio().isEmpty())
        return {};
    RecordedTracks unreadable = *tracks_;
    unreadable.understated.clear();
    // Its first sentence: what the processing did with the other track, or where the files stay, is the
    // processing's to say.
    std::string note = unreadable.note().value_or("");
    if (const std::size_t end = note.find(". "); end != std::string::npos)
        note.resize(end + 1);
    if (meeting_->errorMessage && meeting_->errorMessage->find(note) != std::string::npos)
        return {};
    return q(note);
}

QString MeetingDetailModel::unreadableAudioText() const
{
    const QString damage = unreadableAudio();
    if (damage.isEmpty())
        return {};
    if (tracks_->allDamaged())
        return damage + QStringLiteral(", daher gibt es nichts zu transkribieren.");
    using State = AudioCaptureService::RecordedTrack::State;
    const auto gone = std::count_if(tracks_->unreadable.begin(), tracks_->unreadable.end(),
                                    [](const auto& track) { return track.state == State::missing; });
    // The files the system refuses now, by name: "mic.wav und system.wav".
    QStringList refused;
    for (const RecordedTracks::Unreadable& track : tracks_->unreadable)
        if (track.state == State::inaccessible)
            refused << q(track.file.filename().string());
    const QString readAgain = QStringLiteral(", lässt sich das Audio erneut transkribieren.");
    if (!refused.isEmpty())
        return damage + (gone > 0 ? QStringLiteral(". Ist die fehlende Datei wieder da und %1 wieder lesbar")
                         : refused.size() == 1 ? QStringLiteral(". Ist %1 wieder lesbar")
                                               : QStringLiteral(". Sind %1 wieder lesbar"))
                            .arg(refused.join(QStringLiteral(" und ")))
               + readAgain;
    return damage
           + (gone == 1 ? QStringLiteral(". Ist die fehlende Datei wieder da") : QStringLiteral(". Sind die fehlenden Dateien wieder da"))
           + readAgain;
}

QString MeetingDetailModel::whisperModelName() const
{
    if (!services_)
        return QStringLiteral("Base");
    return q(std::string(AppSettings::shortLabel(AppSettings::whisperModel(services_->services().defaults()))));
}

// --- Tabs and rows -----------------------------------------------------------------------------

void MeetingDetailModel::setSelectedTab(int tab)
{
    if (tab < 0 || tab >= int(std::size(allDetailTabs)) || tab == int(selectedTab_))
        return;
    selectedTab_ = DetailTab(tab);
    rebuildRows();
    emit selectedTabChanged();
}

QStringList MeetingDetailModel::tabTitles() const
{
    QStringList list;
    for (DetailTab tab : allDetailTabs)
        list << tabTitle(tab);
    return list;
}

void MeetingDetailModel::rebuildRows()
{
    std::vector<DetailRowsModel::Row> rows;
    const bool panel = meeting_ && meeting_->transcript && !meeting_->transcript->segments.empty();
    if (!panel) {
        rows_->setRows({});
        return;
    }
    const auto& segments = meeting_->transcript->segments;
    const bool playing = player_->isPlaying();
    const double now = player_->currentTime();
    auto segmentRow = [&](const TranscriptSegment& s, bool highlighted, bool menu) {
        const QString label = s.speakerLabel ? q(*s.speakerLabel) : QString();
        DetailRowsModel::Row row;
        row.kind = QStringLiteral("segment");
        row.startTime = s.startTime;
        row.endTime = s.endTime;
        row.playing = isSegmentPlaying(s, playing, now);
        row.data = {{"id", idText(s.id)},
                    {"text", q(s.text)},
                    {"label", label},
                    {"displayName", s.speakerLabel ? q(displayName(*s.speakerLabel)) : QString()},
                    {"color", speakerColor(s.speakerLabel ? label : QStringLiteral("?"))},
                    {"timeText", Format::clockTime(s.startTime)},
                    {"startTime", s.startTime},
                    {"isMic", s.source == AudioSource::microphone},
                    {"isHighlighted", highlighted},
                    {"hasMenu", menu}};
        return row;
    };
    switch (selectedTab_) {
    case DetailTab::summary:
    case DetailTab::transcript:
        rows.reserve(segments.size());
        for (const TranscriptSegment& s : segments)
            rows.push_back(segmentRow(s, isSegmentHighlighted(s, meeting_->highlights), true));
        break;
    case DetailTab::speakers:
        for (const SpeakerGroup& g : speakerGroups(segments)) {
            DetailRowsModel::Row header;
            header.kind = QStringLiteral("group");
            header.data = {{"key", q(g.key)},
                           {"displayName", q(displayName(g.key))},
                           {"color", speakerColor(q(g.key))},
                           {"caption", groupCaption(g)}};
            rows.push_back(std::move(header));
            for (const TranscriptSegment* s : g.segments)
                rows.push_back(segmentRow(*s, false, false));
        }
        break;
    case DetailTab::highlights:
        if (meeting_->highlights.empty())
            rows.push_back({QStringLiteral("highlightsEmpty"), {}});
        for (const HighlightMarker& m : sortedHighlights(meeting_->highlights)) {
            QVariantList context;
            const auto chosen = highlightContext(m, segments);
            for (std::size_t i = 0; i < chosen.size() && i < highlightContextRows; ++i) {
                const TranscriptSegment& s = *chosen[i];
                context << QVariantMap{{"id", idText(s.id)},
                                       {"label", s.speakerLabel ? q(*s.speakerLabel) : QStringLiteral("Speaker")},
                                       {"color", speakerColor(s.speakerLabel ? q(*s.speakerLabel) : QStringLiteral("?"))},
                                       {"text", q(s.text)}};
            }
            QString time = Format::clockTime(m.timestamp);
            if (m.endTimestamp)
                time += QStringLiteral(" → ") + Format::clockTime(*m.endTimestamp);
            rows.push_back({QStringLiteral("highlight"),
                            {{"id", idText(m.id)},
                             {"timestamp", m.timestamp},
                             {"timeText", time},
                             {"badge", highlightBadge(m)},
                             {"symbol", highlightSymbol(m.kind)},
                             {"context", context}}});
        }
        break;
    case DetailTab::agent: rows.push_back({QStringLiteral("agent"), {}}); break;
    case DetailTab::chat: rows.push_back({QStringLiteral("chat"), {}}); break;
    }
    rows_->setRows(std::move(rows));
}

QString MeetingDetailModel::positionText() const { return Format::clockTime(player_->currentTime()); }
QString MeetingDetailModel::playerDurationText() const { return Format::clockTime(recordedLength()); }

double MeetingDetailModel::progress() const
{
    return player_->duration() > 0 ? std::clamp(player_->currentTime() / player_->duration(), 0.0, 1.0) : 0.0;
}

void MeetingDetailModel::playFrom(double seconds) { player_->playFrom(seconds); }
void MeetingDetailModel::togglePlayback() { player_->togglePlayback(); }
void MeetingDetailModel::seek(double x, double width) { player_->playFrom(seekTime(x, width, player_->duration())); }

void MeetingDetailModel::jumpToHighlight(double timestamp)
{
    player_->playFrom(timestamp);
    setSelectedTab(int(DetailTab::transcript));
}

// --- Live transcript ---------------------------------------------------------------------------

QVariantMap MeetingDetailModel::liveNotice() const
{
    detail::LiveModelState state;
    if (services_) {
        AppServices& root = services_->services();
        const LoadStatus& load = root.loadStatus();
        state.loaded = root.transcription().pipeline() != nullptr;
        state.loadingModel = load.loadingModelText();
        state.progress = load.progress();
        state.lastError = load.lastErrorText();
        state.failedModel = load.lastFailedModelText();
        state.chosenModel = q(std::string(toString(AppSettings::whisperModel(root.defaults()))));
    }
    const detail::LiveNotice notice = detail::liveNotice(state);
    return {{QStringLiteral("kind"), notice.kind}, {QStringLiteral("text"), notice.text}};
}

QVariantList MeetingDetailModel::liveSegments() const
{
    QVariantList list;
    if (!viewModel_)
        return list;
    // The lines of the meeting's recording wherever it ran; after the stop they stand in until its
    // transcript is made.
    const StreamingTranscriber* live = liveTranscriberOfMeeting();
    if (!live)
        return list;
    const std::vector<HighlightMarker> none;
    const auto& highlights = meeting_ ? meeting_->highlights : none;
    for (const TranscriptSegment& s : live->partialSegments()) {
        const QString label = s.speakerLabel ? q(*s.speakerLabel) : QStringLiteral("Speaker");
        list << QVariantMap{{"id", idText(s.id)},
                            {"label", label},
                            {"color", speakerColor(label)},
                            {"timeText", Format::clockTime(s.startTime)},
                            {"isMic", s.source == AudioSource::microphone},
                            {"isHighlighted", isSegmentHighlighted(s, highlights)},
                            {"text", q(s.text)}};
    }
    return list;
}

void MeetingDetailModel::refreshLiveLines()
{
    std::vector<LiveLinesModel::Line> lines;
    for (const QVariant& segment : liveSegments()) {
        QVariantMap data = segment.toMap();
        lines.push_back({data.value(QStringLiteral("id")).toString(), std::move(data)});
    }
    liveLines_->setLines(std::move(lines));
}

// --- Agent and chat ----------------------------------------------------------------------------

QVariantList MeetingDetailModel::questions() const
{
    QVariantList list;
    if (!meeting_)
        return list;
    for (const AgentQuestion& question : sortedQuestions(meeting_->agentQuestions)) {
        const bool automatic = question.source == AgentQuestion::Source::auto_;
        list << QVariantMap{{"id", idText(question.id)},
                            {"text", q(question.text)},
                            {"automatic", automatic},
                            {"sourceText", automatic ? QStringLiteral("Automatisch") : QStringLiteral("Du")},
                            {"timeText", Format::shortTime(MeetingVariant::dateTime(question.timestamp))},
                            {"answered", question.answered}};
    }
    return list;
}

bool MeetingDetailModel::agentRunning() const { return captured(); }

bool MeetingDetailModel::submitQuestion(const QString& draft)
{
    const QString text = trimmed(draft);
    if (text.isEmpty() || !viewModel_ || !meeting_)
        return false;
    viewModel_->addUserQuestion(meeting_->id, text.toStdString());
    return true;
}

bool MeetingDetailModel::canAddQuestion(const QString& draft) const { return detail::canAddQuestion(draft); }

void MeetingDetailModel::toggleQuestion(const QString& questionID)
{
    if (viewModel_ && meeting_)
        viewModel_->toggleQuestionAnswered(idText(meeting_->id), questionID);
}

QVariantList MeetingDetailModel::chatMessages() const
{
    QVariantList list;
    if (!meeting_)
        return list;
    for (const ChatMessage& m : meeting_->chatMessages)
        list << QVariantMap{{"id", idText(m.id)}, {"assistant", m.role == ChatMessage::Role::assistant}, {"text", q(m.text)}};
    return list;
}

bool MeetingDetailModel::chatThinking() const { return viewModel_ && viewModel_->chatIsThinking(); }

bool MeetingDetailModel::showStreamingBubble() const
{
    // The view model writes one answer at a time; it belongs to the meeting that asked.
    return chatThinking() && meeting_ && viewModel_->chatMeetingID() == meeting_->id;
}

QString MeetingDetailModel::streamingText() const
{
    const QString text = viewModel_ ? q(viewModel_->chatStreamingResponse()) : QString();
    return text.isEmpty() ? QStringLiteral("Denkt nach…") : text;
}

bool MeetingDetailModel::sendChat(const QString& draft)
{
    const auto question = chatSubmission(draft, chatThinking());
    if (!question || !viewModel_ || !meeting_)
        return false;
    viewModel_->askMeeting(meeting_->id, question->toStdString());
    return true;
}

bool MeetingDetailModel::chatSendEnabled(const QString& draft) const { return detail::chatSendEnabled(draft, chatThinking()); }

// --- Title and speakers ------------------------------------------------------------------------

void MeetingDetailModel::commitTitle(const QString& title)
{
    if (viewModel_ && meeting_)
        viewModel_->renameMeeting(meeting_->id, title.toStdString());
}

QVariantMap MeetingDetailModel::titleCommit(const QString& draft, const QString& title) const
{
    const TitleCommit c = detail::commitTitle(draft, title);
    QVariantMap map{{"revert", c.revert}};
    if (c.commit)
        map[QStringLiteral("commit")] = *c.commit;
    return map;
}

void MeetingDetailModel::setRenameValue(const QString& value)
{
    if (value == renameValue_)
        return;
    renameValue_ = value;
    emit renameChanged();
}

void MeetingDetailModel::beginSpeakerRename(const QString& label)
{
    renameTarget_ = label;
    renameValue_ = q(displayName(label.toStdString()));
    pendingSegment_.reset();
    emit renameChanged();
}

void MeetingDetailModel::beginNewSpeaker(const QString& segmentID)
{
    if (!meeting_ || !meeting_->transcript)
        return;
    for (const TranscriptSegment& s : meeting_->transcript->segments) {
        if (idText(s.id) != segmentID.toUpper())
            continue;
        renameTarget_ = idText(s.id);
        renameValue_ = s.speakerLabel ? q(*s.speakerLabel) : QString();
        pendingSegment_ = idText(s.id);
        emit renameChanged();
        return;
    }
}

void MeetingDetailModel::closeRename()
{
    renameTarget_.reset();
    pendingSegment_.reset();
    emit renameChanged();
}

void MeetingDetailModel::cancelSpeakerRename() { closeRename(); }

void MeetingDetailModel::saveSpeakerRename()
{
    const QString name = trimmed(renameValue_);
    if (!name.isEmpty() && viewModel_ && meeting_) {
        if (pendingSegment_) {
            viewModel_->assignSegmentToSpeaker(idText(meeting_->id), *pendingSegment_, name);
        } else if (renameTarget_ && services_) {
            // The meeting takes the name whatever happens; the name for later meetings waits until the
            // disk takes the directory's file, which the writer tries again until it does: the screen
            // says so once the writer knows, and takes it back when the file has landed.
            SpeakerDirectory& directory = services_->services().speakerDirectory();
            directory.rememberLegacyName(renameTarget_->toStdString(), name.toStdString());
            // Said at the first refusal only: once dismissed, it does not come back with every try.
            auto said = std::make_shared<bool>(false);
            directory.saveLegacyNamesLater([post = ui_.poster(), this, said](std::error_code failure) {
                post([this, failure, said] {
                    const QString notSaved = QStringLiteral(
                        "Die Sprecherliste ist noch nicht gespeichert: Der Name gilt vorerst nur für dieses Meeting. "
                        "Parlora versucht es alle paar Sekunden erneut.");
                    if (failure && !std::exchange(*said, true))
                        setSpeakerNamesError(notSaved);
                    else if (!failure)
                        dismissSpeakerNamesError();
                });
            });
            viewModel_->relabelSpeaker(meeting_->id, renameTarget_->toStdString(), name.toStdString());
        }
    }
    closeRename();
}

QVariantList MeetingDetailModel::otherSpeakers(const QString& label) const
{
    QVariantList list;
    if (!meeting_)
        return list;
    for (const std::string& other : otherSpeakerLabels(*meeting_, label.toStdString()))
        list << QVariantMap{{"label", q(other)}, {"displayName", q(displayName(other))}};
    return list;
}

void MeetingDetailModel::mergeSpeaker(const QString& label, const QString& into)
{
    if (viewModel_ && meeting_)
        viewModel_->relabelSpeaker(meeting_->id, label.toStdString(), into.toStdString());
}

void MeetingDetailModel::setExpectedCount(int count)
{
    if (!viewModel_ || !meeting_)
        return;
    std::optional<std::int64_t> value;
    if (count > 0)
        value = count;
    viewModel_->setExpectedSpeakerCount(meeting_->id, value);
}

void MeetingDetailModel::reanalyse()
{
    if (viewModel_ && meeting_)
        viewModel_->reanalyseSpeakers(meeting_->id);
}

void MeetingDetailModel::assignSegment(const QString& segmentID, const QString& name)
{
    if (viewModel_ && meeting_)
        viewModel_->assignSegmentToSpeaker(idText(meeting_->id), segmentID, name);
}

QStringList MeetingDetailModel::voicePrintNames() const
{
    QStringList names;
    if (services_)
        for (const VoicePrint& p : services_->services().speakerDirectory().prints())
            names << q(p.name);
    return names;
}

// --- Export ------------------------------------------------------------------------------------

QString MeetingDetailModel::suggestedFileName(const QString& format) const
{
    const auto f = enumFromString<ExportService::Format>(format.toStdString());
    return meeting_ && f ? q(ExportService::suggestedFileName(*meeting_, *f)) : QString();
}

namespace {

// The export menu's item titles, which also name a failed export on the screen.
QString exportItemTitle(ExportService::Format format)
{
    switch (format) {
    case ExportService::Format::markdown: return QStringLiteral("Export · Markdown");
    case ExportService::Format::txt: return QStringLiteral("Export · Text");
    case ExportService::Format::pdf: return QStringLiteral("Export · PDF");
    case ExportService::Format::zip: return QStringLiteral("Export · ZIP (alles inkl. Audio)");
    }
    return {};
}

// An export's failure in the log, with the reason the screen shows (a cancelled one is none).
void logExport(const ExportService::Result& result)
{
    if (!result && !result.error.empty())
        platform::Log::parlora("Export failed: " + result.error, platform::LogLevel::error);
}

// The notice after the action items went to a reminder list.
QString remindersNotice(int count)
{
    if (count == 0)
        return QStringLiteral("Keine Action Items zu übernehmen");
    return count == 1 ? QStringLiteral("1 Action Item in die Erinnerungen übernommen")
                      : QStringLiteral("%1 Action Items in die Erinnerungen übernommen").arg(count);
}

} // namespace

QString MeetingDetailModel::remindersMenuTitle()
{
    return QStringLiteral("Action Items → Erinnerungen (iCalendar)");
}

void MeetingDetailModel::setExportError(const QString& error)
{
    // A failure after a saved export: what was saved before is no longer the news.
    const bool noticeGoes = !error.isEmpty() && !exportNotice_.isEmpty();
    if (error == exportError_ && !noticeGoes)
        return;
    exportError_ = error;
    if (noticeGoes)
        exportNotice_.clear();
    emit exportErrorChanged();
}

void MeetingDetailModel::dismissExportError() { setExportError({}); }

void MeetingDetailModel::setSpeakerNamesError(const QString& error)
{
    if (error == speakerNamesError_)
        return;
    speakerNamesError_ = error;
    emit speakerNamesErrorChanged();
}

void MeetingDetailModel::dismissSpeakerNamesError() { setSpeakerNamesError({}); }

void MeetingDetailModel::dismissExportNotice()
{
    if (exportNotice_.isEmpty())
        return;
    exportNotice_.clear();
    emit exportErrorChanged();
}

std::optional<std::filesystem::path> MeetingDetailModel::chosenLocalFile(const QUrl& file, const QUrl& folder)
{
    if (file.isLocalFile())
        return std::filesystem::path(file.toLocalFile().toStdString());
    if (!file.scheme().isEmpty() || file.path().isEmpty())
        return std::nullopt;
    // The dialog hands a typed entry back unresolved.
    QString typed = file.path();
    if (typed == QStringLiteral("~") || typed.startsWith(QStringLiteral("~/")))
        typed = QDir::homePath() + typed.mid(1);
    if (QDir::isAbsolutePath(typed))
        return std::filesystem::path(QDir::cleanPath(typed).toStdString());
    if (!folder.isLocalFile())
        return std::nullopt;
    return std::filesystem::path(QDir::cleanPath(QDir(folder.toLocalFile()).filePath(typed)).toStdString());
}

bool MeetingDetailModel::exportTo(const QString& format, const QUrl& file, const QUrl& folder)
{
    if (!meeting_)
        return false;
    return exportMeetingTo(meetingID_, format, file, folder);
}

bool MeetingDetailModel::exportMeetingTo(const QString& meetingID, const QString& format, const QUrl& file,
                                         const QUrl& folder, ExportEnded ended)
{
    const auto f = enumFromString<ExportService::Format>(format.toStdString());
    // The bundle is no single file and has its own road (exportZip).
    if (!f || *f == ExportService::Format::zip || !services_)
        return false;
    const auto id = Uuid::fromString(meetingID.toStdString());
    const Meeting* meeting = viewModel_ && id ? viewModel_->findMeeting(*id) : nullptr;
    if (!meeting) {
        setExportError(exportItemTitle(*f) + QStringLiteral(": Das Meeting gibt es nicht mehr."));
        return false;
    }
    const std::optional<std::filesystem::path> chosen = chosenLocalFile(file, folder);
    if (!chosen) {
        setExportError(exportItemTitle(*f) + QStringLiteral(": Nur lokale Dateien können gespeichert werden."));
        return false;
    }
    // Rendered here, from the meeting as it is at the click (the PDF needs this thread anyway). A
    // meeting being recorded is exported with its length so far.
    std::string failure;
    std::optional<std::string> document =
        ExportService::renderDocument(viewModel_->recordings()->withLengthSoFar(*meeting), *f, failure);
    if (!document) {
        const ExportService::Result failed{std::nullopt, failure};
        logExport(failed);
        reportExport(*f, failed);
        return false;
    }
    clearExportNews();
    const QString shownAtStart = meetingID_;
    // A quit waits for the save as for a ZIP export.
    services_->services().zipExports().saveDocument(
        std::move(*document), *chosen,
        [call = ui_.caller(), this, format = *f, shownAtStart, ended = std::move(ended)](const ExportService::Result& result) {
            // Logged here, where it ended: the screen may be gone before it hears of it.
            logExport(result);
            call([this, format, shownAtStart, ended, result] {
                ++fileExportsFinished_;
                // As the ZIP's: what was saved is told while the screen shows what it showed at the start;
                // a failure wherever the screen went, as nothing else would tell it.
                if (shownAtStart == meetingID_ || !result.error.empty())
                    reportExport(format, result);
                else
                    emit exportErrorChanged();
                if (ended)
                    ended(bool(result));
            });
        });
    return true;
}

bool MeetingDetailModel::reportExport(ExportService::Format format, const ExportService::Result& result)
{
    if (result) {
        setExportError({});
        exportNotice_ = QStringLiteral("Gespeichert: ") + QString::fromStdString(result.file->string());
        emit exportErrorChanged();
        return true;
    }
    if (!result.error.empty()) // no error text: the choice of a file was cancelled
        setExportError(exportItemTitle(format) + QStringLiteral(": ") + q(result.error));
    return false;
}

void MeetingDetailModel::clearExportNews()
{
    if (exportNotice_.isEmpty() && exportError_.isEmpty())
        return;
    exportNotice_.clear();
    exportError_.clear();
    emit exportErrorChanged();
}

bool MeetingDetailModel::exportZip()
{
    if (!meeting_ || !services_)
        return false;
    const QString startedFor = meetingID_;
    // A meeting being recorded is bundled with its length so far, beside the audio recorded so far.
    const Meeting exported = viewModel_ ? viewModel_->recordings()->withLengthSoFar(*meeting_) : *meeting_;
    const bool started = services_->services().zipExports().start(
        exported, [call = ui_.caller(), this, startedFor](const ExportService::Result& result) {
            call([this, startedFor, result] {
                logExport(result);
                // What was saved is told on its own meeting's screen (the file viewer shows it anyway);
                // a failure is told wherever the screen went, as nothing else would tell it.
                if (startedFor == meetingID_ || !result.error.empty())
                    reportExport(ExportService::Format::zip, result);
            });
        });
    // The running export is the news now: an earlier "Gespeichert" or failure no longer stands beside it.
    if (started)
        clearExportNews();
    return started;
}

bool MeetingDetailModel::zipExportRunning() const
{
    return meeting_ && services_ && services_->services().zipExports().isRunning(meeting_->id);
}

QString MeetingDetailModel::zipExportStatus() const
{
    return zipExportRunning() ? QStringLiteral("ZIP wird erstellt…") : QString();
}

void MeetingDetailModel::openMailDraft()
{
    if (!meeting_)
        return;
    if (!ExportService::openMailDraft(*meeting_)) {
        setExportError(QStringLiteral("E-Mail-Draft an Teilnehmer: Kein E-Mail-Programm konnte den Entwurf öffnen."));
        return;
    }
    setExportError({});
}

void MeetingDetailModel::exportReminders()
{
    if (!meeting_ || !services_)
        return;
    // The meeting as it is at the click; the export goes on when the screen goes away.
    const Meeting meeting = *meeting_;
    const QString shownID = meetingID_;
    const std::filesystem::path folder = services_->services().remindersFolder();
    ui_.run<int>(
        services_->services().workers(),
        [meeting, folder] {
            platform::ReminderStore store(folder);
            try {
                const int count = RemindersSync::exportActionItems(meeting, store);
                platform::Log::parlora("[Parlora] Synced " + std::to_string(count) + " action items to Reminders");
                return count;
            } catch (const std::exception& error) {
                platform::Log::parlora(std::string("[Parlora] Reminders sync failed: ") + error.what());
                throw;
            }
        },
        [this, shownID](Outcome<int> outcome) {
            ++reminderExportsFinished_;
            if (shownID != meetingID_) { // its banner would tell of a meeting no longer shown
                emit exportErrorChanged();
                return;
            }
            exportError_ = outcome.succeeded()
                               ? QString()
                               : remindersMenuTitle() + QStringLiteral(": ") + q(outcome.errorDescription());
            exportNotice_ = outcome.succeeded() ? remindersNotice(*outcome.value) : QString();
            emit exportErrorChanged();
        });
}

} // namespace parlora::ui
