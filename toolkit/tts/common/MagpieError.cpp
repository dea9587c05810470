#include "toolkit/tts/common/MagpieError.h"

namespace sonexa {

std::string MagpieError::describe(Kind kind, const std::string& path, const std::string& reason) {
    switch (kind) {
    case Kind::invalidNpyFile: return "Invalid .npy file at " + path + ": " + reason;
    }
    return {};
}

} // namespace sonexa
