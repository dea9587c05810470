#include "platform/audio/AudioCapture.h"

#include "platform/audio/AudioError.h"
#include "platform/audio/PulseConnection.h"

#include <algorithm>
#include <cstring>

namespace platform {

struct AudioCapture::Stream {
    AudioCapture* owner = nullptr;
    pa_stream* stream = nullptr;

    // Server thread: copies what the server has into the ring; never allocates.
    static void onReadable(pa_stream* stream, std::size_t, void* userdata)
    {
        auto* owner = static_cast<Stream*>(userdata)->owner;
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            const std::size_t frames = bytes / sizeof(float);
            if (!data) owner->holes_.fetch_add(frames);
            const std::uint64_t write = owner->writePosition_.load(std::memory_order_relaxed);
            const std::uint64_t room = owner->ring_.size() - (write - owner->readPositionSnapshot());
            const std::size_t copied = std::min<std::uint64_t>(frames, room);
            const std::size_t capacity = owner->ring_.size();
            for (std::size_t done = 0; done < copied;) {
                const std::size_t at = (write + done) % capacity;
                const std::size_t run = std::min(copied - done, capacity - at);
                if (data)
                    std::memcpy(owner->ring_.data() + at, static_cast<const float*>(data) + done, run * sizeof(float));
                else
                    std::fill_n(owner->ring_.data() + at, run, 0.0f);
                done += run;
            }
            if (copied < frames) owner->dropped_.fetch_add(frames - copied);
            owner->writePosition_.store(write + copied, std::memory_order_release);
            pa_stream_drop(stream);
        }
        owner->signal_.fetch_add(1);
        owner->signal_.notify_one();
    }

    static void onState(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<Stream*>(userdata);
        const auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || (state == PA_STREAM_TERMINATED && !self->owner->stopping_.load()))
            self->owner->setFailure("The recording stream ended: " +
                                    std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream)))));
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(self->mainloop), 0);
    }

    static void onSuccess(pa_stream*, int success, void* userdata)
    {
        auto* self = static_cast<Stream*>(userdata);
        self->lastSuccess = success;
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(self->mainloop), 0);
    }

    void* mainloop = nullptr;
    int lastSuccess = 1;
};

AudioCapture::AudioCapture() = default;

AudioCapture::~AudioCapture()
{
    stop();
}

std::optional<std::string> AudioCapture::failure() const
{
    std::lock_guard lock(failureMutex_);
    return failure_;
}

void AudioCapture::setFailure(const std::string& reason)
{
    std::lock_guard lock(failureMutex_);
    if (!failure_) failure_ = reason;
}

namespace {

struct SourceLookup {
    pa_threaded_mainloop* mainloop;
    std::optional<std::string> name;
};

void lookUpSource(pa_context*, const pa_source_info* info, int end, void* userdata)
{
    auto* lookup = static_cast<SourceLookup*>(userdata);
    if (!end && info && info->name) lookup->name = info->name;
    if (end) pa_threaded_mainloop_signal(lookup->mainloop, 0);
}

} // namespace

