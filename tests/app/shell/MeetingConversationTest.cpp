/*
 * Checks how a meeting's transcript is turned into a summary and into chat answers, from the text
 * of the prompt to what is stored in the meeting's file. The first test calls the static prompt
 * builders directly; the others drive a MeetingListViewModel over a ShellHarness, starting a
 * request, running the event loop until the model has finished, and reading the meeting back with
 * onDisk(). The summary tests go through serve(), which puts the real router in front of a fake
 * Ollama server, while the chat tests use the harness's own scripted model. Options have to be set
 * before h.build(), and the view model is made after it from the built services.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "platform/audio/WavWriter.h"
#include "platform/log/LogCapture.h"
#include "tests/support/DamagedWav.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace shelltest {
namespace {

// The summary the fake server gives, as one JSON object. Its fields are German texts that the
// first summary test looks for one by one in the stored meeting, so a change here has to be made
// there too.
const std::string summaryAnswer =
    R"({"tldr":"Budget steht","keyPoints":["Budget"],"actionItems":[{"description":"Bericht schreiben","assignee":"Anna"}],"decisions":["Budget freigegeben"]})";

TEST(ChatPrompt, TranscriptLinesHistoryAndLanguage) {
    // Minutes run on past an hour and fractions are cut, not rounded: 3725.9 s is 62 * 60 + 5.9
    // and gives [62:05], and 5.2 s gives [00:05]. The later segment comes first on purpose, as the
    // lines keep the order of the segments and are not sorted by time. A segment made without a
    // speaker appears as "Speaker".
    const auto lines = MeetingListViewModel::transcriptLines(
        {segment("Hallo", 3725.9, 3727), segment("Ja", 5.2, 6, AudioSource::system, "Anna")});
    EXPECT_EQ(lines, (std::vector<std::string>{"[62:05] Speaker: Hallo", "[00:05] Anna: Ja"}));

    struct Language {
        std::string code;
        bool german;
    };
    // Upper case and a region suffix still count as German; an empty code, like "en", does not get
    // the German prompt.
    for (const Language& l : {Language{"de", true}, {"DE", true}, {"de-DE", true}, {"en", false}, {"", false}})
        EXPECT_EQ(MeetingListViewModel::chatSystemPrompt(l.code).starts_with("Du bist ein Meeting-Assistent."), l.german)
            << l.code;

    Meeting m = Meeting::startingNow("Planung");
    m.transcript = Transcript{{segment("Wir starten.", 0, 2, AudioSource::microphone, "You")}, "de"};
    m.chatMessages.push_back(ChatMessage{Uuid::random(), ChatMessage::Role::user, "Worum ging es?", {}});
    // The question is already the last stored chat message when the prompt is built, so it stands
    // twice: as the end of the history and as the current question.
    EXPECT_EQ(MeetingListViewModel::chatPrompt(m, "Worum ging es?"),
              "TRANSKRIPT DES MEETINGS \"Planung\":\n[00:00] You: Wir starten.\n\n"
              "BISHERIGE CHAT-HISTORIE:\nFrage: Worum ging es?\n\nAKTUELLE FRAGE: Worum ging es?\n\n"
              "Antworte ausschliesslich basierend auf dem Transkript oben.");

    // Ten earlier messages and the new question: the history holds the last five and the question.
    m.chatMessages.clear();
    // Even numbers are questions and odd ones answers, so the role words in the expected history
    // alternate from "Antwort: m5" to "Antwort: m9".
    for (int i = 0; i < 10; ++i)
        m.chatMessages.push_back(ChatMessage{Uuid::random(), i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                             "m" + std::to_string(i), {}});
    m.chatMessages.push_back(ChatMessage{Uuid::random(), ChatMessage::Role::user, "neu", {}});
    const std::string prompt = MeetingListViewModel::chatPrompt(m, "neu");
    EXPECT_NE(prompt.find("BISHERIGE CHAT-HISTORIE:\nAntwort: m5\nFrage: m6\nAntwort: m7\nFrage: m8\nAntwort: m9\nFrage: neu\n"),
              std::string::npos);
    // Eleven messages are stored and the last six stay, m5 to m9 and "neu"; m4 is the newest one
    // that has to drop out.
    EXPECT_EQ(prompt.find("m4"), std::string::npos);
}

// Two ways to a model: serve() for the real router over HTTP, or h.model with a plain h.build()
// for scripted pieces and failures without a server.
class MeetingConversationTest : public ::testing::Test {
protected:
    // The real router against a fake Ollama server on the loopback address; `localAddress`, when set,
    // is the local server's address as a person set it instead.
    bool serve(testsupport::FakeOllamaScript script, const std::string& localAddress = {}) {
        server.setScript(std::move(script));
        // A negative result means that no port could be bound. The server has to run before the
        // options are filled, since baseUrl() is read from it below.
        if (server.start() < 0) return false;
        // Without a model given in the options, the services use their own router instead of the
        // harness's scripted model.
        h.options.languageModel = nullptr;
        h.options.ollama.defaultHost = server.baseUrl();
        if (!localAddress.empty()) h.options.ollama.useServerAddress(localAddress);
        // A path that does not exist, so that an Ollama installed on the machine running the test
        // is not picked up.
        h.options.ollama.binaryCandidates = {"/nonexistent/ollama"};
        h.build();
        return true;
    }

    // A script whose server has the models in `installed`; an empty list is how the tests bring
    // about the missing model error. The summary is streamed in two tokens, cut after 30 bytes,
    // and a prompt containing "Identifiziere 3-5" gets the tags instead.
    testsupport::FakeOllamaScript answering(std::vector<std::string> installed) {
        testsupport::FakeOllamaScript s;
        s.models = std::move(installed);
        s.tokens = {summaryAnswer.substr(0, 30), summaryAnswer.substr(30)};
        s.answers = {{"Identifiziere 3-5", {R"({"tags": ["Budget", "Q3"]})"}}};
        return s;
    }

    ShellHarness h;
    testsupport::FakeOllamaServer server;
};

TEST_F(MeetingConversationTest, SummaryFillsSummaryActionItemsDecisionsAndTagsInTheFile) {
    if (!serve(answering({"llama3.2:3b"}))) FAIL() << "cannot bind a loopback port for the fake server";
    Meeting stored = h.storeMeeting("Planung", h.now, {segment("Wir geben das Budget frei.", 0, 3)});
    // An old tag, to show that the generated tags replace the stored ones and are not added to
    // them.
    stored.tags = {"alt"};
    ASSERT_TRUE(h.services->storage().save(stored));
    MeetingListViewModel vm(*h.services);
    std::vector<std::string> stages, previews;
    QObject::connect(&vm, &MeetingListViewModel::processingStageChanged, [&] { stages.push_back(vm.processingStage()); });
    QObject::connect(&vm, &MeetingListViewModel::summaryStreamPreviewChanged,
                     [&] { previews.push_back(vm.summaryStreamPreview()); });

    vm.summarizeMeeting(text(stored.id));
    // Looked at right after the call, with no wait for the answer: the running state is already
    // stored and the view model already names the meeting.
    EXPECT_EQ(h.onDisk(stored.id)->status, MeetingStatus::summarizing);
    EXPECT_TRUE(vm.isProcessing());
    EXPECT_EQ(vm.processingMeetingID(), stored.id);
    vm.summarizeMeeting(text(stored.id)); // a second request while the first runs: nothing
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));

    const Meeting m = *h.onDisk(stored.id);
    EXPECT_EQ(m.status, MeetingStatus::completed);
    EXPECT_FALSE(m.errorMessage);
    ASSERT_TRUE(m.summary);
    EXPECT_EQ(m.summary->tldr, "Budget steht");
    ASSERT_EQ(m.summary->actionItems.size(), 1u);
    EXPECT_EQ(m.summary->actionItems[0].description, "Bericht schreiben");
    EXPECT_EQ(m.summary->decisions, std::vector<std::string>{"Budget freigegeben"});
    EXPECT_EQ(m.tags, (std::vector<std::string>{"Budget", "Q3"}));
    // One stage for loading, one for each token with the running count, and an empty one at the
    // end that clears the display.
    EXPECT_EQ(stages, (std::vector<std::string>{"LLM lädt + generiert…", "Schreibt … (1 Tokens)",
                                                "Schreibt … (2 Tokens)", ""}));
    // Each preview holds all the text so far, not just the new token: 30 bytes, then the whole
    // answer, then empty once the summary is done.
    EXPECT_EQ(previews, (std::vector<std::string>{summaryAnswer.substr(0, 30), summaryAnswer, ""}));
    // The exact count also proves that the second press was dropped, since another run would have
    // sent at least one more request.
    EXPECT_EQ(server.requestsTo("/api/generate").size(), 2u); // one summary, one tag request
}

TEST_F(MeetingConversationTest, NoLocalModelFailsTheSummaryWithItsMessageAndRetrySummarisesAgain) {
    if (!serve(answering({}))) FAIL() << "cannot bind a loopback port for the fake server";
    const Meeting stored = h.storeMeeting("Planung", h.now, {segment("Text", 0, 1)});
    platform::LogCapture log;
    MeetingListViewModel vm(*h.services);
    vm.summarizeMeeting(stored.id);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));
    const Meeting failed = *h.onDisk(stored.id);
    EXPECT_EQ(failed.status, MeetingStatus::failed);
    EXPECT_EQ(failed.errorMessage, "Zusammenfassung: Kein Ollama-Modell installiert. Lade z.B. 'llama3.2:3b' in den "
                                   "Einstellungen.");
    EXPECT_TRUE(log.contains("[Parlora] Summary failed: "));
    EXPECT_FALSE(vm.isProcessing());

    // With a model installed, the retry runs the summary again, without transcribing.
    server.setScript(answering({"llama3.2:3b"}));
    // The running server takes the new script, so neither the services nor the view model are
    // rebuilt. The old error has to be gone as soon as the retry starts, before its result is in.
    vm.retryProcessing(text(stored.id));
    EXPECT_FALSE(h.onDisk(stored.id)->errorMessage);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));
    EXPECT_EQ(h.onDisk(stored.id)->status, MeetingStatus::completed);
    EXPECT_TRUE(h.onDisk(stored.id)->summary);
}

// A meeting that completed without its damaged system track says so; a summary that fails later
// stands beside that note instead of taking its place, and its retry still summarises.
TEST_F(MeetingConversationTest, AFailedSummaryLeavesTheTracksNoteAndItsRetryStillSummarises) {
    if (!serve(answering({}))) FAIL() << "cannot bind a loopback port for the fake server";
    Meeting stored = h.storeMeeting("Planung", h.now, {segment("Text", 0, 1)});
    const auto folder = h.services->storage().audioDirectory(stored.id);
    // 16000 samples at 16000 Hz, one channel: one second of sound for each track.
    const std::vector<float> audio(16000, 0.1f);
    platform::WavWriter::writeFile(folder / "mic.wav", audio.data(), audio.size(), 16000, 1);
    platform::WavWriter::writeFile(folder / "system.wav", audio.data(), audio.size(), 16000, 1);
    // Only the system track is damaged, and its path stays set in the meeting, which matches the
    // stored note.
    testsupport::damageWav(folder / "system.wav", testsupport::WavDamage::cutInsideHeader);
    const std::string note = "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). "
                             "Verarbeitet wurde die Mikrofon-Spur.";
    stored.micAudioPath = (folder / "mic.wav").string();
    stored.systemAudioPath = (folder / "system.wav").string();
    stored.errorMessage = note;
    ASSERT_TRUE(h.services->storage().save(stored));
    MeetingListViewModel vm(*h.services);

    vm.summarizeMeeting(stored.id);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));
    EXPECT_EQ(h.onDisk(stored.id)->status, MeetingStatus::failed);
    // The summary's error goes on a line of its own below the note, which keeps its place at the
    // front.
    EXPECT_EQ(h.onDisk(stored.id)->errorMessage,
              note + "\nZusammenfassung: Kein Ollama-Modell installiert. Lade z.B. 'llama3.2:3b' in den Einstellungen.");

    server.setScript(answering({"llama3.2:3b"}));
    vm.retryProcessing(text(stored.id));
    // The retry takes away only the summary's line. Clearing the whole message here would lose the
    // note for good, as the summary does not look at the tracks again.
    EXPECT_EQ(h.onDisk(stored.id)->errorMessage, note);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));
    EXPECT_EQ(h.onDisk(stored.id)->status, MeetingStatus::completed);
    EXPECT_TRUE(h.onDisk(stored.id)->summary);
    EXPECT_EQ(h.onDisk(stored.id)->errorMessage, note);
}

// A meeting whose microphone track lacks its end (the quit could not get it onto the disk) keeps
// saying so once it is summarised.
TEST_F(MeetingConversationTest, ASummaryKeepsTheNoteOfATrackEndThatIsMissing) {
    if (!serve(answering({"llama3.2:3b"}))) FAIL() << "cannot bind a loopback port for the fake server";
    Meeting stored = h.storeMeeting("Planung", h.now, {segment("Text", 0, 1)});
    const auto folder = h.services->storage().audioDirectory(stored.id);
    const std::vector<float> audio(16000, 0.1f);
    platform::WavWriter::writeFile(folder / "mic.wav", audio.data(), audio.size(), 16000, 1);
    stored.micAudioPath = (folder / "mic.wav").string();
    // The same 2.4 seconds appear in the note as "2,4", with the German decimal comma.
    stored.micMissingSeconds = 2.4;
    const std::string note = "Aufnahme: Am Ende der Mikrofon-Spur fehlen 2,4 Sekunden. Sie waren noch nicht auf dem "
                             "Datenträger, als Parlora beendet wurde.";
    stored.errorMessage = note;
    ASSERT_TRUE(h.services->storage().save(stored));
    MeetingListViewModel vm(*h.services);

    vm.summarizeMeeting(stored.id);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));
    EXPECT_EQ(h.onDisk(stored.id)->status, MeetingStatus::completed);
    EXPECT_TRUE(h.onDisk(stored.id)->summary);
    EXPECT_EQ(h.onDisk(stored.id)->errorMessage, note);
}

// The local server's address cannot be used: the failed summary names the address and what is wrong
// with it, not a missing model; the meeting is failed and keeps its transcript for a retry.
TEST_F(MeetingConversationTest, AnUnusableLocalAddressIsTheCauseOfTheFailedSummary) {
    const std::string address = "htp:/127.0.0.1::11476x";
    // The server runs and has a model, so a silent fall back to the default host would give a
    // finished summary and show up in the checks below.
    if (!serve(answering({"llama3.2:3b"}), address)) FAIL() << "cannot bind a loopback port for the fake server";
    // The fault is known once the services are built, before anything is asked of the address.
    ASSERT_TRUE(h.services->ollama().options().addressFault);
    const Meeting stored = h.storeMeeting("Planung", h.now, {segment("Text", 0, 1)});
    MeetingListViewModel vm(*h.services);
    vm.summarizeMeeting(stored.id);
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(stored.id); }));
    const Meeting failed = *h.onDisk(stored.id);
    EXPECT_EQ(failed.status, MeetingStatus::failed);
    EXPECT_EQ(failed.errorMessage, "Zusammenfassung: Die Ollama-Adresse „htp:/127.0.0.1::11476x“ (PARLORA_OLLAMA_ADDRESS) "
                                   "ist nicht nutzbar: das Schema „htp:/“ wird nicht unterstützt, nur http://.");
    EXPECT_TRUE(failed.transcript);
    EXPECT_TRUE(server.requests().empty()) << "no server was asked in place of the one meant";
}

TEST_F(MeetingConversationTest, ChatStoresQuestionAndStreamedAnswerInOrderForTheAskedMeeting) {
    // serve() is not called here: the harness's model streams these three pieces as the answer.
    h.model.pieces = {"Das ", "Budget ", "steht."};
    h.build();
    const Meeting a = h.storeMeeting("A", h.now, {segment("Budget", 0, 1)}, "en");
    const Meeting b = h.storeMeeting("B", h.now, {segment("Andere", 0, 1)});
    MeetingListViewModel vm(*h.services);
    std::vector<std::pair<std::string, std::string>> streamed; // meeting, text
    // Notes which meeting the view model names at each change, so that text shown under the wrong
    // meeting would be seen.
    QObject::connect(&vm, &MeetingListViewModel::chatStreamingResponseChanged, [&] {
        streamed.emplace_back(vm.chatMeetingID() ? vm.chatMeetingID()->uuidString() : "", vm.chatStreamingResponse());
    });
    bool thinkingSeenAtQuestion = false;
    QObject::connect(&vm, &MeetingListViewModel::chatIsThinkingChanged, [&] {
        // When thinking begins, the file must already hold the question and nothing else; this
        // fixes the order of storing first and signalling second.
        if (vm.chatIsThinking()) thinkingSeenAtQuestion = h.onDisk(a.id)->chatMessages.size() == 1;
    });

    // A question of nothing but white space is dropped without a trace; the next one is stored
    // with its surrounding white space removed.
    vm.askMeeting(text(a.id), "  \n ");
    EXPECT_TRUE(h.onDisk(a.id)->chatMessages.empty());
    vm.askMeeting(text(a.id), "  Was ist mit dem Budget?\n");
    EXPECT_TRUE(vm.chatIsThinking());
    EXPECT_EQ(vm.chatMeetingID(), a.id);
    EXPECT_TRUE(thinkingSeenAtQuestion);
    ASSERT_TRUE(waitForEvents([&] { return !vm.chatIsThinking(); }));

    const Meeting m = *h.onDisk(a.id);
    ASSERT_EQ(m.chatMessages.size(), 2u);
    EXPECT_EQ(m.chatMessages[0].role, ChatMessage::Role::user);
    EXPECT_EQ(m.chatMessages[0].text, "Was ist mit dem Budget?");
    EXPECT_EQ(m.chatMessages[1].role, ChatMessage::Role::assistant);
    EXPECT_EQ(m.chatMessages[1].text, "Das Budget steht.");
    const std::string idA = a.id.uuidString();
    // The text grows piece by piece and is then emptied, while the meeting's ID is still set at
    // that last signal.
    EXPECT_EQ(streamed, (std::vector<std::pair<std::string, std::string>>{
                            {idA, "Das "}, {idA, "Das Budget "}, {idA, "Das Budget steht."}, {idA, ""}}));
    EXPECT_EQ(vm.chatStreamingResponse(), "");
    // One request in all, so the blank question never reached the model.
    ASSERT_EQ(h.model.requests.size(), 1u);
    EXPECT_EQ(h.model.requests[0].temperature, 0.4f);
    EXPECT_FALSE(h.model.requests[0].json);
    EXPECT_TRUE(h.model.requests[0].system->starts_with("You are a meeting assistant."));
    EXPECT_TRUE(h.onDisk(b.id)->chatMessages.empty());
}

TEST_F(MeetingConversationTest, AFailedChatAnswerIsStoredAsTheErrorAndADeletedMeetingGetsNone) {
    h.model.failWith = "Server weg";
    h.build();
    const Meeting a = h.storeMeeting("A", h.now, {segment("Text", 0, 1)});
    const Meeting gone = h.storeMeeting("B", h.now, {segment("Text", 0, 1)});
    const Meeting empty = h.storeMeeting("C", h.now);
    MeetingListViewModel vm(*h.services);
    vm.askMeeting(text(a.id), "Frage?");
    ASSERT_TRUE(waitForEvents([&] { return !vm.chatIsThinking(); }));
    ASSERT_EQ(h.onDisk(a.id)->chatMessages.size(), 2u);
    // The failure takes the place of the answer in the chat, and the meeting itself stays
    // completed, unlike after a failed summary.
    EXPECT_EQ(h.onDisk(a.id)->chatMessages[1].text, "⚠️ Fehler: Server weg");
    EXPECT_EQ(h.onDisk(a.id)->status, MeetingStatus::completed);

    // The model works again, so the next answer is missing because its meeting was deleted and not
    // because the request failed.
    h.model.failWith.reset();
    vm.askMeeting(text(gone.id), "Frage?");
    // Deleted while the answer is still on its way: storing that answer must not bring the
    // meeting's file back.
    vm.deleteMeeting(text(gone.id));
    ASSERT_TRUE(waitForEvents([&] { return !vm.chatIsThinking(); }));
    EXPECT_FALSE(h.onDisk(gone.id));

    vm.askMeeting(text(empty.id), "Frage?"); // no transcript: nothing
    EXPECT_FALSE(vm.chatIsThinking());
    EXPECT_TRUE(h.onDisk(empty.id)->chatMessages.empty());
}

} // namespace
} // namespace shelltest
