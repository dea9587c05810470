#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/audio/AVAudioPCMBuffer.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace platform {
class SerialQueue;
}

namespace sonexa {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Cuts audio arriving in pieces of any size into fixed-length, possibly overlapping chunks, each
// with the time of its first sample; chunks go to a bound callback or wait to be pulled.
// Thread rule: all operations may be called from any thread; reads share a lock, changes take it
// alone, and callbacks run on the writer's thread outside the lock (asynchronous ones on the
// stream's own delivery queue).
class AudioStream {
public:
    using Callback = std::function<void(const std::vector<float>& samples, double time)>;
    static constexpr const char* queueLabel = "Sonexa.AudioStream.queue";

    // Throws AudioStreamError, or std::domain_error for durations whose sample counts do not fit.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useMostRecent,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);
    // Lets the chunks already handed to an asynchronous callback reach it first.
    ~AudioStream();

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    double overlapDuration() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasChunk() const;
    std::int64_t bufferedSamples() const;
    double bufferStartTime() const;

    void bind(Callback callback);
    // The chunk converted to the caller's collection type first.
    template <typename Collection>
    void bindCollection(std::function<void(Collection, double)> callback) {
        bind([callback = std::move(callback)](const std::vector<float>& samples, double time) {
            callback(Collection(samples.begin(), samples.end()), time);
        });
    }
    // Each chunk goes to `callback` on the stream's one delivery queue, in the order the chunks were
    // cut; the writer does not wait for it. The callback's first failure is kept and thrown by the
    // next non-empty write (before it places anything) or by waitForAsyncDeliveries, then cleared;
    // later chunks are delivered again.
    void bindAsync(std::function<void(std::vector<float>, double)> callback);
    // The same, with each chunk converted to the caller's collection type first.
    template <typename Collection>
    void bindAsyncCollection(std::function<void(Collection, double)> callback) {
        bindAsync([callback = std::move(callback)](std::vector<float> samples, double time) {
            callback(Collection(samples.begin(), samples.end()), time);
        });
    }
    // Waits until every chunk handed to the asynchronous callback so far has been delivered; throws
    // the callback's kept failure.
    void waitForAsyncDeliveries();
    void unbind();

    // Rethrows the callback's error; an empty write changes nothing.
    void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
    // Converts to the stream's format first when the buffer's format differs (errors before any sample is placed).
    void writePCMBuffer(const platform::AVAudioPCMBuffer& buffer, std::optional<double> time = std::nullopt);
    // A captured block, always converted to the stream's format (errors before any sample is placed).
    void writeSampleBuffer(const CaptureSampleBuffer& sampleBuffer, std::optional<double> time = std::nullopt);

    std::optional<std::pair<std::vector<float>, double>> nextChunk();
    template <typename Collection, typename Result>
    std::optional<Result> readChunk(const std::function<Result(Collection, double)>& read) {
        auto chunk = nextChunk();
        if (!chunk) return std::nullopt;
        return read(Collection(chunk->first.begin(), chunk->first.end()), chunk->second);
    }

private:
    void rethrowAsyncFailure();
    void place(std::span<const float> samples, std::optional<double> time);
    void admit(std::int64_t k, std::int64_t bound, std::int64_t limit, const float* values);
    void dropFront(std::int64_t d);
    std::optional<std::pair<std::vector<float>, double>> takeChunkLocked();
    std::int64_t fillLimit() const;

    double sampleRate_, chunkDuration_, chunkSkip_;
    std::int64_t chunkSize_, skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    mutable std::shared_mutex queue_;
    std::int64_t writeIndex_ = 0;
    Callback callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    AudioConverter converter_;
    std::mutex asyncMutex_;
    std::exception_ptr asyncFailure_;
    std::unique_ptr<platform::SerialQueue> deliveries_; // made by the first bindAsync
};

} // namespace sonexa
