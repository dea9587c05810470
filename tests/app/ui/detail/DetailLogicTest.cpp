/*
 * Feeds hand-built meetings, segments and markers to the free functions that decide what the
 * meeting detail page shows, and compares the returned slots, texts, tones and times. No view is
 * created; each expectation is on a plain return value. Wider rule sets sit in local case tables
 * that a loop runs through, with the case named in the failure message. The tests share no fixture
 * object and can run in any order. Expected texts are the exact German wording, so rewording a
 * label means changing it here too.
 */
#include <gtest/gtest.h>

#include "app/ui/detail/DetailLogic.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui::detail {
namespace {

// Times are in seconds. Without a label the segment counts as unlabelled: speakerLabels skips it,
// while speakerGroups files it under "?". The random id keeps two segments with equal times
// distinct.
TranscriptSegment seg(double start, double end, std::optional<std::string> label = std::nullopt)
{
    TranscriptSegment s;
    s.id = Uuid::random();
    s.startTime = start;
    s.endTime = end;
    s.speakerLabel = std::move(label);
    return s;
}

// An end makes the marker a range; std::nullopt makes it a point, or for a bookmark a range left
// open. The default kind is deliberately not bookmark, because tests that omit the kind rely on
// the rule for points.
HighlightMarker marker(double at, std::optional<double> end, HighlightMarker::Kind kind = HighlightMarker::Kind::important)
{
    HighlightMarker m;
    m.id = Uuid::random();
    m.timestamp = at;
    m.endTimestamp = end;
    m.kind = kind;
    return m;
}

TEST(DetailLogicTest, SlotsForEachMeetingState)
{
    struct Case {
        const char* name;
        Meeting meeting;
        bool captured;
        SummarySlot summary;
        TranscriptSlot transcript;
        // Last and defaulted, so only the one row that needs it has to spell it out.
        bool starting = false; // a start is under way somewhere in the program
    };
    Meeting empty;
    empty.status = MeetingStatus::completed;
    // A transcript that exists but holds no segments. It turns the summary slot from none into
    // prompt, while the transcript slot stays emptyState just as with no transcript at all.
    Meeting emptyTranscript = empty;
    emptyTranscript.transcript = Transcript{};
    Meeting stale = screens::UiFixtures::staleRecordingMeeting();
    // The same stored meeting appears in three rows and gets three slots: interrupted when nothing
    // captures it, none while a start is under way, live once it is captured. The context makes
    // the difference, not the meeting's data.
    Meeting recording = stale;
    const std::vector<Case> cases = {
        {"completed", screens::UiFixtures::completedMeeting(), false, SummarySlot::summary, TranscriptSlot::panel},
        {"older without summary", screens::UiFixtures::olderMeeting(), false, SummarySlot::prompt, TranscriptSlot::panel},
        {"transcribing", screens::UiFixtures::transcribingMeeting(), false, SummarySlot::none, TranscriptSlot::none},
        {"failed", screens::UiFixtures::failedMeeting(), false, SummarySlot::none, TranscriptSlot::emptyState},
        {"stale recording", stale, false, SummarySlot::none, TranscriptSlot::interrupted},
        {"its start under way", recording, false, SummarySlot::none, TranscriptSlot::none, true},
        {"captured now", recording, true, SummarySlot::none, TranscriptSlot::live},
        {"empty transcript", emptyTranscript, false, SummarySlot::prompt, TranscriptSlot::emptyState},
        {"nothing", empty, false, SummarySlot::none, TranscriptSlot::emptyState},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summarySlot(c.meeting), c.summary) << c.name;
        // Context fields not named here keep their defaults, so these rows test neither live lines
        // nor running processing; the next test does.
        EXPECT_EQ(transcriptSlot(c.meeting, {.captured = c.captured, .recordingStarts = c.starting}), c.transcript) << c.name;
    }
}

