#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/model/Meeting.h"

namespace parlora {

// A document that is not a meeting, or a meeting that cannot be written; the message names
// the member at fault ("transcript.language is missing").
class MeetingJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The JSON document of a meeting: every field under its own name, absent optional fields left
// out, dates as internet date-times in UTC, UUIDs in upper case, keys sorted, pretty-printed.
// Reading is lenient at the top level (only id, title, date and duration are required; missing
// or null lists read empty, a missing status reads as completed) and strict inside nested records.
class MeetingJson {
public:
    // Throws MeetingJsonError when a seconds or duration value is not finite, or a date lies
    // outside what the reader takes (isStorableDate); the message names the field.
    static nlohmann::json toJson(const Meeting& meeting);
    // The document's text; throws MeetingJsonError as toJson does.
    static std::string encode(const Meeting& meeting);

    // Throws MeetingJsonError for anything that is not a complete meeting.
    static Meeting fromJson(const nlohmann::json& document);
    // Parses and reads the text; throws MeetingJsonError, also for text that is not JSON.
    static Meeting decode(std::string_view text);
    static std::optional<Meeting> tryDecode(std::string_view text) noexcept;
};

} // namespace parlora
