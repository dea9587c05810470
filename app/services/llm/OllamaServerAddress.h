#pragma once

#include <cstddef>
#include <string>

namespace parlora {

// The address of the local Ollama server as a person sets it for the program
// (PARLORA_OLLAMA_ADDRESS): "host:port" or "http://host:port", with or without a trailing slash.
// The server the program starts listens on `serverAddress`; requests go to `baseUrl`.
struct OllamaServerAddress {
    std::string serverAddress; // "127.0.0.1:11434": what the started server is told to listen on
    std::string baseUrl;       // "http://127.0.0.1:11434": no trailing slash

    // Throws OllamaError::addressUnusable naming the text and what is wrong with it: a line break or
    // another control character inside it, another scheme than http (the local server speaks no TLS)
    // or one mistyped ("htp:/", "http:/"), no port, a port outside 1...65535, no host, a path, a query
    // or credentials, or a host no server can have: characters no host name has, more than 253
    // characters, a dot-separated part that is empty or longer than 63, an IPv6 address that is none.
    // Nothing is looked up: a name that cannot exist is refused at once, by name.
    static OllamaServerAddress parse(const std::string& text);

    // `text` with every control character and line break written out ("\r", "\n", "\t", "\x07",
    // "\u2028"), so that none of a text a person set reaches a message or the log as it is: a line
    // break there would start a line of its own, forged or not.
    static std::string visible(const std::string& text);

    // How a message quotes a text a person set: whole up to `limit` characters (UTF-8 code points),
    // else its beginning and its end around "…", so a message stays readable whatever was set.
    static std::string shortened(const std::string& text, std::size_t limit = 80);
    // The number of characters (UTF-8 code points) of `text`.
    static std::size_t characterCount(const std::string& text);
    // A count as German writes it: "253", "10.006".
    static std::string germanCount(std::size_t count);
};

} // namespace parlora