// After the stop the live lines stand until the transcript replaces them; a meeting being processed
// without any shows nothing under its banner rather than a failed transcription, also where another
// view model (the tray panel's) processes it and only its stored status tells so.
TEST(DetailLogicTest, AMeetingBeingProcessedKeepsItsLiveLinesUntilItsTranscriptComes)
{
    struct Case {
        const char* name;
        MeetingStatus status;
        bool withSegments;
        TranscriptContext context;
        TranscriptSlot expected;
    };
    // With an empty context only transcribing and diarizing give an empty slot, since those steps
    // still lead to a transcript. Summarizing without a transcript falls through to the empty
    // state, as does completed. In the failed row liveLines is set and still loses to the status.
    const Case cases[] = {
        {"stopped, live lines at hand", MeetingStatus::transcribing, false, {.beingProcessed = true, .liveLines = true}, TranscriptSlot::live},
        {"stopped, no live line", MeetingStatus::transcribing, false, {.beingProcessed = true}, TranscriptSlot::none},
        {"the transcript arrived", MeetingStatus::diarizing, true, {.beingProcessed = true, .liveLines = true}, TranscriptSlot::panel},
        {"transcribed by the other view model", MeetingStatus::transcribing, false, {}, TranscriptSlot::none},
        {"its speakers analysed by the other view model", MeetingStatus::diarizing, false, {}, TranscriptSlot::none},
        {"a failed processing", MeetingStatus::failed, false, {.liveLines = true}, TranscriptSlot::emptyState},
        {"done without a transcript", MeetingStatus::completed, false, {}, TranscriptSlot::emptyState},
        {"summarised without a transcript", MeetingStatus::summarizing, false, {}, TranscriptSlot::emptyState},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so a status or transcript set for one case can't leak into the
        // next.
        Meeting m = screens::UiFixtures::transcribingMeeting();
        m.status = c.status;
        // Audio on record keeps the failed row apart from a meeting that failed before anything
        // was kept, which has its own test below.
        m.micAudioPath = "/a/mic.wav";
        // The one row with segments also has liveLines set, which proves that the transcript wins
        // as soon as it has content.
        if (c.withSegments)
            m.transcript = Transcript{{seg(0, 2, "You")}, "de"};
        EXPECT_EQ(transcriptSlot(m, c.context), c.expected) << c.name;
    }
}

// The banner of a meeting another view model processes names what its status says is made.
TEST(DetailLogicTest, TheStageOfAProcessingSeenOnlyInTheStoredStatus)
{
    // Summarizing has no stage text here although work is going on: the stage covers only the
    // steps that make the transcript.
    const std::pair<MeetingStatus, QString> cases[] = {
        {MeetingStatus::transcribing, QStringLiteral("Transkribiere…")},
        {MeetingStatus::diarizing, QStringLiteral("Erkenne Sprecher…")},
        {MeetingStatus::summarizing, QString()},
        {MeetingStatus::completed, QString()},
        {MeetingStatus::failed, QString()},
        {MeetingStatus::recording, QString()},
    };
    for (const auto& [status, stage] : cases) {
        Meeting m;
        m.status = status;
        EXPECT_EQ(processingStageOf(status), stage) << toString(status);
        // The two functions must agree for each status. If they drifted apart, a meeting could
        // show an empty transcript area with no stage to explain it, or a stage above an empty
        // state.
        EXPECT_EQ(transcriptInProgress(m), !stage.isEmpty()) << toString(status);
    }
}

TEST(DetailLogicTest, TheEmptyStateOffersARetryOnlyWithAudioAndNothingRunning)
{
    // This fixture comes without an audio path, which the first check depends on.
    Meeting m = screens::UiFixtures::transcribingMeeting();
    EXPECT_FALSE(emptyStateOffersRetry(m, false)) << "no audio";
    // One track is enough; the microphone path stays unset. The second argument, true while
    // processing runs, then overrides the audio.
    m.systemAudioPath = "/a/system.wav";
    EXPECT_TRUE(emptyStateOffersRetry(m, false));
    EXPECT_FALSE(emptyStateOffersRetry(m, true)) << "still being processed";
}

