#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/audio/WavWriter.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;
using namespace parlora;
using testsupport::findSegment;

namespace {

// The scripted engine decoder reads a window's opening tone: 300 Hz says " Hello world. How are you ...",
// 1200 Hz " Good bye. The end". The generated diarizer listens below 1 kHz only: it hears the 300 Hz
// tone as one voice and a quieter 900 Hz tone under the 1200 Hz one (the same band for the engine) as another.
std::vector<float> tone(double hz, double seconds, double humHz = 0) {
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        const double value = 0.5 * std::sin(2 * M_PI * hz * t) + (humHz > 0 ? 0.1 * std::sin(2 * M_PI * humHz * t) : 0);
        samples[i] = float(std::round(value * 32767) / 32768);
    }
    return samples;
}

class SpeechEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(transcription.isModelAvailableHere("openai_whisper-base")); }

    StreamingTranscriber::Backend backend() { return services.backend(); }

    testsupport::TempDir temp;
    testsupport::ScriptedSpeechServices services{temp.path()};
    SpeakerDirectory& directory = services.directory;
    TranscriptionService& transcription = services.transcription;
    DiarizationService& diarization = services.diarization;
};

TEST_F(SpeechEndToEndTest, RecordingToLiveTranscriptToFilesToTranscriptToSpeakers) {
    const std::vector<float> mic = tone(300, 12), system = tone(1200, 12, 900);

    // Live: both tracks arrive in 0.1 s buffers, as the recorders hand them over.
    StreamingTranscriber live("en", backend());
    live.startStreaming();
    for (std::size_t at = 0; at < mic.size(); at += 1600) {
        live.appendSamples(std::span<const float>(mic).subspan(at, 1600), AudioSource::microphone);
        live.appendSamples(std::span<const float>(system).subspan(at, 1600), AudioSource::system);
        QCoreApplication::processEvents();
    }
    live.stopStreaming();
    ASSERT_TRUE(live.waitUntilFlushed(std::chrono::seconds(120)));
    const auto& collected = live.collectedSegments();
    const TranscriptSegment* hello = findSegment(collected, "Hello world", AudioSource::microphone);
    const TranscriptSegment* bye = findSegment(collected, "Good bye", AudioSource::system);
    ASSERT_TRUE(hello && bye) << collected.size() << " live segments";
    EXPECT_EQ(hello->speakerLabel, "You");
    EXPECT_EQ(bye->speakerLabel, "Speaker A");
    EXPECT_TRUE(std::is_sorted(collected.begin(), collected.end(),
                               [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));
    // The tail after the last regular chunk was transcribed too: a segment starts in the last chunk.
    EXPECT_TRUE(std::any_of(collected.begin(), collected.end(), [](const auto& s) {
        return s.source == AudioSource::microphone && s.startTime >= 9.0;
    }));

    // Files, then the transcript of the files.
    platform::WavWriter::writeFile(temp / "mic.wav", mic.data(), mic.size(), 16000, 1);
    platform::WavWriter::writeFile(temp / "system.wav", system.data(), system.size(), 16000, 1);
    const Transcript transcript = transcription.transcribeRecording(temp / "mic.wav", temp / "system.wav", "en");
    ASSERT_TRUE(findSegment(transcript.segments, "Hello world", AudioSource::microphone));
    ASSERT_TRUE(findSegment(transcript.segments, "Good bye", AudioSource::system));
    EXPECT_EQ(findSegment(transcript.segments, "Hello world", AudioSource::microphone)->speakerLabel, "You");
    EXPECT_FALSE(findSegment(transcript.segments, "Good bye", AudioSource::system)->speakerLabel);

    // Speakers: the enrolled own voice is recognised; the unknown guest gets a letter.
    const auto own = diarization.extractEmbedding(tone(300, 10));
    ASSERT_TRUE(own);
    ASSERT_TRUE(directory.setEnrolledSelf("You", *own));
    Transcript relabelled = transcript;
    for (auto& segment : relabelled.segments) segment.speakerLabel.reset();
    const Transcript named = diarization.diarizeMeeting(relabelled, temp / "mic.wav", temp / "system.wav");
    EXPECT_EQ(findSegment(named.segments, "Hello world", AudioSource::microphone)->speakerLabel, "You");
    EXPECT_EQ(findSegment(named.segments, "Good bye", AudioSource::system)->speakerLabel, "Speaker A");
    EXPECT_EQ(named.language, transcript.language);
}

} // namespace
