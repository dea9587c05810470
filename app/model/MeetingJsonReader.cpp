/*
 * Reads a meeting from JSON text in one streaming pass, without building a document tree. The
 * parser calls Handler for each key, value and bracket, and Handler keeps a stack of frames that
 * point at the record or list being filled inside its Meeting. Plain values go through scalar() to
 * the assign functions; brackets push and pop frames in startContainer() and endContainer(), which
 * also checks that required members came. Failures are thrown with a path made from the stack.
 * read() tests the nesting before it parses and calls finish() after.
 */
#include "app/model/MeetingJsonReader.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/MeetingJson.h"
#include "platform/foundation/BoundedJson.h"

namespace parlora {

namespace {

using Json = nlohmann::json;

// What the object or array being read becomes.
enum class Kind {
    meeting, transcript, summary, segment, actionItem, participant, highlight, chatMessage, agentQuestion,
    // isList() compares by position: the list kinds must stay together from segmentList to
    // stringList, and skip outside that range.
    segmentList, actionItemList, participantList, highlightList, chatList, questionList, stringList, skip
};

// One JSON value handed over by the parser; strings are taken, not copied.
struct Scalar {
    // Tells which one of the fields below is filled; the others keep their defaults.
    enum class Type { null, boolean, integer, unsignedInteger, floating, string } type = Type::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double floating = 0;
    // Points at the parser's own string, so it is good only during the callback that delivers it.
    std::string* string = nullptr;

    bool isNumber() const
    {
        return type == Type::integer || type == Type::unsignedInteger || type == Type::floating;
    }
    // Call it after isNumber(): a text or boolean would come out as 0. Integers beyond 2^53 may be
    // rounded.
    double number() const
    {
        return type == Type::integer ? static_cast<double>(integer)
             : type == Type::unsignedInteger ? static_cast<double>(unsignedInteger) : floating;
    }
};

// One open object or array. The innermost is at the back of the stack.
struct Frame {
    Frame(Kind k, std::string n = {}, void* t = nullptr) : kind(k), name(std::move(n)), target(t) {}

    Kind kind;
    std::string name;         // the member or element this frame fills, for messages
    // Untyped because `kind` tells the type: the casts in assign(), childOf() and appended() rely
    // on the two being set as a matching pair. Null in a skip frame.
    void* target = nullptr;   // the record or list being filled
    // Set by key() just before the value or bracket it belongs to arrives.
    std::string key;          // the current member of an object
    std::uint32_t seen = 0;   // required members read so far
    // Gives the position used in messages, such as "[3]" for the fourth element.
    std::ptrdiff_t count = 0; // elements of an array so far
    // Brackets open inside a skipped member, not counting its own; used by skip frames alone.
    int skipDepth = 0;
};

// Required members of each record, one bit per name in this order.
struct RequiredKeys {
    std::initializer_list<const char*> names;
    // The place in the list decides the bit: for a meeting "id" gives 1, "title" 2 and "date" 4. A
    // name not in the list gives 0, which sets nothing when combined into `seen`.
    std::uint32_t bit(std::string_view key) const
    {
        std::uint32_t b = 1;
        for (const char* name : names) {
            if (key == name)
                return b;
            b <<= 1;
        }
        return 0;
    }
    // Four names give (1 << 4) - 1 = 15, an empty list 0. The shift needs fewer than 32 names.
    std::uint32_t all() const { return (1U << names.size()) - 1; }
};

// Lists what must be present and not null. Lists and skipped members share the empty entry. The
// order also decides which member is named first when several are missing.
const RequiredKeys& requiredKeys(Kind kind)
{
    static const RequiredKeys meeting{{"id", "title", "date", "duration"}};
    static const RequiredKeys transcript{{"segments", "language"}};
    static const RequiredKeys summary{{"tldr", "keyPoints", "actionItems", "decisions", "generatedAt", "modelUsed"}};
    static const RequiredKeys segment{{"id", "text", "startTime", "endTime", "source"}};
    static const RequiredKeys actionItem{{"id", "description", "isCompleted"}};
    static const RequiredKeys participant{{"id", "name", "speakerLabel"}};
    static const RequiredKeys highlight{{"id", "timestamp", "kind"}};
    static const RequiredKeys chat{{"id", "role", "text", "timestamp"}};
    static const RequiredKeys question{{"id", "text", "source", "timestamp", "answered", "contextWindowStart"}};
    static const RequiredKeys none{{}};
    switch (kind) {
    case Kind::meeting: return meeting;
    case Kind::transcript: return transcript;
    case Kind::summary: return summary;
    case Kind::segment: return segment;
    case Kind::actionItem: return actionItem;
    case Kind::participant: return participant;
    case Kind::highlight: return highlight;
    case Kind::chatMessage: return chat;
    case Kind::agentQuestion: return question;
    default: return none;
    }
}

bool isList(Kind kind)
{
    return kind >= Kind::segmentList && kind <= Kind::stringList;
}

// Receives the parser's events. No callback returns false to stop the parse: what is wrong leaves
// as an exception, so the message can name the member.
class Handler final : public nlohmann::json_sax<Json> {
public:
    // The frames hold pointers into this value, so the handler must stay in place while it parses.
    Meeting meeting;

