/*
 * Supplies the fixed values the model tests share: ids parsed from text, UTC dates built from
 * calendar parts, one richly filled meeting and the paths of golden files. fullMeeting() is built
 * from uuid() and at() with constants alone, so each call returns an equal value. A changed value
 * here also has to be changed in the golden file, and the edits in MeetingTest rely on several of
 * them.
 */
#pragma once

#include <chrono>
#include <string>

#include "app/model/Meeting.h"
#include "testing/TestPaths.h"

namespace testsupport {

inline parlora::Uuid uuid(const char* text)
{
    // The result is dereferenced unchecked, so the text must be a well-formed id.
    return *parlora::Uuid::fromString(text);
}

// 2026-03-03 13:05:00 UTC and times relative to it.
inline parlora::Date at(int year, unsigned month, unsigned day, int hour, int minute, int second = 0)
{
    using namespace std::chrono;
    // The parameter year hides the chrono type, hence its full name. sys_days does not reject a
    // day past the month's end: 30 February 2025 would become 2 March.
    return time_point_cast<parlora::Date::duration>(sys_days{std::chrono::year{year} / month / day} + hours{hour} +
                                                    minutes{minute} + seconds{second});
}

// The meeting that golden/full_meeting.json holds: every field set, every escape exercised.
inline parlora::Meeting fullMeeting()
{
    using namespace parlora;
    Meeting m;
    m.id = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    m.title = "Weekly/Sync";
    m.date = at(2026, 3, 3, 13, 5);
    m.duration = 3725.5;
    m.micAudioPath = "/home/u/.local/share/Parlora/Audio/6F9619FF-8B86-D011-B42D-00C04FC964FF/mic.wav";
    m.systemAudioPath = "/tmp/system.wav";
    // The texts bring a quote, a tab, a slash and an umlaut; the second segment has no speaker
    // label, which covers the empty optional.
    m.transcript = Transcript{{TranscriptSegment{uuid("F0000000-0000-4000-8000-00000000000F"), "Hallo \"Team\"\tlos",
                                                 0, 4.5, "You", AudioSource::microphone},
                               TranscriptSegment{uuid("F1000000-0000-4000-8000-00000000000F"), "Tschüss/bis bald",
                                                 61.25, 64, std::nullopt, AudioSource::system}},
                              "de"};
    m.summary = Summary{"Kurz.",
                        {"a < b & c", "Budget \"fix\""},
                        {ActionItem{uuid("E0000000-0000-4000-8000-00000000000E"), "Angebot schicken", "Anna", false,
                                    at(2026, 3, 10, 9, 0)},
                         ActionItem{uuid("E1000000-0000-4000-8000-00000000000E"), "Raum buchen", std::nullopt, true,
                                    std::nullopt}},
                        {"Go"},
                        at(2026, 3, 3, 14, 10),
                        "llama3.2:3b"};
    m.participants = {Participant{uuid("D0000000-0000-4000-8000-00000000000D"), "anna@example.com", "Speaker A"}};
    // One marker has its optional values, the other has neither, so both forms are covered.
    m.highlights = {HighlightMarker{uuid("B0000000-0000-4000-8000-00000000000B"), 30, 45.0, "Demo",
                                    HighlightMarker::Kind::important},
                    HighlightMarker{uuid("B1000000-0000-4000-8000-00000000000B"), 90.25, std::nullopt, std::nullopt,
                                    HighlightMarker::Kind::followup}};
    m.tags = {"q1", "sales"};
    m.status = MeetingStatus::summarizing;
    m.errorMessage = "Zusammenfassung fehlgeschlagen";
    m.chatMessages = {ChatMessage{uuid("C0000000-0000-4000-8000-00000000000C"), ChatMessage::Role::assistant,
                                  "Zeile 1\nZeile 2", at(2026, 3, 3, 14, 0, 1)}};
    m.agentQuestions = {AgentQuestion{uuid("A0000000-0000-4000-8000-00000000000A"), "Wer übernimmt das Budget?",
                                      AgentQuestion::Source::auto_, at(2026, 3, 3, 13, 7), false, 120.5}};
    m.expectedSpeakerCount = 3;
    m.agenda = "Plan für Q2";
    return m;
}

inline std::string goldenPath(const std::string& name)
{
    // Starts at the source folder, so the tests' working directory does not matter. Whether the
    // file exists is not checked.
    return (testsupport::sourceDir() / "tests/app/model/golden" / name).string();
}

} // namespace testsupport
