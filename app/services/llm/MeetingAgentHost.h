#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/AgentQuestion.h"
#include "app/model/Transcript.h"
#include "app/model/Uuid.h"

namespace parlora {

// What the live agent needs of the meeting view model that runs it.
class MeetingAgentHost {
public:
    virtual ~MeetingAgentHost() = default;
    // The live segments of the running recording, sorted by start time.
    virtual std::vector<TranscriptSegment> liveSegments() const = 0;
    // The meeting's agent questions, oldest first; nothing when the meeting is not in the list.
    virtual std::optional<std::vector<AgentQuestion>> agentQuestions(const Uuid& meetingID) const = 0;
    // Adds the questions that the meeting does not hold yet (compared without letter case) as
    // questions of source "auto" and saves the meeting.
    virtual void appendAgentQuestions(const Uuid& meetingID, const std::vector<std::string>& questions,
                                      double contextWindowStart) = 0;
};

} // namespace parlora
