/*
 * Builds small SentencePiece models in memory and checks both halves of the tokenizer: reading the
 * protocol-buffer bytes into a piece list, and encoding text as the split with the highest total
 * score. A token id is the position of its piece in that list, so the order in which a test lists
 * its pieces fixes the ids it expects. Broken bytes must end in a ParseError of a definite kind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "toolkit/tts/pocket/SentencePieceTokenizer.h"
#include "SentencePieceModelBytes.h"

namespace sonexa {
namespace {

using SentencePieceProto::ParseError;
using Kind = ParseError::Kind;

const std::string bar = "\xE2\x96\x81";

// The ids are ▁ = 0, ▁a = 1, a = 2 and b = 3. "a b" becomes ▁a▁b; there is no ▁b piece, so the
// best split is ▁a, ▁, b, which gives 1, 0, 3 with a total of -4.
SentencePieceTokenizer fourPieces() {
    return SentencePieceTokenizer(test::sentencePieceModel({{bar, -1}, {bar + "a", -1}, {"a", -2}, {"b", -2}}));
}

TEST(SentencePieceTokenizerTest, PicksTheHighestScoringSplit) {
    const auto tokenizer = fourPieces();
    ASSERT_EQ(tokenizer.pieces().size(), 4u);
    EXPECT_EQ(tokenizer.pieces()[1].piece, bar + "a");
    EXPECT_FLOAT_EQ(tokenizer.pieces()[2].score, -2.0f);
    // Length counts Unicode scalars: ▁a takes four bytes but only two scalars.
    EXPECT_EQ(tokenizer.maxPieceLength(), 2u);
    struct Case {
        std::string text;
        std::vector<std::int32_t> ids;
    } cases[] = {
        {"a", {1}},               // ▁a (−1) beats ▁ + a (−3)
        {"a b", {1, 0, 3}},       // ▁a ▁ b
        {"  ", {0, 0, 0}},        // one more ▁ than spaces
        {"", {}},
        {"ab\tb", {1, 3, 3}},     // the uncovered tab alone is dropped
        {"\t", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
}

TEST(SentencePieceTokenizerTest, ReadsModelFilesWithExtraFieldsAndDuplicates) {
    // A piece with its type (field 3, varint) and an unknown fixed64 field; a trailer message
    // (field 2) like the trainer settings; a later duplicate wins.
    std::vector<std::uint8_t> bytes = test::sentencePieceModel({{bar, -1}, {"x", -3}, {"x", -0.5f}});
    const std::vector<std::uint8_t> pieceWithExtras = {0x0A, 0x01, 'y', 0x15, 0, 0, 0x80, 0xBF, 0x18, 0x02,
                                                       0x21, 1,    2,   3,    4, 5, 6,    7,    8};
    bytes.push_back(0x0A);
    // The length is 19, below 128, so a single byte is a complete varint here.
    bytes.push_back(static_cast<std::uint8_t>(pieceWithExtras.size()));
    bytes.insert(bytes.end(), pieceWithExtras.begin(), pieceWithExtras.end());
    const std::vector<std::uint8_t> trailer = {0x12, 0x03, 0x08, 0x96, 0x01, 0x1D, 0, 0, 0, 0};
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    const SentencePieceTokenizer tokenizer(bytes);
    // Both x pieces keep their places in the list, so y gets id 3 even though one text occurs
    // twice.
    ASSERT_EQ(tokenizer.pieces().size(), 4u);
    EXPECT_EQ(tokenizer.pieces()[3].piece, "y");
    EXPECT_FLOAT_EQ(tokenizer.pieces()[3].score, -1.0f);
    EXPECT_EQ(tokenizer.encode("x"), (std::vector<std::int32_t>{0, 2}));

    // Three scalars, one outside the Basic Multilingual Plane: length 3, not its 7 bytes.
    const SentencePieceTokenizer wide(test::sentencePieceModel({{"\xF0\x9F\x98\x80" "ab", 0}}));
    EXPECT_EQ(wide.maxPieceLength(), 3u);

    // A file of no bytes is a valid model without pieces: encoding then returns nothing instead of
    // throwing.
    const SentencePieceTokenizer empty(std::vector<std::uint8_t>{});
    EXPECT_EQ(empty.maxPieceLength(), 0u);
    EXPECT_TRUE(empty.encode("abc").empty());
}

// Each read must stop at the end of its enclosing message, not of the file. In "score past its
// piece" the piece is 3 bytes long, so only two of the four score bytes lie inside it, although
// the file holds all four. The huge length is 2^64 - 1, which would wrap around if it were simply
// added to the position.
TEST(SentencePieceTokenizerTest, RejectsBrokenFiles) {
    const auto valid = test::sentencePieceModel({{bar, -1}});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        Kind kind;
    } cases[] = {
        {"wire type 3", {0x0B}, Kind::invalidData},
        {"wire type 7", {0x0F}, Kind::invalidData},
        {"cut varint", {0x08, 0x80}, Kind::unexpectedEnd},
        {"ten-byte varint with a high bit", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, Kind::invalidData},
        {"piece longer than the file", {0x0A, 0x05, 0x0A, 0x01}, Kind::unexpectedEnd},
        {"huge length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Kind::unexpectedEnd},
        {"field past its piece", {0x0A, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'}, Kind::unexpectedEnd},
        {"score past its piece", {0x0A, 0x03, 0x15, 0, 0, 0, 0}, Kind::unexpectedEnd},
        {"cut fixed64", {0x09, 1, 2, 3}, Kind::unexpectedEnd},
        {"bad UTF-8", {0x0A, 0x03, 0x0A, 0x01, 0xFF}, Kind::invalidUtf8},
    };
    for (const auto& c : cases) {
        try {
            SentencePieceTokenizer tokenizer(c.bytes);
            // Reached only when the constructor did not throw. ADD_FAILURE records the failure and
            // lets the remaining cases run.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ParseError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what;
        }
    }
    EXPECT_NO_THROW(SentencePieceTokenizer{valid});
}

// Nine bytes carry 63 bits, so the tenth may add only the top bit. The second argument is the end
// of the readable range: with 3 the read runs out after three continuation bytes, and the position
// stays where it stopped.
TEST(SentencePieceTokenizerTest, VarintReadsUpToTheTenthByte) {
    const std::vector<std::uint8_t> max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    std::size_t position = 0;
    EXPECT_EQ(SentencePieceProto::readVarint(max, max.size(), position), UINT64_MAX);
    EXPECT_EQ(position, 10u);
    position = 0;
    EXPECT_THROW(SentencePieceProto::readVarint(max, 3, position), ParseError);
    EXPECT_EQ(position, 3u);
}

} // namespace
} // namespace sonexa
