#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace convertwhisper {

// The model folder could not be written or placed (a full disk, no permission, another conversion
// into the same folder at work); `code` is the system's reason where one is known.
class OutputError : public std::runtime_error {
public:
    OutputError(const std::string& message, std::error_code code) : std::runtime_error(message), code_(code) {}
    std::error_code code() const { return code_; }

private:
    std::error_code code_;
};

} // namespace convertwhisper
