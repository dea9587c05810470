#include "app/services/recording/SourceRecorder.h"

#include "app/services/recording/FrameBacklog.h"
#include "app/services/recording/TrackWriter.h"

#include "platform/audio/AudioCapture.h"
#include "platform/audio/WavWriter.h"
#include "platform/foundation/DiskHelper.h"
#include "platform/log/Log.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace parlora {

namespace {

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

} // namespace

// One recording of the source: its stream, the frames waiting for the disk, the thread that writes
// them and the file. It lives until its file is complete, which may be after the recorder started
// the next one.
struct SourceRecorder::Take {
    Take(const SourceRecorder& recorder, const std::filesystem::path& url, SourceLookup find)
        : logName(recorder.logName_)
        , handOnAfterWriteFailure(recorder.handOnAfterWriteFailure_)
        , paused(recorder.paused_.load())
        , level(recorder.levelHandler_)
        , samples(recorder.samplesHandler_)
        , interruption(recorder.interruptionHandler_)
        , writeFailure(recorder.writeFailureHandler_)
        , diskHold(recorder.diskHoldHandler_)
        , prepare(recorder.filePreparation_)
        , fileFailure(recorder.fileFailureHandler_)
        , url(url)
        , find(std::move(find))
        , limitSeconds(std::chrono::duration<double>(recorder.backlogLimit_).count())
        , startedAt(TrackRecorder::countedFrom(recorder.startPress_, std::chrono::steady_clock::now()))
    {
    }
    ~Take() { complete(); }

    // The source's rate sizes what may wait in memory; before the stream opens.
    void learn(const platform::AudioSourceInfo& source)
    {
        rate = double(source.sampleRate);
        backlog.emplace(std::size_t(rate * limitSeconds));
        heard.emplace(rate);
        noticeFrames = std::size_t(rate * std::chrono::duration<double>(holdNoticeAfter).count());
        sourceKnown.store(true);
    }

    // Throws the capture's error (platform::AudioError).
    void openStream(const platform::AudioSourceInfo& source)
    {
        platform::AudioCapture::Options options;
        options.sourceIndex = source.index;
        options.sampleRate = source.sampleRate;
        options.fragmentFrames = std::max<std::uint32_t>(source.sampleRate / 10, 1); // 100 ms
        options.ringFrames = source.sampleRate * 10;
        // The track counts from the start, however long the stream takes to open and to hear.
        options.startedAt = startedAt;
        platform::AudioCapture::StreamEvents events;
        events.interrupted = [this](const std::string& reason) { onInterrupted(reason); };
        events.resumed = [this](std::uint64_t gap) { onResumed(gap); };
        capture.start(options, [this](std::span<const float> samples) { onBuffer(samples); }, std::move(events));
    }

    // The writing thread of a take that left its stream to it: the source found and its stream
    // opened, unless cut meanwhile, all off the owner's thread. False when the source cannot be
    // recorded; said as a file that cannot be made is.
    bool openHere()
    {
        try {
            const platform::AudioSourceInfo source = find();
            learn(source);
            {
                std::lock_guard lock(streaming);
                // Cut before the stream opened: nothing was heard, and the file is still made, empty.
                if (isCut.load()) {
                    backlog->close();
                    return true;
                }
                opening = true;
            }
            // Outside the lock: a cut meanwhile (the stop, on the window's thread) does not wait for a
            // sound server that takes its time to answer, or hangs; the stream is closed here instead.
            try {
                openStream(source);
            } catch (...) {
                std::lock_guard lock(streaming);
                opening = false;
                throw;
            }
            std::lock_guard lock(streaming);
            opening = false;
            if (isCut.load()) {
                // All it heard is after the cut: the track holds the silence up to the stop press.
                capture.discard(cutAt.load());
                backlog->close();
            }
        } catch (const std::exception& error) {
            platform::Log::parlora(logName + ": cannot record from the sound server: " + error.what(),
                                   platform::LogLevel::error);
            fileFailed.store(true);
            if (fileFailure) fileFailure(std::current_exception());
            return false;
        }
        return true;
    }

    // Throws the file's error: platform::AudioError.
    void createFile()
    {
        writer = std::make_unique<TrackWriter>(url, rate);
        // Opened while the disk answers: the quit may have to hand the file to the disk helper when
        // it does not.
        spareFd = ::open(url.c_str(), O_WRONLY | O_CLOEXEC);
    }

