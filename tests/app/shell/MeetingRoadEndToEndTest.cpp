#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace shelltest {
namespace {

std::function<float(long)> looped(std::vector<float> second) {
    return [s = std::move(second)](long n) { return s[std::size_t(n) % s.size()]; };
}

// One meeting from the record button to a summarised meeting file, with everything real below the
// view model: a private sound server, the capture service with its live transcriber, the engine and
// the diarizer over the generated test models, and the router against a fake Ollama server.
TEST(MeetingRoadEndToEnd, FromTheRecordButtonToATranscribedDiarizedAndSummarisedMeetingFile) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::FakeOllamaServer server;
    testsupport::FakeOllamaScript script;
    const std::string answer =
        R"({"tldr":"Begrüßung","keyPoints":["Hallo"],"actionItems":[{"description":"Protokoll senden","assignee":"Anna"}],"decisions":["Weiter so"]})";
    script.tokens = {answer.substr(0, 25), answer.substr(25)};
    script.answers = {{"Identifiziere 3-5", {R"({"tags": ["Begrüßung"]})"}}};
    server.setScript(script);
    if (server.start() < 0) FAIL() << "cannot bind a loopback port for the fake server";

    ShellHarness h;
    testsupport::assembleScriptedModelFolder(h.temp.path() / "bundle" / "openai_whisper-base");
    h.options.transcription.engineFactory = {};
    h.options.diarization.modelLoader = testsupport::loadDiarizerModels;
    h.options.captureFactory = {}; // the application's own capture service, on the private sound server
    h.options.languageModel = nullptr;
    h.options.ollama.defaultHost = server.baseUrl();
    h.options.ollama.binaryCandidates = {"/nonexistent/ollama"};
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    h.defaults().set("whisperLanguage", "en");
    const Meeting older = h.storeMeeting("Gestern", h.now - std::chrono::hours(24));

    // The own voice at 150 Hz into the microphone, the guest at 900 Hz into the speakers.
    testsupport::SignalFeeder microphone("micfeed", looped(testsupport::voice(150, 1)));
    testsupport::SignalFeeder speakers("speakers", looped(testsupport::voice(900, 1)));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(microphone) && recordingtest::waitUntilPlaying(speakers));

    MeetingListViewModel vm(*h.services);
    // Each step the meeting file goes through, once: the start writes it before the capture and again
    // with the tracks the capture records.
    std::vector<MeetingStatus> statuses;
    std::optional<Meeting> recorded; // the file as the recording last wrote it
    QObject::connect(&vm, &MeetingListViewModel::meetingSaved, [&](const QString& saved) {
        if (saved == text(older.id)) return;
        const Meeting written = *h.onDisk(*Uuid::fromString(saved.toStdString()));
        if (written.status == MeetingStatus::recording) recorded = written;
        if (statuses.empty() || statuses.back() != written.status) statuses.push_back(written.status);
    });
    vm.toggleRecording();
    ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 10s));
    const Uuid id = *vm.currentMeetingID();
    ASSERT_EQ(vm.meetings().front().id, id);
    EXPECT_EQ(vm.meetings()[1].id, older.id);
    EXPECT_EQ(vm.selectedMeetingID(), id);
    ASSERT_TRUE(vm.captureService()->systemURL()) << "system audio did not start";

    // Past the first five-second chunk, so the live transcript has both voices before the stop.
    ASSERT_TRUE(waitForEvents([&] { return vm.captureService()->elapsed() >= 6.2; }, 15s));
    vm.toggleRecording();
    ASSERT_TRUE(waitForEvents([&] { return !vm.isRecording(); }, 5s));
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 60s));
    // The file follows the tracks' last sync, which on a slow disk may end after the processing.
    ASSERT_TRUE(h.onDiskAfterStop(id, 60s));
    h.writtenOut();

    expectStepsInOrder(statuses, std::vector<MeetingStatus>{MeetingStatus::recording, MeetingStatus::transcribing,
                                                            MeetingStatus::diarizing, MeetingStatus::completed});
    Meeting m = *h.onDisk(id);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->micAudioPath, m.micAudioPath) << "the running recording named its microphone track";
    EXPECT_EQ(recorded->systemAudioPath, m.systemAudioPath) << "the running recording named its system track";
    ASSERT_TRUE(m.transcript);
    EXPECT_EQ(m.transcript->language, "en");
    EXPECT_NEAR(m.duration, 6.2, 1.0);
    EXPECT_TRUE(m.micAudioPath && std::filesystem::exists(*m.micAudioPath));
    EXPECT_TRUE(m.systemAudioPath && std::filesystem::exists(*m.systemAudioPath));
    const auto& segments = m.transcript->segments;
    EXPECT_TRUE(std::is_sorted(segments.begin(), segments.end(),
                               [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));
    // The scripted engine says its line for every chunk across the whole chunk: where two chunks
    // overlap, the stitch keeps the first chunk's line from the start, cut where the next takes over.
    const auto opening = [&](const std::string& text, AudioSource source) -> const TranscriptSegment* {
        for (const TranscriptSegment& s : segments)
            if (s.source == source) return text.starts_with(s.text) ? &s : nullptr;
        return nullptr;
    };
    const TranscriptSegment* own = opening("Hello world", AudioSource::microphone);
    const TranscriptSegment* guest = opening("Good bye", AudioSource::system);
    ASSERT_TRUE(own && guest);
    EXPECT_EQ(own->speakerLabel, "You");
    EXPECT_EQ(guest->speakerLabel, "Speaker A");

    vm.summarizeMeeting(text(id));
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 30s));
    m = *h.onDisk(id);
    EXPECT_EQ(m.status, MeetingStatus::completed);
    ASSERT_TRUE(m.summary);
    EXPECT_EQ(m.summary->tldr, "Begrüßung");
    ASSERT_EQ(m.summary->actionItems.size(), 1u);
    EXPECT_EQ(m.summary->actionItems[0].description, "Protokoll senden");
    EXPECT_EQ(m.summary->decisions, std::vector<std::string>{"Weiter so"});
    EXPECT_EQ(m.tags, std::vector<std::string>{"Begrüßung"});
    EXPECT_EQ(*vm.findMeeting(id), m);
}

} // namespace
} // namespace shelltest