    bool null() override { return scalar(Scalar{}); }
    bool boolean(bool value) override
    {
        Scalar s{Scalar::Type::boolean};
        s.boolean = value;
        return scalar(s);
    }
    bool number_integer(number_integer_t value) override
    {
        Scalar s{Scalar::Type::integer};
        s.integer = value;
        return scalar(s);
    }
    // The parser reports whole numbers without a minus sign here and negative ones as signed, so
    // 3600 and -1 arrive through different callbacks.
    bool number_unsigned(number_unsigned_t value) override
    {
        Scalar s{Scalar::Type::unsignedInteger};
        s.unsignedInteger = value;
        return scalar(s);
    }
    // The second argument is the number as it was spelled, which is not needed.
    bool number_float(number_float_t value, const string_t&) override
    {
        Scalar s{Scalar::Type::floating};
        s.floating = value;
        return scalar(s);
    }
    bool string(string_t& value) override
    {
        Scalar s{Scalar::Type::string};
        s.string = &value;
        return scalar(s);
    }
    // The interface demands this callback, though JSON text has no binary values.
    bool binary(binary_t&) override { fail("", "is not JSON text"); }

    bool key(string_t& value) override
    {
        // A frame exists here because keys come only inside an opened object. Within a skipped
        // member this overwrites the skip frame's key, which nothing reads.
        frames_.back().key = value;
        return true;
    }

