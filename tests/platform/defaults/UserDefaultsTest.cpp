/*
 * Tests a store of typed settings that lives in memory and in one JSON file, by changing it
 * through one instance and then reading the file directly or through a second instance. Without a
 * sink the store writes within the call; after writeThrough() it hands path and bytes to a writer
 * and hears the outcome through a callback. The slow-disk tests join that path to a SerialWriter
 * on a folder whose syncs take a set time. Other tests damage the file, block its folder or kill
 * the writing process, and check what is kept, what is logged and that no temporary stays behind.
 */
#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/SerialWriter.h"
#include "platform/log/LogCapture.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/KillLoop.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

namespace {

using platform::UserDefaults;
using Value = UserDefaults::Value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

UserDefaults::Date dateAt(std::int64_t nanosSinceEpoch) {
    return UserDefaults::Date(std::chrono::duration_cast<UserDefaults::Date::duration>(
        std::chrono::nanoseconds(nanosSinceEpoch)));
}

// `file` is built from `dir`, so `dir` has to be declared first. The fixture does not create the
// Parlora folder: in tests that put nothing there themselves, the store's first write has to.
struct StoreFixture : ::testing::Test {
    testsupport::TempDir dir;
    fs::path file = dir / "Parlora" / "defaults.json";
};

using UserDefaultsTest = StoreFixture;

TEST_F(UserDefaultsTest, EveryValueKindSurvivesARoundTripThroughTheFile) {
    UserDefaults::Data allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<std::uint8_t>(i));
    // Values that a careless trip through JSON would change: 2.0 must not come back as the integer
    // 2, and the two int64_t limits would lose digits as doubles. Empty text, empty bytes and an
    // empty object must stay values of their own kind and not turn into absent ones. The date
    // before 1970 ends in half a second, so its fraction is negative too.
    const std::vector<std::pair<std::string, Value>> cases = {
        {"text", std::string("Heute,Gestern,Diese Woche,Diesen Monat,Älter")},
        {"emptyText", std::string()},
        {"on", true},
        {"off", false},
        {"zero", std::int64_t(0)},
        {"negative", std::int64_t(-7)},
        {"biggest", std::numeric_limits<std::int64_t>::max()},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"half", 0.5},
        {"wholeDouble", 2.0},
        {"huge", -1e300},
        {"epoch", dateAt(0)},
        {"nanos", dateAt(1714566600123456789LL)},
        {"beforeEpoch", dateAt(-86400LL * 1000000000LL * 365 * 50 - 1500000000LL)},
        {"noBytes", UserDefaults::Data{}},
        {"allBytes", allBytes},
        {"templates", nlohmann::json::parse(R"([{"id":"A","name":"Standard"},{"id":"B"}])")},
        {"emptyObject", nlohmann::json::object()},
    };
    {
        // The inner block ends this store's life before the file is opened again, so the second
        // store knows only what was written.
        UserDefaults store(file);
        for (const auto& [key, value] : cases) {
            store.setValue(key, value);
            EXPECT_EQ(store.object(key), value) << key << " in memory";
        }
    }
    UserDefaults reloaded(file);
    for (const auto& [key, value] : cases)
        EXPECT_EQ(reloaded.object(key), value) << key << " after reload";
    EXPECT_EQ(reloaded.keys().size(), cases.size());
}

TEST_F(UserDefaultsTest, TypedReadersGiveAbsentForOtherKinds) {
    UserDefaults store(file);
    store.set("text", "true");
    store.set("flag", true);
    store.set("count", 42);
    store.set("ratio", 1.5);
    store.set("when", dateAt(5000000000LL));
    store.set("bytes", UserDefaults::Data{1, 2, 3});
    store.setJSON("list", nlohmann::json::array({1, 2}));

    struct Case {
        std::string key;
        bool string, boolean, integer, doubleValue, date, data, json;
    };
    // The readers do not convert: the text "true" is no boolean and 1.5 is no integer. The one
    // exception goes from integer to double, not back.
    const std::vector<Case> cases = {
        {"text", true, false, false, false, false, false, false},
        {"flag", false, true, false, false, false, false, false},
        {"count", false, false, true, true, false, false, false}, // integers read as doubles too
        {"ratio", false, false, false, true, false, false, false},
        {"when", false, false, false, false, true, false, false},
        {"bytes", false, false, false, false, false, true, false},
        {"list", false, false, false, false, false, false, true},
        {"missing", false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.string(c.key).has_value(), c.string) << c.key;
        EXPECT_EQ(store.boolean(c.key).has_value(), c.boolean) << c.key;
        EXPECT_EQ(store.integer(c.key).has_value(), c.integer) << c.key;
        EXPECT_EQ(store.doubleValue(c.key).has_value(), c.doubleValue) << c.key;
        EXPECT_EQ(store.date(c.key).has_value(), c.date) << c.key;
        EXPECT_EQ(store.data(c.key).has_value(), c.data) << c.key;
        EXPECT_EQ(store.json(c.key).has_value(), c.json) << c.key;
        EXPECT_EQ(store.contains(c.key), c.key != "missing") << c.key;
    }
    EXPECT_EQ(store.integer("count"), 42);
    EXPECT_EQ(store.doubleValue("count"), 42.0);
    EXPECT_EQ(store.string("text"), "true");
}

