// Meetings an ended run left in a running step, finished at the next start.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "app/services/speech/SpeechEngine.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "app/shell/meetings/TrackEnds.h"
#include "platform/audio/AudioLoader.h"
#include "platform/audio/WavLayout.h"
#include "platform/audio/WavWriter.h"
#include "platform/foundation/DiskHelper.h"
#include "platform/log/LogCapture.h"
#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/app/shell/RecoveryEngine.h"
#include "tests/app/shell/SoundOnBothSources.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/DamagedWav.h"
#include "tests/support/EndedProcess.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/SkipUnlessCI.h"

namespace shelltest {
namespace {

class MeetingRecoveryTest : public ::testing::Test {
protected:
    MeetingRecoveryTest() {
        h.options.transcription.engineFactory = [this](const auralex::AuralexConfig&) { return engine; };
        h.build();
    }

    // A meeting as a killed run left it: its file says `status`, its audio folder holds what the
    // recorders had written (frames per file, 0: no file).
    Meeting leftBehind(MeetingStatus status, std::size_t micFrames, std::size_t systemFrames) {
        Meeting m = h.storeMeeting("Unterbrochen", h.now);
        m.status = status;
        m.duration = 0;
        const auto folder = h.services->storage().audioDirectory(m.id);
        const std::vector<float> silence(std::max(micFrames, systemFrames), 0.0f);
        if (micFrames) platform::WavWriter::writeFile(folder / "mic.wav", silence.data(), micFrames, 16000, 1);
        if (systemFrames) platform::WavWriter::writeFile(folder / "system.wav", silence.data(), systemFrames, 16000, 1);
        EXPECT_TRUE(h.services->storage().save(m));
        return m;
    }

    std::shared_ptr<RecoveryEngine> engine = std::make_shared<RecoveryEngine>();
    ShellHarness h;
};

TEST_F(MeetingRecoveryTest, AKilledRecordingGetsItsAudioFromTheHeadersIsProcessedAndARetryCompletesIt) {
    const Meeting killed = leftBehind(MeetingStatus::recording, 16000 * 4, 16000 * 3);
    MeetingListViewModel vm(*h.services);
    EXPECT_EQ(vm.findMeeting(killed.id)->status, MeetingStatus::recording) << "loading alone changes nothing";

    EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
    // The files are looked at on a worker; then the meeting goes on to its transcript.
    ASSERT_TRUE(waitForEvents([&] { return h.onDisk(killed.id)->status != MeetingStatus::recording; }, 30s));
    const Meeting attached = *h.onDisk(killed.id);
    EXPECT_NE(attached.status, MeetingStatus::completed);
    EXPECT_DOUBLE_EQ(attached.duration, 4.0);
    const auto folder = h.services->storage().audioDirectory(killed.id);
    EXPECT_EQ(attached.micAudioPath, (folder / "mic.wav").string());
    EXPECT_EQ(attached.systemAudioPath, (folder / "system.wav").string());

    // The processing runs (here without a model) and ends: failed and retryable, never spinning.
    ASSERT_TRUE(waitForEvents([&] { return h.onDisk(killed.id)->status == MeetingStatus::failed; }, 30s));
    EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""), "Transkription: Modell fehlt");
    EXPECT_FALSE(vm.isProcessing());

    engine->ready = true;
    vm.retryProcessing(text(killed.id));
    ASSERT_TRUE(waitForEvents([&] { return h.onDisk(killed.id)->status == MeetingStatus::completed; }, 30s));
    const Meeting done = *h.onDisk(killed.id);
    ASSERT_TRUE(done.transcript);
    std::vector<std::string> lines;
    for (const TranscriptSegment& s : done.transcript->segments) lines.push_back(s.text);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Aus mic.wav", "Aus system.wav"}));
}

// What each running step becomes: processed again, or failed with a message for the retry.
TEST_F(MeetingRecoveryTest, EveryRunningStepEndsProcessedOrFailedWithAMessage) {
    engine->ready = true;
    struct Case {
        const char* name;
        MeetingStatus status;
        std::size_t micFrames;
        bool withTranscript;
        MeetingStatus ends;
        std::string message; // empty: none
    } cases[] = {
        {"recording with audio", MeetingStatus::recording, 8000, false, MeetingStatus::completed, ""},
        {"recording before any audio", MeetingStatus::recording, 0, false, MeetingStatus::failed,
         "Aufnahme: Sie wurde unterbrochen, bevor Audio gespeichert war."},
        {"transcribing after a quit", MeetingStatus::transcribing, 8000, false, MeetingStatus::completed, ""},
        {"diarizing with its transcript", MeetingStatus::diarizing, 8000, true, MeetingStatus::completed, ""},
        {"summarizing", MeetingStatus::summarizing, 8000, true, MeetingStatus::failed,
         "Zusammenfassung: Sie wurde unterbrochen, als Parlora beendet wurde."},
    };
    std::vector<std::pair<const Case*, Uuid>> stored;
    for (const Case& c : cases) {
        Meeting m = leftBehind(c.status, c.micFrames, 0);
        if (c.withTranscript) m.transcript = Transcript{{segment("Schon da", 0, 1)}, "de"};
        if (c.status == MeetingStatus::transcribing)
            m.micAudioPath = (h.services->storage().audioDirectory(m.id) / "mic.wav").string();
        EXPECT_TRUE(h.services->storage().save(m));
        stored.emplace_back(&c, m.id);
    }
    const Meeting finished = h.storeMeeting("Fertig", h.now);

    MeetingListViewModel vm(*h.services);
    EXPECT_EQ(vm.resumeInterruptedMeetings(), int(std::size(cases)));
    for (const auto& [c, id] : stored) {
        SCOPED_TRACE(c->name);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id) && h.onDisk(id)->status == c->ends; }, 30s))
            << toString(h.onDisk(id)->status);
        const Meeting m = *h.onDisk(id);
        EXPECT_EQ(m.errorMessage.value_or(""), c->message);
        if (c->status == MeetingStatus::diarizing) {
            ASSERT_TRUE(m.transcript);
            EXPECT_EQ(m.transcript->segments.front().text, "Schon da") << "the stored transcript is kept";
        }
        if (c->micFrames && c->status != MeetingStatus::summarizing && c->status != MeetingStatus::diarizing) {
            EXPECT_DOUBLE_EQ(m.duration, 0.5);
        }
    }
    EXPECT_EQ(h.onDisk(finished.id), finished) << "a finished meeting is left alone";
    // A second call (the panel's view model, a reload) finds nothing left to do.
    EXPECT_EQ(vm.resumeInterruptedMeetings(), 0);
}

TEST_F(MeetingRecoveryTest, AttachingKeepsAStoredPathWithAudioAndSkipsFilesWithoutAny) {
    Meeting m = leftBehind(MeetingStatus::recording, 3200, 0);
    const auto folder = h.services->storage().audioDirectory(m.id);
    // A header alone (killed before the first buffer) and a file that is no audio hold nothing.
    platform::WavWriter::writeFile(folder / "system.wav", nullptr, 0, 16000, 1);
    EXPECT_TRUE(MeetingListViewModel::attachRecordedAudio(m, h.services->storage()));
    EXPECT_EQ(m.micAudioPath, (folder / "mic.wav").string());
    EXPECT_FALSE(m.systemAudioPath);
    EXPECT_DOUBLE_EQ(m.duration, 0.2);

    // A file that is no audio any more was recorded all the same: it stays, for the processing to
    // say that it cannot be read.
    testsupport::writeFile(folder / "mic.wav", "not audio");
    Meeting other = m;
    other.duration = 0;
    EXPECT_FALSE(MeetingListViewModel::attachRecordedAudio(other, h.services->storage()));
    EXPECT_EQ(other.micAudioPath, (folder / "mic.wav").string());
    EXPECT_FALSE(other.systemAudioPath);
    EXPECT_DOUBLE_EQ(other.duration, 0);

    // A path the stop wrote whose file is gone was recorded all the same: it stays, since the file may
    // come back. Without a stored path, a file that is not there was never recorded.
    Meeting stopped = m;
    stopped.systemAudioPath = (folder / "system.wav").string();
    std::filesystem::remove(folder / "system.wav");
    EXPECT_FALSE(MeetingListViewModel::attachRecordedAudio(stopped, h.services->storage()));
    EXPECT_EQ(stopped.systemAudioPath, (folder / "system.wav").string());
    Meeting killed = m;
    killed.systemAudioPath.reset();
    EXPECT_FALSE(MeetingListViewModel::attachRecordedAudio(killed, h.services->storage()));
    EXPECT_FALSE(killed.systemAudioPath);
}