    bool start_object(std::size_t) override { return startContainer(true); }
    bool start_array(std::size_t) override { return startContainer(false); }
    bool end_object() override { return endContainer(); }
    bool end_array() override { return endContainer(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        throw MeetingJsonError(std::string("not JSON: ") + error.what());
    }

    void finish() const
    {
        // Set when the outermost object closes, so a result is handed out only for a finished
        // document.
        if (!done_)
            fail("", "is not an object");
    }

private:
    // ---- messages ----

    std::string where(std::string_view key) const
    {
        // Joins the names from the outside in: frames "transcript", "segments" and "[2]" with the
        // key "startTime" give "transcript.segments[2].startTime". The outermost frame has no name
        // and adds nothing, and an index follows without a dot.
        std::string path;
        for (const Frame& frame : frames_) {
            if (frame.name.empty())
                continue;
            if (!path.empty() && frame.name.front() != '[')
                path += '.';
            path += frame.name;
        }
        if (!key.empty()) {
            if (!path.empty() && key.front() != '[')
                path += '.';
            path += key;
        }
        return path.empty() ? std::string("the document") : path;
    }

    // With an empty key the message names the innermost open record or list itself. It does not
    // return, so callers need no value after it.
    [[noreturn]] void fail(std::string_view key, const char* problem) const
    {
        throw MeetingJsonError(where(key) + " " + problem);
    }

    // ---- value conversions; each names the member on failure ----

    std::string text(const Scalar& s, std::string_view key) const
    {
        if (s.type != Scalar::Type::string)
            fail(key, "is not a string");
        // Moves the text out although `s` is const, since only the pointer is: a scalar can be
        // turned into text once.
        return std::move(*s.string);
    }
    double number(const Scalar& s, std::string_view key) const
    {
        if (!s.isNumber())
            fail(key, "is not a number");
        return s.number();
    }
    bool flag(const Scalar& s, std::string_view key) const
    {
        if (s.type != Scalar::Type::boolean)
            fail(key, "is not a boolean");
        return s.boolean;
    }
    std::int64_t integer(const Scalar& s, std::string_view key) const
    {
        if (s.type == Scalar::Type::integer)
            return s.integer;
        // The usual path for a count such as 4, which arrives unsigned. Values above INT64_MAX
        // match no branch and are refused.
        if (s.type == Scalar::Type::unsignedInteger && s.unsignedInteger <= INT64_MAX)
            return static_cast<std::int64_t>(s.unsignedInteger);
        // Takes 4.0 as 4 and refuses 4.5. The bound lies below 2^63, about 9.22e18, so the cast
        // cannot overflow; infinity fails it, and NaN fails the comparison before it.
        if (s.type == Scalar::Type::floating && std::trunc(s.floating) == s.floating && std::fabs(s.floating) <= 9.2e18)
            return static_cast<std::int64_t>(s.floating);
        fail(key, "is not a 64-bit integer");
    }
    Uuid uuid(const Scalar& s, std::string_view key) const
    {
        // A value that is not text and a text that is no UUID end in the same message.
        const std::optional<Uuid> id = s.type == Scalar::Type::string ? Uuid::fromString(*s.string) : std::nullopt;
        if (!id)
            fail(key, "is not a UUID");
        return *id;
    }
    Date date(const Scalar& s, std::string_view key) const
    {
        const std::optional<Date> d = s.type == Scalar::Type::string ? parseInternetDateTime(*s.string) : std::nullopt;
        if (!d)
            fail(key, "is not an ISO 8601 date");
        return *d;
    }
    template <TextEnum E>
    E enumeration(const Scalar& s, std::string_view key) const
    {
        if (s.type != Scalar::Type::string)
            fail(key, "is not a string");
        // A text without a case is an error, not a default, so a new case in the files needs its
        // entry in the enum's table before they can be read.
        const auto value = enumFromString<E>(*s.string);
        if (!value)
            fail(key, "names no case");
        return *value;
    }
    std::optional<std::string> optionalText(const Scalar& s, std::string_view key) const
    {
        // Only null counts as absent; a number or boolean here still fails in text().
        return s.type == Scalar::Type::null ? std::nullopt : std::optional(text(s, key));
    }
    std::optional<double> optionalNumber(const Scalar& s, std::string_view key) const
    {
        return s.type == Scalar::Type::null ? std::nullopt : std::optional(number(s, key));
    }

    // ---- members ----

    // Sets one member of the record being read; false for a member the record does not have.
    bool assign(Frame& frame, const std::string& k, const Scalar& s)
    {
        // The kind of the frame picks the type its target is cast to. Lists and skipped members
        // are dealt with in scalar() before this and do not reach the default.
        switch (frame.kind) {
        case Kind::meeting: return assignMeeting(*static_cast<Meeting*>(frame.target), k, s);
        case Kind::transcript: return assignTranscript(*static_cast<Transcript*>(frame.target), k, s);
        case Kind::summary: return assignSummary(*static_cast<Summary*>(frame.target), k, s);
        case Kind::segment: return assignSegment(*static_cast<TranscriptSegment*>(frame.target), k, s);
        case Kind::actionItem: return assignActionItem(*static_cast<ActionItem*>(frame.target), k, s);
        case Kind::participant: return assignParticipant(*static_cast<Participant*>(frame.target), k, s);
        case Kind::highlight: return assignHighlight(*static_cast<HighlightMarker*>(frame.target), k, s);
        case Kind::chatMessage: return assignChatMessage(*static_cast<ChatMessage*>(frame.target), k, s);
        case Kind::agentQuestion: return assignAgentQuestion(*static_cast<AgentQuestion*>(frame.target), k, s);
        default: return false;
        }
    }

    // Nested records and lists arrive as containers; here only their null form (absent) is valid.
    bool assignMeeting(Meeting& m, const std::string& k, const Scalar& s)
    {
        // Null for one of the four required members was refused by scalar() already. The optional
        // ones take null as absent, and a null status reads as completed, just as a missing one
        // does.
        if (k == "id") m.id = uuid(s, k);
        else if (k == "title") m.title = text(s, k);
        else if (k == "date") m.date = date(s, k);
        else if (k == "duration") m.duration = number(s, k);
        else if (k == "micAudioPath") m.micAudioPath = optionalText(s, k);
        else if (k == "systemAudioPath") m.systemAudioPath = optionalText(s, k);
        else if (k == "errorMessage") m.errorMessage = optionalText(s, k);
        else if (k == "agenda") m.agenda = optionalText(s, k);
        else if (k == "status") m.status = s.type == Scalar::Type::null ? MeetingStatus::completed
                                                                           : enumeration<MeetingStatus>(s, k);
        else if (k == "expectedSpeakerCount")
            m.expectedSpeakerCount = s.type == Scalar::Type::null ? std::nullopt : std::optional(integer(s, k));
        else if (k == "micRecordedSeconds") m.micRecordedSeconds = optionalNumber(s, k);
        else if (k == "systemRecordedSeconds") m.systemRecordedSeconds = optionalNumber(s, k);
        else if (k == "micMissingSeconds") m.micMissingSeconds = optionalNumber(s, k);
        else if (k == "systemMissingSeconds") m.systemMissingSeconds = optionalNumber(s, k);
        else if (k == "micLostSeconds") m.micLostSeconds = optionalNumber(s, k);
        else if (k == "systemLostSeconds") m.systemLostSeconds = optionalNumber(s, k);
        else if (k == "transcript" || k == "summary") {
            // Null also drops a transcript or summary that the same document gave earlier under
            // this name.
            if (s.type != Scalar::Type::null)
                fail(k, "is not an object");
            (k == "transcript") ? m.transcript.reset() : m.summary.reset();
        } else if (k == "participants" || k == "highlights" || k == "tags" || k == "chatMessages" ||
                   k == "agentQuestions") {
            // A list given as text or a number is refused instead of being read as empty.
            if (s.type != Scalar::Type::null)
                fail(k, "is not an array");
        } else
            return false;
        return true;
    }

    bool assignTranscript(Transcript& t, const std::string& k, const Scalar& s)
    {
        // A proper "segments" array goes through startContainer(), so here the name can only mean
        // a plain value in its place.
        if (k == "language") t.language = text(s, k);
        else if (k == "segments") fail(k, "is not an array");
        else return false;
        return true;
    }

    bool assignSummary(Summary& sm, const std::string& k, const Scalar& s)
    {
        // As with segments, the three lists get here only when a plain value stands where an array
        // belongs.
        if (k == "tldr") sm.tldr = text(s, k);
        else if (k == "generatedAt") sm.generatedAt = date(s, k);
        else if (k == "modelUsed") sm.modelUsed = text(s, k);
        else if (k == "keyPoints" || k == "actionItems" || k == "decisions") fail(k, "is not an array");
        else return false;
        return true;
    }

    bool assignSegment(TranscriptSegment& seg, const std::string& k, const Scalar& s)
    {
        // speakerLabel is the one member that may be null; the others are required, so scalar()
        // stops their null first.
        if (k == "text") seg.text = text(s, k);
        else if (k == "startTime") seg.startTime = number(s, k);
        else if (k == "endTime") seg.endTime = number(s, k);
        else if (k == "speakerLabel") seg.speakerLabel = optionalText(s, k);
        else if (k == "source") seg.source = enumeration<AudioSource>(s, k);
        else if (k == "id") seg.id = uuid(s, k);
        else return false;
        return true;
    }

    bool assignActionItem(ActionItem& item, const std::string& k, const Scalar& s)
    {
        // assignee and dueDate may be null or missing; the other three must be there.
        if (k == "id") item.id = uuid(s, k);
        else if (k == "description") item.description = text(s, k);
        else if (k == "assignee") item.assignee = optionalText(s, k);
        else if (k == "isCompleted") item.isCompleted = flag(s, k);
        else if (k == "dueDate") item.dueDate = s.type == Scalar::Type::null ? std::nullopt : std::optional(date(s, k));
        else return false;
        return true;
    }

    bool assignParticipant(Participant& p, const std::string& k, const Scalar& s)
    {
        // Unlike in a segment, speakerLabel is required here, so null is refused and an empty text
        // is accepted.
        if (k == "id") p.id = uuid(s, k);
        else if (k == "name") p.name = text(s, k);
        else if (k == "speakerLabel") p.speakerLabel = text(s, k);
        else return false;
        return true;
    }

    bool assignHighlight(HighlightMarker& h, const std::string& k, const Scalar& s)
    {
        // endTimestamp and note are optional; a repeated member overwrites the earlier value, as
        // in the other records.
        if (k == "id") h.id = uuid(s, k);
        else if (k == "timestamp") h.timestamp = number(s, k);
        else if (k == "endTimestamp")
            h.endTimestamp = s.type == Scalar::Type::null ? std::nullopt : std::optional(number(s, k));
        else if (k == "note") h.note = optionalText(s, k);
        else if (k == "kind") h.kind = enumeration<HighlightMarker::Kind>(s, k);
        else return false;
        return true;
    }

    bool assignChatMessage(ChatMessage& c, const std::string& k, const Scalar& s)
    {
        // All four members are required, so the conversions see no null.
        if (k == "id") c.id = uuid(s, k);
        else if (k == "role") c.role = enumeration<ChatMessage::Role>(s, k);
        else if (k == "text") c.text = text(s, k);
        else if (k == "timestamp") c.timestamp = date(s, k);
        else return false;
        return true;
    }

    bool assignAgentQuestion(AgentQuestion& q, const std::string& k, const Scalar& s)
    {
        // All six members are required; "source" is matched against the question's own cases, not
        // those of a segment.
        if (k == "id") q.id = uuid(s, k);
        else if (k == "text") q.text = text(s, k);
        else if (k == "source") q.source = enumeration<AgentQuestion::Source>(s, k);
        else if (k == "timestamp") q.timestamp = date(s, k);
        else if (k == "answered") q.answered = flag(s, k);
        else if (k == "contextWindowStart") q.contextWindowStart = number(s, k);
        else return false;
        return true;
    }

    bool scalar(const Scalar& s)
    {
        // No frame is open, so the whole document is a bare value such as 42.
        if (frames_.empty())
            fail("", "is not an object");
        Frame& frame = frames_.back();
        if (frame.kind == Kind::skip)
            return true;
        if (isList(frame.kind)) {
            // Taken before the count moves on, so the first bad tag is reported as "tags[0]".
            const std::string index = "[" + std::to_string(frame.count) + "]";
            ++frame.count;
            // The other lists hold records, which begin with a bracket; a plain element, null
            // included, is an error there.
            if (frame.kind != Kind::stringList)
                fail(index, "is not an object");
            static_cast<std::vector<std::string>*>(frame.target)->push_back(text(s, index));
            return true;
        }
        // Zero for optional and unknown members, which may therefore be null.
        const std::uint32_t bit = requiredKeys(frame.kind).bit(frame.key);
        // Null in a required member gets the same message as its absence.
        if (bit && s.type == Scalar::Type::null)
            fail(frame.key, "is missing");
        // A null optional member reads as absent: assign() turns it into the member's default.
        if (assign(frame, frame.key, s))
            frame.seen |= bit;
        // A plain value under a name the record does not have is ignored: assign() returned false
        // and nothing was marked as seen.
        return true;
    }

    // ---- nesting ----

    template <class T>
    static T* appended(void* list)
    {
        auto& items = *static_cast<std::vector<T>*>(list);
        // The pointer holds while this element is read, because the next one is added only after
        // its frame has closed; that addition may move the list's storage.
        return &items.emplace_back();
    }

    bool startContainer(bool isObject)
    {
        if (frames_.empty()) {
            // The outermost bracket must open an object; a document that is an array ends here.
            if (!isObject || done_)
                fail("", "is not an object");
            // A new Meeting starts out as recording. This makes a file without a status read as
            // completed, and a status read later replaces it.
            meeting.status = MeetingStatus::completed;
            frames_.push_back(Frame(Kind::meeting, {}, &meeting));
            return true;
        }
        Frame& parent = frames_.back();
        // Inside a skipped member brackets are only counted, so that its own closing one can be
        // recognised.
        if (parent.kind == Kind::skip) {
            ++parent.skipDepth;
            return true;
        }
        if (isList(parent.kind)) {
            const std::string index = "[" + std::to_string(parent.count++) + "]";
            // A string list accepts no bracket at all, and a list of records accepts only objects:
            // [[]] under participants fails at "participants[0]".
            if (!isObject || parent.kind == Kind::stringList)
                fail(index, parent.kind == Kind::stringList ? "is not a string" : "is not an object");
            Kind element = Kind::segment;
            void* target = nullptr;
            // The default stands for questionList, the one list left: stringList has been refused
            // above.
            switch (parent.kind) {
            case Kind::segmentList: element = Kind::segment, target = appended<TranscriptSegment>(parent.target); break;
            case Kind::actionItemList: element = Kind::actionItem, target = appended<ActionItem>(parent.target); break;
            case Kind::participantList: element = Kind::participant, target = appended<Participant>(parent.target); break;
            case Kind::highlightList: element = Kind::highlight, target = appended<HighlightMarker>(parent.target); break;
            case Kind::chatList: element = Kind::chatMessage, target = appended<ChatMessage>(parent.target); break;
            default: element = Kind::agentQuestion, target = appended<AgentQuestion>(parent.target); break;
            }
            frames_.push_back(Frame(element, index, target));
            return true;
        }
        // Copied, because pushing a frame may move the stack and `parent` with its key.
        const std::string k = parent.key;
        // This already empties or creates the member, before its form is checked. A mismatch
        // throws, and the meeting is then given up as a whole.
        const auto child = childOf(parent, k);
        if (!child) {
            // A member this record does not know is ignored with everything inside it.
            if (!knownScalarMember(parent.kind, k)) {
                // Starts with a depth of 0, so its own closing bracket removes it.
                frames_.push_back(Frame(Kind::skip, k));
                return true;
            }
            // The name is known but takes a plain value: "title": {} gives "title has the wrong
            // form".
            fail(k, "has the wrong form");
        }
        const auto [kind, target, wantsObject] = *child;
        if (wantsObject != isObject)
            fail(k, wantsObject ? "is not an object" : "is not an array");
        // Must come before the push, after which `parent` may dangle. An opened member counts as
        // present; whether it is complete is checked when it closes.
        parent.seen |= requiredKeys(parent.kind).bit(k);
        frames_.push_back(Frame(kind, k, target));
        return true;
    }

    // What a bracket under a known name leads to: the kind and target of the new frame, and
    // whether an object or an array is expected.
    struct Child {
        Kind kind;
        void* target;
        bool object;
    };

    // Gives nothing both for unknown names and for members that take a plain value; the caller
    // tells these apart with knownScalarMember().
    std::optional<Child> childOf(Frame& parent, const std::string& k)
    {
        switch (parent.kind) {
        case Kind::meeting: {
            Meeting& m = *static_cast<Meeting*>(parent.target);
            // Creates a fresh transcript even when one was read before, so parts of a repeated
            // member do not mix.
            if (k == "transcript") return Child{Kind::transcript, &m.transcript.emplace(), true};
            if (k == "summary") return Child{Kind::summary, &m.summary.emplace(), true};
            if (k == "participants") return Child{Kind::participantList, cleared(m.participants), false};
            if (k == "highlights") return Child{Kind::highlightList, cleared(m.highlights), false};
            if (k == "tags") return Child{Kind::stringList, cleared(m.tags), false};
            if (k == "chatMessages") return Child{Kind::chatList, cleared(m.chatMessages), false};
            if (k == "agentQuestions") return Child{Kind::questionList, cleared(m.agentQuestions), false};
            return std::nullopt;
        }
        case Kind::transcript:
            if (k == "segments")
                return Child{Kind::segmentList, cleared(static_cast<Transcript*>(parent.target)->segments), false};
            return std::nullopt;
        case Kind::summary: {
            Summary& s = *static_cast<Summary*>(parent.target);
            if (k == "keyPoints") return Child{Kind::stringList, cleared(s.keyPoints), false};
            if (k == "decisions") return Child{Kind::stringList, cleared(s.decisions), false};
            if (k == "actionItems") return Child{Kind::actionItemList, cleared(s.actionItems), false};
            return std::nullopt;
        }
        // The remaining records have plain members only.
        default:
            return std::nullopt;
        }
    }

    template <class T>
    static void* cleared(std::vector<T>& list)
    {
        list.clear(); // a repeated member: the last one counts
        return &list;
    }

    // Whether a record reads `key` as a plain value (so a container there is a wrong form).
    bool knownScalarMember(Kind kind, const std::string& key)
    {
        // The type serves as a plain list of names here, where any bit but 0 means "listed". An
        // optional member added to an assign function belongs here too; otherwise a bracket in its
        // place is skipped without an error.
        static const RequiredKeys meetingOptional{
            {"micAudioPath", "systemAudioPath", "status", "errorMessage", "expectedSpeakerCount", "agenda",
             "micRecordedSeconds", "systemRecordedSeconds", "micMissingSeconds", "systemMissingSeconds",
             "micLostSeconds", "systemLostSeconds"}};
        static const RequiredKeys segmentOptional{{"speakerLabel"}};
        static const RequiredKeys actionOptional{{"assignee", "dueDate"}};
        static const RequiredKeys highlightOptional{{"endTimestamp", "note"}};
        // The required names include containers such as "segments", but childOf() has picked those
        // out before this is asked.
        if (requiredKeys(kind).bit(key))
            return true;
        switch (kind) {
        case Kind::meeting: return meetingOptional.bit(key) != 0;
        case Kind::segment: return segmentOptional.bit(key) != 0;
        case Kind::actionItem: return actionOptional.bit(key) != 0;
        case Kind::highlight: return highlightOptional.bit(key) != 0;
        default: return false;
        }
    }

    bool endContainer()
    {
        Frame& frame = frames_.back();
        // For an unknown "x": [{}] the array pushes the frame at depth 0, the object raises it to
        // 1 and its end lowers it to 0; the end of the array then goes on to remove the frame.
        if (frame.kind == Kind::skip && frame.skipDepth > 0) {
            --frame.skipDepth;
            return true;
        }
        const RequiredKeys& required = requiredKeys(frame.kind);
        if (!isList(frame.kind) && frame.kind != Kind::skip && frame.seen != required.all()) {
            // Walks the names with their bits to find the first one not seen. A transcript with
            // segments only has 1 instead of 3, and since its frame is still on the stack the
            // message reads "transcript.language is missing".
            std::uint32_t bit = 1;
            for (const char* name : required.names) {
                if (!(frame.seen & bit))
                    fail(name, "is missing");
                bit <<= 1;
            }
        }
        frames_.pop_back();
        // The frame just removed was the meeting itself, so the document is complete.
        if (frames_.empty())
            done_ = true;
        return true;
    }

    // Innermost last; empty before the outermost object opens and after it closes.
    std::vector<Frame> frames_;
    bool done_ = false;
};

} // namespace

Meeting MeetingJsonReader::read(std::string_view text)
{
    // Tested on the raw text, so a document nested too deeply is refused before the handler sees
    // any of it. The offset counts from 0 and the message from 1.
    if (const auto at = platform::boundedjson::nestingLimitPassedAt(text))
        throw MeetingJsonError("the document nests deeper than " + std::to_string(platform::boundedjson::maximumNesting) +
                               " levels (at byte " + std::to_string(*at + 1) + ")");
    Handler handler;
    // The returned flag can be ignored because the handler reports failures by throwing.
    Json::sax_parse(text.begin(), text.end(), &handler);
    handler.finish();
    // A member of a local variable is not moved on return by itself; without std::move the whole
    // meeting would be copied.
    return std::move(handler.meeting);
}

} // namespace parlora
