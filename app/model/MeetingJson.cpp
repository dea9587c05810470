#include "app/model/MeetingJson.h"

#include <cmath>

#include "app/model/JsonText.h"

namespace parlora {

namespace {

using Json = nlohmann::json;

// ---- writing ----

double finiteSeconds(double value, const char* field)
{
    if (!std::isfinite(value))
        throw MeetingJsonError(std::string(field) + " is not a finite number");
    return value;
}

template <class T, class Convert>
Json arrayOf(const std::vector<T>& values, Convert convert)
{
    Json array = Json::array();
    for (const T& value : values)
        array.push_back(convert(value));
    return array;
}

Json stringArray(const std::vector<std::string>& values)
{
    return Json(values);
}

Json segmentJson(const TranscriptSegment& s)
{
    Json object = {{"id", s.id.toString()},
                   {"text", s.text},
                   {"startTime", finiteSeconds(s.startTime, "transcript segment startTime")},
                   {"endTime", finiteSeconds(s.endTime, "transcript segment endTime")},
                   {"source", toString(s.source)}};
    if (s.speakerLabel)
        object["speakerLabel"] = *s.speakerLabel;
    return object;
}

Json actionItemJson(const ActionItem& item)
{
    Json object = {{"id", item.id.toString()}, {"description", item.description}, {"isCompleted", item.isCompleted}};
    if (item.assignee)
        object["assignee"] = *item.assignee;
    if (item.dueDate)
        object["dueDate"] = formatInternetDateTime(*item.dueDate);
    return object;
}

Json summaryJson(const Summary& s)
{
    return {{"tldr", s.tldr},
            {"keyPoints", stringArray(s.keyPoints)},
            {"actionItems", arrayOf(s.actionItems, actionItemJson)},
            {"decisions", stringArray(s.decisions)},
            {"generatedAt", formatInternetDateTime(s.generatedAt)},
            {"modelUsed", s.modelUsed}};
}

Json highlightJson(const HighlightMarker& h)
{
    Json object = {{"id", h.id.toString()},
                   {"timestamp", finiteSeconds(h.timestamp, "highlight timestamp")},
                   {"kind", toString(h.kind)}};
    if (h.endTimestamp)
        object["endTimestamp"] = finiteSeconds(*h.endTimestamp, "highlight endTimestamp");
    if (h.note)
        object["note"] = *h.note;
    return object;
}

Json participantJson(const Participant& p)
{
    return {{"id", p.id.toString()}, {"name", p.name}, {"speakerLabel", p.speakerLabel}};
}

Json chatJson(const ChatMessage& m)
{
    return {{"id", m.id.toString()},
            {"role", toString(m.role)},
            {"text", m.text},
            {"timestamp", formatInternetDateTime(m.timestamp)}};
}

Json questionJson(const AgentQuestion& q)
{
    return {{"id", q.id.toString()},
            {"text", q.text},
            {"source", toString(q.source)},
            {"timestamp", formatInternetDateTime(q.timestamp)},
            {"answered", q.answered},
            {"contextWindowStart", finiteSeconds(q.contextWindowStart, "agent question contextWindowStart")}};
}

// ---- reading ----

// Where a nested object sits in the document; only spelled out when something fails.
struct Location {
    const Location* parent = nullptr;
    const char* key = nullptr;
    std::ptrdiff_t index = -1;

    std::string text() const
    {
        std::string prefix = parent ? parent->text() : std::string();
        if (key) {
            if (!prefix.empty())
                prefix += '.';
            prefix += key;
        }
        if (index >= 0)
            prefix += "[" + std::to_string(index) + "]";
        return prefix;
    }
};

// Reads the members of one object, naming the member at fault in every error.
class Reader {
public:
    Reader(Json& object, const Location& location) : object_(object), location_(location)
    {
        if (!object_.is_object())
            fail(nullptr, "is not an object");
    }