// The texts of the transcript's lines, sorted; none without a transcript.
std::vector<std::string> sortedLines(const Meeting& meeting) {
    std::vector<std::string> lines;
    if (meeting.transcript)
        for (const TranscriptSegment& s : meeting.transcript->segments) lines.push_back(s.text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

using testsupport::WavDamage;

// A track whose file cannot be read any more, on each road a meeting is processed on: the meeting
// keeps the file, completes with the other track and says which one it could not read; with neither
// readable it does not claim that nothing was recorded (twenty seconds were).
struct DamagedTracks {
    const char* name;
    std::optional<WavDamage> mic, system;
    MeetingStatus ends;
    std::vector<std::string> lines; // of the files road
    std::string message;            // "<folder>" stands for the meeting's audio folder
};
const DamagedTracks damagedTracks[] = {
    {"microphone cut inside its header", WavDamage::cutInsideHeader, std::nullopt, MeetingStatus::completed, {"Aus system.wav"},
     "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav ist beschädigt). Verarbeitet wurde die System-Audio-Spur."},
    {"microphone emptied", WavDamage::emptied, std::nullopt, MeetingStatus::completed, {"Aus system.wav"},
     "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav ist leer). Verarbeitet wurde die System-Audio-Spur."},
    {"system with an impossible rate", std::nullopt, WavDamage::impossibleRate, MeetingStatus::completed, {"Aus mic.wav"},
     "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). Verarbeitet wurde die Mikrofon-Spur."},
    {"both", WavDamage::emptied, WavDamage::impossibleRate, MeetingStatus::failed, {},
     "Aufnahme: Weder die Mikrofon-Spur (mic.wav ist leer) noch die System-Audio-Spur (system.wav ist beschädigt) lässt "
     "sich lesen. Beide Dateien bleiben im Ordner „<folder>“."},
};

std::string expectedMessage(const DamagedTracks& c, const std::filesystem::path& folder) {
    std::string message = c.message;
    if (const auto at = message.find("<folder>"); at != std::string::npos) message.replace(at, 8, folder.string());
    return message;
}

TEST_F(MeetingRecoveryTest, AKilledRecordingWithATrackThatCannotBeReadSaysWhichAndCompletesWithTheOther) {
    engine->ready = true;
    for (const DamagedTracks& c : damagedTracks) {
        SCOPED_TRACE(c.name);
        const Meeting killed = leftBehind(MeetingStatus::recording, 16000 * 20, 16000 * 20);
        const auto folder = h.services->storage().audioDirectory(killed.id);
        if (c.mic) testsupport::damageWav(folder / "mic.wav", *c.mic);
        if (c.system) testsupport::damageWav(folder / "system.wav", *c.system);

        MeetingListViewModel vm(*h.services);
        EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id) && h.onDisk(killed.id)->status == c.ends; }, 30s))
            << toString(h.onDisk(killed.id)->status);
        const Meeting m = *h.onDisk(killed.id);
        EXPECT_EQ(m.errorMessage.value_or(""), expectedMessage(c, folder));
        EXPECT_EQ(sortedLines(m), c.lines);
        // The damaged file stays the meeting's, where the person can look at it.
        EXPECT_EQ(m.micAudioPath, (folder / "mic.wav").string());
        EXPECT_EQ(m.systemAudioPath, (folder / "system.wav").string());
        if (c.ends == MeetingStatus::completed) {
            EXPECT_DOUBLE_EQ(m.duration, 20.0);
        } else {
            // No file can be read: a retry could only fail the same way, so there is none.
            vm.retryProcessing(killed.id);
            ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id); }, 30s));
            settle();
            EXPECT_EQ(h.onDisk(killed.id)->status, MeetingStatus::failed);
            EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""), expectedMessage(c, folder));
        }
    }
}

// The meeting file names the tracks being recorded from the start on, as the stop names them: only
// those whose recorder started.
TEST_F(MeetingRecoveryTest, TheMeetingFileNamesTheTracksBeingRecordedFromTheStartOn) {
    for (const bool systemStarts : {true, false}) {
        SCOPED_TRACE(systemStarts ? "both tracks" : "the system track's start fails");
        MeetingListViewModel vm(*h.services);
        if (!systemStarts) h.system->failStart = "Keine Ausgabe";
        vm.startRecording("Von Anfang an");
        settle();
        ASSERT_TRUE(vm.isRecording());
        const Uuid id = *vm.currentMeetingID();
        const auto folder = h.services->storage().audioDirectory(id);
        const std::optional<std::string> system =
            systemStarts ? std::optional((folder / "system.wav").string()) : std::nullopt;
        const Meeting recording = *h.onDisk(id);
        EXPECT_EQ(recording.status, MeetingStatus::recording);
        EXPECT_EQ(recording.micAudioPath, (folder / "mic.wav").string());
        EXPECT_EQ(recording.systemAudioPath, system);

        h.mic->feed(std::vector<float>(16000, 0.1f));
        vm.stopRecording();
        const Meeting stopped = *h.onDiskAfterStop(id);
        EXPECT_NE(stopped.status, MeetingStatus::recording);
        EXPECT_EQ(stopped.micAudioPath, (folder / "mic.wav").string());
        EXPECT_EQ(stopped.systemAudioPath, system);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 30s));
    }
}

// A recording cut off by a kill, found at the next start with its microphone's file gone and the
// other one cut to 20 bytes: both tracks are named as they are found, the retry runs, and once the
// gone file is back the retry makes the meeting's transcript from it.
TEST_F(MeetingRecoveryTest, AKilledRecordingNamesATrackThatIsGoneAndIsTranscribedOnceItsFileIsBack) {
    engine->ready = true;
    Uuid id;
    std::string leftFile; // the meeting file as the recording wrote it: what a kill leaves
    {
        MeetingListViewModel vm(*h.services);
        vm.startRecording("Abgebrochen");
        settle();
        ASSERT_TRUE(vm.isRecording());
        id = *vm.currentMeetingID();
        h.mic->feed(std::vector<float>(16000 * 15, 0.1f));
        h.system->feed(std::vector<float>(16000 * 15, 0.1f));
        h.writtenOut();
        leftFile = testsupport::readFile(h.services->storage().meetingFile(id));
    } // the recorders close their files; nothing is stopped or processed
    testsupport::writeFile(h.services->storage().meetingFile(id), leftFile);
    const auto folder = h.services->storage().audioDirectory(id);
    const auto away = h.temp.path() / "mic-away.wav";
    std::filesystem::rename(folder / "mic.wav", away);
    std::filesystem::resize_file(folder / "system.wav", 20);

    MeetingListViewModel vm(*h.services);
    EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id) && h.onDisk(id)->status == MeetingStatus::failed; }, 30s))
        << toString(h.onDisk(id)->status);
    const std::string bothNamed = "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die System-Audio-Spur "
                                  "(system.wav ist beschädigt) lässt sich lesen. Die Datei bleibt im Ordner „"
                                  + folder.string() + "“.";
    EXPECT_EQ(h.onDisk(id)->errorMessage.value_or(""), bothNamed);
    EXPECT_EQ(h.onDisk(id)->micAudioPath, (folder / "mic.wav").string()) << "the gone track keeps its path";
    EXPECT_EQ(h.onDisk(id)->systemAudioPath, (folder / "system.wav").string());

    // While the file is away the retry runs, since the file may come back, and finds what the recovery found.
    {
        platform::LogCapture log;
        vm.retryProcessing(id);
        ASSERT_TRUE(waitForEvents([&] { return log.contains("Transcription error") && !vm.isBusy(id); }, 30s))
            << "no retry for a track that may come back";
    }
    EXPECT_EQ(h.onDisk(id)->status, MeetingStatus::failed);
    EXPECT_EQ(h.onDisk(id)->errorMessage.value_or(""), bothNamed);

    std::filesystem::rename(away, folder / "mic.wav");
    vm.retryProcessing(id);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id) && h.onDisk(id)->status == MeetingStatus::completed; }, 30s))
        << toString(h.onDisk(id)->status);
    const Meeting done = *h.onDisk(id);
    EXPECT_EQ(sortedLines(done), std::vector<std::string>{"Aus mic.wav"});
    EXPECT_EQ(done.errorMessage.value_or(""),
              "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). Verarbeitet wurde "
              "die Mikrofon-Spur.");
}

