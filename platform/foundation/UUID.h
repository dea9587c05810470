#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace platform {

// A 128-bit identifier. Its text is the 36-character "8-4-4-4-12" hexadecimal form in upper case,
// which also names meeting files and folders. A plain value; random() is safe from any thread.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random (version 4) identifier.
    static UUID random();
    // The same from a given generator, so tests can repeat a sequence of identifiers.
    static UUID random(std::mt19937_64& generator);
    // Reads the "8-4-4-4-12" form with letters in either case; absent for any other text.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

} // namespace platform

template <>
struct std::hash<platform::UUID> {
    std::size_t operator()(const platform::UUID& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
