#pragma once

#include <string>
#include <vector>

#include "app/model/AgentQuestion.h"
#include "app/model/Transcript.h"

namespace parlora {

// What the live agent sends and how it reads the answer. Thread rule: pure functions.
class MeetingAgentPrompt {
public:
    static const std::string& systemPrompt();
    // max(0, end of the last segment by position − window); 0 for no segments.
    static double windowStart(const std::vector<TranscriptSegment>& segments, double windowSeconds);
    // The segments ending at or after `start`, in list order.
    static std::vector<TranscriptSegment> window(const std::vector<TranscriptSegment>& segments, double start);
    // The earlier questions (the last eight, "- (auto) ..." lines, or an em dash when there are none)
    // and the window's "Speaker: text" lines.
    static std::string buildUserPrompt(const std::vector<AgentQuestion>& earlierQuestions,
                                       const std::vector<TranscriptSegment>& window);
    // The questions of a {"questions": [...]} answer, trimmed, empty ones dropped, at most `limit`.
    static std::vector<std::string> extractQuestions(const std::string& answer, size_t limit);
};

} // namespace parlora