    // The capture's delivery thread: nothing here waits for the disk.
    void onBuffer(std::span<const float> frames)
    {
        if (paused.load() || fileFailed.load()) return;
        const std::size_t dropped = backlog->put(frames);
        if (dropped == 0) {
            overflowing = false;
        } else if (!overflowing) {
            overflowing = true;
            platform::Log::parlora(logName + ": the disk has held " + url.string() + " for longer than the "
                                       + secondsText(limitSeconds)
                                       + " s that may wait in memory: audio is lost until it takes writes again, "
                                         "and silence of its length takes its place",
                                   platform::LogLevel::error);
        }
        // Said from a few seconds of waiting on, and until the writer has nearly caught up, so that a
        // backlog hovering at the mark does not come and go.
        const std::size_t queued = backlog->queuedFrames();
        const std::size_t mark = std::min(noticeFrames, backlog->capacity());
        if (dropped > 0 || (mark > 0 && queued >= mark)) holding = true;
        else if (queued < mark / 2) holding = false;
        reportHold(holding);
        hear(frames);
    }

    // The meter and the live transcript take what is heard as it is heard, in the recording's format
    // (its own converter, as the file's makes it): a disk that holds the file, or lost what waited for
    // it, holds neither of them. The delivery thread, then the completing one with the converter's
    // last frames (`end`).
    void hear(std::span<const float> frames, bool end = false)
    {
        if (handOnStopped.load()) return;
        std::optional<std::string> failed;
        const std::uint32_t produced = heard->run(frames, end, failed);
        if (produced == 0) return;
        // What comes after the cut was heard before it: a meter that moves now would show another
        // moment, and the last partial buffer's peak far less than was heard.
        if (level && !isCut.load()) {
            // The same after the sound server's loss, until it is back: the meter fell to nothing
            // then.
            std::lock_guard lock(meter);
            if (!serverAway) level(peakLevel(std::span<const std::int16_t>(heard->pcm.data(), produced)));
        }
        if (samples) samples(std::span<const float>(heard->output.floatChannelData()[0], produced));
    }

    // Tells the owner of a change in the hold: whether it holds, and the lost time by tenths.
    void reportHold(bool isHolding)
    {
        const double lost = std::floor(double(backlog->droppedFrames()) / rate * 10.0) / 10.0;
        const DiskHold now{isHolding, lost};
        if (now == reported) return;
        if (reported.holding != isHolding)
            platform::Log::parlora(logName + (isHolding ? ": the disk holds " : ": the disk takes writes again for ")
                                       + url.string() + ", " + secondsText(double(backlog->pendingFrames()) / rate)
                                       + " s wait in memory, " + secondsText(double(backlog->droppedFrames()) / rate)
                                       + " s lost so far",
                                   isHolding ? platform::LogLevel::warning : platform::LogLevel::notice);
        reported = now;
        if (diskHold) diskHold(now);
    }

    // Seconds captured before now that the file does not hold yet.
    double waitingSeconds() const
    {
        if (!sourceKnown.load()) return 0;
        return double(backlog->pendingFrames() + inFlight.load()) / rate;
    }

    // Counted as the frames arrive, never from what the writing thread has taken: the backlog alone
    // knows them all at any moment, also while a write the disk holds keeps that thread.
    double recordedSeconds() const
    {
        if (!sourceKnown.load()) return 0;
        return double(backlog->putFrames()) / rate;
    }

    double lostSeconds() const
    {
        if (!sourceKnown.load()) return 0;
        return double(backlog->droppedFrames()) / rate;
    }

    // The writing thread: the stream and the file first, where the start left them here, then the
    // frames as fast as the disk lets it, a second at most per write.
    void write()
    {
        if (!sourceKnown.load() && !openHere()) return;
        if (!writer) {
            try {
                if (prepare) prepare();
                createFile();
            } catch (const std::exception& error) {
                platform::Log::parlora(logName + ": cannot record into " + url.string() + ": " + error.what(),
                                       platform::LogLevel::error);
                fileFailed.store(true);
                if (fileFailure) fileFailure(std::current_exception());
                return;
            }
        }
        std::vector<float> block;
        while (backlog->take(block, std::max<std::size_t>(std::size_t(rate), 1))) {
            {
                std::lock_guard lock(tail);
                if (tailHandedOver) return;
                writing = block;
                writingAt = writer->framesWritten();
            }
            inFlight.store(block.size());
            const TrackWriter::Result result = writer->process(block);
            inFlight.store(0);
            {
                std::lock_guard lock(tail);
                writing.clear();
                // The helper has this and what follows, and writes the header that states it.
                if (tailHandedOver) return;
            }
            handOn(result);
        }
    }

