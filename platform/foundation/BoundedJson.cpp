#include "platform/foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

#include <string>

namespace platform::boundedjson {

std::optional<std::size_t> nestingLimitPassedAt(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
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

} // namespace platform::boundedjson
