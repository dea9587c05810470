#include "app/services/recording/AudioCaptureService.h"

#include "app/model/MeetingStorage.h"
#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/recording/SystemAudioRecorder.h"
#include "app/services/recording/TrackWriter.h"

#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/WavLayout.h"
#include "platform/log/Log.h"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <tuple>
#include <stdexcept>
#include <typeinfo>

#include <fcntl.h>
#include <unistd.h>

namespace parlora {

namespace {

// The error as a developer reads it in the log: its kind, where there is one, and its message.
std::string fullDescription(const std::exception& error)
{
    if (const auto* e = dynamic_cast<const SystemAudioRecorderError*>(&error))
        return std::string("SystemAudioRecorderError(domain: ") + SystemAudioRecorderError::domain
            + ", code: " + std::to_string(e->code()) + "): " + e->what();
    if (const auto* e = dynamic_cast<const platform::AudioError*>(&error))
        return "AudioError(" + platform::toString(e->kind()) + "): " + e->what();
    return std::string(typeid(error).name()) + ": " + error.what();
}

platform::AudioError folderNotMade(const std::filesystem::path& folder, const std::error_code& cause)
{
    return platform::AudioError(platform::AudioError::Kind::writeFailed,
                                "Cannot create the recording folder " + folder.string() + ": " + cause.message(), folder,
                                cause);
}

// The meeting's audio folder of one start, made once by whichever recorder's thread needs it first.
struct FolderMaking {
    std::once_flag once;
    std::error_code error;
};

// The system's error number when it does not let the start of `file` be opened or read (EACCES, EIO);
// 0 when it does, and what the reader refused is the content.
int refusalToRead(const std::filesystem::path& file)
{
    // Without waiting: a file swapped for a pipe since it was looked at must not hold up the look.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    char start[4096];
    const int refused = ::pread(fd, start, sizeof start, 0) < 0 ? errno : 0;
    ::close(fd);
    return refused;
}

} // namespace

AudioCaptureService::AudioCaptureService(Collaborators collaborators, QObject* parent)
    : QObject(parent)
    , streaming_(std::move(collaborators.streaming))
    , micRecorder_(collaborators.micRecorder ? std::move(collaborators.micRecorder)
                                             : std::make_unique<MicrophoneRecorder>())
    , systemRecorder_(collaborators.systemRecorder ? std::move(collaborators.systemRecorder)
                                                   : std::make_unique<SystemAudioRecorder>())
    , storage_(collaborators.storage)
    , clock_(collaborators.clock ? std::move(collaborators.clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , recordSystemAudio_(std::move(collaborators.recordSystemAudio))
{
    if (!storage_) throw std::invalid_argument("AudioCaptureService: Collaborators.storage is null");
    tickTimer_.setInterval(100);
    connect(&tickTimer_, &QTimer::timeout, this, &AudioCaptureService::refreshElapsed);
}

QString AudioCaptureService::soundServerLostMessage(bool stopped)
{
    // Stopped, the recording takes no more audio: what it has is silence from the loss on.
    if (stopped)
        return QStringLiteral("Die Aufnahme ist beendet. Der Audio-Server war bis dahin nicht wieder erreichbar: Ab "
                              "der Unterbrechung enthält sie Stille.");
    return QStringLiteral("Verbindung zum Audio-Server unterbrochen. Die Aufnahme läuft mit Stille weiter, "
                          "bis er wieder erreichbar ist.");
}

QString AudioCaptureService::storageFullMessage()
{
    return QStringLiteral("Speicher voll: Die Aufnahme wurde beendet. Alles bis dahin Aufgenommene ist gesichert.");
}

QString AudioCaptureService::writeFailedMessage(const std::error_code& cause)
{
    if (cause == std::errc::no_space_on_device || cause == std::error_condition(EDQUOT, std::generic_category()))
        return storageFullMessage();
    if (cause == std::errc::file_too_large)
        return QStringLiteral("Die Audiodatei ist so groß, wie der Datenträger es zulässt: Die Aufnahme wurde beendet. "
                              "Alles bis dahin Aufgenommene ist gesichert.");
    if (cause == std::errc::read_only_file_system)
        return QStringLiteral("Der Datenträger ist schreibgeschützt: Die Aufnahme wurde beendet. Was bis dahin "
                              "geschrieben wurde, bleibt erhalten.");
    if (cause == std::errc::io_error)
        return QStringLiteral("Der Datenträger meldet einen Schreibfehler: Die Aufnahme wurde beendet. Prüfe den "
                              "Datenträger.");
    return QStringLiteral("Die Audiodatei lässt sich nicht weiter schreiben: Die Aufnahme wurde beendet. Was bis "
                          "dahin geschrieben wurde, bleibt erhalten.");
}

QString AudioCaptureService::diskHoldMessage(const TrackRecorder::DiskHold& hold, bool stopped)
{
    // German numbers: "10,4 Sekunden".
    const QString lost = QString::number(hold.lostSeconds, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','))
                         + QStringLiteral(" Sekunden");
    // Stopped, the recording takes no more audio: what it holds waits until the disk writes it.
    if (stopped && hold.holding && hold.lostSeconds <= 0)
        return QStringLiteral("Die Aufnahme ist beendet. Ihr letzter Teil wartet im Arbeitsspeicher, bis der "
                              "Datenträger ihn schreibt.");
    if (stopped && hold.holding)
        return QStringLiteral("Die Aufnahme ist beendet. Der Datenträger hat sie zu lange aufgehalten: %1 fehlen, an "
                              "ihrer Stelle steht Stille. Ihr letzter Teil wartet im Arbeitsspeicher, bis er ihn "
                              "schreibt.").arg(lost);
    if (hold.holding && hold.lostSeconds <= 0)
        return QStringLiteral("Der Datenträger hält die Aufnahme auf. Sie läuft weiter und wartet im Arbeitsspeicher, "
                              "bis er wieder schreibt.");
    if (hold.holding)
        return QStringLiteral("Der Datenträger hält die Aufnahme zu lange auf: Bisher fehlen %1, an ihrer Stelle "
                              "steht Stille. Die Aufnahme läuft weiter.").arg(lost);
    if (hold.lostSeconds > 0)
        return QStringLiteral("Der Datenträger hat die Aufnahme aufgehalten: %1 fehlen, an ihrer Stelle steht Stille.")
            .arg(lost);
    return {};
}

QString AudioCaptureService::startFailureMessage(const std::exception& error)
{
    const auto* audio = dynamic_cast<const platform::AudioError*>(&error);
    if (!audio || audio->kind() != platform::AudioError::Kind::writeFailed)
        return QStringLiteral("Aufnahme: ") + QString::fromStdString(error.what());
    const std::error_code& cause = audio->cause();
    if (cause == std::errc::no_space_on_device || cause == std::error_condition(EDQUOT, std::generic_category()))
        return QStringLiteral("Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem Datenträger "
                              "und starte sie dann erneut.");
    if (cause == std::errc::read_only_file_system)
        return QStringLiteral("Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist "
                              "schreibgeschützt. Hebe den Schreibschutz auf und starte sie dann erneut.");
    // A folder marked immutable refuses root as well, with "not permitted".
    if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted)
        return QStringLiteral("Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht "
                              "schreiben. Prüfe seine Rechte und starte sie dann erneut.");
    return QStringLiteral("Die Aufnahme konnte nicht starten: Ihre Audiodatei lässt sich nicht schreiben.");
}

namespace {

// What a failed sync puts at risk, said of `recording` ("Die Aufnahme", "Die vorige Aufnahme", …).
QString syncFailedMessageOf(const QString& recording, const std::error_code& cause)
{
    const bool full = cause == std::errc::no_space_on_device || cause == std::error_condition(EDQUOT, std::generic_category());
    const QString text = full ? QStringLiteral("Speicher voll: %1 lässt sich nicht vollständig auf dem Datenträger sichern. "
                                               "Schaffe Platz, sonst kann bei einem Stromausfall ein Teil davon verloren gehen.")
                              : QStringLiteral("%1 lässt sich nicht vollständig auf dem Datenträger sichern: Bei einem "
                                               "Stromausfall kann ein Teil davon verloren gehen. Prüfe den Datenträger.");
    return text.arg(recording);
}

} // namespace

QString AudioCaptureService::syncFailedMessage(const std::error_code& cause)
{
    return syncFailedMessageOf(QStringLiteral("Die Aufnahme"), cause);
}

QString AudioCaptureService::earlierSyncFailedMessage(const std::error_code& cause, bool previous)
{
    return syncFailedMessageOf(previous ? QStringLiteral("Die vorige Aufnahme") : QStringLiteral("Eine frühere Aufnahme"),
                               cause);
}

AudioCaptureService::~AudioCaptureService()
{
    for (std::thread& discard : discards_) discard.join();
    // The recorders call back into this object until they are stopped; a stop under way ends them.
    for (Ending& ending : endings_)
        if (ending.recorders.joinable()) ending.recorders.join();
    micRecorder_->stop();
    systemRecorder_->stop();
    // What the stops under way left at their cuts is completed; their held syncers do the last round.
    endings_.clear();
    // What the syncers still hand over has no one to go to; their last rounds are waited for, so a
    // program that quits leaves its recordings on the disk.
    ui_.invalidate();
    syncer_.reset();
    finishing_.clear();
}

bool AudioCaptureService::recordersBusy() const
{
    return std::any_of(endings_.begin(), endings_.end(), [](const Ending& ending) { return ending.holdsRecorders(); });
}

AudioCaptureService::Ending* AudioCaptureService::latestEnding()
{
    for (Ending& ending : endings_)
        if (ending.latest) return &ending;
    return nullptr;
}

void AudioCaptureService::startCapture(const Uuid& meetingID, std::optional<std::chrono::steady_clock::time_point> pressedAt)
{
    if (recordersBusy()) return;
    Ending* const stopping = latestEnding();
    if (!stopping && state_.kind != StateKind::idle && state_.kind != StateKind::stopped) return;
    const auto folder = storage_->audioDirectoryPath(meetingID);
    const auto micURL = folder / "mic.wav";
    // The number this start gets once it goes ahead.
    const std::uint64_t recording = recording_ + 1;
    // Without its folder the file could only fail with "no such file": the folder's own reason (a
    // read-only disk, a folder without write access, a full disk) is what the person can act on.
    const TrackRecorder::FilePreparation prepare = [storage = storage_, meetingID,
                                                    making = std::make_shared<FolderMaking>()] {
        std::call_once(making->once, [&] { storage->audioDirectory(meetingID, making->error); });
        if (making->error) throw folderNotMade(storage->audioDirectoryPath(meetingID), making->error);
    };
    bool filesLater = true;
    for (const auto& [recorder, source] : {std::pair{micRecorder_.get(), AudioSource::microphone},
                                           std::pair{systemRecorder_.get(), AudioSource::system}}) {
        recorder->setInterruptionHandler(interruptionHandler(source, recording));
        recorder->setWriteFailureHandler(writeFailureHandler(source, recording));
        recorder->setDiskHoldHandler(diskHoldHandler(source, recording));
        filesLater = recorder->setFileCreation(prepare, fileFailureHandler(source, recording)) && filesLater;
        recorder->setStartPress(pressedAt);
    }
    // Recorders that make their files in their start need the folder first.
    if (!filesLater) prepare();

    Handover earlier;
    {
        // A failure reported for the previous recording must not end this one, nor be said of it.
        std::lock_guard lock(handoverMutex_);
        handover_.writeFailure.reset();
        handover_.micHold.reset();
        handover_.systemHold.reset();
        if (handover_.syncFailure && !handover_.earlierSyncFailure && meetingID_)
            handover_.earlierSyncFailure = EarlierSyncFailure{recording_, *meetingID_, *handover_.syncFailure};
        handover_.syncFailure.reset();
        // From here on nothing the recorders and syncers of the recordings before hand over reaches
        // this one: in the same step, what they handed over so far is taken for the last one.
        ++recording_;
        if (stopping) {
            std::swap(earlier, handover_);
            // Said after the start, of the recording it belongs to.
            handover_.earlierSyncFailure = std::exchange(earlier.earlierSyncFailure, std::nullopt);
            handover_.posted = std::exchange(earlier.posted, false);
        }
    }
    if (stopping) {
        // The last stop's files are still completed: it goes on in the background, and its live
        // transcript ends with what its recorders handed over so far (the files hold the rest, which
        // the processing takes from them).
        stopping->latest = false;
        apply(std::move(earlier));
        feedLive(true);
        if (streaming_) streaming_->stopStreaming();
        platform::Log::parlora("Start while the files of the last stop are completed: recording at once",
                               platform::LogLevel::notice);
    }
    micInterrupted_ = systemInterrupted_ = false;
    writeFailureSignalled_ = false;
    writeFailureMessage_.clear();
    micHold_ = systemHold_ = {};
    syncFailure_.reset();
    earlierSyncFailure_.reset();
    meetingID_ = meetingID;
    setErrorMessage({});
    micFramesSoFar_ = 0;
    systemFramesSoFar_ = 0;
    // The meters show this recording from its first frames on, not the last one's last.
    setLevel(micLevel_, 0.0f, &AudioCaptureService::micLevelChanged);
    setLevel(systemLevel_, 0.0f, &AudioCaptureService::systemLevelChanged);
    dropLive(); // a recording before has handed its samples over at its stop
    if (streaming_) streaming_->startStreaming();

    try {
        micRecorder_->start(micURL, levelHandler(AudioSource::microphone, recording_),
                            samplesHandler(AudioSource::microphone, recording_));
    } catch (...) {
        // Nothing will feed the live transcriber: it is not left running for a recording that never began.
        if (streaming_) streaming_->stopStreaming();
        // The last stop completes the state as it would have without this start.
        if (stopping) stopping->latest = true;
        // Recorders that make their files later made none: the stream failed first.
        if (!filesLater) removeUnrecorded(folder);
        throw;
    }
    micURL_ = micURL;
    systemURL_ = folder / "system.wav";
    if (recordSystemAudio_ && !recordSystemAudio_()) {
        // The user chose not to record the other side of a call: the output is never opened.
        systemURL_.reset();
    } else {
        try {
            systemRecorder_->start(*systemURL_, levelHandler(AudioSource::system, recording_),
                                   samplesHandler(AudioSource::system, recording_));
        } catch (const std::exception& error) {
            platform::Log::parlora(std::string("System audio capture failed: ") + error.what() + " — full error: "
                                       + fullDescription(error),
                                   platform::LogLevel::error);
            systemURL_.reset();
        }
    }

    // The folders above the meeting's may have been made for it just now: their entries are synced too.
    std::vector<std::filesystem::path> tracks{micURL};
    if (systemURL_) tracks.push_back(*systemURL_);
    syncer_ = std::make_unique<TrackSyncer>(std::move(tracks),
                                            std::vector{folder, folder.parent_path(), folder.parent_path().parent_path()},
                                            syncHandlers(meetingID, recording_));
    // A start during a stop finds the stopped recording's state still running.
    stateBeforeStart_ = stopping ? State{StateKind::stopped, stopping->micURL, stopping->systemURL} : state_;
    endingBeforeStart_ = stopping ? stopping->number : 0;
    startedBeforeStart_ = startedBefore_;
    startedBefore_ = std::exchange(latestStarted_, recording_);

    // The time counts from the press, as the tracks do, so a highlight set at a moment of the time
    // lies at that moment of the tracks; a press of another clock counts as now.
    startTime_ = TrackRecorder::countedFrom(pressedAt, clock_());
    pausedAccum_ = {};
    pauseStarted_.reset();
    // The stopped recording's length stays until the first tick otherwise, and a start that keeps
    // the UI thread busy (its panels open) shows it for that long beside the new recording.
    setElapsed(0);
    setState({StateKind::recording, {}, {}});
    tickTimer_.start();
}

void AudioCaptureService::fileNotMade(const Handover::FileFailure& failure)
{
    QString message;
    try {
        std::rethrow_exception(failure.error);
    } catch (const std::exception& error) {
        message = startFailureMessage(error);
        platform::Log::parlora(std::string(failure.source == AudioSource::microphone ? "mic.wav" : "system.wav")
                                   + " could not be recorded: " + fullDescription(error),
                               platform::LogLevel::error);
    }
    const bool running = failure.recording == recording_ && !latestEnding()
                         && (state_.kind == StateKind::recording || state_.kind == StateKind::paused);
    if (!running) {
        // Stopped before the disk said so: the stop completes what there is, and the screen says why
        // it holds nothing.
        if (failure.recording == recording_ && failure.source == AudioSource::microphone) setErrorMessage(message);
        return;
    }
    if (failure.source == AudioSource::microphone) {
        giveUpStart(failure.error);
        return;
    }
    // As a system-audio stream that would not open: the recording goes on with the microphone alone.
    systemURL_.reset();
    if (std::unique_ptr<TrackRecorder::Remainder> rest = systemRecorder_->cut()) rest->complete(); // no file: no disk
    else systemRecorder_->stop();
}

void AudioCaptureService::giveUpStart(const std::exception_ptr& error)
{
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        message = startFailureMessage(failure);
    }
    platform::Log::parlora("The recording of meeting " + meetingID_->uuidString()
                               + " is given up: its files could not be made",
                           platform::LogLevel::error);
    tickTimer_.stop();
    // Nothing of it is kept: no sync begins any more, the streams end, and what the start made goes.
    if (syncer_) syncer_->stopSyncing();
    {
        // What it heard is no one's: neither the live transcript nor the meters take it, neither what
        // waits to be handed over nor what its recorders' last frames bring once they complete.
        std::lock_guard lock(handoverMutex_);
        givenUp_ = recording_;
        handover_.micSamples.clear();
        handover_.systemSamples.clear();
        handover_.micLevel.reset();
        handover_.systemLevel.reset();
    }
    std::unique_ptr<TrackRecorder::Remainder> micRest = micRecorder_->cut();
    std::unique_ptr<TrackRecorder::Remainder> systemRest = systemRecorder_->cut();
    if (!micRest) micRecorder_->stop();
    if (!systemRest) systemRecorder_->stop();
    discards_.emplace_back([micRest = std::move(micRest), systemRest = std::move(systemRest),
                            syncer = std::move(syncer_), folder = storage_->audioDirectoryPath(*meetingID_)]() mutable {
        if (micRest) micRest->complete();
        if (systemRest) systemRest->complete();
        syncer.reset();
        removeUnrecorded(folder);
    });
    dropLive();
    if (streaming_) streaming_->stopStreaming();
    startTime_.reset();
    micURL_.reset();
    systemURL_.reset();
    latestStarted_ = std::exchange(startedBefore_, startedBeforeStart_);
    setElapsed(0);
    setState(stateBeforeStart_);
    // A stop it began during, still under way, completes the state as it would have without this start.
    for (Ending& ending : endings_)
        if (ending.number == endingBeforeStart_) ending.latest = true;
    emit startFailed(message);
}

