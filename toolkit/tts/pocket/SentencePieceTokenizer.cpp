/*
 * Turns text into token ids by searching for the best split into vocabulary pieces. The
 * constructor builds the lookup from piece text to index; encode rewrites blanks as a marker and
 * passes single scalars to segment, which runs the search over that lookup.
 */
#include "toolkit/tts/pocket/SentencePieceTokenizer.h"

#include <algorithm>
#include <limits>

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelBytes)
    : SentencePieceTokenizer(SentencePieceProto::parse(modelBytes)) {}

SentencePieceTokenizer::SentencePieceTokenizer(std::vector<SentencePieceProto::Piece> pieces)
    : pieces_(std::move(pieces)) {
    // The index serves as the token id, and for duplicate texts the last one wins. The longest
    // piece, in code points, bounds the search in segment.
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        pieceToId_[pieces_[i].piece] = static_cast<std::int32_t>(i);
        maxPieceLength_ = std::max(maxPieceLength_, UnicodeText::codePoints(pieces_[i].piece).size());
    }
}

std::vector<std::int32_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::string normalized = "\xE2\x96\x81";
    // "a b" becomes "▁a▁b". Going byte by byte works because 0x20 never occurs inside a multi-byte
    // UTF-8 sequence.
    for (const char c : text) {
        if (c == ' ')
            normalized += "\xE2\x96\x81";
        else
            normalized += c;
    }
    return segment(UnicodeText::codePointTexts(normalized));
}

std::vector<std::int32_t> SentencePieceTokenizer::segment(const std::vector<std::string>& scalars) const {
    // A path is ranked first by how many scalars it had to drop, then by score, so a text that every
    // piece covers splits exactly as plain Viterbi would, and an uncovered scalar costs only itself.
    struct Best {
        std::size_t dropped = std::numeric_limits<std::size_t>::max();
        float score = -std::numeric_limits<float>::infinity();
        std::int32_t id = 0; // -1: the scalar before this position was dropped
        std::size_t start = 0;
        bool reached() const { return dropped != std::numeric_limits<std::size_t>::max(); }
        bool worseThan(std::size_t otherDropped, float otherScore) const {
            return otherDropped < dropped || (otherDropped == dropped && score < otherScore);
        }
    };
    const std::size_t n = scalars.size();
    std::vector<Best> best(n + 1);
    best[0].dropped = 0;
    best[0].score = 0.0f;
    // Edges only lead forward, so best[j] is final once the loop gets to it. With "a" and "b" at
    // -1 each and "ab" at -1.5, the single piece wins over the pair's -2.
    for (std::size_t j = 0; j < n; ++j) {
        if (!best[j].reached()) continue;
        std::string candidate;
        const std::size_t longest = std::min(maxPieceLength_, n - j);
        for (std::size_t m = 1; m <= longest; ++m) {
            candidate += scalars[j + m - 1];
            const auto found = pieceToId_.find(candidate);
            if (found == pieceToId_.end()) continue;
            const float total = pieces_[static_cast<std::size_t>(found->second)].score + best[j].score;
            if (best[j + m].worseThan(best[j].dropped, total)) {
                best[j + m].dropped = best[j].dropped;
                best[j + m].score = total;
                best[j + m].id = found->second;
                best[j + m].start = j;
            }
        }
        // This edge keeps every position reachable, even where no piece matches.
        if (best[j + 1].worseThan(best[j].dropped + 1, best[j].score)) {
            best[j + 1].dropped = best[j].dropped + 1;
            best[j + 1].score = best[j].score;
            best[j + 1].id = -1;
            best[j + 1].start = j;
        }
    }
    std::vector<std::int32_t> ids;
    // Follows the start links back from the end; ids come out last first, hence the reverse.
    for (std::size_t position = n; position > 0; position = best[position].start)
        if (best[position].id >= 0) ids.push_back(best[position].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

} // namespace sonexa
