/*
 * Exercises AudioProcessor from two sides: through real WAV and FLAC files written into a
 * temporary directory, and through hand-built buffers given straight to the mixing, resampling,
 * copying and windowing calls. The file tests synthesise tones, write them, load them back and
 * compare lengths, peaks or samples, so reading, mixing and resampling are checked as one path.
 * Log lines are part of several checks, and a log capture has to exist before the call it
 * observes. The memory test reads the process's own resident-size counters, so it needs a
 * resettable peak under /proc and skips itself without one.
 */
#include "engine/core/WhisperError.h"
#include "engine/core/audio/AudioProcessor.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"

#include "LogCapture.h"
#include "tests/support/ProcessCpu.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

namespace {

using auralex::AudioInputConfig;
using auralex::AudioProcessor;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;

// A to of 0 stands for the end of the vector, and a from at or past the end gives 0. A nonzero to
// must not exceed the size, as nothing here checks it.
float peak(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = 0) {
    float result = 0;
    for (std::size_t i = from; i < (to ? to : samples.size()); ++i) result = std::max(result, std::abs(samples[i]));
    return result;
}

// Interleaved frames of sine tones, one amplitude and frequency per channel.
std::vector<float> tones(std::size_t frames, double rate, std::vector<std::pair<float, double>> channels) {
    // Frame n of channel c lands at n * channels + c, so with two channels frame 1 fills elements
    // 2 and 3.
    std::vector<float> samples(frames * channels.size());
    for (std::size_t n = 0; n < frames; ++n)
        for (std::size_t c = 0; c < channels.size(); ++c)
            samples[n * channels.size() + c] =
                channels[c].first * float(std::sin(2 * std::numbers::pi * channels[c].second * double(n) / rate));
    return samples;
}

// A non-interleaved float buffer with the given channels.
AVAudioPCMBuffer buffer(std::vector<std::vector<float>> channels, double rate = 16000) {
    // The first channel alone decides capacity and length. The others must not be longer, or the
    // copy below would run past their part of the buffer.
    AVAudioPCMBuffer result(AVAudioFormat::standardFormat(rate, uint32_t(channels.size())), uint32_t(channels[0].size()));
    result.setFrameLength(uint32_t(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), result.floatChannelData()[c]);
    return result;
}

// Copies the valid frames only: the end is taken from the frame length, not from the capacity,
// which may be larger.
std::vector<float> firstChannel(const AVAudioPCMBuffer& b) {
    return std::vector<float>(b.floatChannelData()[0], b.floatChannelData()[0] + b.frameLength());
}

class AudioFiles : public ::testing::Test {
protected:
    // The writer wants a count of frames, not of samples, hence the division: 288000 interleaved
    // stereo values are 144000 frames.
    std::string write(const std::string& name, const std::vector<float>& interleaved, uint32_t rate, uint16_t channels) {
        const auto path = dir.path() / name;
        platform::WavWriter::writeFile(path, interleaved.data(), interleaved.size() / channels, rate, channels);
        return path.string();
    }
    // GoogleTest builds a new fixture for each test, so two tests can both write a stereo.wav
    // without meeting.
    testsupport::TempDir dir;
};

TEST_F(AudioFiles, sixteenKilohertzMonoLoadsSampleForSample) {
    const auto samples = tones(12345, 16000, {{0.5f, 440}});
    const auto path = write("mono.wav", samples, 16000, 1);
    // The file has one channel, so asking for channel 3 is out of range and still has to give the
    // same samples as summing.
    for (const auto& mode : {AudioInputConfig::ChannelMode{AudioInputConfig::SumChannels{}},
                             AudioInputConfig::ChannelMode{AudioInputConfig::SpecificChannel{3}}}) {
        const auto loaded = AudioProcessor::loadAudioAsFloatArray(path, mode);
        ASSERT_EQ(loaded.size(), 12345u);
        // The tolerance is one step of a 16-bit sample. Checking every 101st value keeps the loop
        // short while still reaching across the whole file.
        for (std::size_t i = 0; i < loaded.size(); i += 101) EXPECT_NEAR(loaded[i], samples[i], 1.0 / 32768);
    }
    // A time range reads just that range.
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, AudioInputConfig::SumChannels{}, 0.25, 0.5).size(), 4000u);
    // The file lasts about 0.77 s, so an end of 99 s is cut to the file's own end. The start of
    // 0.5 s is frame 8000, which leaves 4345.
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, AudioInputConfig::SumChannels{}, 0.5, 99.0).size(), 12345u - 8000u);
}

