#include "platform/foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

#include <string>

namespace platform::boundedjson {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just past the string whose opening quote is at `at` (the text's end when it has none).
std::size_t stringEnd(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// The offset just past the value that begins at `at`, in text that is JSON. Iterative: a value
// nested at any depth costs no stack.
std::size_t valueEnd(std::string_view text, std::size_t at)
{
    if (text[at] == '"')
        return stringEnd(text, at);
    if (text[at] != '[' && text[at] != '{') {
        std::size_t i = at;
        while (i < text.size() && !isWhiteSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}')
            ++i;
        return i;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i);
            continue;
        }
        if (c == '[' || c == '{')
            ++depth;
        else if ((c == ']' || c == '}') && --depth == 0)
            return i + 1;
        ++i;
    }
    return text.size();
}

std::size_t skipWhiteSpace(std::string_view text, std::size_t at)
{
    while (at < text.size() && isWhiteSpace(text[at]))
        ++at;
    return at;
}

// Where the value of `text` begins: past a byte order mark and white space, as nlohmann reads it.
std::size_t valueStart(std::string_view text)
{
    return skipWhiteSpace(text, text.substr(0, byteOrderMark.size()) == byteOrderMark ? byteOrderMark.size() : 0);
}

} // namespace

std::optional<std::size_t> nestingLimitPassedAt(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i) - 1;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

nlohmann::json parse(std::string_view text, std::size_t limit)
{
    if (const auto at = nestingLimitPassedAt(text, limit))
        throw nlohmann::json::parse_error::create(
            101, *at + 1, "nesting deeper than " + std::to_string(limit) + " levels is not accepted", nullptr);
    return nlohmann::json::parse(text);
}

nlohmann::json parseOrDiscarded(std::string_view text, std::size_t limit)
{
    if (nestingLimitPassedAt(text, limit))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

std::optional<std::vector<Member>> members(std::string_view text)
{
    // accept() runs the parser's SAX pass with nothing to build: no recursion at any depth.
    if (!nlohmann::json::accept(text))
        return std::nullopt;
    std::size_t at = valueStart(text);
    if (at >= text.size() || (text[at] != '{' && text[at] != '['))
        return std::nullopt;
    const bool object = text[at] == '{';
    std::vector<Member> found;
    at = skipWhiteSpace(text, at + 1);
    // The text is JSON: each member is a value (an object's after its name and colon), then a comma
    // or the closing bracket.
    while (at < text.size() && text[at] != '}' && text[at] != ']') {
        Member member;
        if (object) {
            const std::size_t nameEnd = stringEnd(text, at);
            member.key = nlohmann::json::parse(text.substr(at, nameEnd - at)).get<std::string>();
            at = skipWhiteSpace(text, skipWhiteSpace(text, nameEnd) + 1);
        }
        const std::size_t end = valueEnd(text, at);
        member.value = text.substr(at, end - at);
        found.push_back(std::move(member));
        at = skipWhiteSpace(text, end);
        if (at < text.size() && text[at] == ',')
            at = skipWhiteSpace(text, at + 1);
    }
    return found;
}

std::string_view kindOf(std::string_view text)
{
    const std::size_t at = valueStart(text);
    if (at >= text.size())
        return {};
    switch (text[at]) {
    case '{':
        return "object";
    case '[':
        return "array";
    case '"':
        return "string";
    case 't':
    case 'f':
        return "boolean";
    case 'n':
        return "null";
    case '-':
        return "number";
    default:
        return text[at] >= '0' && text[at] <= '9' ? std::string_view("number") : std::string_view();
    }
}

} // namespace platform::boundedjson
