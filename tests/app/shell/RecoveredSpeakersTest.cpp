// A meeting taken up at a start has its speakers as one the person stopped has: on every road a start
// takes one up, also where the analysis of the whole recording names no one on a track, or cannot
// run at all.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/TranscriptCoverage.h"
#include "app/services/speech/SpeechEngine.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "platform/audio/AudioLoader.h"
#include "platform/audio/WavWriter.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/DamagedWav.h"

namespace shelltest {
namespace {

namespace fs = std::filesystem;

const std::string ownLine = "Hallo zusammen.";
const std::string guestLine = "Ja, genau.";

// Hears one line over the voiced stretch of what it is given: the own line in the low voice, the
// guest's in the high one.
std::vector<auralex::TranscriptionResult> heard(const std::vector<float>& samples) {
    const auto voiced = [](float s) { return std::abs(s) > 0.02f; };
    const auto first = std::find_if(samples.begin(), samples.end(), voiced);
    if (first == samples.end()) return {};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), voiced).base();
    std::size_t crossings = 0;
    for (auto at = first + 1; at < last; ++at) crossings += (*(at - 1) < 0) != (*at < 0);
    const double seconds = double(last - first) / 16000;
    const std::string& text = double(crossings) / seconds > 1000 ? guestLine : ownLine;
    return {testsupport::result({{float(first - samples.begin()) / 16000, float(last - samples.begin()) / 16000, " " + text}})};
}

class VoicedLineEngine final : public SpeechEngine {
public:
    std::vector<auralex::TranscriptionResult> transcribeFile(const fs::path& path, const auralex::DecodingOptions&,
                                                             std::stop_token) override {
        return heard(platform::readMono16k(path));
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>& samples,
                                                                const auralex::DecodingOptions&, std::stop_token) override {
        return heard(samples);
    }
};

// The own voice speaks for three seconds on the microphone; the guest answers in 0.6 s on the system
// track, too short for the analysis of the whole recording to found a speaker on, yet a voice the
// live transcript names.
constexpr double recordedSeconds = 6;
std::vector<float> ownTrack() {
    std::vector<float> samples(std::size_t(recordedSeconds * 16000), 0.0f);
    testsupport::addVoice(samples, 150, 0.5, 3.5);
    return samples;
}
std::vector<float> guestTrack() {
    std::vector<float> samples(std::size_t(recordedSeconds * 16000), 0.0f);
    testsupport::addVoice(samples, 900, 4.5, 5.1);
    return samples;
}

// The roads a start takes a meeting up on.
enum class Road {
    killedWhileRecording,     // the meeting file says recording, the tracks hold what was written
    cutWhileRecording,        // the same after a power cut: the headers state less than the files hold
    quitBeforeLiveLines,      // stopped at the quit, its processing never began
    quitWithLiveLines,        // stopped at the quit with the microphone's live line kept, the rest from the files
    killedWhileAnalysed,      // the transcript from the files stored, the speakers not yet found
    folderWithoutMeeting,     // a power cut before the meeting file reached the disk
};

struct RoadCase {
    const char* name;
    Road road;
};
const RoadCase roads[] = {
    {"killed while recording", Road::killedWhileRecording},
    {"power cut while recording", Road::cutWhileRecording},
    {"quit before any live line", Road::quitBeforeLiveLines},
    {"quit with live lines kept", Road::quitWithLiveLines},
    {"killed while its speakers were analysed", Road::killedWhileAnalysed},
    {"a folder of tracks no meeting names", Road::folderWithoutMeeting},
};

