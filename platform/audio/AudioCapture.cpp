#include "platform/audio/AudioCapture.h"

#include "platform/audio/AudioError.h"
#include "platform/audio/PulseConnection.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>

namespace platform {

struct AudioCapture::Stream {
    // An answer to a timing question that takes longer than this comes from a server that stood still;
    // it is asked again while its answers show its source catching up (a few times at most) or fall
    // short of the clock (for catchUpPatience at most).
    static constexpr std::chrono::milliseconds stalledAnswer{100};
    static constexpr int maxCutAsks = 8;
    // Between those questions, so that the server's own threads get to run: one asked at once is often
    // answered before its source has moved at all.
    static constexpr std::chrono::milliseconds askAgainAfter{5};
    static constexpr std::chrono::milliseconds catchUpPatience{250};
    // What a source that heard on through the stall may fall short of the clock by, once caught up.
    static constexpr std::chrono::milliseconds caughtUpWithin{10};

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
            owner->streamFrames_ += frames;
            if (!owner->leadAsked_) {
                // Where the stream began is the server's to say, once it has heard something.
                owner->leadAsked_ = true;
                owner->leadAskedAt_ = std::chrono::steady_clock::now();
                owner->firstHeardAt_.store(owner->leadAskedAt_);
                if (pa_operation* asked = pa_stream_update_timing_info(stream, onLeadTiming, userdata))
                    pa_operation_unref(asked);
                else
                    owner->settleLead(owner->fallbackLead());
            }
            const std::uint64_t write = owner->writePosition_.load(std::memory_order_relaxed);
            // Past the cut nothing is kept: the source heard it after the press.
            const std::uint64_t limit = owner->limit_.load();
            const std::size_t kept = limit == noLimit ? frames : std::min<std::uint64_t>(frames, limit > write ? limit - write : 0);
            const std::uint64_t room = owner->ring_.size() - (write - owner->readPositionSnapshot());
            const std::size_t copied = std::min<std::uint64_t>(kept, room);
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
            if (copied < kept) owner->dropped_.fetch_add(kept - copied);
            owner->writePosition_.store(write + copied, std::memory_order_release);
            pa_stream_drop(stream);
            if (kept < frames) owner->drained_.store(true);
        }
        if (owner->limit_.load() != noLimit && owner->writePosition_.load(std::memory_order_relaxed) >= owner->limit_.load())
            owner->drained_.store(true);
        owner->signal_.fetch_add(1);
        owner->signal_.notify_one();
    }

    // Server thread: a stream that ends while the capture runs is lost, and the delivery thread
    // learns of it at once rather than at the stop.
    static void onState(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<Stream*>(userdata);
        const auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || (state == PA_STREAM_TERMINATED && !self->owner->stopping_.load())) {
            self->owner->setFailure("The recording stream ended: " +
                                    std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream)))));
            if (self->owner->running_.load()) {
                self->owner->lost_.store(true);
                self->owner->signal_.fetch_add(1);
                self->owner->signal_.notify_one();
            }
        }
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(self->mainloop), 0);
    }

    // How much the stream's source had heard when the server stamped its timing, and that stamp on
    // this process's steady clock: what a timing update that succeeded tells. Both are the server's
    // own word: what its source had put into the stream's buffer by then, with what the source held
    // still (less, on a sink's monitor, what the sink had rendered ahead of playing it). The library's
    // stream time adds to that the time from the stamp until the library read the answer, which a
    // loaded machine that runs the library's thread late makes as long as it likes; it is not taken.
    // The server stamps by the wall clock, so only the stamp's distance from now is taken from it (a
    // loaded machine may run this callback long after the answer came), and the stamp lies between
    // the question and now whatever a step of the wall clock meanwhile makes of that distance.
    struct Heard {
        std::chrono::steady_clock::time_point stamped;
        pa_usec_t heard = 0;
    };
    static std::optional<Heard> heardBy(pa_stream* stream, int success, std::chrono::steady_clock::time_point asked)
    {
        const auto now = std::chrono::steady_clock::now();
        const auto wallNow = std::chrono::system_clock::now();
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
        const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
        if (!timing || !format || timing->write_index_corrupt || timing->write_index < 0) return std::nullopt;
        std::int64_t heard = std::int64_t(pa_bytes_to_usec(std::uint64_t(timing->write_index), format));
        // A stream held still hears nothing meanwhile, as the library counts its time.
        if (pa_stream_is_corked(stream) != 1 && pa_stream_is_suspended(stream) != 1)
            heard += std::int64_t(timing->source_usec) - std::int64_t(timing->sink_usec);
        const std::chrono::system_clock::time_point wallStamp(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(timing->timestamp.tv_sec) + std::chrono::microseconds(timing->timestamp.tv_usec)));
        const auto stamped = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(wallNow - wallStamp);
        return Heard{std::clamp(stamped, std::min(asked, now), now), pa_usec_t(std::max<std::int64_t>(0, heard))};
    }

    // Server thread: the server's timing as it stood after the cut. Its stream time is how much the
    // source has heard since the stream began; less what it heard since the cut is where the cut lies
    // in the stream, and so in the ring. On a sink's monitor that can be less than it handed over
    // already, as a sink renders ahead of what it plays.
    static void onTiming(pa_stream* stream, int success, void* userdata)
    {
        auto* owner = static_cast<Stream*>(userdata)->owner;
        const double rate = owner->options_.sampleRate;
        const auto answered = std::chrono::steady_clock::now();
        if (owner->cutAsks_ == 0) {
            owner->cutStalled_ = answered - owner->cutAskedAt_ > stalledAnswer;
            owner->cutFirstAnswer_ = answered;
        }
        bool again = false;
        if (const std::optional<Heard> timing = heardBy(stream, success, owner->cutAskedAt_)) {
            const auto [stamped, heard] = *timing;
            const double sinceCut = std::max(0.0, std::chrono::duration<double>(stamped - owner->cutAt_.load()).count());
            const double beforeCut = double(heard) / 1e6 * rate - sinceCut * rate;
            const bool catchingUp = owner->cutAsks_ > 0 && beforeCut > owner->cutHeard_ + rate * 0.005;
            owner->cutHeard_ = std::max(owner->cutHeard_, beforeCut);
            // A server that stood still answers as soon as it goes on, before its source has caught up
            // with the time it stood, and often answers the next question too before its source has
            // moved at all: two answers that agree do not show it caught up. Its word is asked again, a
            // moment later each time, while it grows, and while it falls short of how much the source
            // hears by the cut at the clock's pace from where the server put its first sample (as a
            // sound card does, or a sink playing what it was given). A source that really lost the
            // time, or whose clock runs slow of this machine's, stays short: its most is taken then.
            const bool shortOfClock = owner->cutClockHeard_ > -1e18
                                      && owner->cutHeard_ < owner->cutClockHeard_ - rate * std::chrono::duration<double>(caughtUpWithin).count();
            // Asked no longer than the stop waits: it gives up on the server at drainPatience after the cut.
            const auto giveUpAt = std::min(owner->cutFirstAnswer_ + catchUpPatience, owner->cutAt_.load() + drainPatience - stalledAnswer);
            again = owner->cutStalled_ && answered < giveUpAt
                    && (owner->cutAsks_ == 0 || shortOfClock || (catchingUp && owner->cutAsks_ < maxCutAsks));
        }
        if (again && askAgain(stream, userdata)) {
            ++owner->cutAsks_;
            return;
        }
        settleCut(owner);
    }

    // Server thread: asks where the cut lies once more, a moment from now.
    static bool askAgain(pa_stream* stream, void* userdata)
    {
        const pa_usec_t at = pa_rtclock_now() + pa_usec_t(std::chrono::microseconds(askAgainAfter).count());
        return pa_context_rttime_new(pa_stream_get_context(stream), at, onAskAgain, userdata) != nullptr;
    }

    static void onAskAgain(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata)
    {
        api->time_free(event);
        auto* self = static_cast<Stream*>(userdata);
        // A stream closed meanwhile: the stop that closed it has set the cut already.
        if (!self->stream) return;
        self->owner->cutAskedAt_ = std::chrono::steady_clock::now();
        if (pa_operation* asked = pa_stream_update_timing_info(self->stream, onTiming, userdata))
            pa_operation_unref(asked);
        else
            settleCut(self->owner);
    }

    // Server thread: the cut lies where the server's word puts it; without its word, at what it handed over.
    static void settleCut(AudioCapture* owner)
    {
        const std::uint64_t write = owner->writePosition_.load(std::memory_order_relaxed);
        std::uint64_t limit = write;
        if (owner->cutHeard_ > -1e18) {
            const double ahead = std::round(owner->cutHeard_ - double(owner->streamFrames_));
            limit = ahead >= 0 ? write + std::uint64_t(ahead) : write - std::min<std::uint64_t>(write, std::uint64_t(-ahead));
        }
        owner->limitAt(limit);
    }

    // Server thread: the stream's time is how much the source has heard since the stream began, so
    // the first sample was heard that long before the timing was stamped. Before the start that is
    // what the stream has to leave out (a source that hands over ahead of time); after it, the
    // silence that goes first. Only the first answer counts: the delivery thread may have settled
    // without it.
    static void onLeadTiming(pa_stream* stream, int success, void* userdata)
    {
        auto* owner = static_cast<Stream*>(userdata)->owner;
        std::int64_t lead = owner->fallbackLead();
        if (const std::optional<Heard> timing = heardBy(stream, success, owner->leadAskedAt_)) {
            const auto [stamped, heard] = *timing;
            const auto began = stamped - std::chrono::microseconds(heard);
            const double seconds = std::chrono::duration<double>(began - owner->startedAt_).count();
            lead = std::int64_t(std::llround(seconds * owner->options_.sampleRate));
        }
        owner->settleLead(lead);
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

struct AudioCapture::Opened {
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<Stream> stream;
    std::optional<std::string> sourceName;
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
    failure_ = reason;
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

AudioCapture::Opened AudioCapture::open(bool corked)
{
    Opened opened;
    opened.connection = std::make_unique<PulseConnection>("Parlora capture");
    opened.stream = std::make_unique<Stream>();
    opened.stream->owner = this;
    opened.stream->mainloop = opened.connection->mainloop();
    PulseConnection& connection = *opened.connection;
    Stream& stream = *opened.stream;

    std::string failure;
    {
        PulseLock lock(connection);
        opened.sourceName = sourceName_;
        if (!opened.sourceName && options_.sourceIndex) {
            SourceLookup lookup{connection.mainloop(), std::nullopt};
            connection.await(pa_context_get_source_info_by_index(connection.context(), *options_.sourceIndex, lookUpSource, &lookup));
            if (!lookup.name) failure = "No audio input device with id " + std::to_string(*options_.sourceIndex);
            opened.sourceName = lookup.name;
        }
        if (failure.empty()) {
            const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, options_.sampleRate, 1};
            stream.stream = pa_stream_new(connection.context(), "Parlora recording", &sampleSpec, nullptr);
            if (!stream.stream) failure = "Cannot create a recording stream: " + connection.lastError();
        }
        if (failure.empty()) {
            streamFrames_ = 0; // the stream's time counts from its own start
            pa_stream_set_state_callback(stream.stream, Stream::onState, &stream);
            pa_stream_set_read_callback(stream.stream, Stream::onReadable, &stream);
            pa_buffer_attr attributes{};
            attributes.maxlength = std::uint32_t(-1);
            attributes.tlength = std::uint32_t(-1);
            attributes.prebuf = std::uint32_t(-1);
            attributes.minreq = std::uint32_t(-1);
            attributes.fragsize = options_.fragmentFrames * std::uint32_t(sizeof(float));
            const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (corked ? PA_STREAM_START_CORKED : 0));
            if (pa_stream_connect_record(stream.stream, opened.sourceName ? opened.sourceName->c_str() : nullptr, &attributes,
                                         flags) < 0) {
                failure = "Cannot open the recording stream: " + connection.lastError();
            } else {
                for (;;) {
                    const auto state = pa_stream_get_state(stream.stream);
                    if (state == PA_STREAM_READY) {
                        // The first stream's: it heard nothing before this.
                        std::chrono::steady_clock::time_point never{};
                        openedAt_.compare_exchange_strong(never, std::chrono::steady_clock::now());
                        break;
                    }
                    if (!PA_STREAM_IS_GOOD(state)) {
                        failure = "Cannot open the recording stream: " + connection.lastError();
                        break;
                    }
                    pa_threaded_mainloop_wait(connection.mainloop());
                }
            }
        }
    }
    if (!failure.empty()) {
        close(opened);
        throw AudioError(AudioError::Kind::deviceUnavailable, failure);
    }
    return opened;
}

