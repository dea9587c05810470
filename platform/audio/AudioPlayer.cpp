/*
 * Streams a file to a PulseAudio playback stream and keeps track of the position heard. The
 * owner's calls connect, cork, flush and seek, while the server's thread pulls audio through a
 * write callback that reads the file. Both sides share the file, the written position and the
 * end-of-file state, so they touch them under the connection's lock once a stream exists. Reaching
 * the end of the file starts a drain, and its completion clears the playing flag. Releasing the
 * stream puts the heard position back into the file, where the next connection picks it up.
 */
#include "platform/audio/AudioPlayer.h"

#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/PulseConnection.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {

// The callbacks get this object as their userdata, so they must be unset before it is destroyed.
struct AudioPlayer::Stream {
    AudioPlayer* owner = nullptr;
    pa_stream* stream = nullptr;
    // Set only while a drain is pending. With endOfFile true and no drain left, the file has been
    // played out, which play() uses to decide on a restart.
    pa_operation* drain = nullptr;
    std::int64_t writtenFrame = 0; // the file frame the next write starts at
    bool endOfFile = false;
    std::vector<float> block;

    // Server thread, lock held: hands the server as much of the file as it asks for.
    static void onWritable(pa_stream* stream, std::size_t bytes, void* userdata)
    {
        auto* self = static_cast<Stream*>(userdata);
        AudioPlayer* owner = self->owner;
        // The server may go on asking after the last frame; answering would start another drain.
        if (self->endOfFile) return;
        const std::size_t frameBytes = sizeof(float) * owner->channelCount_;
        // Only whole frames are written: with two channels a frame is 8 bytes, so a request for
        // 1004 bytes gives 125 frames.
        std::size_t frames = bytes / frameBytes;
        while (frames > 0) {
            // Bounds the block's memory: a request for 10000 frames is read as 4096, 4096 and
            // 1808.
            const std::size_t chunk = std::min<std::size_t>(frames, 4096);
            self->block.resize(chunk * owner->channelCount_);
            std::size_t got = 0;
            try {
                got = owner->file_->readInterleaved(self->block.data(), chunk);
            } catch (const AudioError&) {
                got = 0; // an unreadable rest of the file ends playback like its end would
            }
            if (got == 0) {
                self->finish(stream);
                return;
            }
            // Without a free callback the server library copies the data, so block can be refilled
            // in the next round.
            pa_stream_write(stream, self->block.data(), got * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            self->writtenFrame += std::int64_t(got);
            frames -= got;
        }
    }

    // Called with the lock held. The drain completes once the server has played everything
    // written, so playing_ stays true until the tail is heard.
    void finish(pa_stream* s)
    {
        endOfFile = true;
        if (!drain) drain = pa_stream_drain(s, onDrained, this);
    }

    static void onDrained(pa_stream*, int success, void* userdata)
    {
        auto* self = static_cast<Stream*>(userdata);
        if (self->drain) {
            pa_operation_unref(self->drain);
            self->drain = nullptr;
        }
        if (success) self->owner->playing_.store(false);
    }

    // Completion of a cork or flush: wakes the owner waiting for it.
    static void onDone(pa_stream*, int, void* userdata)
    {
        pa_threaded_mainloop_signal(static_cast<Stream*>(userdata)->mainloop, 0);
    }

    static void onState(pa_stream*, void* userdata)
    {
        pa_threaded_mainloop_signal(static_cast<Stream*>(userdata)->mainloop, 0);
    }

    // Needs the lock. A cancelled operation no longer calls onDrained, so its reference is dropped
    // here; otherwise a drain begun before a seek could end playback after it.
    void cancelDrain()
    {
        if (!drain) return;
        pa_operation_cancel(drain);
        pa_operation_unref(drain);
        drain = nullptr;
    }

    pa_threaded_mainloop* mainloop = nullptr;
};

AudioPlayer::AudioPlayer(const std::filesystem::path& path)
    : file_(std::make_unique<AVAudioFile>(path))
{
    sampleRate_ = file_->processingFormat().sampleRate();
    channelCount_ = file_->processingFormat().channelCount();
    lengthFrames_ = file_->length();
}

AudioPlayer::~AudioPlayer()
{
    release();
}

double AudioPlayer::duration() const
{
    return double(lengthFrames_) / sampleRate_;
}

bool AudioPlayer::prepareToPlay()
{
    return connect();
}

// Builds connection and stream in locals and stores them in the members only when the stream is
// ready, so a failure leaves the player unconnected and a later call can try again.
bool AudioPlayer::connect()
{
    if (stream_) return true;
    try {
        auto connection = std::make_unique<PulseConnection>("Parlora playback");
        auto stream = std::make_unique<Stream>();
        stream->owner = this;
        stream->mainloop = connection->mainloop();
        PulseLock lock(*connection);
        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate_), std::uint8_t(channelCount_)};
        stream->stream = pa_stream_new(connection->context(), "Parlora playback", &sampleSpec, nullptr);
        if (!stream->stream) return false;
        // Set before connecting and with the lock held, so no state change slips past the wait
        // loop below.
        pa_stream_set_state_callback(stream->stream, Stream::onState, stream.get());
        pa_stream_set_write_callback(stream->stream, Stream::onWritable, stream.get());
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        // At 44100 Hz stereo this is 4410 frames of 8 bytes, or 35280 bytes. The fields set to -1
        // leave the choice to the server.
        attributes.tlength = std::uint32_t(sampleRate_ / 10) * std::uint32_t(sizeof(float) * channelCount_); // 100 ms
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(-1);
        bool ready = false;
        // Takes up a position set while no stream existed. It must precede the connect, since the
        // server can ask for data during the wait below and onWritable then advances this value.
        stream->writtenFrame = file_->framePosition();
        // Corked means silent until play(). The timing flags keep the latency estimate fresh, so
        // currentTime() need not ask the server on each call.
        const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                             | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream->stream, nullptr, &attributes, flags, nullptr, nullptr) == 0) {
            for (;;) {
                const auto state = pa_stream_get_state(stream->stream);
                if (state == PA_STREAM_READY) ready = true;
                if (state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(connection->mainloop());
            }
        }
        if (!ready) {
            // Disconnecting changes the state, so the callbacks go first; the Stream they point to
            // is destroyed on return.
            pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream->stream, nullptr, nullptr);
            pa_stream_disconnect(stream->stream);
            pa_stream_unref(stream->stream);
            return false;
        }
        // Moving the pointers leaves both objects at their addresses, so the lock and the
        // callbacks' userdata stay valid.
        connection_ = std::move(connection);
        stream_ = std::move(stream);
        return true;
    } catch (const AudioError&) {
        return false;
    }
}

