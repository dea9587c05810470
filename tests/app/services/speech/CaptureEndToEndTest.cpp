#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "app/model/MeetingStorage.h"
#include "app/services/speech/LiveCapture.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"

using namespace parlora;
using namespace std::chrono_literals;
using testsupport::waitForEvents;
using testsupport::findSegment;

namespace {

// The own voice at 150 Hz: the scripted decoder reads " Hello world ..." from the engine's lowest
// band, the diarizer hears a low voice. The guest at 900 Hz: the script's " Good bye ...", a high
// voice to the diarizer. One second of each repeats seamlessly (whole vibrato and syllable cycles).
constexpr double ownPitch = 150, guestPitch = 900;

std::function<float(long)> looped(std::vector<float> second) {
    return [s = std::move(second)](long n) { return s[std::size_t(n) % s.size()]; };
}

double rootMeanSquare(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// Power near a voice's pitch (its vibrato range of ±3 % and a little more), from `from` on.
double pitchPower(const std::vector<float>& samples, double pitch, std::size_t from) {
    double power = 0;
    for (double hz = pitch * 0.95; hz <= pitch * 1.05; hz += pitch * 0.005)
        power += std::pow(recordingtest::toneAmplitude(samples, hz, from), 2);
    return power;
}

class CaptureEndToEndTest : public ::testing::Test {
protected:
    testsupport::TempDir temp;
    testsupport::ScriptedSpeechServices services{temp.path()};
    MeetingStorage storage{temp.path()};
};

// Recording from the sound server -> live transcript with live speakers -> the two files -> their
// transcript -> speaker names, on the capture service as the application wires it.
TEST_F(CaptureEndToEndTest, SpeechFromTheSoundServerToLiveTranscriptFilesAndSpeakers) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    ASSERT_TRUE(services.transcription.isModelAvailableHere("openai_whisper-base"));

    const std::vector<float> own = testsupport::voice(ownPitch, 1), guest = testsupport::voice(guestPitch, 1);
    testsupport::SignalFeeder microphone("micfeed", looped(own));
    testsupport::SignalFeeder speakers("speakers", looped(guest));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(microphone) && recordingtest::waitUntilPlaying(speakers));

