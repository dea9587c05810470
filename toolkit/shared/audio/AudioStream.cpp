/*
 * Cuts a stream of samples into time-stamped chunks that may overlap. The samples lie in one
 * linear buffer: buffer_[0] has the time bufferStartTime_, and writeIndex_ counts the samples
 * held. write() places a block, evening out gaps and overlaps in time, then hands chunks to the
 * bound callback while enough samples are there; without a callback they wait for nextChunk().
 * queue_ guards the buffer, its times and the callback, asyncMutex_ guards the delivery queue and
 * its first failure, and callbacks run with neither held.
 */
#include "toolkit/shared/audio/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/dispatch/SerialQueue.h"

#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa {

namespace {
const char* describe(AudioStreamError::Kind kind) {
    switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall: return "The audio stream's buffer is smaller than one chunk";
    case AudioStreamError::Kind::invalidChunkSkip: return "The audio stream's chunk skip is out of range";
    case AudioStreamError::Kind::invalidChunkDuration: return "The audio stream's chunk duration is out of range";
    }
    return "";
}
} // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(checkedRound<std::int64_t>(chunkDuration_ * sampleRate, "chunk size")),
      skipSize_(checkedRound<std::int64_t>(chunkSkip_ * sampleRate, "chunk skip size")), chunkingStrategy_(chunkingStrategy),
      converter_(AudioConverter::withSampleRate(sampleRate)) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    // By default there is room for one chunk plus one skip: 2 s chunks with a 0.5 s skip at 16000
    // Hz give 32000 + 8000 = 40000 samples.
    const auto capacity =
        checkedRound<std::int64_t>(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_) * sampleRate, "buffer capacity");
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<size_t>(capacity), 0.0f);
    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        // The zeros just assigned count as past audio. With those sizes 24000 are held from the
        // start, dated 1.5 s before streamStartTime, so 8000 new samples complete the first chunk.
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        // Chunks grow by one skip each, here 8000, 16000, 24000 and then 32000 samples.
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

bool AudioStream::hasChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

std::int64_t AudioStream::bufferedSamples() const {
    std::shared_lock lock(queue_);
    return writeIndex_;
}

double AudioStream::bufferStartTime() const {
    std::shared_lock lock(queue_);
    return bufferStartTime_;
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
}

AudioStream::~AudioStream() {
    // Queued jobs capture `this`, so the queue is stopped while the members they use still exist.
    if (deliveries_) deliveries_->stop();
}

void AudioStream::bindAsync(std::function<void(std::vector<float>, double)> callback) {
    platform::SerialQueue* queue = nullptr;
    {
        std::lock_guard lock(asyncMutex_);
        if (!deliveries_) deliveries_ = std::make_unique<platform::SerialQueue>("Sonexa.AudioStream.delivery");
        queue = deliveries_.get();
    }
    bind([this, queue, callback = std::move(callback)](const std::vector<float>& samples, double time) {
        // The samples are copied into the job because write() destroys its chunk after this call.
        // Only the first exception is kept, for the next non-empty write() or wait to throw.
        queue->async([this, callback, samples, time]() mutable {
            try {
                callback(std::move(samples), time);
            } catch (...) {
                std::lock_guard lock(asyncMutex_);
                if (!asyncFailure_) asyncFailure_ = std::current_exception();
            }
        });
    });
}

void AudioStream::waitForAsyncDeliveries() {
    platform::SerialQueue* queue = nullptr;
    {
        std::lock_guard lock(asyncMutex_);
        queue = deliveries_.get();
    }
    // The queue is serial, so this empty job returns only after the deliveries queued before it.
    if (queue) queue->sync([] {});
    rethrowAsyncFailure();
}

