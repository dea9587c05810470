/*
 * Checks a speaker directory that matches voice embeddings to named prints and keeps prints and
 * display names in JSON files under a root folder. The storage tests share one pattern: change a
 * directory through its public calls, then compare its list with the raw file text or with a
 * second directory opened on the same root. That second opening is what shows that data reached
 * the disk, since it shares only the files and the test clock. Time comes from a settable value,
 * so dates are exact, and a log capture lets tests check the reason for a skipped or refused
 * print.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/SpeakerDirectory.h"
#include "platform/log/LogCapture.h"
#include "tests/support/KillLoop.h"
#include "testing/TempDir.h"
#include "ModelFixtures.h"

using namespace parlora;
namespace fs = std::filesystem;
using Origin = VoicePrint::Origin;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Each test gets its own temporary root, so files written by one test are not seen by another.
struct DirectoryFixture : ::testing::Test {
    testsupport::TempDir root;
    Date now = testsupport::at(2026, 3, 3, 13, 5);
    platform::LogCapture log;

    fs::path file() const { return root / "Parlora" / "voiceprints.json"; }
    // The clock lambda captures the fixture, not a time: assigning to now also moves the clock of
    // directories that are already open. Each call builds a new directory on the same root, which
    // is how tests read back what was saved.
    SpeakerDirectory open() { return SpeakerDirectory(root.path(), [this] { return now; }); }
};

} // namespace

TEST(SpeakerSimilarityTest, CosineFollowsTheRules)
{
    struct Case {
        std::vector<float> centroid, embedding;
        float expected;
    };
    // For {3, 4} and {4, 3} the dot product is 24 and both lengths are 5, hence 24/25. Vectors
    // that can't be compared score -1, the lowest cosine, while those with no usable length score
    // 0.
    const Case cases[] = {
        {{1, 0}, {1, 0}, 1.0F},
        {{1, 0}, {0, 1}, 0.0F},
        {{1, 0}, {-2, 0}, -1.0F},
        {{3, 4}, {4, 3}, 24.0F / 25.0F},
        {{1, 0, 0}, {1, 0}, -1.0F}, // lengths differ
        {{}, {1}, -1.0F},
        {{0, 0}, {1, 1}, 0.0F},     // denominator 0
        {{1e-4F, 0}, {1e-3F, 0}, 0.0F}, // denominator 1e-7: at most 1e-6
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(SpeakerDirectory::cosineSimilarity(c.centroid, c.embedding), c.expected);
}

TEST_F(DirectoryFixture, BestMatchTakesTheMostSimilarEarliestPrintAtOrAboveTheThreshold)
{
    SpeakerDirectory directory = open();
    // With no prints there is no match, even though -2 lies below the lowest possible score.
    EXPECT_FALSE(directory.bestMatch(std::vector<float>{1, 0}, -2));
    // The order of learning matters from here on, because ties go to the print learned first.
    ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{1, 0}, Origin::userAssigned));
    ASSERT_TRUE(directory.learnVoice("Ben", std::vector<float>{0, 1}, Origin::userAssigned));
    ASSERT_TRUE(directory.learnVoice("Anna2", std::vector<float>{2, 0}, Origin::autoLabelled));
    // A zero vector is accepted as a print. It scores 0 against an embedding of the same length,
    // so it can tie with a print at right angles to it.
    ASSERT_TRUE(directory.learnVoice("Null", std::vector<float>{0, 0}, Origin::autoLabelled));

    struct Case {
        std::vector<float> embedding;
        float threshold;
        std::optional<std::string> expected;
    };
    // The empty embedding finds nothing even at -5, so it is turned away before scores count: a
    // mere length mismatch would score -1 and pass. The {1, 2, 3} rows show that -1 is an ordinary
    // score, which matches at a threshold of -1 but not at -0.5.
    const Case cases[] = {
        {{}, -5, std::nullopt},
        {{3, 0}, 0.4F, "Anna"},         // Anna and Anna2 tie at 1: the earlier wins
        {{0, 5}, 1.0F, "Ben"},          // exactly at the threshold
        {{1, 1}, 0.8F, std::nullopt},   // best is 0.707
        {{-1, 0}, 0.0F, "Ben"},         // Ben and the zero print score 0: Ben is earlier
        {{1, 2, 3}, -1.0F, "Anna"},     // every length differs: all score -1
        {{1, 2, 3}, -0.5F, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto match = directory.bestMatch(c.embedding, c.threshold);
        EXPECT_EQ(match ? std::optional(match->name) : std::nullopt, c.expected) << c.threshold;
    }
}

TEST_F(DirectoryFixture, LearningKeepsARunningMeanUnderTheStoredName)
{
    SpeakerDirectory directory = open();
    const std::vector<float> a{1, 2, 3}, b{4, 6, 8}, c{-2, 1, 0.5F};
    // The own voice is stored first, so it sits at index 0 and Anna at index 1 in the checks
    // below.
    ASSERT_TRUE(directory.setEnrolledSelf("You", std::vector<float>{9, 9, 9}));
    ASSERT_TRUE(directory.learnVoice("Anna", a, Origin::userAssigned));
    // Moving the clock between the samples makes createdAt and lastHeardAt differ, so a swap or an
    // overwritten creation date would show.
    now += std::chrono::minutes(5);
    ASSERT_TRUE(directory.learnVoice("ANNA", b, Origin::autoLabelled));
    ASSERT_TRUE(directory.learnVoice("anna", c, Origin::autoLabelled));
    // The name is matched without regard to case here too, so this adds a second sample to "You"
    // instead of a new print.
    ASSERT_TRUE(directory.learnVoice("you", std::vector<float>{9, 9, 9}, Origin::autoLabelled));

    const auto prints = directory.prints();
    ASSERT_EQ(prints.size(), 2U);
    const VoicePrint& anna = prints[1];
    EXPECT_EQ(anna.name, "Anna");
    // The first origin stays, although both later samples came in as autoLabelled.
    EXPECT_EQ(anna.origin, Origin::userAssigned);
    EXPECT_EQ(anna.sampleCount, 3);
    // The first component goes 1, then 2.5, then (1 + 4 - 2) / 3 = 1. Weighting the newest sample
    // as half would give 0.25 instead. The tolerance allows for rounding in the running mean.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(anna.centroid[i], (a[i] + b[i] + c[i]) / 3.0F, 1e-5F) << i;
    EXPECT_EQ(anna.createdAt, testsupport::at(2026, 3, 3, 13, 5));
    EXPECT_EQ(anna.lastHeardAt, now);
    EXPECT_EQ(prints[0].origin, Origin::enrolledSelf) << "an automatic match keeps the own voice's origin";
    EXPECT_EQ(prints[0].sampleCount, 2);

    // Another length replaces the centroid and starts counting again.
    ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{1, 1}, Origin::autoLabelled));
    EXPECT_EQ(directory.prints()[1].centroid, (std::vector<float>{1, 1}));
    EXPECT_EQ(directory.prints()[1].sampleCount, 1);
}

TEST_F(DirectoryFixture, RefusedEmbeddingsLeaveListAndFileUntouched)
{
    SpeakerDirectory directory = open();
    ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{1, 2}, Origin::userAssigned));
    const std::string before = readFile(file());
    // Empty, not-a-number and infinite input must be refused both for a known name and for a new
    // one, as well as for the own voice.
    const std::vector<float> refused[] = {{}, {NAN, 1}, {1, INFINITY}};
    for (const auto& embedding : refused) {
        EXPECT_FALSE(directory.learnVoice("Anna", embedding, Origin::autoLabelled));
        EXPECT_FALSE(directory.learnVoice("Neu", embedding, Origin::autoLabelled));
        EXPECT_FALSE(directory.setEnrolledSelf("You", embedding));
    }
    // A mean that would overflow the float range is refused too.
    ASSERT_TRUE(directory.learnVoice("Big", std::vector<float>{3e38F}, Origin::userAssigned));
    const std::string withBig = readFile(file());
    // The two samples add up to 6e38, past the largest float of about 3.4e38, though each one
    // alone is a valid value.
    EXPECT_FALSE(directory.learnVoice("Big", std::vector<float>{3e38F}, Origin::userAssigned));
    EXPECT_EQ(readFile(file()), withBig);
    // Anna and Big are the only prints, so no refused call created "Neu", and Anna's count of 1
    // shows that her refused samples were not counted.
    EXPECT_EQ(directory.prints().size(), 2U);
    EXPECT_EQ(directory.prints()[0].sampleCount, 1);
    EXPECT_NE(before, withBig);
}

TEST_F(DirectoryFixture, EnrolledOwnVoiceIsKeptApartAndSingle)
{
    SpeakerDirectory directory = open();
    ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{1, 0}, Origin::userAssigned));
    ASSERT_TRUE(directory.setEnrolledSelf("You", std::vector<float>{0, 1}));
    ASSERT_TRUE(directory.learnVoice("Ben", std::vector<float>{1, 1}, Origin::autoLabelled));
    // Enrolling under another name replaces the earlier own voice, and the new print goes to the
    // end of the list, behind Ben.
    ASSERT_TRUE(directory.setEnrolledSelf("Ich", std::vector<float>{0, 2}));

    auto prints = directory.prints();
    ASSERT_EQ(prints.size(), 3U);
    EXPECT_EQ(prints[2].name, "Ich");
    EXPECT_EQ(prints[2].origin, Origin::enrolledSelf);
    EXPECT_EQ(directory.enrolledSelfPrint()->name, "Ich");

    ASSERT_TRUE(directory.removeEnrolledSelf());
    EXPECT_FALSE(directory.enrolledSelfPrint());
    prints = directory.prints();
    ASSERT_EQ(prints.size(), 2U);
    EXPECT_EQ(prints[0].name, "Anna");
    EXPECT_EQ(prints[1].name, "Ben");
    // Equality with a freshly opened directory shows that the removal was saved too, along with
    // the order of the remaining prints.
    EXPECT_EQ(open().prints(), prints);
}

TEST_F(DirectoryFixture, FileIsCompactJsonAndReadsBackEqual)
{
    SpeakerDirectory directory = open();
    // A quarter of a second shows that dates keep their fraction: it comes out as .25 in the
    // expected text.
    now += std::chrono::milliseconds(250);
    ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{0.1F, -2.5F}, Origin::userAssigned));
    const std::string text = readFile(file());
    const auto document = nlohmann::json::parse(text);
    ASSERT_EQ(document.size(), 1U);
    // The id is made when the print is learned, so the expected text has to take it from the
    // directory.
    const std::string id = directory.prints()[0].id.uuidString();
    // Comparing text instead of parsed values also fixes the key order, the absence of spaces and
    // the short form of floats: 0.1F must appear as 0.1, not as the longer digits it gets when
    // widened to double.
    const std::string expected = R"([{"id":")" + id +
                                 R"(","name":"Anna","centroid":[0.1,-2.5],"sampleCount":1,"createdAt":794235900.25,)"
                                 R"("lastHeardAt":794235900.25,"origin":"userAssigned"}])";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(open().prints(), directory.prints());
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "Parlora"), fs::directory_iterator{}), 1);
}

TEST_F(DirectoryFixture, DamagedElementIsSkippedAndTheOriginalKeptAsideBeforeTheNextSave)
{
    fs::create_directories(root / "Parlora");
    const std::string good = R"({"id":"00000000-0000-4000-8000-000000000001","name":"Anna","centroid":[1,0],)"
                             R"("sampleCount":2,"createdAt":1.5,"lastHeardAt":2,"origin":"userAssigned"})";
    // This element lacks only lastHeardAt, so one missing field is enough to have it skipped. Its
    // zero-based position gives the 1 in the log message.
    const std::string bad = R"({"id":"00000000-0000-4000-8000-000000000002","name":"Ben","centroid":[0,1],)"
                            R"("sampleCount":1,"createdAt":1,"origin":"autoLabelled"})";
    const std::string original = "[" + good + "," + bad + "]";
    writeFile(file(), original);

    SpeakerDirectory directory = open();
    ASSERT_EQ(directory.prints().size(), 1U);
    EXPECT_EQ(directory.prints()[0].name, "Anna");
    EXPECT_EQ(directory.prints()[0].sampleCount, 2);
    EXPECT_TRUE(log.contains("skipped voice print 1"));
    EXPECT_EQ(readFile(file()), original) << "nothing is written at creation";

    // The first save drops the unreadable element from the main file, so the original has to be
    // set aside by then or Ben's data would be lost.
    ASSERT_TRUE(directory.learnVoice("Cleo", std::vector<float>{1, 1}, Origin::userAssigned));
    EXPECT_EQ(readFile(root / "Parlora" / "voiceprints.json.damaged"), original);
    // Anna and Cleo are read back; Ben survives only in the file kept aside.
    EXPECT_EQ(open().prints().size(), 2U);
}

TEST_F(DirectoryFixture, UnparsableFileIsKeptAsideAndSecondBackupGetsTheNextName)
{
    fs::create_directories(root / "Parlora");
    // A backup already in place must not be overwritten, so the next one takes the suffix -1.
    writeFile(root / "Parlora" / "voiceprints.json.damaged", "older");
    writeFile(file(), "{ broken");
    SpeakerDirectory directory = open();
    EXPECT_TRUE(directory.prints().empty());
    ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{1}, Origin::userAssigned));
    EXPECT_EQ(readFile(root / "Parlora" / "voiceprints.json.damaged-1"), "{ broken");
    EXPECT_EQ(readFile(root / "Parlora" / "voiceprints.json.damaged"), "older");
}

TEST_F(DirectoryFixture, DisplayNamesReadFromSpeakersFile)
{
    EXPECT_TRUE(open().legacyNames().empty()) << "missing file";
    fs::create_directories(root / "Parlora");
    struct Case {
        const char* content;
        SpeakerDirectory::DisplayNames expected;
    };
    // Where the top level is not an object, or the file is empty, the result is an empty map, not
    // a failure.
    const Case cases[] = {
        {R"({"Speaker A":"Anna","You":"Ich"})", {{"Speaker A", "Anna"}, {"You", "Ich"}}},
        // A member that is no text is dropped alone; the valid names stay.
        {R"({"Speaker A":"Anna","Speaker B":3,"You":"Ich"})", {{"Speaker A", "Anna"}, {"You", "Ich"}}},
        {R"({"Speaker B":null})", {}},
        {R"(["Anna"])", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // The file is rewritten for each case and read by a newly opened directory, so no names
        // carry over from the case before.
        writeFile(root / "Parlora" / "speakers.json", c.content);
        EXPECT_EQ(open().legacyNames(), c.expected) << c.content;
    }
    EXPECT_EQ(open().legacyURL(), root / "Parlora" / "speakers.json");
}

TEST_F(DirectoryFixture, ARenameAfterABadMemberKeepsTheOtherNamesAndTheDamagedFile)
{
    fs::create_directories(root / "Parlora");
    const std::string damaged = R"({"Speaker A":"Anna","Speaker B":3})";
    writeFile(root / "Parlora" / "speakers.json", damaged);
    SpeakerDirectory directory = open();
    ASSERT_TRUE(directory.setLegacyName("You", "Ich"));
    // The valid name that was read is written back next to the new one. The number under "Speaker
    // B" is gone from here and remains only in the damaged copy.
    EXPECT_EQ(readFile(root / "Parlora" / "speakers.json"), R"({"Speaker A":"Anna","You":"Ich"})");
    EXPECT_EQ(readFile(root / "Parlora" / "speakers.json.damaged"), damaged);
}

TEST_F(DirectoryFixture, SettingADisplayNameWritesTheSpeakersFile)
{
    SpeakerDirectory directory = open();
    ASSERT_TRUE(directory.setLegacyName("Speaker B", "Ben"));
    ASSERT_TRUE(directory.setLegacyName("Speaker A", "Anna"));
    // B was set before A, yet A comes first: the file is ordered by key, not by the order of the
    // calls.
    EXPECT_EQ(readFile(root / "Parlora" / "speakers.json"), R"({"Speaker A":"Anna","Speaker B":"Ben"})");
    EXPECT_EQ(open().legacyNames().at("Speaker B"), "Ben");
}

TEST_F(DirectoryFixture, TemporariesOfKilledSavesAreRemovedWhenTheDirectoryOpens)
{
    SpeakerDirectory directory = open();
    const std::vector<float> embedding(256, 0.25F);
    // A complete save before the kills ensures there is a whole file to find, even if no later
    // write gets to finish.
    ASSERT_TRUE(directory.setEnrolledSelf("You", embedding));
    // The child is killed at a random instant: what the file holds afterwards is what is looked at.
    const int killed = testsupport::killWhileWriting(40, [&] {
        [[maybe_unused]] const bool written = directory.setEnrolledSelf("You", embedding);
    });
    // Enough writes must really have been cut short, or the checks below would pass without
    // anything to clean up.
    ASSERT_GT(killed, 30);
    // Reopening has to wait for this: a writer still at work could leave a temporary behind after
    // the clean-up.
    ASSERT_TRUE(testsupport::waitUntilNoWriterHolds(root / "Parlora"));

    SpeakerDirectory reopened = open();
    for (const auto& entry : fs::directory_iterator(root / "Parlora"))
        EXPECT_EQ(entry.path().filename(), "voiceprints.json") << "left behind";
    ASSERT_EQ(reopened.prints().size(), 1U) << "every kill leaves a whole file";
    // The permissions must be exactly read and write for the owner, with nothing for group or
    // others, also after interrupted saves.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

// A date the reader would refuse is never written: the file keeps what it held, and the refusal
// names the field.
TEST_F(DirectoryFixture, PrintDatedPastWhatTheFileCanHoldIsNotWritten)
{
    SpeakerDirectory directory = open();
    // Saved while the clock is still in range, this print gives the file content that the refused
    // save must leave alone.
    ASSERT_TRUE(directory.setEnrolledSelf("You", std::vector<float>{1, 0}));
    const std::string before = readFile(file());
    now = testsupport::at(2262, 4, 11, 23, 47, 16); // past the clock's last whole second
    EXPECT_FALSE(directory.learnVoice("Anna", std::vector<float>{0, 1}, Origin::userAssigned));
    EXPECT_TRUE(log.contains("createdAt lies outside"));
    EXPECT_EQ(readFile(file()), before);

    now = testsupport::at(2262, 4, 11, 23, 0);
    // A new directory starts from the file, which holds only "You", so the two prints read back
    // below are that one and Anna.
    SpeakerDirectory fresh = open();
    EXPECT_TRUE(fresh.learnVoice("Anna", std::vector<float>{0, 1}, Origin::userAssigned));
    EXPECT_EQ(open().prints().size(), 2U) << "a print of 2262 reads back";
}
