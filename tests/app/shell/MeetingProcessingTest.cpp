#include <algorithm>
#include <atomic>
#include <thread>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/services/speech/SpeechModelProblem.h"

#include "app/shell/MeetingListViewModel.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/Gate.h"

namespace shelltest {
namespace {

using Source = AudioSource;

// What the speaker analysis found, written into the transcript as the user left it meanwhile.
TEST(KeepingEditsMadeMeanwhile, TheUsersSpeakersStandAndWholeRenamesReachTheAnalysisToo) {
    const Transcript analysed{{segment("eins", 0, 1, Source::microphone, "You"), segment("zwei", 1, 2, Source::system, "Speaker A"),
                               segment("drei", 2, 3, Source::system, "Speaker B"), segment("vier", 3, 4, Source::system, "Speaker A")},
                              "de"};
    // The analysis hears the third segment as A's and the fourth as a new voice.
    Transcript result = analysed;
    result.segments[2].speakerLabel = "Speaker A";
    result.segments[3].speakerLabel = "Speaker C";
    using Labels = std::vector<std::optional<std::string>>;
    const auto edited = [&](const Labels& labels) {
        Transcript now = analysed;
        for (std::size_t i = 0; i < labels.size(); ++i) now.segments[i].speakerLabel = labels[i];
        return now;
    };
    struct Case {
        const char* name;
        Transcript now;
        Labels expected;
    };
    const Case cases[] = {
        {"nothing edited: the analysis's speakers", analysed, {"You", "Speaker A", "Speaker A", "Speaker C"}},
        {"a speaker renamed as a whole: the analysis's segments of it too",
         edited({"You", "Anna", "Speaker B", "Anna"}), {"You", "Anna", "Anna", "Anna"}},
        {"a speaker merged into another", edited({"You", "Speaker B", "Speaker B", "Speaker B"}),
         {"You", "Speaker B", "Speaker B", "Speaker B"}},
        {"one segment named: only that one keeps the name", edited({"You", "Anna", "Speaker B", "Speaker A"}),
         {"You", "Anna", "Speaker A", "Speaker C"}},
        {"the own voice renamed", edited({"Ich", "Speaker A", "Speaker B", "Speaker A"}),
         {"Ich", "Speaker A", "Speaker A", "Speaker C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcript merged = ProcessingPipeline::keepingEditsMadeMeanwhile(analysed, result, c.now);
        Labels labels;
        for (const TranscriptSegment& s : merged.segments) labels.push_back(s.speakerLabel);
        EXPECT_EQ(labels, c.expected);
        EXPECT_EQ(merged.segments.size(), c.now.segments.size());
        for (std::size_t i = 0; i < merged.segments.size(); ++i) EXPECT_EQ(merged.segments[i].id, c.now.segments[i].id);
    }
    // A transcript made anew meanwhile is not the one analysed: it stays as it is.
    const Transcript remade{{segment("neu", 0, 2, Source::microphone, "You")}, "de"};
    EXPECT_EQ(ProcessingPipeline::keepingEditsMadeMeanwhile(analysed, result, remade), remade);
    // A transcript removed meanwhile: the analysis's result is all there is.
    EXPECT_EQ(ProcessingPipeline::keepingEditsMadeMeanwhile(analysed, result, std::nullopt), result);
}

// A live chunk whose engine placed a line after the chunk's end keeps it as a line of no length at
// that end; the next chunk failed, and the stretch read from the files for it heard that time with
// its context: the stored transcript holds what the files heard there, not the line placed outside
// its chunk. A live line after the last chunk's end stays: nothing heard that time again.
TEST(WithStretches, ALiveLinePlacedAfterItsChunksEndGivesWayToTheStretchFromTheFiles) {
    TranscriptCoverage covered;
    covered.add(Source::microphone, 0, 5);
    covered.add(Source::microphone, 6, 11);
    const std::vector<TranscriptSegment> live{segment("Ja, gut.", 1.0, 2.0, Source::microphone, "You"),
                                              segment("Vielen Dank.", 5.0, 5.0, Source::microphone, "You"),
                                              segment("Dann bis morgen.", 8.5, 9.5, Source::microphone, "You"),
                                              segment("Tschüss.", 11.0, 11.0, Source::microphone, "You")};
    HeardChunk files{Source::microphone, 3, 8, {}};
    for (const TranscriptSegment& line : {segment("Wir machen Schluss.", 5.2, 6.4, Source::microphone, "You")})
        files.lines.push_back({line, {}});
    std::vector<std::string> texts;
    for (const TranscriptSegment& s : ProcessingPipeline::withStretches(live, covered, {files})) texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Ja, gut.", "Wir machen Schluss.", "Dann bis morgen.", "Tschüss."}));
}

class MeetingProcessingTest : public ::testing::Test {
protected:
    // Starts a recording, lets `setup` feed it, and stops it.
    Uuid recordAndStop(MeetingListViewModel& vm, const std::function<void()>& whileRecording = {}) {
        vm.startRecording("Aufnahme");
        EXPECT_TRUE(vm.isRecording());
        const Uuid id = *vm.currentMeetingID();
        if (whileRecording) whileRecording();
        vm.stopRecording();
        return id;
    }

    ShellHarness h;
};

TEST_F(MeetingProcessingTest, LiveSegmentsBecomeTheTranscriptWithTheLanguageSettingAndNoFileTranscription) {
    // The live chunk is in flight at the stop until the test has seen the stop on disk, so the
    // processing still waits for the live segments then.
    auto flush = std::make_shared<testsupport::Gate>();
    h.liveChunks = [flush](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        flush->pass();
        std::vector<auralex::TranscriptionSegment> segments(2);
        segments[0].start = 0, segments[0].end = 2, segments[0].text = " Guten Morgen zusammen";
        segments[1].start = 2.1f, segments[1].end = 4, segments[1].text = " guten morgen zusammen noch mal";
        return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
    };
    h.build();
    h.defaults().set("whisperLanguage", "");
    MeetingListViewModel vm(*h.services);
    std::vector<std::pair<MeetingStatus, bool>> written; // status and whether a transcript was on disk
    QObject::connect(&vm, &MeetingListViewModel::meetingSaved, [&](const QString& saved) {
        const Meeting m = *h.onDisk(*Uuid::fromString(saved.toStdString()));
        if (m.status != MeetingStatus::recording) written.emplace_back(m.status, m.transcript.has_value());
    });
    std::vector<std::string> stages;
    QObject::connect(&vm, &MeetingListViewModel::processingStageChanged,
                     [&] { stages.push_back(vm.processingStage()); });
    const testsupport::Gate::OpenOnExit opened(*flush);
    const Uuid id = recordAndStop(vm, [&] {
        h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
        ASSERT_TRUE(waitForEvents([&] { return flush->waiting() == 1; })) << "its chunk is not in flight";
    });
    // Written once the tracks are synced: the stop without a transcript yet.
    EXPECT_EQ(h.onDiskAfterStop(id)->status, MeetingStatus::transcribing);
    flush->open();
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 30s));
    h.writtenOut();

    const Meeting m = *h.onDisk(id);
    EXPECT_EQ(m.status, MeetingStatus::completed);
    ASSERT_TRUE(m.transcript);
    EXPECT_EQ(m.transcript->language, "de"); // the setting is empty
    std::vector<std::string> texts;
    for (const auto& s : m.transcript->segments) texts.push_back(s.text);
    // Lines of one chunk are never compared with each other: a line repeating the one before it is
    // stored as said.
    EXPECT_EQ(texts, (std::vector<std::string>{"Guten Morgen zusammen", "guten morgen zusammen noch mal"}));
    EXPECT_TRUE(std::is_sorted(m.transcript->segments.begin(), m.transcript->segments.end(),
                               [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));
    expectStepsInOrder(written, std::vector<std::pair<MeetingStatus, bool>>{{MeetingStatus::transcribing, false},
                                                                             {MeetingStatus::diarizing, true},
                                                                             {MeetingStatus::completed, true}});
    EXPECT_EQ(stages, (std::vector<std::string>{"Verfeinere Transkript…", "Erkenne Sprecher…", ""}));
    EXPECT_FALSE(vm.isProcessing());
    EXPECT_FALSE(vm.processingMeetingID());
    EXPECT_FALSE(h.services->transcription().pipeline()); // never loaded: the files were not transcribed
}

TEST_F(MeetingProcessingTest, AFailedTranscriptionEndsFailedWithTheTranscriptionMessage) {
    h.build();
    platform::LogCapture log;
    MeetingListViewModel vm(*h.services);
    const Uuid id = recordAndStop(vm, [&] { h.mic->feed(std::vector<float>(16000, 0.0f)); });
    EXPECT_TRUE(vm.isProcessing());
    EXPECT_EQ(vm.processingMeetingID(), id);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }));
    const Meeting m = *h.onDiskAfterStop(id);
    EXPECT_EQ(m.status, MeetingStatus::failed);
    ASSERT_TRUE(m.errorMessage);
    // The model's folder is in place but its engine cannot load it: the meeting says which model, why,
    // the command that helps, and the engine's own words.
    EXPECT_EQ(*m.errorMessage,
              "Transkription: " + SpeechModelProblem::make("openai_whisper-base", SpeechModelProblem::Cause::unreadable,
                                                           h.services->transcription().modelCacheURL("openai_whisper-base"),
                                                           "Modell fehlt")
                                      .text());
    EXPECT_FALSE(m.transcript);
    EXPECT_EQ(vm.processingStage(), "");
    EXPECT_FALSE(vm.isProcessing());
    EXPECT_TRUE(log.contains("[Parlora] Transcription error: "));
}

