#pragma once

#include <stdexcept>
#include <string>

namespace vantor {

// The support module's general error; its description is the message itself.
class VantorCoreError : public std::runtime_error {
public:
    enum class Kind { invalidConfiguration };

    static VantorCoreError invalidConfiguration(const std::string& message) {
        return VantorCoreError(Kind::invalidConfiguration, message);
    }

    Kind kind() const { return kind_; }

private:
    VantorCoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

} // namespace vantor
