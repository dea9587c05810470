#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace parlora {

// One recorded track of a meeting (the microphone, or the system audio) as its owner drives it.
// Handlers run on a thread of the recorder's own, one buffer after the other in capture order; the
// owner moves the values to its own thread itself. A handler must not call stop() or cut().
// Thread rule: start, cut and the pause flag from the owner's thread, the flag read by the
// recorder's threads; stop from the owner's thread or from another one while the owner leaves the
// recorder alone (a stop may wait seconds for a slow disk); a remainder from any thread.
class TrackRecorder {
public:
    using LevelHandler = std::function<void(float level)>;
    using SamplesHandler = std::function<void(std::span<const float> samples16k)>;
    // Called with the reason when the sound server goes away under a running recording, and
    // without one when the recording goes on after the server came back. Meanwhile the recorder
    // writes silence, so the file keeps the meeting's timeline, and the level stays at the 0 it gives
    // at the loss.
    using InterruptionHandler = std::function<void(const std::optional<std::string>& reason)>;
    // Called once per recording, with the reason, when the file first refuses audio (a full disk,
    // a file-size limit, a disk that fails). `cause` is the system's error where it gave one. What
    // was written before stays readable; the owner decides to stop.
    using WriteFailureHandler = std::function<void(const std::string& reason, std::error_code cause)>;
    // How a disk that holds the file up affects the recording: `holding` while captured audio waits
    // in memory for it longer than a moment; `lostSeconds`, what it held past what memory keeps,
    // written as silence in its place so that the rest keeps its time.
    struct DiskHold {
        bool holding = false;
        double lostSeconds = 0;
        bool operator==(const DiskHold&) const = default;
    };
    // Called when either changes (the lost seconds by a tenth at least), the last time once the
    // recording's file is complete (holding no more); runs like the write failure handler.
    using DiskHoldHandler = std::function<void(const DiskHold& hold)>;
    // Makes what the file needs before it can be created (its folder); throws why it cannot.
    using FilePreparation = std::function<void()>;
    // The file could not be made (the preparation's error, or the file's own): nothing of the
    // recording reaches a file or a handler.
    using FileFailureHandler = std::function<void(const std::exception_ptr& error)>;

    // What is left of a recording once its stream was cut: the frames captured before the cut, still
    // to be written and handed on, and the file to complete.
    class Remainder {
    public:
        virtual ~Remainder() = default; // completes, when complete() was not called
        // Writes and hands on every frame captured before the cut, then completes the file. May wait
        // seconds for a disk that holds the file; from any thread, once.
        virtual void complete() = 0;
        // Seconds of audio captured before the cut that are not in the file yet: what ends with the
        // process should it end now. From any thread.
        virtual double waitingSeconds() const { return 0; }
        // Seconds the file holds once every frame captured before the cut is in it, whatever the disk
        // took so far: what a later look at the file compares with. From any thread.
        virtual double recordedSeconds() const { return 0; }
        // Seconds of audio the disk held past what memory keeps, written as silence in their place;
        // final once complete() has returned. From any thread.
        virtual double lostSeconds() const { return 0; }
        // For the quit, whose process ends before a disk that holds the file lets that audio in: hands
        // what waits in memory to the program's disk helper, which writes it into the file, and then
        // the header that states it, once the disk takes writes; this process writes nothing of it
        // after. The helper holds `heldWhileWriting` (a lock file; none where empty) until it has
        // written them (DiskHelper.h: writeAt). The seconds handed over: 0 where no write waits for the
        // disk or no helper takes them. From any thread, while complete() may run on another.
        virtual double handOverWaiting(const std::filesystem::path& heldWhileWriting)
        {
            (void)heldWhileWriting;
            return 0;
        }
    };

    virtual ~TrackRecorder() = default;

    // Creates the WAV file at `url` (see setFileCreation) and starts recording into it. Throws the
    // recorder's error; a failed start leaves nothing running and nothing open, and the next start
    // begins afresh.
    virtual void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) = 0;
    // Ends the recording: every buffer captured before the call is written and handed on, then the
    // file is completed. Safe in any state, also twice.
    virtual void stop() = 0;
    // Stops taking frames at once, and never waits for the disk: nothing heard after the call reaches
    // the file, whatever the disk still holds up, while what the sound server heard before it and had
    // not handed over yet still does. The rest of the recording is handed over; the
    // recorder may start the next one at once, while the remainder completes elsewhere. Null from a
    // recorder that cannot part the two: its stop() ends the recording as a whole, and a start waits
    // for that. Safe in any state (an empty remainder when nothing records).
    virtual std::unique_ptr<Remainder> cut() { return nullptr; }
    // While paused, captured buffers are dropped: they reach neither the file nor the handlers. A
    // recording already cut keeps the pause as it stood at the cut until its remainder is complete.
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() const = 0;
    // Set before start, for that recording; runs on the recorder's thread like the other handlers.
    // A recorder that cannot lose its source ignores it.
    virtual void setInterruptionHandler(InterruptionHandler handler) { (void)handler; }
    // Set before start, for that recording; runs on the recorder's thread, or on the thread that
    // completes the file (stop(), a remainder) when the failure happens there.
    virtual void setWriteFailureHandler(WriteFailureHandler handler) { (void)handler; }
    // Set before start, for the recordings from then on (empty functions: as before). A recorder that
    // can leave its file to a thread of its own takes them and says true: its start() then opens the
    // stream without touching the disk, the frames wait in memory, and that thread prepares and makes
    // the file, telling `failed` (instead of start() throwing) when it cannot. False: start() makes the
    // file itself, and the owner prepares for it before.
    virtual bool setFileCreation(FilePreparation prepare, FileFailureHandler failed)
    {
        (void)prepare;
        (void)failed;
        return false;
    }
    // Set before start, for that recording; a recorder that writes as it captures ignores it.
    virtual void setDiskHoldHandler(DiskHoldHandler handler) { (void)handler; }
    // Set before start, for that recording: the moment the person pressed the start, which the track
    // counts from however long the program took to get to the start (a busy window), silence standing
    // for what the stream did not hear before it opened. None, or a moment that cannot be the press
    // (later than the start, or too long before it): the track counts from the start.
    virtual void setStartPress(std::optional<std::chrono::steady_clock::time_point> pressedAt) { (void)pressedAt; }
    // How long before its start a press may lie and still be the moment its track counts from.
    static constexpr std::chrono::seconds startPressPatience{10};
    // The moment a start at `now` counts from: `pressedAt` where it can be the press (not later than
    // now, nor longer ago than startPressPatience: a moment of another clock is none), else now.
    static std::chrono::steady_clock::time_point countedFrom(std::optional<std::chrono::steady_clock::time_point> pressedAt,
                                                             std::chrono::steady_clock::time_point now)
    {
        return pressedAt && *pressedAt <= now && now - *pressedAt <= startPressPatience ? *pressedAt : now;
    }
};

} // namespace parlora