// Leaves a meeting as an ended run leaves it on `road`; returns its id.
Uuid leaveBehind(ShellHarness& h, Road road) {
    const Uuid id = Uuid::random();
    const fs::path folder = h.services->storage().audioDirectoryPath(id);
    fs::create_directories(folder);
    const std::vector<float> own = ownTrack(), guest = guestTrack();
    platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
    platform::WavWriter::writeFile(folder / "system.wav", guest.data(), guest.size(), 16000, 1);
    if (road == Road::folderWithoutMeeting) {
        // Tracks last written by a run that has ended.
        for (const char* track : {"mic.wav", "system.wav"})
            fs::last_write_time(folder / track, std::chrono::file_clock::now() - std::chrono::hours(1));
        return id;
    }
    Meeting m = Meeting::startingNow("Unterbrochen", h.now - std::chrono::hours(1));
    m.id = id;
    m.micAudioPath = (folder / "mic.wav").string();
    m.systemAudioPath = (folder / "system.wav").string();
    switch (road) {
    case Road::killedWhileRecording:
        m.status = MeetingStatus::recording;
        break;
    case Road::cutWhileRecording:
        m.status = MeetingStatus::recording;
        // The headers state one second of what the files hold.
        testsupport::stateDataBytes(folder / "mic.wav", 16000 * 2);
        testsupport::stateDataBytes(folder / "system.wav", 16000 * 2);
        break;
    case Road::quitBeforeLiveLines:
        m.status = MeetingStatus::transcribing;
        m.duration = recordedSeconds;
        break;
    case Road::quitWithLiveLines: {
        m.status = MeetingStatus::transcribing;
        m.duration = recordedSeconds;
        m.transcript = Transcript{{segment(ownLine, 0.5, 3.5, AudioSource::microphone, "You")}, "de"};
        // The microphone's chunks came back; the system track's were still out at the quit.
        TranscriptCoverage covered;
        covered.add(AudioSource::microphone, 0, recordedSeconds);
        testsupport::writeFile(ProcessingPipeline::coverageFile(h.services->storage(), id), covered.toJson());
        break;
    }
    case Road::killedWhileAnalysed:
        m.status = MeetingStatus::diarizing;
        m.duration = recordedSeconds;
        m.transcript = Transcript{{segment(ownLine, 0.5, 3.5, AudioSource::microphone, "You"),
                                   segment(guestLine, 4.5, 5.1, AudioSource::system)},
                                  "de"};
        break;
    case Road::folderWithoutMeeting:
        break;
    }
    EXPECT_TRUE(h.services->storage().save(m));
    return id;
}

// Each line with its speaker, "-" for none: "microphone Hallo zusammen.: You" (a line heard twice
// by overlapping live chunks counts once).
std::set<std::string> speakersOf(const Meeting& meeting) {
    std::set<std::string> lines;
    if (meeting.transcript)
        for (const TranscriptSegment& s : meeting.transcript->segments)
            lines.insert(std::string(toString(s.source)) + " " + s.text + ": " + s.speakerLabel.value_or("-"));
    return lines;
}

// Every road at once, as a start finds them: each meeting completes with the speakers of the one the
// person stopped, the guest's short answer named as the live transcript names it.
void expectSpeakersOnEveryRoad(ShellHarness& h, const std::string& guest) {
    std::vector<std::pair<const RoadCase*, Uuid>> left;
    for (const RoadCase& c : roads) left.emplace_back(&c, leaveBehind(h, c.road));
    MeetingListViewModel vm(*h.services);
    const RoadCase stoppedByThePerson{"stopped by the person", Road::killedWhileRecording};
    vm.startRecording("Aufnahme");
    left.emplace_back(&stoppedByThePerson, *vm.currentMeetingID());
    h.mic->feed(ownTrack());
    h.system->feed(guestTrack());
    vm.stopRecording();
    vm.resumeInterruptedMeetings();
    for (const auto& [c, id] : left) {
        SCOPED_TRACE(c->name);
        ASSERT_TRUE(waitForEvents([&] {
            const std::optional<Meeting> m = h.onDisk(id);
            return m && !vm.isBusy(id) && (m->status == MeetingStatus::completed || m->status == MeetingStatus::failed);
        }, 120s));
        const Meeting m = *h.onDisk(id);
        EXPECT_EQ(m.status, MeetingStatus::completed) << m.errorMessage.value_or("");
        EXPECT_EQ(speakersOf(m), (std::set<std::string>{"microphone " + ownLine + ": You", "system " + guestLine + ": " + guest}));
    }
}

// The speech model hears the voiced stretches, from the files and live.
void hearVoicedLines(ShellHarness& h) {
    h.options.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
        return std::make_shared<VoicedLineEngine>();
    };
    h.liveChunks = [](const std::vector<float>& samples) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        return heard(samples);
    };
}

TEST(RecoveredSpeakers, TheGuestTheAnalysisCannotNameIsNamedAsTheLiveTranscriptNamesIt) {
    ShellHarness h;
    h.options.diarization.modelLoader = testsupport::loadDiarizerModels;
    hearVoicedLines(h);
    h.build();
    expectSpeakersOnEveryRoad(h, "Speaker A");
}

TEST(RecoveredSpeakers, WithoutSpeakerModelsEachTrackKeepsTheLiveTranscriptsSpeaker) {
    ShellHarness h; // its speaker models fail to load
    hearVoicedLines(h);
    h.build();
    expectSpeakersOnEveryRoad(h, "Speaker");
}

} // namespace
} // namespace shelltest
