#include "toolkit/tts/common/CosyVoice3Error.h"

namespace sonexa {

std::string CosyVoice3Error::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::invalidSafetensors: return "Invalid safetensors file: " + message;
    }
    return {};
}

} // namespace sonexa
