#pragma once

#include "app/services/recording/TrackRecorder.h"

#include "platform/audio/SoundSources.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlora {

// Records one sound-server source through TrackWriter: the server delivers mono floats at the
// source's own rate, the capture's delivery thread queues them in memory (FrameBacklog) and hands
// what is heard on to the level and samples handlers, and a writing thread of the recording converts
// and writes, and calls the write failure handler. So the stream is never
// held up by the disk (nor its start, where the writing thread opens the stream and makes the file:
// the owner's thread then waits neither for the disk nor for the sound server), and its cut at a stop
// is immediate: each recording (a take) has its own
// stream, backlog, writing thread and file, and the next one may start while the last completes.
// Subclasses choose the source and shape the errors.
// Thread rule: as TrackRecorder.
class SourceRecorder : public TrackRecorder {
public:
    // How much audio may wait in memory while the disk holds a track's file, at the source's rate.
    static constexpr std::chrono::seconds backlogLimit{300};
    // Audio waiting that long for the disk is a hold worth saying (DiskHold::holding): a slow sync
    // holds a write for a few seconds.
    static constexpr std::chrono::seconds holdNoticeAfter{5};

    ~SourceRecorder() override;

    void stop() override;
    std::unique_ptr<Remainder> cut() override;
    void setPaused(bool paused) override;
    bool isPaused() const override { return paused_.load(); }
    void setInterruptionHandler(InterruptionHandler handler) override { interruptionHandler_ = std::move(handler); }
    void setWriteFailureHandler(WriteFailureHandler handler) override { writeFailureHandler_ = std::move(handler); }
    void setDiskHoldHandler(DiskHoldHandler handler) override { diskHoldHandler_ = std::move(handler); }
    void setStartPress(std::optional<std::chrono::steady_clock::time_point> pressedAt) override { startPress_ = pressedAt; }
    // How much audio may wait in memory for the disk, from the next start on (backlogLimit unless set).
    void setBacklogLimit(std::chrono::milliseconds limit) { backlogLimit_ = limit; }
    bool setFileCreation(FilePreparation prepare, FileFailureHandler failed) override;

    bool isRecording() const;
    // While the sound server is away and silence is written in its place.
    bool isInterrupted() const;
    // Frames in the file of the running or last recording.
    std::uint64_t framesWritten() const;

protected:
    // `logName` starts the log lines ("MicrophoneRecorder write failed: ...").
    explicit SourceRecorder(std::string logName, bool handOnAfterWriteFailure);

    // The source to record, asked of the sound server; throws the subclass's error.
    using SourceLookup = std::function<platform::AudioSourceInfo()>;

    // Stores the handlers, clears the pause flag, finds the source and starts capturing it, and
    // creates the file. Where the owner asked for that (setFileCreation), the writing thread finds
    // the source, opens the stream and then makes the file, and any error goes to the owner's file
    // failure handler. Otherwise all happens here, the file before the stream, and the source is
    // found before the handlers are touched; on any error everything started here is undone (no
    // stream, the empty file closed and removed) and the error passes on unchanged.
    void begin(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler,
               const SourceLookup& find);

private:
    void takeHandlers(LevelHandler levelHandler, SamplesHandler samplesHandler);

    struct Take;
    class TakeRemainder;

    const std::string logName_;
    const bool handOnAfterWriteFailure_;
    // Handed to the running take: one that is cut keeps the pause as it stood at the press, while it
    // still writes what was heard before it, whatever this recorder does after (or once it is gone).
    std::atomic<bool> paused_{false};
    // Given to each take at its start, which keeps them until it is done.
    LevelHandler levelHandler_;
    SamplesHandler samplesHandler_;
    InterruptionHandler interruptionHandler_;
    WriteFailureHandler writeFailureHandler_;
    DiskHoldHandler diskHoldHandler_;
    std::chrono::milliseconds backlogLimit_ = backlogLimit;
    std::optional<std::chrono::steady_clock::time_point> startPress_;
    FilePreparation filePreparation_;
    FileFailureHandler fileFailureHandler_; // set: the file is made on the writing thread
    // The running recording, and the last one cut (its frame count).
    std::shared_ptr<Take> take_;
    std::shared_ptr<Take> last_;
};

} // namespace parlora
