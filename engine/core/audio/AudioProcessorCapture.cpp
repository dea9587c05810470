// AudioProcessor: live capture from the sound server, energy records and input devices.

#include "engine/core/audio/AudioProcessor.h"

#include "engine/support/Logging.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioCapture.h"
#include "platform/audio/AudioDevices.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>

namespace auralex {

using vantor::Logging;

// The sample lists of one capture, queued for a consumer that pulls them. Whoever ends it first
// (the consumer, the processor, a failed start) runs the processor's clean-up once.
class AudioProcessor::Stream : public CaptureStream {
public:
    // The processor shares ownership of the stream through stream_, while the stream holds only
    // this plain pointer back. end() takes it out when it has to call the processor, and
    // forgetOwner() clears it when the processor is destroyed.
    explicit Stream(AudioProcessor* owner) : owner_(owner) {}

    std::optional<std::vector<float>> next() override
    {
        std::unique_lock lock(mutex_);
        // Waiting on both conditions lets a blocked consumer wake up when the stream ends without
        // another sample list.
        ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
        // The queue is looked at before the end state, so lists fed before a normal end are still
        // handed out, then the error or the closing nullopt follows.
        if (!queue_.empty()) {
            auto samples = std::move(queue_.front());
            queue_.pop_front();
            return samples;
        }
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    // The consumer wants no more: what was queued for it meanwhile goes too.
    void finish() override { end(nullptr, true, true); }

    void feed(const std::vector<float>& samples)
    {
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock that end() uses to set the flag, so no list joins the
            // queue once the stream has ended.
            if (ended_) return;
            queue_.push_back(samples);
        }
        ready_.notify_one();
    }

    // Ends the stream; `stopOwner` runs the processor's clean-up (clear the callback, stop capture),
    // `dropQueued` drops what the consumer has not taken yet.
    void end(std::exception_ptr error, bool stopOwner, bool dropQueued = false)
    {
        AudioProcessor* owner = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The first caller decides the outcome: a later call can neither replace the error nor
            // run the clean-up again.
            if (ended_) return;
            ended_ = true;
            if (dropQueued) queue_.clear();
            error_ = error;
            // The pointer is taken under the lock but used after it is released. endStream() takes
            // the processor's lock and stops the capture, while the capture thread may be in
            // feed() waiting for this one.
            owner = stopOwner ? std::exchange(owner_, nullptr) : nullptr;
        }
        ready_.notify_all();
        if (owner) owner->endStream(this);
    }

