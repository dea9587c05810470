#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/model/Meeting.h"

namespace parlora::ui::detail {

// The decisions of the meeting detail screen, apart from any view: which blocks show, how the
// transcript is grouped and marked, what a highlight's context is and how inputs are trimmed.
// Thread rule: pure functions, any thread.

enum class DetailTab { summary, transcript, speakers, highlights, agent, chat };
inline constexpr DetailTab allDetailTabs[] = {DetailTab::summary,    DetailTab::transcript, DetailTab::speakers,
                                              DetailTab::highlights, DetailTab::agent,      DetailTab::chat};
QString tabTitle(DetailTab tab);

enum class SummarySlot { summary, prompt, none };
// `interrupted`: the meeting's file says it records while nothing records or starts it (a run of the
// program ended during its recording): the recovery at the start takes up what was kept.
enum class TranscriptSlot { live, panel, none, emptyState, interrupted };

SummarySlot summarySlot(const Meeting& meeting);
// What the screen knows of the meeting beside its value.
struct TranscriptContext {
    bool captured = false;      // the capture service records this meeting now
    bool beingProcessed = false; // its transcript is being made now (after its stop, or on a retry)
    bool liveLines = false;     // the live transcriber still holds lines of this meeting's recording
    bool recordingStarts = false; // a start is under way: its meeting says it records before its capture runs
};
// While a stopped meeting is processed its live lines stay until the transcript replaces them;
// without any, nothing shows under the processing banner (the meeting has not failed).
TranscriptSlot transcriptSlot(const Meeting& meeting, const TranscriptContext& context);
// The stored status says the meeting's transcript or speakers are being made now. The main window
// and the tray panel each process the meetings they recorded; what one of them does the other
// learns only from the stored meeting, so this, not its own work, tells it the meeting has not failed.
bool transcriptInProgress(const Meeting& meeting);
// The processing banner's stage for a meeting processed by another view model, which alone knows
// its exact stage: "Transkribiere…" or "Erkenne Sprecher…"; empty for any other status.
QString processingStageOf(MeetingStatus status);
// The meeting has recorded tracks to play and transcribe: it names one, and its recording has ended.
bool hasAudio(const Meeting& meeting);
// The meeting failed before anything of it was kept (its recording could not start, or ended
// before audio was saved): there is nothing to transcribe, now or later, so nothing offers it.
bool nothingRecorded(const Meeting& meeting);
// The error banner offers to try again only for a failure with something to try on: audio to
// transcribe or a transcript to summarise. A completed meeting's message is a note (a track that
// could not be read), and a new run would only replace its transcript.
bool errorOffersRetry(const Meeting& meeting);
// The empty state offers a new transcription only when there is audio and nothing runs for the
// meeting: while it is still being processed a retry would start a second run beside the first.
bool emptyStateOffersRetry(const Meeting& meeting, bool busy);

// Distinct labels of the segments, sorted; segments without one are skipped.
std::vector<std::string> speakerLabels(const Meeting& meeting);
// Every label except `label`, in the order of speakerLabels.
std::vector<std::string> otherSpeakerLabels(const Meeting& meeting, const std::string& label);

// "Dienstag, 9. Dezember 2025 um 14:05 Uhr" in the local time zone.
QString meetingDateText(Date date);
QString statusText(MeetingStatus status);
// "recording", "busy", "done" or "failed": which colour the status pill takes.
QString statusTone(MeetingStatus status);
// The same for a meeting as every screen shows it: one whose file says it records while nothing
// records it was cut off ("Aufnahme unterbrochen", tone "interrupted"), as
// RecordingRegistry::isInterrupted tells.
QString statusText(MeetingStatus status, bool interrupted);
QString statusTone(MeetingStatus status, bool interrupted);
// "Auto", or "5 Personen".
QString expectedCountText(std::optional<std::int64_t> count);
inline constexpr int minimumExpectedCount = 2;
inline constexpr int maximumExpectedCount = 8;

// The player is playing inside the segment, both ends included.
bool isSegmentPlaying(const TranscriptSegment& segment, bool playing, double currentTime);
// A marker falls on the segment: a range overlaps it, an open bookmark ends at or before its end,
// a point of another kind lies less than 5 s from its start.
bool markerMatches(const HighlightMarker& marker, const TranscriptSegment& segment);
bool isSegmentHighlighted(const TranscriptSegment& segment, const std::vector<HighlightMarker>& highlights);
// What the language model has streamed of a summary so far, readable: its answer is JSON, so the
// string values (the summary, the points, the items) are shown one per line as they form, and the
// keys, brackets and quotes are left out. Text that is no JSON is shown as it is.
QString readableSummaryPreview(const std::string& streamed);
// A highlight card's badge: the kind the recorder set it with ("Wichtig", "Problem", "Klären",
// "Folgegespräch"); a plain bookmark is a "Moment", or a "Bereich" when it has an end.
QString highlightBadge(const HighlightMarker& marker);
// The symbol of the card, the one the recorder's button for that kind shows.
QString highlightSymbol(HighlightMarker::Kind kind);

struct SpeakerGroup {
    std::string key; // the label, "?" for segments without one
    std::vector<const TranscriptSegment*> segments;
    double seconds = 0;
};
// Groups by label in transcript order, keys sorted with "Audio" last.
std::vector<SpeakerGroup> speakerGroups(const std::vector<TranscriptSegment>& segments);
// "2 Beiträge · 1:00"; "1 Beitrag · 0:10" for one.
QString groupCaption(const SpeakerGroup& group);

// The markers by time, equal times in stored order.
std::vector<HighlightMarker> sortedHighlights(const std::vector<HighlightMarker>& highlights);
// Every segment that belongs to the marker, in transcript order (the card shows the first 6).
std::vector<const TranscriptSegment*> highlightContext(const HighlightMarker& marker,
                                                       const std::vector<TranscriptSegment>& segments);
inline constexpr std::size_t highlightContextRows = 6;

// Questions oldest first, equal times in stored order.
std::vector<AgentQuestion> sortedQuestions(const std::vector<AgentQuestion>& questions);

// White space and line breaks removed at both ends.
QString trimmed(const QString& text);
// Spaces and tabs removed at both ends is not empty: the add button's condition.
bool canAddQuestion(const QString& draft);
// The send button: enabled for a non-empty draft (as typed) while no answer is being written.
bool chatSendEnabled(const QString& draft, bool thinking);
// What a send passes on: nothing for a blank draft or while an answer is being written.
std::optional<QString> chatSubmission(const QString& draft, bool thinking);

// Where a click at x on a track of `width` seeks to, for a recording of `duration` seconds.
double seekTime(double x, double width, double duration);

// The title field's commit: `revert` puts the title back into the draft (blank draft, focus kept);
// otherwise `commit` holds a changed trimmed title (or nothing) and focus is given up.
struct TitleCommit {
    bool revert = false;
    std::optional<QString> commit;
};
TitleCommit commitTitle(const QString& draft, const QString& title);

} // namespace parlora::ui::detail

namespace parlora::ui::detail {

// A speaking share as "%.0f%%": one third reads "33%".
QString shareText(double share);
// The filled part of a share bar: the track times the share, never under 4 points.
double shareBarWidth(double share, double trackWidth);

// The speech model as the live transcript sees it while a meeting is recorded.
struct LiveModelState {
    bool loaded = false;         // an engine is loaded
    QString loadingModel;        // the model being loaded; empty when none
    double progress = 0;         // of that load
    QString lastError;           // why the last load failed; empty when it did not
    QString failedModel;         // the model of lastError
    QString chosenModel;         // the stored choice
};
struct LiveNotice {
    QString kind; // "listening", "loading", "failed", "waiting"
    QString text;
};
// What the live transcript says above (or instead of) its segments: it claims to listen only while
// a model is loaded; otherwise it shows the model's download, or why it failed and what to do.
LiveNotice liveNotice(const LiveModelState& state);

} // namespace parlora::ui::detail
