#include "app/services/llm/OllamaError.h"

#include "app/services/llm/OllamaServerAddress.h"

namespace parlora {

OllamaError OllamaError::modelNotFound(const std::string& model) {
    return {Kind::modelNotFound, model,
            "Modell '" + model + "' nicht installiert. Lade es im Setup oder via 'ollama pull " + model + "'."};
}

OllamaError OllamaError::generationFailed(const std::string& detail) {
    return {Kind::generationFailed, detail, "Generierung fehlgeschlagen: " + detail};
}

OllamaError OllamaError::binaryNotFound() {
    return {Kind::binaryNotFound, {},
            "Ollama-Binary nicht gefunden. Installiere Ollama unter https://ollama.com/download oder via 'curl -fsSL "
            "https://ollama.com/install.sh | sh'."};
}

OllamaError OllamaError::daemonUnreachable() { return {Kind::daemonUnreachable, {}, "Ollama-Daemon nicht erreichbar."}; }

OllamaError OllamaError::pullFailed(const std::string& detail) {
    return {Kind::pullFailed, detail, "Modell-Download fehlgeschlagen: " + detail};
}

OllamaError OllamaError::addressUnusable(const std::string& address, const std::string& fault) {
    // A long address is named by its beginning, its end and its length: the message is shown on the
    // screens, where ten thousand characters would bury what is wrong with them.
    // Its control characters are written out: a line break in it would start a line of its own.
    const std::string visible = OllamaServerAddress::visible(address);
    const std::string shown = OllamaServerAddress::shortened(visible);
    const std::string length =
        shown == visible ? std::string()
                         : OllamaServerAddress::germanCount(OllamaServerAddress::characterCount(address)) + " Zeichen, ";
    return {Kind::addressUnusable, address,
            "Die Ollama-Adresse „" + shown + "“ (" + length + "PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: " + fault + "."};
}

} // namespace parlora
