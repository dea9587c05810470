/*
 * Builds the meetings that the screens are drawn from, all hung on one pinned moment, so the wall
 * clock is not read here. Dates come from at() or from now(), which itself goes through at(). The
 * builders share one hidden state, the generator behind nextId(): an id depends on how many were
 * drawn earlier in the process, so adding or reordering calls shifts the ids that follow.
 * setUpProcess() stands apart: it changes the environment of the whole process and has to run
 * before Qt reads it.
 */
#include "tools/screens/UiFixtures.h"

#include <cstdlib>
#include <ctime>
#include <random>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace parlora::screens {
namespace {

// Ids drawn from a seeded generator, so files and screenshots repeat exactly.
Uuid nextId()
{
    // Static, so the sequence goes on across calls: completedMeeting() called twice gives the same
    // texts with different ids. Braced lists are evaluated left to right, which keeps the order of
    // draws inside them fixed too.
    static std::mt19937_64 generator(20250314);
    return Uuid::random(generator);
}

TranscriptSegment segment(double start, double end, const char* speaker, AudioSource source, const char* text)
{
    TranscriptSegment s;
    s.id = nextId();
    s.startTime = start;
    s.endTime = end;
    s.speakerLabel = speaker;
    s.source = source;
    s.text = text;
    return s;
}

} // namespace

// The last argument of setenv() decides about a value that is already there: QT_QPA_PLATFORM gets
// 0, so a platform chosen by the caller stays, while the other variables are overwritten. tzset()
// makes the C library take up the new TZ.
void UiFixtures::setUpProcess()
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

Date UiFixtures::now()
{
    return at(0, 10, 30);
}

Date UiFixtures::at(int dayOffset, int hour, int minute)
{
    const QTimeZone berlin("Europe/Berlin");
    // The days are added to the calendar date before the zone applies, so the hour stays the local
    // one across a clock change. at(0, 10, 30) is 09:30 UTC; the same hour in April would be 08:30
    // UTC.
    QDateTime local(QDate(2025, 3, 14).addDays(dayOffset), QTime(hour, minute), berlin);
    return std::chrono::system_clock::time_point(std::chrono::seconds(local.toSecsSinceEpoch()));
}

Meeting UiFixtures::completedMeeting()
{
    Meeting m;
    m.id = nextId();
    m.title = "Produkt-Sync Q2";
    m.date = at(0, 8, 0);
    // Seconds, here 1:02:05, set independently of the transcript, which ends at 30 s. From 08:00
    // the meeting runs to 09:02:05, so the summary at 09:05 and the chat at 09:10 come after its
    // end.
    m.duration = 3725;
    m.status = MeetingStatus::completed;
    Transcript t;
    t.language = "de";
    t.segments = {
        segment(0, 6.5, "You", AudioSource::microphone, "Guten Morgen zusammen, lasst uns mit der Roadmap für Q2 anfangen."),
        segment(7, 15, "Speaker A", AudioSource::system,
                "Die Suche ist fast fertig, der Export nach PDF braucht noch eine Woche."),
        segment(15.5, 22, "Speaker B", AudioSource::system, "Dann verschieben wir das Release auf den 4. April."),
        segment(22.5, 30, "You", AudioSource::microphone, "Einverstanden. Anna übernimmt die Release-Notes."),
    };
    m.transcript = t;
    Summary s;
    s.tldr = "Die Roadmap für Q2 steht; das Release wandert auf den 4. April, weil der PDF-Export noch Zeit braucht.";
    s.keyPoints = {"Suche ist fast fertig", "PDF-Export braucht eine Woche"};
    ActionItem a1{nextId(), "Release-Notes schreiben", "Anna", false, std::nullopt};
    ActionItem a2{nextId(), "PDF-Export fertigstellen", "Ben", true, std::nullopt};
    s.actionItems = {a1, a2};
    s.decisions = {"Release am 4. April"};
    s.generatedAt = at(0, 9, 5);
    s.modelUsed = "llama3.2:3b";
    m.summary = s;
    // The last field repeats the speaker labels of the segments above; that shared text is what
    // ties a name to its lines, so change both together.
    m.participants = {{nextId(), "Anna", "Speaker A"}, {nextId(), "Ben", "Speaker B"}, {nextId(), "Du", "You"}};
    // 15.5 is the start of Speaker B's segment about the new release date.
    m.highlights = {{nextId(), 15.5, std::nullopt, std::string("Neues Datum"), HighlightMarker::Kind::important}};
    m.tags = {"produkt", "roadmap", "q2"};
    m.chatMessages = {{nextId(), ChatMessage::Role::user, "Wer schreibt die Release-Notes?", at(0, 9, 10)},
                      {nextId(), ChatMessage::Role::assistant, "Anna übernimmt die Release-Notes.", at(0, 9, 10)}};
    return m;
}

Meeting UiFixtures::transcribingMeeting()
{
    Meeting m;
    m.id = nextId();
    m.title = "Kundengespräch Müller GmbH";
    m.date = at(0, 9, 10);
    m.duration = 1260;
    m.status = MeetingStatus::transcribing;
    return m;
}

Meeting UiFixtures::failedMeeting()
{
    Meeting m;
    m.id = nextId();
    m.title = "Sprint-Retro";
    m.date = at(-1, 16, 0);
    m.duration = 2710;
    m.status = MeetingStatus::failed;
    m.errorMessage = "Transkription: Das Sprachmodell konnte nicht geladen werden.";
    m.tags = {"team"};
    return m;
}

