/*
 * Assembles the request texts by plain concatenation: heading, transcript lines, then the closing
 * instructions. The member names in those instructions are a contract with the code that reads the
 * answer, so both sides must change together. The summary prompt takes in every segment with its
 * time, while the tag prompt takes a limited number without times.
 */
#include "app/services/llm/SummaryPrompt.h"

#include <cmath>
#include <cstdio>

namespace parlora {

namespace {

// The strict decoding requires all four members named here, each with this type; only the assignee
// may be missing. The leading blank line sets the instructions apart from the last transcript
// line.
const char* const kEnglishInstructions =
    "\n\nFollow the instructions from your role (system prompt) and answer as\n"
    "valid JSON with fields: tldr (string), keyPoints (string[]),\n"
    "actionItems ({description, assignee?}[]), decisions (string[]).\n"
    "\n"
    "Important:\n"
    "- actionItems and decisions contain ONLY real tasks/decisions. If\n"
    "  there are none, return empty arrays [].\n"
    "- Never write placeholder strings like \"No action items found\" as\n"
    "  an actionItem — use an empty array instead.\n"
    "- Cover the whole transcript, including statements made late in it.\n"
    "\n"
    "JSON:";

// Carries the same member names and types as the English text, since one parser reads both
// answers.
const char* const kGermanInstructions =
    "\n\nBefolge die Anweisungen aus deiner Rolle (System-Prompt) und\n"
    "gib deine Antwort als gültiges JSON mit folgenden Feldern aus:\n"
    "  tldr (string), keyPoints (string[]), actionItems\n"
    "  ({description, assignee?}[]), decisions (string[])\n"
    "\n"
    "Wichtig:\n"
    "- actionItems und decisions enthalten NUR echte Aufgaben/Entscheidungen.\n"
    "  Wenn keine vorhanden sind, gib leere Arrays [] zurück.\n"
    "- Schreibe NIEMALS Platzhalter wie \"Keine Aufgaben gefunden\" als\n"
    "  actionItem — leeres Array verwenden.\n"
    "- Berücksichtige das gesamte Transkript, auch späte Aussagen.\n"
    "\n"
    "JSON:";

// Ends in "Meeting: " because the title is appended directly. The "tags" key is the one
// extractMeetingTags reads.
const char* const kTagIntro =
    "Identifiziere 3-5 prägnante Tags für dieses Meeting. Tags können sein:\n"
    "Projekt-Namen, Personen die nicht offensichtliche Teilnehmer sind,\n"
    "Themen-Cluster. Kurz, ein Wort oder zwei. Antworte nur als JSON:\n"
    "{\"tags\": [\"…\", \"…\"]}\n"
    "\n"
    "Meeting: ";

// Only a missing label is replaced; an empty one stays empty.
std::string speakerOf(const TranscriptSegment& s) { return s.speakerLabel.value_or("Speaker"); }

// 75.9 seconds give "01:15" and 3725 give "62:05": the width of two is a minimum, so long meetings
// simply get more digits.
std::string timeStamp(double seconds) {
    // Truncated to whole seconds; minutes are not wrapped into hours. Negative and non-finite
    // times (never produced by the recorder) read as zero instead of overflowing.
    long long t = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", t / 60, t % 60);
    return buffer;
}

} // namespace

// The length is tested first, so an empty or one-letter code is never indexed past its end.
// "de-DE" and "DE" count as German, "en" does not.
bool SummaryPrompt::isGerman(const std::string& languageCode) {
    return languageCode.size() >= 2 && (languageCode[0] == 'd' || languageCode[0] == 'D') &&
           (languageCode[1] == 'e' || languageCode[1] == 'E');
}

std::string SummaryPrompt::buildSummaryPrompt(const std::vector<TranscriptSegment>& segments,
                                              const std::string& title, bool german, const std::string& focusHint) {
    std::string prompt;
    if (!focusHint.empty()) prompt += "Fokus: " + focusHint + "\n\n";
    prompt += "Meeting: " + title;
    prompt += german ? "\n\nTranskript:\n" : "\n\nTranscript:\n";
    // Line breaks go between segments, not after the last. A segment at 75 seconds without a label
    // reads "[01:15] Speaker: text". No limit applies, so the prompt grows with the transcript.
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) prompt += '\n';
        prompt += "[" + timeStamp(segments[i].startTime) + "] " + speakerOf(segments[i]) + ": " + segments[i].text;
    }
    prompt += german ? kGermanInstructions : kEnglishInstructions;
    return prompt;
}

std::string SummaryPrompt::buildTagPrompt(const std::vector<TranscriptSegment>& segments, const std::string& title) {
    std::string prompt = kTagIntro + title + "\nTranskript:\n";
    // 200 segments are cut to the first 80, 5 stay 5; later parts of a long meeting do not
    // influence its tags.
    size_t count = std::min<size_t>(segments.size(), 80);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) prompt += '\n';
        prompt += speakerOf(segments[i]) + ": " + segments[i].text;
    }
    prompt += "\n\nJSON:";
    return prompt;
}

// The reference stays valid until the program ends, as the string is a static built at the first
// call.
const std::string& SummaryPrompt::tagSystemPrompt() {
    static const std::string text = "Du bist ein präziser Klassifikator. Antworte nur als JSON.";
    return text;
}

} // namespace parlora