// A recording cut off by a kill stores the length of its audio, the longer track's as a stop stores
// it: when the next start recovers it, and when a retry finds a track again that was gone at that
// start. The list shows the stored length; the detail's header shows what the files hold.
TEST_F(MeetingRecoveryTest, AKilledRecordingStoresTheLengthOfItsAudioWhenRecoveredOrRetried) {
    engine->ready = true;
    struct Case {
        const char* name;
        double micSeconds, systemSeconds; // what the recorders had written; 0: a header alone
        std::optional<WavDamage> systemDamage;
        bool micGoneAtTheStart;            // and back for a retry
        MeetingStatus recovered;           // what the next start makes of it
    } cases[] = {
        {"both tracks", 19, 18.5, std::nullopt, false, MeetingStatus::completed},
        {"a header alone beside the microphone", 19, 0, std::nullopt, false, MeetingStatus::completed},
        {"the system track damaged", 19, 19, WavDamage::impossibleRate, false, MeetingStatus::completed},
        {"the microphone gone, the system track cut inside its header", 19, 19, WavDamage::cutInsideHeader, true,
         MeetingStatus::failed},
        {"the microphone gone, the system track shorter", 19, 12, std::nullopt, true, MeetingStatus::completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting killed = leftBehind(MeetingStatus::recording, 0, 0);
        const auto folder = h.services->storage().audioDirectory(killed.id);
        // The meeting file names the tracks from the start of the recording on.
        killed.micAudioPath = (folder / "mic.wav").string();
        killed.systemAudioPath = (folder / "system.wav").string();
        ASSERT_TRUE(h.services->storage().save(killed));
        const std::vector<float> silence(std::size_t(16000 * std::max(c.micSeconds, c.systemSeconds)), 0.0f);
        platform::WavWriter::writeFile(folder / "mic.wav", silence.data(), std::size_t(16000 * c.micSeconds), 16000, 1);
        platform::WavWriter::writeFile(folder / "system.wav", silence.data(), std::size_t(16000 * c.systemSeconds), 16000, 1);
        if (c.systemDamage) testsupport::damageWav(folder / "system.wav", *c.systemDamage);
        const auto away = h.temp.path() / "mic-away.wav";
        if (c.micGoneAtTheStart) std::filesystem::rename(folder / "mic.wav", away);

        MeetingListViewModel vm(*h.services);
        EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id) && h.onDisk(killed.id)->status == c.recovered; }, 30s))
            << toString(h.onDisk(killed.id)->status);
        if (c.micGoneAtTheStart) {
            std::filesystem::rename(away, folder / "mic.wav");
            vm.retryProcessing(killed.id);
            ASSERT_TRUE(waitForEvents(
                [&] {
                    const std::vector<std::string> lines = sortedLines(*h.onDisk(killed.id));
                    return !vm.isBusy(killed.id) && std::count(lines.begin(), lines.end(), "Aus mic.wav") == 1;
                },
                30s))
                << toString(h.onDisk(killed.id)->status);
            EXPECT_EQ(h.onDisk(killed.id)->status, MeetingStatus::completed);
        }
        EXPECT_DOUBLE_EQ(h.onDisk(killed.id)->duration, 19.0);
        EXPECT_DOUBLE_EQ(vm.findMeeting(killed.id)->duration, 19.0) << "the list holds what the file holds";
    }
}

// The size fields a header of the recording format can be left with while its file holds more.
enum class StaleSizes {
    right,
    zero,       // both 0: a tool that fills them in at the end, a cut before the first update reached the disk
    dataZero,   // the RIFF size right, the data size 0
    fiveSeconds // from an earlier moment: 5 s in
};