TEST_F(AudioFiles, stereoAt48kHzBecomesAThirdWithTheLouderChannelsLevel) {
    const auto path = write("stereo.wav", tones(48000 * 3, 48000, {{0.2f, 300}, {0.6f, 500}}), 48000, 2);
    const auto loaded = AudioProcessor::loadAudioAsFloatArray(path);
    EXPECT_NEAR(double(loaded.size()), 16000.0 * 3, 2.0);
    // The summed tones are scaled back to the louder channel's peak, so 0.6 is expected and not
    // the level of the raw sum. A margin of 1000 samples at either end keeps the resampler's edges
    // out of the measurement.
    EXPECT_NEAR(peak(loaded, 1000, loaded.size() - 1000), 0.6f, 0.02f);

    // Small blocks give the same samples as one block: one converter runs across the block edges.
    auto file = platform::AVAudioFile(path);
    // A block of 10007 frames does not divide the 144000 in the file, so the last block is a short
    // one. The conversion writes to its argument, and dereferencing the temporary unique_ptr gives
    // it a modifiable buffer that lives until the statement ends.
    const auto blocked = AudioProcessor::convertBufferToArray(
        *std::make_unique<AVAudioPCMBuffer>(AudioProcessor::readAudioFile(file, AudioInputConfig::SumChannels{}, 0.0, std::nullopt, 10007)));
    // This has to be fatal, because the loop below indexes both arrays by the length of one.
    ASSERT_EQ(blocked.size(), loaded.size());
    float difference = 0;
    for (std::size_t i = 0; i < loaded.size(); ++i) difference = std::max(difference, std::abs(blocked[i] - loaded[i]));
    EXPECT_LT(difference, 1e-4f);
}

TEST_F(AudioFiles, emptyMissingAndBatchFiles) {
    // A file with no frames is a valid result, an empty array, unlike a missing file, which
    // throws.
    const auto empty = write("empty.wav", {}, 16000, 1);
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(empty).empty());
    // At 44.1 kHz with two channels the empty file differs from the 16 kHz mono target in both
    // rate and channel count, so zero frames must also survive those conversions.
    const auto emptyStereo = write("empty-stereo.wav", {}, 44100, 2);
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(emptyStereo).empty());

    const auto first = write("first.wav", std::vector<float>(1600, 0.1f), 16000, 1);
    const auto third = write("third.wav", std::vector<float>(3200, 0.3f), 16000, 1);
    const auto missing = (dir.path() / "missing.wav").string();
    // Caught by hand because both the kind and the message are checked; the ADD_FAILURE covers the
    // case where nothing is thrown.
    try {
        AudioProcessor::loadAudio(missing);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const auralex::WhisperError& error) {
        EXPECT_EQ(error.kind(), auralex::WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(error.message(), "Resource path does not exist " + missing);
    }

    // One entry comes back per path, in the order given, and a failure is stored in its own slot
    // instead of ending the batch. The lengths 1600 and 3200 differ so that swapped entries would
    // show.
    const auto batch = AudioProcessor::loadAudioFiles({first, missing, third});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(std::get<std::vector<float>>(batch[0]).size(), 1600u);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(batch[1]));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(batch[1]));
    } catch (const auralex::WhisperError& error) {
        EXPECT_EQ(error.message(), "Resource path does not exist " + missing);
    }
    EXPECT_EQ(std::get<std::vector<float>>(batch[2]).size(), 3200u);
}

TEST_F(AudioFiles, asynchronousLoadHandsBackTheBufferTheErrorOrTheCancellation) {
    // Both channels carry the same 440 Hz in phase, so the raw sum would peak at 0.8; 0.6 shows
    // that the rescaling took place. The 4800 frames at 48 kHz are 0.1 s, or 1600 at 16 kHz.
    const auto stereo = write("stereo.wav", tones(4800, 48000, {{0.2f, 440}, {0.6f, 440}}), 48000, 2);
    auto loading = AudioProcessor::loadAudioAsync(stereo);
    const AVAudioPCMBuffer loaded = loading.get();
    EXPECT_EQ(loaded.format(), AVAudioFormat::standardFormat(16000, 1));
    EXPECT_NEAR(double(loaded.frameLength()), 1600, 2);
    EXPECT_NEAR(peak(firstChannel(loaded), 200, 1400), 0.6f, 0.02f) << "all channels summed, at the louder one's level";

    const auto missing = (dir.path() / "missing.wav").string();
    auto failing = AudioProcessor::loadAudioAsync(missing);
    try {
        // The error surfaces at get(), so the call that starts the load stays outside the try
        // block.
        failing.get();
        ADD_FAILURE() << "a missing file loaded";
    } catch (const auralex::WhisperError& error) {
        EXPECT_EQ(error.message(), "Resource path does not exist " + missing);
    }

    std::stop_source stop;
    // Stopping before the load is started makes the outcome independent of how fast the file would
    // have been read.
    stop.request_stop();
    auto cancelled = AudioProcessor::loadAudioAsync(stereo, stop.get_token());
    EXPECT_THROW(cancelled.get(), platform::CancellationError);
}

