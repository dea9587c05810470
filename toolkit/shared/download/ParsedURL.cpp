/*
 * Splits a URL reference into scheme, host, port and path, and percent-encodes path text. Parsing
 * first checks the characters of the whole text, then consumes it from left to right through a
 * shrinking view, so the order of the steps matters. Both directions share the same table of path
 * characters. Query and fragment get no field of their own and remain only in the stored full
 * text.
 */
#include "toolkit/shared/download/ParsedURL.h"

#include <cctype>

namespace sonexa {

namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}
bool isPathChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// Every character is allowed somewhere in a URL and every "%" starts a valid escape.
bool charactersValid(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both hex digits must lie inside the text: "%41" passes, while "%4" at the end fails
            // before any read past the end.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            i += 2;
            continue;
        }
        // Brackets pass here because an IPv6 host needs them; parse later refuses them in the
        // path.
        if (isPathChar(c) || c == '?' || c == '#' || c == '[' || c == ']') continue;
        return false;
    }
    return true;
}

} // namespace

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
    if (text.empty() || !charactersValid(text)) return std::nullopt;
    ParsedURL url;
    url.text = std::string(text);
    std::string_view rest = text;

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const size_t colon = rest.find(':');
    const size_t firstDelimiter = rest.find_first_of("/?#");
    // A colon after the first "/", "?" or "#" belongs to a later part, so "/a:b" has no scheme.
    if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter) &&
        colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        bool schemeOk = true;
        for (size_t i = 1; i < colon; ++i) {
            const auto c = static_cast<unsigned char>(rest[i]);
            if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) schemeOk = false;
        }
        // A malformed scheme is not an error. "a_b:c" keeps an empty scheme and becomes a path as
        // a whole.
        if (schemeOk) {
            url.scheme = std::string(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }

    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // User information up to the last "@" is left out of host but stays in text.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host = authority;
        std::string_view port;
        // The colons inside an IPv6 literal are not port separators, so the closing bracket is
        // located first. "[::1]:8080" gives host "[::1]", brackets included, and port 8080.
        if (!authority.empty() && authority.front() == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        // With an empty host the search finds nothing, so front() is not reached.
        if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[') return std::nullopt;
        // An empty port, as in "host:", is accepted and leaves port absent.
        if (!port.empty()) {
            // Five digits at most keep the sum within 99999, so the int cannot overflow before the
            // range check.
            if (port.size() > 5) return std::nullopt;
            int value = 0;
            for (char c : port) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                value = value * 10 + (c - '0');
            }
            if (value > 65535) return std::nullopt;
            url.port = value;
        }
        if (!host.empty()) url.host = std::string(host);
    }
    const size_t pathEnd = rest.find_first_of("?#");
    url.path = std::string(rest.substr(0, pathEnd));
    if (url.path.find_first_of("[]") != std::string::npos) return std::nullopt;
    return url;
}

// "%" is not a path character, so the input must be unencoded: "a b" becomes "a%20b", and encoding
// that again gives "a%2520b".
std::string percentEncodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (isPathChar(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace sonexa