void staleHeader(const std::filesystem::path& file, StaleSizes sizes) {
    if (sizes == StaleSizes::right) return;
    const std::uint32_t data = sizes == StaleSizes::fiveSeconds ? 16000 * 5 * 2 : 0;
    const std::uint32_t riff = sizes == StaleSizes::zero ? 0
                               : sizes == StaleSizes::dataZero ? std::uint32_t(std::filesystem::file_size(file) - 8)
                                                              : 36 + data;
    std::fstream wav(file, std::ios::binary | std::ios::in | std::ios::out);
    const auto put = [&](std::streamoff at, std::uint32_t v) {
        const char bytes[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
        wav.seekp(at);
        wav.write(bytes, 4);
    };
    put(4, riff);
    put(40, data);
}

// A track whose header states fewer frames than its file holds, in a meeting a kill left recording
// and in one a failed transcription left for the retry: both read every frame of both tracks, store
// the length the files hold, name both tracks and say nothing of damage. The recovery and the retry
// both mend the headers' sizes, so that other programs read every frame too.
TEST_F(MeetingRecoveryTest, EveryFrameATrackHoldsIsReadWhateverItsHeaderStates) {
    engine->ready = true;
    constexpr std::size_t micFrames = 16000 * 60, systemFrames = 16000 * 59;
    struct Case {
        const char* name;
        StaleSizes mic, system;
    } cases[] = {
        {"both headers' sizes 0", StaleSizes::zero, StaleSizes::zero},
        {"the RIFF sizes right and the data sizes 0", StaleSizes::dataZero, StaleSizes::dataZero},
        {"only the microphone's sizes 0", StaleSizes::zero, StaleSizes::right},
        {"sizes from 5 s in", StaleSizes::fiveSeconds, StaleSizes::fiveSeconds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting killed = leftBehind(MeetingStatus::recording, micFrames, systemFrames);
        Meeting failed = leftBehind(MeetingStatus::failed, micFrames, systemFrames);
        const auto tracksOf = [&](const Meeting& m) {
            const auto folder = h.services->storage().audioDirectory(m.id);
            return std::pair(folder / "mic.wav", folder / "system.wav");
        };
        failed.micAudioPath = tracksOf(failed).first.string();
        failed.systemAudioPath = tracksOf(failed).second.string();
        failed.duration = 5; // what an earlier run read from the stale headers
        failed.errorMessage = "Transkription: Modell fehlt";
        ASSERT_TRUE(h.services->storage().save(failed));
        const Meeting* const both[] = {&killed, &failed};
        for (const Meeting* m : both) {
            staleHeader(tracksOf(*m).first, c.mic);
            staleHeader(tracksOf(*m).second, c.system);
        }

        MeetingListViewModel vm(*h.services);
        EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
        vm.retryProcessing(failed.id);
        for (const Meeting* m : both) {
            SCOPED_TRACE(m == &killed ? "recovered" : "retried");
            // Both end, completed or failed; the retry holds its meeting busy from the call on.
            ASSERT_TRUE(waitForEvents(
                [&] {
                    const MeetingStatus now = h.onDisk(m->id)->status;
                    return !vm.isBusy(m->id) && (now == MeetingStatus::completed || now == MeetingStatus::failed);
                },
                30s));
            const Meeting done = *h.onDisk(m->id);
            const auto [mic, system] = tracksOf(*m);
            EXPECT_EQ(done.status, MeetingStatus::completed) << toString(done.status);
            EXPECT_EQ(done.errorMessage.value_or(""), "");
            EXPECT_EQ(done.micAudioPath, mic.string()) << "a track that holds audio stays";
            EXPECT_EQ(done.systemAudioPath, system.string());
            EXPECT_EQ(sortedLines(done), (std::vector<std::string>{"Aus mic.wav", "Aus system.wav"}));
            EXPECT_EQ(engine->framesRead(mic), micFrames);
            EXPECT_EQ(engine->framesRead(system), systemFrames);
            EXPECT_DOUBLE_EQ(done.duration, 60.0);
            EXPECT_DOUBLE_EQ(vm.findMeeting(m->id)->duration, 60.0);
        }
        for (const auto& file : {tracksOf(killed).first, tracksOf(killed).second, tracksOf(failed).first,
                                 tracksOf(failed).second}) {
            const std::optional<platform::WavLayout> layout = platform::WavLayout::of(file);
            ASSERT_TRUE(layout);
            EXPECT_FALSE(layout->understates()) << file << ": the recovery and the retry mend the sizes";
        }
    }
}

// Once the recovery has read the tracks, the meeting stores the longest readable track's length:
// lower than it said, where the disk kept less than the program had written before the cut, and
// higher, where it said less than the files hold.
TEST_F(MeetingRecoveryTest, TheRecoveryStoresTheLengthTheTracksHoldHigherOrLower) {
    engine->ready = true;
    struct Case {
        const char* name;
        MeetingStatus left;
        double stored, micSeconds, systemSeconds;
    } cases[] = {
        {"recording, cut after 39 s of which the disk kept 34.5 s", MeetingStatus::recording, 39.0, 34.5, 32.9},
        {"stopped at 39.7 s, the disk kept 34.5 s", MeetingStatus::transcribing, 39.7, 34.5, 32.9},
        {"recording, stored with 5 s, the tracks hold 20 s", MeetingStatus::recording, 5.0, 20.0, 19.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting left = leftBehind(c.left, std::size_t(16000 * c.micSeconds), std::size_t(16000 * c.systemSeconds));
        left.duration = c.stored;
        const auto folder = h.services->storage().audioDirectory(left.id);
        left.micAudioPath = (folder / "mic.wav").string();
        left.systemAudioPath = (folder / "system.wav").string();
        ASSERT_TRUE(h.services->storage().save(left));

        MeetingListViewModel vm(*h.services);
        EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(waitForEvents(
            [&] { return !vm.isBusy(left.id) && h.onDisk(left.id)->status == MeetingStatus::completed; }, 30s))
            << toString(h.onDisk(left.id)->status);
        EXPECT_DOUBLE_EQ(h.onDisk(left.id)->duration, c.micSeconds);
        EXPECT_DOUBLE_EQ(vm.findMeeting(left.id)->duration, c.micSeconds);
    }
}

// A folder that stops answering holds up the meeting in it, never the UI thread: the start and a
// retry go on at once, and the meeting goes on once the folder answers.
TEST_F(MeetingRecoveryTest, AFolderThatHangsHoldsUpItsMeetingButNotTheUiThread) {
    const Meeting killed = leftBehind(MeetingStatus::recording, 16000 * 2, 16000 * 2);
    auto folder = std::make_shared<testsupport::GatedFolder>(h.services->storage().audioDirectory(killed.id));
    h.options.trackProbe = testsupport::gatedProbe(folder, &AudioCaptureService::inspectRecording);
    h.build();
    MeetingListViewModel vm(*h.services);

    folder->hold();
    EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
    ASSERT_TRUE(waitForEvents([&] { return folder->held() == 1; }, 30s)) << "the files were not looked at";
    EXPECT_EQ(h.onDisk(killed.id)->status, MeetingStatus::recording) << "nothing is decided before the folder answers";
    folder->letGo();
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id) && h.onDisk(killed.id)->status == MeetingStatus::failed; }, 30s));
    EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""), "Transkription: Modell fehlt");

    folder->hold();
    engine->ready = true;
    vm.retryProcessing(killed.id);
    ASSERT_TRUE(waitForEvents([&] { return folder->held() == 2; }, 30s));
    EXPECT_TRUE(vm.isBusy(killed.id)) << "a second retry waits for the first";
    EXPECT_EQ(h.onDisk(killed.id)->status, MeetingStatus::failed);
    folder->letGo();
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id) && h.onDisk(killed.id)->status == MeetingStatus::completed; }, 30s));
    EXPECT_EQ(sortedLines(*h.onDisk(killed.id)), (std::vector<std::string>{"Aus mic.wav", "Aus system.wav"}));
}

// What the meeting says of a track it cannot read stays beside a later step's failure (a
// transcription without a model, a summary the quit cut off) and after the retry that mends it.
TEST_F(MeetingRecoveryTest, ATracksNoteStaysBesideALaterStepsFailureAndAfterItsRetry) {
    const Meeting killed = leftBehind(MeetingStatus::recording, 16000 * 20, 16000 * 20);
    testsupport::damageWav(h.services->storage().audioDirectory(killed.id) / "system.wav", WavDamage::impossibleRate);
    const std::string note = "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). "
                             "Verarbeitet wurde die Mikrofon-Spur.";
    {
        MeetingListViewModel vm(*h.services);
        EXPECT_EQ(vm.resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id) && h.onDisk(killed.id)->status == MeetingStatus::failed; }, 30s));
        EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""), note + "\nTranskription: Modell fehlt");

        engine->ready = true;
        vm.retryProcessing(killed.id);
        ASSERT_TRUE(waitForEvents([&] { return h.onDisk(killed.id)->status != MeetingStatus::failed; }, 30s));
        EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""), note) << "the failure goes, the note stays";
        ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(killed.id) && h.onDisk(killed.id)->status == MeetingStatus::completed; }, 30s));
        EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""), note);
        EXPECT_EQ(sortedLines(*h.onDisk(killed.id)), std::vector<std::string>{"Aus mic.wav"});
    }
    Meeting summarizing = *h.onDisk(killed.id);
    summarizing.status = MeetingStatus::summarizing;
    ASSERT_TRUE(h.services->storage().save(summarizing));
    MeetingListViewModel next(*h.services);
    EXPECT_EQ(next.resumeInterruptedMeetings(), 1);
    EXPECT_EQ(h.onDisk(killed.id)->status, MeetingStatus::failed);
    EXPECT_EQ(h.onDisk(killed.id)->errorMessage.value_or(""),
              note + "\nZusammenfassung: Sie wurde unterbrochen, als Parlora beendet wurde.");
}

