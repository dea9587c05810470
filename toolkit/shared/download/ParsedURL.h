#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonexa {

// A URL reference checked against RFC 3986 (characters, percent escapes, authority and port).
// Relative references ("/api/models/...") are accepted, as a URL parser does.
struct ParsedURL {
    std::string text;
    std::string scheme;            // empty for a relative reference
    std::optional<std::string> host;
    std::optional<int> port;       // only when written explicitly
    std::string path;

    static std::optional<ParsedURL> parse(std::string_view text);
};

// Percent-encodes everything outside the characters a URL path allows ("/" is kept).
std::string percentEncodePath(std::string_view path);

} // namespace sonexa