void AudioCaptureService::removeUnrecorded(const std::filesystem::path& folder)
{
    // A file the failed start created holds at most a header (or nothing, where a full disk refused
    // even that); one that holds audio was never this start's and stays.
    for (const char* name : {"mic.wav", "system.wav"}) {
        const auto file = folder / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(file, error) && !recordedSeconds(file)) std::filesystem::remove(file, error);
    }
    // Only an empty folder goes: anything else in it was put there by someone else.
    std::error_code error;
    std::filesystem::remove(folder, error);
}

void AudioCaptureService::pauseCapture()
{
    if (latestEnding() || state_.kind != StateKind::recording) return;
    micRecorder_->setPaused(true);
    systemRecorder_->setPaused(true);
    pauseStarted_ = clock_();
    setState({StateKind::paused, {}, {}});
    refreshElapsed();
}

void AudioCaptureService::resumeCapture()
{
    if (latestEnding() || state_.kind != StateKind::paused || !pauseStarted_) return;
    pausedAccum_ += clock_() - *pauseStarted_;
    pauseStarted_.reset();
    micRecorder_->setPaused(false);
    systemRecorder_->setPaused(false);
    setState({StateKind::recording, {}, {}});
}

void AudioCaptureService::stopCapture()
{
    stopCapture(std::chrono::milliseconds::max(), nullptr);
}