TEST_F(AudioFiles, longRangesAreReadInBlocks) {
    // At 44.1 kHz these frames last 45.35 s, more than one 30 s block: the first takes 1323000
    // frames and the second the remaining 677000. Both must appear in the log, and together they
    // give about 725624 frames at 16 kHz.
    const auto path = write("long.wav", std::vector<float>(2000000, 0.1f), 44100, 1);
    testsupport::LogCapture log;
    auto loaded = AudioProcessor::loadAudio(path);
    EXPECT_NEAR(double(loaded.frameLength()), 2000000.0 * 16000 / 44100, 2.0);
    EXPECT_EQ(log.count("Resampling 0.00s - 30.00s"), 1u);
    EXPECT_EQ(log.count("Resampling 30.00s - 45.35s"), 1u);
    EXPECT_EQ(log.count("Audio source details - Sample Rate: 44100.0 Hz, Channel Count: 1, Frame Length: 2000000"), 1u);
}

// A file's samples are read into a buffer and copied into the array the engine keeps; the buffer's
// pages went on being resident beside the copy until the end, twice the audio at the peak.
TEST_F(AudioFiles, aLongFileIsNotHeldTwiceWhileItLoads) {
    constexpr std::size_t frames = 16000 * 300; // 19.2 MB as floats
    // The generated tones are a temporary that is destroyed when this statement ends, before the
    // memory baseline is read.
    const auto path = write("five-minutes.wav", tones(frames, 16000, {{0.5f, 440}}), 16000, 1);
    // The stream is a temporary too, so it is flushed and closed at the semicolon, before the
    // counters are read.
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from what is resident now
    const long before = testsupport::processStatus("VmRSS:");
    const long peakBefore = testsupport::processStatus("VmHWM:");
    // After a reset that worked, the peak sits close to the current size; 1024 kB is allowed for
    // drift between the two reads.
    if (before <= 0 || peakBefore > before + 1024) GTEST_SKIP() << "this kernel keeps no resettable peak";
    const auto loaded = AudioProcessor::loadAudioAsFloatArray(path);
    // Read before the checks below, so that what they allocate cannot raise the peak being
    // measured.
    const long grown = testsupport::processStatus("VmHWM:") - before;
    ASSERT_EQ(loaded.size(), frames);
    EXPECT_NEAR(peak(loaded), 0.5f, 0.01f);
    const long arrayKilobytes = long(frames * sizeof(float) / 1024);
    // The array is 18750 kB, so the limit is 32812 kB. Two full copies would need 37500 kB and
    // fail, while one copy with some working space fits.
    EXPECT_LT(grown, arrayKilobytes * 7 / 4) << "kilobytes of peak growth for an array of " << arrayKilobytes;
}

// A FLAC file of a tenth of a second whose stream information claims `claimedFrames` frames.
std::string flacClaiming(const std::filesystem::path& path, uint32_t rate, uint64_t claimedFrames) {
    const auto samples = tones(rate / 10, rate, {{0.5f, 440}});
    // Zeroed first, since only the rate, channel count and format are filled in for writing.
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    // Closing finishes the file on disk, so it must come before the bytes are read back and
    // patched.
    sf_close(file);
    // STREAMINFO follows "fLaC" and its 4-byte block header; its 36-bit total sample count takes
    // the low 4 bits of byte 13 and bytes 14 to 17 of the block.
    std::string bytes = testsupport::readFile(path);
    EXPECT_EQ(bytes.substr(0, 4), "fLaC");
    // The offset 8 skips the marker and the block header. The upper four bits of this byte belong
    // to another field and are kept. A claim must stay below 2^36, or its higher bits would spill
    // into them.
    bytes[8 + 13] = char((uint8_t(bytes[8 + 13]) & 0xF0) | uint8_t(claimedFrames >> 32));
    // The most significant byte goes first: the shifts are 24, 16, 8 and 0. For 4294967294 the
    // four bytes become FF FF FF FE.
    for (int i = 0; i < 4; ++i) bytes[8 + 14 + i] = char(uint8_t(claimedFrames >> (24 - 8 * i)));
    testsupport::writeFile(path, bytes);
    return path.string();
}