void AudioStream::rethrowAsyncFailure() {
    std::exception_ptr failure;
    {
        std::lock_guard lock(asyncMutex_);
        failure = std::exchange(asyncFailure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
}

std::int64_t AudioStream::fillLimit() const {
    // The length to which an overflowing buffer is cut: just the next chunk for useMostRecent,
    // otherwise the whole capacity.
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
}

// `d` may exceed writeIndex_. The index then turns negative and tells admit() how many incoming
// values to leave out.
void AudioStream::dropFront(std::int64_t d) {
    if (d < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + d, static_cast<size_t>(writeIndex_ - d) * sizeof(float));
    writeIndex_ -= d;
    bufferStartTime_ += static_cast<double>(d) / sampleRate_;
}

// Adds k values (zeros when `values` is null) under the room rule: beyond the bound, the oldest
// samples go so that the buffer ends at the limit.
void AudioStream::admit(std::int64_t k, std::int64_t bound, std::int64_t limit, const float* values) {
    // With 30000 samples held, bound and limit 40000 and k = 20000, end is 50000: 10000 old
    // samples go and the block fits exactly. With an empty buffer and k = 100000, the index falls
    // to -60000, so the first 60000 values are skipped and the last 40000 stored.
    std::int64_t end = writeIndex_ + k;
    if (end > bound) {
        dropFront(end - limit);
        end = limit;
    }
    // Reached when a gap precedes a block at least as long as the limit: no zero would survive,
    // and a negative index carries the skip into the next call.
    if (end <= 0) {
        writeIndex_ = end;
        return;
    }
    std::int64_t skip = 0;
    if (writeIndex_ < 0) {
        skip = -writeIndex_;
        writeIndex_ = 0;
    }
    const std::int64_t count = k - skip;
    if (values)
        std::memcpy(buffer_.data() + writeIndex_, values + skip, static_cast<size_t>(count) * sizeof(float));
    else
        std::fill_n(buffer_.begin() + writeIndex_, count, 0.0f);
    writeIndex_ += count;
}

// `time` is when the block ends. With start 0, 16000 samples held and a block of 1600 at 16000 Hz,
// the expected end is 17600. A time of 1.2 s (19200) inserts 1600 zeros; 1.05 s (16800) steps
// back, so the block overwrites the last 800 samples.
void AudioStream::place(std::span<const float> samples, std::optional<double> time) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (time) {
        const std::int64_t end = checkedRound<std::int64_t>(bufferStartTime_ * sampleRate_, "stream position") + writeIndex_ + n;
        const std::int64_t target = checkedRound<std::int64_t>(*time * sampleRate_, "write time");
        const std::int64_t gap = target - end;
        if (gap > 0) {
            admit(gap, capacity() - n, fillLimit() - n, nullptr);
        } else if (gap < 0) {
            writeIndex_ += gap;
            if (writeIndex_ < 0) {
                // The block begins before everything held, so the buffer restarts at that earlier
                // time: an index of -800 moves the start back by 0.05 s at 16000 Hz.
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    admit(n, capacity(), fillLimit(), samples.data());
}

// The caller must hold queue_ exclusively, since this changes the buffer.
std::optional<std::pair<std::vector<float>, double>> AudioStream::takeChunkLocked() {
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    const std::int64_t size = temporaryChunkSize_;
    std::int64_t first = 0;
    double time = bufferStartTime_;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
        first = writeIndex_ - size;
        time = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
    }
    std::vector<float> chunk(buffer_.begin() + first, buffer_.begin() + first + size);
    // A full-size chunk leaves its overlap behind. From 40000 samples, useFixedSkip drops 8000 and
    // leaves another full chunk of 32000; the other branch keeps just the newest 24000. Smaller
    // start-up chunks drop nothing.
    if (temporaryChunkSize_ == chunkSize_) {
        dropFront(chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? skipSize_
                                                                                  : writeIndex_ - (chunkSize_ - skipSize_));
    } else {
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return std::make_pair(std::move(chunk), time);
}

std::optional<std::pair<std::vector<float>, double>> AudioStream::nextChunk() {
    std::unique_lock lock(queue_);
    return takeChunkLocked();
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
    if (samples.empty()) return;
    // Thrown before placing, so this block is not stored if an earlier asynchronous delivery
    // failed.
    rethrowAsyncFailure();
    {
        std::unique_lock lock(queue_);
        place(samples, time);
    }
    // The callback is read anew for each chunk and called without the lock, so it may use the
    // stream itself, for example to call unbind().
    while (true) {
        Callback callback;
        {
            std::shared_lock lock(queue_);
            callback = callback_;
        }
        if (!callback) return;
        std::optional<std::pair<std::vector<float>, double>> chunk;
        {
            std::unique_lock lock(queue_);
            chunk = takeChunkLocked();
        }
        if (!chunk) return;
        callback(chunk->first, chunk->second);
    }
}

void AudioStream::writeSampleBuffer(const CaptureSampleBuffer& sampleBuffer, std::optional<double> time) {
    write(converter_.resampleSampleBuffer(sampleBuffer), time);
}

void AudioStream::writePCMBuffer(const platform::AVAudioPCMBuffer& buffer, std::optional<double> time) {
    // Conversion runs before write() locks queue_, so readers do not wait for it.
    const std::vector<float> samples = converter_.matchesTargetFormat(buffer.format())
                                           ? AudioConverter::extractSamples(buffer)
                                           : converter_.convertBuffer(buffer, converter_.targetFormat());
    write(samples, time);
}

} // namespace sonexa
