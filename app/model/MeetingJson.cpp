/*
 * Converts a Meeting to JSON text and back. For writing, toJson() builds a document with one
 * helper per kind of record, checking seconds and dates on the way, and encode() lays it out as
 * text. Reading ends in decode(), which hands the text to MeetingJsonReader. No state is kept
 * between calls. The member names written here must match the ones that reader assigns, since it
 * ignores names it does not know.
 */
#include "app/model/MeetingJson.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "app/model/JsonText.h"
#include "app/model/MeetingJsonReader.h"

namespace parlora {

namespace {

using Json = nlohmann::json;

// ---- writing ----

double finiteSeconds(double value, const char* field)
{
    // Checked here because the field is still known; the check in writeJson() could not say which
    // number was at fault.
    if (!std::isfinite(value))
        throw MeetingJsonError(std::string(field) + " is not a finite number");
    return value;
}

// A date the readers would refuse is not written at all, so no meeting drops out of the list.
std::string dateText(Date date, const char* field)
{
    if (!isStorableDate(date))
        throw MeetingJsonError(std::string(field) + " lies outside 1677-09-21T00:12:45Z to 2262-04-11T23:47:15Z, the dates a meeting file can hold");
    return formatInternetDateTime(date);
}

template <class T, class Convert>
Json arrayOf(const std::vector<T>& values, Convert convert)
{
    // Started as an array on purpose: a default Json is null, and an empty list has to be written
    // as [].
    Json array = Json::array();
    for (const T& value : values)
        array.push_back(convert(value));
    return array;
}

Json stringArray(const std::vector<std::string>& values)
{
    // Parentheses matter: with braces the library may take the list as the single element of an
    // outer array.
    return Json(values);
}

Json segmentJson(const TranscriptSegment& s)
{
    // The library makes an object of a brace list when each entry is a pair that starts with a
    // string. The members named here are the ones the reader requires of a segment.
    Json object = {{"id", s.id.uuidString()},
                   {"text", s.text},
                   {"startTime", finiteSeconds(s.startTime, "transcript segment startTime")},
                   {"endTime", finiteSeconds(s.endTime, "transcript segment endTime")},
                   {"source", toString(s.source)}};
    // An unset label is left out rather than written as null; the reader takes both as absent.
    if (s.speakerLabel)
        object["speakerLabel"] = *s.speakerLabel;
    return object;
}

Json actionItemJson(const ActionItem& item)
{
    Json object = {{"id", item.id.uuidString()}, {"description", item.description}, {"isCompleted", item.isCompleted}};
    if (item.assignee)
        object["assignee"] = *item.assignee;
    // Goes through dateText() like the other dates, so one due date out of range stops the whole
    // meeting from being written.
    if (item.dueDate)
        object["dueDate"] = dateText(*item.dueDate, "action item dueDate");
    return object;
}

Json summaryJson(const Summary& s)
{
    // The reader requires all six members, so they are written even when a text or list is empty.
    return {{"tldr", s.tldr},
            {"keyPoints", stringArray(s.keyPoints)},
            {"actionItems", arrayOf(s.actionItems, actionItemJson)},
            {"decisions", stringArray(s.decisions)},
            {"generatedAt", dateText(s.generatedAt, "summary generatedAt")},
            {"modelUsed", s.modelUsed}};
}

Json highlightJson(const HighlightMarker& h)
{
    Json object = {{"id", h.id.uuidString()},
                   {"timestamp", finiteSeconds(h.timestamp, "highlight timestamp")},
                   {"kind", toString(h.kind)}};
    // The end is checked separately from the start; nothing here demands that it lies after it.
    if (h.endTimestamp)
        object["endTimestamp"] = finiteSeconds(*h.endTimestamp, "highlight endTimestamp");
    if (h.note)
        object["note"] = *h.note;
    return object;
}

Json participantJson(const Participant& p)
{
    return {{"id", p.id.uuidString()}, {"name", p.name}, {"speakerLabel", p.speakerLabel}};
}

Json chatJson(const ChatMessage& m)
{
    return {{"id", m.id.uuidString()},
            {"role", toString(m.role)},
            {"text", m.text},
            {"timestamp", dateText(m.timestamp, "chat message timestamp")}};
}

Json questionJson(const AgentQuestion& q)
{
    // The reader requires all six members, contextWindowStart included.
    return {{"id", q.id.uuidString()},
            {"text", q.text},
            {"source", toString(q.source)},
            {"timestamp", dateText(q.timestamp, "agent question timestamp")},
            {"answered", q.answered},
            {"contextWindowStart", finiteSeconds(q.contextWindowStart, "agent question contextWindowStart")}};
}

} // namespace

Json MeetingJson::toJson(const Meeting& m)
{
    // These ten members are written for any meeting, empty lists as []. The reader insists on the
    // first four only and has a default for the rest.
    Json document = {{"id", m.id.uuidString()},
                     {"title", m.title},
                     {"date", dateText(m.date, "date")},
                     {"duration", finiteSeconds(m.duration, "duration")},
                     {"participants", arrayOf(m.participants, participantJson)},
                     {"highlights", arrayOf(m.highlights, highlightJson)},
                     {"tags", stringArray(m.tags)},
                     {"status", toString(m.status)},
                     {"chatMessages", arrayOf(m.chatMessages, chatJson)},
                     {"agentQuestions", arrayOf(m.agentQuestions, questionJson)}};
    if (m.micAudioPath)
        document["micAudioPath"] = *m.micAudioPath;
    if (m.systemAudioPath)
        document["systemAudioPath"] = *m.systemAudioPath;
    // A transcript without segments is still written, with an empty array, so it reads back as
    // present and not as absent.
    if (m.transcript)
        document["transcript"] = {{"segments", arrayOf(m.transcript->segments, segmentJson)},
                                  {"language", m.transcript->language}};
    if (m.summary)
        document["summary"] = summaryJson(*m.summary);
    if (m.errorMessage)
        document["errorMessage"] = *m.errorMessage;
    if (m.expectedSpeakerCount)
        document["expectedSpeakerCount"] = *m.expectedSpeakerCount;
    if (m.agenda)
        document["agenda"] = *m.agenda;
    // Absent unless a quit left a track unfinished, or a disk cost one audio: an earlier version skips
    // what it does not know.
    for (const auto& [key, seconds] : {std::pair{"micRecordedSeconds", &m.micRecordedSeconds},
                                       std::pair{"systemRecordedSeconds", &m.systemRecordedSeconds},
                                       std::pair{"micMissingSeconds", &m.micMissingSeconds},
                                       std::pair{"systemMissingSeconds", &m.systemMissingSeconds},
                                       std::pair{"micLostSeconds", &m.micLostSeconds},
                                       std::pair{"systemLostSeconds", &m.systemLostSeconds}})
        if (*seconds)
            document[key] = finiteSeconds(**seconds, key);
    return document;
}

std::string MeetingJson::encode(const Meeting& meeting)
{
    try {
        // toJson() already reports its own failures as MeetingJsonError; the catch turns those of
        // the text writer into the same type, so a caller needs one handler for both.
        return writeJson(toJson(meeting), JsonLayout::pretty);
    } catch (const JsonWriteError& error) {
        throw MeetingJsonError(error.what());
    }
}

Meeting MeetingJson::fromJson(const Json& document)
{
    // The reader works on text only, so the document is serialised and parsed again. That costs a
    // second pass but keeps one set of reading rules.
    return decode(document.dump());
}

Meeting MeetingJson::decode(std::string_view text)
{
    return MeetingJsonReader::read(text);
}

std::optional<Meeting> MeetingJson::tryDecode(std::string_view text) noexcept
{
    // Any exception ends here, running out of memory included, because one leaving a noexcept
    // function would end the program. The reason is lost; decode() gives it.
    try {
        return decode(text);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace parlora