void AudioCaptureService::stopCapture(std::chrono::milliseconds patience, std::function<void(double)> ended)
{
    if (latestEnding() || (state_.kind != StateKind::recording && state_.kind != StateKind::paused)) return;
    tickTimer_.stop();
    // The recording's length on the clock ends at the stop, however long the recorders take to end.
    refreshElapsed();
    // No other sync begins before the recorders have ended: each would hold their last writes on a
    // file system that holds a file while it syncs it.
    if (syncer_) syncer_->holdOff();
    Ending& ending = endings_.emplace_back();
    ending.number = ++endingsCounted_;
    ending.meetingID = *meetingID_;
    ending.micURL = micURL_;
    ending.systemURL = systemURL_;
    ending.clockSeconds = elapsed_;
    ending.syncer = std::move(syncer_);
    ending.ended = std::move(ended);
    // Both streams stop taking frames now, one right after the other: whatever the disk holds up
    // while the files are completed, nothing heard after the stop reaches either track.
    ending.micRest = micRecorder_->cut();
    ending.systemRest = systemRecorder_->cut();
    // A disk that holds the tracks, or a sound server that is gone, holds or silences a recording
    // that no longer goes on.
    if (micHold_.holding || systemHold_.holding || micInterrupted_ || systemInterrupted_)
        setErrorMessage(troubleMessage());
    if (patience == std::chrono::milliseconds::max()) {
        endRecorders(ending);
        ending.recorded = recordedLength(ending);
        ending.lost = lostLength(ending);
        completeStop(ending.number);
        return;
    }
    // The recorders (or what they left at the cut) are left alone by this object until that thread
    // has ended; the files are read there too, as a disk that held the last writes may hold a look
    // as well.
    ending.recorders = std::thread([this, &ending, number = ending.number] {
        endRecorders(ending);
        const double recorded = recordedLength(ending);
        const LostSeconds lost = lostLength(ending);
        {
            std::lock_guard lock(ending.mutex);
            ending.recorded = recorded;
            ending.lost = lost;
            ending.recordersEnded = true;
        }
        ending.done.notify_all();
        ui_.post([this, number] { completeStop(number); });
    });
    if (ending.waitUntil(std::chrono::steady_clock::now() + patience)) completeStop(ending.number);
}

