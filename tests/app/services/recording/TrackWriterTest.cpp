/*
 * Drives TrackWriter with synthesized float buffers and real files in temporary directories, then
 * reads each WAV back to compare it with what the calls returned. The usual path is construct,
 * process() once per buffer, finish(), readWav(). Some cases leave out finish() or inspect only
 * the file system, to pin down what holds midway or after a refusal. Two tests change process-wide
 * state, the file size limit and the umask, and put it back before they end.
 */
#include "app/services/recording/TrackWriter.h"

#include "platform/audio/AudioError.h"
#include "tests/app/services/recording/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace parlora;
using recordingtest::readWav;
using recordingtest::toneAmplitude;

namespace {

// `offset` is the index of the first frame within the whole signal, so successive buffers continue
// one sine. At 300 Hz and 48000 Hz, 4096 frames hold 25.6 cycles; restarting at phase zero would
// put a jump at each buffer edge.
std::vector<float> toneAt(double hz, double rate, std::size_t frames, float amplitude, std::size_t offset = 0)
{
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(offset + i) / rate));
    return out;
}

} // namespace

// The divisor is the largest positive sample, so -32768 gives slightly more than 1 and callers
// cannot assume a ceiling of 1.0.
TEST(PeakLevel, LargestMagnitudeOver32767)
{
    struct Case {
        std::vector<std::int16_t> samples;
        float expected;
    } cases[] = {
        {{}, 0.0f},
        {{0, 0, 0}, 0.0f},
        {{100, -32767, 5}, 1.0f},
        {{-32768, 32767}, 32768.0f / 32767.0f},
        {{16384, -100}, 16384.0f / 32767.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(peakLevel(c.samples), c.expected) << c.samples.size();
}

// Any source rate becomes a 16 kHz mono 16-bit file, with the signal, the frame count of its
// duration, and the same samples handed on as written.
TEST(TrackWriter, WritesTheRecordingFormatFromAnySourceRate)
{
    for (const double rate : {16000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        testsupport::TempDir dir;
        TrackWriter writer(dir / "track.wav", rate);
        // Ten buffers of a tenth of a second make one second at each rate (4410 frames each at
        // 44100), hence about 16000 frames in the file.
        const std::size_t buffer = std::size_t(rate / 10), buffers = 10;
        std::vector<float> handedOn;
        for (std::size_t b = 0; b < buffers; ++b) {
            const auto result = writer.process(toneAt(500, rate, buffer, 0.5f, b * buffer));
            EXPECT_FALSE(result.writeError);
            // `frames` counts converted output, not the input frames passed in.
            EXPECT_EQ(result.samples.size(), result.frames);
            handedOn.insert(handedOn.end(), result.samples.begin(), result.samples.end());
        }
        // finish() can hand back samples too; without them the comparison with the file could come
        // up short.
        const auto tail = writer.finish();
        handedOn.insert(handedOn.end(), tail.samples.begin(), tail.samples.end());

        const auto wav = readWav(dir / "track.wav");
        recordingtest::expectRecordingFormat(wav);
        EXPECT_NEAR(double(wav.samples.size()), 16000.0, 2.0);
        ASSERT_EQ(wav.samples.size(), handedOn.size());
        // The tolerance is one 16-bit step plus float rounding.
        for (std::size_t i = 0; i < handedOn.size(); i += 97) EXPECT_NEAR(wav.samples[i], handedOn[i], 1.0 / 32768 + 1e-6);
        EXPECT_NEAR(toneAmplitude(wav.samples, 500, 400), 0.5, 0.01);
        // 1500 Hz is the third harmonic of the tone, where clipping or similar distortion would
        // show.
        EXPECT_LT(toneAmplitude(wav.samples, 1500, 400), 0.01);
    }
}

// One converter for the whole recording: cutting the input into buffers changes nothing.
TEST(TrackWriter, BufferEdgesLeaveNoSeams)
{
    const auto signal = toneAt(700, 48000, 48000, 0.6f);
    auto record = [&](std::size_t bufferFrames) {
        testsupport::TempDir dir;
        TrackWriter writer(dir / "t.wav", 48000);
        // The last piece may be shorter: 333-frame buffers leave 48 frames after 144 full ones.
        for (std::size_t at = 0; at < signal.size(); at += bufferFrames)
            writer.process(std::span(signal).subspan(at, std::min(bufferFrames, signal.size() - at)));
        writer.finish();
        return readWav(dir / "t.wav").samples;
    };
    const auto whole = record(signal.size());
    for (const std::size_t bufferFrames : {4096u, 1000u, 333u}) {
        const auto chunked = record(bufferFrames);
        ASSERT_EQ(chunked.size(), whole.size()) << bufferFrames;
        float worst = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::abs(chunked[i] - whole[i]));
        EXPECT_LE(worst, 2.0f / 32768) << bufferFrames;
    }
}

TEST(TrackWriter, LevelIsThePeakOfTheWrittenBuffer)
{
    testsupport::TempDir dir;
    // The source is already at 16 kHz, so a lone non-zero sample reaches the file without being
    // spread by rate conversion.
    TrackWriter writer(dir / "t.wav", 16000);
    struct Case {
        float value;
        // 0.25 becomes 8192, -1 reaches -32768, and +1 stops at 32767, giving exactly 1.
        float level;
    } cases[] = {{0.0f, 0.0f}, {0.25f, 8192.0f / 32767}, {-1.0f, 32768.0f / 32767}, {1.0f, 1.0f}};
    for (const auto& c : cases) {
        std::vector<float> buffer(160, 0.0f);
        buffer[80] = c.value;
        const auto result = writer.process(buffer);
        ASSERT_TRUE(result.level) << c.value;
        EXPECT_FLOAT_EQ(*result.level, c.level) << c.value;
    }
}

// The header is current after every buffer: a process that dies here leaves a file that opens
// with every frame written so far.
TEST(TrackWriter, FileOpensCompleteWhileStillRecording)
{
    testsupport::TempDir dir;
    TrackWriter writer(dir / "t.wav", 48000);
    std::size_t frames = 0;
    for (int b = 0; b < 7; ++b) frames += writer.process(toneAt(300, 48000, 4096, 0.3f, b * 4096)).frames;
    // Read while the writer is still open and before finish().
    const auto wav = readWav(dir / "t.wav");
    EXPECT_EQ(wav.samples.size(), frames);
    EXPECT_EQ(wav.dataSize, 2 * frames);
    // The RIFF size leaves out its own 8 bytes of the 44-byte header, hence 36 plus the data.
    EXPECT_EQ(wav.riffSize, wav.dataSize + 36);
    EXPECT_EQ(writer.framesWritten(), frames);
}

TEST(TrackWriter, RefusesWhatCannotBeRecorded)
{
    testsupport::TempDir dir;
    EXPECT_THROW(TrackWriter(dir / "missing" / "t.wav", 16000), platform::AudioError);
    EXPECT_THROW(TrackWriter(dir / "bad.wav", 0), platform::AudioError);
    // A zero rate must be refused without leaving an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.wav"));
}

// A disk that refuses the data is reported per buffer, and the recording goes on once it takes data again.
TEST(TrackWriter, WriteFailureIsReportedAndRecordingGoesOn)
{
    testsupport::TempDir dir;
    TrackWriter writer(dir / "t.wav", 16000);
    writer.process(std::vector<float>(1600, 0.1f));

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // SIGXFSZ ends the process by default; ignored, the oversized write fails with an error
    // instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // Exactly the header plus the 1600 two-byte frames already written, so the file cannot grow at
    // all. Only the soft limit drops, which lets it be raised again.
    limited.rlim_cur = 44 + 3200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto refused = writer.process(std::vector<float>(1600, 0.2f));
    // Restored before the checks below, because a failing ASSERT returns from the test at once.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(refused.writeError);
    EXPECT_EQ(refused.frames, 1600u); // converted all the same
    const auto accepted = writer.process(std::vector<float>(1600, 0.3f));
    EXPECT_FALSE(accepted.writeError);
    writer.finish();
    const auto wav = readWav(dir / "t.wav");
    // The refused buffer leaves no gap: frame 1600 is the first of the third buffer.
    ASSERT_EQ(wav.samples.size(), 3200u);
    EXPECT_NEAR(wav.samples[0], 0.1f, 1e-3);
    EXPECT_NEAR(wav.samples[1600], 0.3f, 1e-3);
}

// Recordings are private conversations: readable by their owner alone, whatever the umask, and a
// file that was there before is closed as well.
TEST(TrackWriter, RecordingsAreReadableByTheirOwnerAlone)
{
    testsupport::TempDir dir;
    // With no umask, the permissions found are the writer's own doing; under 077 even a file
    // created with 0666 would pass.
    const mode_t previous = ::umask(0);
    testsupport::writeFile(dir / "old.wav", "x");
    ::chmod((dir / "old.wav").c_str(), 0644);
    for (const char* name : {"new.wav", "old.wav"}) {
        parlora::TrackWriter writer(dir / name, 48000);
        writer.finish();
        EXPECT_EQ(std::filesystem::status(dir / name).permissions() & std::filesystem::perms::mask,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
    }
    ::umask(previous);
}
