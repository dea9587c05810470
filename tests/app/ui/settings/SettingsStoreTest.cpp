#include <sys/stat.h>

#include <cstddef>
#include <new>
#include <thread>

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/settings/SettingsStore.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"

namespace parlora::ui {
namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    platform::UserDefaults defaults{dir.path() / "defaults.json"};
};

TEST_F(SettingsStoreTest, MissingKeysReadAsTheScreensDefaults)
{
    SettingsStore store(defaults);
    EXPECT_TRUE(store.recordSystemAudio());
    EXPECT_TRUE(store.showMenuBarItem());
    EXPECT_TRUE(store.detectMeetingApps());
    EXPECT_FALSE(store.autoStartFromCalendar());
    EXPECT_EQ(store.autoDeleteDays(), 0);
    EXPECT_FALSE(store.hasOnboarded());
    EXPECT_EQ(store.whisperModel(), QStringLiteral("openai_whisper-base"));
    EXPECT_EQ(store.whisperLanguage(), QStringLiteral("de"));
    EXPECT_EQ(store.llmBackend(), QStringLiteral("localOllama"));
    // The model the summaries really use when nothing was chosen, on every screen alike.
    EXPECT_EQ(store.ollamaModel(), QStringLiteral("llama3.2:3b"));
    EXPECT_EQ(store.remoteOllamaURL(), QStringLiteral("http://localhost:11434"));
    EXPECT_EQ(store.azureAPIVersion(), QStringLiteral("2024-08-01-preview"));
    EXPECT_EQ(store.azureEndpoint(), QString());
    EXPECT_TRUE(defaults.keys().empty()) << "reading wrote something";
}

TEST_F(SettingsStoreTest, EachWriteStoresItsKeyAtOnceAndTheFileStaysPrivate)
{
    SettingsStore store(defaults);
    store.setAutoStartFromCalendar(true);
    store.setRecordSystemAudio(false);
    store.setAutoDeleteDays(365);
    store.setWhisperLanguage(QString());
    store.setAzureAPIKey(QStringLiteral("geheim"));

    platform::UserDefaults reread(dir.path() / "defaults.json");
    EXPECT_EQ(reread.boolean("autoStartFromCalendar"), true);
    EXPECT_EQ(reread.boolean("recordSystemAudio"), false);
    EXPECT_EQ(reread.integer("autoDeleteDays"), 365);
    EXPECT_EQ(reread.string("whisperLanguage"), std::string());
    EXPECT_EQ(reread.string("azureAPIKey"), "geheim");
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "defaults.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

// Two screens over one store: a change made by one (or by a service) reaches the other through the
// one key's signal, and only that key's.
TEST_F(SettingsStoreTest, ChangesElsewhereSignalOnlyTheirKey)
{
    SettingsStore shown(defaults);
    SettingsStore other(defaults);
    QSignalSpy model(&shown, &SettingsStore::ollamaModelChanged);
    QSignalSpy backend(&shown, &SettingsStore::llmBackendChanged);
    QSignalSpy days(&shown, &SettingsStore::autoDeleteDaysChanged);

    other.setOllamaModel(QStringLiteral("gemma3:4b"));
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(shown.ollamaModel(), QStringLiteral("gemma3:4b"));
    defaults.set("autoDeleteDays", 30);
    EXPECT_EQ(days.count(), 1);
    EXPECT_EQ(backend.count(), 0);

    // Writing the value it already has is no change.
    other.setOllamaModel(QStringLiteral("gemma3:4b"));
    EXPECT_EQ(model.count(), 1);

    // A change on a worker thread arrives through the event loop.
    std::thread([this] { defaults.set("llmBackend", std::string("azureOpenAI")); }).join();
    EXPECT_EQ(backend.count(), 0);
    QTRY_COMPARE(backend.count(), 1);
    EXPECT_EQ(shown.llmBackend(), QStringLiteral("azureOpenAI"));
}

// The next store is built where the gone one lived: a call still aimed at the gone one would reach
// the new one and show in its signals.
TEST_F(SettingsStoreTest, AStoreThatIsGoneIsNotCalled)
{
    alignas(SettingsStore) std::byte place[sizeof(SettingsStore)];
    auto* shortLived = new (place) SettingsStore(defaults);
    std::thread([this] { defaults.set("ollamaModel", std::string("mistral:7b")); }).join();
    shortLived->~SettingsStore();

    auto* successor = new (place) SettingsStore(defaults);
    QSignalSpy model(successor, &SettingsStore::ollamaModelChanged);
    // The queued notice of the worker's change must not reach the destroyed store.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(model.count(), 0);
    // Nor may the gone store's observer still be called: one change, one signal.
    defaults.set("ollamaModel", std::string("qwen2.5:7b"));
    EXPECT_EQ(model.count(), 1);
    successor->~SettingsStore();
}

} // namespace
} // namespace parlora::ui
