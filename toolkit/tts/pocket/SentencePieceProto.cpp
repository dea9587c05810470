/*
 * Walks protocol-buffer messages by hand and collects pieces in the order they occur, which the
 * tokenizer uses as token ids. parse handles the outer message and hands each length-delimited
 * field 1 to parsePiece, which reads the text and score inside that field's own range. Both use
 * the same helpers, which move `position` forward and throw ParseError when data runs short, so a
 * damaged model yields no partial list.
 */
#include "toolkit/tts/pocket/SentencePieceProto.h"

#include <cstring>
#include <string_view>

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::SentencePieceProto {

namespace {

const char* kindText(ParseError::Kind kind) {
    switch (kind) {
    case ParseError::Kind::invalidData: return "SentencePiece model: invalid data";
    case ParseError::Kind::unexpectedEnd: return "SentencePiece model: unexpected end of data";
    case ParseError::Kind::invalidUtf8: return "SentencePiece model: piece text is not valid UTF-8";
    }
    return "SentencePiece model: parse error";
}

[[noreturn]] void fail(ParseError::Kind kind) { throw ParseError(kind); }

// Advances past a fixed-size field; compared without adding past `end` so nothing wraps.
void skipFixed(std::size_t end, std::size_t& position, std::size_t size) {
    if (end - position < size) fail(ParseError::Kind::unexpectedEnd);
    position += size;
}

// The byte range of a length-delimited field, checked against `end`.
std::size_t delimitedSize(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t& position) {
    const auto size = readVarint(bytes, end, position);
    // Compared as 64 bits before the narrowing cast, so a huge length can't shrink into a
    // plausible one.
    if (size > end - position) fail(ParseError::Kind::unexpectedEnd);
    return static_cast<std::size_t>(size);
}

// An absent text or score keeps its default, and a repeated one overwrites the earlier value.
Piece parsePiece(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end) {
    Piece piece;
    std::size_t position = start;
    while (position < end) {
        const auto key = readVarint(bytes, end, position);
        // The low three bits give the wire type, the rest the field number: 0x0A is field 1 with
        // type 2, 0x15 is field 2 with type 5.
        const auto wireType = key & 7;
        const auto field = key >> 3;
        switch (wireType) {
        case 0: readVarint(bytes, end, position); break;
        case 1: skipFixed(end, position, 8); break;
        case 2: {
            const auto size = delimitedSize(bytes, end, position);
            if (field == 1) {
                std::string text(reinterpret_cast<const char*>(bytes.data() + position), size);
                if (!UnicodeText::isValidUtf8(text)) fail(ParseError::Kind::invalidUtf8);
                piece.piece = std::move(text);
            }
            position += size;
            break;
        }
        case 5: {
            const auto at = position;
            skipFixed(end, position, 4);
            if (field == 2) {
                // The shifts fix little-endian order on any host: 00 00 80 BF gives 0xBF800000,
                // which is -1.0 as a float.
                std::uint32_t bits = std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
                                     std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
                std::memcpy(&piece.score, &bits, 4);
            }
            break;
        }
        default: fail(ParseError::Kind::invalidData);
        }
    }
    return piece;
}

} // namespace

ParseError::ParseError(Kind kind) : std::runtime_error(kindText(kind)), kind_(kind) {}

std::uint64_t readVarint(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t& position) {
    if (position >= end) {
        position = end;
        fail(ParseError::Kind::unexpectedEnd);
    }
    std::uint64_t value = 0;
    // Each byte adds seven bits, lowest first: AC 02 gives 44 + (2 << 7) = 300.
    for (int k = 0; k < 10; ++k) {
        if (position >= end) {
            position = end;
            fail(ParseError::Kind::unexpectedEnd);
        }
        const auto byte = bytes[position++];
        // Nine bytes fill 63 bits, so the tenth can supply one more; a continuation bit here would
        // mean an overlong varint.
        if (k == 9) {
            if (byte & 0x80) fail(ParseError::Kind::invalidData);
            value |= std::uint64_t(byte & 1) << 63;
            return value;
        }
        value |= std::uint64_t(byte & 0x7F) << (7 * k);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

std::vector<Piece> parse(std::span<const std::uint8_t> bytes) {
    std::vector<Piece> pieces;
    const std::size_t end = bytes.size();
    std::size_t position = 0;
    while (position < end) {
        const auto key = readVarint(bytes, end, position);
        const auto wireType = key & 7;
        const auto field = key >> 3;
        switch (wireType) {
        case 0: readVarint(bytes, end, position); break;
        case 1: skipFixed(end, position, 8); break;
        case 2: {
            const auto size = delimitedSize(bytes, end, position);
            if (field == 1) pieces.push_back(parsePiece(bytes, position, position + size));
            // The position moves on by the declared size whether or not the field was read, so
            // unknown fields are skipped.
            position += size;
            break;
        }
        case 5: skipFixed(end, position, 4); break;
        default: fail(ParseError::Kind::invalidData);
        }
    }
    return pieces;
}

} // namespace sonexa::SentencePieceProto
