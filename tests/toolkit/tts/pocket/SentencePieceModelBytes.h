#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sonexa::test {

// A SentencePiece model file in protocol-buffer wire format: one field-1 message per piece holding
// its text (field 1) and score (field 2, fixed32), plus a piece type (field 3) as real files carry.
inline std::vector<std::uint8_t> sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    auto varint = [](std::vector<std::uint8_t>& out, std::uint64_t value) {
        while (value >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    };
    std::vector<std::uint8_t> bytes;
    for (const auto& [text, score] : pieces) {
        std::vector<std::uint8_t> piece;
        piece.push_back(0x0A);
        varint(piece, text.size());
        piece.insert(piece.end(), text.begin(), text.end());
        piece.push_back(0x15);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &score, 4);
        for (int i = 0; i < 4; ++i) piece.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        piece.push_back(0x18);
        piece.push_back(0x01);
        bytes.push_back(0x0A);
        varint(bytes, piece.size());
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

} // namespace sonexa::test
