/*
 * Creates, parses, prints and hashes 128-bit identifiers. Parsing and printing share one hyphen
 * layout; parsing accepts either letter case while printing gives upper case, so lower-case text
 * does not come back unchanged.
 */
#include "app/model/Uuid.h"

#include <cstring>
#include <random>

namespace parlora {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

Uuid Uuid::random()
{
    // Each thread seeds its own engine on its first call, so no lock is needed.
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    Uuid id;
    const std::uint64_t high = engine();
    const std::uint64_t low = engine();
    std::memcpy(id.bytes.data(), &high, 8);
    std::memcpy(id.bytes.data() + 8, &low, 8);
    // Sets the version 4 and variant bits that mark a random UUID: 0xAB becomes 0x4B here, and
    // 0xFF in byte 8 becomes 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::fromString(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        // The groups have even lengths, so a pair never spans a hyphen and text[i + 1] stays
        // within the 36 characters.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return id;
}

std::string Uuid::toString() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // Prefilled with hyphens, so the loop only has to step over them.
    std::string text(36, '-');
    std::size_t pos = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        if (isHyphenPosition(pos))
            ++pos;
        text[pos++] = digits[bytes[byte] >> 4];
        text[pos++] = digits[bytes[byte] & 0x0F];
    }
    return text;
}

} // namespace parlora

std::size_t std::hash<parlora::Uuid>::operator()(const parlora::Uuid& id) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    // Without the multiplication, two equal halves would cancel to 0 under XOR.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