    // The quit: see TrackRecorder::Remainder::handOverWaiting.
    double handOverWaiting(const std::filesystem::path& heldWhileWriting)
    {
        std::lock_guard lock(tail);
        // Only a write the disk holds up: otherwise the writing thread is not waiting for the disk.
        if (tailHandedOver || writing.empty() || spareFd < 0) return 0;
        std::vector<float> waiting = writing;
        // The writing thread is in its write and takes nothing meanwhile; the stream is cut.
        backlog->close();
        for (std::vector<float> more; backlog->take(more, std::size_t(-1));)
            waiting.insert(waiting.end(), more.begin(), more.end());
        const std::vector<std::int16_t> samples = TrackWriter::recordingSamples(waiting, rate);
        const std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t));
        writer->leaveHeader();
        const auto header = platform::WavWriter::header(TrackWriter::kSampleRate, 1,
                                                        std::uint32_t(2 * (writingAt + samples.size())));
        const std::uint64_t dataAt = header.size() + 2 * writingAt;
        // The helper closes each descriptor once its bytes are written.
        const int forData = ::dup(spareFd);
        const int forHeader = ::dup(spareFd);
        const bool taken = forData >= 0 && forHeader >= 0 && platform::diskhelper::writeAt(forData, dataAt, bytes, heldWhileWriting)
                           && platform::diskhelper::writeAt(forHeader, 0, {reinterpret_cast<const char*>(header.data()), header.size()},
                                                            heldWhileWriting);
        if (forData >= 0) ::close(forData);
        if (forHeader >= 0) ::close(forHeader);
        if (!taken) return 0; // the next start mends a header that states less than the file holds
        tailHandedOver = true;
        return double(samples.size()) / TrackWriter::kSampleRate;
    }

    void handOn(const TrackWriter::Result& result)
    {
        framesWritten.store(writer->framesWritten());
        if (result.writeError) {
            platform::Log::parlora(logName + " write failed: " + *result.writeError, platform::LogLevel::error);
            if (!writeFailureReported) {
                writeFailureReported = true;
                if (writeFailure) writeFailure(*result.writeError, result.writeCause);
            }
            // What is heard from now on goes on to the meter and the live transcript only where the
            // recorder says so.
            if (!handOnAfterWriteFailure) handOnStopped.store(true);
        }
    }

    void onInterrupted(const std::string& reason)
    {
        platform::Log::parlora(logName + " stopped with error: " + reason, platform::LogLevel::error);
        {
            // The meter shows what is heard, and nothing is heard until the server is back.
            std::lock_guard lock(meter);
            serverAway = true;
            if (level) level(0.0f);
        }
        if (interruption) interruption(reason);
    }

    void onResumed(std::uint64_t gapFrames)
    {
        platform::Log::parlora(logName + " recording again: the sound server was away for "
                                   + secondsText(double(gapFrames) / rate) + " s, " + std::to_string(gapFrames)
                                   + " frames of silence written for the gap",
                               platform::LogLevel::warning);
        {
            std::lock_guard lock(meter);
            serverAway = false;
        }
        if (interruption) interruption(std::nullopt);
    }

    // The stream keeps nothing heard from now on; what it heard before still comes (endStream).
    // Waits for nothing: a stream still opening is closed by the writing thread once it is open.
    void cutStream()
    {
        std::lock_guard lock(streaming);
        if (!isCut.load()) cutAt.store(std::chrono::steady_clock::now());
        isCut.store(true);
        if (opening) return;
        capture.cut();
    }

    // What the stream heard before the cut reaches the backlog, which then closes: a moment for the
    // sound server to hand over the last of it (AudioCapture::drainPatience at most). A stream still
    // opening is ended by the writing thread once it is open.
    void endStream()
    {
        std::lock_guard lock(streaming);
        if (opening) return;
        // Without a file the frames go nowhere: nothing to wait for.
        if (fileFailed.load()) capture.discard();
        else capture.stop();
        if (sourceKnown.load()) backlog->close();
    }

    // The backlog written, the file completed, the figures logged. Once; may wait for the disk.
    void complete()
    {
        std::lock_guard lock(completing);
        if (completed) return;
        completed = true;
        cutStream();
        endStream();
        if (writingThread.joinable()) writingThread.join();
        // Nothing is heard any more: what the converter of what was heard still holds goes on too.
        if (heard) hear({}, true);
        bool handedOver = false;
        {
            std::lock_guard lock(tail);
            if (spareFd >= 0) ::close(spareFd);
            spareFd = -1;
            handedOver = tailHandedOver;
        }
        // Handed over, the file's header and end are the helper's to write.
        if (writer && !handedOver) handOn(writer->finish());
        if (!sourceKnown.load()) {
            platform::Log::parlora(logName + " stopped: nothing recorded into " + url.string());
            return;
        }
        // The stream is cut, so this thread is the hold's only reporter now: the file holds what it
        // will, and what was lost is final.
        reportHold(false);
        const auto failure = capture.failure();
        platform::Log::parlora(logName + " stopped: " + std::to_string(framesWritten.load()) + " frames written to "
                               + url.string() + ", " + std::to_string(capture.droppedFrames()) + " dropped, "
                               + std::to_string(backlog->droppedFrames()) + " (" + secondsText(double(backlog->droppedFrames()) / rate)
                               + " s) held past the backlog and written as silence, "
                               + std::to_string(capture.holeFrames()) + " in holes, "
                               + std::to_string(capture.leadFrames()) + " of silence before the stream's first sample, "
                               + std::to_string(capture.skippedFrames())
                               + " the sound server stamped before the start and left out, "
                               + std::to_string(capture.gapFrames()) + " of silence while the sound server was away; "
                               + secondsText(double(backlog->peakFrames()) / rate) + " s waited for the disk at most"
                               + (failure ? ", the stream ended on its own: " + *failure : std::string()));
    }

    // A start whose stream failed, before the writing thread began: nothing was recorded, the file
    // made for it goes.
    void abandon()
    {
        std::lock_guard lock(completing);
        completed = true;
        cutStream();
        endStream();
        {
            std::lock_guard lock(tail);
            if (spareFd >= 0) ::close(spareFd);
            spareFd = -1;
        }
        if (!writer) return;
        writer.reset();
        std::error_code ignored;
        std::filesystem::remove(url, ignored); // it holds nothing but the header
    }

    const std::string logName;
    const bool handOnAfterWriteFailure;
    std::atomic<bool> paused; // the recorder's until the cut, this take's own from then on
    const LevelHandler level;
    const SamplesHandler samples;
    const InterruptionHandler interruption;
    const WriteFailureHandler writeFailure;
    const DiskHoldHandler diskHold;
    const FilePreparation prepare;
    const FileFailureHandler fileFailure; // set: the writing thread opens the stream and makes the file
    const std::filesystem::path url;
    const SourceLookup find;
    const double limitSeconds;
    const std::chrono::steady_clock::time_point startedAt;
    // Known once the source is found (`sourceKnown`), before the stream's first frame.
    double rate = 0;
    std::optional<FrameBacklog> backlog;
    std::optional<TrackWriter::Conversion> heard; // the delivery thread's, then the completing one's
    std::atomic<bool> handOnStopped{false};       // the file refused audio, and nothing more goes on
    std::size_t noticeFrames = 0;
    std::atomic<bool> sourceKnown{false};
    std::mutex streaming; // the stream's opening and its cut
    bool opening = false;  // under `streaming`: the writing thread opens the stream now
    std::atomic<std::chrono::steady_clock::time_point> cutAt{}; // the stop press, once cut
    std::unique_ptr<TrackWriter> writer; // the writing thread's once it runs
    std::atomic<bool> fileFailed{false};
    std::atomic<std::size_t> inFlight{0}; // frames the writing thread has taken and not written yet
    platform::AudioCapture capture;
    std::thread writingThread;
    std::atomic<bool> isCut{false};
    int spareFd = -1; // the file, for the disk helper
    std::mutex tail;  // the write under way, and its hand-over at the quit
    std::vector<float> writing; // under `tail`: the block the writing thread writes now
    std::uint64_t writingAt = 0; // under `tail`: the frames the file held before it
    bool tailHandedOver = false; // under `tail`
    std::atomic<std::uint64_t> framesWritten{0};
    bool overflowing = false;          // delivery thread
    bool holding = false;              // delivery thread
    DiskHold reported;                 // delivery thread, then the completing one
    bool writeFailureReported = false; // writing thread, then the completing one
    std::mutex meter;                  // the level handler's calls, from the delivery thread's buffers and events
    bool serverAway = false;           // under `meter`
    std::mutex completing;
    bool completed = false;
};