TEST_F(MeetingProcessingTest, ARenameDuringTheTranscriptionSurvivesTheProcessing) {
    h.build();
    MeetingListViewModel vm(*h.services);
    const Uuid id = recordAndStop(vm, [&] { h.mic->feed(std::vector<float>(16000, 0.0f)); });
    vm.renameMeeting(text(id), "Neuer Titel"); // while the transcription runs on a worker
    vm.addUserQuestion(text(id), "Noch offen?");
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }));
    const Meeting m = *h.onDiskAfterStop(id);
    EXPECT_EQ(m.title, "Neuer Titel");
    EXPECT_EQ(m.agentQuestions.size(), 1u);
    EXPECT_EQ(m.status, MeetingStatus::failed);
}

TEST_F(MeetingProcessingTest, ARetryOfAnOlderMeetingNeverTakesTheLiveSegmentsOfALaterRecording) {
    h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        std::vector<auralex::TranscriptionSegment> segments(1);
        segments[0].start = 0, segments[0].end = 2, segments[0].text = " Nur in der zweiten Aufnahme";
        return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
    };
    h.build();
    MeetingListViewModel vm(*h.services);
    const Meeting older = h.storeMeeting("Alt", h.now - std::chrono::hours(3));
    Meeting failed = older;
    failed.status = MeetingStatus::failed;
    failed.errorMessage = "Transkription: Modell fehlt";
    // Its track is gone (not damaged): a retry still tries its files.
    failed.micAudioPath = (h.services->storage().audioDirectory(older.id) / "mic.wav").string();
    vm.reload();
    vm.updateMeeting(failed);

    const Uuid later = recordAndStop(vm, [&] {
        h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
        ASSERT_TRUE(waitForEvents([&] { return !vm.liveTranscriber()->partialSegments().empty(); }));
    });
    vm.retryProcessing(text(older.id)); // while the later recording's live segments wait for the flush
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(later) && !vm.isBusy(older.id); }, 30s));
    EXPECT_EQ(h.onDiskAfterStop(later)->status, MeetingStatus::completed);
    const Meeting retried = *h.onDisk(older.id);
    // Its own (absent) files were transcribed, never the later recording's live text.
    if (retried.transcript) {
        for (const TranscriptSegment& s : retried.transcript->segments)
            EXPECT_EQ(s.text.find("zweiten Aufnahme"), std::string::npos);
    }
    ASSERT_TRUE(h.onDisk(later)->transcript);
    EXPECT_EQ(h.onDisk(later)->transcript->segments.front().text, "Nur in der zweiten Aufnahme");

    // A retry of the later meeting itself goes through its files too: the live segments were used once.
    vm.retryProcessing(text(later));
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(later); }));
    EXPECT_EQ(h.onDisk(later)->status, MeetingStatus::failed);
    EXPECT_EQ(h.onDisk(later)->errorMessage->rfind("Transkription: ", 0), 0u);
}