// A meeting that failed before anything of it was kept has nothing to transcribe: neither its empty
// state nor its error banner offers it. Audio or a transcript of a failed meeting still can be retried.
TEST(DetailLogicTest, AMeetingThatFailedBeforeAnyAudioOffersNoTranscription)
{
    // Despite its name the helper takes the status, and one row passes recording. With transcript
    // set it adds a Transcript without segments, whose mere presence counts as something kept. The
    // error message is the same in all rows, so it can't be what tells them apart.
    const auto failed = [](std::optional<std::string> mic, bool transcript, MeetingStatus status) {
        Meeting m = Meeting::startingNow("Jour fixe", Date{});
        m.status = status;
        m.errorMessage = "Aufnahme: Mikrofon liefert kein Audio.";
        m.micAudioPath = std::move(mic);
        if (transcript) m.transcript = Transcript{};
        return m;
    };
    // The columns nothing and retry are not opposites: a running recording without audio is false
    // in both, because only a failed meeting can be called empty or be retried.
    const struct {
        const char* name;
        Meeting meeting;
        bool nothing;
        bool retry;
    } cases[] = {
        {"a start that failed", failed(std::nullopt, false, MeetingStatus::failed), true, false},
        {"a failed transcription of audio", failed("/a/mic.wav", false, MeetingStatus::failed), false, true},
        {"a failed summary of a transcript", failed(std::nullopt, true, MeetingStatus::failed), false, true},
        // Its message is no failure a new run could mend.
        {"a recording still running", failed(std::nullopt, false, MeetingStatus::recording), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nothingRecorded(c.meeting), c.nothing);
        EXPECT_EQ(errorOffersRetry(c.meeting), c.retry);
        // The slot itself remains the empty state; only its retry offer goes away.
        if (c.nothing) {
            EXPECT_FALSE(emptyStateOffersRetry(c.meeting, false));
            EXPECT_EQ(transcriptSlot(c.meeting, {}), TranscriptSlot::emptyState);
        }
    }
}

// The live transcript claims to listen only with a model loaded.
TEST(DetailLogicTest, LiveNoticeFollowsTheSpeechModel)
{
    const QString base = QStringLiteral("openai_whisper-base");
    const QString small = QStringLiteral("openai_whisper-small");
    const QString failure = QStringLiteral("Sprachmodell „Base“ konnte nicht geladen werden: keine Verbindung zum Modell-Server.");
    // Begins with a blank because it is appended to the waiting and loading texts. The failed text
    // goes without it, as no live transcript is coming.
    const QString later = QStringLiteral(" Das Live-Transkript beginnt, sobald es bereit ist; die Aufnahme läuft.");
    struct Case {
        const char* name;
        // Filled by position in the rows below: loaded, model being loaded, progress from 0 to 1,
        // failure message, model that failed, chosen model.
        LiveModelState state;
        QString kind;
        QString text;
    };
    // The rows fix a precedence. A loaded model wins even with an old failure on record, and a
    // failure counts only if it belongs to the chosen model; one of "Small" leaves "Base" waiting.
    // While loading, the text names the model being loaded, not the chosen one. Progress is cut,
    // not rounded: 0.426 is 42.6 per cent and reads 42 %.
    const std::vector<Case> cases{
        {"loaded", {true, {}, 0, failure, base, base}, QStringLiteral("listening"),
         QStringLiteral("Höre zu… die ersten Sätze erscheinen nach ~5 Sekunden.")},
        {"nothing yet", {false, {}, 0, {}, {}, base}, QStringLiteral("waiting"),
         QStringLiteral("Sprachmodell „Base“ ist noch nicht geladen; es wird mit den ersten Sekunden der Aufnahme geladen.") + later},
        {"loading, no progress yet", {false, base, 0, {}, {}, base}, QStringLiteral("loading"),
         QStringLiteral("Sprachmodell „Base“ wird geladen…") + later},
        {"downloading", {false, small, 0.426, {}, {}, base}, QStringLiteral("loading"),
         QStringLiteral("Sprachmodell „Small“ wird geladen — 42 %.") + later},
        {"the chosen model failed", {false, {}, 0, failure, base, base}, QStringLiteral("failed"),
         QStringLiteral("Kein Live-Transkript — die Aufnahme läuft weiter.\n") + failure},
        {"another model failed", {false, {}, 0, failure, small, base}, QStringLiteral("waiting"),
         QStringLiteral("Sprachmodell „Base“ ist noch nicht geladen; es wird mit den ersten Sekunden der Aufnahme geladen.") + later},
    };
    for (const Case& c : cases) {
        const LiveNotice notice = liveNotice(c.state);
        EXPECT_EQ(notice.kind, c.kind) << c.name;
        EXPECT_EQ(notice.text, c.text) << c.name;
    }
}

