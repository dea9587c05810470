#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Work was handed to a queue or pool that is stopped.
class DispatchError : public std::runtime_error {
public:
    explicit DispatchError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace platform