    const std::unique_ptr<AudioCaptureService> capture =
        LiveCapture::makeService(services.backend(), storage, AppSettings::transcriptionLanguage(services.defaults));
    StreamingTranscriber* live = LiveCapture::transcriber(*capture);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->language(), "de"); // the setting's default
    QSignalSpy ready(live, &StreamingTranscriber::recordingFlushed);
    // What the live view showed last: each chunk's lines as heard, up to the flush's end.
    std::vector<TranscriptSegment> shown;
    QObject::connect(live, &StreamingTranscriber::partialSegmentsChanged, live, [&] {
        if (!live->partialSegments().empty()) shown = live->partialSegments();
    });

    const Uuid id = Uuid::random();
    const auto started = std::chrono::steady_clock::now();
    capture->startCapture(id);
    ASSERT_EQ(capture->stateKind(), AudioCaptureService::StateKind::recording);
    ASSERT_TRUE(capture->systemURL()) << "system audio did not start";
    EXPECT_TRUE(live->isRunning());

    // The first 5-second chunk of each track comes back while the recording runs, with its live speaker.
    ASSERT_TRUE(waitForEvents(
        [&] {
            return findSegment(live->partialSegments(), "Hello world", AudioSource::microphone)
                && findSegment(live->partialSegments(), "Good bye", AudioSource::system);
        },
        20s));
    EXPECT_EQ(findSegment(live->partialSegments(), "Hello world", AudioSource::microphone)->speakerLabel, "You");
    EXPECT_EQ(findSegment(live->partialSegments(), "Good bye", AudioSource::system)->speakerLabel, "Speaker A");

    // A good second beyond the first chunk: only the flush at the stop can transcribe it.
    ASSERT_TRUE(waitForEvents([&] { return capture->elapsed() >= 6.2; }, 10s));
    const auto pressed = std::chrono::steady_clock::now();
    capture->stopCapture();
    ASSERT_EQ(capture->stateKind(), AudioCaptureService::StateKind::stopped);
    EXPECT_TRUE(live->isFlushing());
    ASSERT_TRUE(live->waitUntilFlushed(20s));
    EXPECT_EQ(ready.count(), 1);
    EXPECT_TRUE(live->partialSegments().empty());

    const std::filesystem::path micFile = storage.audioDirectory(id) / "mic.wav";
    const std::filesystem::path systemFile = storage.audioDirectory(id) / "system.wav";
    EXPECT_EQ(capture->state(),
              (AudioCaptureService::State{AudioCaptureService::StateKind::stopped, micFile, systemFile}));

    // Both files: the recording format, the recording's length, the track's own voice at its level
    // and nothing of the other one.
    struct Track {
        std::filesystem::path file;
        AudioSource source;
        const std::vector<float>& voice;
        double pitch, otherPitch;
        const char* text;
        const char* liveLabel;
    };
    const Track tracks[] = {{micFile, AudioSource::microphone, own, ownPitch, guestPitch, "Hello world", "You"},
                            {systemFile, AudioSource::system, guest, guestPitch, ownPitch, "Good bye", "Speaker A"}};
    const auto& collected = live->collectedSegments();
    EXPECT_TRUE(std::is_sorted(collected.begin(), collected.end(),
                               [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));
    for (const Track& track : tracks) {
        SCOPED_TRACE(track.file.filename().string());
        const recordingtest::WavContents wav = recordingtest::readWav(track.file);
        recordingtest::expectRecordingFormat(wav);
        const double seconds = double(wav.samples.size()) / 16000;
        // The track holds the time from the start to the stop, however long its stream took to open and
        // to hear, and however late a busy machine let the server hand over the last of it.
        EXPECT_NEAR(seconds, std::chrono::duration<double>(pressed - started).count(), 0.2);
        ASSERT_GT(wav.samples.size(), 32000u);
        const std::size_t lastTwoSeconds = wav.samples.size() - 32000;
        EXPECT_NEAR(rootMeanSquare(std::span(wav.samples).subspan(lastTwoSeconds)), rootMeanSquare(track.voice),
                    0.15 * rootMeanSquare(track.voice));
        EXPECT_GT(pitchPower(wav.samples, track.pitch, lastTwoSeconds),
                  100 * pitchPower(wav.samples, track.otherPitch, lastTwoSeconds));

        // Live: the first chunk from the start, and the tail after it, which starts 2 s before the
        // first chunk's end and so in the recording's last 2 s at the latest; all with the live label.
        std::vector<const TranscriptSegment*> said;
        for (const TranscriptSegment& s : shown)
            if (s.source == track.source && s.text == track.text) said.push_back(&s);
        // A slow machine (a sanitizer build under load) may record past the second chunk's end before
        // the stop; then each chunk follows the one before by the chunk's length less the overlap.
        const double chunk = double(StreamingTranscriber::chunkSamples) / StreamingTranscriber::sampleRate;
        const double stride = chunk - double(StreamingTranscriber::overlapSamples) / StreamingTranscriber::sampleRate;
        ASSERT_GE(said.size(), 2u);
        if (seconds < stride + chunk) {
            EXPECT_EQ(said.size(), 2u);
        }
        EXPECT_DOUBLE_EQ(said[0]->startTime, 0.0);
        for (std::size_t i = 1; i < said.size(); ++i) EXPECT_GE(said[i]->startTime, said[i - 1]->startTime + stride);
        EXPECT_LT(said.back()->startTime, seconds - 2.0);
        for (const TranscriptSegment* s : said) EXPECT_EQ(s->speakerLabel, track.liveLabel);
        // Handed over: the chunks stitched where they overlap, from the first chunk's start on.
        std::vector<const TranscriptSegment*> stored;
        for (const TranscriptSegment& s : collected)
            if (s.source == track.source) stored.push_back(&s);
        ASSERT_FALSE(stored.empty());
        EXPECT_DOUBLE_EQ(stored[0]->startTime, 0.0);
        EXPECT_TRUE(std::string(track.text).starts_with(stored[0]->text)) << stored[0]->text;
        EXPECT_EQ(stored[0]->speakerLabel, track.liveLabel);
        EXPECT_LE(stored.back()->endTime, seconds + 0.5);
    }

    // The files' transcript: sorted, the microphone first at equal times and labelled "You".
    const Transcript transcript = services.transcription.transcribeRecording(micFile, systemFile, "en");
    ASSERT_GE(transcript.segments.size(), 2u);
    EXPECT_EQ(transcript.segments[0].text, "Hello world");
    EXPECT_EQ(transcript.segments[0].source, AudioSource::microphone);
    EXPECT_EQ(transcript.segments[0].speakerLabel, "You");
    const TranscriptSegment* bye = findSegment(transcript.segments, "Good bye", AudioSource::system);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->startTime, 0.0);
    EXPECT_FALSE(bye->speakerLabel);
    EXPECT_TRUE(std::is_sorted(transcript.segments.begin(), transcript.segments.end(),
                               [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));

    // Speakers: with no voice known, the microphone's one speaker is "You" and the guest gets a
    // letter; with the own voice enrolled and the guest's print stored, each is named from its voice.
    const auto labelOf = [](const Transcript& named, const char* text, AudioSource source) {
        const TranscriptSegment* segment = findSegment(named.segments, text, source);
        return segment ? segment->speakerLabel : std::optional<std::string>("(missing)");
    };
    Transcript unlabelled = transcript;
    for (TranscriptSegment& segment : unlabelled.segments) segment.speakerLabel.reset();
    const Transcript firstMeeting = services.diarization.diarizeMeeting(unlabelled, micFile, systemFile);
    EXPECT_EQ(labelOf(firstMeeting, "Hello world", AudioSource::microphone), "You");
    EXPECT_EQ(labelOf(firstMeeting, "Good bye", AudioSource::system), "Speaker A");

    const auto ownPrint = services.diarization.extractEmbedding(testsupport::voice(ownPitch, 6));
    const auto guestPrint = services.diarization.extractEmbedding(testsupport::voice(guestPitch, 6));
    ASSERT_TRUE(ownPrint && guestPrint);
    ASSERT_TRUE(services.directory.setEnrolledSelf("You", *ownPrint));
    ASSERT_TRUE(services.directory.learnVoice("Anna", *guestPrint, VoicePrint::Origin::userAssigned));
    const Transcript secondMeeting = services.diarization.diarizeMeeting(unlabelled, micFile, systemFile);
    EXPECT_EQ(labelOf(secondMeeting, "Hello world", AudioSource::microphone), "You");
    EXPECT_EQ(labelOf(secondMeeting, "Good bye", AudioSource::system), "Anna");
}

} // namespace