void AudioCaptureService::endRecorders(Ending& ending)
{
    if (ending.micRest) ending.micRest->complete();
    else micRecorder_->stop();
    if (ending.systemRest) ending.systemRest->complete();
    else systemRecorder_->stop();
}

double AudioCaptureService::recordedLength(const Ending& ending)
{
    double recorded = 0;
    for (const auto& file : {ending.micURL, ending.systemURL})
        if (file) recorded = std::max(recorded, recordedSeconds(*file).value_or(0));
    return recorded;
}

AudioCaptureService::LostSeconds AudioCaptureService::lostLength(const Ending& ending)
{
    return {ending.micRest ? ending.micRest->lostSeconds() : 0, ending.systemRest ? ending.systemRest->lostSeconds() : 0};
}

std::optional<AudioCaptureService::LostSeconds> AudioCaptureService::takeLostSeconds(const Uuid& meetingID)
{
    const auto found = std::find_if(lost_.begin(), lost_.end(), [&](const auto& lost) { return lost.first == meetingID; });
    if (found == lost_.end()) return std::nullopt;
    const LostSeconds lost = found->second;
    lost_.erase(found);
    return lost;
}

bool AudioCaptureService::Ending::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex);
    return done.wait_until(lock, deadline, [this] { return recordersEnded; });
}

