/*
 * Drives the meeting list's view model through edits, highlights, deletion and voice naming, then
 * compares the meeting read back from storage with what the edit should have left. Both fixtures
 * build the harness first, store a meeting and only then create the view model, so that its first
 * reading of the list finds that meeting. Edits go in by id as text, and results are read from the
 * file, from signals or from the view model's own list. Voice naming runs over small generated WAV
 * files and a fake embedder, so similarities are chosen numbers instead of model output.
 */
#include <cmath>
#include <map>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/model/SpeakerDirectory.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/audio/WavWriter.h"
#include "platform/log/LogCapture.h"
#include "tests/app/shell/ShellTestSupport.h"

namespace shelltest {
namespace {

// Stores one meeting that has something for each edit to act on: labelled and unlabelled segments,
// two action items, a repeated decision and an open question. `stored` stays as the reference
// copy, and a test may save it again to get back to the start.
class MeetingEditsTest : public ::testing::Test {
protected:
    MeetingEditsTest() {
        h.build();
        // The fourth segment has no label at all, which is different from an empty one: the
        // relabel case with "" relies on it staying unnamed.
        stored = h.storeMeeting("Planung", h.now,
                                {segment("Hallo", 0, 1, AudioSource::microphone, "You"),
                                 segment("Guten Tag", 1, 2, AudioSource::system, "Speaker A"),
                                 segment("Noch was", 2, 3, AudioSource::system, "Speaker B"),
                                 segment("Ohne Namen", 3, 4, AudioSource::system)});
        // "Budget frei" is there twice on purpose: decisions are deleted by their text, so both
        // copies have to go and only "Termin steht" remains.
        stored.summary = Summary{"tl;dr", {"Punkt"}, {ActionItem{Uuid::random(), "Bericht", "Anna", false, {}},
                                                     ActionItem{Uuid::random(), "Folien", std::nullopt, false, {}}},
                                 {"Budget frei", "Budget frei", "Termin steht"}, h.now, "llama3.2:3b"};
        stored.agentQuestions.push_back(AgentQuestion{Uuid::random(), "Wer?", AgentQuestion::Source::auto_, h.now, false, 0});
        EXPECT_TRUE(h.services->storage().save(stored));
        vm = std::make_unique<MeetingListViewModel>(*h.services);
    }