// The same after an ordinary stop, on the road through the files (no live lines) and on the live
// road, where the live lines of both tracks make the transcript and the files only its missing rest.
TEST_F(MeetingRecoveryTest, AStoppedRecordingWithATrackThatCannotBeReadSaysWhichOnEitherRoad) {
    engine->ready = true;
    for (const bool live : {false, true}) {
        for (const DamagedTracks& c : damagedTracks) {
            SCOPED_TRACE(std::string(live ? "live road, " : "files road, ") + c.name);
            h.liveChunks = {};
            if (live) h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
                std::vector<auralex::TranscriptionSegment> segments(1);
                segments[0].start = 0, segments[0].end = 4, segments[0].text = " Live gehört";
                return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
            };
            h.build();
            MeetingListViewModel vm(*h.services);
            if (c.mic) h.mic->onStop = [&](const std::filesystem::path& file) { testsupport::damageWav(file, *c.mic); };
            if (c.system) h.system->onStop = [&](const std::filesystem::path& file) { testsupport::damageWav(file, *c.system); };
            vm.startRecording("Beschädigt");
            settle();
            ASSERT_TRUE(vm.isRecording());
            const Uuid id = *vm.currentMeetingID();
            h.mic->feed(std::vector<float>(16000 * 20, 0.1f));
            h.system->feed(std::vector<float>(16000 * 20, 0.1f));
            if (live) {
                ASSERT_TRUE(waitForEvents([&] { return vm.liveTranscriber()->partialSegments().size() >= 2; }, 30s));
            }
            vm.stopRecording();
            // On the live road the lines heard live complete the meeting even when no file can be read.
            const MeetingStatus ends = live ? MeetingStatus::completed : c.ends;
            ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id) && h.onDisk(id)->status == ends; }, 30s))
                << toString(h.onDisk(id)->status);
            const Meeting m = *h.onDisk(id);
            const auto folder = h.services->storage().audioDirectory(id);
            EXPECT_EQ(m.errorMessage.value_or(""), expectedMessage(c, folder));
            if (!live) {
                EXPECT_EQ(sortedLines(m), c.lines);
            } else {
                EXPECT_FALSE(sortedLines(m).empty());
            }
            EXPECT_EQ(m.micAudioPath, (folder / "mic.wav").string());
            EXPECT_EQ(m.systemAudioPath, (folder / "system.wav").string());
        }
    }
}

// Audio folders that no meeting names, as a power cut in a recording's first second leaves them (its
// meeting file never reached the disk): a folder of tracks becomes a meeting and is processed like a
// recording cut off, also where its tracks were stamped by a clock that was ahead then, and where a
// track is a link to a file outside the data folder (read, never written); an empty one goes; what
// is not plainly such a folder, or what a meeting file of any name names, readable or not, stays as
// it is, and the log says why.
TEST_F(MeetingRecoveryTest, AFolderOfTracksNoMeetingNamesBecomesARecoveredMeetingThatIsProcessed) {
    engine->ready = true;
    namespace fs = std::filesystem;
    const fs::path audio = h.temp.path() / "Parlora" / "Audio";
    const fs::path meetings = h.temp.path() / "Parlora" / "Meetings";
    const fs::path outside = h.temp.path() / "anderswo";
    fs::create_directories(outside);
    // When the tracks last grew: a run of the program that ended.
    const Date cut = std::chrono::system_clock::from_time_t(1'764'000'000);
    const Date dayAhead = std::chrono::system_clock::now() + std::chrono::hours(24);
    enum class Fate { adopted, removed, leftAlone };
    enum class Mic { file, linkOutside };
    const struct Case {
        const char* name;
        std::string folder;                  // below "Audio"
        std::size_t micFrames, systemFrames; // 0: no such file
        std::vector<std::string> otherFiles;
        Date lastChange;
        std::string meetingFile; // a meeting file that cannot be read: its name, "%" for the folder's id
        Fate fate;
        Mic mic = Mic::file;
    } cases[] = {
        {"both tracks", Uuid::random().uuidString(), 16000 * 4, 16000 * 3, {}, cut, "", Fate::adopted},
        {"only the microphone's", Uuid::random().uuidString(), 16000 * 2, 0, {}, cut, "", Fate::adopted},
        {"an empty folder", Uuid::random().uuidString(), 0, 0, {}, cut, "", Fate::removed},
        {"no track, another file", Uuid::random().uuidString(), 0, 0, {"notiz.txt"}, cut, "", Fate::leftAlone},
        {"a name that is no meeting id", "Sicherung", 16000, 0, {}, cut, "", Fate::leftAlone},
        {"a meeting file that cannot be read", Uuid::random().uuidString(), 16000, 0, {}, cut, "%.json", Fate::leftAlone},
        {"a meeting file of another name that cannot be read", Uuid::random().uuidString(), 16000, 0, {}, cut,
         "% Kopie.json", Fate::leftAlone},
        {"a meeting file that cannot be read and names the id inside", Uuid::random().uuidString(), 16000, 0, {}, cut,
         "Besprechung.json", Fate::leftAlone},
        {"tracks stamped a day ahead of the clock", Uuid::random().uuidString(), 16000 * 2, 0, {}, dayAhead, "",
         Fate::adopted},
        {"a microphone's track that is a link to a file outside the data folder", Uuid::random().uuidString(),
         16000 * 5, 0, {}, cut, "", Fate::adopted, Mic::linkOutside},
    };
    const auto meetingFileOf = [&](const Case& c) {
        std::string name = c.meetingFile;
        if (const auto at = name.find('%'); at != std::string::npos) name.replace(at, 1, c.folder);
        return meetings / name;
    };
    // A header that states 1 s of the 5 s the file holds, as a writer cut off leaves it.
    const auto understated = [](const fs::path& file) { testsupport::stateDataBytes(file, 16000 * 2); };
    std::map<std::string, std::string> outsideBytes;
    for (const Case& c : cases) {
        const fs::path folder = audio / c.folder;
        fs::create_directories(folder);
        const std::vector<float> silence(std::max(c.micFrames, c.systemFrames), 0.0f);
        const std::pair<const char*, std::size_t> tracks[] = {{"mic.wav", c.micFrames}, {"system.wav", c.systemFrames}};
        for (const auto& [name, frames] : tracks) {
            if (!frames) continue;
            if (c.mic == Mic::linkOutside && name == std::string("mic.wav")) {
                const fs::path target = outside / (c.folder + ".wav");
                platform::WavWriter::writeFile(target, silence.data(), frames, 16000, 1);
                understated(target);
                fs::create_symlink(target, folder / name);
            } else {
                platform::WavWriter::writeFile(folder / name, silence.data(), frames, 16000, 1);
            }
            fs::last_write_time(folder / name, std::chrono::file_clock::from_sys(c.lastChange));
            if (c.mic == Mic::linkOutside) outsideBytes[c.folder] = testsupport::readFile(outside / (c.folder + ".wav"));
        }
        for (const std::string& name : c.otherFiles) testsupport::writeFile(folder / name, "x");
        if (!c.meetingFile.empty()) {
            // Cut off in its middle; one of them names the id only inside.
            const bool inside = c.meetingFile.find('%') == std::string::npos;
            testsupport::writeFile(meetingFileOf(c), inside ? "{\"id\": \"" + c.folder + "\", \"title\": \"Bespr" : "{ abgeschnitten");
        }
    }
    const Meeting listed = h.storeMeeting("Gelistet", h.now);

    platform::LogCapture log;
    MeetingListViewModel vm(*h.services);
    const Date started = std::chrono::system_clock::now();
    EXPECT_EQ(vm.resumeInterruptedMeetings(), 0) << "nothing listed was left running";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = audio / c.folder;
        const std::optional<Uuid> id = Uuid::fromString(c.folder);
        switch (c.fate) {
        case Fate::adopted: {
            ASSERT_TRUE(waitForEvents([&] { return h.onDisk(*id) && h.onDisk(*id)->status == MeetingStatus::completed; }, 30s));
            const Meeting m = *h.onDisk(*id);
            ASSERT_TRUE(vm.findMeeting(*id)) << "the list shows it";
            EXPECT_EQ(m.title, "Wiederhergestellte Aufnahme");
            const double seconds = double(std::max(c.micFrames, c.systemFrames)) / 16000;
            EXPECT_DOUBLE_EQ(m.duration, seconds);
            if (c.lastChange < started) {
                EXPECT_EQ(m.date, cut - std::chrono::seconds(int(seconds))) << "dated from when its tracks began";
            } else {
                // The stamp says nothing of when it was recorded: never dated ahead of the run that found it.
                EXPECT_LE(m.date, std::chrono::system_clock::now() - std::chrono::seconds(int(seconds)));
                EXPECT_GE(m.date, started - std::chrono::seconds(int(seconds) + 1));
            }
            EXPECT_EQ(m.micAudioPath, (folder / "mic.wav").string());
            EXPECT_EQ(m.systemAudioPath, c.systemFrames ? std::optional((folder / "system.wav").string()) : std::nullopt);
            ASSERT_TRUE(m.transcript);
            EXPECT_EQ(m.transcript->segments.size(), c.systemFrames ? 2u : 1u) << "each track was transcribed";
            EXPECT_EQ(engine->framesRead(folder / "mic.wav"), std::optional(c.micFrames)) << "every frame the track holds";
            if (c.mic == Mic::linkOutside) {
                EXPECT_TRUE(testsupport::readFile(outside / (c.folder + ".wav")) == outsideBytes[c.folder])
                    << "the file outside the data folder was written";
                EXPECT_TRUE(fs::is_symlink(folder / "mic.wav"));
                EXPECT_EQ(m.errorMessage.value_or(""),
                          "Aufnahme: Der Dateikopf der Mikrofon-Spur (mic.wav) nennt weniger Audio, als sie enthält. "
                          "Parlora liest sie ganz, andere Programme womöglich nicht.");
            }
            break;
        }
        case Fate::removed:
            EXPECT_TRUE(waitForEvents([&] { return !fs::exists(folder); }, 30s));
            break;
        case Fate::leftAlone:
            // The adopted ones came back from the same look: nothing more is coming.
            ASSERT_TRUE(waitForEvents([&] { return !fs::exists(audio / cases[2].folder); }, 30s));
            EXPECT_TRUE(fs::is_directory(folder));
            if (id) {
                EXPECT_FALSE(vm.findMeeting(*id));
                // The meeting file there stays as it was, and no second one is written beside it.
                EXPECT_EQ(fs::exists(meetings / (c.folder + ".json")), c.meetingFile == "%.json");
                if (!c.meetingFile.empty()) {
                    EXPECT_TRUE(fs::exists(meetingFileOf(c)));
                }
            }
            break;
        }
        // The log says why a folder stays, and never that one holding a track holds none.
        const std::string noTrack = "audio folder " + folder.string() + " belongs to no meeting and holds no track";
        EXPECT_EQ(log.contains(noTrack), !c.micFrames && !c.systemFrames && !c.otherFiles.empty() && id.has_value()) << noTrack;
    }
    EXPECT_EQ(h.onDisk(listed.id), listed) << "a listed meeting is left alone";
    EXPECT_EQ(vm.meetings().size(), 5u) << "the listed meeting and the four adopted ones";
}

