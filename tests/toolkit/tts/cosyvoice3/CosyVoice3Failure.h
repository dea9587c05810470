#pragma once

#include <exception>
#include <functional>
#include <string>

namespace sonexa::testing {

// What the call throws, or "no error".
inline std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

} // namespace sonexa::testing
