/*
 * Checks how a meeting is turned into JSON and back, against golden files. Most tests start from
 * one full meeting that exists twice, as a struct from fullMeeting() and as text in
 * full_meeting.json; the first test ties the two together. The others then change a little of one
 * side and look at the other: edits to the JSON go through fromJson, edits to the struct through
 * encode. Between them they fix what a reader forgives, what fails the whole document, and what
 * can't be written or comes back changed.
 */
#include <nlohmann/json.hpp>
#include <cmath>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "testing/TempDir.h"
#include "ModelFixtures.h"

using namespace parlora;
using nlohmann::json;
using testsupport::fullMeeting;
using testsupport::goldenPath;
using testsupport::readFile;

namespace {

// Parses the golden file anew on each call, so a case can edit its document without touching the
// next one's.
json fullDocument()
{
    return json::parse(readFile(goldenPath("full_meeting.json")));
}

} // namespace

// Encoding is compared with the file's exact text, so member order and layout count as well. A
// round trip alone would miss a change made alike in writing and reading, such as a renamed
// member, which would leave older files unreadable.
TEST(MeetingJsonTest, FullMeetingWritesTheGoldenDocumentAndReadsBackEqual)
{
    const std::string golden = readFile(goldenPath("full_meeting.json"));
    EXPECT_EQ(MeetingJson::encode(fullMeeting()), golden);
    EXPECT_EQ(MeetingJson::decode(golden), fullMeeting());
}