// Four billion frames stated by a few kilobytes: the header decides no allocation of sixteen
// gigabytes, and the frames the file really holds come back, at 16 kHz and through the resampler.
TEST_F(AudioFiles, aHeaderClaimingMoreFramesThanTheFileHoldsDecidesNoAllocation) {
    for (const uint32_t rate : {16000u, 48000u}) {
        const auto path = flacClaiming(dir.path() / ("claims-" + std::to_string(rate) + ".flac"), rate, 4294967294ull);
        const auto buffer = AudioProcessor::loadAudio(path);
        EXPECT_EQ(buffer.frameLength(), 1600u) << rate;
        // The limit is 600 s at 16 kHz, 9.6 million frames, which is far below the claimed four
        // billion.
        EXPECT_LE(buffer.frameCapacity(), 16000u * 600) << rate;
        EXPECT_NEAR(peak(firstChannel(buffer), 200), 0.5f, 0.02f) << rate;
    }
}

TEST(ChannelMixing, channelModes) {
    const auto left = std::vector<float>{0.1f, -0.2f, 0.0f, 0.05f};
    const auto right = std::vector<float>{0.4f, 0.4f, -0.4f, 0.2f};
    const auto stereo = buffer({left, right});
    struct Case {
        const char* name;
        AudioInputConfig::ChannelMode mode;
        std::vector<float> expected;
    };
    // Sums are rescaled to the loudest chosen channel's peak: here 0.4 / max|sum|.
    const float allScale = 0.4f / 0.5f;
    // The sums are 0.5, 0.2, -0.4 and 0.25, so the factor 0.8 gives 0.4, 0.16, -0.32 and 0.2.
    // Naming channel 1 twice would double it to a peak of 0.8, and scaling back to 0.4 gives the
    // channel itself.
    const Case cases[] = {
        {"channel 1", AudioInputConfig::SpecificChannel{1}, right},
        {"channel 7 falls back to 0", AudioInputConfig::SpecificChannel{7}, left},
        {"channel -1 falls back to 0", AudioInputConfig::SpecificChannel{-1}, left},
        {"all", AudioInputConfig::SumChannels{}, {0.5f * allScale, 0.2f * allScale, -0.4f * allScale, 0.25f * allScale}},
        {"empty list is all", AudioInputConfig::SumChannels{std::vector<int64_t>{}},
         {0.5f * allScale, 0.2f * allScale, -0.4f * allScale, 0.25f * allScale}},
        {"no valid index", AudioInputConfig::SumChannels{std::vector<int64_t>{5}}, left},
        {"channel 1 twice", AudioInputConfig::SumChannels{std::vector<int64_t>{1, 1}}, right},
    };
    testsupport::LogCapture log;
    for (const auto& c : cases) {
        const auto mixed = AudioProcessor::mixChannels(stereo, c.mode);
        ASSERT_TRUE(mixed) << c.name;
        ASSERT_EQ(mixed->format().channelCount(), 1u);
        const auto samples = firstChannel(*mixed);
        for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], c.expected[i], 1e-6) << c.name << " " << i;
    }
    // Just one of the cases may log this, the list holding only index 5. An out-of-range single
    // channel falls back without the message, and an empty list means all channels.
    EXPECT_EQ(log.count("No valid channel indices provided, defaulting to first channel"), 1u);

    // Silence stays silence, and a mono buffer comes back unchanged.
    const auto silent = AudioProcessor::mixChannels(buffer({{0, 0}, {0, 0}}), AudioInputConfig::SumChannels{});
    // Both peaks are 0 here, so a plain ratio would be 0/0; a NaN would fail this comparison, as
    // it equals nothing.
    EXPECT_EQ(firstChannel(*silent), (std::vector<float>{0, 0}));
    EXPECT_EQ(firstChannel(*AudioProcessor::mixChannels(buffer({left}), AudioInputConfig::SumChannels{})), left);
}

