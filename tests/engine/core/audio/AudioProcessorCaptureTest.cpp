/*
 * Runs AudioProcessor against a real PulseAudio daemon started for the test, with generated tones
 * fed in as the microphone. Captured audio arrives in the background, so the tests poll with
 * waitFor until enough samples are stored and then compare counts, levels, logged lines and the
 * remembered device. They cover plain capture, pause and resume, the choice of a device, starts
 * that fail, and the stream form whose consumer pulls buffers with next. Kill the daemon only
 * after reading whatever the test still needs from it, such as device ids.
 */
#include "engine/core/audio/AudioProcessor.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioError.h"

#include <pulse/def.h>

#include "LogCapture.h"
#include "tests/support/Polling.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace {

using auralex::AudioProcessor;

using testsupport::waitFor;

// Half a second of silence, then half a second of a 440 Hz tone at 0.5, over and over.
float pulsedTone(long n) {
    // Integer division numbers the half seconds at 16,000 samples a second: samples 0 to 7999 give
    // 0 and are silent, 8000 to 15999 give 1 and carry the tone.
    return (n / 8000) % 2 == 0 ? 0.0f : 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(n) / 16000.0f);
}

class LiveCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.available()) SKIP_UNLESS_CI("No PulseAudio test daemon: " << daemon.reason());
        feeder = std::make_unique<testsupport::SignalFeeder>("micfeed", pulsedTone);
    }
    // The feeder goes first, while the daemon it plays into still exists.
    void TearDown() override { feeder.reset(); }

    // Declared before the feeder so that it is also destroyed after it, as members are destroyed
    // in reverse order.
    testsupport::PulseAudioDaemon daemon;
    std::unique_ptr<testsupport::SignalFeeder> feeder;
};

TEST_F(LiveCapture, recordsTheToneAndItsEnergyMoves) {
    AudioProcessor processor;
    // Atomic because the capture changes these from its callback while the test thread is running.
    std::atomic<int> buffers{0};
    std::atomic<bool> allFullSize{true};
    processor.startLiveCapture(std::nullopt, [&](const std::vector<float>& samples) {
        if (samples.size() != 1600) allFullSize = false;
        ++buffers;
    });
    // 48,000 samples are three seconds, or 30 buffers of 1600, and so span three rounds of silence
    // and tone.
    ASSERT_TRUE(waitFor([&] { return processor.audioSampleCount() >= 48000; }));

    const auto energies = processor.relativeEnergy();
    const auto records = processor.audioEnergy();
    EXPECT_GE(energies.size(), 30u);
    // Loud buffers stand out against the silent ones, and silent ones record 0.
    EXPECT_GT(*std::max_element(energies.begin() + 5, energies.end()), 0.8f);
    // The first five records, half a second, are skipped so that the start of the capture does not
    // influence the extremes.
    EXPECT_EQ(*std::min_element(energies.begin() + 5, energies.end()), 0.0f);
    const auto loudest = std::max_element(records.begin(), records.end(), [](auto& a, auto& b) { return a.avg < b.avg; });
    // The average is a root mean square, which for a sine is its peak over the square root of two:
    // 0.5 gives about 0.354. A buffer holds 44 whole periods of 440 Hz, and each half second of
    // tone contains at least four complete buffers, so the loudest one is undiluted by silence.
    EXPECT_NEAR(loudest->avg, 0.5f / std::sqrt(2.0f), 0.05f);
    EXPECT_NEAR(loudest->max, 0.5f, 0.05f);
    EXPECT_TRUE(allFullSize.load());

    // Suppressed input is stored as zeros with zero energy.
    processor.setInputSuppressed(true);
    const std::size_t before = processor.audioEnergy().size() + 1; // one buffer may already be on its way
    // Ten buffers last a full second and so include the tone. Zeros there come from the
    // suppression and not from a silent half of the signal.
    ASSERT_TRUE(waitFor([&] { return processor.audioEnergy().size() >= before + 10; }));
    const auto suppressed = processor.audioEnergy();
    for (std::size_t i = before; i < suppressed.size(); ++i) EXPECT_EQ(suppressed[i], auralex::AudioEnergy{}) << i;

    processor.stopLiveCapture();
    const std::size_t kept = processor.audioSampleCount();
    EXPECT_GT(kept, 0u);
    // Stopping leaves the callback in place, and a second stop changes nothing.
    EXPECT_TRUE(processor.audioBufferCallback());
    processor.stopLiveCapture();
    EXPECT_EQ(processor.audioSampleCount(), kept); // stopping keeps what was captured
    EXPECT_EQ(int(processor.audioEnergy().size()), buffers.load());
}

