#include "app/services/llm/OllamaServerAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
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

std::string germanQuoted(const std::string& text) { return "„" + OllamaServerAddress::shortened(text) + "“"; }

} // namespace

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

    if (const auto scheme = rest.find("://"); scheme != std::string::npos) {
        std::string name = rest.substr(0, scheme);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "https")
            throw fail("https:// wird nicht unterstützt, der lokale Ollama-Server spricht nur http://");
        if (name != "http") throw fail("das Schema " + germanQuoted(rest.substr(0, scheme + 3)) + " wird nicht unterstützt, nur http://");
        rest = rest.substr(scheme + 3);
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
