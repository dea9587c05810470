/*
 * Checks the text forms in which bytes and dates are stored: Base64 and ISO 8601. Tables of known
 * pairs are run in both directions, so that encoder and decoder cannot agree on a shared mistake.
 * Text that is malformed or out of range has to give no value at all, not the part that could be
 * read.
 */
#include "platform/defaults/DefaultsEncoding.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::detail;
using Bytes = std::vector<std::uint8_t>;

std::chrono::system_clock::time_point at(std::int64_t nanos) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

TEST(DefaultsEncodingTest, Base64KnownValues) {
    // Strings with binary bytes are given a length, since a plain literal would end at \x00. FB FF
    // splits into the six-bit groups 62, 63 and 60, which are "+", "/" and "8". Empty text is
    // valid and decodes to no bytes, unlike the malformed texts below.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\x01\x02\xff", 4), "AAEC/w=="}, {std::string("\xfb\xff", 2), "+/8="}};
    for (const auto& [plain, encoded] : cases) {
        const Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(encodeBase64(bytes), encoded);
        EXPECT_EQ(decodeBase64(encoded), bytes) << encoded;
    }
}

TEST(DefaultsEncodingTest, Base64RejectsMalformedText) {
    // Decoding is strict: padding that is missing, in the middle or followed by more text is
    // refused, and so is a space.
    for (const char* text : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g=", "Zm 9v"})
        EXPECT_FALSE(decodeBase64(text)) << text;
}

TEST(DefaultsEncodingTest, DatesFormatInUTCWithTheFewestExactDigits) {
    // Fractions grow in groups of three digits: a quarter of a second is .250, not .25. One
    // nanosecond before 1970 has to be rounded down to the second before; rounding toward zero
    // would leave a negative fraction.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1714566600000000000LL, "2024-05-01T12:30:00Z"},
        {1714566600250000000LL, "2024-05-01T12:30:00.250Z"},
        {1714566600123456000LL, "2024-05-01T12:30:00.123456Z"},
        {1714566600123456789LL, "2024-05-01T12:30:00.123456789Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {951782400000000000LL, "2000-02-29T00:00:00Z"},
    };
    for (const auto& [nanos, text] : cases) {
        const std::string formatted = formatISO8601(at(nanos));
        EXPECT_EQ(formatted, text);
        EXPECT_EQ(parseISO8601(formatted), at(nanos)) << formatted;
    }
}

TEST(DefaultsEncodingTest, ParsesOffsetsAndRejectsImpossibleDates) {
    // The offset is subtracted to reach UTC: 14:30 at +02:00 and 10:00 at -02:30 are both 12:30. A
    // tenth digit in the fraction is refused, not dropped.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2024-05-01T14:30:00+02:00", 1714566600000000000LL},
        {"2024-05-01T10:00:00-02:30", 1714566600000000000LL},
        {"2024-05-01T12:30:00.5Z", 1714566600500000000LL},
        {"2024-05-01t12:30:00z", 1714566600000000000LL},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:30:00", std::nullopt},
        {"2024-05-01T12:30:00.Z", std::nullopt},
        {"2024-05-01T12:30:00.1234567890Z", std::nullopt},
        {"2024-05-01 12:30:00Z", std::nullopt},
        {"2024-05-01T12:30:00Zjunk", std::nullopt},
        {"0001-01-01T00:00:00Z", std::nullopt}, // before what the clock can hold
        {"", std::nullopt},
    };
    for (const auto& [text, nanos] : cases) {
        const auto parsed = parseISO8601(text);
        if (nanos)
            EXPECT_EQ(parsed, at(*nanos)) << text;
        else
            EXPECT_FALSE(parsed) << text;
    }
}

} // namespace
