#include "app/shell/meetings/MeetingConversation.h"

#include <cstdio>
#include <memory>

#include <QString>

#include "app/services/llm/LanguageModel.h"
#include "app/services/llm/SummarizationService.h"
#include "app/shell/AppServices.h"
#include "app/shell/meetings/MeetingMessage.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingState.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "app/shell/meetings/TrackEnds.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

struct SummaryOutcome {
    Summary summary;
    std::vector<std::string> tags;
    std::optional<std::string> tracksNote; // what the meeting says of a track that cannot be read
};

ChatMessage chatMessage(ChatMessage::Role role, std::string text, Date timestamp) {
    ChatMessage message;
    message.id = Uuid::random();
    message.role = role;
    message.text = std::move(text);
    message.timestamp = timestamp;
    return message;
}

} // namespace

MeetingConversation::MeetingConversation(AppServices& services, MeetingStore& store, ProcessingState& work)
    : services_(services), store_(store), work_(work), ui_(this) {}

MeetingConversation::~MeetingConversation() {
    ui_.invalidate();
    stop_.request_stop();
}

void MeetingConversation::summarize(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->transcript) return;
    // A summary of a meeting that is still being worked on would race that work's writes.
    if (!work_.claim(meetingID)) return;
    const Transcript transcript = *meeting->transcript;
    const std::string title = meeting->title;
    const std::optional<std::string> mic = meeting->micAudioPath, system = meeting->systemAudioPath;
    store_.setStatus(meetingID, MeetingStatus::summarizing);

    work_.setStage("LLM lädt + generiert…");
    setSummaryStreamPreview({});
    work_.setProcessing(true, meetingID);

    SummarizationService& summarization = services_.summarization();
    auto post = ui_.poster();
    SummarizationService::ProgressHandler progress = [post, this](const std::string& accumulated, int pieces) {
        post([this, accumulated, pieces] {
            work_.setStage("Schreibt … (" + std::to_string(pieces) + " Tokens)");
            setSummaryStreamPreview(accumulated);
        });
    };
    ui_.run<SummaryOutcome>(
        services_.workers(),
        [&summarization, transcript, title, progress, stop = stop_.get_token(), mic, system,
         probe = services_.trackProbe()] {
            SummaryOutcome outcome;
            outcome.summary = summarization.summarizeTranscript(transcript, title, progress, stop);
            outcome.tags = summarization.extractMeetingTags(transcript.segments, title);
            // The tracks are looked at here, off the UI thread, for what the meeting still says of them.
            outcome.tracksNote = RecordedTracks::of(mic, system, probe).note();
            return outcome;
        },
        [this, meetingID](Outcome<SummaryOutcome> outcome) {
            const Meeting* latest = store_.find(meetingID);
            if (!outcome.succeeded()) {
                const std::string description = outcome.errorDescription();
                platform::Log::parlora("Summary failed: " + description, platform::LogLevel::error);
                if (latest) {
                    Meeting failed = *latest;
                    failed.status = MeetingStatus::failed;
                    // What the meeting says of its recording (a track that cannot be read) stays beside it.
                    failed.errorMessage = MeetingMessage::withFailure(latest->errorMessage, "Zusammenfassung: " + description);
                    store_.update(failed);
                }
            } else if (latest) {
                Meeting summarized = *latest;
                summarized.summary = std::move(outcome.value->summary);
                summarized.status = MeetingStatus::completed;
                // What it still says of a track that cannot be read stays; any earlier failure goes.
                summarized.errorMessage = TrackEnds::withNote(outcome.value->tracksNote, summarized);
                if (!outcome.value->tags.empty()) summarized.tags = std::move(outcome.value->tags);
                store_.update(summarized);
            }
            work_.reset();
            setSummaryStreamPreview({});
            work_.finish(meetingID);
        });
}

std::vector<std::string> MeetingConversation::transcriptLines(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const TranscriptSegment& s : segments) {
        const long long whole = static_cast<long long>(s.startTime);
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%02lld:%02lld", whole / 60, whole % 60);
        lines.push_back("[" + std::string(stamp) + "] " + s.speakerLabel.value_or("Speaker") + ": " + s.text);
    }
    return lines;
}

