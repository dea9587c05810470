#pragma once

#include <functional>
#include <string>

#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace styletts2test {

// The text of the StyleTTS2Error the action throws, or "no error"; other exceptions pass through.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const sonexa::StyleTTS2Error& e) {
        return e.what();
    }
    return "no error";
}

} // namespace styletts2test