    // Null counts as missing, for required and optional members alike.
    Json* find(const char* key) const
    {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    Json& required(const char* key) const
    {
        Json* value = find(key);
        if (!value)
            fail(key, "is missing");
        return *value;
    }

    // Strings are moved out of the document, which is consumed by the reading.
    std::string string(Json& value, const char* key) const
    {
        if (!value.is_string())
            fail(key, "is not a string");
        return std::move(value.get_ref<std::string&>());
    }
    double number(Json& value, const char* key) const
    {
        if (!value.is_number())
            fail(key, "is not a number");
        return value.get<double>();
    }
    bool boolean(Json& value, const char* key) const
    {
        if (!value.is_boolean())
            fail(key, "is not a boolean");
        return value.get<bool>();
    }
    std::int64_t integer(Json& value, const char* key) const
    {
        if (value.is_number_integer())
            return value.get<std::int64_t>();
        if (value.is_number_float()) {
            const double number = value.get<double>();
            if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
                return static_cast<std::int64_t>(number);
        }
        fail(key, "is not a 64-bit integer");
    }
    Uuid uuid(Json& value, const char* key) const
    {
        const std::optional<Uuid> id =
            value.is_string() ? Uuid::fromString(value.get_ref<const std::string&>()) : std::nullopt;
        if (!id)
            fail(key, "is not a UUID");
        return *id;
    }
    Date date(Json& value, const char* key) const
    {
        const std::optional<Date> date =
            value.is_string() ? parseInternetDateTime(value.get_ref<const std::string&>()) : std::nullopt;
        if (!date)
            fail(key, "is not an ISO 8601 date");
        return *date;
    }
    template <TextEnum E>
    E enumeration(Json& value, const char* key) const
    {
        if (!value.is_string())
            fail(key, "is not a string");
        const auto result = enumFromString<E>(value.get_ref<const std::string&>());
        if (!result)
            fail(key, "names no case");
        return *result;
    }
    std::vector<std::string> strings(Json& value, const char* key) const
    {
        if (!value.is_array())
            fail(key, "is not an array");
        std::vector<std::string> result;
        result.reserve(value.size());
        for (Json& element : value)
            result.push_back(string(element, key));
        return result;
    }
    template <class T, class Read>
    std::vector<T> records(Json& value, const char* key, Read read) const
    {
        if (!value.is_array())
            fail(key, "is not an array");
        std::vector<T> result;
        result.reserve(value.size());
        std::ptrdiff_t index = 0;
        for (Json& element : value)
            result.push_back(read(element, Location{&location_, key, index++}));
        return result;
    }
    std::string requiredString(const char* key) const { return string(required(key), key); }
    double requiredNumber(const char* key) const { return number(required(key), key); }
    bool requiredBoolean(const char* key) const { return boolean(required(key), key); }
    Uuid requiredUuid(const char* key) const { return uuid(required(key), key); }
    Date requiredDate(const char* key) const { return date(required(key), key); }
    std::optional<std::string> optionalString(const char* key) const
    {
        Json* value = find(key);
        return value ? std::optional(string(*value, key)) : std::nullopt;
    }

    [[noreturn]] void fail(const char* key, const char* problem) const
    {
        const std::string where = Location{&location_, key}.text();
        throw MeetingJsonError((where.empty() ? std::string("the document") : where) + " " + problem);
    }

private:
    Json& object_;
    const Location& location_;
};

TranscriptSegment readSegment(Json& json, const Location& path)
{
    const Reader r(json, path);
    TranscriptSegment s;
    s.id = r.requiredUuid("id");
    s.text = r.requiredString("text");
    s.startTime = r.requiredNumber("startTime");
    s.endTime = r.requiredNumber("endTime");
    s.speakerLabel = r.optionalString("speakerLabel");
    s.source = r.enumeration<AudioSource>(r.required("source"), "source");
    return s;
}

Transcript readTranscript(Json& json, const Location& path)
{
    const Reader r(json, path);
    Transcript t;
    t.segments = r.records<TranscriptSegment>(r.required("segments"), "segments", readSegment);
    t.language = r.requiredString("language");
    return t;
}

ActionItem readActionItem(Json& json, const Location& path)
{
    const Reader r(json, path);
    ActionItem item;
    item.id = r.requiredUuid("id");
    item.description = r.requiredString("description");
    item.assignee = r.optionalString("assignee");
    item.isCompleted = r.requiredBoolean("isCompleted");
    if (Json* due = r.find("dueDate"))
        item.dueDate = r.date(*due, "dueDate");
    return item;
}

Summary readSummary(Json& json, const Location& path)
{
    const Reader r(json, path);
    Summary s;
    s.tldr = r.requiredString("tldr");
    s.keyPoints = r.strings(r.required("keyPoints"), "keyPoints");
    s.actionItems = r.records<ActionItem>(r.required("actionItems"), "actionItems", readActionItem);
    s.decisions = r.strings(r.required("decisions"), "decisions");
    s.generatedAt = r.requiredDate("generatedAt");
    s.modelUsed = r.requiredString("modelUsed");
    return s;
}

Participant readParticipant(Json& json, const Location& path)
{
    const Reader r(json, path);
    return Participant{r.requiredUuid("id"), r.requiredString("name"), r.requiredString("speakerLabel")};
}

HighlightMarker readHighlight(Json& json, const Location& path)
{
    const Reader r(json, path);
    HighlightMarker h;
    h.id = r.requiredUuid("id");
    h.timestamp = r.requiredNumber("timestamp");
    if (Json* end = r.find("endTimestamp"))
        h.endTimestamp = r.number(*end, "endTimestamp");
    h.note = r.optionalString("note");
    h.kind = r.enumeration<HighlightMarker::Kind>(r.required("kind"), "kind");
    return h;
}

ChatMessage readChatMessage(Json& json, const Location& path)
{
    const Reader r(json, path);
    ChatMessage m;
    m.id = r.requiredUuid("id");
    m.role = r.enumeration<ChatMessage::Role>(r.required("role"), "role");
    m.text = r.requiredString("text");
    m.timestamp = r.requiredDate("timestamp");
    return m;
}

AgentQuestion readQuestion(Json& json, const Location& path)
{
    const Reader r(json, path);
    AgentQuestion q;
    q.id = r.requiredUuid("id");
    q.text = r.requiredString("text");
    q.source = r.enumeration<AgentQuestion::Source>(r.required("source"), "source");
    q.timestamp = r.requiredDate("timestamp");
    q.answered = r.requiredBoolean("answered");
    q.contextWindowStart = r.requiredNumber("contextWindowStart");
    return q;
}

} // namespace

Json MeetingJson::toJson(const Meeting& m)
{
    Json document = {{"id", m.id.toString()},
                     {"title", m.title},
                     {"date", formatInternetDateTime(m.date)},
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
    return document;
}

std::string MeetingJson::encode(const Meeting& meeting)
{
    try {
        return writeJson(toJson(meeting), JsonLayout::pretty);
    } catch (const JsonWriteError& error) {
        throw MeetingJsonError(error.what());
    }
}

Meeting MeetingJson::fromJson(const Json& document)
{
    Json copy = document;
    return fromJson(std::move(copy));
}

Meeting MeetingJson::fromJson(Json&& document)
{
    const Location top;
    const Reader r(document, top);
    Meeting m;
    m.id = r.requiredUuid("id");
    m.title = r.requiredString("title");
    m.date = r.requiredDate("date");
    m.duration = r.requiredNumber("duration");
    m.micAudioPath = r.optionalString("micAudioPath");
    m.systemAudioPath = r.optionalString("systemAudioPath");
    if (Json* transcript = r.find("transcript"))
        m.transcript = readTranscript(*transcript, Location{&top, "transcript"});
    if (Json* summary = r.find("summary"))
        m.summary = readSummary(*summary, Location{&top, "summary"});
    if (Json* participants = r.find("participants"))
        m.participants = r.records<Participant>(*participants, "participants", readParticipant);
    if (Json* highlights = r.find("highlights"))
        m.highlights = r.records<HighlightMarker>(*highlights, "highlights", readHighlight);
    if (Json* tags = r.find("tags"))
        m.tags = r.strings(*tags, "tags");
    m.status = MeetingStatus::completed;
    if (Json* status = r.find("status"))
        m.status = r.enumeration<MeetingStatus>(*status, "status");
    m.errorMessage = r.optionalString("errorMessage");
    if (Json* chat = r.find("chatMessages"))
        m.chatMessages = r.records<ChatMessage>(*chat, "chatMessages", readChatMessage);
    if (Json* questions = r.find("agentQuestions"))
        m.agentQuestions = r.records<AgentQuestion>(*questions, "agentQuestions", readQuestion);
    if (Json* count = r.find("expectedSpeakerCount"))
        m.expectedSpeakerCount = r.integer(*count, "expectedSpeakerCount");
    m.agenda = r.optionalString("agenda");
    return m;
}

Meeting MeetingJson::decode(std::string_view text)
{
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& error) {
        throw MeetingJsonError(std::string("not JSON: ") + error.what());
    }
    return fromJson(std::move(document));
}

std::optional<Meeting> MeetingJson::tryDecode(std::string_view text) noexcept
{
    try {
        return decode(text);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace parlora