void AudioCapture::close(Opened& opened)
{
    if (opened.connection && opened.stream && opened.stream->stream) {
        PulseLock lock(*opened.connection);
        pa_stream_set_read_callback(opened.stream->stream, nullptr, nullptr);
        pa_stream_set_state_callback(opened.stream->stream, nullptr, nullptr);
        pa_stream_disconnect(opened.stream->stream);
        pa_stream_unref(opened.stream->stream);
        opened.stream->stream = nullptr;
    }
    opened.connection.reset(); // stops its loop thread: no callback of the stream runs after this
    opened.stream.reset();
}

void AudioCapture::start(const Options& options, BufferCallback callback, StreamEvents events)
{
    stop();
    if (options.sampleRate == 0 || options.fragmentFrames == 0)
        throw AudioError(AudioError::Kind::invalidArgument, "Capture needs a sample rate and a fragment size above 0");

    options_ = options;
    sourceName_.reset();
    ring_.assign(std::max(options.ringFrames, options.fragmentFrames * 2), 0.0f);
    fragment_.assign(options.fragmentFrames, 0.0f);
    fragmentFrames_ = options.fragmentFrames;
    writePosition_.store(0);
    readPosition_ = 0;
    readShared_.store(0);
    delivered_.store(0);
    dropped_.store(0);
    holes_.store(0);
    gap_.store(0);
    lost_.store(false);
    interrupted_.store(false);
    stopping_.store(false);
    cut_.store(false);
    limit_.store(noLimit);
    drained_.store(false);
    startedAt_ = options.startedAt.value_or(std::chrono::steady_clock::now());
    leadAsked_ = false;
    lead_.store(unknownLead);
    leadDelivered_.store(0);
    skipped_.store(0);
    openedAt_.store({});
    firstHeardAt_.store({});
    leadKnown_ = false;
    leadLeft_ = 0;
    skipLeft_ = 0;
    paused_.store(false);
    pausedFor_ = {};
    reopened_.store(false);
    {
        std::lock_guard lock(failureMutex_);
        failure_.reset();
    }

    Opened opened;
    try {
        opened = open(false);
    } catch (...) {
        stopping_.store(true);
        throw;
    }
    sourceName_ = opened.sourceName;
    {
        std::lock_guard lock(streamMutex_);
        connection_ = std::move(opened.connection);
        stream_ = std::move(opened.stream);
    }
    callback_ = std::move(callback);
    events_ = std::move(events);
    running_.store(true);
    delivery_ = std::jthread([this](std::stop_token stop) { deliver(stop); });
}

