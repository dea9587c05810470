/*
 * Holds a mark as a plain value compared field by field, with the text of each kind for storage
 * and a hash over the same fields.
 */
#pragma once

#include <optional>
#include <string>

#include "app/model/Hashing.h"
#include "app/model/TextEnum.h"
#include "app/model/Uuid.h"

namespace parlora {

// A mark in the recording's time line; times are seconds from the start of the recording.
struct HighlightMarker {
    enum class Kind { bookmark, important, problem, question, followup };

    Uuid id;
    double timestamp = 0;
    // Empty for a mark without an end; the JSON writer then leaves the member out.
    std::optional<double> endTimestamp;
    std::optional<std::string> note;
    Kind kind = Kind::bookmark;

    friend bool operator==(const HighlightMarker&, const HighlightMarker&) = default;
};

template <>
struct TextEnumCases<HighlightMarker::Kind> {
    using Kind = HighlightMarker::Kind;
    // Each enumerator has one pair here; a kind added above needs its own.
    static constexpr std::array cases{
        std::pair{Kind::bookmark, std::string_view{"bookmark"}}, std::pair{Kind::important, std::string_view{"important"}},
        std::pair{Kind::problem, std::string_view{"problem"}}, std::pair{Kind::question, std::string_view{"question"}},
        std::pair{Kind::followup, std::string_view{"followup"}}};
};

} // namespace parlora

template <>
struct std::hash<parlora::HighlightMarker> {
    std::size_t operator()(const parlora::HighlightMarker& r) const noexcept
    {
        // Covers the five fields operator== compares, so equal markers hash alike.
        return parlora::Hasher{}.add(r.id).add(r.timestamp).add(r.endTimestamp).add(r.note).add(r.kind).value();
    }
};
