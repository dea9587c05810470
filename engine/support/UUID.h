#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vantor {

// A 128-bit identifier (random, version 4), written as upper-case hexadecimal groups
// "8-4-4-4-12". Identifies decoding windows.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random identifier. The generator can be injected for repeatable tests.
    static UUID random();
    static UUID random(std::mt19937_64& generator);
    // Reads the "8-4-4-4-12" form in either case; absent when the text has another form.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

} // namespace vantor

template <>
struct std::hash<vantor::UUID> {
    std::size_t operator()(const vantor::UUID& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
