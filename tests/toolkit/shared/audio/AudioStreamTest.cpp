/*
 * Checks the stream that collects written samples in a bounded buffer and hands out overlapping
 * chunks with start times. A write places samples, at the end or by a given time, and then
 * delivers complete chunks to a bound callback, on the writer's thread or on a delivery thread.
 * Without a callback, chunks wait to be pulled. After a chunk the buffer moves on by the skip
 * size, so the rest overlaps the next chunk. The tests write ramps, whose first value in a chunk
 * shows which part of the signal was delivered.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/Polling.h"
#include "toolkit/shared/audio/AudioStream.h"

using namespace sonexa;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

struct Chunk {
    std::vector<float> samples;
    double time;
};

// Passing the total written so far as start continues an earlier ramp, so values stay equal to
// absolute sample positions.
std::vector<float> streamRamp(size_t n, float start = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

struct Recorder {
    std::vector<Chunk> chunks;
    // The callback captures this, so the recorder must stay alive and at the same address while it
    // is bound.
    AudioStream::Callback callback() {
        return [this](const std::vector<float>& s, double t) { chunks.push_back({s, t}); };
    }
};

// Returns the kind of error that the constructor throws. If nothing is thrown, the test is marked
// as failed and the last return just supplies a value.
AudioStreamError::Kind constructionError(double chunk, std::optional<double> skip, std::optional<double> capacity) {
    try {
        AudioStream(chunk, skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, capacity);
    } catch (const AudioStreamError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "constructed";
    return AudioStreamError::Kind::bufferTooSmall;
}

} // namespace

TEST(AudioStreamTest, Construction) {
    AudioStream plain(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(plain.chunkSize(), 16000);
    EXPECT_EQ(plain.skipSize(), 16000);
    // Without a given capacity the buffer holds one chunk plus one skip, here 16000 + 16000.
    EXPECT_EQ(plain.capacity(), 32000);
    EXPECT_EQ(plain.overlapSize(), 0);
    EXPECT_EQ(constructionError(0, {}, {}), AudioStreamError::Kind::invalidChunkDuration);
    // The skip must lie between one sample and a whole chunk: 2 s is longer than the 1 s chunk,
    // and 0.00001 * 16000 = 0.16 is less than a sample.
    EXPECT_EQ(constructionError(1, 2, {}), AudioStreamError::Kind::invalidChunkSkip);
    EXPECT_EQ(constructionError(1, 0.00001, {}), AudioStreamError::Kind::invalidChunkSkip);
    EXPECT_EQ(constructionError(1, {}, 0.5), AudioStreamError::Kind::bufferTooSmall);
    // NaN and 1e300 cannot be turned into a sample count and must throw before such a conversion
    // is tried.
    EXPECT_THROW(AudioStream(std::nan("")), std::domain_error);
    EXPECT_THROW(AudioStream(1e300, std::nullopt), std::domain_error);
}

TEST(AudioStreamTest, FixedSkipDeliversEveryChunk) {
    const double S = 10.0;
    AudioStream stream(1.0, 0.5, S, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(stream.capacity(), 24000);
    Recorder recorder;
    stream.bind(recorder.callback());
    stream.write(streamRamp(16000));
    ASSERT_EQ(recorder.chunks.size(), 1u);
    // 8000 samples are left from the first chunk, so this write fills the buffer to exactly 24000
    // and nothing is lost. Two chunks follow, at samples 8000 and 16000.
    stream.write(streamRamp(16000, 16000));
    ASSERT_EQ(recorder.chunks.size(), 3u);
    const double times[] = {S, S + 0.5, S + 1.0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(recorder.chunks[i].time, times[i]);
        EXPECT_EQ(recorder.chunks[i].samples.front(), 8000.0f * i);
        EXPECT_EQ(recorder.chunks[i].samples.size(), 16000u);
    }
    EXPECT_EQ(stream.bufferedSamples(), 8000);
}

TEST(AudioStreamTest, OverflowKeepsTheNewestSamples) {
    const double S = 10.0;
    AudioStream fixed(1.0, 0.5, S, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    Recorder recorder;
    fixed.bind(recorder.callback());
    // The buffer holds 24000 of the 40000 samples, so the first 16000 are dropped. Time moves on
    // with them, by 16000 / 16000 = 1 second, and chunk times still match the samples.
    fixed.write(streamRamp(40000));
    ASSERT_EQ(recorder.chunks.size(), 2u);
    EXPECT_DOUBLE_EQ(recorder.chunks[0].time, S + 1.0);
    EXPECT_EQ(recorder.chunks[0].samples.front(), 16000.0f);
    EXPECT_DOUBLE_EQ(recorder.chunks[1].time, S + 1.5);
    EXPECT_EQ(recorder.chunks[1].samples.front(), 24000.0f);
    EXPECT_EQ(fixed.bufferedSamples(), 8000);

    AudioStream recent(1.0, 0.5, S, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    Recorder latest;
    recent.bind(latest.callback());
    // Only the newest full chunk is delivered: it starts at 48000 - 16000 = 32000, which is 2
    // seconds in. Moving on by one skip then leaves 8000 samples.
    recent.write(streamRamp(48000));
    ASSERT_EQ(latest.chunks.size(), 1u);
    EXPECT_DOUBLE_EQ(latest.chunks[0].time, S + 2.0);
    EXPECT_EQ(latest.chunks[0].samples.front(), 32000.0f);
    EXPECT_EQ(recent.bufferedSamples(), 8000);
}

TEST(AudioStreamTest, TimingRuleFillsGapsAndOverwrites) {
    AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // The time given is that of the end of the block, so 1000 samples ending at 1000 / 16000 s
    // start at 0.
    stream.write(std::vector<float>(1000, 1.0f), 1000 / 16000.0);
    EXPECT_EQ(stream.bufferedSamples(), 1000);
    // 0.25 s beyond the buffered end plus the new samples: 4000 zeros first.
    stream.write(std::vector<float>(1000, 2.0f), (1000 + 4000 + 1000) / 16000.0);
    EXPECT_EQ(stream.bufferedSamples(), 6000);
    // The same time again overwrites the last 1000 samples.
    stream.write(std::vector<float>(1000, 3.0f), (1000 + 4000 + 1000) / 16000.0);
    EXPECT_EQ(stream.bufferedSamples(), 6000);
    // A write without a time goes after the 6000 samples already there and completes the chunk of
    // 16000.
    stream.write(streamRamp(10000, 100));
    auto chunk = stream.nextChunk();
    ASSERT_TRUE(chunk);
    // Indexes 0 to 999 hold the first write, 1000 to 4999 the zeros that fill the gap, and 5000 to
    // 5999 the 3.0 values that replaced the 2.0 ones. The ramp follows from 6000.
    EXPECT_EQ(chunk->first[999], 1.0f);
    EXPECT_EQ(chunk->first[1000], 0.0f);
    EXPECT_EQ(chunk->first[4999], 0.0f);
    EXPECT_EQ(chunk->first[5000], 3.0f);
    EXPECT_EQ(chunk->first[6000], 100.0f);
    EXPECT_DOUBLE_EQ(chunk->second, 0.0);

    // Empty writes change nothing. Even a time of 99 s must not fill the gap up to it with zeros.
    stream.write({});
    stream.write({}, 99.0);
    EXPECT_EQ(stream.bufferedSamples(), 16000 - 8000);
}

TEST(AudioStreamTest, StartupStrategies) {
    // The buffer starts with 16000 - 4000 = 12000 zeros, so the first 4000 real samples complete a
    // chunk. Its time lies 0.75 s before the stream's start, because the zeros come first.
    AudioStream silent(1.0, 0.25, 5.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    Recorder first;
    silent.bind(first.callback());
    silent.write(std::vector<float>(4000, 1.0f));
    ASSERT_EQ(first.chunks.size(), 1u);
    EXPECT_DOUBLE_EQ(first.chunks[0].time, 5.0 - 0.75);
    EXPECT_EQ(first.chunks[0].samples[11999], 0.0f);
    EXPECT_EQ(first.chunks[0].samples[12000], 1.0f);

    AudioStream ramping(1.0, 0.25, 0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    Recorder growing;
    ramping.bind(growing.callback());
    // Chunks grow by one skip until they reach full size: 4000, 8000, 12000, 16000. They all start
    // at sample 0, since nothing is dropped while growing.
    ramping.write(streamRamp(16000));
    ASSERT_EQ(growing.chunks.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(growing.chunks[i].samples.size(), 4000u * (i + 1));
        EXPECT_DOUBLE_EQ(growing.chunks[i].time, 0.0);
    }
}

TEST(AudioStreamTest, CallbacksAndPulling) {
    // The capacity of 2 seconds lets the buffer hold all 32000 samples of the write below; the
    // default would be 8000 + 4000.
    AudioStream stream(0.5, 0.25, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
    int calls = 0;
    stream.bind([&](const std::vector<float>&, double) {
        ++calls;
        // Unbinding from inside the callback must take effect at once: more complete chunks are
        // waiting, yet they stay in the buffer and can be pulled later.
        stream.unbind();
    });
    stream.write(streamRamp(32000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.hasChunk());
    // The chunk is converted to the container type asked for, and the consumer's return value
    // comes back to the caller.
    const auto pulled = stream.readChunk<std::vector<double>, size_t>(
        std::function<size_t(std::vector<double>, double)>([](std::vector<double> c, double) { return c.size(); }));
    EXPECT_EQ(pulled, 8000u);

    stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer failed"); });
    // On the writer's own thread the consumer's exception leaves write() directly.
    EXPECT_THROW(stream.write(streamRamp(100)), std::runtime_error);
    EXPECT_TRUE(stream.hasChunk()); // remaining complete chunks stay buffered

    std::vector<double> collected;
    stream.bindCollection<std::vector<double>>(
        std::function<void(std::vector<double>, double)>([&](std::vector<double> c, double) { collected = c; }));
    // One more sample is enough, because chunks from earlier writes are still waiting. collected
    // is overwritten on each delivery and keeps the last one.
    stream.write(streamRamp(1));
    EXPECT_EQ(collected.size(), 8000u);
}

TEST(AudioStreamTest, AsyncCallbacksGetEveryChunkInOrderOffTheWritersThread) {
    // 0.01 s chunks at 16 kHz: 160 samples; 50 writes of 160 give 50 chunks, each one a step of the ramp.
    AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // Guards the vectors below, which the callback fills on another thread.
    std::mutex mutex;
    std::vector<double> times;
    std::vector<float> firsts;
    std::vector<std::thread::id> threads;
    stream.bindAsync([&](std::vector<float> samples, double time) {
        std::this_thread::yield(); // a slow consumer: later chunks queue up behind this one
        std::lock_guard lock(mutex);
        times.push_back(time);
        firsts.push_back(samples.front());
        threads.push_back(std::this_thread::get_id());
    });
    for (int i = 0; i < 50; ++i) stream.write(streamRamp(160, static_cast<float>(i * 160)));
    // Must come before the checks: they read the vectors without the lock, which is fine once no
    // delivery is running.
    stream.waitForAsyncDeliveries();
    ASSERT_EQ(times.size(), 50u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_NEAR(times[i], 0.01 * static_cast<double>(i), 1e-9);
        EXPECT_EQ(firsts[i], static_cast<float>(i * 160));
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    // A single thread for all 50 deliveries is what keeps the chunks in order.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 50) << "one delivery queue";

    std::deque<double> collected;
    stream.bindAsyncCollection<std::deque<double>>(
        std::function<void(std::deque<double>, double)>([&](std::deque<double> c, double) { collected = std::move(c); }));
    stream.write(streamRamp(160, 5));
    stream.waitForAsyncDeliveries();
    ASSERT_EQ(collected.size(), 160u);
    EXPECT_EQ(collected.front(), 5.0);
}

TEST(AudioStreamTest, AnAsyncCallbacksFailureReachesTheWriterOnceAndDeliveriesGoOn) {
    // The capacity of 1 second is needed here: the default would be 160 + 160 = 320 samples, and a
    // write of 480 would lose its first chunk.
    AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
    std::vector<double> delivered;
    // Set after delivered has been filled, so once the test sees true it can read the vector.
    // Polling takes the place of waitForAsyncDeliveries(), which would report the failure itself
    // and leave none for the next write.
    std::atomic<bool> afterFailure{false};
    stream.bindAsync([&](std::vector<float> samples, double time) {
        // The ramp makes the first sample equal to its position, so 160 picks out the second chunk
        // and 320 the third.
        if (samples.front() == 160) throw std::runtime_error("consumer failed");
        delivered.push_back(time);
        if (samples.front() == 320) afterFailure = true;
    });
    stream.write(streamRamp(480)); // three chunks in one write; the second one fails
    ASSERT_TRUE(testsupport::waitFor([&] { return afterFailure.load(); }));
    EXPECT_EQ(delivered, (std::vector<double>{0.0, 0.02})) << "the chunk after the failure still arrives";

    // The kept failure stops the next write before it places anything, once.
    try {
        stream.write(streamRamp(160));
        ADD_FAILURE() << "the write should report the consumer's failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "consumer failed");
    }
    // Three chunks used up the 480 samples, and the refused write added none.
    EXPECT_EQ(stream.bufferedSamples(), 0);
    // Starting at 1000 avoids the first values 160 and 320 that the callback reacts to. The
    // failure was handed over above, so this write goes through.
    stream.write(streamRamp(160, 1000));
    EXPECT_NO_THROW(stream.waitForAsyncDeliveries());
    EXPECT_EQ(delivered.size(), 3u);

    stream.bindAsync([](std::vector<float>, double) { throw std::logic_error("consumer failed again"); });
    stream.write(streamRamp(160));
    // Waiting reports a kept failure just as a write does, and clears it in the same way.
    EXPECT_THROW(stream.waitForAsyncDeliveries(), std::logic_error);
    EXPECT_NO_THROW(stream.waitForAsyncDeliveries()) << "reported once";
}

TEST(AudioStreamTest, PCMBuffersAreConvertedToTheStreamFormat) {
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    platform::AVAudioPCMBuffer native(
        platform::AVAudioFormat(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false), 800);
    native.setFrameLength(800);
    // This buffer already has the stream's format, so its 800 samples are added unchanged and the
    // count is exact.
    stream.writePCMBuffer(native);
    EXPECT_EQ(stream.bufferedSamples(), 800);
    platform::AVAudioPCMBuffer fast(platform::AVAudioFormat(platform::AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false),
                                    2400);
    fast.setFrameLength(2400);
    stream.writePCMBuffer(fast);
    // 2400 frames at 48000 Hz are 0.05 s, about 800 samples at 16000 Hz. Even if that completes a
    // chunk of 1600, it stays buffered, because no callback is bound.
    EXPECT_NEAR(static_cast<double>(stream.bufferedSamples()), 1600.0, 2.0);
}
