/*
 * Exercises decoding of UTF-8 that may be ill-formed, encoding of scalars, and cutting text at a
 * byte limit. Ill-formed input becomes U+FFFD under two policies: one replacement for a whole
 * truncated start of a character, or one for each bad byte. Each policy is reached both by
 * decoding a string at once and by going through scalars, and the two routes must agree.
 * Well-formed text passes through both unchanged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Utf8.h"

namespace utf8 = platform::utf8;

namespace {

// U+FFFD as UTF-8, repeated.
std::string replacements(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += utf8::replacementText;
    return out;
}

} // namespace

TEST(Utf8Test, IllFormedBytesAreReplacedPerSubpartOrPerByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string perSubpart;
        std::string perByte;
    };
    // E2 82 is a valid start of a three-byte character, so it counts as one subpart but as two
    // single bytes. C0, or ED followed by A0, can start no character, so there both policies
    // replace byte by byte. Literals such as "\xE2\x82" "A" are split because a hex escape would
    // otherwise take the following hex digit as its own.
    const std::vector<Case> cases = {
        {"well-formed text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8B", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8B",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8B"},
        {"three-byte character cut at the end", "x\xE2\x82", "x" + replacements(1), "x" + replacements(2)},
        {"three-byte character broken off", "\xE2\x82" "A", replacements(1) + "A", replacements(2) + "A"},
        {"four-byte character cut short", "\xF0\x9F\x91", replacements(1), replacements(3)},
        {"lone continuation byte", "\x80" "b", replacements(1) + "b", replacements(1) + "b"},
        {"byte that never occurs", "\xFF", replacements(1), replacements(1)},
        {"overlong form", "\xC0\xAF", replacements(2), replacements(2)},
        {"overlong three-byte form", "\xE0\x80\xAF", replacements(3), replacements(3)},
        {"surrogate", "\xED\xA0\x80", replacements(3), replacements(3)},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", replacements(4), replacements(4)},
        {"lead of a five-byte form", "\xF8\x88\x80\x80\x80", replacements(5), replacements(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::decodeLossy(c.bytes), c.perSubpart);
        EXPECT_EQ(utf8::decodeLossyPerByte(c.bytes), c.perByte);
        EXPECT_EQ(utf8::fromScalars(utf8::toScalars(c.bytes)), c.perSubpart);
        std::u32string stepped;
        // The loop has no increment: nextScalarPerByte moves pos past what it has read, and must
        // do so even for a bad byte or the loop would not end.
        for (std::size_t pos = 0; pos < c.bytes.size();) stepped.push_back(utf8::nextScalarPerByte(c.bytes, pos));
        EXPECT_EQ(utf8::fromScalars(stepped), c.perByte);
    }
}

TEST(Utf8Test, ScalarsAtEveryLengthBoundaryRoundTrip) {
    // These are the first and last scalars of each encoded length, with D7FF and E000 on either
    // side of the surrogate range, which has no valid encoding.
    const std::u32string scalars = {U'\0', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    const std::vector<std::size_t> lengths = {1, 1, 2, 2, 3, 3, 3, 3, 3, 4, 4};
    std::string text;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const std::size_t before = text.size();
        utf8::appendScalar(text, scalars[i]);
        EXPECT_EQ(text.size() - before, lengths[i]) << std::hex << static_cast<unsigned>(scalars[i]);
    }
    EXPECT_EQ(text, utf8::fromScalars(scalars));
    EXPECT_EQ(utf8::toScalars(text), scalars);
    EXPECT_EQ(utf8::decodeLossy(text), text);
    EXPECT_EQ(utf8::decodeLossyPerByte(text), text);
    // The last scalar, 10FFFF, takes four bytes, so it starts at size() - 4.
    const utf8::Step fourBytes = utf8::step(text, text.size() - 4);
    EXPECT_TRUE(fourBytes.wellFormed);
    EXPECT_EQ(fourBytes.scalar, U'\U0010FFFF');
    EXPECT_EQ(fourBytes.length, 4u);
}

// A name cut to fit a limit ends before the character the limit falls into, never inside it.
TEST(Utf8Test, APrefixWithinALimitEndsWhereACharacterStarts) {
    struct Case {
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    // In "xää" the characters start at bytes 0, 1 and 3. A limit of 4 would split the second ä, so
    // the cut goes back to byte 3. With no earlier start to fall back to but 0, the result is
    // empty.
    const Case cases[] = {
        {"Bericht", 10, "Bericht"},                     // fits whole
        {"Bericht", 3, "Ber"},                          // letters: cut at the limit
        {"x\xC3\xA4\xC3\xA4", 4, "x\xC3\xA4"},         // the limit falls inside the second ä
        {"x\xC3\xA4\xC3\xA4", 3, "x\xC3\xA4"},         // ... or right after the first
        {"\xF0\x9F\x8E\x99!", 3, ""},                   // inside a four-byte character at the start
        {"a\xE2\x82\xAC", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8::prefixWithin(c.text, c.maxBytes), c.expected) << c.text << " within " << c.maxBytes;
}