void AudioPlayer::release()
{
    playing_.store(false);
    if (!stream_) return;
    // The position becomes what was heard, so a later play() goes on from there.
    const double heard = currentTime();
    {
        // The inner scope ends the lock before connection_ is reset, as the lock refers to that
        // connection.
        PulseLock lock(*connection_);
        stream_->cancelDrain();
        pa_stream_set_state_callback(stream_->stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream_->stream, nullptr, nullptr);
        pa_stream_disconnect(stream_->stream);
        pa_stream_unref(stream_->stream);
    }
    stream_.reset();
    connection_.reset();
    // Done last, when no callback can read the file any more: 1.5 s heard at 44100 Hz sets frame
    // 66150.
    file_->setFramePosition(std::int64_t(std::llround(heard * sampleRate_)));
}

bool AudioPlayer::play()
{
    if (stream_) {
        PulseLock lock(*connection_);
        // A drain still pending means the tail was paused before it was heard, so playback resumes
        // there instead of restarting.
        if (stream_->endOfFile && !stream_->drain) {
            // Played out: start over, as a player does after its end.
            stream_->endOfFile = false;
            file_->setFramePosition(0);
            stream_->writtenFrame = 0;
            connection_->await(pa_stream_flush(stream_->stream, Stream::onDone, stream_.get()));
        }
    } else if (!connect()) {
        return false;
    }
    PulseLock lock(*connection_);
    // Set before uncorking: a short file may be fully written already, and its drain could finish
    // during the wait. Setting the flag afterwards would overwrite the false stored by onDrained.
    playing_.store(true);
    connection_->await(pa_stream_cork(stream_->stream, 0, Stream::onDone, stream_.get()));
    // Ask for data at once; the server calls back as it wants more.
    const std::size_t writable = pa_stream_writable_size(stream_->stream);
    // A size of -1 reports an error. The callback is called directly here, on the owner's thread,
    // under the lock it expects.
    if (writable != std::size_t(-1) && writable > 0) Stream::onWritable(stream_->stream, writable, stream_.get());
    return true;
}

void AudioPlayer::pause()
{
    playing_.store(false);
    if (!stream_) return;
    PulseLock lock(*connection_);
    // Corking keeps what the server has buffered, so play() continues without a gap in the audio.
    connection_->await(pa_stream_cork(stream_->stream, 1, Stream::onDone, stream_.get()));
}

void AudioPlayer::stop()
{
    release();
}

double AudioPlayer::currentTime() const
{
    if (!stream_) return double(file_->framePosition()) / sampleRate_;
    PulseLock lock(*connection_);
    pa_usec_t latency = 0;
    int negative = 0;
    // Without a usable latency the position is simply what was written. Otherwise 88200 frames at
    // 44100 Hz with 150000 µs of latency give 2.0 - 0.15 = 1.85 s.
    if (pa_stream_get_latency(stream_->stream, &latency, &negative) < 0 || negative) latency = 0;
    const double written = double(stream_->writtenFrame) / sampleRate_;
    return std::clamp(written - double(latency) / 1e6, 0.0, duration());
}

void AudioPlayer::setCurrentTime(double seconds)
{
    // NaN and infinity have no meaningful rounding to a frame number, so they go to the start.
    if (!std::isfinite(seconds)) seconds = 0;
    const auto frame = std::clamp<std::int64_t>(std::int64_t(std::llround(seconds * sampleRate_)), 0, lengthFrames_);
    if (!stream_) {
        file_->setFramePosition(frame);
        return;
    }
    PulseLock lock(*connection_);
    // Comes before the seek so that the old end of the file cannot clear playing_ at the new
    // position.
    stream_->cancelDrain();
    connection_->await(pa_stream_flush(stream_->stream, Stream::onDone, stream_.get()));
    file_->setFramePosition(frame);
    // Must match the file's position, because currentTime() counts from it.
    stream_->writtenFrame = frame;
    stream_->endOfFile = false;
    // While paused, the refill is left to play(), which makes the same request after uncorking.
    if (playing_.load()) {
        const std::size_t writable = pa_stream_writable_size(stream_->stream);
        if (writable != std::size_t(-1) && writable > 0) Stream::onWritable(stream_->stream, writable, stream_.get());
    }
}

} // namespace platform
