#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlora {

// A 128-bit identifier. Its text is the 36-character hyphenated form in upper case,
// which is also how meeting files and folders are named.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random (version 4) identifier.
    static Uuid random();
    // Reads the hyphenated form; letters may be upper or lower case. Anything else gives nothing.
    static std::optional<Uuid> fromString(std::string_view text);

    std::string toString() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

} // namespace parlora

template <>
struct std::hash<parlora::Uuid> {
    std::size_t operator()(const parlora::Uuid& id) const noexcept;
};
