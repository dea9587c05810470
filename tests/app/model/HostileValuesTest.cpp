// Values a file may hold that once led to undefined behaviour, a lost record, a folder others could
// write into or a key left readable: one row each, every row set up in a folder of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "app/model/Date.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SpeakerDirectory.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"
#include "toolkit/asr/families/ctc/ARPALanguageModel.h"
#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"
#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"

namespace parlora {
namespace {

namespace fs = std::filesystem;

// Only the permission, set-id and sticky bits are kept. A path that can't be read gives 0, which
// matches neither 0700 nor 0600, so a folder that was never made fails its check.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Runs `body` with the process's umask set to `mask`, then puts the old one back.
void withUmask(mode_t mask, const std::function<void()>& body) {
    // The umask belongs to the whole process, so it has to go back before the next row creates its
    // files.
    const mode_t previous = ::umask(mask);
    body();
    ::umask(previous);
}

// Only the JSON library's exceptions count as a refusal; another type leaves the function and
// fails the test. The parse sits in the same try, so `text` must be valid JSON, or a typo in a row
// would pass as a refused value.
bool termThrows(const std::string& text) {
    try {
        sonexa::CustomVocabularyTerm::fromJSON(nlohmann::json::parse(text));
        return false;
    } catch (const nlohmann::json::exception&) {
        return true;
    }
}

// One row of the table: `what` names it in a failure, and `check` does its own asserting. A failed
// ASSERT returns from that row's lambda only, so the rows after it still run.
struct HostileValue {
    const char* what;
    std::function<void(const fs::path& folder)> check;
};

const HostileValue hostileValues[] = {
    {"a custom term's token id of 1e300 is refused, not converted",
     [](const fs::path&) {
         // 1e300 is valid JSON, but converting a double outside the 64-bit range to an integer is
         // undefined in C++, so the range has to be checked first.
         EXPECT_TRUE(termThrows(R"({"text":"Parlora","tokenIds":[1e300]})"));
         EXPECT_TRUE(termThrows(R"({"text":"Parlora","ctcTokenIds":[-1e300]})"));
         // This is 2^63, one more than the largest signed value. The parser keeps it as unsigned,
         // and a plain cast would turn it negative.
         EXPECT_TRUE(termThrows(R"({"text":"Parlora","tokenIds":[9223372036854775808]})"));
         EXPECT_TRUE(termThrows(R"({"text":"Parlora","tokenIds":[1.5]})"));
         // 1e300 fits a double but not a float, whose largest value is about 3.4e38.
         EXPECT_TRUE(termThrows(R"({"text":"Parlora","weight":1e300})"));
         // The accepted side of the same limits: both ends of the signed range are kept exactly,
         // and 7.0, a float without a fraction, reads as 7.
         const auto term = sonexa::CustomVocabularyTerm::fromJSON(nlohmann::json::parse(
             R"({"text":"Parlora","tokenIds":[9223372036854775807, -9223372036854775808, 7.0],"weight":2.5})"));
         ASSERT_TRUE(term.tokenIds());
         EXPECT_EQ(*term.tokenIds(), (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                                                 std::numeric_limits<std::int64_t>::min(), 7}));
         EXPECT_THROW(sonexa::CustomVocabularyConfig::fromJSON(
                          nlohmann::json::parse(R"({"terms":[{"text":"a"}],"alpha":1e300})")),
                      nlohmann::json::exception);
     }},
    {"an ARPA file of short lines reads every line across the read chunks",
     [](const fs::path& folder) {
         // 30,000 unigrams of a few bytes each: the lines cross the 64 KiB chunks many times.
         std::string text = "\\data\\\nngram 1=30000\n\n\\1-grams:\n";
         // Log values run from -1 to -5 in turn: i = 7 gives "-3", a tab and "w7". The lines are 6
         // to 10 bytes long and come to about 289,000 bytes.
         for (int i = 0; i < 30000; ++i) text += "-" + std::to_string(1 + i % 5) + "\tw" + std::to_string(i) + "\n";
         text += "\n\\end\\\n";
         testsupport::writeFile(folder / "short.arpa", text);
         const auto model = sonexa::ARPALanguageModel::load(folder / "short.arpa");
         ASSERT_EQ(model.unigrams.size(), 30000u);
         for (int i : {0, 6553, 6554, 12000, 29999}) {
             const auto found = model.unigrams.find("w" + std::to_string(i));
             ASSERT_NE(found, model.unigrams.end()) << i;
             // ARPA files hold base-10 logarithms and the model natural ones. For w6553 the file
             // says -4 (6553 % 5 is 3, plus 1), so about -9.21 is expected.
             EXPECT_FLOAT_EQ(found->second.logProb, -float(1 + i % 5) * sonexa::ARPALanguageModel::ln10) << i;
         }
     }},
    {"a voice print's sample count of 2^63 - 1 saturates when learning",
     [](const fs::path& folder) {
         fs::create_directories(folder / "Parlora");
         // Ends right after the last key, so that each record can be given its own count.
         const std::string print = R"({"id":"6F1A9D1C-1C8B-4C7B-9E0A-3A1D7B6E2F10","name":"Anna","centroid":[1,0],)"
                                   R"("createdAt":800000000,"lastHeardAt":800000000,"origin":"userAssigned","sampleCount":)";
         // Anna's count is 2^63 - 1, the largest signed value; Ben's is 2^64 - 1, which fits only
         // an unsigned one.
         testsupport::writeFile(folder / "Parlora" / "voiceprints.json",
                                "[" + print + "9223372036854775807}," +
                                    R"({"id":"7F1A9D1C-1C8B-4C7B-9E0A-3A1D7B6E2F10","name":"Ben","centroid":[1,0],)"
                                    R"("createdAt":800000000,"lastHeardAt":800000000,"origin":"userAssigned","sampleCount":)"
                                    "18446744073709551615}]");
         {
             SpeakerDirectory directory(folder);
             ASSERT_EQ(directory.prints().size(), 1u) << "a count past the signed range is refused on reading";
             // Adding to a count already at its maximum would overflow, which is undefined for
             // signed integers.
             EXPECT_TRUE(directory.learnVoice("Anna", std::vector<float>{0, 1}, VoicePrint::Origin::userAssigned));
         }
         // A second directory object reads the file again, so this checks what was stored and not
         // what the first one held in memory.
         const auto prints = SpeakerDirectory(folder).prints();
         ASSERT_EQ(prints.size(), 1u) << "the learned print reads back";
         EXPECT_EQ(prints[0].sampleCount, std::numeric_limits<std::int64_t>::max());
     }},
    {"with umask 000 the missing config and data folders are made 0700",
     [](const fs::path& folder) {
         // With nothing masked, a folder gets exactly the mode it was asked for, so one made with
         // the usual 0777 would show.
         withUmask(0, [&] {
             platform::UserDefaults defaults(folder / "config" / "more" / "Parlora" / "defaults.json");
             defaults.set("azureAPIKey", std::string("secret"));
             MeetingStorage storage(folder / "data" / "share");
             storage.baseDirectory();
         });
         // The parents in between count too: whoever can write to one of them can rename or
         // replace the private folder inside it.
         for (const fs::path& made : {folder / "config", folder / "config" / "more", folder / "config" / "more" / "Parlora",
                                      folder / "data", folder / "data" / "share", folder / "data" / "share" / "Parlora"})
             EXPECT_EQ(modeOf(made), 0700u) << made;
         EXPECT_EQ(modeOf(folder / "config" / "more" / "Parlora" / "defaults.json"), 0600u);
     }},
    {"a damaged settings file is set aside readable by its owner only",
     [](const fs::path& folder) {
         // The text breaks off after the comma, so it doesn't parse.
         testsupport::writeFile(folder / "defaults.json", R"({"azureAPIKey": "secret", )");
         // Set explicitly, so that the file starts out readable by others whatever the umask; the
         // 0600 below must then come from setting it aside.
         ASSERT_EQ(::chmod((folder / "defaults.json").c_str(), 0644), 0);
         // Constructing the object is enough: it reads the file, finds the damage and moves it
         // aside.
         platform::UserDefaults defaults(folder / "defaults.json");
         std::vector<fs::path> aside;
         for (const auto& entry : fs::directory_iterator(folder))
             if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) aside.push_back(entry.path());
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_EQ(modeOf(aside[0]), 0600u);
     }},
    {"dates up to the clock's last whole second read",
     [](const fs::path&) {
         struct Text {
             const char* text;
             bool read;
         };
         // Nanoseconds in a signed 64-bit count reach about 9223372036.85 s either side of 1970.
         // The limit is held at 9223372035 whole seconds, which is 23:47:15 in 2262 and 00:12:45
         // in 1677; one second further out is refused. The row with +02:00 is that same last
         // second once its two hours are taken off.
         for (const Text& t : {Text{"2255-03-14T16:00:01Z", true}, Text{"2262-04-11T23:47:15Z", true},
                               Text{"2262-04-12T01:47:15+02:00", true}, Text{"2262-04-11T23:47:16Z", false},
                               Text{"1677-09-21T00:12:45Z", true}, Text{"1677-09-21T00:12:44Z", false},
                               Text{"9999-12-31T23:59:59Z", false}}) {
             const auto date = parseInternetDateTime(t.text);
             EXPECT_EQ(date.has_value(), t.read) << t.text;
             if (date) {
                 EXPECT_TRUE(isStorableDate(*date)) << t.text;
             }
         }
         const auto last = parseInternetDateTime("2262-04-11T23:47:15Z");
         ASSERT_TRUE(last);
         EXPECT_EQ(formatInternetDateTime(*last), "2262-04-11T23:47:15Z");
         // The subtraction turns seconds since 1970 into seconds since the reference date:
         // 9223372035 becomes 8245064835, the same last second as above, and one more is refused.
         EXPECT_TRUE(dateFromReferenceSeconds(9223372035.0 - 978307200.0));
         EXPECT_FALSE(dateFromReferenceSeconds(9223372036.0 - 978307200.0));
     }},
};

// Each row gets a new temporary folder, so files and modes left by one can't affect the next.
TEST(HostileValuesTest, AreRefusedOrHeldWithoutHarm) {
    for (const HostileValue& value : hostileValues) {
        SCOPED_TRACE(value.what);
        testsupport::TempDir folder;
        value.check(folder.path());
    }
}

} // namespace
} // namespace parlora
