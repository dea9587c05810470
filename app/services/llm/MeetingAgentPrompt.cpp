/*
 * Holds the text side of a tick: it selects the recent segments, writes them and the earlier
 * questions into a German prompt, and reads the questions back from the answer. It keeps no state
 * between calls, and times are seconds on the segments' own time scale.
 */
#include "app/services/llm/MeetingAgentPrompt.h"

#include <algorithm>

#include "app/services/llm/AnswerJson.h"

namespace parlora {

const std::string& MeetingAgentPrompt::systemPrompt() {
    // The member name "questions" asked for here must match the one extractQuestions() looks up.
    static const std::string text =
        "Du bist ein Live-Meeting-Coach. Du hörst seit ein paar Minuten zu und\n"
        "hilfst dem Nutzer, das Meeting besser zu führen. Erzeuge KURZE, OFFENE\n"
        "FRAGEN — keine Statements — die das Gespräch voranbringen würden.\n"
        "Schwerpunkt: was fehlt? was wurde übergangen? wo bräuchte es eine\n"
        "Klärung? wer wurde nicht gehört?\n"
        "\n"
        "Antworte NUR als JSON: {\"questions\": [\"…\", \"…\"]}\n"
        "Maximal 3 Fragen pro Tick. Keine Wiederholungen aus der bisherigen\n"
        "Liste. Auf Deutsch antworten.";
    return text;
}

double MeetingAgentPrompt::windowStart(const std::vector<TranscriptSegment>& segments, double windowSeconds) {
    if (segments.empty()) return 0;
    // Measured back from the last segment's end, not from the clock: an end at 200 with a
    // 180-second window gives 20, and an end at 90 gives 0.
    return std::max(0.0, segments.back().endTime - windowSeconds);
}

std::vector<TranscriptSegment> MeetingAgentPrompt::window(const std::vector<TranscriptSegment>& segments, double start) {
    std::vector<TranscriptSegment> out;
    // Compares the end time, so a segment that straddles the start is kept whole: with a start of
    // 20, one from 15 to 25 stays in.
    std::copy_if(segments.begin(), segments.end(), std::back_inserter(out),
                 [&](const TranscriptSegment& s) { return s.endTime >= start; });
    return out;
}

std::string MeetingAgentPrompt::buildUserPrompt(const std::vector<AgentQuestion>& earlierQuestions,
                                                const std::vector<TranscriptSegment>& window) {
    std::string prompt = "Bisherige offene Fragen:\n";
    if (earlierQuestions.empty()) {
        prompt += "—";
    } else {
        // Keeps the last eight questions, which are the newest as the host lists them oldest
        // first. With 10 questions the loop runs from index 2 to 9.
        size_t first = earlierQuestions.size() > 8 ? earlierQuestions.size() - 8 : 0;
        for (size_t i = first; i < earlierQuestions.size(); ++i) {
            if (i > first) prompt += '\n';
            const auto& q = earlierQuestions[i];
            prompt += std::string("- (") + (q.source == AgentQuestion::Source::user ? "user" : "auto") + ") " + q.text;
        }
    }
    prompt += "\n\nLetzte 3 Minuten Gesprächsausschnitt:\n";
    for (size_t i = 0; i < window.size(); ++i) {
        if (i > 0) prompt += '\n';
        // A segment without a speaker label is attributed to "Speaker".
        prompt += window[i].speakerLabel.value_or("Speaker") + ": " + window[i].text;
    }
    prompt += "\n\nJSON:";
    return prompt;
}

std::vector<std::string> MeetingAgentPrompt::extractQuestions(const std::string& answer, size_t limit) {
    auto questions = decodeStringListAnswer(answer, "questions");
    // Enforces the limit in code, since the prompt's own maximum is merely a request to the model;
    // the first ones are kept.
    if (questions.size() > limit) questions.resize(limit);
    return questions;
}

} // namespace parlora