TEST_F(UserDefaultsTest, RemovedKeysStayAbsentAfterReload) {
    {
        UserDefaults store(file);
        store.set("azureAPIKey", "secret");
        store.set("hasOnboarded", true);
        // The key has already been written at this point, so remove() has to rewrite the file to
        // get rid of it. Removing a key that was never set must do no harm.
        store.remove("azureAPIKey");
        store.remove("neverThere");
        EXPECT_FALSE(store.string("azureAPIKey"));
    }
    UserDefaults reloaded(file);
    EXPECT_FALSE(reloaded.contains("azureAPIKey"));
    EXPECT_EQ(reloaded.boolean("hasOnboarded"), true);
}

TEST_F(UserDefaultsTest, ChangingTheKindOfAKeyReplacesIt) {
    UserDefaults store(file);
    store.set("value", 3);
    // 3 and 3.0 are equal as numbers. If the store compared by number alone, it would take this
    // for no change and keep the integer.
    store.set("value", 3.0);
    EXPECT_FALSE(store.integer("value"));
    EXPECT_EQ(store.doubleValue("value"), 3.0);
    store.set("value", "3");
    EXPECT_EQ(store.string("value"), "3");
    EXPECT_FALSE(store.doubleValue("value"));
}

TEST_F(UserDefaultsTest, TheFileIsPrivateReadableJSONWrittenAtomically) {
    UserDefaults store(file);
    EXPECT_FALSE(fs::exists(file)) << "nothing is written before the first change";
    store.set("azureAPIKey", "secret");
    store.set("bytes", UserDefaults::Data{0, 1, 2, 255});
    store.set("lastDisclosureShown", dateAt(1714566600250000000LL));
    store.setJSON("raw", {{"a", 1}});

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    // Checks only that group and others have no rights; the owner's own bits are left open.
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the folder we create is private too";

    const auto stored = nlohmann::json::parse(testsupport::readFile(file));
    EXPECT_EQ(stored["azureAPIKey"], "secret");
    // JSON has no type for bytes or dates, so each is wrapped in an object whose single key names
    // the kind. Raw JSON gets a wrapper as well, which keeps its content from being taken for one
    // of the others. The bytes 00 01 02 FF are "AAEC/w==" in Base64.
    EXPECT_EQ(stored["bytes"], nlohmann::json({{"$data", "AAEC/w=="}}));
    EXPECT_EQ(stored["lastDisclosureShown"], nlohmann::json({{"$date", "2024-05-01T12:30:00.250Z"}}));
    EXPECT_EQ(stored["raw"], nlohmann::json({{"$json", {{"a", 1}}}}));

    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), "defaults.json") << "left behind: " << entry.path();
}