Meeting UiFixtures::staleRecordingMeeting()
{
    Meeting m;
    m.id = nextId();
    m.title = "Team-Standup";
    // Three days back, still in the recording state and with zero duration: the mix that marks a
    // recording nobody finished.
    m.date = at(-3, 9, 0);
    m.duration = 0;
    m.status = MeetingStatus::recording;
    return m;
}

Meeting UiFixtures::olderMeeting()
{
    Meeting m;
    m.id = nextId();
    m.title = "1:1 mit Anna";
    m.date = at(-10, 14, 0);
    m.duration = 1805;
    m.status = MeetingStatus::completed;
    Transcript t;
    t.language = "de";
    t.segments = {segment(0, 5, "You", AudioSource::microphone, "Wie läuft die Einarbeitung?"),
                  segment(5, 12, "Speaker A", AudioSource::system, "Gut, das Onboarding-Dokument hilft sehr.")};
    m.transcript = t;
    m.participants = {{nextId(), "Anna", "Speaker A"}, {nextId(), "Du", "You"}};
    m.tags = {"team", "1:1"};
    return m;
}

std::vector<Meeting> UiFixtures::meetings()
{
    // The order is written by hand, not sorted: 09:10 and 08:00 on 14 March, then 13, 11 and 4
    // March. Whoever changes a date has to keep the list newest first.
    return {transcribingMeeting(), completedMeeting(), failedMeeting(), staleRecordingMeeting(), olderMeeting()};
}

std::vector<Meeting> UiFixtures::manyMeetings(int count)
{
    static const char* titles[] = {"Weekly", "Planung", "Design-Review", "Kundentermin", "Retro", "Standup"};
    std::vector<Meeting> list;
    // count must not be negative, as the cast would turn it into a huge size.
    list.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Meeting m;
        m.id = nextId();
        m.title = std::string(titles[i % 6]) + " " + std::to_string(i + 1);
        // Each entry lies 37 minutes before the previous one, so the list comes out newest first:
        // i = 2 gives 09:16.
        m.date = now() - std::chrono::minutes(37 * i);
        // Runs from 10 to 59 minutes in steps of one, then starts over at i = 50.
        m.duration = 600 + (i % 50) * 60;
        m.status = MeetingStatus::completed;
        Transcript t;
        t.language = "de";
        t.segments = {segment(0, 5, "You", AudioSource::microphone, "Kurzer Stand zu den offenen Punkten."),
                      segment(5, 9, "Speaker A", AudioSource::system, "Alles im Plan, keine Blocker.")};
        m.transcript = t;
        if (i % 7 == 0)
            m.tags = {"team"};
        list.push_back(std::move(m));
    }
    return list;
}

std::vector<Meeting> UiFixtures::summarizedMeetings(int count)
{
    static const char* assignees[] = {"Anna", "Ben", "Clara"};
    std::vector<Meeting> list;
    for (int m = 0; m < count; ++m) {
        Meeting meeting;
        meeting.id = nextId();
        meeting.title = "Runde " + std::to_string(m + 1);
        meeting.date = at(-m, 9, 0);
        meeting.duration = 1800;
        meeting.status = MeetingStatus::completed;
        Summary summary;
        for (int i = 0; i < 4; ++i) {
            // Meeting and item number, both from 1: m = 1, i = 2 gives "2.3", which keeps the
            // texts distinct across the list.
            const std::string number = std::to_string(m + 1) + "." + std::to_string(i + 1);
            ActionItem item{nextId(), "Aufgabe " + number + (i % 2 ? ": Angebot einholen und mit dem Team abstimmen" : ""),
                            std::nullopt, false, std::nullopt};
            if (i == 0)
                item.assignee = assignees[m % 3];
            summary.actionItems.push_back(item);
            summary.decisions.push_back("Beschluss " + number + (i % 2 ? ": Budget bleibt wie geplant" : ""));
        }
        meeting.summary = summary;
        list.push_back(std::move(meeting));
    }
    return list;
}

Meeting UiFixtures::longMeeting(int segments)
{
    static const char* speakers[] = {"You", "Speaker A", "Speaker B"};
    static const char* sentences[] = {
        "Guten Morgen zusammen.",
        "Lasst uns kurz auf die offenen Punkte der letzten Woche schauen, bevor wir weitermachen.",
        "Das Release steht, die Notizen fehlen noch.",
        "Ich übernehme die Abstimmung mit dem Kunden und melde mich bis Freitag mit einem Vorschlag für den "
        "Zeitplan und die Verteilung der Aufgaben im Team.",
        "Passt.",
        "Gibt es noch Fragen zum Budget?",
    };
    // Keeps the summary, participants, highlight and chat of the completed meeting; just the
    // transcript and the duration are replaced below.
    Meeting m = completedMeeting();
    Transcript t;
    t.language = "de";
    t.segments.reserve(std::size_t(segments));
    for (int i = 0; i < segments; ++i)
        t.segments.push_back(segment(i * 4.0, i * 4.0 + 3.5, speakers[i % 3],
                                     i % 3 == 0 ? AudioSource::microphone : AudioSource::system, sentences[(i * 7) % 6]));
    m.transcript = std::move(t);
    m.duration = segments * 4.0;
    return m;
}

} // namespace parlora::screens
