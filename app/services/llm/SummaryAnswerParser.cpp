/*
 * Reads a model's answer in two stages. The text between the outermost braces is first decoded
 * strictly as JSON; if a member is missing or has the wrong type, that result is dropped whole and
 * regular expressions pick the members out of the same text one by one. Both paths filter
 * placeholder phrases from action items and decisions, but not from key points. When the second
 * stage finds neither a tldr nor key points nor action items, the raw answer itself becomes the
 * tldr.
 */
#include "app/services/llm/SummaryAnswerParser.h"

#include "platform/foundation/BoundedJson.h"

#include "app/services/llm/AnswerJson.h"
#include "app/services/llm/PcreRegex.h"

#include <QString>
#include <array>
#include <nlohmann/json.hpp>

namespace parlora {

namespace {

// The patterns use possessive quantifiers ("++", "*+"): they match exactly what the plain forms
// match, but in linear time and constant memory, where the plain forms exhaust the matcher's
// limits on answers of a few megabytes.
constexpr const char* kStringValue = R"re("((?:[^"\\]++|\\.)*+)")re";

// Compiled once, at the first call, and shared by later ones, like the two patterns below.
const PcreRegex& actionItemsKey() {
    static const PcreRegex re(R"("actionItems"\s*:\s*\[)");
    return re;
}

// Group 1 is the description and group 2 the assignee; the other groups do not capture, so the
// numbering holds. An assignee is taken only when it directly follows its description; otherwise
// the item matches without one.
const PcreRegex& actionItemPattern() {
    static const PcreRegex re(std::string(R"("description"\s*:\s*)") + kStringValue +
                              R"re((?:\s*,\s*"assignee"\s*:\s*(?:)re" + kStringValue + R"re(|null))?)re");
    return re;
}

const PcreRegex& arrayItemPattern() {
    static const PcreRegex re(kStringValue);
    return re;
}

// Goes on behind the inserted text, so a replacement is not scanned again: "aaa" with "aa" to "a"
// gives "aa". `from` must not be empty, as it would be found at every position and the loop would
// not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

std::string unescapeQuotes(const std::string& s) { return replaceAll(s, "\\\"", "\""); }

std::string trimmedUnicode(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// An empty array passes, as the prompt asks for one when there is nothing to list.
bool isStringArray(const nlohmann::json& j) {
    if (!j.is_array()) return false;
    for (const auto& e : j)
        if (!e.is_string()) return false;
    return true;
}

// Strict decoding: all four members with their types, as a typed decoder would require.
std::optional<ParsedSummary> decodeSummary(const std::string& candidate) {
    auto j = platform::boundedjson::parseOrDiscarded(candidate);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // Checked before the lookups below, because operator[] on a non-const JSON object inserts a
    // null for a missing key.
    for (const char* key : {"tldr", "keyPoints", "actionItems", "decisions"})
        if (!j.contains(key)) return std::nullopt;
    if (!j["tldr"].is_string() || !isStringArray(j["keyPoints"]) || !isStringArray(j["decisions"]) ||
        !j["actionItems"].is_array())
        return std::nullopt;
    ParsedSummary s;
    s.tldr = j["tldr"].get<std::string>();
    s.keyPoints = j["keyPoints"].get<std::vector<std::string>>();
    s.decisions = j["decisions"].get<std::vector<std::string>>();
    for (const auto& item : j["actionItems"]) {
        // One malformed item rejects the whole decoding; the caller then reads the text by
        // pattern, where the remaining items can still be found. `item` is const, so its keys must
        // be known to exist before they are looked up.
        if (!item.is_object() || !item.contains("description") || !item["description"].is_string()) return std::nullopt;
        ParsedActionItem a{item["description"].get<std::string>(), std::nullopt};
        // A missing assignee and a null one both mean none; an empty string is kept as a present,
        // empty assignee.
        if (item.contains("assignee") && !item["assignee"].is_null()) {
            if (!item["assignee"].is_string()) return std::nullopt;
            a.assignee = item["assignee"].get<std::string>();
        }
        s.actionItems.push_back(std::move(a));
    }
    return s;
}

// `text` gives the string to judge for an item, so one filter serves plain strings and action
// items. The order of the kept items stays.
template <typename T, typename Text>
std::vector<T> withoutPlaceholders(std::vector<T> items, Text text) {
    std::erase_if(items, [&](const T& item) { return SummaryAnswerParser::isPlaceholderItem(text(item)); });
    return items;
}

const std::string& itself(const std::string& s) { return s; }
const std::string& descriptionOf(const ParsedActionItem& a) { return a.description; }

} // namespace

std::string SummaryAnswerParser::jsonCandidate(const std::string& answer) {
    return cutOutJsonObject(answer).value_or(answer);
}

// A strictly decoded answer is returned even with an empty tldr; the substitutes for a missing
// tldr apply only to the path by pattern.
ParsedSummary SummaryAnswerParser::parseSummaryAnswer(const std::string& answer) {
    std::string candidate = jsonCandidate(answer);
    if (auto decoded = decodeSummary(candidate)) {
        decoded->actionItems = withoutPlaceholders(std::move(decoded->actionItems), descriptionOf);
        decoded->decisions = withoutPlaceholders(std::move(decoded->decisions), itself);
        return *decoded;
    }

    ParsedSummary s;
    s.tldr = extractStringField("tldr", candidate).value_or("");
    s.keyPoints = extractStringArrayField("keyPoints", candidate);
    s.decisions = withoutPlaceholders(extractStringArrayField("decisions", candidate), itself);
    s.actionItems = withoutPlaceholders(extractActionItems(candidate), descriptionOf);
    // The order of these exits matters: a tldr is used as found, an answer that gave no points or
    // tasks is shown as it came, and only one that has some gets the fixed sentence pointing to
    // them.
    if (!s.tldr.empty()) return s;
    if (s.keyPoints.empty() && s.actionItems.empty()) return ParsedSummary{trimmedUnicode(answer), {}, {}, {}};
    s.tldr = "Zusammenfassung: siehe Punkte unten.";
    return s;
}

bool SummaryAnswerParser::isPlaceholderItem(const std::string& text) {
    static const std::array<QString, 12> phrases = {
        QStringLiteral("keine klaren aufgaben"), QStringLiteral("keine aufgaben gefunden"),
        QStringLiteral("keine aufgaben"),        QStringLiteral("keine action items"),
        QStringLiteral("keine entscheidungen"),  QStringLiteral("keine entscheidung"),
        QStringLiteral("no action items"),       QStringLiteral("no actions"),
        QStringLiteral("no decisions"),          QStringLiteral("n/a"),
        QStringLiteral("none"),                  QStringLiteral("nichts")};
    QString t = QString::fromStdString(text).toLower().trimmed();
    // "Keine Aufgaben." becomes "keine aufgaben.": the phrase has 14 characters and position 14 is
    // a full stop, so it counts as a placeholder. The size is compared first because at() must not
    // be asked for a position past the end.
    for (const auto& phrase : phrases) {
        // A real item that merely begins like a phrase ("Nichtsdestotrotz ...", "nonetheless") is kept:
        // the phrase must end the text or be followed by something other than a letter.
        if (t.startsWith(phrase) && (t.size() == phrase.size() || !t.at(phrase.size()).isLetter())) return true;
    }
    return false;
}

// `name` goes into the pattern unescaped, so it must hold no regex characters. The closing quote
// is required: a value cut off before it gives nothing. Escaped quotes and "\n" are resolved,
// other escapes stay as written.
std::optional<std::string> SummaryAnswerParser::extractStringField(const std::string& name, const std::string& text) {
    PcreRegex re("\"" + name + R"("\s*:\s*)" + kStringValue);
    auto m = re.firstMatch(text);
    if (!m || !(*m)[1]) return std::nullopt;
    return replaceAll(unescapeQuotes(*(*m)[1]), "\\n", "\n");
}

std::vector<std::string> SummaryAnswerParser::extractStringArrayField(const std::string& name,
                                                                      const std::string& text) {
    // The list extends to the first closing bracket; one that was cut off before it gives an empty
    // result.
    PcreRegex re("\"" + name + R"re("\s*:\s*\[([^\]]*+)\])re");
    auto m = re.firstMatch(text);
    if (!m || !(*m)[1]) return {};
    std::vector<std::string> items;
    for (auto& item : arrayItemPattern().allMatches(*(*m)[1])) items.push_back(unescapeQuotes(item[1].value_or("")));
    return items;
}

// The key is only a condition: descriptions are then collected from the whole text. A list cut off
// inside its second item therefore still yields the first.
std::vector<ParsedActionItem> SummaryAnswerParser::extractActionItems(const std::string& text) {
    if (!actionItemsKey().search(text)) return {};
    std::vector<ParsedActionItem> items;
    for (auto& m : actionItemPattern().allMatches(text)) {
        ParsedActionItem a{unescapeQuotes(m[1].value_or("")), std::nullopt};
        // Group 2 is unset for null or no assignee, but set and empty for "", the same distinction
        // the strict decoding makes.
        if (m[2]) a.assignee = unescapeQuotes(*m[2]);
        items.push_back(std::move(a));
    }
    return items;
}

} // namespace parlora