std::string MeetingConversation::chatSystemPrompt(const std::string& language) {
    if (QString::fromStdString(language).toLower().startsWith(QStringLiteral("de")))
        return "Du bist ein Meeting-Assistent. Antworte präzise auf Deutsch und nur basierend auf dem Transkript, "
               "das im User-Prompt mitgeliefert wird. Wenn die Antwort nicht aus dem Transkript ableitbar ist, sag "
               "das ehrlich.";
    return "You are a meeting assistant. Answer in English, precisely, and ONLY based on the transcript provided in "
           "the user prompt. If it's not in the transcript, say so.";
}

std::string MeetingConversation::chatPrompt(const Meeting& meeting, const std::string& question) {
    std::string transcriptText;
    if (meeting.transcript) {
        for (const std::string& line : transcriptLines(meeting.transcript->segments)) {
            if (!transcriptText.empty()) transcriptText += "\n";
            transcriptText += line;
        }
    }
    std::string history;
    const auto& messages = meeting.chatMessages;
    const std::size_t first = messages.size() > 6 ? messages.size() - 6 : 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
        if (!history.empty()) history += "\n";
        history += (messages[i].role == ChatMessage::Role::user ? "Frage" : "Antwort");
        history += ": " + messages[i].text;
    }
    std::string prompt = "TRANSKRIPT DES MEETINGS \"" + meeting.title + "\":\n" + transcriptText + "\n\n";
    if (!history.empty()) prompt += "BISHERIGE CHAT-HISTORIE:\n" + history + "\n";
    prompt += "\nAKTUELLE FRAGE: " + question + "\n\nAntworte ausschliesslich basierend auf dem Transkript oben.";
    return prompt;
}

void MeetingConversation::ask(const Uuid& meetingID, const std::string& rawQuestion) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->transcript) return;
    const std::string question = trimmed(rawQuestion);
    if (question.empty()) return;

    Meeting asked = *meeting;
    asked.chatMessages.push_back(chatMessage(ChatMessage::Role::user, question, services_.now()));
    store_.update(asked);

    setChatMeetingID(meetingID);
    setChatIsThinking(true);
    setChatStreamingResponse({});

    GenerationRequest request;
    request.prompt = chatPrompt(asked, question);
    request.system = chatSystemPrompt(asked.transcript->language);
    request.json = false;
    request.temperature = 0.4f;
    request.stop = stop_.get_token();
    auto answerSoFar = std::make_shared<std::string>();
    request.onToken = [post = ui_.poster(), answerSoFar, this, meetingID](const std::string& piece) {
        *answerSoFar += piece;
        post([this, meetingID, text = *answerSoFar] {
            // A later question about another meeting owns the streaming text now.
            if (chatMeetingID_ == meetingID) setChatStreamingResponse(text);
        });
    };
    LanguageModel& model = services_.languageModel();
    ui_.run<std::string>(
        services_.workers(), [&model, request] { return model.routeGeneration(request); },
        [this, meetingID](Outcome<std::string> outcome) {
            const std::string answer =
                outcome.succeeded() ? *outcome.value : "⚠️ Fehler: " + outcome.errorDescription();
            if (const Meeting* latest = store_.find(meetingID)) {
                Meeting answered = *latest;
                answered.chatMessages.push_back(chatMessage(ChatMessage::Role::assistant, answer, services_.now()));
                store_.update(answered);
            }
            if (chatMeetingID_ == meetingID) {
                setChatIsThinking(false);
                setChatStreamingResponse({});
                setChatMeetingID(std::nullopt);
            }
            work_.announceFinished(meetingID);
        });
}

void MeetingConversation::setSummaryStreamPreview(std::string text) {
    if (summaryStreamPreview_ == text) return;
    summaryStreamPreview_ = std::move(text);
    emit summaryStreamPreviewChanged();
}

void MeetingConversation::setChatStreamingResponse(std::string text) {
    if (chatStreamingResponse_ == text) return;
    chatStreamingResponse_ = std::move(text);
    emit chatStreamingResponseChanged();
}

void MeetingConversation::setChatIsThinking(bool thinking) {
    if (chatIsThinking_ == thinking) return;
    chatIsThinking_ = thinking;
    emit chatIsThinkingChanged();
}

void MeetingConversation::setChatMeetingID(const std::optional<Uuid>& id) {
    if (chatMeetingID_ == id) return;
    chatMeetingID_ = id;
    emit chatMeetingIDChanged();
}

} // namespace parlora