class SourceRecorder::TakeRemainder final : public TrackRecorder::Remainder {
public:
    explicit TakeRemainder(std::shared_ptr<Take> take)
        : take_(std::move(take))
    {
    }
    ~TakeRemainder() override { complete(); }
    void complete() override
    {
        if (take_) take_->complete();
    }
    double waitingSeconds() const override { return take_ ? take_->waitingSeconds() : 0; }
    double handOverWaiting(const std::filesystem::path& heldWhileWriting) override
    {
        return take_ ? take_->handOverWaiting(heldWhileWriting) : 0;
    }
    double recordedSeconds() const override { return take_ ? take_->recordedSeconds() : 0; }
    double lostSeconds() const override { return take_ ? take_->lostSeconds() : 0; }

private:
    std::shared_ptr<Take> take_;
};

SourceRecorder::SourceRecorder(std::string logName, bool handOnAfterWriteFailure)
    : logName_(std::move(logName))
    , handOnAfterWriteFailure_(handOnAfterWriteFailure)
{
}

SourceRecorder::~SourceRecorder()
{
    stop();
}

bool SourceRecorder::isRecording() const
{
    return take_ != nullptr;
}

bool SourceRecorder::isInterrupted() const
{
    return take_ && take_->capture.isInterrupted();
}