// These calls leave out the interrupted flag, and a recording then reads as a running one.
TEST(DetailLogicTest, StatusTextsAndTones)
{
    EXPECT_EQ(statusText(MeetingStatus::failed), "Fehler");
    EXPECT_EQ(statusTone(MeetingStatus::failed), "failed");
    EXPECT_EQ(statusText(MeetingStatus::diarizing), "Sprecher-Erkennung…");
    EXPECT_EQ(statusTone(MeetingStatus::summarizing), "busy");
    EXPECT_EQ(statusText(MeetingStatus::recording), "Aufnahme");
}

// The pill: a recording that runs is one, a file that says it records while nothing records it was
// cut off by the end of a run.
TEST(DetailLogicTest, TheDetailsPillSaysARecordingCutOffByTheEndOfARunIsInterrupted)
{
    struct Case {
        MeetingStatus status;
        bool interrupted;
        const char* text;
        const char* tone;
    };
    // Only the first row sets the flag; the second has the same status without it, so the pair
    // shows that text and tone both change with the flag alone.
    const Case cases[] = {
        {MeetingStatus::recording, true, "Aufnahme unterbrochen", "interrupted"},
        {MeetingStatus::recording, false, "Aufnahme", "recording"},
        {MeetingStatus::transcribing, false, "Transkribiert…", "busy"},
        {MeetingStatus::completed, false, "Fertig", "done"},
        {MeetingStatus::failed, false, "Fehler", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.status));
        EXPECT_EQ(statusText(c.status, c.interrupted), QString::fromUtf8(c.text));
        EXPECT_EQ(statusTone(c.status, c.interrupted), QString::fromUtf8(c.tone));
    }
}

TEST(DetailLogicTest, GermanMeetingDateInBerlin)
{
    // 9 December 2025, 13:05 UTC is 14:05 in Berlin (TZ fixed by the test's process set-up).
    const Date date = std::chrono::system_clock::time_point(std::chrono::seconds(1765285500));
    // Also pins the German weekday and month names and the day without a leading zero. In another
    // time zone the hour would differ, so the test depends on the process's zone.
    EXPECT_EQ(meetingDateText(date), "Dienstag, 9. Dezember 2025 um 14:05 Uhr");
}

// There are three outcomes: commit carries the trimmed title, revert asks for the old one back,
// and neither is set when nothing changed. The trimmed draft is compared with the stored title as
// it stands, so "Alt" differs from a stored " Alt " and is committed.
TEST(DetailLogicTest, TitleCommitTrimsRevertsBlankAndSkipsUnchanged)
{
    EXPECT_EQ(commitTitle("  Plan  ", "Alt").commit, std::optional<QString>("Plan"));
    EXPECT_FALSE(commitTitle("  Plan  ", "Alt").revert);
    EXPECT_TRUE(commitTitle("   ", "Alt").revert);
    EXPECT_FALSE(commitTitle("   ", "Alt").commit);
    EXPECT_FALSE(commitTitle("Alt", "Alt").commit);
    // A stored title with white space around it is committed in its trimmed form.
    EXPECT_EQ(commitTitle(" Alt ", " Alt ").commit, std::optional<QString>("Alt"));
}

// The arguments are position, track width and duration: 150 of 300 is half, so 300 of 600 s.
// Position 900 would give 1800 s and is held at 600.
TEST(DetailLogicTest, SeekClampsToTheTrack)
{
    EXPECT_DOUBLE_EQ(seekTime(150, 300, 600), 300);
    EXPECT_DOUBLE_EQ(seekTime(300, 300, 600), 600);
    EXPECT_DOUBLE_EQ(seekTime(0, 300, 600), 0);
    EXPECT_DOUBLE_EQ(seekTime(-20, 300, 600), 0);
    EXPECT_DOUBLE_EQ(seekTime(900, 300, 600), 600);
    // An unknown duration or a track not laid out yet must give 0. Without a guard, the zero width
    // in the next line would divide by zero, and clamping the infinite result would jump to the
    // end.
    EXPECT_DOUBLE_EQ(seekTime(150, 300, 0), 0);
    EXPECT_DOUBLE_EQ(seekTime(150, 0, 600), 0);
}