void AudioCapture::deliverFrames(std::size_t frames)
{
    if (callback_) callback_(std::span<const float>(fragment_.data(), frames));
    delivered_.fetch_add(frames);
}

void AudioCapture::deliver(std::stop_token stop)
{
    const std::size_t capacity = ring_.size();
    for (;;) {
        if (!leadKnown_) awaitLead(stop);
        const std::uint32_t seen = signal_.load();
        const std::uint64_t limit = limit_.load();
        const std::uint64_t written = std::min(writePosition_.load(std::memory_order_acquire), limit);
        if (skipLeft_ > 0 && written > readPosition_) {
            // Heard before the start, by the server's clock: not part of this recording.
            const std::uint64_t skip = std::min(skipLeft_, written - readPosition_);
            readPosition_ += skip;
            readShared_.store(readPosition_, std::memory_order_release);
            skipLeft_ -= skip;
            skipped_.fetch_add(skip);
            continue;
        }
        if (leadLeft_ > 0 && cut_.load()) {
            // The silence for the time before the first sample ends at the cut, like all else.
            const double seconds = std::chrono::duration<double>(cutAt_.load() - startedAt_).count();
            const auto upToCut = std::uint64_t(std::llround(std::max(0.0, seconds) * options_.sampleRate));
            leadLeft_ = std::min(leadLeft_, upToCut > delivered_.load() ? upToCut - delivered_.load() : 0);
        }
        const std::uint64_t available = written > readPosition_ ? written - readPosition_ : 0;
        const bool ending = stop.stop_requested();
        const bool lost = lost_.load();
        // Cut, and the server has not said yet where: what came may lie after the cut.
        const bool awaiting = cut_.load() && limit == noLimit;
        // The lead's silence comes first, in the same fragments.
        const std::uint64_t queued = leadLeft_ + available;
        // Cut, with all up to the cut in the ring: nothing more comes before it.
        const bool allIn = limit != noLimit && written >= limit;
        // A lost stream sends nothing more: what it left in the ring goes out before the gap.
        if (!awaiting && (queued >= fragmentFrames_ || ((ending || lost || allIn) && queued > 0))) {
            const std::size_t frames = std::min<std::uint64_t>(queued, fragmentFrames_);
            const std::size_t silence = std::min<std::uint64_t>(leadLeft_, frames);
            std::fill_n(fragment_.data(), silence, 0.0f);
            for (std::size_t done = silence; done < frames;) {
                const std::size_t at = (readPosition_ + done - silence) % capacity;
                const std::size_t run = std::min(frames - done, capacity - at);
                std::memcpy(fragment_.data() + done, ring_.data() + at, run * sizeof(float));
                done += run;
            }
            leadLeft_ -= silence;
            leadDelivered_.fetch_add(silence);
            readPosition_ += frames - silence;
            readShared_.store(readPosition_, std::memory_order_release);
            deliverFrames(frames);
            continue;
        }
        if (ending) return;
        if (cut_.load()) {
            // Everything up to the cut is out: the stream has nothing more to give.
            if (limit != noLimit && readPosition_ >= limit) {
                releaseStream();
                signal_.wait(seen);
            } else if (std::chrono::steady_clock::now() >= cutAt_.load() + drainPatience) {
                limitAt(writePosition_.load()); // a server that stalls keeps the rest
            } else {
                // Until the server hands the rest over or says where the cut lies.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        if (lost) {
            bridgeGap(stop);
            continue;
        }
        signal_.wait(seen);
    }
}

std::int64_t AudioCapture::fallbackLead() const
{
    // The stream heard nothing before it opened, and the server did not say more.
    const auto opened = openedAt_.load();
    if (opened == std::chrono::steady_clock::time_point{}) return 0;
    const double seconds = std::chrono::duration<double>(opened - startedAt_).count();
    return std::int64_t(std::llround(std::max(0.0, seconds) * options_.sampleRate));
}

void AudioCapture::settleLead(std::int64_t lead)
{
    std::int64_t unknown = unknownLead;
    lead_.compare_exchange_strong(unknown, lead);
    signal_.fetch_add(1);
    signal_.notify_all();
}

void AudioCapture::awaitLead(std::stop_token stop)
{
    // Nothing goes out before the server has said where the stream began, a moment after its first
    // samples, however long a loaded machine makes that answer take: the frames wait in the ring
    // meanwhile. Only a ring half full ends the wait, so that no frame is lost for it.
    for (;;) {
        if (lead_.load() != unknownLead) break;
        const bool heard = firstHeardAt_.load() != std::chrono::steady_clock::time_point{};
        if (heard && writePosition_.load() - readPosition_ >= ring_.size() / 2) {
            settleLead(fallbackLead());
            break;
        }
        if (stop.stop_requested() || lost_.load()) {
            if (heard) {
                settleLead(fallbackLead());
            } else {
                // Nothing heard by the end, or by the loss: silence stands for all the time until then.
                const auto end = cut_.load() ? cutAt_.load() : std::chrono::steady_clock::now();
                const double seconds = std::chrono::duration<double>(end - startedAt_).count();
                settleLead(std::int64_t(std::llround(std::max(0.0, seconds) * options_.sampleRate)));
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::int64_t lead = lead_.load();
    leadLeft_ = lead > 0 ? std::uint64_t(lead) : 0;
    skipLeft_ = lead < 0 ? std::uint64_t(-lead) : 0;
    leadKnown_ = true;
}

void AudioCapture::bridgeGap(std::stop_token stop)
{
    using Clock = std::chrono::steady_clock;
    interrupted_.store(true);
    {
        // The dead stream and its connection go now; stop() finds nothing of them left to close.
        Opened dead;
        {
            std::lock_guard lock(streamMutex_);
            dead.connection = std::move(connection_);
            dead.stream = std::move(stream_);
        }
        close(dead);
    }
    if (events_.interrupted) events_.interrupted(failure().value_or("The recording stream ended"));

    // Silence stands in for the lost stream at the rate the clock runs, so what comes after the
    // gap keeps its place on the timeline (and a stop during the gap leaves a file of the right length).
    const auto lostAt = Clock::now();
    std::uint64_t bridged = 0;
    const auto fillUntil = [&](Clock::time_point now) {
        const auto due = std::uint64_t(std::chrono::duration<double>(now - lostAt).count() * options_.sampleRate);
        while (bridged < due) {
            const std::size_t frames = std::min<std::uint64_t>(due - bridged, fragmentFrames_);
            std::fill_n(fragment_.data(), frames, 0.0f);
            deliverFrames(frames);
            bridged += frames;
            gap_.fetch_add(frames);
        }
    };

    std::mutex waitMutex;
    std::condition_variable_any wake;
    auto nextAttempt = lostAt + options_.reconnectInterval;
    // The silence ends where the recording does: at the cut, however long the stop then takes.
    const auto until = [this] { return cut_.load() ? std::min(Clock::now(), cutAt_.load()) : Clock::now(); };
    while (!stop.stop_requested() && !cut_.load()) {
        fillUntil(Clock::now());
        if (Clock::now() >= nextAttempt) {
            if (reopen()) {
                fillUntil(Clock::now());
                interrupted_.store(false);
                if (events_.resumed) events_.resumed(bridged);
                return;
            }
            nextAttempt = Clock::now() + options_.reconnectInterval;
        }
        std::unique_lock lock(waitMutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(50), [this] { return cut_.load(); });
    }
    fillUntil(until());
}

bool AudioCapture::reopen()
{
    // Cleared before the new stream exists, so a loss of that stream right after it opened is seen.
    lost_.store(false);
    Opened opened;
    try {
        opened = open(paused_.load());
    } catch (const AudioError&) {
        lost_.store(true);
        return false;
    }
    {
        std::lock_guard lock(streamMutex_);
        if (!stopping_.load()) {
            connection_ = std::move(opened.connection);
            stream_ = std::move(opened.stream);
            reopened_.store(true);
            return true;
        }
    }
    close(opened);
    lost_.store(true);
    return false;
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
    std::lock_guard guard(streamMutex_);
    if (!connection_ || !stream_ || !stream_->stream) {
        // A lost stream is reopened in this state.
        if (running_.load()) paused_.store(paused);
        return;
    }
    PulseLock lock(*connection_);
    stream_->lastSuccess = 1;
    connection_->await(pa_stream_cork(stream_->stream, paused ? 1 : 0, Stream::onSuccess, stream_.get()));
    if (!stream_->lastSuccess)
        throw AudioError(AudioError::Kind::deviceUnavailable,
                         std::string(paused ? "Cannot pause" : "Cannot resume") + " the recording: " + connection_->lastError());
    const auto now = std::chrono::steady_clock::now();
    if (paused && !paused_.load()) pausedAt_ = now;
    if (!paused && paused_.load()) pausedFor_ += now - pausedAt_;
    paused_.store(paused);
}

void AudioCapture::limitAt(std::uint64_t position)
{
    // What was delivered before the cut stays delivered.
    const std::uint64_t limit = std::max(position, readPositionSnapshot());
    std::uint64_t expected = noLimit;
    limit_.compare_exchange_strong(expected, limit);
    if (writePosition_.load() >= limit_.load()) drained_.store(true);
    signal_.fetch_add(1);
    signal_.notify_all();
}

void AudioCapture::releaseStream()
{
    Opened done;
    {
        std::lock_guard lock(streamMutex_);
        done.connection = std::move(connection_);
        done.stream = std::move(stream_);
    }
    close(done);
}

void AudioCapture::cut()
{
    if (!running_.load() || cut_.load()) return;
    cutAt_.store(std::chrono::steady_clock::now());
    cut_.store(true);
    std::lock_guard guard(streamMutex_);
    // A paused stream hears nothing, and a lost one has nothing more to hand over.
    if (paused_.load() || !connection_ || !stream_ || !stream_->stream) {
        limitAt(writePosition_.load());
        return;
    }
    PulseLock lock(*connection_);
    cutAskedAt_ = std::chrono::steady_clock::now();
    cutAsks_ = 0;
    cutHeard_ = -1e300;
    // Where the server put the stream's first sample, and the clock since, less the time it was paused,
    // tell how much the source hears by the cut if it hears on, as the track's timeline holds to; a
    // server that stalls right before the cut answers short of that for a while. Of a stream reopened
    // after a loss the server never said where it began.
    cutClockHeard_ = -1e300;
    if (const std::int64_t lead = lead_.load(); lead != unknownLead && !reopened_.load()) {
        const double hearing = std::chrono::duration<double>(cutAt_.load() - startedAt_ - pausedFor_).count();
        cutClockHeard_ = hearing * options_.sampleRate - double(lead);
    }
    if (pa_operation* asked = pa_stream_update_timing_info(stream_->stream, Stream::onTiming, stream_.get()))
        pa_operation_unref(asked);
    else
        limitAt(writePosition_.load());
}

void AudioCapture::discard(std::optional<std::chrono::steady_clock::time_point> cutAt)
{
    const auto opened = openedAt_.load();
    // Cut before the stream was open: all it heard came after the cut.
    const bool openedAfterCut = cutAt && opened != std::chrono::steady_clock::time_point{} && opened > *cutAt;
    if (running_.load() && !cut_.load()) {
        cutAt_.store(cutAt.value_or(std::chrono::steady_clock::now()));
        cut_.store(true);
    }
    if (running_.load()) limitAt(openedAfterCut ? 0 : writePosition_.load());
    stop();
}

void AudioCapture::stop()
{
    cut();
    // What the source heard before the cut, as far as the server hands it over in time.
    while (running_.load() && !drained_.load() && !lost_.load()
           && std::chrono::steady_clock::now() < cutAt_.load() + drainPatience)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopping_.store(true);
    Opened current;
    {
        std::lock_guard lock(streamMutex_);
        current.connection = std::move(connection_);
        current.stream = std::move(stream_);
    }
    // Disconnect first: what the server delivered before this call is in the ring and still goes out.
    if (current.connection && current.stream && current.stream->stream) {
        PulseLock lock(*current.connection);
        pa_stream_set_read_callback(current.stream->stream, nullptr, nullptr);
        pa_stream_set_state_callback(current.stream->stream, nullptr, nullptr);
        pa_stream_disconnect(current.stream->stream);
        pa_stream_unref(current.stream->stream);
        current.stream->stream = nullptr;
    }
    // No callback of the stream runs any more: a server that never said where the cut lies leaves
    // what it handed over.
    if (running_.load()) limitAt(writePosition_.load());
    if (delivery_.joinable()) {
        delivery_.request_stop();
        signal_.fetch_add(1);
        signal_.notify_all();
        delivery_.join();
    }
    close(current);
    callback_ = nullptr;
    events_ = {};
    running_.store(false);
    paused_.store(false);
    interrupted_.store(false);
}

} // namespace platform
