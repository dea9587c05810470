/*
 * Turns a host's listing answer into entries that lie below the folder asked for. An answer of the
 * wrong overall form throws, while a single unusable item is dropped and the rest are kept. HTML
 * is looked for before parsing, so that an error page gets its own error kind.
 */
#include "engine/support/RepositoryListing.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/support/ModelRepositoryError.h"
#include "platform/foundation/BoundedJson.h"

namespace vantor {

namespace {

bool looksLikeHTML(std::string_view body) {
    auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    // No JSON text can begin with this character, so it settles the matter without a search.
    if (body[first] == '<') return true;
    std::string lower(body.substr(first, 512));
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("<!doctype html") != std::string::npos;
}

// A size that does not fit is as good as none: the file is then taken up to a bound.
std::int64_t sizeOf(const nlohmann::json& item) {
    auto size = item.find("size");
    if (size == item.end()) return -1;
    // Tested first because is_number_integer is also true for unsigned numbers. A size of
    // 9223372036854775808, one past the signed maximum, gives -1.
    if (size->is_number_unsigned()) {
        const auto value = size->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value)
                                                                                             : -1;
    }
    // Parsed negative numbers arrive here and all become -1: for -5 the larger of -5 and -1 is -1.
    if (size->is_number_integer()) return std::max<std::int64_t>(size->get<std::int64_t>(), -1);
    return -1;
}

} // namespace

bool liesBelow(std::string_view path, std::string_view folder) {
    if (path.empty() || path.front() == '/') return false;
    // The separator test keeps siblings out: for folder "a/b", "a/bc/d" fails at index 3, while
    // "a/b/c" passes. The length test refuses the folder itself, with or without a trailing slash.
    if (!folder.empty() && !(path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/'))
        return false;
    // The bound includes the path's size so that a trailing slash shows up as an empty last piece:
    // for "a/" the second round starts at 2 and is refused. For "a" the next start is 2, past the
    // size of 1, and the loop ends.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

std::vector<RepositoryEntry> parseRepositoryListing(std::string_view body, const std::string& folder,
                                                    const std::string& url, int status) {
    if (looksLikeHTML(body))
        throw ModelRepositoryError(ModelRepositoryError::Kind::htmlResponse,
                                   "The repository host returned HTML instead of JSON for " + url, status);
    const nlohmann::json parsed = platform::boundedjson::parseOrDiscarded(body);
    if (!parsed.is_array())
        throw ModelRepositoryError(ModelRepositoryError::Kind::invalidResponse,
                                   "The repository host returned an invalid listing for " + url, status);
    std::vector<RepositoryEntry> entries;
    for (const auto& item : parsed) {
        if (!item.is_object()) continue;
        auto path = item.find("path");
        auto type = item.find("type");
        if (path == item.end() || !path->is_string() || type == item.end() || !type->is_string()) continue;
        RepositoryEntry entry{path->get<std::string>(), type->get<std::string>(), sizeOf(item)};
        if (!liesBelow(entry.path, folder)) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace vantor
