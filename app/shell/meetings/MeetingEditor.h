#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include <QObject>

#include "app/model/Meeting.h"
#include "app/services/common/UiThread.h"

namespace parlora {

class AppServices;
class MeetingStore;
class ProcessingState;
class RecordingSession;

// The user's edits of one view model's stored meetings: titles, action items, decisions, questions,
// speaker names. Naming the speaker of one segment names the similar voices of its track too, and
// remembers the voice for later meetings.
// Thread rule: the UI thread; voices are compared on the root's workers.
class MeetingEditor : public QObject {
    Q_OBJECT

public:
    static constexpr float voiceMatchThreshold = 0.45f;

    // Every argument must outlive the editor.
    MeetingEditor(AppServices& services, MeetingStore& store, RecordingSession& recording, ProcessingState& work);
    ~MeetingEditor() override;

    void rename(const Uuid& meetingID, const std::string& title);
    void toggleActionItem(const Uuid& meetingID, const Uuid& itemID);
    void deleteActionItem(const Uuid& meetingID, const Uuid& itemID);
    void deleteDecision(const Uuid& meetingID, const std::string& decision);
    void deleteDecisionAt(const Uuid& meetingID, std::size_t index, const std::string& decision);
    void toggleQuestionAnswered(const Uuid& meetingID, const Uuid& questionID);
    void addUserQuestion(const Uuid& meetingID, const std::string& text);
    void setExpectedSpeakerCount(const Uuid& meetingID, std::optional<std::int64_t> count);
    void relabelSpeaker(const Uuid& meetingID, const std::string& oldLabel, const std::string& newLabel);
    void assignSegmentToSpeaker(const Uuid& meetingID, const Uuid& segmentID, const std::string& name);

    // -1 for empty lists or lists of different length; 0 when the product of the norms is at most 1e-6.
    static float cosineSimilarity(std::span<const float> a, std::span<const float> b);

private:
    AppServices& services_;
    MeetingStore& store_;
    RecordingSession& recording_;
    ProcessingState& work_;
    UiThread ui_;
    // Stops the comparisons still running when the editor goes.
    std::stop_source stop_;
};

} // namespace parlora
