#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

class AVAudioFile;
class PulseConnection;

// Plays one audio file through the sound server's default sink, streaming it from disk in small
// blocks. The position can be moved at any time; playing ends by itself once everything written
// has been heard.
// Thread rule: the owner calls every member from one thread; the server's thread reads the file
// under the connection's lock.
class AudioPlayer {
public:
    // Opens the file. Throws AudioError (fileNotFound, unsupportedFormat) when it cannot be read.
    explicit AudioPlayer(const std::filesystem::path& path);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Connects to the server and opens a paused stream, so play() starts at once. False when the
    // server or the stream cannot be reached (play() then tries again).
    bool prepareToPlay();
    // Plays from the current position; at the end of the file it starts over from the beginning.
    // False when the server cannot be reached.
    bool play();
    // Holds playback at the current position.
    void pause();
    // Ends playback and releases the stream; the position stays where it was.
    void stop();

    bool isPlaying() const { return playing_.load(); }
    double duration() const;
    // Seconds of the file heard so far: what was handed to the server less what it has not yet played.
    double currentTime() const;
    // Moves to a time (clamped to 0...duration), dropping what the server still holds.
    void setCurrentTime(double seconds);

    struct Stream; // server-thread state, used by the server's callbacks

private:
    bool connect();
    void release();

    std::unique_ptr<AVAudioFile> file_;
    double sampleRate_ = 0;
    std::uint32_t channelCount_ = 0;
    std::int64_t lengthFrames_ = 0;
    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<Stream> stream_;
    std::atomic<bool> playing_{false};
};

} // namespace platform