    // Members are destroyed in reverse order, so the view model goes before the harness whose
    // services it was given. Keep `h` first and `vm` last.
    ShellHarness h;
    Meeting stored;
    std::unique_ptr<MeetingListViewModel> vm;
};

// Runs each edit against the same starting meeting and checks three places: the count of saved
// signals, the file and the list in memory. An edit that should do nothing must leave the file
// equal to `stored` and send no signal.
TEST_F(MeetingEditsTest, EachEditReachesTheFileOrLeavesItUntouched) {
    const QString id = text(stored.id);
    const QString item = text(stored.summary->actionItems[0].id);
    const QString question = text(stored.agentQuestions[0].id);
    struct Case {
        const char* name;
        std::function<void()> edit;
        // An empty function and one with an empty body mean different things: the first expects no
        // signal, the second expects exactly one write whose content equals the old one.
        std::function<void(const Meeting& before, Meeting& expected)> change; // empty: no write at all
    };
    // Titles are trimmed before they are compared, so "  Planung  " counts as the same title and
    // is not written. Deleting an unknown action item or relabelling "" changes nothing either,
    // yet still writes once. An expected count of 0 means automatic and is stored as no value.
    const Case cases[] = {
        {"rename trims", [&] { vm->renameMeeting(id, "  Neuer Titel \n"); },
         [](const Meeting&, Meeting& e) { e.title = "Neuer Titel"; }},
        {"rename to spaces", [&] { vm->renameMeeting(id, " \n "); }, {}},
        {"rename to the same title", [&] { vm->renameMeeting(id, "  Planung  "); }, {}},
        {"rename of an unknown meeting", [&] { vm->renameMeeting(text(Uuid::random()), "X"); }, {}},
        {"toggle action item", [&] { vm->toggleActionItem(id, item); },
         [](const Meeting&, Meeting& e) { e.summary->actionItems[0].isCompleted = true; }},
        {"toggle unknown action item", [&] { vm->toggleActionItem(id, text(Uuid::random())); }, {}},
        {"delete action item", [&] { vm->deleteActionItem(id, item); },
         [](const Meeting&, Meeting& e) { e.summary->actionItems.erase(e.summary->actionItems.begin()); }},
        {"delete unknown action item writes anyway", [&] { vm->deleteActionItem(id, text(Uuid::random())); },
         [](const Meeting&, Meeting&) {}},
        {"delete every equal decision", [&] { vm->deleteDecision(id, "Budget frei"); },
         [](const Meeting&, Meeting& e) { e.summary->decisions = {"Termin steht"}; }},
        {"toggle question answered", [&] { vm->toggleQuestionAnswered(id, question); },
         [](const Meeting&, Meeting& e) { e.agentQuestions[0].answered = true; }},
        {"toggle unknown question", [&] { vm->toggleQuestionAnswered(id, text(Uuid::random())); }, {}},
        {"expected speakers", [&] { vm->setExpectedSpeakerCount(id, 3); },
         [](const Meeting&, Meeting& e) { e.expectedSpeakerCount = 3; }},
        {"expected speakers automatic", [&] { vm->setExpectedSpeakerCount(id, 0); },
         [](const Meeting&, Meeting& e) { e.expectedSpeakerCount.reset(); }},
        {"relabel merges speakers", [&] { vm->relabelSpeaker(id, "Speaker B", "Speaker A"); },
         [](const Meeting&, Meeting& e) { e.transcript->segments[2].speakerLabel = "Speaker A"; }},
        {"relabel never matches unlabelled segments", [&] { vm->relabelSpeaker(id, "", "Anna"); },
         [](const Meeting&, Meeting&) {}},
        {"highlight without a recording", [&] { vm->addHighlight("Notiz", "important"); }, {}},
        {"quick highlight without a recording", [&] { vm->addQuickHighlight("problem"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the file back to the starting state, and the reload does the same for the list;
        // without both, a case would see the edits of the one before it.
        EXPECT_TRUE(h.services->storage().save(stored));
        vm->reload();
        // Created after the save and the reload, so that it counts only what the edit itself
        // causes.
        QSignalSpy saved(vm.get(), &MeetingListViewModel::meetingSaved);
        c.edit();
        h.writtenOut();
        const Meeting onDisk = *h.onDisk(stored.id);
        if (!c.change) {
            EXPECT_EQ(saved.count(), 0);
            EXPECT_EQ(onDisk, stored);
            continue;
        }
        Meeting expected = stored;
        c.change(stored, expected);
        EXPECT_EQ(saved.count(), 1);
        EXPECT_EQ(onDisk, expected);
        EXPECT_EQ(*vm->findMeeting(stored.id), expected);
    }
}

// One highlight is open at a time, and a plain call toggles: it closes an open one, ignoring its
// own note and kind, or else opens a new one. Five calls therefore leave three highlights:
// bookmark opened, closed, question opened, important added by the quick call, and a last call
// that closes one.
TEST_F(MeetingEditsTest, HighlightsDuringARecordingOpenCloseAndQuickOnesAreClosedByTheNext) {
    // With the reminder switched off, a recording can start without waiting for the disclosure to
    // be acknowledged.
    h.defaults().set("disableDisclosureReminder", true);
    vm->startRecording("Live");
    ASSERT_TRUE(vm->isRecording());
    const Uuid id = *vm->currentMeetingID();
    vm->addHighlight(QString(), "bookmark");
    vm->addHighlight("ignoriert", "problem");
    vm->addHighlight("Dritte", "question");
    vm->addQuickHighlight("important");
    vm->addHighlight(QString(), "bookmark");
    const Meeting m = *h.onDisk(id);
    ASSERT_EQ(m.highlights.size(), 3u);
    EXPECT_TRUE(m.highlights[0].endTimestamp); // opened and closed by the first two calls
    EXPECT_FALSE(m.highlights[0].note);
    EXPECT_EQ(m.highlights[0].kind, HighlightMarker::Kind::bookmark);
    EXPECT_EQ(m.highlights[1].note, "Dritte");
    // The last call passes over the quick highlight, although it is newer and has no end, and
    // closes the "Dritte" one. A quick highlight therefore never counts as the open one here.
    EXPECT_TRUE(m.highlights[1].endTimestamp); // closed by the last call, before the quick one
    EXPECT_EQ(m.highlights[2].kind, HighlightMarker::Kind::important);
    EXPECT_FALSE(m.highlights[2].endTimestamp);
    vm->addHighlight(QString(), "unbekannt"); // no such kind: nothing
    EXPECT_EQ(h.onDisk(id)->highlights, m.highlights);
}

TEST_F(MeetingEditsTest, DeleteRemovesFilesAndListEntryAndClearsOnlyItsOwnSelection) {
    // Stored after the fixture's view model had read its list, hence the reload that follows.
    const Meeting other = h.storeMeeting("Anderes", h.now - std::chrono::hours(1));
    vm->reload();
    // Working the folder out creates it, so it is worked out once, before the deletion.
    const std::filesystem::path audio = h.services->storage().audioDirectory(stored.id);
    ASSERT_TRUE(std::filesystem::exists(audio));
    // The selection is on the meeting that stays, so the first delete must not touch it; the
    // second delete removes the selected meeting and must clear it.
    vm->setSelectedMeetingID(other.id);
    vm->deleteMeeting(text(stored.id));
    EXPECT_EQ(vm->selectedMeetingID(), other.id);
    EXPECT_FALSE(h.onDisk(stored.id));
    EXPECT_FALSE(std::filesystem::exists(audio));
    ASSERT_EQ(vm->meetings().size(), 1u);
    vm->deleteMeeting(text(other.id));
    EXPECT_FALSE(vm->selectedMeetingID());
    EXPECT_TRUE(vm->meetings().empty());
    EXPECT_EQ(vm->meetingModel()->rowCount(), 0);
}

// Vectors of different or zero length give -1, the lowest similarity, so they can't pass a
// threshold; a zero vector of the right length gives 0 rather than a division by zero. Scale
// doesn't matter: {1, 0} and {2, 0} give 2 / (1 * 2) = 1.
TEST(CosineSimilarity, EdgeCases) {
    const std::vector<float> a{1, 0}, b{0, 1}, c{2, 0}, zero{0, 0}, three{1, 0, 0}, none{};
    EXPECT_FLOAT_EQ(MeetingListViewModel::cosineSimilarity(a, c), 1.0f);
    EXPECT_FLOAT_EQ(MeetingListViewModel::cosineSimilarity(a, b), 0.0f);
    EXPECT_FLOAT_EQ(MeetingListViewModel::cosineSimilarity(a, zero), 0.0f);
    EXPECT_FLOAT_EQ(MeetingListViewModel::cosineSimilarity(a, three), -1.0f);
    EXPECT_FLOAT_EQ(MeetingListViewModel::cosineSimilarity(none, none), -1.0f);
}

// Segments whose audio is a constant level; the fake embedder maps each level to a direction whose
// cosine with the chosen segment's is set by the test.
class VoiceAssignmentTest : public ::testing::Test {
protected:
    VoiceAssignmentTest() {
        // Level (tenths) -> embedding. 0.1: the chosen voice; 0.2: cosine 0.44; 0.3: cosine 0.46.
        const auto at = [](double cosine) { return std::vector<float>{float(cosine), float(std::sqrt(1 - cosine * cosine))}; };
        // Each vector has length 1, so its cosine with level 1's {1, 0} is simply its first
        // component: level 2 gives 0.44, level 3 gives 0.46.
        embeddings = {{1, at(1.0)}, {2, at(0.44)}, {3, at(0.46)}, {4, at(0.99)}};
        // Has to be set before `h.build()`, which creates the services from the options.
        h.options.embedder = [this](std::span<const float> samples) -> std::optional<std::vector<float>> {
            double sum = 0;
            for (float s : samples) sum += s;
            // Recovers the level from the mean of the samples: a second at 0.3 gives 10 * 0.3,
            // rounded to 3. The rounding absorbs small errors from storing the audio. A slice that
            // straddled two segments would give a mixed level and so the wrong voice.
            const int level = int(std::lround(10 * sum / double(samples.size())));
            ++embedded;
            const auto found = embeddings.find(level);
            // A level missing from the map stands for audio that yields no embedding; tests erase
            // an entry to get this.
            if (found == embeddings.end()) return std::nullopt;
            return found->second;
        };
        h.build();
        // Microphone: 0-1 s level 0.1 (chosen), 1-2 s 0.2, 2-3 s 0.3; the system track: 0-1 s 0.3.
        std::vector<float> mic;
        // 16000 samples at 16 kHz are one second, so the three levels line up with the segments at
        // 0-1, 1-2 and 2-3 s.
        for (float level : {0.1f, 0.2f, 0.3f}) mic.insert(mic.end(), 16000, level);
        micFile = h.temp.path() / "mic.wav";
        systemFile = h.temp.path() / "system.wav";
        platform::WavWriter::writeFile(micFile, mic.data(), mic.size(), 16000, 1);
        const std::vector<float> system(16000, 0.3f);
        platform::WavWriter::writeFile(systemFile, system.data(), system.size(), 16000, 1);

        meeting = h.storeMeeting("Runde", h.now,
                                 {segment("eins", 0, 1, AudioSource::microphone, "You"),
                                  segment("zwei", 1, 2, AudioSource::microphone, "You"),
                                  segment("drei", 2, 3, AudioSource::microphone, "You"),
                                  segment("vier", 0, 1, AudioSource::system, "Speaker A")});
        // The audio paths are added after the meeting was first stored, so it is saved a second
        // time before the view model loads it.
        meeting.micAudioPath = micFile.string();
        meeting.systemAudioPath = systemFile.string();
        EXPECT_TRUE(h.services->storage().save(meeting));
        vm = std::make_unique<MeetingListViewModel>(*h.services);
    }

    // Reads the labels from the stored file in segment order, not from the view model's list, so a
    // change that was never written shows up as a failure.
    std::vector<std::optional<std::string>> labels() {
        std::vector<std::optional<std::string>> out;
        const Meeting onDisk = *h.onDisk(meeting.id);
        for (const auto& s : onDisk.transcript->segments) out.push_back(s.speakerLabel);
        return out;
    }

    // Names a segment and waits for the operation to finish. The spy exists before the call, so a
    // signal sent during it isn't missed. A failed ASSERT here leaves only this helper; the test
    // goes on.
    void assign(std::size_t segmentIndex, const std::string& name) {
        QSignalSpy finished(vm.get(), &MeetingListViewModel::operationFinished);
        vm->assignSegmentToSpeaker(text(meeting.id), text(meeting.transcript->segments[segmentIndex].id),
                                   QString::fromStdString(name));
        ASSERT_TRUE(waitForEvents([&] { return finished.count() > 0; }));
    }

    ShellHarness h;
    std::map<int, std::vector<float>> embeddings;
    // Atomic because the embedder may run on a worker while the test reads the count.
    std::atomic<int> embedded{0};
    std::filesystem::path micFile, systemFile;
    Meeting meeting;
    std::unique_ptr<MeetingListViewModel> vm;
};

// The name is trimmed before it becomes a label or a voice print, and the user's choice is
// remembered as exactly one print.
TEST_F(VoiceAssignmentTest, NamesTheSegmentAndSimilarOnesOfItsTrackFromCosine045) {
    assign(0, "  Anna ");
    // 0.46 reaches the threshold, 0.44 does not; the other track is never looked at.
    EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{"Anna", "You", "Anna", "Speaker A"}));
    const auto prints = h.services->speakerDirectory().prints();
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].name, "Anna");
    EXPECT_EQ(prints[0].origin, VoicePrint::Origin::userAssigned);
}

TEST_F(VoiceAssignmentTest, TheChosenSegmentIsNamedEvenWhenItsVoiceMatchesNothing) {
    // Set before the assignment starts, as the map has no lock. The chosen voice now has cosine -1
    // with the first segment and -0.46 with the third, so neither is renamed along with it.
    embeddings[2] = {-1.0f, 0.0f}; // opposite to every other voice
    assign(1, "Ben");
    EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{"You", "Ben", "You", "Speaker A"}));
}