void AudioCaptureService::completeStop(std::uint64_t number)
{
    const auto found = std::find_if(endings_.begin(), endings_.end(), [&](const Ending& e) { return e.number == number; });
    if (found == endings_.end()) return;
    if (found->recorders.joinable()) found->recorders.join();
    std::function<void(double)> ended = std::move(found->ended);
    const double recorded = found->recorded;
    const double length = recorded > 0 ? recorded : found->clockSeconds;
    if (found->lost.mic > 0 || found->lost.system > 0) {
        std::erase_if(lost_, [&](const auto& lost) { return lost.first == found->meetingID; });
        lost_.emplace_back(found->meetingID, found->lost);
    }
    const bool latest = found->latest;
    const Uuid meetingID = found->meetingID;
    const State stopped{StateKind::stopped, found->micURL, found->systemURL};
    std::unique_ptr<TrackSyncer> syncer = std::move(found->syncer);
    endings_.erase(found);
    // The files are complete: their last sync, and their folder's, run on the syncer's thread.
    if (syncer) {
        syncer->finish();
        finishing_.emplace_back(meetingID, std::move(syncer));
    }
    if (latest) {
        // Both recorders have handed over their last buffers; the live transcriber gets them before it ends.
        takeHandover();
        feedLive(true);
        if (streaming_) streaming_->stopStreaming();
        // The clock ran from before the first buffer until the stop: up to two seconds more than the
        // files hold, which is what plays. The length of the recording is the longer track's.
        if (recorded > 0) setElapsed(recorded);
        setState(stopped);
    }
    if (ended) ended(length);
}

std::optional<double> AudioCaptureService::recordedSeconds(const std::filesystem::path& file)
{
    const RecordedTrack track = inspectRecording(file);
    if (track.state == RecordedTrack::State::unreadable || track.state == RecordedTrack::State::empty
        || track.state == RecordedTrack::State::inaccessible)
        platform::Log::parlora("recording " + file.string() + " cannot be read: " + track.detail,
                               platform::LogLevel::warning);
    return track.state == RecordedTrack::State::audio ? std::optional(track.seconds) : std::nullopt;
}