void AudioCapture::start(const Options& options, BufferCallback callback)
{
    stop();
    if (options.sampleRate == 0 || options.fragmentFrames == 0)
        throw AudioError(AudioError::Kind::invalidArgument, "Capture needs a sample rate and a fragment size above 0");

    auto connection = std::make_unique<PulseConnection>("Parlora capture");
    auto stream = std::make_unique<Stream>();
    stream->owner = this;
    stream->mainloop = connection->mainloop();

    ring_.assign(std::max(options.ringFrames, options.fragmentFrames * 2), 0.0f);
    fragment_.assign(options.fragmentFrames, 0.0f);
    fragmentFrames_ = options.fragmentFrames;
    writePosition_.store(0);
    readPosition_ = 0;
    readShared_.store(0);
    delivered_.store(0);
    dropped_.store(0);
    holes_.store(0);
    stopping_.store(false);
    paused_.store(false);
    {
        std::lock_guard lock(failureMutex_);
        failure_.reset();
    }

    std::string failure;
    {
        PulseLock lock(*connection);
        std::optional<std::string> sourceName;
        if (options.sourceIndex) {
            SourceLookup lookup{connection->mainloop(), std::nullopt};
            connection->await(pa_context_get_source_info_by_index(connection->context(), *options.sourceIndex, lookUpSource, &lookup));
            if (!lookup.name) failure = "No audio input device with id " + std::to_string(*options.sourceIndex);
            sourceName = lookup.name;
        }
        if (failure.empty()) {
            const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, options.sampleRate, 1};
            stream->stream = pa_stream_new(connection->context(), "Parlora recording", &sampleSpec, nullptr);
            if (!stream->stream) failure = "Cannot create a recording stream: " + connection->lastError();
        }
        if (failure.empty()) {
            pa_stream_set_state_callback(stream->stream, Stream::onState, stream.get());
            pa_stream_set_read_callback(stream->stream, Stream::onReadable, stream.get());
            pa_buffer_attr attributes{};
            attributes.maxlength = std::uint32_t(-1);
            attributes.tlength = std::uint32_t(-1);
            attributes.prebuf = std::uint32_t(-1);
            attributes.minreq = std::uint32_t(-1);
            attributes.fragsize = options.fragmentFrames * std::uint32_t(sizeof(float));
            if (pa_stream_connect_record(stream->stream, sourceName ? sourceName->c_str() : nullptr, &attributes,
                                         PA_STREAM_ADJUST_LATENCY) < 0) {
                failure = "Cannot open the recording stream: " + connection->lastError();
            } else {
                for (;;) {
                    const auto state = pa_stream_get_state(stream->stream);
                    if (state == PA_STREAM_READY) break;
                    if (!PA_STREAM_IS_GOOD(state)) {
                        failure = "Cannot open the recording stream: " + connection->lastError();
                        break;
                    }
                    pa_threaded_mainloop_wait(connection->mainloop());
                }
            }
        }
        if (!failure.empty() && stream->stream) {
            stopping_.store(true);
            pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
            pa_stream_disconnect(stream->stream);
            pa_stream_unref(stream->stream);
            stream->stream = nullptr;
        }
    }
    if (!failure.empty()) throw AudioError(AudioError::Kind::deviceUnavailable, failure);

    connection_ = std::move(connection);
    stream_ = std::move(stream);
    callback_ = std::move(callback);
    running_.store(true);
    delivery_ = std::jthread([this](std::stop_token stop) { deliver(stop); });
}

void AudioCapture::deliver(std::stop_token stop)
{
    const std::size_t capacity = ring_.size();
    for (;;) {
        const std::uint32_t seen = signal_.load();
        const std::uint64_t available = writePosition_.load(std::memory_order_acquire) - readPosition_;
        const bool ending = stop.stop_requested();
        if (available >= fragmentFrames_ || (ending && available > 0)) {
            const std::size_t frames = std::min<std::uint64_t>(available, fragmentFrames_);
            for (std::size_t done = 0; done < frames;) {
                const std::size_t at = (readPosition_ + done) % capacity;
                const std::size_t run = std::min(frames - done, capacity - at);
                std::memcpy(fragment_.data() + done, ring_.data() + at, run * sizeof(float));
                done += run;
            }
            readPosition_ += frames;
            readShared_.store(readPosition_, std::memory_order_release);
            if (callback_) callback_(std::span<const float>(fragment_.data(), frames));
            delivered_.fetch_add(frames);
            continue;
        }
        if (ending) return;
        signal_.wait(seen);
    }
}

void AudioCapture::pause()
{
    cork(true);
}

void AudioCapture::resume()
{
    cork(false);
}

void AudioCapture::cork(bool paused)
{
    if (!connection_ || !stream_ || !stream_->stream) return;
    PulseLock lock(*connection_);
    stream_->lastSuccess = 1;
    connection_->await(pa_stream_cork(stream_->stream, paused ? 1 : 0, Stream::onSuccess, stream_.get()));
    if (!stream_->lastSuccess)
        throw AudioError(AudioError::Kind::deviceUnavailable,
                         std::string(paused ? "Cannot pause" : "Cannot resume") + " the recording: " + connection_->lastError());
    paused_.store(paused);
}

void AudioCapture::stop()
{
    stopping_.store(true);
    if (connection_ && stream_ && stream_->stream) {
        PulseLock lock(*connection_);
        pa_stream_set_read_callback(stream_->stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream_->stream, nullptr, nullptr);
        pa_stream_disconnect(stream_->stream);
        pa_stream_unref(stream_->stream);
        stream_->stream = nullptr;
    }
    if (delivery_.joinable()) {
        delivery_.request_stop();
        signal_.fetch_add(1);
        signal_.notify_all();
        delivery_.join();
    }
    stream_.reset();
    connection_.reset();
    callback_ = nullptr;
    running_.store(false);
    paused_.store(false);
}

} // namespace platform
