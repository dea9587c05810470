/*
 * Turns a JSON value into text by walking it recursively. Both writeJson() overloads lead through
 * writeAny() to write(), which appends to one string shared by the whole recursion and leaves
 * strings, numbers and line breaks to small helpers. A value without a JSON form throws
 * JsonWriteError, and the text built so far is dropped. shortestDouble() stands apart from the
 * walk and prepares 32-bit values before they are put into a document.
 */
#include "app/model/JsonText.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "platform/foundation/Utf8.h"

namespace parlora {

namespace {

void appendString(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            const std::size_t start = pos;
            const char32_t scalar = platform::utf8::nextScalarPerByte(text, pos);
            // A real U+FFFD in the text takes three bytes, so a step of one byte marks a malformed
            // one. Only that is replaced; valid sequences are copied unchanged.
            if (scalar == 0xFFFD && pos - start == 1)
                platform::utf8::appendScalar(out, scalar);
            else
                out.append(text.substr(start, pos - start));
            continue;
        }
        ++pos;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

template <class Number>
void appendNumber(std::string& out, Number value)
{
    // The longest shortest-form double takes 24 characters and a 64-bit integer at most 20, so the
    // conversion cannot run out of room.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendIndent(std::string& out, int depth)
{
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class Json>
void write(std::string& out, const Json& value, JsonLayout layout, int depth)
{
    const bool pretty = layout == JsonLayout::pretty;
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        // Leaves before any indentation, so an empty object stays on one line in the pretty layout
        // too.
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            if (pretty)
                appendIndent(out, depth + 1);
            appendString(out, it.key());
            out += pretty ? " : " : ":";
            write(out, it.value(), layout, depth + 1);
        }
        // The closing brace goes back to the depth of the object itself: at depth 0 a pretty
        // {"a":1} has its member indented by two blanks and the brace by none.
        if (pretty)
            appendIndent(out, depth);
        out += '}';
        return;
    }
    case nlohmann::json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            if (pretty)
                appendIndent(out, depth + 1);
            write(out, element, layout, depth + 1);
        }
        if (pretty)
            appendIndent(out, depth);
        out += ']';
        return;
    }
    case nlohmann::json::value_t::string:
        appendString(out, value.template get_ref<const typename Json::string_t&>());
        return;
    case nlohmann::json::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case nlohmann::json::value_t::number_integer:
        appendNumber(out, value.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        appendNumber(out, value.template get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::number_float: {
        const double number = value.template get<double>();
        // to_chars would write "inf" or "nan" here, which no JSON parser has to accept.
        if (!std::isfinite(number))
            throw JsonWriteError("a number is not finite");
        // A whole number loses its fraction: 3600.0 is written as 3600 and parses as an integer
        // later, so a reader must take both forms.
        appendNumber(out, number);
        return;
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        out += "null";
        return;
    case nlohmann::json::value_t::binary:
        throw JsonWriteError("binary values have no JSON text");
    }
}

template <class Json>
std::string writeAny(const Json& value, JsonLayout layout)
{
    std::string out;
    write(out, value, layout, 0);
    return out;
}

} // namespace

std::string writeJson(const nlohmann::json& value, JsonLayout layout)
{
    return writeAny(value, layout);
}

std::string writeJson(const nlohmann::ordered_json& value, JsonLayout layout)
{
    return writeAny(value, layout);
}

double shortestDouble(float value)
{
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char buffer[32];
    // The float overload gives the fewest digits that identify the float, "0.1" for 0.1f; parsing
    // those as a double gives 0.1.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double result = 0;
    std::from_chars(buffer, written.ptr, result);
    return result;
}

} // namespace parlora