TEST(BufferConversion, capacityRoundsHalfToEven) {
    struct Case {
        uint32_t frames;
        uint32_t capacity;
        bool logged;
    };
    // 16 kHz to 8 kHz halves the frame count.
    const Case cases[] = {{3199, 1600, true}, {3197, 1598, true}, {1, 1, true}, {3200, 1600, false}, {0, 0, false}};
    platform::AVAudioConverter converter(AVAudioFormat::standardFormat(16000, 1), AVAudioFormat::standardFormat(8000, 1));
    for (const auto& c : cases) {
        // A new capture for each case keeps the counts from adding up across the table.
        testsupport::LogCapture log;
        const auto converted = AudioProcessor::resampleBuffer(buffer({std::vector<float>(c.frames, 0.1f)}), converter);
        EXPECT_EQ(converted.frameCapacity(), c.capacity) << c.frames;
        EXPECT_EQ(log.count("Rounding buffer frame capacity"), c.logged ? 1u : 0u) << c.frames;
    }
    testsupport::LogCapture log;
    AudioProcessor::resampleBuffer(buffer({std::vector<float>(3199, 0.1f)}), converter);
    EXPECT_EQ(log.count("Rounding buffer frame capacity from 1599.5 to 1600.0 to better fit new sample rate"), 1u);
}

TEST(BufferConversion, copyToArrayClearsTheSource) {
    // Chunks smaller than a page, and chunks of many pages that go back to the system.
    for (const auto& [frames, chunk] : {std::pair<std::size_t, int64_t>{2500, 1024}, {300001, 1 << 16}}) {
        std::vector<float> samples(frames);
        // No value is 0, the lowest being 0.1, so a cleared sample cannot be mistaken for one that
        // was left alone. Neither length is a multiple of its chunk: 2500 splits into 1024, 1024
        // and 452, which makes the last chunk a partial one.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 2500) / 2500.0f + 0.1f;
        auto source = buffer({samples, std::vector<float>(frames, 0.7f)});
        EXPECT_EQ(AudioProcessor::convertBufferToArray(source, chunk), samples) << chunk;
        EXPECT_EQ(firstChannel(source), std::vector<float>(frames, 0.0f)) << chunk;
        EXPECT_EQ(std::vector<float>(source.floatChannelData()[1], source.floatChannelData()[1] + frames),
                  std::vector<float>(frames, 0.7f))
            << "the second channel is not drained";
    }
}

TEST(Windows, padOrTrim) {
    std::vector<float> samples(100);
    // Sample i holds i + 1, so a value tells its own position and is never equal to the zero used
    // as padding.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i + 1);
    struct Case {
        int64_t start;
        int64_t length;
        std::vector<float> head; // the first values expected
        int64_t copied;          // values taken from the samples; the rest is zero
    };
    // In the last case, start 95 and length 8, samples 95 to 99 give the values 96 to 100, and
    // three zeros fill the window.
    const Case cases[] = {{0, 480000, {1, 2, 3}, 100}, {40, 10, {41, 42}, 10}, {95, 8, {96, 97, 98, 99, 100, 0}, 5}};
    for (const auto& c : cases) {
        const auto window = AudioProcessor::padOrTrimAudio(samples, c.start, c.length);
        ASSERT_TRUE(window);
        ASSERT_EQ(window->shape(), (std::vector<int64_t>{c.length}));
        for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(window->value(int64_t(i)), c.head[i]);
        // The last copied element is sample start + copied - 1, whose value is one higher: 95 + 5
        // = 100.
        EXPECT_EQ(window->value(c.copied - 1), float(c.start + c.copied));
        if (c.copied < c.length) {
            EXPECT_EQ(window->value(c.length - 1), 0.0);
        }
    }
    testsupport::LogCapture log;
    AudioProcessor processor;
    // A start equal to the size is already outside, so an empty buffer has no valid start, not
    // even 0. A negative start is refused as well, and each refusal logs once.
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, 100, 10));
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio({}, 0, 10));
    EXPECT_FALSE(processor.padOrTrimToOutput(samples, -1, 10));
    EXPECT_EQ(log.count("startIndex is outside the buffer size"), 3u);
    // The shared pointer is a temporary that lives until the end of the statement, so the raw
    // pointer taken from it stays valid during the check.
    EXPECT_TRUE(auralex::multiArrayOf(processor.padOrTrimToOutput(samples, 0, 10).get()));
}

} // namespace
