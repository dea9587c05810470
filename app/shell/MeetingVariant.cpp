/*
 * Turns a Meeting into nested QVariantMap and QVariantList values, one map for each inner record.
 * Small helpers bound the shown texts, turn ids and enum values into strings, and turn dates into
 * QDateTime. Optional fields are added only when set, whereas participants, highlights, tags, chat
 * messages and questions always give a list, if need be an empty one. The result is a snapshot: a
 * later change of the meeting shows only after another toMap().
 */
#include "app/shell/MeetingVariant.h"

#include <QStringList>
#include <QVariantList>

#include "app/shell/ShownText.h"

namespace parlora {

namespace {

// Every text of a meeting comes from its file and is bounded for the screens that bind to it.
QString text(const std::string& value) { return ShownText::paragraph(value); }
// Differs from text() only in its bound, lineLimit instead of the default; used for names, labels,
// tags and similar short values.
QString label(const std::string& value) { return ShownText::paragraph(value, ShownText::lineLimit); }
QString idText(const Uuid& id) { return QString::fromStdString(id.uuidString()); }

// Relies on a toString() overload for the enum type; an enum without one does not compile. The
// explicit std::string also accepts a toString() that returns a view or a C string.
template <typename E>
QString enumText(E value) {
    return text(std::string(toString(value)));
}

QVariantMap segmentMap(const TranscriptSegment& s) {
    QVariantMap m{{"id", idText(s.id)}, {"text", text(s.text)}, {"startTime", s.startTime},
                  {"endTime", s.endTime}, {"source", enumText(s.source)}};
    // Without a label the key is missing rather than empty, so a reader must allow for an
    // undefined value.
    if (s.speakerLabel) m["speakerLabel"] = label(*s.speakerLabel);
    return m;
}

} // namespace

QDateTime MeetingVariant::dateTime(Date date) {
    // Whole milliseconds are all QDateTime holds, so finer parts are cut off: 1.2345 s after the
    // epoch becomes 1234 ms. The result is in local time.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

QVariantMap MeetingVariant::toMap(const Meeting& meeting) {
    QVariantMap m{{"id", idText(meeting.id)},
                  {"title", ShownText::line(meeting.title)},
                  {"date", dateTime(meeting.date)},
                  {"duration", meeting.duration},
                  {"status", enumText(meeting.status)}};
    // Paths are opened, not shown: they pass whole.
    if (meeting.micAudioPath) m["micAudioPath"] = QString::fromStdString(*meeting.micAudioPath);
    if (meeting.systemAudioPath) m["systemAudioPath"] = QString::fromStdString(*meeting.systemAudioPath);
    if (meeting.errorMessage) m["errorMessage"] = text(*meeting.errorMessage);
    // The cast names an integer type QVariant has a constructor for, whatever the field's own
    // type.
    if (meeting.expectedSpeakerCount) m["expectedSpeakerCount"] = qlonglong(*meeting.expectedSpeakerCount);
    if (meeting.agenda) m["agenda"] = text(*meeting.agenda);
    // A transcript without segments still yields the map, with an empty list, so readers can tell
    // it from a meeting that has no transcript.
    if (meeting.transcript) {
        QVariantList segments;
        for (const TranscriptSegment& s : meeting.transcript->segments) segments << segmentMap(s);
        m["transcript"] = QVariantMap{{"segments", segments}, {"language", label(meeting.transcript->language)}};
    }
    if (meeting.summary) {
        const Summary& s = *meeting.summary;
        QStringList keyPoints, decisions;
        for (const auto& p : s.keyPoints) keyPoints << text(p);
        for (const auto& d : s.decisions) decisions << text(d);
        QVariantList items;
        for (const ActionItem& a : s.actionItems) {
            // The map is built anew for each item, so an assignee or due date of one cannot carry
            // over to the next.
            QVariantMap item{{"id", idText(a.id)}, {"description", text(a.description)}, {"isCompleted", a.isCompleted}};
            if (a.assignee) item["assignee"] = label(*a.assignee);
            if (a.dueDate) item["dueDate"] = dateTime(*a.dueDate);
            items << item;
        }
        m["summary"] = QVariantMap{{"tldr", text(s.tldr)},         {"keyPoints", keyPoints},
                                   {"actionItems", items},         {"decisions", decisions},
                                   {"generatedAt", dateTime(s.generatedAt)}, {"modelUsed", label(s.modelUsed)}};
    }
    QVariantList participants;
    for (const Participant& p : meeting.participants) participants << QVariantMap{{"id", idText(p.id)}, {"name", label(p.name)}, {"speakerLabel", label(p.speakerLabel)}};
    m["participants"] = participants;
    QVariantList highlights;
    for (const HighlightMarker& h : meeting.highlights) {
        // The timestamp passes unconverted here, while the chat messages and questions below carry
        // a QDateTime under the same key; readers must not treat them alike.
        QVariantMap item{{"id", idText(h.id)}, {"timestamp", h.timestamp}, {"kind", enumText(h.kind)}};
        if (h.endTimestamp) item["endTimestamp"] = *h.endTimestamp;
        if (h.note) item["note"] = text(*h.note);
        highlights << item;
    }
    m["highlights"] = highlights;
    QStringList tags;
    for (const auto& t : meeting.tags) tags << label(t);
    m["tags"] = tags;
    QVariantList chat;
    for (const ChatMessage& c : meeting.chatMessages)
        chat << QVariantMap{{"id", idText(c.id)}, {"role", enumText(c.role)}, {"text", text(c.text)},
                            {"timestamp", dateTime(c.timestamp)}};
    m["chatMessages"] = chat;
    QVariantList questions;
    for (const AgentQuestion& q : meeting.agentQuestions)
        questions << QVariantMap{{"id", idText(q.id)},          {"text", text(q.text)},
                                 {"source", enumText(q.source)}, {"timestamp", dateTime(q.timestamp)},
                                 {"answered", q.answered},       {"contextWindowStart", q.contextWindowStart}};
    m["agentQuestions"] = questions;
    return m;
}

} // namespace parlora
