#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "toolkit/tts/pocket/SentencePieceProto.h"

namespace sonexa {

// A SentencePiece unigram vocabulary: `encode` picks the highest-scoring split of a text into pieces
// (Viterbi over Unicode scalars). Spaces become U+2581 and a U+2581 is put in front; nothing else
// is normalised. Scalars that no piece covers are dropped one by one, the rest of the text is still
// split by score.
// Thread rule: immutable after construction; `encode` may run on any number of threads at once.
class SentencePieceTokenizer {
public:
    SentencePieceTokenizer() = default;
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelBytes);
    explicit SentencePieceTokenizer(std::vector<SentencePieceProto::Piece> pieces);

    std::vector<std::int32_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    std::size_t maxPieceLength() const { return maxPieceLength_; }

private:
    std::vector<std::int32_t> segment(const std::vector<std::string>& scalars) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, std::int32_t> pieceToId_;
    std::size_t maxPieceLength_ = 0;
};

} // namespace sonexa