AudioCaptureService::RecordedTrack AudioCaptureService::inspectRecording(const std::filesystem::path& file)
{
    using State = RecordedTrack::State;
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    // A look the system refuses is no file gone.
    if (error && status.type() != std::filesystem::file_type::not_found)
        return {State::inaccessible, 0, error.message(), error.value()};
    if (!std::filesystem::exists(status)) return {State::missing, 0, "no file at the path"};
    if (std::filesystem::is_directory(status)) return {State::inaccessible, 0, "a folder in its place", EISDIR};
    if (!std::filesystem::is_regular_file(status)) return {State::unreadable, 0, "not a regular file"};
    if (std::filesystem::file_size(file, error) == 0 && !error) return {State::empty, 0, "the file has no bytes"};
    try {
        const platform::AVAudioFile audio(file);
        const double rate = audio.fileFormat().sampleRate();
        if (!(rate > 0)) return {State::unreadable, 0, "the header states no sample rate"};
        if (audio.length() <= 0) return {State::noAudio, 0, {}};
        const double seconds = double(audio.length()) / rate;
        if (!std::isfinite(seconds)) return {State::unreadable, 0, "the header states an impossible length"};
        const std::optional<platform::WavLayout> layout = platform::WavLayout::of(file);
        return {State::audio, seconds, {}, 0, layout && layout->understates()};
    } catch (const std::exception& failure) {
        // The reader only says that it could not open the file: whether the system refused it or its
        // content is broken is asked of the system.
        if (const int refused = refusalToRead(file)) return {State::inaccessible, 0, failure.what(), refused};
        return {State::unreadable, 0, failure.what()};
    }
}

double AudioCaptureService::recordedSoFar() const
{
    return double(std::max(micFramesSoFar_.load(), systemFramesSoFar_.load())) / TrackWriter::kSampleRate;
}

void AudioCaptureService::refreshElapsed()
{
    if (!startTime_) return;
    // A running pause counts as ended at its start: the elapsed time stands still while paused.
    const auto now = pauseStarted_ ? *pauseStarted_ : clock_();
    setElapsed(std::chrono::duration<double>(now - *startTime_ - pausedAccum_).count());
}

TrackRecorder::LevelHandler AudioCaptureService::levelHandler(AudioSource source, std::uint64_t recording)
{
    return [this, source, recording](float level) {
        post(recording, [&](Handover& h) {
            if (recording != givenUp_) (source == AudioSource::microphone ? h.micLevel : h.systemLevel) = level;
        });
    };
}

TrackRecorder::SamplesHandler AudioCaptureService::samplesHandler(AudioSource source, std::uint64_t recording)
{
    return [this, source, recording](std::span<const float> samples) {
        post(recording, [&](Handover& h) {
            if (recording == givenUp_) return;
            (source == AudioSource::microphone ? micFramesSoFar_ : systemFramesSoFar_) += samples.size();
            (source == AudioSource::microphone ? h.micSamples : h.systemSamples).emplace_back(samples.begin(), samples.end());
        });
    };
}

TrackRecorder::InterruptionHandler AudioCaptureService::interruptionHandler(AudioSource source, std::uint64_t recording)
{
    return [this, source, recording](const std::optional<std::string>& reason) {
        post(recording, [&](Handover& h) { h.interruptions.emplace_back(source, reason); });
    };
}

TrackRecorder::WriteFailureHandler AudioCaptureService::writeFailureHandler(AudioSource source, std::uint64_t recording)
{
    // A file of a recording stopped before the running one refusing its last frames is the
    // recorder's log line; it must not end the running one.
    return [this, source, recording](const std::string& reason, std::error_code cause) {
        const std::string described = std::string(source == AudioSource::microphone ? "mic.wav" : "system.wav") + ": " + reason;
        post(recording, [&](Handover& h) {
            if (h.writeFailure) return;
            h.writeFailure = described;
            h.writeFailureCause = cause;
        });
    };
}

TrackRecorder::FileFailureHandler AudioCaptureService::fileFailureHandler(AudioSource source, std::uint64_t recording)
{
    return [this, source, recording](const std::exception_ptr& error) {
        post([&](Handover& h) { h.fileFailures.push_back({source, recording, error}); });
    };
}

TrackRecorder::DiskHoldHandler AudioCaptureService::diskHoldHandler(AudioSource source, std::uint64_t recording)
{
    return [this, source, recording](const TrackRecorder::DiskHold& hold) {
        post(recording, [&](Handover& h) { (source == AudioSource::microphone ? h.micHold : h.systemHold) = hold; });
    };
}

