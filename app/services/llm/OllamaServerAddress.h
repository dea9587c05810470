#pragma once

#include <string>

namespace parlora {

// The address of the local Ollama server as a person sets it for the program
// (PARLORA_OLLAMA_ADDRESS): "host:port" or "http://host:port", with or without a trailing slash.
// The server the program starts listens on `serverAddress`; requests go to `baseUrl`.
struct OllamaServerAddress {
    std::string serverAddress; // "127.0.0.1:11434": what the started server is told to listen on
    std::string baseUrl;       // "http://127.0.0.1:11434": no trailing slash

    // Throws OllamaError::addressUnusable naming the text and what is wrong with it: another scheme
    // than http (the local server speaks no TLS), no port, a port outside 1...65535, no host or one
    // with characters no host name has, a path, a query or credentials.
    static OllamaServerAddress parse(const std::string& text);
};

} // namespace parlora
