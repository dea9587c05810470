#pragma once

#include "app/model/Uuid.h"
#include "app/services/common/UiThread.h"
#include "app/services/recording/LiveTranscriptionSink.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/recording/TrackSyncer.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace parlora {

class MeetingStorage;

// Runs the recording of one meeting at a time: the microphone and the system audio into
// "mic.wav" and "system.wav" of the meeting's audio folder, both tracks' samples to the live
// transcriber, and publishes the state, the elapsed recording time and the two input levels.
// Without system audio the recording goes on with the microphone alone.
// The tracks reach the disk while they are recorded: a TrackSyncer per recording syncs them every
// second, on its own thread, and once more with their folder after the stop, which recordingSynced
// then tells. A meeting file that says the recording ended is written only after that.
// A stop cuts both streams at its press, so nothing heard after it reaches a track, and only then are
// the files completed; where the disk holds that up, the next recording may start meanwhile.
// Thread rule: lives on the main thread; every member is called there. Start and the blocking stop
// wait for as long as the sound server takes to open or close the streams.
class AudioCaptureService : public QObject {
    Q_OBJECT
    Q_PROPERTY(StateKind state READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(float micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(float systemLevel READ systemLevel NOTIFY systemLevelChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    enum class StateKind { idle, recording, paused, stopped };
    Q_ENUM(StateKind)

    // The state with the files of a stopped recording (absent for a track that was not recorded).
    struct State {
        StateKind kind = StateKind::idle;
        std::optional<std::filesystem::path> micURL;
        std::optional<std::filesystem::path> systemURL;
        bool operator==(const State&) const = default;
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Everything the service works with; the storage is required, and what else is left empty gets
    // the real one (recorders of the default microphone and of the default output, the steady clock).
    // Without `streaming` there is no live transcript: the application makes its service with the
    // live transcriber through the speech services' LiveCapture::makeService.
    struct Collaborators {
        std::shared_ptr<LiveTranscriptionSink> streaming;
        std::unique_ptr<TrackRecorder> micRecorder;
        std::unique_ptr<TrackRecorder> systemRecorder;
        const MeetingStorage* storage = nullptr;
        Clock clock;
        // Asked at each start whether the other side of a call may be recorded; empty: always.
        std::function<bool()> recordSystemAudio;
    };

    // Throws std::invalid_argument without a storage.
    explicit AudioCaptureService(Collaborators collaborators, QObject* parent = nullptr);
    ~AudioCaptureService() override; // a running recording is stopped, its files completed

    // Starts recording the meeting, only when idle or stopped, or while the last stop's files are
    // still completed by recorders that can start anew meanwhile (otherwise nothing happens); `elapsed`
    // counts from 0 again at once. The streams open first, and nothing here waits for the disk: the
    // recorders make the meeting's audio folder and their files on threads of their own, and the
    // frames wait in memory until the files are there. A folder or microphone file that cannot be
    // made ends the start then (startFailed). Throws the microphone recorder's error (and, with
    // recorders that make their files in their start, platform::AudioError(writeFailed) with the
    // system's reason when the folder cannot be made); the state then stays as it was and nothing of
    // the start is left on disk (no empty file, no empty folder). A system-audio failure is logged and
    // the recording goes on without it; with system audio switched off it is not opened.
    // `pressedAt`: when the person pressed the start, which the tracks and `elapsed` count from
    // however long the window took to get here (see TrackRecorder::setStartPress); none: now.
    void startCapture(const Uuid& meetingID, std::optional<std::chrono::steady_clock::time_point> pressedAt = std::nullopt);
    // Only while recording: both recorders drop their audio and the elapsed time stands still.
    Q_INVOKABLE void pauseCapture();
    // Only while paused: the pause's length is left out of the elapsed time from now on.
    Q_INVOKABLE void resumeCapture();
    // Only while recording or paused: cuts both streams at once (nothing captured after the call
    // reaches a track), lets the recorders complete the files, hands the last samples to the live
    // transcriber, stops it, and fixes `elapsed` at the recording's final length: the longer of the
    // two files (the clock's time at the stop when neither holds audio). The tracks' last sync runs
    // after it returned: recordingSynced follows. Blocks until the recorders have ended.
    void stopCapture();
    // The same, for a caller that must not wait for a disk: a recorder's last write waits for a
    // running sync of its file where the file system holds the file while it syncs it (FUSE: a share
    // mounted over SSH, an encrypted folder), seconds on a slow disk. Waits `patience` at most for the
    // recorders; past it they end on a thread of their own and the stop completes on the main thread
    // once they have. `ended` runs on the main thread when the stop is complete, with the recording's
    // final length, before this returns when that took less than `patience`; not for a stop this
    // object's destruction cuts short. Meanwhile isEnding() holds, the elapsed time stands still, and
    // a pause or a second stop does nothing. A start meanwhile records at once where the recorders
    // can (see recordersBusy()): the stop then completes its files and its sync, and its `ended`
    // follows, without touching the new recording's state, its elapsed time or its live transcript.
    void stopCapture(std::chrono::milliseconds patience, std::function<void(double seconds)> ended);
    // Seconds of each track that a disk held past what memory keeps while the meeting was recorded,
    // silence in their place; from its stop's `ended` on, once, and none where the disk cost nothing.
    struct LostSeconds {
        double mic = 0;
        double system = 0;
    };
    std::optional<LostSeconds> takeLostSeconds(const Uuid& meetingID);
    // The recorders of some stop still complete its files.
    bool isEnding() const { return !endings_.empty(); }
    // The recorders of a stop still end as a whole (recorders that cannot start again before their
    // last file is complete): a start does nothing until they have.
    bool recordersBusy() const;

    State state() const { return state_; }
    StateKind stateKind() const { return state_.kind; }
    // Recording time: now (or the start of the running pause) minus the start minus the completed pauses.
    double elapsed() const { return elapsed_; }
    // Seconds of audio the recording's files hold so far: the longer track's frames that its
    // recorder handed on, which it does once its file has them (a write the disk refuses stops the
    // recording). The clock runs ahead of it by what the sound server and the recorders still hold.
    // Counts from 0 at each start.
    double recordedSoFar() const;
    float micLevel() const { return micLevel_; }
    float systemLevel() const { return systemLevel_; }
    // What the screen says about trouble with the running recording; empty while there is none.
    // Set as soon as the sound server goes away under a track (the recording goes on with
    // silence and picks up again when the server is back), cleared when every track records
    // again and at the next start; a stop while it is gone says that the recording has ended.
    // A file that refuses audio sets it to writeFailedMessage() of the reason, which stays after
    // the stop until the next start. A disk that holds the tracks up is said while it does
    // (diskHoldMessage()), and the seconds it cost until the next start.
    QString errorMessage() const { return errorMessage_; }
    // `stopped`: the recording has ended while the server was gone.
    static QString soundServerLostMessage(bool stopped = false);
    static QString storageFullMessage();
    // A track's file refused audio for `cause` and the recording ends: a full disk is
    // storageFullMessage(), any other reason is said as what it is.
    static QString writeFailedMessage(const std::error_code& cause);
    // The tracks' disk holds them up (`holding`: the audio waits in memory), and what that cost:
    // seconds of silence in place of audio; empty when it neither holds nor cost anything.
    // `stopped`: the recording has ended, and what it holds in memory waits for the disk.
    static QString diskHoldMessage(const TrackRecorder::DiskHold& hold, bool stopped = false);
    // A track that could not be synced to the disk (an I/O error, a full disk): what a power cut
    // would take is not safe. Said until the next start, as the full disk is; the recording goes on.
    static QString syncFailedMessage(const std::error_code& cause);
    // The same of a recording stopped before the running one was started, whose last sync failed
    // after that start: said of that recording, never of the running one. `previous`: the one right
    // before it, else an earlier one.
    static QString earlierSyncFailedMessage(const std::error_code& cause, bool previous);
    // What the screen says when startCapture threw `error`: a recording folder or file that cannot be
    // written (a full disk, a read-only disk, a folder without write access) in German, with what to
    // do and without the program's paths;
    // anything else after "Aufnahme: " as it stands (the recorders' own errors are German).
    static QString startFailureMessage(const std::exception& error);
    LiveTranscriptionSink* streaming() const { return streaming_.get(); }
    std::optional<Uuid> meetingID() const { return meetingID_; }
    std::optional<std::filesystem::path> micURL() const { return micURL_; }
    std::optional<std::filesystem::path> systemURL() const { return systemURL_; }

    // The elapsed-time timer's work (every 0.1 s while a recording runs or is paused).
    void refreshElapsed();

    // The meeting's stopped recording still waits for its tracks' last sync: recordingSynced follows.
    bool isSyncing(const Uuid& meetingID) const;
    // The quit has begun: from now on a sync of the tracks, the running recording's and the stopped
    // ones', begins only where their syncs have been quick, and none after `deadline`
    // (TrackSyncer::syncOnlyQuickUntil).
    void syncOnlyQuickUntil(std::chrono::steady_clock::time_point deadline);
    // For the quit only, which has nothing left to do but end the process: blocks until the stopped
    // recordings' last syncs are done, until `deadline` at the latest, and emits recordingSynced at
    // once for each that is done. A stop whose recorders are still ending is waited for first and
    // completed (its `ended` runs) when they end by then. Calls syncOnlyQuickUntil(deadline) first.
    // A track's end handed to the disk helper (see unfinishedTracks) is held by the lock file
    // `tailLock` names for it until the helper has written it. True when none is left.
    using TailLock = std::function<std::filesystem::path(const Uuid& meetingID, AudioSource source)>;
    bool finishSyncs(std::chrono::steady_clock::time_point deadline, const TailLock& tailLock = {});
    // A track whose end the last finishSyncs() found waiting in memory for a disk that held it (lost
    // with the process, or handed to the disk helper, which may still lose it): the length its file
    // has once all it recorded is in it, for the next start to compare with what the file holds.
    struct UnfinishedTrack {
        Uuid meetingID;
        AudioSource source = AudioSource::microphone;
        double recordedSeconds = 0;
    };
    const std::vector<UnfinishedTrack>& unfinishedTracks() const { return unfinished_; }

    // Seconds of audio a recorded file holds; none for a file that is missing, unreadable or empty.
    // The recorders keep the header current after every buffer, so a killed recording reads back
    // up to its last buffer.
    static std::optional<double> recordedSeconds(const std::filesystem::path& file);
    // What a recorded file holds for the processing: audio, a header without any (a recording
    // stopped or killed before its first buffer), or nothing it can read.
    struct RecordedTrack {
        enum class State {
            audio,      // `seconds` of it
            noAudio,    // a readable file of no length
            missing,    // nothing at the path
            empty,      // a file of no bytes, not even a header
            unreadable, // no audio file the reader takes: cut inside its header, an impossible rate, …
            // There, but the system does not let it be read (no access, an input/output error, a
            // folder in its place): the file may be whole, and readable once the fault goes.
            inaccessible,
        };
        State state = State::missing;
        double seconds = 0;
        std::string detail; // the reader's reason, for the log; empty for audio and noAudio
        int systemError = 0; // inaccessible: the system's error number (EACCES, EIO, EISDIR, …)
        // audio: the file's header states fewer frames than it holds (its mend failed or was undone),
        // so a program that trusts the header plays only part of it.
        bool headerUnderstates = false;
        bool readable() const { return state == State::audio || state == State::noAudio; }
    };
    static RecordedTrack inspectRecording(const std::filesystem::path& file);

signals:
    void stateChanged();
    void elapsedChanged();
    void micLevelChanged();
    void systemLevelChanged();
    void errorMessageChanged();
    // A track's file refused audio while recording: the recording cannot go on and the owner stops
    // it (what was written stays readable). Emitted once per recording, on the main thread.
    void writeFailed(const QString& reason);
    // A round of the running recording's syncs is done: the tracks as they stood are on the disk
    // (or syncFailedMessage() says why not).
    void tracksSynced();
    // The running recording's folder or microphone file could not be made after its start: the
    // recording is given up, the state is what it was before the start, and what the start made is
    // taken back from the disk on a thread of its own. `message` as startFailureMessage() says it.
    void startFailed(const QString& message);
    // After a stop: both tracks of the meeting's recording and their folder are on the disk (or
    // syncFailedMessage() says why not). Once per stop, also when a sync failed; not emitted for a
    // recording this object's destruction stops, nor for a sync that never returns.
    void recordingSynced(const parlora::Uuid& meetingID);

private:
    // A failed sync of a recording stopped before the latest one was started.
    struct EarlierSyncFailure {
        std::uint64_t recording = 0; // its start's number
        Uuid meetingID;
        std::error_code cause;
    };
    // Values the recorders' threads hand over, collected until the main thread picks them up.
    struct Handover {
        std::optional<float> micLevel;
        std::optional<float> systemLevel;
        // As the recorders wrote them, a block each: moved, never copied, on the way to the live
        // transcriber.
        std::deque<std::vector<float>> micSamples;
        std::deque<std::vector<float>> systemSamples;
        std::vector<std::pair<AudioSource, std::optional<std::string>>> interruptions; // in order
        // Files the recorders could not make, with the number of their recording's start.
        struct FileFailure {
            AudioSource source;
            std::uint64_t recording;
            std::exception_ptr error;
        };
        std::vector<FileFailure> fileFailures;
        std::optional<std::string> writeFailure; // the first refused write
        std::error_code writeFailureCause;       // the system's reason for it
        // The latest word of each track on a disk that holds it up.
        std::optional<TrackRecorder::DiskHold> micHold;
        std::optional<TrackRecorder::DiskHold> systemHold;
        std::optional<std::error_code> syncFailure; // the first failed sync of the latest recording
        std::optional<EarlierSyncFailure> earlierSyncFailure; // the first of a recording before it
        bool posted = false;
    };

    // A stopped recording whose files are still completed, on a thread of their own past the stop's
    // patience.
    struct Ending {
        std::uint64_t number = 0;
        Uuid meetingID;
        std::optional<std::filesystem::path> micURL;
        std::optional<std::filesystem::path> systemURL;
        double clockSeconds = 0; // the clock's length at the stop
        // What the recorders left at the cut; null where a recorder ends as a whole with its stop().
        std::unique_ptr<TrackRecorder::Remainder> micRest;
        std::unique_ptr<TrackRecorder::Remainder> systemRest;
        bool holdsRecorders() const { return !micRest || !systemRest; }
        std::unique_ptr<TrackSyncer> syncer; // held off until the files are complete
        // Until the next start: the stop's completion sets the service's state, elapsed time and
        // live transcript.
        bool latest = true;
        std::function<void(double)> ended;
        std::thread recorders;
        std::mutex mutex;
        std::condition_variable done;
        bool recordersEnded = false; // under `mutex`
        double recorded = 0;         // the longer track's seconds once they ended; under `mutex`
        LostSeconds lost;            // once they ended; under `mutex`
        bool waitUntil(std::chrono::steady_clock::time_point deadline);
    };

    // Seconds the longer track of the ending holds (0: neither holds audio); read once its recorders
    // have ended.
    static double recordedLength(const Ending& ending);
    // What each track of the ending lost to the disk; read once its recorders have ended.
    static LostSeconds lostLength(const Ending& ending);
    // Writes what the recorders left at the cut and completes the files; may wait for the disk.
    void endRecorders(Ending& ending);
    // The stop of the latest recording, while its files are completed.
    Ending* latestEnding();
    // After the recorders have ended: the files' last sync, then for the latest recording the live
    // transcriber's last samples, the final length and the state. Only for a running ending of that number.
    void completeStop(std::uint64_t ending);
    // Takes back what a failed start left in the meeting's folder: files without audio, then the
    // folder when it is empty.
    static void removeUnrecorded(const std::filesystem::path& folder);
    // Each for the recording of that number: what its recorders hand over once a later one started
    // is left out.
    TrackRecorder::LevelHandler levelHandler(AudioSource source, std::uint64_t recording);
    TrackRecorder::SamplesHandler samplesHandler(AudioSource source, std::uint64_t recording);
    TrackRecorder::InterruptionHandler interruptionHandler(AudioSource source, std::uint64_t recording);
    TrackRecorder::WriteFailureHandler writeFailureHandler(AudioSource source, std::uint64_t recording);
    TrackRecorder::FileFailureHandler fileFailureHandler(AudioSource source, std::uint64_t recording);
    // A recorder could not make its file: the running recording goes on without the system audio,
    // and is given up without its microphone.
    void fileNotMade(const Handover::FileFailure& failure);
    void giveUpStart(const std::exception_ptr& error);
    TrackRecorder::DiskHoldHandler diskHoldHandler(AudioSource source, std::uint64_t recording);
    // What the screen says of the latest recording's trouble, the most pressing first.
    QString troubleMessage() const;
    // The latest recording has been stopped: it takes no more audio, while its files may still be
    // completed.
    bool stopped() const;
    TrackSyncer::Handlers syncHandlers(const Uuid& meetingID, std::uint64_t recording);
    void setErrorMessage(const QString& message);
    void post(const std::function<void(Handover&)>& change);
    // The same, only while that recording is the latest.
    void post(std::uint64_t recording, const std::function<void(Handover&)>& change);
    // How much of each track the live transcriber gets per turn of the event loop at most (a block
    // more): a disk that held the tracks for minutes lets them drain in moments, and minutes handed to
    // it at once would keep this thread from the window for as long as its buffers take to grow.
    static constexpr std::size_t liveSliceSamples = 16000;
    void takeHandover();
    void apply(Handover taken);
    // Hands the live transcriber a slice of each track, the rest at the next turns; all of it with `all`.
    void feedLive(bool all);
    // Those of a recording given up, or ended, go.
    void dropLive();
    void setState(State state);
    void setElapsed(double value);
    void setLevel(float& level, float value, void (AudioCaptureService::*changed)());

    std::shared_ptr<LiveTranscriptionSink> streaming_;
    std::unique_ptr<TrackRecorder> micRecorder_;
    std::unique_ptr<TrackRecorder> systemRecorder_;
    const MeetingStorage* storage_;
    Clock clock_;
    std::function<bool()> recordSystemAudio_;

    State state_;
    double elapsed_ = 0;
    float micLevel_ = 0;
    float systemLevel_ = 0;
    QString errorMessage_;
    bool micInterrupted_ = false;
    bool systemInterrupted_ = false;
    bool writeFailureSignalled_ = false;
    QString writeFailureMessage_; // once a file of the latest recording refused audio
    TrackRecorder::DiskHold micHold_;
    TrackRecorder::DiskHold systemHold_;
    std::optional<std::error_code> syncFailure_; // of the latest recording, running or stopped
    // Of a recording before it, whose last round failed after the latest one was started.
    std::optional<EarlierSyncFailure> earlierSyncFailure_;
    std::optional<std::chrono::steady_clock::time_point> startTime_;
    std::chrono::steady_clock::duration pausedAccum_{};
    std::optional<std::chrono::steady_clock::time_point> pauseStarted_;
    QTimer tickTimer_;
    // The stops under way, while their recorders end, oldest first; counted so that a late word of
    // an ending completed meanwhile is told apart from the next one's.
    std::list<Ending> endings_;
    std::vector<UnfinishedTrack> unfinished_; // of the last finishSyncs()
    std::vector<std::pair<Uuid, LostSeconds>> lost_; // of the stops whose `ended` ran, until taken
    std::uint64_t endingsCounted_ = 0;
    std::optional<Uuid> meetingID_;
    std::optional<std::filesystem::path> micURL_;
    std::optional<std::filesystem::path> systemURL_;
    // What the running recording's start found, for a start given up later.
    State stateBeforeStart_;
    std::uint64_t endingBeforeStart_ = 0; // the stop it began during
    std::uint64_t startedBeforeStart_ = 0;
    // Given-up starts whose recorders end and whose files go, off the main thread; joined at the end.
    std::vector<std::thread> discards_;

    // The running recording's syncer, and those of stopped recordings still on their last round,
    // with their meetings; one leaves the list when its recordingSynced is emitted.
    std::unique_ptr<TrackSyncer> syncer_;
    std::vector<std::pair<Uuid, std::unique_ptr<TrackSyncer>>> finishing_;

    std::mutex handoverMutex_;
    Handover handover_;
    // The blocks taken over that the live transcriber does not have yet; the main thread's.
    std::deque<std::vector<float>> liveMic_;
    std::deque<std::vector<float>> liveSystem_;
    bool liveFeedPosted_ = false;
    // Counts the starts; a syncer's failure is the latest recording's only while it is the latest.
    // Changed on the main thread under handoverMutex_, read there and by the syncers under it.
    std::uint64_t recording_ = 0;
    std::uint64_t givenUp_ = 0; // the last start given up, whose samples and levels are dropped; under handoverMutex_
    // The numbers of the latest recording that did start and of the one that started before it.
    std::uint64_t latestStarted_ = 0;
    std::uint64_t startedBefore_ = 0;
    // 16 kHz frames handed on per track since the start; counted on the recorders' threads.
    std::atomic<std::uint64_t> micFramesSoFar_{0};
    std::atomic<std::uint64_t> systemFramesSoFar_{0};
    UiThread ui_{this};
};

} // namespace parlora