TrackSyncer::Handlers AudioCaptureService::syncHandlers(const Uuid& meetingID, std::uint64_t recording)
{
    TrackSyncer::Handlers handlers;
    handlers.synced = [this] { ui_.post([this] { emit tracksSynced(); }); };
    // A stopped recording's last round may still fail once the next recording runs: its failure is
    // said of it, and the running one's screen does not claim to be at risk.
    handlers.failed = [this, meetingID, recording](const std::filesystem::path&, std::error_code cause) {
        post([&](Handover& h) {
            if (recording == recording_) {
                if (!h.syncFailure) h.syncFailure = cause;
            } else if (!h.earlierSyncFailure) {
                h.earlierSyncFailure = EarlierSyncFailure{recording, meetingID, cause};
            }
        });
    };
    // Runs last on the syncer's thread: the syncer is done with, and joined at once, on the main
    // thread; unless finishSyncs() has said it already.
    handlers.finished = [this, meetingID] {
        ui_.post([this, meetingID] {
            const auto found = std::find_if(finishing_.begin(), finishing_.end(),
                                            [&](const auto& finishing) { return finishing.first == meetingID; });
            if (found == finishing_.end()) return;
            finishing_.erase(found);
            emit recordingSynced(meetingID);
        });
    };
    return handlers;
}

bool AudioCaptureService::isSyncing(const Uuid& meetingID) const
{
    return std::any_of(finishing_.begin(), finishing_.end(),
                       [&](const auto& finishing) { return finishing.first == meetingID; });
}

void AudioCaptureService::syncOnlyQuickUntil(std::chrono::steady_clock::time_point deadline)
{
    // A sync of seconds begun now would hold the end of the process, and the kernel puts the tracks on
    // the disk soon after all the same.
    if (syncer_) syncer_->syncOnlyQuickUntil(deadline);
    for (Ending& ending : endings_)
        if (ending.syncer) ending.syncer->syncOnlyQuickUntil(deadline);
    for (auto& [meetingID, syncer] : finishing_) syncer->syncOnlyQuickUntil(deadline);
}

bool AudioCaptureService::finishSyncs(std::chrono::steady_clock::time_point deadline, const TailLock& tailLock)
{
    syncOnlyQuickUntil(deadline);
    // The last sync of a recording begins once its recorders have ended.
    std::vector<std::uint64_t> ended;
    for (Ending& ending : endings_)
        if (ending.waitUntil(deadline)) ended.push_back(ending.number);
    for (const std::uint64_t number : ended) completeStop(number);
    // What the disk still holds up in memory would end with the process: the disk helper, which
    // outlives it, writes it into the track once the disk lets it. Said, track by track.
    unfinished_.clear();
    for (const Ending& ending : endings_) {
        for (const auto& [rest, file, source] :
             {std::tuple{ending.micRest.get(), ending.micURL, AudioSource::microphone},
              std::tuple{ending.systemRest.get(), ending.systemURL, AudioSource::system}}) {
            const double waiting = rest ? rest->waitingSeconds() : 0;
            if (waiting <= 0 || !file) continue;
            const double handed = rest->handOverWaiting(tailLock ? tailLock(ending.meetingID, source) : std::filesystem::path());
            // Also what the helper was given may never reach the file (the helper killed, the disk
            // refusing it, a power cut). Counted after the hand-over, which ends what the stream may add.
            unfinished_.push_back({ending.meetingID, source, rest->recordedSeconds()});
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", handed > 0 ? handed : waiting);
            if (handed > 0)
                platform::Log::parlora(std::string("Quit: ") + seconds + " s of " + file->filename().string()
                                           + " of meeting " + ending.meetingID.uuidString()
                                           + " wait in memory for the disk: handed to the disk helper, which writes "
                                             "them and the file's header once the disk takes them",
                                       platform::LogLevel::warning);
            else
                platform::Log::parlora(std::string("Quit: ") + seconds + " s of " + file->filename().string()
                                           + " of meeting " + ending.meetingID.uuidString()
                                           + " still wait in memory for the disk and are lost with the process; the "
                                             "file keeps what it holds",
                                       platform::LogLevel::error);
        }
    }
    std::vector<Uuid> synced;
    for (auto it = finishing_.begin(); it != finishing_.end();) {
        if (!it->second->waitUntilDone(deadline)) {
            ++it;
            continue;
        }
        synced.push_back(it->first);
        it = finishing_.erase(it);
    }
    for (const Uuid& meetingID : synced) emit recordingSynced(meetingID);
    // Past the deadline no track sync begins any more.
    if (syncer_) syncer_->stopSyncing();
    for (Ending& ending : endings_)
        if (ending.syncer) ending.syncer->stopSyncing();
    for (auto& [meetingID, syncer] : finishing_) syncer->stopSyncing();
    return finishing_.empty() && endings_.empty();
}

void AudioCaptureService::post(const std::function<void(Handover&)>& change)
{
    std::lock_guard lock(handoverMutex_);
    change(handover_);
    if (handover_.posted) return;
    handover_.posted = true;
    // One queued call picks up everything handed over meanwhile; it is dropped with this object.
    ui_.post([this] { takeHandover(); });
}

void AudioCaptureService::post(std::uint64_t recording, const std::function<void(Handover&)>& change)
{
    post([&](Handover& h) {
        if (recording == recording_) change(h);
    });
}

void AudioCaptureService::takeHandover()
{
    Handover taken;
    {
        std::lock_guard lock(handoverMutex_);
        std::swap(taken, handover_);
    }
    apply(std::move(taken));
}