TEST_F(LiveCapture, devicesPauseResumeAndFailedStarts) {
    const auto devices = AudioProcessor::getAudioDevices();
    ASSERT_FALSE(devices.empty());
    AudioProcessor processor;
    processor.startLiveCapture(devices.front().id);
    EXPECT_EQ(processor.lastInputDevice(), devices.front().id);
    ASSERT_TRUE(waitFor([&] { return processor.audioSampleCount() >= 3200; }));

    processor.pauseLiveCapture();
    // Read after the pause, so the wait below can succeed only with samples recorded after
    // resuming.
    const std::size_t paused = processor.audioSampleCount();
    processor.resumeLiveCapture(devices.front().id);
    ASSERT_TRUE(waitFor([&] { return processor.audioSampleCount() >= paused + 3200; }));
    EXPECT_GE(processor.audioSampleCount(), paused); // resuming keeps the samples

    // Resuming with another device builds a new capture and records the device.
    processor.resumeLiveCapture(std::nullopt);
    EXPECT_EQ(processor.lastInputDevice(), std::nullopt);

    processor.stopLiveCapture();
}

// Returns 0 for an empty vector, so a capture that heard nothing fails the level checks instead of
// reading invalid memory.
float largestMagnitude(const std::vector<float>& samples) {
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::abs(sample));
    return peak;
}

TEST_F(LiveCapture, theChosenDeviceIsTheOneRecorded) {
    // A second ordinary source that hears the speakers, fed with a quieter, steady tone.
    daemon.pactl("load-module module-remap-source master=speakers.monitor source_name=room");
    // The peaks, 0.2 here and 0.5 on the microphone, tell which source was recorded.
    testsupport::SignalFeeder room("speakers", [](long n) {
        return 0.2f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * float(n) / 16000.0f);
    });
    const auto devices = AudioProcessor::getAudioDevices();
    ASSERT_EQ(devices.size(), 2u);
    // The two devices are told apart by source name, so their order in the list does not matter.
    const auto roomSource = platform::findAudioSource(devices[0].id).name == "room" ? devices[0] : devices[1];
    const auto micSource = roomSource == devices[0] ? devices[1] : devices[0];

    // From the first sound on: a capture keeps the time before its source heard anything as silence,
    // which on a loaded machine can be longer than a second.
    const auto firstSound = [](const std::vector<float>& samples) {
        return std::find_if(samples.begin(), samples.end(), [](float sample) { return std::abs(sample) > 0.01f; });
    };
    // Waits for a second of audio after the first sound, stops, then cuts everything up to 0.2
    // seconds past that sound. A second covers one full round of the microphone's signal, so of
    // its 8000 tone samples at least 4800 remain to be measured. If nothing was heard, the minimum
    // is 0 and the whole vector is erased.
    const auto recordedPeak = [&](std::optional<uint32_t> device) {
        AudioProcessor processor;
        processor.startLiveCapture(device);
        EXPECT_TRUE(waitFor([&] {
            const std::vector<float> samples = processor.audioSamples();
            return samples.end() - firstSound(samples) >= 16000;
        })) << "a second of sound from the chosen device";
        processor.stopLiveCapture();
        std::vector<float> samples = processor.audioSamples();
        const auto heard = firstSound(samples);
        samples.erase(samples.begin(), heard + std::min<std::ptrdiff_t>(samples.end() - heard, 3200)); // settling
        return largestMagnitude(samples);
    };

    {
        testsupport::LogCapture log;
        EXPECT_NEAR(recordedPeak(roomSource.id), 0.2f, 0.03f);
        EXPECT_EQ(1u, log.count("Successfully set input device."));
    }
    EXPECT_NEAR(recordedPeak(micSource.id), 0.5f, 0.05f);

    // An id no source has: the failure is logged and the default source ("mic") records.
    testsupport::LogCapture log;
    AudioProcessor processor;
    processor.startLiveCapture(999999);
    EXPECT_EQ(1u, log.count("Error setting Audio Unit property: " + std::to_string(PA_ERR_NOENTITY)));
    EXPECT_EQ(0u, log.count("Successfully set input device."));
    // The requested id is remembered even though the default source records.
    EXPECT_EQ(processor.lastInputDevice(), 999999u);
    ASSERT_TRUE(waitFor([&] { return processor.audioSampleCount() >= 16000; }));
    processor.stopLiveCapture();
}