// No expected count reads "Auto". As the smallest count is 2, the plural "Personen" fits the whole
// range.
TEST(DetailLogicTest, ExpectedCountLabels)
{
    EXPECT_EQ(expectedCountText(std::nullopt), "Auto");
    EXPECT_EQ(expectedCountText(5), "5 Personen");
    EXPECT_EQ(minimumExpectedCount, 2);
    EXPECT_EQ(maximumExpectedCount, 8);
}

// "You" speaks first and twice but is listed once and last, so the order is alphabetical, not that
// of appearance. The unlabelled segment adds no entry.
TEST(DetailLogicTest, SpeakerLabelsAreDistinctSortedAndSkipUnlabelled)
{
    Meeting m;
    m.transcript = Transcript{{seg(0, 1, "You"), seg(1, 2, "Speaker B"), seg(2, 3), seg(3, 4, "Speaker A"), seg(4, 5, "You")}, "de"};
    EXPECT_EQ(speakerLabels(m), (std::vector<std::string>{"Speaker A", "Speaker B", "You"}));
    EXPECT_EQ(otherSpeakerLabels(m, "Speaker B"), (std::vector<std::string>{"Speaker A", "You"}));
}

// Text and bar treat a tiny share differently: 0.001 reads "0%", while its bar of 0.3 is raised to
// 4 so that it stays visible.
TEST(DetailLogicTest, SharesReadAsWholePerCentWithAVisibleBar)
{
    EXPECT_EQ(shareText(1.0 / 3), "33%");
    EXPECT_EQ(shareText(0.001), "0%");
    EXPECT_EQ(shareText(1.0), "100%");
    EXPECT_DOUBLE_EQ(shareBarWidth(0.001, 300), 4);
    EXPECT_DOUBLE_EQ(shareBarWidth(1.0, 300), 300);
    EXPECT_DOUBLE_EQ(shareBarWidth(0.5, 300), 150);
}

// At 20 s both segments play, since one ends where the other starts. Code that needs a single
// current segment can't rely on this function alone.
TEST(DetailLogicTest, PlayingBoundsAreInclusiveAndPausedNeverPlays)
{
    const auto a = seg(10, 20), b = seg(20, 30);
    EXPECT_TRUE(isSegmentPlaying(a, true, 20));
    EXPECT_TRUE(isSegmentPlaying(b, true, 20));
    EXPECT_FALSE(isSegmentPlaying(a, false, 15));
    EXPECT_FALSE(isSegmentPlaying(a, true, 9.99));
}

