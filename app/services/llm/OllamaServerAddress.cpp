#include "app/services/llm/OllamaServerAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>

#include "app/services/llm/OllamaError.h"

namespace parlora {
namespace {

// The longest host name the name system can carry, and the longest of its dot-separated parts.
constexpr std::size_t maximumHostLength = 253;
constexpr std::size_t maximumLabelLength = 63;

bool isHostNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset where character `index` (counted from 0) of `text` begins; the size past its end.
std::size_t offsetOfCharacter(const std::string& text, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) continue;
        if (seen++ == index) return i;
    }
    return text.size();
}

std::string germanQuoted(const std::string& text) {
    return "„" + OllamaServerAddress::shortened(OllamaServerAddress::visible(text)) + "“";
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// What may stand before "://": a letter, then letters, digits, "+", "-" or "."; or nothing, as a
// slip of the keyboard leaves it.
bool isSchemeShaped(const std::string& text) {
    if (text.empty()) return true;
    if (!std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// The length in bytes of the control character or line break at `at` (C0, DEL, C1, U+2028, U+2029);
// 0 when there is none.
std::size_t controlLengthAt(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
    const unsigned first = byte(at);
    if (first < 0x20 || first == 0x7F) return 1;
    if (first == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return 2;
    if (first == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) return 3;
    return 0;
}

// The code point of the control character of `length` bytes at `at`.
unsigned controlCodePoint(const std::string& text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (length == 1) return byte(at);
    if (length == 2) return byte(at + 1);
    return 0x2000U + (byte(at + 2) - 0x80U);
}

bool isLineBreak(unsigned codePoint) {
    return codePoint == '\n' || codePoint == '\r' || codePoint == '\v' || codePoint == '\f' || codePoint == 0x85 ||
           codePoint == 0x2028 || codePoint == 0x2029;
}

} // namespace

std::string OllamaServerAddress::visible(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = controlLengthAt(text, at);
        if (length == 0) {
            shown += text[at++];
            continue;
        }
        const unsigned codePoint = controlCodePoint(text, at, length);
        switch (codePoint) {
        case '\r': shown += "\\r"; break;
        case '\n': shown += "\\n"; break;
        case '\t': shown += "\\t"; break;
        default: {
            char escaped[8];
            if (codePoint < 0x80) std::snprintf(escaped, sizeof escaped, "\\x%02X", codePoint);
            else std::snprintf(escaped, sizeof escaped, "\\u%04X", codePoint);
            shown += escaped;
        }
        }
        at += length;
    }
    return shown;
}

std::size_t OllamaServerAddress::characterCount(const std::string& text) {
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

std::string OllamaServerAddress::shortened(const std::string& text, std::size_t limit) {
    const std::size_t count = characterCount(text);
    if (count <= limit || limit < 4) return text;
    // Most of what is kept from the beginning, where a person reads first; the end keeps the port.
    const std::size_t tail = limit / 4;
    const std::size_t head = limit - tail - 1;
    return text.substr(0, offsetOfCharacter(text, head)) + "…" + text.substr(offsetOfCharacter(text, count - tail));
}

std::string OllamaServerAddress::germanCount(std::size_t count) {
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ".");
    return digits;
}

OllamaServerAddress OllamaServerAddress::parse(const std::string& text) {
    const auto fail = [&text](const std::string& fault) { return OllamaError::addressUnusable(text, fault); };
    constexpr const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) throw fail("sie ist leer");
    std::string rest = text.substr(first, text.find_last_not_of(blanks) - first + 1);

    // A line break inside would split a request made with it, or a line of the log, in two.
    for (std::size_t at = 0; at < rest.size(); ++at) {
        const std::size_t length = controlLengthAt(rest, at);
        if (length == 0) continue;
        if (isLineBreak(controlCodePoint(rest, at, length))) throw fail("sie enthält einen Zeilenumbruch");
        throw fail("sie enthält das Steuerzeichen " + germanQuoted(rest.substr(at, length)));
    }

    // A scheme: what stands before the first colon when a slash follows it, or "http:" before
    // anything but a port. Mistyped ("htp:/", "http:/") it is named as the fault, not what follows it.
    if (const auto colon = rest.find(':'); colon != std::string::npos && isSchemeShaped(rest.substr(0, colon))) {
        const std::string name = lowerCase(rest.substr(0, colon));
        const std::string after = rest.substr(colon + 1);
        const bool portOnly = !after.empty() && std::all_of(after.begin(), after.end(), [](unsigned char c) { return std::isdigit(c); });
        if ((!after.empty() && after.front() == '/') || ((name == "http" || name == "https") && !portOnly)) {
            const std::size_t slashes = std::min(after.find_first_not_of('/'), after.size());
            const std::string written = rest.substr(0, colon + 1 + slashes);
            if (name == "https")
                throw fail("https:// wird nicht unterstützt, der lokale Ollama-Server spricht nur http://");
            if (name != "http") throw fail("das Schema " + germanQuoted(written) + " wird nicht unterstützt, nur http://");
            if (slashes != 2)
                throw fail("das Schema " + germanQuoted(written) + " ist falsch geschrieben, richtig ist „http://“");
            rest = after.substr(slashes);
        }
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) throw fail("Zugangsdaten in der Adresse werden nicht unterstützt");
    if (const auto tail = rest.find_first_of("/?#"); tail != std::string::npos)
        throw fail("nach dem Port darf nichts folgen (" + germanQuoted(rest.substr(tail)) + ")");

    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) throw fail("die eckige Klammer der IPv6-Adresse wird nicht geschlossen");
        host = rest.substr(0, close + 1);
        const std::string inside = host.substr(1, host.size() - 2);
        in6_addr parsed{};
        if (inside.empty() || inet_pton(AF_INET6, inside.c_str(), &parsed) != 1)
            throw fail("der Host " + germanQuoted(host) + " ist keine IPv6-Adresse");
        const std::string after = rest.substr(close + 1);
        if (after.empty()) throw fail("der Port fehlt (etwa [::1]:11434)");
        if (after.front() != ':') throw fail("nach der IPv6-Adresse muss ein Doppelpunkt und der Port folgen");
        port = after.substr(1);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) throw fail("der Port fehlt (etwa 127.0.0.1:11434)");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            throw fail("eine IPv6-Adresse steht in eckigen Klammern (etwa [::1]:11434)");
        if (host.empty()) throw fail("der Host fehlt (etwa 127.0.0.1:11434)");
        if (!std::all_of(host.begin(), host.end(), isHostNameCharacter))
            throw fail("der Host " + germanQuoted(host) + " enthält Zeichen, die kein Rechnername hat");
        // Asked for, a name that cannot exist is looked up until the resolver gives up: it is refused
        // here, at once. A final dot (the name's root) is no part of its length.
        const std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
        if (name.size() > maximumHostLength)
            throw fail("der Host ist " + germanCount(name.size()) + " Zeichen lang, ein Rechnername hat höchstens " +
                       std::to_string(maximumHostLength));
        for (std::size_t begin = 0;;) {
            const auto dot = name.find('.', begin);
            const std::string label = name.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
            if (label.empty())
                throw fail("der Host " + germanQuoted(host) + " hat einen leeren Teil zwischen zwei Punkten");
            if (label.size() > maximumLabelLength)
                throw fail("der Teil " + germanQuoted(label) + " des Hosts ist " + germanCount(label.size()) +
                           " Zeichen lang, erlaubt sind höchstens " + std::to_string(maximumLabelLength));
            if (dot == std::string::npos) break;
            begin = dot + 1;
        }
    }
    if (port.empty()) throw fail("der Port fehlt (etwa 127.0.0.1:11434)");
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    const int number = digits ? std::stoi(port) : 0;
    if (number < 1 || number > 65535) throw fail("der Port " + germanQuoted(port) + " ist keine Zahl von 1 bis 65535");

    OllamaServerAddress address;
    address.serverAddress = host + ":" + std::to_string(number);
    address.baseUrl = "http://" + address.serverAddress;
    return address;
}

} // namespace parlora
