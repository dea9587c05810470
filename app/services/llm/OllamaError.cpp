#include "app/services/llm/OllamaError.h"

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
    return {Kind::addressUnusable, address,
            "Die Ollama-Adresse „" + address + "“ (PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: " + fault + "."};
}

} // namespace parlora