// A recording stopped right before a quit, whose flush the quit does not wait for: the live lines
// so far go into the meeting, which is written as the quit writes it; its id goes to `id`.
void quitWithTheLiveLinesKept(ShellHarness& h, Uuid& id) {
    h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        std::vector<auralex::TranscriptionSegment> segments(1);
        segments[0].start = 0, segments[0].end = 2, segments[0].text = " Hallo zusammen";
        return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
    };
    h.build();
    MeetingListViewModel vm(*h.services);
    vm.startRecording("Bis zum Ende");
    id = *vm.currentMeetingID();
    h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
    ASSERT_TRUE(waitForEvents([&] { return !vm.liveTranscriber()->partialSegments().empty(); }));
    h.mic->feed(std::vector<float>(16000, 0.1f)); // a tail the flush would still transcribe
    vm.stopRecording();
    ASSERT_TRUE(vm.liveTranscriber()->isFlushing()) << "the quit comes before the flush";
    vm.keepLiveTranscript();
    // As the quit does: the stopped meeting is written once its tracks are synced.
    vm.writeStoppedMeetings(std::chrono::steady_clock::now() + 1s);
    const Meeting kept = *h.onDisk(id);
    EXPECT_EQ(kept.status, MeetingStatus::transcribing);
    ASSERT_TRUE(kept.transcript);
    ASSERT_FALSE(kept.transcript->segments.empty());
    EXPECT_EQ(kept.transcript->segments.front().text, "Hallo zusammen");
} // the process ends here: nothing more of it reaches the file

// A quit right after a stop: the live transcript so far goes into the meeting before the process
// ends, and the next start goes on from it. What it does not cover (the tail still in flight at the
// quit) must come from the files; without a model to read them the meeting says so and keeps its lines.
TEST(MeetingRecoveryAfterQuit, TheLiveTranscriptKeptAtTheQuitIsWhatTheNextStartCompletes) {
    ShellHarness h;
    Uuid id;
    ASSERT_NO_FATAL_FAILURE(quitWithTheLiveLinesKept(h, id));

    platform::LogCapture log;
    MeetingListViewModel next(*h.services);
    EXPECT_EQ(next.resumeInterruptedMeetings(), 1);
    ASSERT_TRUE(waitForEvents([&] { return h.onDisk(id)->status == MeetingStatus::failed; }, 30s));
    const Meeting done = *h.onDisk(id);
    ASSERT_TRUE(done.transcript) << "the live lines stay";
    EXPECT_EQ(done.transcript->segments.front().text, "Hallo zusammen");
    ASSERT_TRUE(done.errorMessage);
    EXPECT_TRUE(done.errorMessage->starts_with("Transkription: ")) << *done.errorMessage;
    EXPECT_TRUE(log.contains("misses microphone 6.0–7.0 s")) << "only the tail was to be transcribed";
}

// The record of what the kept live lines cover, left by the last run's quit for a disk that refused
// it, is what the next start goes on from: only what the lines do not cover is taken from the files.
TEST(MeetingRecoveryAfterQuit, TheCoverageTheLastRunLeftForTheDiskIsWhatTheNextStartGoesOnFrom) {
    ShellHarness h;
    Uuid id;
    ASSERT_NO_FATAL_FAILURE(quitWithTheLiveLinesKept(h, id));
    // The record is in the spool, not on the disk, which refuses it until it is released.
    const std::filesystem::path coverage = ProcessingPipeline::coverageFile(h.services->storage(), id);
    const std::string covered = testsupport::readFile(coverage);
    h.services.reset();
    std::filesystem::remove(coverage);
    const std::filesystem::path spool = platform::diskhelper::spoolFolder(h.temp / "run" / "parlora-saving.lock");
    platform::diskhelper::spoolFile(spool, coverage, covered, 0600, SerialWriter::fileKey(coverage),
                                    "meeting " + id.uuidString());
    h.options.leftByTheLastRun = platform::diskhelper::readSpool(spool);
    std::optional<testsupport::ImmutableFile> refusing(std::in_place, coverage.parent_path());
    if (!refusing->available()) SKIP_UNLESS_CI(refusing->reason());
    h.build();

    platform::LogCapture log;
    MeetingListViewModel next(*h.services);
    EXPECT_EQ(next.resumeInterruptedMeetings(), 1);
    ASSERT_TRUE(waitForEvents([&] { return h.onDisk(id)->status != MeetingStatus::transcribing; }, 30s));
    const Meeting done = *h.onDisk(id);
    EXPECT_EQ(done.status, MeetingStatus::failed) << "without a model the tail cannot be transcribed";
    ASSERT_TRUE(done.transcript) << "the live lines stay";
    EXPECT_EQ(done.transcript->segments.front().text, "Hallo zusammen");
    EXPECT_TRUE(log.contains("misses microphone 6.0–7.0 s")) << "only the tail was to be transcribed";
    refusing.reset();
}