// A person who stops one meeting and starts the next at once: the first one's last chunk is still
// being transcribed when the second starts, and the second stops long before the first is flushed.
// Each meeting keeps its own live words and both are processed in the same run.
TEST_F(MeetingProcessingTest, BackToBackRecordingsAreBothProcessedEachWithItsOwnLiveSegments) {
    // Live chunks wait until the test lets them through. Each hears which of the two recordings it
    // belongs to by its level: below 0.15 the first, above it the second.
    auto gate = std::make_shared<testsupport::Gate>();
    h.liveChunks = [gate](const std::vector<float>& chunk) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        gate->pass();
        const char* heard = chunk.back() < 0.15f ? " Erste Runde" : " Zweite Runde";
        return std::vector<auralex::TranscriptionResult>{testsupport::result({{0.0f, 2.0f, heard}})};
    };
    h.build();
    MeetingListViewModel vm(*h.services);
    const testsupport::Gate::OpenOnExit opened(*gate);

    const Uuid first = recordAndStop(vm, [&] {
        h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
        ASSERT_TRUE(waitForEvents([&] { return gate->waiting() == 1; })) << "its chunk is not in flight";
    });
    const Uuid second = recordAndStop(vm, [&] { h.mic->feed(std::vector<float>(16000 * 2, 0.2f)); });
    ASSERT_NE(first, second);
    EXPECT_TRUE(vm.isBusy(first)) << "the first still waits for its live segments";
    EXPECT_EQ(h.onDiskAfterStop(first)->status, MeetingStatus::transcribing);

    gate->open();
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(first) && !vm.isBusy(second); }, 30s))
        << "left unprocessed: " << (vm.isBusy(first) ? "the first" : "the second");
    const std::pair<Uuid, std::string> heard[] = {{first, "Erste Runde"}, {second, "Zweite Runde"}};
    for (const auto& [id, words] : heard) {
        SCOPED_TRACE(words);
        const Meeting m = *h.onDiskAfterStop(id);
        EXPECT_EQ(m.status, MeetingStatus::completed);
        ASSERT_TRUE(m.transcript);
        ASSERT_FALSE(m.transcript->segments.empty()) << "its live lines were dropped";
        for (const TranscriptSegment& segment : m.transcript->segments) EXPECT_EQ(segment.text, words);
    }
}