TEST_F(UserDefaultsTest, ALooserExistingFileBecomesPrivateOnTheNextWrite) {
    testsupport::writeFile(file, R"({"whisperModel": "openai_whisper-small"})");
    // Opens the file for reading to everyone (0644) before the store sees it. Loading has to work
    // all the same; it is the next write that must bring the mode back to 0600.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    UserDefaults store(file);
    EXPECT_EQ(store.string("whisperModel"), "openai_whisper-small");
    store.set("whisperLanguage", "");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(UserDefaultsTest, ACorruptFileIsKeptAsideAndReported) {
    // A cut-off object, an array, an empty file, a bare string and bytes that are not UTF-8. The
    // array and the string are valid JSON, so parsing without an error is not enough: the top
    // level has to be an object.
    const std::vector<std::string> contents = {"{\"whisperModel\": \"openai_whisper-base\"", "[1, 2]",
                                               "", "\"just text\"", "\xff\xfe garbage"};
    for (const auto& content : contents) {
        testsupport::TempDir folder;
        const fs::path path = folder / "defaults.json";
        testsupport::writeFile(path, content);
        platform::LogCapture capture;
        UserDefaults store(path);
        EXPECT_TRUE(store.keys().empty()) << content;

        // The kept file's name ends in a part the test does not know, so it is looked up by its
        // prefix. There must be exactly one, or it would be unclear which copy holds the original
        // bytes.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (entry.path().filename().string().starts_with("defaults.json.corrupt-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u) << content;
        EXPECT_EQ(testsupport::readFile(aside[0]), content) << "the original bytes are kept";
        EXPECT_TRUE(capture.contains(aside[0].string())) << "the log names where it went";
        EXPECT_FALSE(fs::exists(path));

        // The store is usable after the failure: the next change creates a new file under the
        // usual name.
        store.set("hasOnboarded", true);
        EXPECT_EQ(UserDefaults(path).boolean("hasOnboarded"), true);
        EXPECT_EQ(testsupport::readFile(aside[0]), content) << "a later write leaves the kept file alone";
    }
}

TEST_F(UserDefaultsTest, HandEditedValuesThatDoNotDecodeReadAsAbsent) {
    // Each entry is valid JSON, so the file as a whole loads, and only the single values fail:
    // text that is no Base64, a 30 February, a number where a date text belongs. One bad entry
    // must not cost the user the others.
    testsupport::writeFile(file, R"({
        "badData": {"$data": "not base64!"},
        "badDate": {"$date": "2024-02-30T00:00:00Z"},
        "textDate": {"$date": 5},
        "foreign": {"x": 1, "y": [true]},
        "nothing": null
    })");
    UserDefaults store(file);
    EXPECT_FALSE(store.data("badData"));
    EXPECT_FALSE(store.date("badDate"));
    EXPECT_FALSE(store.date("textDate"));
    EXPECT_FALSE(store.json("foreign"));
    // An object without a known wrapper is not handed out by json(), but object() still returns it
    // as it stands in the file.
    EXPECT_EQ(store.object("foreign"), Value(nlohmann::json::parse(R"({"x": 1, "y": [true]})")));
    EXPECT_FALSE(store.string("nothing"));
    // A null counts as present, although no typed reader gives a value for it. Code that wants to
    // know whether a setting is usable has to ask the reader, not contains().
    EXPECT_TRUE(store.contains("nothing"));
}

TEST_F(UserDefaultsTest, ObserversHearRealChangesOnly) {
    UserDefaults store(file);
    std::vector<std::string> heard;
    const auto id = store.addObserver([&](const std::string& key) { heard.push_back(key); });
    store.set("a", 1);
    store.set("a", 1);      // same value: no change
    store.set("a", 2);
    store.set("b", "x");
    store.remove("b");
    store.remove("b");      // already gone
    store.removeObserver(id);
    store.set("a", 3);
    // The two real changes of "a" and the set and removal of "b" make four calls. Setting "a" to 3
    // comes after removeObserver() and is not heard.
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "a", "b", "b"}));
}

TEST_F(UserDefaultsTest, ObserversMayReadTheStore) {
    UserDefaults store(file);
    std::optional<std::int64_t> seen;
    // This would block forever if the store called its observers while holding a plain lock that
    // integer() also takes. It also shows that the new value is in place before the observer is
    // called.
    store.addObserver([&](const std::string& key) { seen = store.integer(key); });
    store.set("autoDeleteDays", 30);
    EXPECT_EQ(seen, 30);
}

TEST_F(UserDefaultsTest, ConcurrentWritersAndReadersLoseNothing) {
    {
        UserDefaults store(file);
        // Declared after the store, so the threads are joined at the end of the block before the
        // store is destroyed.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&store, t] {
                for (int i = 0; i < 40; ++i) {
                    // Each key gets a number of its own, for instance 3007 for "k3-7", so a value
                    // stored under the wrong key is found as surely as a missing one. The two
                    // reads run against the writes of the other threads.
                    store.set("k" + std::to_string(t) + "-" + std::to_string(i), t * 1000 + i);
                    (void)store.integer("k0-0");
                    (void)store.keys();
                }
            });
    }
    UserDefaults reloaded(file);
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(reloaded.integer("k" + std::to_string(t) + "-" + std::to_string(i)), t * 1000 + i);
}

