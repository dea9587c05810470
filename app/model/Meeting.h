#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/AgentQuestion.h"
#include "app/model/ChatMessage.h"
#include "app/model/Date.h"
#include "app/model/HighlightMarker.h"
#include "app/model/Participant.h"
#include "app/model/Summary.h"
#include "app/model/TextEnum.h"
#include "app/model/Transcript.h"
#include "app/model/Uuid.h"

namespace parlora {

// Where a meeting stands in its processing.
enum class MeetingStatus { recording, transcribing, diarizing, summarizing, completed, failed };

template <>
struct TextEnumCases<MeetingStatus> {
    static constexpr std::array cases{
        std::pair{MeetingStatus::recording, std::string_view{"recording"}},
        std::pair{MeetingStatus::transcribing, std::string_view{"transcribing"}},
        std::pair{MeetingStatus::diarizing, std::string_view{"diarizing"}},
        std::pair{MeetingStatus::summarizing, std::string_view{"summarizing"}},
        std::pair{MeetingStatus::completed, std::string_view{"completed"}},
        std::pair{MeetingStatus::failed, std::string_view{"failed"}}};
};

// One recorded meeting with everything attached to it. A plain value: a change is made on a
// copy and written back whole.
struct Meeting {
    Uuid id;
    std::string title;
    Date date;
    double duration = 0;
    std::optional<std::string> micAudioPath;
    std::optional<std::string> systemAudioPath;
    std::optional<Transcript> transcript;
    std::optional<Summary> summary;
    std::vector<Participant> participants;
    std::vector<HighlightMarker> highlights;
    std::vector<std::string> tags;
    MeetingStatus status = MeetingStatus::recording;
    std::optional<std::string> errorMessage;
    std::vector<ChatMessage> chatMessages;
    std::vector<AgentQuestion> agentQuestions;
    std::optional<std::int64_t> expectedSpeakerCount;
    std::optional<std::string> agenda;
    // The end of a track that a quit still held in memory for a disk that did not take it: the
    // seconds its file holds once all it recorded is in it, kept by that quit for the next start,
    // which compares them with what the file holds and keeps what it lacks, for the meeting to say.
    std::optional<double> micRecordedSeconds;
    std::optional<double> systemRecordedSeconds;
    std::optional<double> micMissingSeconds;
    std::optional<double> systemMissingSeconds;
    // Seconds of a track that a disk held up past what memory keeps while it was recorded: lost, with
    // silence of their length in their place so that the rest keeps its time.
    std::optional<double> micLostSeconds;
    std::optional<double> systemLostSeconds;

    // A meeting about to be recorded: a fresh id, `now` as its date, nothing else yet.
    static Meeting startingNow(std::string title, Date now = std::chrono::system_clock::now())
    {
        Meeting meeting;
        meeting.id = Uuid::random();
        meeting.title = std::move(title);
        meeting.date = now;
        return meeting;
    }

    friend bool operator==(const Meeting&, const Meeting&) = default;
};

} // namespace parlora

template <>
struct std::hash<parlora::Meeting> {
    std::size_t operator()(const parlora::Meeting& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.title).add(r.date).add(r.duration).add(r.micAudioPath)
            .add(r.systemAudioPath).add(r.transcript).add(r.summary).add(r.participants).add(r.highlights)
            .add(r.tags).add(r.status).add(r.errorMessage).add(r.chatMessages).add(r.agentQuestions)
            .add(r.expectedSpeakerCount).add(r.agenda).add(r.micRecordedSeconds).add(r.systemRecordedSeconds)
            .add(r.micMissingSeconds).add(r.systemMissingSeconds).add(r.micLostSeconds).add(r.systemLostSeconds)
            .value();
    }
};
