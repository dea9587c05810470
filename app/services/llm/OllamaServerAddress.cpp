#include "app/services/llm/OllamaServerAddress.h"

#include <algorithm>
#include <cctype>

#include "app/services/llm/OllamaError.h"

namespace parlora {
namespace {

bool isHostNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isIpv6Character(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

std::string germanQuoted(const std::string& text) { return "„" + text + "“"; }

} // namespace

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
        if (inside.empty() || !std::all_of(inside.begin(), inside.end(), isIpv6Character))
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