// What the last quit recorded of the tracks it left unfinished (a disk held their writes, and no
// disk helper took what waited, or it lost it) is compared at the next start with what their files
// hold: what a track lacks at its end stays with the meeting and is said in its note, also once the
// meeting is processed; a track that holds all of it says nothing. The record in the runtime folder
// serves where the meeting's own file never reached the disk; after a power cut it is gone, and the
// lengths in the meeting's file serve.
TEST(MeetingRecoveryAfterQuit, WhatATrackLacksOfWhatTheQuitRecordedIsSaidInTheMeetingFromTheNextStartOn) {
    const std::string lost = ". Sie waren noch nicht auf dem Datenträger, als Parlora beendet wurde.";
    const struct Case {
        const char* name;
        MeetingStatus left;                             // as the meeting's file on the disk says
        bool liveLines;                                 // the quit kept the live transcript in it
        std::optional<TrackEnds::Seconds> runtimeRecord; // what the quit kept in the runtime folder
        TrackEnds::Seconds inMeetingFile;               // what the quit kept in the meeting
        double micSeconds, systemSeconds;               // what the files hold
        TrackEnds::Seconds missing;
        std::optional<std::string> note;
    } cases[] = {
        {"the meeting's file never reached the disk, the microphone lacks its end", MeetingStatus::recording, false,
         TrackEnds::Seconds{8.4, std::nullopt}, {}, 6.0, 8.4, {2.4, std::nullopt},
         "Aufnahme: Am Ende der Mikrofon-Spur fehlen 2,4 Sekunden" + lost},
        {"both lack their end", MeetingStatus::transcribing, false, TrackEnds::Seconds{8.4, 8.4}, {8.4, 8.4}, 6.0, 7.1,
         {2.4, 1.3}, "Aufnahme: Am Ende der Mikrofon-Spur fehlen 2,4 Sekunden, am Ende der System-Audio-Spur 1,3 Sekunden" + lost},
        {"the system audio alone lacks its end", MeetingStatus::recording, false, TrackEnds::Seconds{5.0, 5.0}, {}, 5.0, 3.2,
         {std::nullopt, 1.8}, "Aufnahme: Am Ende der System-Audio-Spur fehlen 1,8 Sekunden" + lost},
        {"a stop the quit did not wait for, with tracks of lengths that differ", MeetingStatus::transcribing, false,
         std::nullopt, {}, 8.4, 8.1, {}, std::nullopt},
        {"the live lines kept at the quit, the microphone lacks its end", MeetingStatus::transcribing, true,
         TrackEnds::Seconds{8.4, 8.4}, {8.4, 8.4}, 7.0, 8.4, {1.4, std::nullopt},
         "Aufnahme: Am Ende der Mikrofon-Spur fehlen 1,4 Sekunden" + lost},
        {"the disk helper wrote all of it", MeetingStatus::transcribing, false, TrackEnds::Seconds{8.4, 8.4}, {8.4, 8.4}, 8.4,
         8.4, {}, std::nullopt},
        {"a power cut took the runtime folder", MeetingStatus::transcribing, false, std::nullopt, {7.5, std::nullopt}, 6.1, 8.4,
         {1.4, std::nullopt}, "Aufnahme: Am Ende der Mikrofon-Spur fehlen 1,4 Sekunden" + lost},
    };
    ShellHarness h;
    auto engine = std::make_shared<RecoveryEngine>();
    engine->ready = true;
    h.options.transcription.engineFactory = [engine](const auralex::AuralexConfig&) { return engine; };
    h.options.savingLock = h.temp.path() / "run" / "parlora-saving.lock";
    h.build();
    const std::filesystem::path ends = h.services->trackEndsFolder();
    ASSERT_FALSE(ends.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting left = h.storeMeeting("Beendet", h.now);
        left.status = c.left;
        const auto folder = h.services->storage().audioDirectory(left.id);
        left.micAudioPath = (folder / "mic.wav").string();
        left.systemAudioPath = (folder / "system.wav").string();
        left.micRecordedSeconds = c.inMeetingFile.mic;
        left.systemRecordedSeconds = c.inMeetingFile.system;
        if (c.liveLines) left.transcript = Transcript{{segment("Live gehört", 0, 2, AudioSource::microphone)}, "de"};
        ASSERT_TRUE(h.services->storage().save(left));
        const std::vector<float> tone(std::size_t(16000 * std::max(c.micSeconds, c.systemSeconds)), 0.1f);
        platform::WavWriter::writeFile(folder / "mic.wav", tone.data(), std::size_t(16000 * c.micSeconds), 16000, 1);
        platform::WavWriter::writeFile(folder / "system.wav", tone.data(), std::size_t(16000 * c.systemSeconds), 16000, 1);
        if (c.runtimeRecord) TrackEnds::keep(ends, left.id, *c.runtimeRecord);

        MeetingListViewModel next(*h.services);
        EXPECT_EQ(next.resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(waitForEvents(
            [&] { return !next.isBusy(left.id) && h.onDisk(left.id)->status == MeetingStatus::completed; }, 30s))
            << toString(h.onDisk(left.id)->status) << ": " << h.onDisk(left.id)->errorMessage.value_or("");
        const Meeting done = *h.onDisk(left.id);
        EXPECT_EQ(done.errorMessage, c.note);
        for (const auto& [name, found, wanted] :
             {std::tuple{"microphone", done.micMissingSeconds, c.missing.mic},
              std::tuple{"system audio", done.systemMissingSeconds, c.missing.system}}) {
            ASSERT_EQ(found.has_value(), wanted.has_value()) << name;
            if (wanted) {
                EXPECT_NEAR(*found, *wanted, 1e-6) << name;
            }
        }
        EXPECT_FALSE(done.micRecordedSeconds || done.systemRecordedSeconds) << "compared once, and done with";
        EXPECT_FALSE(std::filesystem::exists(ends / (left.id.uuidString() + ".json"))) << "taken up";
        EXPECT_EQ(next.findMeeting(left.id)->errorMessage, c.note) << "the list holds what the file holds";
    }
}

// The runtime folder's records are believed only as far as a track can be: a length that is not a
// number a clock gives, or longer than the meeting has run, or a record of another user's, leaves the
// meeting's own lengths in charge; the meeting never says it lacks 10^300 seconds. Records of meetings
// that are not there, and what is no record at all, are gone after the start; a records folder that is
// a link takes no record.
TEST(MeetingRecoveryAfterQuit, ARecordNoTrackCanHaveIsNotBelievedAndRecordsOfMeetingsNotThereGo) {
    const struct Case {
        const char* name;
        std::string record;
        bool othersRecord;
    } cases[] = {
        {"10^300 seconds", R"({"mic": 1e300})", false},
        {"a negative length", R"({"mic": -3.5, "system": 8.4})", false},
        {"two hours of a meeting begun a moment ago", R"({"mic": 7200})", false},
        {"another user's record", R"({"mic": 8.4})", true},
    };
    ShellHarness h;
    auto engine = std::make_shared<RecoveryEngine>();
    engine->ready = true;
    h.options.transcription.engineFactory = [engine](const auralex::AuralexConfig&) { return engine; };
    h.options.savingLock = h.temp.path() / "run" / "parlora-saving.lock";
    h.build();
    const std::filesystem::path ends = h.services->trackEndsFolder();
    ASSERT_FALSE(ends.empty());
    std::filesystem::create_directories(ends);
    std::filesystem::permissions(ends, std::filesystem::perms::owner_all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.othersRecord && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root may hand a file to another user\n";
            continue;
        }
        Meeting left = h.storeMeeting("Beendet", h.now);
        left.status = MeetingStatus::recording;
        const auto folder = h.services->storage().audioDirectory(left.id);
        left.micAudioPath = (folder / "mic.wav").string();
        left.systemAudioPath = (folder / "system.wav").string();
        ASSERT_TRUE(h.services->storage().save(left));
        const std::vector<float> tone(16000 * 6, 0.1f);
        platform::WavWriter::writeFile(folder / "mic.wav", tone.data(), tone.size(), 16000, 1);
        platform::WavWriter::writeFile(folder / "system.wav", tone.data(), tone.size(), 16000, 1);
        const auto record = ends / (left.id.uuidString() + ".json");
        testsupport::writeFile(record, c.record);
        if (c.othersRecord) {
            ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
        }

        MeetingListViewModel next(*h.services);
        EXPECT_EQ(next.resumeInterruptedMeetings(), 1);
        ASSERT_TRUE(waitForEvents(
            [&] { return !next.isBusy(left.id) && h.onDisk(left.id)->status == MeetingStatus::completed; }, 30s))
            << toString(h.onDisk(left.id)->status) << ": " << h.onDisk(left.id)->errorMessage.value_or("");
        const Meeting done = *h.onDisk(left.id);
        EXPECT_FALSE(done.micMissingSeconds || done.systemMissingSeconds);
        EXPECT_EQ(done.errorMessage, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(record)) << "taken up";
    }

    // Records of meetings that are not there, a part a cut-off quit left and a damaged file go; the
    // record of a meeting that is there stays for it.
    const Meeting kept = h.storeMeeting("Da", h.now);
    testsupport::writeFile(ends / (kept.id.uuidString() + ".json"), R"({"mic": 2.0})");
    for (int i = 0; i < 50; ++i) testsupport::writeFile(ends / (Uuid::random().uuidString() + ".json"), R"({"mic": 2.0})");
    testsupport::writeFile(ends / (Uuid::random().uuidString() + ".json.part"), R"({"mic")");
    testsupport::writeFile(ends / "kaputt.json", "{{{");
    MeetingListViewModel start(*h.services);
    start.resumeInterruptedMeetings();
    EXPECT_TRUE(waitForEvents([&] {
        return std::distance(std::filesystem::directory_iterator(ends), std::filesystem::directory_iterator()) == 1;
    }, 30s));
    EXPECT_TRUE(std::filesystem::exists(ends / (kept.id.uuidString() + ".json")));

    // A records folder that is a link leads no quit's record elsewhere.
    std::filesystem::remove_all(ends);
    const auto elsewhere = h.temp.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(elsewhere, ends);
    TrackEnds::keep(ends, kept.id, {8.4, 8.4});
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The quit comes while a track of the running recording is in a sync the disk holds: its writer waits
// for that sync, and the quit hands the track's last seconds to the disk helper, whose write waits for
// it too. The next start looks at the track only once the helper has written them: it says nothing is
// missing at the track's end, which holds all of it.
TEST(MeetingRecoveryAfterQuit, ATrackEndTheDiskHelperStillWritesIsNotSaidMissing) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    const auto played = soundOnBothSources();
    ASSERT_FALSE(played.empty()) << "a source the recordings hear never began to play";
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const std::filesystem::path settings = slow.source() / "config" / "Parlora" / "defaults.json";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"disableDisclosureReminder": true})";
    const std::filesystem::path savingLock = slow.controlFolder() / "parlora-saving.lock";

    // The last run: recording, quit by SIGTERM while a sync of one of its tracks is held.
    testsupport::TempDir logs;
    const std::filesystem::path output = logs.path() / "last-run.txt";
    testsupport::ChildProcess last({std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quit_child",
                                    slow.folder().string(), slow.controlFolder().string(), "while-recording-until-signal"},
                                   {{"QT_QPA_PLATFORM", "offscreen"}}, {output, {}});
    // Whatever happens below, the held sync ends before the last run is ended.
    struct Release {
        testsupport::FuseHangingFolder& slow;
        ~Release() { slow.releaseSyncs(); }
    } release{slow};
    ASSERT_TRUE(waitForEvents([&] {
        return !last.running() || testsupport::readFile(output).find("awaiting-signal") != std::string::npos;
    }, 90s)) << testsupport::readFile(output);
    ASSERT_TRUE(last.running()) << testsupport::readFile(output);
    std::optional<Uuid> id;
    {
        std::istringstream lines(testsupport::readFile(output));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("meeting ")) id = Uuid::fromString(line.substr(8));
    }
    ASSERT_TRUE(id) << testsupport::readFile(output);
    const std::filesystem::path audio = slow.source() / "Parlora" / "Audio" / id->uuidString();
    std::optional<std::filesystem::path> held;
    for (const char* track : {"mic.wav", "system.wav"})
        if (slow.isSyncing(audio / track)) held = audio / track;
    ASSERT_TRUE(held) << "no sync of a track under way: the case is not shown";
    // The sync is in its three seconds: it hangs after them, and the track's writer waits behind it.
    slow.holdSyncs(*held);
    waitForEvents([] { return false; }, 1500ms);
    ::kill(last.pid(), SIGTERM);
    ASSERT_TRUE(waitForEvents([&] { return testsupport::processEnded(last.pid()); }, 30s))
        << testsupport::readFile(output);
    const std::string lastSaid = testsupport::readFile(output);
    ASSERT_NE(lastSaid.find(held->filename().string() + " of meeting " + id->uuidString()
                            + " wait in memory for the disk: handed to the disk helper"),
              std::string::npos)
        << "the quit handed no track's end to the helper: the case is not shown\n" << lastSaid;
    // As the program's start: once what the quit handed over is in place.
    ASSERT_TRUE(waitForEvents([&] { return !platform::diskhelper::savingLockHeld(savingLock); }, 60s));

    // The next start.
    ShellHarness h;
    auto engine = std::make_shared<RecoveryEngine>();
    engine->ready = true;
    h.options.transcription.engineFactory = [engine](const auralex::AuralexConfig&) { return engine; };
    h.options.applicationSupport = slow.folder();
    h.options.defaultsFile = slow.folder() / "config" / "Parlora" / "defaults.json";
    h.options.savingLock = savingLock;
    std::filesystem::create_directories(h.temp.path() / "proc");
    h.options.sweeperProcRoot = h.temp.path() / "proc";
    h.build();
    platform::LogCapture log;
    MeetingListViewModel next(*h.services);
    EXPECT_EQ(next.resumeInterruptedMeetings(), 1);
    const auto decided = [&] {
        const Meeting* meeting = next.findMeeting(*id);
        return meeting && (meeting->status == MeetingStatus::completed || meeting->status == MeetingStatus::failed
                           || meeting->micMissingSeconds || meeting->systemMissingSeconds);
    };
    // Until the sync lets the helper write, the start decides nothing of the meeting.
    EXPECT_TRUE(waitForEvents([&] { return log.contains("still writes the end of the") || decided(); }, 60s));
    EXPECT_FALSE(decided()) << "the track was looked at before the helper wrote its end: "
                            << next.findMeeting(*id)->errorMessage.value_or("");
    slow.releaseSyncs();
    // Once compared, the meeting is processed with what the comparison found.
    ASSERT_TRUE(waitForEvents([&] { return log.contains("recorded before the quit") && (next.isBusy(*id) || decided()); }, 60s))
        << "the track's end was not compared";
    const Meeting done = *next.findMeeting(*id);
    EXPECT_FALSE(done.micMissingSeconds || done.systemMissingSeconds) << MeetingJson::encode(done);
    EXPECT_EQ(done.errorMessage.value_or("").find("Am Ende der"), std::string::npos) << *done.errorMessage;
    EXPECT_TRUE(waitForEvents([&] { return !last.running(); }, 60s));
}

} // namespace
} // namespace shelltest