// Without a writer of the program's, a change is on the disk when the call returns: a tool or a test
// that ends its process right after it loses nothing.
TEST_F(UserDefaultsTest, WithoutASinkAChangeIsOnTheDiskWhenItReturns) {
    UserDefaults store(file);
    store.set("ollamaModel", "gemma3:4b");
    // The first store is still alive here, so a write put off until its destructor would not be
    // seen.
    EXPECT_EQ(UserDefaults(file).string("ollamaModel"), "gemma3:4b");
}

// Handed to the program's writer, each write is data: the file's path and the whole latest set of
// values, which the store neither writes nor syncs itself. A write the disk refused is the writer's to
// try again; the store hands it over again only with the next change, unchanged values included.
TEST_F(UserDefaultsTest, AWriterGetsEachWriteAsPathAndBytesAndARefusedOneGoesWithTheNextChange) {
    UserDefaults store(file);
    std::vector<std::pair<fs::path, std::string>> handed;
    std::vector<std::function<void(std::error_code)>> answers;
    // The callbacks are kept instead of called, so the test decides when each write ends and how.
    store.writeThrough([&](const fs::path& path, std::string bytes, std::function<void(std::error_code)> done) {
        handed.emplace_back(path, std::move(bytes));
        answers.push_back(std::move(done));
    });
    store.set("transcriptionLanguage", "de");
    store.set("hasOnboarded", true);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].first, file);
    // The second hand-over holds the first value too. Each one is the complete set, so a writer
    // may drop an older one that is still waiting.
    EXPECT_EQ(nlohmann::json::parse(handed[1].second), nlohmann::json({{"transcriptionLanguage", "de"}, {"hasOnboarded", true}}));
    EXPECT_FALSE(fs::exists(file)) << "the store wrote the file itself";

    // The first write succeeds and the second is refused. From here on the store has to remember
    // that the file is behind its memory.
    answers[0]({});
    answers[1](std::make_error_code(std::errc::read_only_file_system));
    EXPECT_EQ(handed.size(), 2u) << "the store tried the refused write itself";
    store.set("hasOnboarded", true); // unchanged, but the file lags behind
    ASSERT_EQ(handed.size(), 3u);
    // Same values, same bytes: the language that was lost with the refused write travels along,
    // although this call only names the other key.
    EXPECT_EQ(handed[2].second, handed[1].second);
    answers[2]({});
    store.set("hasOnboarded", true);
    EXPECT_EQ(handed.size(), 3u) << "nothing lags behind: an unchanged value is no change";
}

TEST_F(UserDefaultsTest, AFailedWriteIsLoggedAndTheValueStillApplies) {
    // A regular file in place of the folder makes the write fail for any user. Taking away
    // permissions would not stop a test that runs as root.
    testsupport::writeFile(dir / "blocker", "a file where a folder should be");
    const fs::path impossible = dir / "blocker" / "defaults.json";
    platform::LogCapture capture;
    UserDefaults store(impossible);
    store.set("ollamaModel", "gemma3:4b");
    EXPECT_EQ(store.string("ollamaModel"), "gemma3:4b");
    EXPECT_TRUE(capture.contains("settings"));
    EXPECT_FALSE(fs::exists(impossible));
}

// A value the disk refused is on disk after the next write, even when that write sets a value that
// was already there (the unchanged value would otherwise be skipped and the refused one lost).
TEST_F(UserDefaultsTest, AValueTheDiskRefusedIsWrittenWithTheNextChange) {
    UserDefaults store(file);
    store.set("hasOnboarded", true);
    ASSERT_TRUE(fs::exists(file));
    testsupport::writeFile(dir / "blocker", "");
    // The folder is moved away whole, with the first defaults.json inside. Put back after the
    // failed write, it holds hasOnboarded but not the model, just as a disk that refused one write
    // would.
    fs::rename(dir / "Parlora", dir / "aside");
    fs::rename(dir / "blocker", dir / "Parlora"); // the folder is a file now: every write fails
    store.set("ollamaModel", "gemma3:4b");
    fs::remove(dir / "Parlora");
    fs::rename(dir / "aside", dir / "Parlora");
    EXPECT_FALSE(UserDefaults(file).string("ollamaModel")) << "the refused value is not on disk yet";

    store.set("hasOnboarded", true); // unchanged, but the file lags behind
    EXPECT_EQ(UserDefaults(file).string("ollamaModel"), "gemma3:4b");
    EXPECT_EQ(UserDefaults(file).boolean("hasOnboarded"), true);
}