TEST_F(LiveCapture, withoutASoundServerTheDeviceCannotBeAssignedAndTheStartFails) {
    // The id must be fetched while the daemon is alive.
    const auto devices = AudioProcessor::getAudioDevices();
    ASSERT_FALSE(devices.empty());
    daemon.kill();
    testsupport::LogCapture log;
    platform::AudioCapture::Options options;
    AudioProcessor::assignAudioInput(options, devices.front().id);
    EXPECT_EQ(1u, log.count("Failed to access the audio unit of the input node."));
    EXPECT_EQ(options.sourceIndex, std::nullopt);

    AudioProcessor processor;
    // Unlike an unknown id, a missing server makes the start throw, and neither samples nor the
    // requested device are kept.
    EXPECT_THROW(processor.startLiveCapture(devices.front().id), platform::AudioError);
    EXPECT_EQ(processor.audioSampleCount(), 0u);
    EXPECT_EQ(processor.lastInputDevice(), std::nullopt);
}

TEST_F(LiveCapture, streamDeliversUntilEitherSideEndsIt) {
    AudioProcessor processor;
    auto stream = processor.startLiveCaptureStream();
    std::size_t received = 0;
    while (received < 8000) {
        const auto samples = stream->next();
        // An empty result would mean that the stream has ended, and the next line dereferences it.
        ASSERT_TRUE(samples);
        received += samples->size();
    }
    stream->finish();
    // Finishing from the consumer's side removes the callback, unlike stopLiveCapture, which
    // leaves it set.
    EXPECT_FALSE(processor.audioBufferCallback());
    EXPECT_EQ(stream->next(), std::nullopt);
    const std::size_t count = processor.audioSampleCount();
    EXPECT_FALSE(waitFor([&] { return processor.audioSampleCount() != count; }, std::chrono::milliseconds(300)))
        << "three buffers' time, and the ended capture still records";

    // Stopping the capture ends the consumer's stream too.
    auto second = processor.startLiveCaptureStream();
    ASSERT_TRUE(second->next());
    processor.stopLiveCapture();
    std::size_t drained = 0;
    while (second->next()) ++drained; // ends instead of waiting for ever
    // Buffers queued before the stop may still be delivered, so the count is bounded rather than
    // fixed.
    EXPECT_LE(drained, 50u);
}

TEST_F(LiveCapture, aStreamThatCannotStartEndsWithTheError) {
    daemon.kill();
    AudioProcessor processor;
    // Starting the stream does not throw; the error waits for the consumer's first call to next.
    auto stream = processor.startLiveCaptureStream();
    EXPECT_THROW(stream->next(), platform::AudioError);
}

} // namespace
