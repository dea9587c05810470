/*
 * Works out what the detail view of a meeting shows and offers: which panel fills a slot, the
 * German texts and tones, how segments, speakers and highlights belong together, and what a draft
 * text leads to. The functions keep no state between calls; each answers from its arguments, and
 * several build on one another, as the retry offers do on hasAudio(). Results that hold segment
 * pointers reach into the caller's transcript and last only as long as it stays unchanged. The
 * largest part is a small scanner that makes readable lines of a summary still being streamed as
 * JSON.
 */
#include "app/ui/detail/DetailLogic.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <QDateTime>
#include <QLocale>

#include "app/services/speech/SpeechModelProblem.h"
#include "app/shell/MeetingVariant.h"
#include "app/ui/kit/Format.h"

namespace parlora::ui::detail {
namespace {

// The group key that speakerGroups() puts after all others.
constexpr const char* audioLabel = "Audio";

// Brings composed and decomposed umlauts to one spelling before keys are compared. The comparison
// then goes by UTF-8 bytes, not by German sorting rules: "Ö" comes after "Z".
std::string normalised(const std::string& text)
{
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toStdString();
}

} // namespace

QString tabTitle(DetailTab tab)
{
    // Has no default, so a compiler can warn when a tab is added without a title; the return below
    // serves only values outside the enumeration.
    switch (tab) {
    case DetailTab::summary: return QStringLiteral("Übersicht");
    case DetailTab::transcript: return QStringLiteral("Volltext");
    case DetailTab::speakers: return QStringLiteral("Sprecher");
    case DetailTab::highlights: return QStringLiteral("Highlights");
    case DetailTab::agent: return QStringLiteral("Agent");
    case DetailTab::chat: return QStringLiteral("Chat");
    }
    return {};
}

// The summary wins where both exist; a transcript without one leads to the prompt.
SummarySlot summarySlot(const Meeting& meeting)
{
    if (meeting.summary)
        return SummarySlot::summary;
    if (meeting.transcript)
        return SummarySlot::prompt;
    return SummarySlot::none;
}

// The order of the checks is the rule. A running capture goes first, then a stored transcript with
// segments, so a meeting transcribed again keeps its old text in view while the work runs. Only
// without such a text do processing and status decide.
TranscriptSlot transcriptSlot(const Meeting& meeting, const TranscriptContext& context)
{
    if (context.captured)
        return TranscriptSlot::live;
    if (meeting.transcript && !meeting.transcript->segments.empty())
        return TranscriptSlot::panel;
    if (context.beingProcessed || transcriptInProgress(meeting))
        return context.liveLines ? TranscriptSlot::live : TranscriptSlot::none;
    // Reached only when nothing is captured for this meeting: the status says recording, so the
    // recording is either just starting, which shows nothing yet, or was cut off.
    if (meeting.status == MeetingStatus::recording)
        return context.recordingStarts ? TranscriptSlot::none : TranscriptSlot::interrupted;
    // A finished meeting whose transcript holds no segments ends up here too, as the panel above
    // asks for at least one.
    return TranscriptSlot::emptyState;
}

bool transcriptInProgress(const Meeting& meeting)
{
    return meeting.status == MeetingStatus::transcribing || meeting.status == MeetingStatus::diarizing;
}

// Only the two stages that lead to a transcript have a text; for the others, summarizing included,
// it is empty.
QString processingStageOf(MeetingStatus status)
{
    switch (status) {
    case MeetingStatus::transcribing: return QStringLiteral("Transkribiere…");
    case MeetingStatus::diarizing: return QStringLiteral("Erkenne Sprecher…");
    default: return {};
    }
}

bool hasAudio(const Meeting& meeting)
{
    // A recording names its tracks from its start, but its files are still being written: nothing of
    // them is played or transcribed before the stop.
    if (meeting.status == MeetingStatus::recording)
        return false;
    // One track is enough. This asks whether a path is named, not whether its file exists.
    return meeting.micAudioPath.has_value() || meeting.systemAudioPath.has_value();
}

bool nothingRecorded(const Meeting& meeting)
{
    return meeting.status == MeetingStatus::failed && !hasAudio(meeting) && !meeting.transcript;
}

// Something must be left to work on: a failed meeting with a transcript but no audio still offers
// the retry, one with neither does not.
bool errorOffersRetry(const Meeting& meeting)
{
    return meeting.status == MeetingStatus::failed && !nothingRecorded(meeting);
}

// A meeting being recorded never gets the offer, because hasAudio() denies it there.
bool emptyStateOffersRetry(const Meeting& meeting, bool busy)
{
    return hasAudio(meeting) && !busy;
}

std::vector<std::string> speakerLabels(const Meeting& meeting)
{
    // The set drops repeats and sorts by bytes. Segments without a label add nothing here, while
    // speakerGroups() gathers them under "?".
    std::set<std::string> labels;
    if (meeting.transcript) {
        for (const TranscriptSegment& s : meeting.transcript->segments) {
            if (s.speakerLabel)
                labels.insert(*s.speakerLabel);
        }
    }
    return {labels.begin(), labels.end()};
}

std::vector<std::string> otherSpeakerLabels(const Meeting& meeting, const std::string& label)
{
    std::vector<std::string> others = speakerLabels(meeting);
    std::erase(others, label);
    return others;
}

QString meetingDateText(Date date)
{
    // The quoted words are taken literally; unquoted, letters such as the m of "um" would be read
    // as parts of the date pattern.
    return Format::german().toString(MeetingVariant::dateTime(date).toLocalTime(), QStringLiteral("dddd, d. MMMM yyyy 'um' HH:mm 'Uhr'"));
}

namespace {

// One \uXXXX escape (a surrogate pair counts as one) appended as UTF-8; false when incomplete.
bool appendUnicodeEscape(const std::string& text, std::size_t& at, std::string& out)
{
    // On entry `at` stands on the u, on success on the last hex digit, so that the caller's loop
    // step moves on to the character after the escape. Fewer than four characters left, or one
    // that is no hex digit, makes it fail.
    const auto hex = [&text](std::size_t from, unsigned& value) {
        if (from + 4 > text.size())
            return false;
        value = 0;
        for (std::size_t i = from; i < from + 4; ++i) {
            const char c = text[i];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    };
    unsigned code = 0;
    if (!hex(at + 1, code))
        return false;
    at += 4;
    // Characters beyond U+FFFF come as two escapes, a high and a low half. D83D followed by DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (code >= 0xD800 && code < 0xDC00) {
        unsigned low = 0;
        if (at + 2 < text.size() && text[at + 1] == '\\' && text[at + 2] == 'u' && hex(at + 3, low) && low >= 0xDC00 &&
            low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            // Skips the backslash, the u and the four digits of the low half, which would
            // otherwise be read again as a character of its own.
            at += 6;
        } else {
            // A high half alone is no character, so the replacement character stands in. `at`
            // stays behind the first escape, and what follows is read normally. In a stream this
            // can show briefly until the low half arrives.
            code = 0xFFFD;
        }
    }
    const char32_t scalar = code;
    out += QString::fromUcs4(&scalar, 1).toStdString();
    return true;
}

} // namespace

// Collects the string values of JSON that may break off anywhere, one after the other, and leaves
// out keys, numbers and punctuation. {"title":"Budget","items":["A","B gives the lines Budget, A
// and B. Nothing is kept between calls: each one scans the whole text so far.
QString readableSummaryPreview(const std::string& streamed)
{
    // Whatever stands before the first bracket is skipped. Without a bracket the text is taken as
    // plain prose and shown trimmed.
    const std::size_t start = streamed.find_first_of("{[");
    if (start == std::string::npos)
        return QString::fromStdString(streamed).trimmed();
    // Which container the parser is in, and whether the next string in an object is a key.
    std::vector<char> containers;
    bool expectKey = false;
    bool inString = false;
    bool stringIsKey = false;
    std::string current;
    std::vector<std::string> values;
    for (std::size_t i = start; i < streamed.size(); ++i) {
        const char c = streamed[i];
        if (inString) {
            if (c == '"') {
                inString = false;
                if (!stringIsKey && !current.empty())
                    values.push_back(current);
                current.clear();
            } else if (c == '\\') {
                // The stream ends within an escape. inString stays true, so the part read so far
                // is still shown after the loop.
                if (i + 1 >= streamed.size())
                    break;
                const char e = streamed[++i];
                switch (e) {
                case 'n': current += '\n'; break;
                case 't': current += ' '; break;
                case 'u':
                    // An incomplete or malformed escape ends the scan by moving i to the end; the
                    // text gathered before it is kept as the value being written.
                    if (!appendUnicodeEscape(streamed, i, current))
                        i = streamed.size();
                    break;
                // Dropped, so that \r\n leaves a single line break.
                case 'r': break;
                default: current += e; break; // \" \\ \/
                }
            } else {
                current += c;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            // A string is a key only directly inside an object and before its colon. In an array,
            // after a colon or outside any container it is a value.
            stringIsKey = !containers.empty() && containers.back() == '{' && expectKey;
            break;
        case '{': containers.push_back('{'); expectKey = true; break;
        case '[': containers.push_back('['); expectKey = false; break;
        case '}':
        // Either bracket closes the innermost container without comparing kinds, and a surplus one
        // is ignored. No key is expected until a comma: in {"a":["x"],"b" the ] uncovers the
        // object, and the comma then makes "b" a key.
        case ']':
            if (!containers.empty())
                containers.pop_back();
            expectKey = false;
            break;
        case ':': expectKey = false; break;
        case ',': expectKey = !containers.empty() && containers.back() == '{'; break;
        default: break;
        }
    }
    // The value being written right now shows as it forms.
    if (inString && !stringIsKey && !current.empty())
        values.push_back(current);
    QStringList lines;
    for (const std::string& v : values) {
        const QString line = QString::fromStdString(v).trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// The kind names the badge even for a marker with an end; only a bookmark is told apart by whether
// it spans a range.
QString highlightBadge(const HighlightMarker& marker)
{
    switch (marker.kind) {
    case HighlightMarker::Kind::important: return QStringLiteral("Wichtig");
    case HighlightMarker::Kind::problem: return QStringLiteral("Problem");
    case HighlightMarker::Kind::question: return QStringLiteral("Klären");
    case HighlightMarker::Kind::followup: return QStringLiteral("Folgegespräch");
    case HighlightMarker::Kind::bookmark: break;
    }
    return marker.endTimestamp ? QStringLiteral("Bereich") : QStringLiteral("Moment");
}

QString highlightSymbol(HighlightMarker::Kind kind)
{
    switch (kind) {
    case HighlightMarker::Kind::important: return QStringLiteral("star.fill");
    case HighlightMarker::Kind::problem: return QStringLiteral("flame.fill");
    case HighlightMarker::Kind::question: return QStringLiteral("questionmark.circle.fill");
    case HighlightMarker::Kind::followup: return QStringLiteral("arrow.triangle.2.circlepath");
    case HighlightMarker::Kind::bookmark: break;
    }
    return QStringLiteral("bookmark.fill");
}

QString statusText(MeetingStatus status)
{
    switch (status) {
    case MeetingStatus::recording: return QStringLiteral("Aufnahme");
    case MeetingStatus::transcribing: return QStringLiteral("Transkribiert…");
    case MeetingStatus::diarizing: return QStringLiteral("Sprecher-Erkennung…");
    case MeetingStatus::summarizing: return QStringLiteral("Fasst zusammen…");
    case MeetingStatus::completed: return QStringLiteral("Fertig");
    case MeetingStatus::failed: return QStringLiteral("Fehler");
    }
    return {};
}

QString statusTone(MeetingStatus status)
{
    switch (status) {
    case MeetingStatus::recording: return QStringLiteral("recording");
    case MeetingStatus::transcribing:
    case MeetingStatus::diarizing:
    case MeetingStatus::summarizing: return QStringLiteral("busy");
    case MeetingStatus::completed: return QStringLiteral("done");
    case MeetingStatus::failed: return QStringLiteral("failed");
    }
    return {};
}

// The flag overrides every status; whether a recording was interrupted is for the caller to
// decide. statusTone() below follows the same rule, so text and tone agree when given the same
// flag.
QString statusText(MeetingStatus status, bool interrupted)
{
    return interrupted ? QStringLiteral("Aufnahme unterbrochen") : statusText(status);
}

QString statusTone(MeetingStatus status, bool interrupted)
{
    return interrupted ? QStringLiteral("interrupted") : statusTone(status);
}

QString expectedCountText(std::optional<std::int64_t> count)
{
    if (!count)
        return QStringLiteral("Auto");
    return QString::number(*count) + QStringLiteral(" Personen");
}

// Both ends count: with segments 0–5 and 5–9, both are playing at exactly 5.0.
bool isSegmentPlaying(const TranscriptSegment& segment, bool playing, double currentTime)
{
    return playing && segment.startTime <= currentTime && currentTime <= segment.endTime;
}

bool markerMatches(const HighlightMarker& marker, const TranscriptSegment& segment)
{
    // A range matches every segment it overlaps, touching ends included: 10–20 takes a segment
    // 18–25, since 10 <= 25 and 18 <= 20.
    if (marker.endTimestamp)
        return marker.timestamp <= segment.endTime && segment.startTime <= *marker.endTimestamp;
    if (marker.kind == HighlightMarker::Kind::bookmark)
        return marker.timestamp <= segment.endTime;
    // Goes by the segment's start alone, less than five seconds either way: a marker at 60 takes
    // starts at 56 and 64, but not at 55 or 65.
    return std::abs(segment.startTime - marker.timestamp) < 5.0;
}

bool isSegmentHighlighted(const TranscriptSegment& segment, const std::vector<HighlightMarker>& highlights)
{
    return std::any_of(highlights.begin(), highlights.end(),
                       [&](const HighlightMarker& m) { return markerMatches(m, segment); });
}

std::vector<SpeakerGroup> speakerGroups(const std::vector<TranscriptSegment>& segments)
{
    std::vector<SpeakerGroup> groups;
    std::map<std::string, std::size_t> index;
    for (const TranscriptSegment& s : segments) {
        const std::string key = s.speakerLabel.value_or("?");
        // Maps each key to its place in `groups`. For a new key groups.size() is the place the
        // push_back below fills, so the two must stay together.
        auto [it, added] = index.try_emplace(key, groups.size());
        if (added)
            groups.push_back({key, {}, 0});
        // Taken only after the push_back, which may move the groups and leave an earlier reference
        // dangling.
        SpeakerGroup& group = groups[it->second];
        group.segments.push_back(&s);
        group.seconds += s.endTime - s.startTime;
    }
    std::stable_sort(groups.begin(), groups.end(), [](const SpeakerGroup& a, const SpeakerGroup& b) {
        // The audio group is never less than another, itself included, as a valid ordering
        // demands; the line below makes each other group less than it. "Zoe", "Audio", "Ben"
        // become "Ben", "Zoe", "Audio".
        if (a.key == audioLabel)
            return false;
        return b.key == audioLabel || normalised(a.key) < normalised(b.key);
    });
    return groups;
}

QString groupCaption(const SpeakerGroup& group)
{
    const QString contributions = group.segments.size() == 1 ? QStringLiteral(" Beitrag · ") : QStringLiteral(" Beiträge · ");
    return QString::number(group.segments.size()) + contributions + Format::minutesSeconds(group.seconds);
}

std::vector<HighlightMarker> sortedHighlights(const std::vector<HighlightMarker>& highlights)
{
    std::vector<HighlightMarker> sorted = highlights;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const HighlightMarker& a, const HighlightMarker& b) { return a.timestamp < b.timestamp; });
    return sorted;
}

// Keeps the order of the segments. The window around a single moment is ten seconds either way,
// wider than the five in markerMatches(), so the context may hold segments that are not
// highlighted.
std::vector<const TranscriptSegment*> highlightContext(const HighlightMarker& marker,
                                                       const std::vector<TranscriptSegment>& segments)
{
    std::vector<const TranscriptSegment*> context;
    for (const TranscriptSegment& s : segments) {
        const bool inside = marker.endTimestamp
                                ? s.endTime >= marker.timestamp && s.startTime <= *marker.endTimestamp
                                : std::abs(s.startTime - marker.timestamp) < 10.0;
        if (inside)
            context.push_back(&s);
    }
    return context;
}

std::vector<AgentQuestion> sortedQuestions(const std::vector<AgentQuestion>& questions)
{
    std::vector<AgentQuestion> sorted = questions;
    // Questions of the same moment keep the order they were stored in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AgentQuestion& a, const AgentQuestion& b) { return a.timestamp < b.timestamp; });
    return sorted;
}

QString trimmed(const QString& text)
{
    return text.trimmed();
}

// Strips only blanks and tabs, unlike trimmed(): a draft holding just a line break counts as
// content here.
bool canAddQuestion(const QString& draft)
{
    qsizetype begin = 0, end = draft.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(draft[begin]))
        ++begin;
    while (end > begin && blank(draft[end - 1]))
        --end;
    return end > begin;
}

bool chatSendEnabled(const QString& draft, bool thinking)
{
    // Looks at the raw draft, so blanks alone enable sending; chatSubmission() then trims and
    // gives nothing for them.
    return !draft.isEmpty() && !thinking;
}

std::optional<QString> chatSubmission(const QString& draft, bool thinking)
{
    const QString question = trimmed(draft);
    if (question.isEmpty() || thinking)
        return std::nullopt;
    return question;
}

double seekTime(double x, double width, double duration)
{
    // Written as a negation so that a width that is not a number is caught along with zero and
    // negative ones, before the division.
    if (!(width > 0) || !std::isfinite(x))
        return 0;
    // Held between 0 and 1, so a drag past either edge stops at the start or end. x 50 of width
    // 200 with 60 seconds gives 0.25 and so 15.
    const double fraction = std::max(std::min(x / width, 1.0), 0.0);
    return fraction * duration;
}

// A blank draft yields true and no text. Otherwise a text comes back only when it differs from the
// title after trimming, so " Budget " for "Budget" changes nothing.
TitleCommit commitTitle(const QString& draft, const QString& title)
{
    const QString text = trimmed(draft);
    if (text.isEmpty())
        return {true, std::nullopt};
    if (text != title)
        return {false, text};
    return {false, std::nullopt};
}

} // namespace parlora::ui::detail