    // The processor is going away: never call back into it.
    void forgetOwner()
    {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<float>> queue_;
    // Goes from false to true once and never back; a new capture stream gets a new object.
    bool ended_ = false;
    std::exception_ptr error_;
    AudioProcessor* owner_;
};

AudioProcessor::AudioProcessor() = default;

AudioProcessor::~AudioProcessor()
{
    // Moved out under the lock and ended outside it, so the processor's and the stream's locks are
    // not held together here.
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    if (stream) {
        stream->forgetOwner();
        stream->end(nullptr, false);
    }
    // An explicit stop is needed because audioEngine_ is declared before the samples, the callback
    // and scratch_. Members are destroyed in reverse order, so those would be gone before the
    // engine's own destructor ran.
    if (audioEngine_) audioEngine_->stop();
}

std::optional<uint32_t> AudioProcessor::lastInputDevice() const
{
    std::lock_guard lock(mutex_);
    return lastInputDevice_;
}

std::vector<float> AudioProcessor::audioSamples() const
{
    // The whole history is copied while the lock is held, which keeps the capture thread waiting
    // on long recordings; audioSampleCount() gives the length without that copy.
    std::lock_guard lock(mutex_);
    return audioSamples_;
}

std::size_t AudioProcessor::audioSampleCount() const
{
    std::lock_guard lock(mutex_);
    return audioSamples_.size();
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const
{
    std::lock_guard lock(mutex_);
    return audioEnergy_;
}

std::vector<float> AudioProcessor::relativeEnergy() const
{
    std::lock_guard lock(mutex_);
    std::vector<float> levels;
    levels.reserve(audioEnergy_.size());
    for (const auto& record : audioEnergy_) levels.push_back(record.rel);
    return levels;
}

int64_t AudioProcessor::relativeEnergyWindow() const
{
    std::lock_guard lock(mutex_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(int64_t window)
{
    std::lock_guard lock(mutex_);
    relativeEnergyWindow_ = std::max<int64_t>(window, 1);
}

AudioProcessing::SampleCallback AudioProcessor::audioBufferCallback() const
{
    std::lock_guard lock(mutex_);
    return audioBufferCallback_;
}

void AudioProcessor::setAudioBufferCallback(SampleCallback callback)
{
    std::lock_guard lock(mutex_);
    audioBufferCallback_ = std::move(callback);
}

void AudioProcessor::setMinBufferLength(int64_t frames)
{
    std::lock_guard lock(mutex_);
    // The upper bound lets setupEngine() cast the value to a 32-bit fragment size without losing
    // bits, and the lower bound keeps the logging period in processBuffer() above zero.
    minBufferLength_ = std::clamp<int64_t>(frames, 1, std::numeric_limits<uint32_t>::max());
}

bool AudioProcessor::isInputSuppressed() const
{
    std::lock_guard lock(mutex_);
    return isInputSuppressed_;
}

void AudioProcessor::setInputSuppressed(bool suppressed)
{
    std::lock_guard lock(mutex_);
    isInputSuppressed_ = suppressed;
}

void AudioProcessor::purgeAudioSamples(int64_t keepingLast)
{
    std::lock_guard lock(mutex_);
    const auto count = int64_t(audioSamples_.size());
    if (keepingLast >= count) return;
    // A negative keepingLast counts as 0 and removes everything. With 5 samples and keepingLast 2,
    // the first 3 are erased. The energy records are left alone, so their number no longer matches
    // the samples kept.
    audioSamples_.erase(audioSamples_.begin(), audioSamples_.begin() + (count - std::max<int64_t>(keepingLast, 0)));
}

void AudioProcessor::processBuffer(const std::vector<float>& samples)
{
    // Both are filled under the lock and used after it is released. The mutex is not recursive, so
    // a callback that calls audioSamples() or purgeAudioSamples() would otherwise deadlock.
    SampleCallback callback;
    std::optional<std::string> progressLine;
    {
        std::lock_guard lock(mutex_);
        audioSamples_.insert(audioSamples_.end(), samples.begin(), samples.end());

        // The reference is the quietest RMS among the last 20 records or fewer, taken before this
        // buffer's record is added. With no records yet it stays infinite, the level calculation
        // then yields not-a-number, and the first buffer gets level 0.
        float reference = std::numeric_limits<float>::infinity();
        const std::size_t window = std::min<std::size_t>(audioEnergy_.size(), 20);
        for (auto record = audioEnergy_.end() - std::ptrdiff_t(window); record != audioEnergy_.end(); ++record)
            reference = std::min(reference, record->avg);
        const auto [avg, max, min] = energyStatistics(samples);
        const float rel = relativeEnergyLevel(samples, reference);
        audioEnergy_.push_back({rel, avg, max, min});
        callback = audioBufferCallback_;

        // With the defaults the period is 1600 * 20 = 32000 samples, so a line is logged when the
        // total is an exact multiple of that. Buffers of another size, or a purge, can make the
        // total step over a multiple, and then nothing is logged.
        const int64_t period = minBufferLength_ * relativeEnergyWindow_;
        if (period > 0 && audioSamples_.size() % std::size_t(period) == 0) {
            progressLine = "Current audio size: " + std::to_string(audioSamples_.size()) + " samples, most recent buffer: " +
                           std::to_string(samples.size()) + " samples, most recent energy: (" + vantor::LogItem(rel).text() +
                           ", " + vantor::LogItem(avg).text() + ", " + vantor::LogItem(max).text() + ", " +
                           vantor::LogItem(min).text() + ")";
        }
    }
    if (callback) callback(samples);
    if (progressLine) Logging::debug({*progressLine});
}

void AudioProcessor::onCapturedBuffer(const float* samples, std::size_t count)
{
    // The vector is reused from buffer to buffer, so its memory is allocated again only when a
    // larger buffer arrives.
    scratch_.assign(samples, samples + count);
    // Suppressed input is replaced by silence, not skipped, so the sample count, the energy
    // records and the callbacks keep pace with real time.
    if (isInputSuppressed()) std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    processBuffer(scratch_);
}

std::unique_ptr<platform::AudioCapture> AudioProcessor::setupEngine(std::optional<uint32_t> inputDeviceID)
{
    auto engine = std::make_unique<platform::AudioCapture>();
    platform::AudioCapture::Options options;
    if (inputDeviceID) assignAudioInput(options, *inputDeviceID);
    options.sampleRate = 16000;
    {
        std::lock_guard lock(mutex_);
        // Read under a short lock of its own, released before start(), because captured buffers go
        // to processBuffer(), which takes the same mutex.
        options.fragmentFrames = uint32_t(minBufferLength_);
    }
    // The server delivers 16 kHz mono float already: the samples go on as they come.
    engine->start(options, [this](std::span<const float> samples) { onCapturedBuffer(samples.data(), samples.size()); });
    return engine;
}

void AudioProcessor::startLiveCapture(std::optional<uint32_t> inputDeviceID, SampleCallback callback)
{
    {
        std::lock_guard lock(mutex_);
        // Cleared before the new engine starts, since its first buffers may arrive before
        // setupEngine() returns and must not be wiped.
        audioSamples_.clear();
        audioEnergy_.clear();
    }
    // The new capture is opened before the old one is touched, so an exception here leaves
    // audioEngine_, the callback and the device unchanged. The samples and energies are already
    // gone by then.
    auto engine = setupEngine(inputDeviceID);
    auto previous = std::exchange(audioEngine_, std::move(engine));
    if (previous) previous->stop();
    std::lock_guard lock(mutex_);
    audioBufferCallback_ = std::move(callback);
    lastInputDevice_ = inputDeviceID;
}

std::shared_ptr<CaptureStream> AudioProcessor::startLiveCaptureStream(std::optional<uint32_t> inputDeviceID)
{
    auto stream = std::make_shared<Stream>(this);
    std::shared_ptr<Stream> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(stream_, stream);
    }
    // The replaced stream ends without the processor's clean-up, because the capture is about to
    // be replaced anyway. Its consumer can still take the lists queued so far.
    if (previous) previous->end(nullptr, false);
    try {
        // The callback stored in the processor holds the stream weakly, so it does not keep the
        // stream alive; once the stream is gone, captured lists are simply not queued.
        std::weak_ptr<Stream> weak = stream;
        startLiveCapture(inputDeviceID, [weak](const std::vector<float>& samples) {
            if (auto target = weak.lock()) target->feed(samples);
        });
    } catch (...) {
        // A failed start is not thrown to the caller: the stream comes back already ended and its
        // next() rethrows the error. The clean-up also stops a capture that was running before.
        stream->end(std::current_exception(), true);
    }
    return stream;
}

void AudioProcessor::endStream(Stream* stream)
{
    {
        std::lock_guard lock(mutex_);
        // A stream that has been replaced must not stop its successor's capture, so only the
        // current one gets past this line.
        if (stream_.get() != stream) return;
        stream_.reset();
        audioBufferCallback_ = nullptr;
    }
    // Called without the lock, which stopLiveCapture() takes itself. stream_ is already empty, so
    // it finds no stream to end. finish() leads here on the consumer's thread, so the rule of one
    // owner thread at a time covers that call too.
    stopLiveCapture();
}

void AudioProcessor::pauseLiveCapture()
{
    if (audioEngine_) audioEngine_->pause();
}

void AudioProcessor::resumeLiveCapture(std::optional<uint32_t> inputDeviceID, SampleCallback callback)
{
    // Two absent devices compare equal, so a capture of the default source is resumed and not
    // reopened.
    if (inputDeviceID == lastInputDevice()) {
        if (audioEngine_) audioEngine_->resume();
    } else {
        // Unlike startLiveCapture(), changing device here keeps the samples and energies, and the
        // new audio is appended to them.
        auto engine = setupEngine(inputDeviceID);
        auto previous = std::exchange(audioEngine_, std::move(engine));
        if (previous) previous->stop();
        std::lock_guard lock(mutex_);
        lastInputDevice_ = inputDeviceID;
    }
    // An absent callback keeps the one already set.
    if (callback) setAudioBufferCallback(std::move(callback));
}

void AudioProcessor::stopLiveCapture()
{
    if (audioEngine_) {
        // The engine stops before the stream ends, so lists fed up to that moment are queued and
        // the consumer still receives them ahead of the closing nullopt.
        audioEngine_->stop();
        audioEngine_.reset();
    }
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    if (stream) stream->end(nullptr, false);
}

void AudioProcessor::assignAudioInput(platform::AudioCapture::Options& inputNode, uint32_t deviceID)
{
    platform::AudioSourceLookup source;
    try {
        source = platform::findAudioSource(deviceID);
    } catch (const platform::AudioError&) {
        Logging::error({"Failed to access the audio unit of the input node."});
        // Returning without touching sourceIndex lets setupEngine() go on and open the capture
        // with the options' own default.
        return;
    }
    if (!source.name) {
        Logging::error({"Error setting Audio Unit property: " + std::to_string(source.error)});
        return;
    }
    inputNode.sourceIndex = deviceID;
    Logging::info({"Successfully set input device."});
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices()
{
    try {
        std::vector<AudioDevice> devices;
        for (const auto& source : platform::listAudioInputDevices()) devices.push_back({source.index, source.description});
        return devices;
    } catch (const std::exception& error) {
        Logging::error({std::string("Error: Unable to get the audio devices: ") + error.what()});
        return {};
    }
}

} // namespace auralex