TEST_F(MeetingProcessingTest, AFailedDiarizationKeepsTheTranscriptAndCompletes) {
    h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        std::vector<auralex::TranscriptionSegment> segments(1);
        segments[0].start = 0, segments[0].end = 2, segments[0].text = " Hallo";
        return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
    };
    h.build();
    platform::LogCapture log;
    MeetingListViewModel vm(*h.services);
    const Uuid id = recordAndStop(vm, [&] {
        h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
        ASSERT_TRUE(waitForEvents([&] { return !vm.liveTranscriber()->partialSegments().empty(); }));
    });
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 30s));
    const Meeting m = *h.onDiskAfterStop(id);
    EXPECT_EQ(m.status, MeetingStatus::completed);
    ASSERT_TRUE(m.transcript);
    EXPECT_EQ(m.transcript->segments.front().speakerLabel, "You"); // the live label stays
    EXPECT_TRUE(log.contains("— keep transcript without speakers"));
}

// No speaker models and no network: the meeting still completes, without speaker names, and the
// diarization status carries the German words of what to do.
TEST_F(MeetingProcessingTest, WithoutSpeakerModelsAndNetworkTheMeetingCompletesWithoutSpeakersAndSaysWhy) {
    h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        std::vector<auralex::TranscriptionSegment> segments(1);
        segments[0].start = 0, segments[0].end = 2, segments[0].text = " Hallo";
        return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
    };
    h.withOfflineSpeakerModels();
    h.build();
    platform::LogCapture log;
    MeetingListViewModel vm(*h.services);
    const Uuid id = recordAndStop(vm, [&] {
        h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
        ASSERT_TRUE(waitForEvents([&] { return !vm.liveTranscriber()->partialSegments().empty(); }));
    });
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 30s));
    const Meeting m = *h.onDiskAfterStop(id);
    EXPECT_EQ(m.status, MeetingStatus::completed);
    ASSERT_TRUE(m.transcript);
    EXPECT_EQ(m.transcript->segments.front().speakerLabel, "You") << "the live label stays";
    const std::string says = "Sprecher-Modell konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n"
                             "Erneut versuchen, sobald du online bist.";
    EXPECT_TRUE(log.contains("Diarization error: " + says)) << "the meeting's log names the cause in the same words";
    ASSERT_TRUE(waitForEvents([&] { return h.services->diarizerModelStatus().problem().has_value(); }));
    EXPECT_TRUE(h.services->diarizerModelStatus().problem()->starts_with(says)) << *h.services->diarizerModelStatus().problem();
    EXPECT_FALSE(std::filesystem::exists(h.temp.path() / "speaker-models"));
}

// An engine that hears one sentence in each recording, over its whole length.
class OneSentencePerFileEngine final : public SpeechEngine {
public:
    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                             const auralex::DecodingOptions&, std::stop_token) override {
        const bool mic = path.filename() == "mic.wav";
        return {testsupport::result({{0.0f, 6.0f, mic ? " Hallo zusammen." : " Guten Tag allerseits."}})};
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>&,
                                                                const auralex::DecodingOptions&,
                                                                std::stop_token) override {
        return {};
    }
};