namespace parlora::ui::detail {

QString shareText(double share)
{
    // Rounds to whole percents: 0.126 shows as 13%. Shares rounded one by one need not add up to
    // 100.
    return QString::asprintf("%.0f%%", share * 100);
}

double shareBarWidth(double share, double trackWidth)
{
    // At least 4 wide, so a small share stays visible: 0.01 of 200 would be 2 and becomes 4.
    return std::max(trackWidth * share, 4.0);
}

// The first state that holds wins: loaded, loading, failed, waiting. An error left from before is
// thus hidden while a model loads.
LiveNotice liveNotice(const LiveModelState& state)
{
    if (state.loaded)
        return {QStringLiteral("listening"), QStringLiteral("Höre zu… die ersten Sätze erscheinen nach ~5 Sekunden.")};
    const auto nameOf = [](const QString& model) {
        return QString::fromStdString(SpeechModelProblem::displayNameOf(model.toStdString()));
    };
    const QString later = QStringLiteral(" Das Live-Transkript beginnt, sobald es bereit ist; die Aufnahme läuft.");
    if (!state.loadingModel.isEmpty()) {
        const QString name = QStringLiteral("Sprachmodell „") + nameOf(state.loadingModel) + QStringLiteral("“ wird geladen");
        // A percentage appears only once there is progress. It is capped at 100 and cut, not
        // rounded: 0.999 shows 99, so 100 is not shown early.
        if (state.progress > 0)
            return {QStringLiteral("loading"),
                    name + QStringLiteral(" — ") + QString::number(qint64(std::min(state.progress, 1.0) * 100)) +
                        QStringLiteral(" %.") + later};
        return {QStringLiteral("loading"), name + QStringLiteral("…") + later};
    }
    // Only a failure of the model chosen now counts. After another model is picked, the old error
    // no longer applies and the waiting text below names the new one.
    if (!state.lastError.isEmpty() && state.failedModel == state.chosenModel)
        return {QStringLiteral("failed"),
                QStringLiteral("Kein Live-Transkript — die Aufnahme läuft weiter.\n") + state.lastError};
    return {QStringLiteral("waiting"), QStringLiteral("Sprachmodell „") + nameOf(state.chosenModel) +
                                           QStringLiteral("“ ist noch nicht geladen; es wird mit den ersten Sekunden der Aufnahme geladen.") + later};
}

} // namespace parlora::ui::detail
