#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonexa {

// "[1, 57, 80]": how shapes appear in this engine's messages.
inline std::string formatShape(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

} // namespace sonexa