TEST(DetailLogicTest, HighlightRules)
{
    using K = HighlightMarker::Kind;
    struct Case {
        HighlightMarker m;
        TranscriptSegment s;
        bool expected;
    };
    // Three rules apply. A range matches any overlap, ends included. A bookmark without an end
    // matches each segment that ends at or after it, however late. Any other point looks only at
    // the segment's start, which must lie strictly less than 5 s away on either side: for a mark
    // at 10, a start of 5.01 is 4.99 away and matches, 5 does not.
    const std::vector<Case> cases = {
        {marker(10, 20.0), seg(20, 25), true},          // touching end
        {marker(10, 20.0), seg(20.01, 25), false},
        {marker(10, std::nullopt, K::bookmark), seg(0, 10), true}, // open bookmark
        {marker(10, std::nullopt, K::bookmark), seg(0, 9.99), false},
        {marker(10, std::nullopt, K::bookmark), seg(500, 510), true},
        {marker(10, std::nullopt), seg(5.01, 6), true}, // point of another kind: under 5 s
        {marker(10, std::nullopt), seg(14.99, 16), true},
        {marker(10, std::nullopt), seg(5, 6), false},
        {marker(10, std::nullopt), seg(15, 16), false},
        {marker(30, std::nullopt, K::question), seg(25.5, 27), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(markerMatches(c.m, c.s), c.expected) << c.m.timestamp << " vs " << c.s.startTime << "-" << c.s.endTime;
}

TEST(DetailLogicTest, TheSummaryStreamReadsAsTextWhileItForms)
{
    struct Case {
        const char* streamed;
        const char* shown;
    };
    // The input may break off anywhere, so a strict JSON parser would reject most of these rows.
    // Values are joined by line breaks, keys are dropped, and an empty array leaves no blank line.
    // A code fence around the JSON disappears, a surrogate pair becomes one character, and text
    // that isn't JSON passes through unchanged.
    const Case cases[] = {
        {"", ""},
        {"{", ""},
        {"{\"summary\": \"Das Team bespr", "Das Team bespr"},     // the value being written shows at once
        {"{\"summ", ""},                                           // a key being written does not
        {"{\"summary\": \"Kurz.\", \"keyPoints\": [\"Eins\", \"Zw", "Kurz.\nEins\nZw"},
        {"```json\n{\"actionItems\": [{\"description\": \"Folien\", \"assignee\": \"Anna\"}]}\n```", "Folien\nAnna"},
        {"{\"summary\": \"Er sagte \\\"ja\\\" \\u00fcber \\ud83d\\ude00\"}", "Er sagte \"ja\" über 😀"},
        {"{\"decisions\": [], \"tags\": [\"q3\"]}", "q3"},
        {"Plain text without JSON", "Plain text without JSON"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readableSummaryPreview(c.streamed), QString::fromUtf8(c.shown)) << c.streamed;
}

TEST(DetailLogicTest, AHighlightCardNamesTheKindItWasSetWith)
{
    using K = HighlightMarker::Kind;
    struct Case {
        HighlightMarker m;
        const char* badge;
        const char* symbol;
    };
    // Only a bookmark's badge depends on the end: "Moment" without one, "Bereich" with one. An
    // important range stays "Wichtig". The symbol follows the kind alone, so both bookmarks share
    // it.
    const Case cases[] = {
        {marker(10, std::nullopt, K::important), "Wichtig", "star.fill"},
        {marker(10, 30.0, K::important), "Wichtig", "star.fill"},
        {marker(10, std::nullopt, K::problem), "Problem", "flame.fill"},
        {marker(10, std::nullopt, K::question), "Klären", "questionmark.circle.fill"},
        {marker(10, std::nullopt, K::followup), "Folgegespräch", "arrow.triangle.2.circlepath"},
        {marker(10, std::nullopt, K::bookmark), "Moment", "bookmark.fill"},
        {marker(10, 30.0, K::bookmark), "Bereich", "bookmark.fill"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(highlightBadge(c.m), QString::fromUtf8(c.badge)) << c.badge;
        EXPECT_EQ(highlightSymbol(c.m.kind), QString::fromUtf8(c.symbol)) << c.badge;
    }
}

TEST(DetailLogicTest, SpeakerGroupsComeInOrderWithAudioLastAndCaptions)
{
    const std::vector<TranscriptSegment> segments = {seg(0, 10.4, "You"), seg(11, 12, "Audio"), seg(12, 13),
                                                     seg(13, 14, "Speaker B"), seg(14, 15, "Speaker A"),
                                                     seg(15, 20, "You")};
    const auto groups = speakerGroups(segments);
    std::vector<std::string> keys;
    for (const auto& g : groups)
        keys.push_back(g.key);
    // Plain sorting would put "Audio" right after "?", so its last place is a rule of its own.
    // Unlabelled segments are kept here under "?", unlike in speakerLabels.
    EXPECT_EQ(keys, (std::vector<std::string>{"?", "Speaker A", "Speaker B", "You", "Audio"}));
    EXPECT_EQ(groups[3].segments.size(), 2u);
    // Groups hold pointers into the caller's vector, not copies. That vector must outlive the
    // groups and must not reallocate while they are in use.
    EXPECT_EQ(groups[3].segments[0], &segments[0]) << "transcript order within a group";

    SpeakerGroup group{"You", {}, 0};
    const auto a = seg(0, 10.4), b = seg(12, 61.7);
    group.segments = {&a, &b};
    // The two lengths, 10.4 s and 61.7 - 12 = 49.7 s, make 60.1 s, which reads 1:00. The pause
    // between the segments is not counted.
    group.seconds = 10.4 + 49.7;
    EXPECT_EQ(groupCaption(group), "2 Beiträge · 1:00");
    // One contribution is one "Beitrag".
    group.segments = {&a};
    group.seconds = 10.4;
    EXPECT_EQ(groupCaption(group), "1 Beitrag · 0:10");
}

TEST(DetailLogicTest, HighlightContextAndOrder)
{
    // Times sit just inside and outside the limits. For the point at 65, 55.5 is 9.5 s away and
    // in, while 55 and 75 are exactly 10 s away and out. For the range from 60 to 90, the segment
    // ending at 59.9 is out and the one ending at 60 is in; both start at 40, so a single 40 is
    // expected.
    const std::vector<TranscriptSegment> segments = {seg(40, 59.9), seg(40, 60), seg(50, 70), seg(55, 56), seg(55.5, 57),
                                                     seg(60, 61), seg(74.9, 76), seg(75, 80), seg(90, 95)};
    auto starts = [&](const HighlightMarker& m) {
        std::vector<double> list;
        for (const auto* s : highlightContext(m, segments))
            list.push_back(s->startTime);
        return list;
    };
    // A point at 65 s: starts less than 10 s away; a segment that merely runs over the mark is out.
    EXPECT_EQ(starts(marker(65, std::nullopt)), (std::vector<double>{55.5, 60, 74.9}));
    // A range from 60 to 90 s overlaps, ends included.
    EXPECT_EQ(starts(marker(60, 90.0)), (std::vector<double>{40, 50, 60, 74.9, 75, 90}));

    // The markers a and b share a timestamp and differ only by id, so the checks below hold only
    // if sorting keeps the input order of equals.
    const auto late = marker(120, std::nullopt), a = marker(30, std::nullopt), b = marker(30, std::nullopt);
    const auto sorted = sortedHighlights({late, a, b});
    EXPECT_EQ(sorted[0].id, a.id);
    EXPECT_EQ(sorted[1].id, b.id);
    EXPECT_EQ(sorted[2].id, late.id);
    EXPECT_EQ(highlightContextRows, 6u);
}

TEST(DetailLogicTest, QuestionsOldestFirstAndStable)
{
    AgentQuestion late{Uuid::random(), "spät", AgentQuestion::Source::user, screens::UiFixtures::at(0, 11, 0), false, 0};
    // Questions a and b share their time but differ in source and in the flag after it; neither
    // may affect the order, so a stays first as given.
    AgentQuestion a{Uuid::random(), "a", AgentQuestion::Source::auto_, screens::UiFixtures::at(0, 10, 0), false, 0};
    AgentQuestion b{Uuid::random(), "b", AgentQuestion::Source::user, screens::UiFixtures::at(0, 10, 0), true, 0};
    const auto sorted = sortedQuestions({late, a, b});
    EXPECT_EQ(sorted[0].text, "a");
    EXPECT_EQ(sorted[1].text, "b");
    EXPECT_EQ(sorted[2].text, "spät");
}

TEST(DetailLogicTest, SubmitTrimmingAndChatGating)
{
    EXPECT_FALSE(canAddQuestion(" \t "));
    EXPECT_TRUE(canAddQuestion(" Budget? "));
    EXPECT_EQ(trimmed(" \n Budget? \n"), "Budget?");

    // The button looks at the raw draft, the submission at the trimmed one, so an enabled button
    // doesn't guarantee a message: callers must handle an empty result. A true second argument
    // blocks both, whatever the draft.
    EXPECT_TRUE(chatSendEnabled("   ", false)) << "a draft of spaces is not empty";
    EXPECT_FALSE(chatSubmission("   ", false)) << "but sends nothing";
    EXPECT_FALSE(chatSendEnabled("", false));
    EXPECT_FALSE(chatSendEnabled("Frage", true));
    EXPECT_FALSE(chatSubmission("Frage", true));
    EXPECT_EQ(chatSubmission("\n Wer? \n", false), std::optional<QString>("Wer?"));
}

} // namespace
} // namespace parlora::ui::detail
