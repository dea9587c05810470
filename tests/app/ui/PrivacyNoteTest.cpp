/*
 * Checks that the privacy texts promise local processing for the local Ollama backend alone and
 * name the destination for the others. The first test calls PrivacyNote::textsFor directly with a
 * backend and two addresses, so it needs neither stored settings nor an event loop. The second
 * puts a PrivacyNote over settings in a temporary folder, writes to them and waits until the note
 * has followed. Its steps build on one another, because the number of changes counted midway is
 * the base for the last check.
 */
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/main/PrivacyNote.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"

namespace parlora::ui {
namespace {

TEST(PrivacyNoteTest, OnlyTheLocalServerClaimsThatNothingLeavesTheMachine)
{
    struct Case {
        LLMBackend backend;
        const char* remoteURL;
        const char* azureEndpoint;
        const char* destination; // empty: local
        const char* symbol;
    };
    const Case cases[] = {
        {LLMBackend::localOllama, "http://10.0.0.5:11434", "https://firma.openai.azure.com", "", "lock.shield.fill"},
        {LLMBackend::remoteOllama, "http://10.0.0.5:11434", "", "Ollama auf 10.0.0.5:11434", "antenna.radiowaves.left.and.right"},
        {LLMBackend::remoteOllama, "https://llm.firma.de/", "", "Ollama auf llm.firma.de", "antenna.radiowaves.left.and.right"},
        {LLMBackend::remoteOllama, "", "", "einen Ollama-Server", "antenna.radiowaves.left.and.right"},
        {LLMBackend::azureOpenAI, "", "https://firma.openai.azure.com/", "Azure OpenAI (firma.openai.azure.com)", "cloud.fill"},
        {LLMBackend::azureOpenAI, "", "", "Azure OpenAI", "cloud.fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        const auto t = PrivacyNote::textsFor(c.backend, QString::fromUtf8(c.remoteURL), QString::fromUtf8(c.azureEndpoint));
        const bool local = c.backend == LLMBackend::localOllama;
        EXPECT_EQ(t.isLocal, local);
        EXPECT_EQ(t.destination, QString::fromUtf8(c.destination));
        EXPECT_EQ(t.symbol, QString::fromUtf8(c.symbol));
        const QStringList all{t.processingLine, t.footerLine, t.recordingLine, t.homeSubtitle,
                              t.privacyTitle,   t.privacyDetail, t.streamingMark};
        for (const QString& text : all) {
            EXPECT_FALSE(text.isEmpty());
            // No local claim where the text leaves the machine.
            if (!local) {
                // Whole phrases are barred, not the word "lokal": the remote processingLine
                // rightly says "Audio bleibt lokal".
                EXPECT_FALSE(text.contains(QStringLiteral("100% lokal"))) << text.toStdString();
                EXPECT_FALSE(text.contains(QStringLiteral("keine Cloud"))) << text.toStdString();
                EXPECT_FALSE(text.contains(QStringLiteral("verlassen dein Gerät"))) << text.toStdString();
                EXPECT_FALSE(text.contains(QStringLiteral("lokal streaming"))) << text.toStdString();
            }
        }
        if (local) {
            EXPECT_EQ(t.processingLine, "100% lokal · keine Daten verlassen dein Gerät");
            EXPECT_EQ(t.footerLine, "100% lokal · keine Cloud");
            EXPECT_EQ(t.recordingLine, "Aufnahme läuft · 100% lokal");
            EXPECT_EQ(t.streamingMark, "● lokal streaming");
            EXPECT_EQ(t.privacyTitle, "Volle Privatsphäre");
        } else {
            // Each place names where the text goes.
            for (const QString& text : {t.processingLine, t.footerLine, t.recordingLine, t.homeSubtitle, t.privacyDetail, t.streamingMark})
                EXPECT_TRUE(text.contains(t.destination)) << text.toStdString();
            EXPECT_EQ(t.processingLine, "Audio bleibt lokal · Text geht an " + t.destination);
        }
    }
}

TEST(PrivacyNoteTest, FollowsTheSettingsAsTheyChange)
{
    testsupport::TempDir folder;
    platform::UserDefaults defaults(folder / "defaults.json");
    PrivacyNote note(defaults);
    EXPECT_TRUE(note.isLocal()); // nothing stored: the local server
    QSignalSpy changed(&note, &PrivacyNote::changed);
    // Written while the backend is still local, so it changes no text; the switch after it then
    // counts as one change. In the other order the note could pass through a remote state with a
    // different address and upset the count below.
    defaults.set(LLMSettings::kRemoteOllamaURL, std::string("http://10.0.0.5:11434"));
    defaults.set(LLMSettings::kBackend, std::string("remoteOllama"));
    // The note takes up a setting on a later turn of the event loop, which qWaitFor keeps running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !note.isLocal(); }, 2000));
    EXPECT_EQ(note.destination(), "Ollama auf 10.0.0.5:11434");
    defaults.set(LLMSettings::kRemoteOllamaURL, std::string("http://10.0.0.6:11434"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return note.destination() == "Ollama auf 10.0.0.6:11434"; }, 2000));
    defaults.set(LLMSettings::kBackend, std::string("localOllama"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return note.isLocal(); }, 2000));
    EXPECT_EQ(note.footerLine(), "100% lokal · keine Cloud");
    const int changes = int(changed.count());
    // The three are the switch to the remote server, its second address and the return to the
    // local one.
    EXPECT_EQ(changes, 3);
    // An unrelated setting changes nothing. The settings' notes arrive in the order they were
    // written, so a change of the back end after it is the fence: once that one has been taken, a
    // change for the unrelated setting would have come before it.
    defaults.set("ollamaModel", std::string("qwen2.5:7b"));
    defaults.set(LLMSettings::kBackend, std::string("remoteOllama"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !note.isLocal(); }, 2000));
    EXPECT_EQ(changed.count(), changes + 1);
}

} // namespace
} // namespace parlora::ui