// What a quit recorded of a track it left unfinished, what the next start found missing of it, and what
// a disk cost a track while it was recorded: written only where there, read back equal; an earlier
// version's file has none of them, and one of the wrong form fails naming it.
TEST(MeetingJsonTest, TheTracksEndsAreNumbersWrittenOnlyWhereThere)
{
    // One value of each kind (recorded, missing, lost) is set, and its counterpart for the other
    // track stays empty. A mix-up of the microphone's and the system's members would therefore
    // show.
    Meeting m = fullMeeting();
    m.micRecordedSeconds = 8.4;
    m.systemMissingSeconds = 1.3;
    m.micLostSeconds = 12.5;
    // Parsed again so that the checks look at members and numbers and not at the text's layout.
    const json document = json::parse(MeetingJson::encode(m));
    EXPECT_EQ(document.at("micRecordedSeconds"), 8.4);
    EXPECT_EQ(document.at("systemMissingSeconds"), 1.3);
    EXPECT_EQ(document.at("micLostSeconds"), 12.5);
    EXPECT_FALSE(document.contains("systemRecordedSeconds") || document.contains("micMissingSeconds")
                 || document.contains("systemLostSeconds"));
    EXPECT_EQ(MeetingJson::decode(document.dump()), m);

    // The golden file stands in for the earlier version's: it has none of the six members, and
    // each must read as absent, not as zero.
    const Meeting earlier = MeetingJson::decode(readFile(goldenPath("full_meeting.json")));
    EXPECT_FALSE(earlier.micRecordedSeconds || earlier.systemRecordedSeconds || earlier.micMissingSeconds
                 || earlier.systemMissingSeconds || earlier.micLostSeconds || earlier.systemLostSeconds);

    // "1,3" is a text, so it must be neither converted nor passed over as if the optional member
    // were absent.
    for (const char* key : {"systemMissingSeconds", "micLostSeconds"}) {
        json wrong = document;
        wrong[key] = "1,3";
        try {
            MeetingJson::fromJson(wrong);
            // Reached only if fromJson accepted the text.
            ADD_FAILURE() << "a text read as seconds";
        } catch (const MeetingJsonError& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
}

// The document has four members and nothing else, so all the rest must come from defaults. Its id
// is in lower case, while the golden file it is written back to has it in upper case.
TEST(MeetingJsonTest, SmallestDocumentReadsAsCompletedWithEmptyLists)
{
    const Meeting m = MeetingJson::decode(
        R"({"id":"00000000-0000-4000-8000-0000000000ab","title":"T","date":"2025-03-14T09:26:53Z","duration":0})");
    EXPECT_EQ(m.status, MeetingStatus::completed);
    EXPECT_EQ(m.title, "T");
    EXPECT_FALSE(m.transcript || m.summary || m.micAudioPath || m.systemAudioPath || m.errorMessage ||
                 m.expectedSpeakerCount || m.agenda);
    EXPECT_TRUE(m.participants.empty() && m.highlights.empty() && m.tags.empty() && m.chatMessages.empty() &&
                m.agentQuestions.empty());
    // Written again: all five lists as empty arrays, the status, no absent member, upper-case id.
    EXPECT_EQ(MeetingJson::encode(m), readFile(goldenPath("minimal_meeting.json")));
}

// An absent or null optional member reads as its default here; the test after this one holds the
// values that are present but wrong.
TEST(MeetingJsonTest, TopLevelIsLenientForMissingOrNullMembers)
{
    // `edit` and `check` are plain function pointers, so the lambdas in the table can't capture
    // anything; a case works only on what it is handed.
    struct Case {
        const char* what;
        void (*edit)(json&);
        void (*check)(const Meeting&);
    };
    // Two cases turn on a value: 4.0 is accepted as the count 4 because it has no fraction, where
    // 2.5 is refused further down, and 14:05 at +01:00 is the same moment as the fixture's 13:05
    // UTC.
    const Case cases[] = {
        {"status null", [](json& d) { d["status"] = nullptr; },
         [](const Meeting& m) { EXPECT_EQ(m.status, MeetingStatus::completed); }},
        {"lists null or missing", [](json& d) { d["tags"] = nullptr; d.erase("highlights"); },
         [](const Meeting& m) { EXPECT_TRUE(m.tags.empty() && m.highlights.empty()); }},
        {"transcript null", [](json& d) { d["transcript"] = nullptr; },
         [](const Meeting& m) { EXPECT_FALSE(m.transcript); }},
        {"unknown member ignored", [](json& d) { d["futureField"] = {1, 2}; },
         [](const Meeting& m) { EXPECT_EQ(m, fullMeeting()); }},
        {"nested optional null", [](json& d) { d["transcript"]["segments"][0]["speakerLabel"] = nullptr; },
         [](const Meeting& m) { EXPECT_FALSE(m.transcript->segments[0].speakerLabel); }},
        {"integral float count", [](json& d) { d["expectedSpeakerCount"] = 4.0; },
         [](const Meeting& m) { EXPECT_EQ(m.expectedSpeakerCount, 4); }},
        {"date with offset", [](json& d) { d["date"] = "2026-03-03T14:05:00+01:00"; },
         [](const Meeting& m) { EXPECT_EQ(m.date, fullMeeting().date); }},
        {"unknown nested containers skipped",
         [](json& d) {
             // An array and objects inside one another, down to a null. The reader has to step
             // over the whole value and still read the members beside it, hence the comparison
             // with the full meeting.
             d["transcript"]["segments"][0]["words"] = {{{"w", "Hallo"}, {"p", {0.5, {{"x", nullptr}}}}}};
             d["summary"]["extra"] = json::object();
         },
         [](const Meeting& m) { EXPECT_EQ(m, fullMeeting()); }},
    };
    for (const Case& c : cases) {
        json document = fullDocument();
        c.edit(document);
        SCOPED_TRACE(c.what);
        c.check(MeetingJson::fromJson(document));
    }
}

// One bad member fails the whole document instead of being dropped, so a damaged file isn't taken
// for a meeting with less in it.
TEST(MeetingJsonTest, BadValuesFailTheWholeDocumentNamingTheMember)
{
    struct Case {
        const char* what;
        void (*edit)(json&);
        // Matched anywhere in the message, so "dueDate" is enough for a longer path that ends in
        // it.
        const char* member; // part of the error message
    };
    // Paths in messages count list entries from zero: removing the source of the second segment
    // must name transcript.segments[1].source. Null is judged by place: a null top-level list such
    // as tags reads as empty, but a null summary.decisions fails, as does a null title.
    const Case cases[] = {
        {"missing id", [](json& d) { d.erase("id"); }, "id"},
        {"null title", [](json& d) { d["title"] = nullptr; }, "title"},
        {"missing duration", [](json& d) { d.erase("duration"); }, "duration"},
        {"duration as text", [](json& d) { d["duration"] = "12"; }, "duration"},
        {"status in capitals", [](json& d) { d["status"] = "Completed"; }, "status"},
        {"tags not strings", [](json& d) { d["tags"] = {1}; }, "tags"},
        {"transcript without language", [](json& d) { d["transcript"].erase("language"); }, "transcript.language"},
        {"segment without source", [](json& d) { d["transcript"]["segments"][1].erase("source"); },
         "transcript.segments[1].source"},
        {"segment id not a UUID", [](json& d) { d["transcript"]["segments"][0]["id"] = "x"; },
         "transcript.segments[0].id"},
        {"action item flag as text", [](json& d) { d["summary"]["actionItems"][0]["isCompleted"] = "yes"; },
         "summary.actionItems[0].isCompleted"},
        {"due date with fraction", [](json& d) { d["summary"]["actionItems"][0]["dueDate"] = "2026-03-10T09:00:00.5Z"; },
         "dueDate"},
        {"highlight kind unknown", [](json& d) { d["highlights"][1]["kind"] = "note"; }, "highlights[1].kind"},
        {"participant without label", [](json& d) { d["participants"][0].erase("speakerLabel"); }, "speakerLabel"},
        {"chat role unknown", [](json& d) { d["chatMessages"][0]["role"] = "system"; }, "role"},
        {"question answered missing", [](json& d) { d["agentQuestions"][0].erase("answered"); }, "answered"},
        {"summary not an object", [](json& d) { d["summary"] = json::array(); }, "summary"},
        {"fractional speaker count", [](json& d) { d["expectedSpeakerCount"] = 2.5; }, "expectedSpeakerCount"},
        {"date without zone", [](json& d) { d["date"] = "2026-03-03T13:05:00"; }, "date"},
        {"title as object", [](json& d) { d["title"] = json::object(); }, "title"},
        {"segments not an array", [](json& d) { d["transcript"]["segments"] = json::object(); }, "transcript.segments"},
        {"segment not an object", [](json& d) { d["transcript"]["segments"][1] = "text"; }, "transcript.segments[1]"},
        {"key point not a string", [](json& d) { d["summary"]["keyPoints"][1] = json::array(); }, "keyPoints"},
        {"participants as number", [](json& d) { d["participants"] = 5; }, "participants"},
        {"nested required null", [](json& d) { d["summary"]["decisions"] = nullptr; }, "summary.decisions"},
    };
    for (const Case& c : cases) {
        json document = fullDocument();
        c.edit(document);
        try {
            MeetingJson::fromJson(document);
            // Reached only if the edited document was accepted.
            ADD_FAILURE() << c.what << ": read as a meeting";
        } catch (const MeetingJsonError& error) {
            EXPECT_NE(std::string(error.what()).find(c.member), std::string::npos) << c.what << ": " << error.what();
        }
    }
    // Valid JSON that isn't an object, no text at all, and text after the first value. The
    // expected type is MeetingJsonError, so a parse exception of the JSON library must not come
    // through as itself.
    for (const char* text : {"[1,2]", "5", "", "{} {}", "{\"id\":1} trailing"})
        EXPECT_THROW(MeetingJson::decode(text), MeetingJsonError) << text;
    EXPECT_THROW(MeetingJson::decode("{\"id\":"), MeetingJsonError);
    // The variant that doesn't throw: bad text gives an empty result.
    EXPECT_FALSE(MeetingJson::tryDecode("not json"));
}

// JSON has no NaN or infinity, and the library would write null in their place without an error.
// Refusing at encode keeps a file from being written with its number lost.
TEST(MeetingJsonTest, NumbersThatAreNotFiniteCannotBeWritten)
{
    // Required and optional numbers at different depths, since each place that writes a number has
    // to make the check.
    const std::pair<const char*, void (*)(Meeting&)> cases[] = {
        {"duration", [](Meeting& m) { m.duration = NAN; }},
        {"segment start", [](Meeting& m) { m.transcript->segments[0].startTime = INFINITY; }},
        {"segment end", [](Meeting& m) { m.transcript->segments[1].endTime = -INFINITY; }},
        {"highlight end", [](Meeting& m) { m.highlights[0].endTimestamp = NAN; }},
        {"highlight time", [](Meeting& m) { m.highlights[1].timestamp = NAN; }},
        {"question window", [](Meeting& m) { m.agentQuestions[0].contextWindowStart = INFINITY; }},
    };
    for (const auto& [what, change] : cases) {
        // A fresh meeting for each case, so that the one changed number alone can cause the
        // failure.
        Meeting m = fullMeeting();
        change(m);
        EXPECT_THROW(MeetingJson::encode(m), MeetingJsonError) << what;
    }
}

// Dates are written in whole seconds and the fraction is cut off, not rounded: 13:05:00.750 comes
// back as 13:05:00, not 13:05:01.
TEST(MeetingJsonTest, FractionalDateReadsBackAtTheWholeSecond)
{
    Meeting m = fullMeeting();
    m.date += std::chrono::milliseconds(750);
    const Meeting reloaded = MeetingJson::decode(MeetingJson::encode(m));
    EXPECT_EQ(reloaded.date, fullMeeting().date);
    // The lost fraction makes the reloaded meeting unequal, so code that compares a meeting in
    // memory with its file must allow for it.
    EXPECT_NE(reloaded, m);
}

// By default the JSON library throws on malformed UTF-8, so a single bad byte in a transcript
// would keep the whole meeting from being saved.
TEST(MeetingJsonTest, MalformedUtf8IsWrittenAsReplacementAndStaysReadable)
{
    Meeting m = fullMeeting();
    // C3 opens a two-byte character whose second byte is absent.
    m.transcript->segments[0].text = "caf\xC3"; // a character cut in half by the recogniser
    // A valid three-byte character and a control character, which JSON allows only in escaped
    // form; neither may be replaced.
    m.title = "ok \xE2\x82\xAC \x01";
    const Meeting reloaded = MeetingJson::decode(MeetingJson::encode(m));
    // EF BF BD is U+FFFD, the replacement character: one for the broken byte, with the text before
    // it unchanged.
    EXPECT_EQ(reloaded.transcript->segments[0].text, "caf\xEF\xBF\xBD");
    EXPECT_EQ(reloaded.title, m.title);
}
