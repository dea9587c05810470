#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>

#include "app/model/Meeting.h"
#include "app/services/common/UiThread.h"

namespace parlora {

class AppServices;
class MeetingStore;
class ProcessingState;

// What one view model asks the language model about a stored meeting: its summary with tags, and
// the chat about its transcript. The answers stream onto the screen as they come and are written
// into the meeting as it is when they are complete.
// Thread rule: the UI thread; the language model is asked on the root's workers.
class MeetingConversation : public QObject {
    Q_OBJECT

public:
    // Every argument must outlive the conversation.
    MeetingConversation(AppServices& services, MeetingStore& store, ProcessingState& work);
    ~MeetingConversation() override;

    const std::string& summaryStreamPreview() const { return summaryStreamPreview_; }
    const std::string& chatStreamingResponse() const { return chatStreamingResponse_; }
    bool chatIsThinking() const { return chatIsThinking_; }
    // The meeting whose question chatStreamingResponse answers.
    const std::optional<Uuid>& chatMeetingID() const { return chatMeetingID_; }

    void summarize(const Uuid& meetingID);
    void ask(const Uuid& meetingID, const std::string& question);

    // "[mm:ss] speaker: text" per segment, for the chat prompt.
    static std::vector<std::string> transcriptLines(const std::vector<TranscriptSegment>& segments);
    // The chat's user prompt from the meeting (its chat holding the new question last).
    static std::string chatPrompt(const Meeting& meeting, const std::string& question);
    static std::string chatSystemPrompt(const std::string& language);

signals:
    void summaryStreamPreviewChanged();
    void chatStreamingResponseChanged();
    void chatIsThinkingChanged();
    void chatMeetingIDChanged();

private:
    void setSummaryStreamPreview(std::string text);
    void setChatStreamingResponse(std::string text);
    void setChatIsThinking(bool thinking);
    void setChatMeetingID(const std::optional<Uuid>& id);

    AppServices& services_;
    MeetingStore& store_;
    ProcessingState& work_;
    UiThread ui_;
    std::string summaryStreamPreview_;
    std::string chatStreamingResponse_;
    bool chatIsThinking_ = false;
    std::optional<Uuid> chatMeetingID_;
    // Stops the answers still coming when the conversation goes.
    std::stop_source stop_;
};

} // namespace parlora
