#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// Thread rule: create and call on the UI thread; the embedding is computed on the given pool.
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
        std::unique_ptr<TrackRecorder> recorder;   // null: the default microphone
        DiarizationService* diarization = nullptr; // required
        SpeakerDirectory* directory = nullptr;     // required
        // Required: where the embedding is computed; its owner waits for it before the two above go.
        QThreadPool* workers = nullptr;
        std::optional<std::filesystem::path> recordingURL; // null: recordingURL()
        std::chrono::milliseconds tickInterval{1000};
    };

    static constexpr int durationSeconds = 30;
    static constexpr std::size_t minimumSamples = 160000; // 10 s at 16 kHz
    static constexpr const char* ownVoiceName = "You";

    explicit VoiceEnrollmentService(Options options, QObject* parent = nullptr);
    ~VoiceEnrollmentService() override;

    // "voice-enrollment.wav" in <application support>/Parlora, the folder created when missing.
    static std::filesystem::path recordingURL();

    // Starts a recording with a countdown from 30; ignored while one runs or is being processed.
    void startEnrollment();
    // Stops the recording and discards it; the stored own voice stays as it was.
    void cancelEnrollment();
    // Stops the recording and turns it into the own voice (the countdown calls it at 0).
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

signals:
    void stateChanged();
    void levelChanged();

private:
    void tick();
    void stopRecorder();
    void setState(State state);
    void setLevel(float level);
    // Computes and stores the voice print of `samples` on the pool.
    void process(std::vector<float> samples);

    std::unique_ptr<TrackRecorder> recorder_;
    DiarizationService* diarization_;
    SpeakerDirectory* directory_;
    QThreadPool* workers_;
    std::optional<std::filesystem::path> url_;
    UiThread ui_;
    QTimer timer_;
    int counter_ = 0;
    std::uint64_t attempt_ = 0;
    bool recording_ = false;

    // Filled on the recorder's thread, taken on the UI thread.
    struct Collected {
        std::mutex mutex;
        std::vector<float> samples;
    };
    std::shared_ptr<Collected> collected_ = std::make_shared<Collected>();

    State state_;
    float level_ = 0;
    // A good recording whose processing failed in the models, for retryProcessing().
    std::vector<float> kept_;
};

} // namespace parlora