// A text that is not UTF-8 cannot be written as JSON. Refused where it is set, it cannot stop every
// later write of the other settings.
TEST_F(UserDefaultsTest, ATextThatIsNotUTF8IsRefusedAndTheOthersAreStillWritten) {
    // The byte E4 is a letter in Latin-1. In UTF-8 it opens a sequence of three bytes, which the
    // "r" after it cannot continue, so the text is invalid.
    const std::string latin1 = "/home/b\xe4r/Exporte";
    // The second case hides the text inside an array of objects, so a check of the top-level value
    // alone would let it through.
    const std::vector<std::pair<std::string, std::function<void(UserDefaults&)>>> cases = {
        {"text", [&](UserDefaults& store) { store.set("lastExportFolder", latin1); }},
        {"inside raw JSON", [&](UserDefaults& store) { store.setJSON("templates", {{{"name", latin1}}}); }},
    };
    for (const auto& [name, setBadValue] : cases) {
        testsupport::TempDir folder;
        const fs::path path = folder / "defaults.json";
        UserDefaults store(path);
        // The call itself has to throw, before the value reaches memory. Kept there, it would be
        // part of each later write and make that fail too.
        EXPECT_THROW(setBadValue(store), nlohmann::json::exception) << name;
        EXPECT_TRUE(store.keys().empty()) << name << ": the refused value is not kept";
        store.set("hasOnboarded", true);
        EXPECT_EQ(UserDefaults(path).boolean("hasOnboarded"), true) << name;
    }
}

// Restores one environment variable when the test ends.
struct EnvironmentGuard {
    std::string name;
    // Empty means the variable was not set at all, which is not the same as set to empty text: the
    // destructor removes it in the first case and sets it again in the second.
    std::optional<std::string> saved;
    explicit EnvironmentGuard(std::string variable) : name(std::move(variable)) {
        // The value is copied at once, because the pointer from getenv() may no longer be valid
        // after the next setenv().
        if (const char* value = std::getenv(name.c_str()))
            saved = value;
    }
    ~EnvironmentGuard() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(UserDefaultsPathTest, StandardPathFollowsXDGConfigHome) {
    // Both guards have to exist before the first setenv(), or they would save the test's values
    // instead of the real ones.
    EnvironmentGuard xdg("XDG_CONFIG_HOME");
    EnvironmentGuard home("HOME");
    ::setenv("HOME", "/home/someone", 1);
    struct Case {
        std::optional<std::string> xdgValue;
        std::string expected;
    };
    // Unset, empty and relative values all fall back to .config in the home folder. The XDG rules
    // ask for absolute paths; a relative one would make the settings depend on the folder the
    // program was started from.
    const std::vector<Case> cases = {
        {"/tmp/config", "/tmp/config/Parlora/defaults.json"},
        {std::nullopt, "/home/someone/.config/Parlora/defaults.json"},
        {"", "/home/someone/.config/Parlora/defaults.json"},
        {"relative/config", "/home/someone/.config/Parlora/defaults.json"},
    };
    for (const auto& c : cases) {
        if (c.xdgValue)
            ::setenv("XDG_CONFIG_HOME", c.xdgValue->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(UserDefaults::standardPath(), fs::path(c.expected)) << c.xdgValue.value_or("<unset>");
    }
}

} // namespace

namespace {

using KilledWriters = StoreFixture;

// Each temporary of a killed write holds every setting, the Azure key among them: the next start
// removes those whose writer is gone.
TEST_F(KilledWriters, LeaveNoCopiesOfTheSettingsOnceTheStoreOpens) {
    UserDefaults store(file);
    store.set("azureAPIKey", "sk-secret");
    long counter = 0;
    // Each child writes through a store of its own: the parent's writer thread does not live on in a
    // forked child.
    std::optional<UserDefaults> child;
    const int killed = testsupport::killWhileWriting(40, [&] {
        if (!child)
            child.emplace(file);
        // The number grows with each call, so no set is skipped as unchanged and the child is kept
        // busy writing.
        child->set("counter", ++counter);
    });
    // If few of the 40 runs had been killed, a clean folder would prove little.
    ASSERT_GT(killed, 30);
    // Opening the store clears away only temporaries whose writer is gone, so the test waits until
    // none is held any more.
    ASSERT_TRUE(testsupport::waitUntilNoWriterHolds(file.parent_path()));

    UserDefaults reopened(file);
    EXPECT_EQ(reopened.string("azureAPIKey"), "sk-secret") << "every kill leaves a whole file";
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), "defaults.json") << "left behind: " << entry.path();
}

