#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonexa {

// Reads the vocabulary (piece texts and scores) out of a serialized SentencePiece model in protocol-buffer
// wire format, skipping every other field. Reads never go past the end of the enclosing message.
// Thread rule: stateless functions; safe from any thread.
namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0.0f;
    bool operator==(const Piece&) const = default;
};

class ParseError : public std::runtime_error {
public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
    explicit ParseError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

std::vector<Piece> parse(std::span<const std::uint8_t> bytes);

// Reads one base-128 varint at `position`, moving it past the varint; `end` bounds the read.
std::uint64_t readVarint(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t& position);

} // namespace SentencePieceProto

} // namespace sonexa
