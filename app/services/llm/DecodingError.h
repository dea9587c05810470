#pragma once

#include <stdexcept>
#include <string>

namespace parlora {

// A server's reply that does not have the members the client needs.
class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(const std::string& what) : std::runtime_error("Antwort nicht lesbar: " + what) {}
};

} // namespace parlora
