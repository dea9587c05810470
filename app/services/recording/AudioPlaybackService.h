#pragma once

#include "app/model/Meeting.h"
#include "app/model/Uuid.h"

#include <QObject>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class AudioPlayer;
}

namespace parlora {

// Plays a stored meeting's two recordings, the microphone and the system audio, together, and
// publishes the playing state, the position and the length for the player bar.
// Thread rule: lives on the main thread; every member except open and readAudioSlice is called there.
class AudioPlaybackService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(double currentTime READ currentTime NOTIFY currentTimeChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)

public:
    explicit AudioPlaybackService(QObject* parent = nullptr);
    ~AudioPlaybackService() override;

    // A meeting's files opened for playing. Opening reads their headers, which may wait on the disk:
    // it happens on a worker, and the result is handed to take() on the main thread.
    struct Opened {
        Opened();
        ~Opened();
        Opened(Opened&&) noexcept;
        Opened& operator=(Opened&&) noexcept;
        std::unique_ptr<platform::AudioPlayer> mic, system;
    };
    // Opens the files given; one that is missing or unreadable leaves its side silent. Any thread.
    static Opened open(const std::optional<std::filesystem::path>& mic, const std::optional<std::filesystem::path>& system);

    // Replaces whatever was loaded by the meeting, whose files are being opened elsewhere: nothing
    // plays, and the length is the meeting's stored duration, until take() hands over its files.
    void expect(const Meeting& meeting);
    // The files of the meeting expect() was given, opened: prepared but not playing. The length is
    // the longer file's, or the stored duration when no file plays. Dropped when another meeting was
    // loaded meanwhile.
    void take(const Uuid& meetingID, Opened opened);
    // expect() and take() at once, opening the files on the calling thread (never the UI thread's
    // way: a tool's or a test's).
    void load(const Meeting& meeting);
    // Where the files of a meeting no longer loaded go to be closed. Closing a file can wait for its
    // disk as opening does (a share flushes it at the close, and one that stopped answering holds the
    // close): the owner hands them to a worker. Unset: they close where they are let go.
    using Closer = std::function<void(Opened files)>;
    void setCloser(Closer closer) { closer_ = std::move(closer); }
    // Pauses when playing, otherwise plays both sides from the current position.
    void togglePlayback();
    // Moves both sides to the time (a negative one counts as 0) and makes sure playback runs.
    // `currentTime` shows the time as given until the next position update.
    void playFrom(double seconds);

    bool isPlaying() const { return isPlaying_; }
    double currentTime() const { return currentTime_; }
    double duration() const { return duration_; }
    std::optional<Uuid> loadedMeetingID() const { return loadedMeetingID_; }
    // A file of the loaded meeting was opened for playing.
    bool hasFiles() const { return micPlayer_ || systemPlayer_; }

    // The samples of `url` from `start` to `end` seconds as 16 kHz mono floats. A range that runs
    // past the end of the file is cut at the end; an empty or reversed range, an empty file or a
    // failing conversion give no samples. Throws platform::AudioError when the file cannot be
    // opened or read. Any thread.
    static std::vector<float> readAudioSlice(const std::filesystem::path& url, double start, double end);

    // The position timer's work (every 0.1 s while playing).
    void refreshPosition();

signals:
    void isPlayingChanged();
    void currentTimeChanged();
    void durationChanged();
    void loadedMeetingIDChanged();

private:
    void pause();
    void stop();
    void unload();
    void close(Opened files);
    void startPlayers();
    void setPlaying(bool playing);
    void setCurrentTime(double seconds);
    void setDuration(double seconds);

    bool isPlaying_ = false;
    double currentTime_ = 0;
    double duration_ = 0;
    std::optional<Uuid> loadedMeetingID_;
    double storedDuration_ = 0; // of the meeting loaded
    std::unique_ptr<platform::AudioPlayer> micPlayer_;
    std::unique_ptr<platform::AudioPlayer> systemPlayer_;
    Closer closer_;
    QTimer timer_;
};

} // namespace parlora