TEST_F(MeetingProcessingTest, ARetryFindsTheSpeakersAsTheFirstProcessingDoes) {
    // The guest on the system track draws breath right in the middle of the sentence.
    h.options.diarization.modelLoader = testsupport::loadDiarizerModels;
    h.options.transcription.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
        return std::make_shared<OneSentencePerFileEngine>();
    };
    h.build();
    const std::filesystem::path folder = h.temp.path() / "Parlora" / "Audio" / "retry";
    std::filesystem::create_directories(folder);
    std::vector<float> own, guest;
    testsupport::addVoice(own, 150, 0, 6);
    testsupport::addVoice(guest, 900, 0, 2.5);
    testsupport::addVoice(guest, 900, 3.5, 6);
    platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
    platform::WavWriter::writeFile(folder / "system.wav", guest.data(), guest.size(), 16000, 1);

    Meeting failed = h.storeMeeting("Abgebrochen", h.now - std::chrono::hours(1));
    failed.duration = 6;
    failed.micAudioPath = (folder / "mic.wav").string();
    failed.systemAudioPath = (folder / "system.wav").string();
    failed.status = MeetingStatus::failed;
    failed.errorMessage = "Transkription: Modell fehlt";
    ASSERT_TRUE(h.services->storage().save(failed));
    platform::LogCapture log;
    MeetingListViewModel vm(*h.services);
    vm.retryProcessing(text(failed.id));
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(failed.id); }, 60s));

    const Meeting m = *h.onDisk(failed.id);
    EXPECT_EQ(m.status, MeetingStatus::completed);
    EXPECT_FALSE(m.errorMessage);
    ASSERT_TRUE(m.transcript);
    const TranscriptSegment* mine = testsupport::findSegment(m.transcript->segments, "Hallo zusammen.", AudioSource::microphone);
    const TranscriptSegment* theirs =
        testsupport::findSegment(m.transcript->segments, "Guten Tag allerseits.", AudioSource::system);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->speakerLabel, "You");
    EXPECT_EQ(theirs->speakerLabel, "Speaker A") << "the guest has no speaker after the retry";
    EXPECT_TRUE(log.contains("Diarization done: Speaker A, You")) << "the log does not say the speakers were looked for";
}

// An engine that transcribes the microphone file at once and works on the system file until stopped.
class StoppableEngine final : public SpeechEngine {
public:
    std::atomic<bool> working{false}, stopped{false};
    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                             const auralex::DecodingOptions&,
                                                             std::stop_token stop) override {
        if (path.filename() == "mic.wav") return {};
        working = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        stopped = true;
        return {};
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>&,
                                                                const auralex::DecodingOptions&,
                                                                std::stop_token) override {
        return {};
    }
};

TEST_F(MeetingProcessingTest, TranscriptionReportsProgressPerTrackAndStopsWhenTheViewModelGoes) {
    auto engine = std::make_shared<StoppableEngine>();
    h.options.transcription.engineFactory = [engine](const auralex::AuralexConfig&) { return engine; };
    // A model in place, so the load builds the engine instead of fetching a model.
    const auto weights = h.temp.path() / "bundle" / "openai_whisper-base" / "AudioEncoder.mlmodelc" / "weights";
    std::filesystem::create_directories(weights);
    testsupport::writeFile(weights / "weight.bin", "w");
    h.build();
    auto vm = std::make_unique<MeetingListViewModel>(*h.services);
    const Uuid id = recordAndStop(*vm, [&] { h.mic->feed(std::vector<float>(16000, 0.0f)); });
    ASSERT_TRUE(waitForEvents([&] { return engine->working.load() && vm->processingProgress() == 0.5; }));
    EXPECT_EQ(vm->processingStage(), "Whisper-Modell lädt + transkribiert…");
    EXPECT_EQ(h.onDiskAfterStop(id)->status, MeetingStatus::transcribing);
    // A retry while the meeting is still being processed would process it twice: nothing happens.
    QSignalSpy saved(vm.get(), &MeetingListViewModel::meetingSaved);
    vm->retryProcessing(text(id));
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(vm->findMeeting(id)->status, MeetingStatus::transcribing);

    vm.reset(); // the window closes while the transcription runs
    EXPECT_TRUE(waitForEvents([&] { return engine->stopped.load(); }, 5s));
    h.services.reset(); // waits for its workers: returns since the work was stopped
    EXPECT_EQ(MeetingStorage(h.temp.path()).loadAll().front().status, MeetingStatus::transcribing);
}

} // namespace
} // namespace shelltest