TEST_F(KilledWriters, LeaveTheTemporariesOfLiveWritersAlone) {
    fs::create_directories(file.parent_path());
    // Named like a temporary of the store and in place before it opens, since opening is when
    // leftovers are removed.
    const fs::path live = file.parent_path() / ".defaults.json.parlora-tmp-1-Ab12Cd";
    testsupport::writeFile(live, "{}");
    UserDefaults store(file);
    EXPECT_TRUE(fs::exists(live));
}

} // namespace

// The parser's own message quotes what it read last; in a file cut off inside the key that is the key.
TEST_F(UserDefaultsTest, ABrokenFileIsReportedByPlaceNeverByContent) {
    // The text breaks off inside the key's value on its third line. The log may say where that is,
    // but neither half of the value may appear in it.
    testsupport::writeFile(file, "{\n  \"azureEndpoint\": \"https://x\",\n  \"azureAPIKey\": \"sk-live-0123456789");
    platform::LogCapture capture;
    UserDefaults store(file);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_FALSE(capture.contains("sk-live")) << capture.messages().front();
    EXPECT_FALSE(capture.contains("0123456789"));
    EXPECT_TRUE(capture.contains("line 3, column")) << capture.messages().front();
}

TEST_F(UserDefaultsTest, ADeeplyNestedFileIsKeptAsideLikeAnyBrokenOne) {
    // The brackets match, so this is well-formed JSON. Its depth alone makes the store refuse it,
    // with the same message as for broken text.
    testsupport::writeFile(file, "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    platform::LogCapture capture;
    UserDefaults store(file);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_TRUE(capture.contains("is not valid JSON"));
}

namespace {

// A steady clock, so an adjustment of the system time during a test cannot change the measured
// duration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The settings on a disk whose every sync takes `sync` (a network home folder, a USB stick): the
// store writes through the FUSE folder, the test reads beside it, where nothing waits. As in the
// program, the store hands its file to the one writer of the program's files.
struct SlowDisk {
    testsupport::FuseHangingFolder folder;
    // Declared after the folder and therefore destroyed before it, so the writer is gone before
    // the folder it writes to.
    parlora::SerialWriter writer;
    explicit SlowDisk(std::chrono::milliseconds sync) : folder(testsupport::toolPath("hung_folder"), sync) {}
    void writeThrough(UserDefaults& store) {
        // The lambda keeps a pointer to this disk, so the disk has to outlive the store's last
        // write; the tests declare it first. The writer gets the mode 0600 along with the bytes,
        // because the store no longer creates the file itself.
        store.writeThrough([this](const fs::path& file, std::string bytes, std::function<void(std::error_code)> done) {
            writer.submitFile({file, std::move(bytes), 0600, true}, std::move(done));
        });
    }
    fs::path file() const { return folder.folder() / "Parlora" / "defaults.json"; }
    // Call this once the writer is idle. Reading beside the slow folder does not wait for a sync,
    // and parsing throws if the text is incomplete.
    nlohmann::json stored() const {
        return nlohmann::json::parse(testsupport::readFile(folder.source() / "Parlora" / "defaults.json"));
    }
};

// A switch clicked on the UI thread: the click neither waits for the sync nor keeps a reader from the
// new value, and the file holds it (whole, private, synced with its folder) once the writer is done.
TEST(SlowDisk, ASetReturnsAtOnceAndTheFileHoldsTheValueAfterAFlush) {
    SlowDisk disk(2s);
    if (!disk.folder.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << disk.folder.reason());
    UserDefaults store(disk.file());
    disk.writeThrough(store);

    auto start = Clock::now();
    store.set("hasOnboarded", true);
    const double firstSet = secondsSince(start);
    // Waits until the first write is inside its sync of 2 seconds. Without this the second set
    // could come before that write or after it, and would not show whether a write under way
    // blocks it.
    ASSERT_TRUE(testsupport::waitFor([&] { return disk.folder.syncsBegun() >= 1; }, 10s)) << "nothing was written";
    start = Clock::now();
    store.set("whisperLanguage", "de"); // while the first write waits for its sync
    const bool readAtOnce = store.string("whisperLanguage") == "de" && store.boolean("hasOnboarded") == true;
    std::optional<std::string> readElsewhere;
    // Reads from another thread while the write is still waiting. The join comes before the time
    // is taken, so a reader that is held up makes the second measurement fail.
    std::thread([&] { readElsewhere = store.string("whisperLanguage"); }).join();
    const double secondSet = secondsSince(start);

    // One second is half of a single sync, so a call that waited for even one would be over the
    // limit, while a busy machine still has room.
    EXPECT_LT(firstSet, 1.0) << "the set waited for the disk";
    EXPECT_LT(secondSet, 1.0) << "a set or a read waited for the write under way";
    EXPECT_TRUE(readAtOnce);
    EXPECT_EQ(readElsewhere, "de");

    // Two writes of two syncs each take about 8 seconds, well inside the 30 allowed.
    ASSERT_TRUE(disk.writer.waitIdle(Clock::now() + 30s));
    const auto stored = disk.stored();
    EXPECT_EQ(stored["hasOnboarded"], true);
    EXPECT_EQ(stored["whisperLanguage"], "de");
    EXPECT_EQ(disk.folder.syncsDone(), 4) << "two writes, each syncing the file and then the folder that names it";
    struct stat info {};
    ASSERT_EQ(::stat((disk.folder.source() / "Parlora" / "defaults.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(disk.folder.source() / "Parlora"))
        EXPECT_EQ(entry.path().filename(), "defaults.json") << "left behind: " << entry.path();
}

// Settings changed in a burst from several threads (a template list edited, switches flipped) do not
// queue a sync each: the file ends with the latest whole set.
TEST(SlowDisk, ABurstOfChangesEndsWithTheLatestValuesInTheFile) {
    SlowDisk disk(500ms);
    if (!disk.folder.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << disk.folder.reason());
    UserDefaults store(disk.file());
    disk.writeThrough(store);
    // 3 threads with 10 rounds of two sets, and one removal, make 61 changes. At two syncs of half
    // a second for each, that would take about a minute, longer than the wait below allows.
    constexpr int threads = 3, rounds = 10;
    const auto start = Clock::now();
    {
        std::vector<std::jthread> setters;
        for (int t = 0; t < threads; ++t)
            setters.emplace_back([&store, t] {
                for (int i = 1; i <= rounds; ++i) {
                    // This key is overwritten in each round and must end at 10, which shows that
                    // the latest value wins. The other keys add up, which shows that no earlier
                    // change is lost on the way.
                    store.set("thread" + std::to_string(t), i);
                    store.set("kept" + std::to_string(t) + "-" + std::to_string(i), true);
                }
            });
    }
    // The threads are joined at the end of the block above, so this removal is the last change and
    // must not be undone by an older set of values still waiting to be written.
    store.remove("kept0-1");
    const double burst = secondsSince(start);

    ASSERT_TRUE(disk.writer.waitIdle(Clock::now() + 30s));
    EXPECT_LT(burst, 1.0) << "the burst waited for the disk";
    const auto stored = disk.stored();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(stored["thread" + std::to_string(t)], rounds) << t;
        // The condition is false only for t = 0 and i = 1, the key removed above; the other 29
        // must be in the file.
        for (int i = 1; i <= rounds; ++i)
            EXPECT_EQ(stored.contains("kept" + std::to_string(t) + "-" + std::to_string(i)), t != 0 || i != 1) << t << "-" << i;
    }
    // Six syncs are three writes of the file and its folder. Sets of values that pile up while a
    // sync runs must therefore be replaced by the newest one instead of being written one after
    // another.
    EXPECT_LE(disk.folder.syncsBegun(), 6) << "a write per change: " << threads * rounds * 2 + 1 << " changes";
}

} // namespace