std::uint64_t SourceRecorder::framesWritten() const
{
    return last_ ? last_->framesWritten.load() : 0;
}

void SourceRecorder::takeHandlers(LevelHandler levelHandler, SamplesHandler samplesHandler)
{
    levelHandler_ = std::move(levelHandler);
    samplesHandler_ = std::move(samplesHandler);
    paused_.store(false);
}

void SourceRecorder::setPaused(bool paused)
{
    paused_.store(paused);
    if (take_) take_->paused.store(paused);
}

bool SourceRecorder::setFileCreation(FilePreparation prepare, FileFailureHandler failed)
{
    filePreparation_ = std::move(prepare);
    fileFailureHandler_ = std::move(failed);
    return fileFailureHandler_ != nullptr;
}

void SourceRecorder::begin(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler,
                           const SourceLookup& find)
{
    // A recorder that is still running (an owner that skipped stop) is ended first, so there is
    // never a second stream behind the first.
    stop();
    if (fileFailureHandler_) {
        // Finding the source and opening its stream take the sound server's round trips, tens of
        // milliseconds on a busy machine: the writing thread does both, then makes the file.
        takeHandlers(std::move(levelHandler), std::move(samplesHandler));
        auto take = std::make_shared<Take>(*this, url, find);
        Take* const recording = take.get();
        take->writingThread = std::thread([recording] { recording->write(); });
        take_ = take;
        last_ = std::move(take);
        return;
    }
    const platform::AudioSourceInfo source = find();
    takeHandlers(std::move(levelHandler), std::move(samplesHandler));
    auto take = std::make_shared<Take>(*this, url, find);
    Take* const recording = take.get();
    take->learn(source);
    try {
        if (filePreparation_) filePreparation_();
        take->createFile();
        take->openStream(source);
    } catch (...) {
        take->abandon(); // nothing runs yet, and nothing was recorded
        throw;
    }
    // From the stream's first frames on; they wait in the backlog while the file is made.
    take->writingThread = std::thread([recording] { recording->write(); });
    take_ = take;
    last_ = std::move(take);
}

std::unique_ptr<TrackRecorder::Remainder> SourceRecorder::cut()
{
    std::shared_ptr<Take> take = std::move(take_);
    if (take) take->cutStream();
    return std::make_unique<TakeRemainder>(std::move(take));
}

void SourceRecorder::stop()
{
    cut()->complete();
}

} // namespace parlora