// Without a voice to compare, naming falls back to the label: all segments that share the chosen
// one's label get the name, whatever they sound like, and no voice print is stored.
TEST_F(VoiceAssignmentTest, WithoutAudioOrEmbeddingTheLabelIsRenamedEverywhere) {
    embeddings.erase(1); // no embedding for the chosen segment
    assign(0, "Carla");
    EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{"Carla", "Carla", "Carla", "Speaker A"}));
    EXPECT_TRUE(h.services->speakerDirectory().prints().empty());

    std::filesystem::remove(systemFile); // the system track is gone: a plain rename, no embedding asked
    // The first assignment may have counted already; from here on, any call to the embedder shows.
    embedded = 0;
    vm->assignSegmentToSpeaker(text(meeting.id), text(meeting.transcript->segments[3].id), "Dora");
    // Whether the file is there is learnt on a worker.
    ASSERT_TRUE(waitForEvents([&] { return labels()[3] == "Dora"; }, 30s));
    EXPECT_EQ(embedded.load(), 0);

    vm->assignSegmentToSpeaker(text(meeting.id), text(meeting.transcript->segments[3].id), "   ");
    EXPECT_EQ(labels()[3], "Dora"); // a name of spaces: nothing
}

// The stage is set as soon as the call returns and is emptied at the end, even when the run fails.
TEST_F(VoiceAssignmentTest, ReanalysisPublishesItsStageAndAFailureKeepsTheTranscript) {
    platform::LogCapture log;
    std::vector<std::string> stages;
    QObject::connect(vm.get(), &MeetingListViewModel::processingStageChanged,
                     [&] { stages.push_back(vm->processingStage()); });
    vm->reanalyseSpeakers(text(meeting.id));
    EXPECT_TRUE(vm->isProcessing());
    EXPECT_EQ(vm->processingMeetingID(), meeting.id);
    vm->reanalyseSpeakers(text(meeting.id)); // refused while the first runs
    ASSERT_TRUE(waitForEvents([&] { return !vm->isBusy(meeting.id); }));
    // Exactly one pair of stages: had the second request been accepted, it would have added its
    // own.
    EXPECT_EQ(stages, (std::vector<std::string>{"Erkenne Sprecher neu…", ""}));
    EXPECT_TRUE(log.contains("[Parlora] Re-analysis failed: "));
    // Compares the whole meeting, so labels, status and error text must all have survived the
    // failed run.
    EXPECT_EQ(*h.onDisk(meeting.id), meeting);
    EXPECT_FALSE(vm->isProcessing());
}

} // namespace
} // namespace shelltest
