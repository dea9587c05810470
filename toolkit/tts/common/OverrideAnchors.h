#pragma once

#include <string>
#include <string_view>

namespace sonexa::OverrideAnchors {

// The text preprocessor marks where each SSML phoneme content begins with this noncharacter
// (U+FDD0, reserved for a program's internal use), carries the marks through its rewrites and indexes
// the overrides on the final text, where it removes them.
inline constexpr std::string_view anchor = "\xEF\xB7\x90";

inline bool contains(std::string_view text) { return text.find(anchor) != std::string_view::npos; }

// The replacement of a matched span, with the anchors the match held put in front of it, so no
// rewrite loses one.
inline std::string keep(std::string_view matched, std::string replacement) {
    if (!contains(matched)) return replacement;
    std::string prefix;
    for (std::size_t at = matched.find(anchor); at != std::string_view::npos; at = matched.find(anchor, at + anchor.size()))
        prefix += anchor;
    return prefix + replacement;
}

// The text without anchors.
inline std::string removed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(anchor); at != std::string_view::npos; at = text.find(anchor, copied)) {
        out.append(text.substr(copied, at - copied));
        copied = at + anchor.size();
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace sonexa::OverrideAnchors
