#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace sonexa {

// A random (version 4) 128-bit identifier, written as upper-case "8-4-4-4-12" hexadecimal groups.
// Names segments in the speaker database. Thread rule: a plain value; random() is thread-safe.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    static UUID random(std::mt19937_64& generator);
    // Reads the "8-4-4-4-12" form in either case; absent for any other text.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

} // namespace sonexa

template <>
struct std::hash<sonexa::UUID> {
    std::size_t operator()(const sonexa::UUID& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
