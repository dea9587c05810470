#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include "app/services/common/UiThread.h"
#include "app/services/recording/TrackRecorder.h"

namespace parlora {

class DiarizationService;
class SpeakerDirectory;

// Teaches the program the user's own voice: records 30 s from the microphone with a countdown,
// checks that the recording is long enough and holds a voice (not silence), computes one speaker
// embedding with the diarization service and stores it as the enrolled own voice "You". Every
// failure ends in the failed state with a message for the user; an earlier own voice then stays.
// The recording's file is the recorder's affair off the UI thread: its folder is made and the file
// created on the recorder's writing thread, and a stop cuts the stream at once and leaves the last
// writes to the pool, so a data folder that stops answering never holds the window; the recording
// goes on to the analysis once its file is complete.
// Thread rule: create and call on the UI thread; the file's completion and the embedding run on the
// given pool.
class VoiceEnrollmentService : public QObject {
    Q_OBJECT
    Q_PROPERTY(StateKind stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(int secondsRemaining READ secondsRemaining NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(float level READ level NOTIFY levelChanged)

public:
    enum class StateKind { idle, recording, processing, finished, failed };
    Q_ENUM(StateKind)

    struct State {
        using Kind = StateKind;
        Kind kind = Kind::idle;
        int secondsRemaining = 0; // recording
        std::string message;      // failed

        static State recording(int seconds) { return {Kind::recording, seconds, {}}; }
        static State failed(std::string text) { return {Kind::failed, 0, std::move(text)}; }
        bool operator==(const State&) const = default;
    };

    struct Options {
        // Null: the default microphone. A recorder that cannot make its file on a thread of its own
        // (TrackRecorder::setFileCreation) gets the folder made before its start, on the caller's thread.
        std::unique_ptr<TrackRecorder> recorder;
        DiarizationService* diarization = nullptr; // required
        SpeakerDirectory* directory = nullptr;     // required
        // Required: where the recording's file is completed and the embedding computed; its owner
        // waits for it before the two above go.
        QThreadPool* workers = nullptr;
        std::optional<std::filesystem::path> recordingURL; // null: recordingURL()
        std::chrono::milliseconds tickInterval{1000};
    };

    static constexpr int durationSeconds = 30;
    static constexpr std::size_t minimumSamples = 160000; // 10 s at 16 kHz
    static constexpr const char* ownVoiceName = "You";

    explicit VoiceEnrollmentService(Options options, QObject* parent = nullptr);
    ~VoiceEnrollmentService() override;

    // "voice-enrollment.wav" in <application support>/Parlora; the folder is made by the recording.
    static std::filesystem::path recordingURL();
    // What the sheet says when the recording's file, or its `folder`, cannot be made at `path` for the
    // system's reason `cause` (none where the system gave none): "Die Aufnahme kann nicht gespeichert
    // werden: „…/voice-enrollment.wav“ ist ein Ordner." German for every reason.
    static std::string fileRefusedMessage(const std::filesystem::path& path, const std::error_code& cause,
                                          bool folder = false);

    // Starts a recording with a countdown from 30; ignored while one runs or is being processed.
    void startEnrollment();
    // Stops the recording and discards it; the stored own voice stays as it was.
    void cancelEnrollment();
    // Stops the recording and turns it into the own voice once its file is complete (the countdown
    // calls it at 0). Returns at once: the state is processing meanwhile.
    void finishEnrollment();
    // After a failure of the models (not of the recording): the recording is kept, and the voice
    // print can be made from it again without recording anew.
    bool canRetryProcessing() const { return state_.kind == State::Kind::failed && !kept_.empty(); }
    void retryProcessing();

    const State& state() const { return state_; }
    float level() const { return level_; }
    StateKind stateKind() const { return state_.kind; }
    int secondsRemaining() const { return state_.secondsRemaining; }
    QString message() const { return QString::fromStdString(state_.message); }
    // While processing: the recording's last writes wait for the disk, before the analysis.
    bool savingRecording() const { return saving_; }

signals:
    void stateChanged();
    void levelChanged();
    void savingRecordingChanged();

private:
    // Filled on the recorder's thread, taken on the UI thread; one per recording, since the end of
    // one may still hand on samples while the next has begun.
    struct Collected {
        std::mutex mutex;
        std::vector<float> samples;
    };
    // The end of one recording: its remainder completed on the pool. The next recording makes its
    // file only after it, as both write the same file.
    struct Ending {
        std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
        void markEnded();
        void wait();
    };

    void tick();
    // Cuts the running recording and completes its file on the pool; `ended` then runs on the UI
    // thread with the recording's samples (not when the service went away).
    void endRecording(std::function<void(std::vector<float>)> ended);
    void recordingEnded(std::uint64_t attempt, std::vector<float> samples);
    // The recording's file or stream could not be made.
    void recordingFailed(std::uint64_t attempt, const std::string& message);
    void setSaving(bool saving);
    void setState(State state);
    void setLevel(float level);
    // Computes and stores the voice print of `samples` on the pool.
    void process(std::vector<float> samples);

    // Shared with the endings on the pool: a take still completing reads its recorder.
    std::shared_ptr<TrackRecorder> recorder_;
    DiarizationService* diarization_;
    SpeakerDirectory* directory_;
    QThreadPool* workers_;
    std::optional<std::filesystem::path> url_;
    UiThread ui_;
    QTimer timer_;
    int counter_ = 0;
    std::uint64_t attempt_ = 0;
    bool recording_ = false;

    std::shared_ptr<Collected> collected_ = std::make_shared<Collected>();
    std::shared_ptr<Ending> lastEnding_;
    bool saving_ = false;

    State state_;
    float level_ = 0;
    // A good recording whose processing failed in the models, for retryProcessing().
    std::vector<float> kept_;
};

} // namespace parlora