void AudioCaptureService::feedLive(bool all)
{
    bool left = false;
    for (auto [waiting, source] : {std::pair{&liveMic_, AudioSource::microphone}, std::pair{&liveSystem_, AudioSource::system}}) {
        std::size_t fed = 0;
        while (!waiting->empty() && (all || fed < liveSliceSamples)) {
            if (streaming_) streaming_->appendSamples(waiting->front(), source);
            fed += waiting->front().size();
            waiting->pop_front();
        }
        left = left || !waiting->empty();
    }
    if (!left || liveFeedPosted_) return;
    // The rest at the next turn of the event loop: the window answers in between.
    liveFeedPosted_ = true;
    ui_.post([this] {
        liveFeedPosted_ = false;
        feedLive(false);
    });
}

void AudioCaptureService::dropLive()
{
    liveMic_.clear();
    liveSystem_.clear();
}

void AudioCaptureService::apply(Handover taken)
{
    if (taken.micLevel) setLevel(micLevel_, *taken.micLevel, &AudioCaptureService::micLevelChanged);
    if (taken.systemLevel) setLevel(systemLevel_, *taken.systemLevel, &AudioCaptureService::systemLevelChanged);
    for (const auto& [source, reason] : taken.interruptions) {
        const bool lost = reason.has_value();
        if (source == AudioSource::microphone) {
            micInterrupted_ = lost;
            if (lost) setLevel(micLevel_, 0.0f, &AudioCaptureService::micLevelChanged);
        } else {
            systemInterrupted_ = lost;
            if (lost) setLevel(systemLevel_, 0.0f, &AudioCaptureService::systemLevelChanged);
        }
    }
    const bool refused = taken.writeFailure && !writeFailureSignalled_;
    if (taken.micHold) micHold_ = *taken.micHold;
    if (taken.systemHold) systemHold_ = *taken.systemHold;
    if (refused) {
        writeFailureSignalled_ = true;
        platform::Log::parlora("Recording cannot be written any more (" + *taken.writeFailure
                                   + ") — stopping it, what was written stays",
                               platform::LogLevel::error);
        writeFailureMessage_ = writeFailedMessage(taken.writeFailureCause);
        setErrorMessage(writeFailureMessage_);
    } else if (!taken.interruptions.empty() || taken.syncFailure || taken.earlierSyncFailure || taken.micHold
               || taken.systemHold) {
        if (taken.syncFailure && !syncFailure_) {
            syncFailure_ = taken.syncFailure;
            platform::Log::parlora("Recording cannot be synced to the disk (" + taken.syncFailure->message()
                                       + ") — it goes on, a power cut may take part of it",
                                   platform::LogLevel::error);
        }
        if (taken.earlierSyncFailure && !earlierSyncFailure_) {
            earlierSyncFailure_ = taken.earlierSyncFailure;
            platform::Log::parlora("The stopped recording of meeting " + earlierSyncFailure_->meetingID.uuidString()
                                       + " cannot be synced to the disk (" + earlierSyncFailure_->cause.message()
                                       + ") — a power cut may take part of it",
                                   platform::LogLevel::error);
        }
        setErrorMessage(troubleMessage());
    }
    if (streaming_) {
        std::move(taken.micSamples.begin(), taken.micSamples.end(), std::back_inserter(liveMic_));
        std::move(taken.systemSamples.begin(), taken.systemSamples.end(), std::back_inserter(liveSystem_));
        feedLive(false);
    }
    for (const Handover::FileFailure& failure : taken.fileFailures) fileNotMade(failure);
    // Last: a receiver may stop the recording at once, which hands over again.
    if (refused) emit writeFailed(QString::fromStdString(*taken.writeFailure));
}

QString AudioCaptureService::troubleMessage() const
{
    // A file that refused audio ended the recording: that stays. The sound server's loss and a disk
    // that holds the tracks are what the person can act on now; the audio a hold cost is said after
    // them, a failed sync after that, the running recording's before an earlier one's.
    if (!writeFailureMessage_.isEmpty()) return writeFailureMessage_;
    if (micInterrupted_ || systemInterrupted_) return soundServerLostMessage(stopped());
    const TrackRecorder::DiskHold hold{micHold_.holding || systemHold_.holding,
                                       std::max(micHold_.lostSeconds, systemHold_.lostSeconds)};
    if (QString held = diskHoldMessage(hold, stopped()); !held.isEmpty()) return held;
    if (syncFailure_) return syncFailedMessage(*syncFailure_);
    if (earlierSyncFailure_)
        return earlierSyncFailedMessage(earlierSyncFailure_->cause, earlierSyncFailure_->recording == startedBefore_);
    return {};
}

bool AudioCaptureService::stopped() const
{
    return std::any_of(endings_.begin(), endings_.end(), [](const Ending& ending) { return ending.latest; })
           || (state_.kind != StateKind::recording && state_.kind != StateKind::paused);
}

void AudioCaptureService::setState(State state)
{
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

void AudioCaptureService::setErrorMessage(const QString& message)
{
    if (message == errorMessage_) return;
    errorMessage_ = message;
    emit errorMessageChanged();
}

void AudioCaptureService::setElapsed(double value)
{
    if (value == elapsed_) return;
    elapsed_ = value;
    emit elapsedChanged();
}

void AudioCaptureService::setLevel(float& level, float value, void (AudioCaptureService::*changed)())
{
    if (value == level) return;
    level = value;
    emit (this->*changed)();
}

} // namespace parlora
