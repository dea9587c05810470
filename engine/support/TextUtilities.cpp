/*
 * Handles text as plain bytes and paths as text, with no state between calls. A C buffer is cut at
 * its first zero byte before invalid UTF-8 is repaired, and a path gets its home folder before it
 * is joined to the current directory. The search for the last mark serves the lastSentence
 * template, which runs it with one set of marks after another.
 */
#include "engine/support/TextUtilities.h"

#include "platform/foundation/Utf8.h"

#include <cstdlib>
#include <filesystem>

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

namespace vantor {

std::string trimmingTrailing(std::string_view text, std::string_view character, int count) {
    // Every text ends with an empty one, so the loop below would run count times and remove
    // nothing.
    if (character.empty()) return std::string(text);
    for (int i = 0; i < count && text.ends_with(character); ++i) text.remove_suffix(character.size());
    return std::string(text);
}

std::vector<std::string> filterByGlob(const std::string& pattern, const std::vector<std::string>& names) {
    std::vector<std::string> matches;
    for (const auto& name : names)
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) matches.push_back(name);
    return matches;
}

namespace {

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

} // namespace

std::string resolveAbsolutePath(const std::string& path) {
    // With the home folder "/home/u", "~/a" becomes "/home/u/a": substr(1) drops only the "~".
    std::string expanded = path;
    // Only "~" and "~/..." name the own home folder; "~user" is left as it stands.
    if (path == "~" || path.starts_with("~/")) expanded = homeFolder() + path.substr(1);
    if (expanded.starts_with("/")) return expanded;
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    // Where the current directory cannot be read, the path comes back relative and nothing is
    // thrown.
    if (error) return expanded;
    return (current / expanded).string();
}

std::string repairedUtf8(std::string_view bytes) { return platform::utf8::decodeLossyPerByte(bytes); }

std::string stringFromCBuffer(std::span<const char> buffer) {
    std::string_view text(buffer.data(), buffer.size());
    if (auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
    return repairedUtf8(text);
}

namespace detail {

std::optional<std::string> textAfterLastMark(std::string_view text, std::span<const std::string_view> marks) {
    std::size_t best = std::string_view::npos;
    std::size_t bestLength = 0;
    for (auto mark : marks) {
        std::size_t at = text.rfind(mark);
        // Marks compete by where they start: in "a. b! c" the "!" at 4 beats the "." at 1,
        // whatever their order in marks.
        if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) {
            best = at;
            bestLength = mark.size();
        }
    }
    if (best == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(best + bestLength);
    static constexpr std::string_view whitespace = " \t\n\r\v\f";
    auto first = rest.find_first_not_of(whitespace);
    // A mark followed only by white space gives an empty text, which the caller can tell from no
    // mark at all.
    if (first == std::string_view::npos) return std::string();
    auto last = rest.find_last_not_of(whitespace);
    return std::string(rest.substr(first, last - first + 1));
}

} // namespace detail

} // namespace vantor
