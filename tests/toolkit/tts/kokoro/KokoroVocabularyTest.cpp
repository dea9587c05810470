/*
 * Checks how the vocabulary parser turns the "vocab" object of a JSON text into a table from
 * phonemes to 32-bit ids. Single unusable entries are dropped, whereas a wrong overall structure
 * raises a TTSError with a fixed message.
 */
#include <gtest/gtest.h>

#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/kokoro/KokoroVocabulary.h"

using namespace sonexa;

namespace {
// Returns an empty string when parsing succeeds, so a test can expect "" for valid input.
// Exceptions of other types pass through and fail the test.
std::string failureOf(const std::string& text) {
    try {
        KokoroVocabulary::parse(text, AppLogger("test"));
    } catch (const TTSError& error) {
        return error.what();
    }
    return "";
}
} // namespace

TEST(KokoroVocabularyTest, IntegerAndGenericMaps) {
    // 2.0 counts as an integer because it has no fraction, and keys beside "vocab" are ignored.
    auto parsed = KokoroVocabulary::parse(R"({"vocab": {"a": 1, "b": 2.0, "ə": 3}, "other": 1})", AppLogger("test"));
    EXPECT_EQ(parsed.shape, "integer map");
    EXPECT_EQ(parsed.table, (KokoroVocabulary::Table{{"a", 1}, {"b", 2}, {"ə", 3}}));

    // One value that is not a whole number turns the entire map generic. Numbers are then cut
    // towards zero, 7.9 to 7 and -3.7 to -3, and the string and the null are left out.
    parsed = KokoroVocabulary::parse(R"({"vocab": {"a": 5, "b": 7.9, "c": "x", "d": -3.7, "e": null}})",
                                     AppLogger("test"));
    EXPECT_EQ(parsed.shape, "generic map");
    EXPECT_EQ(parsed.table, (KokoroVocabulary::Table{{"a", 5}, {"b", 7}, {"d", -3}}));
}

TEST(KokoroVocabularyTest, IdsOutsideThe32BitRangeAreDropped) {
    testsupport::ScopedLogSink sink;
    const auto parsed = KokoroVocabulary::parse(
        R"({"vocab": {"a": 2147483647, "b": 2147483648, "c": -2147483649, "d": 1e300, "e": -2147483648.5}})",
        AppLogger("test"));
    // The fraction is removed before the range counts: -2147483648.5 becomes -2147483648, the
    // smallest 32-bit value, and stays. The other three lie outside even without a fraction.
    EXPECT_EQ(parsed.table, (KokoroVocabulary::Table{{"a", 2147483647}, {"e", -2147483648}}));
    EXPECT_EQ(sink->count("id outside the 32-bit range"), 3u);
}

TEST(KokoroVocabularyTest, MalformedFilesFailWithTheirMessage) {
    EXPECT_EQ(failureOf("[1, 2]"), "Processing failed: Unexpected Kokoro vocabulary format");
    EXPECT_EQ(failureOf("not json"), "Processing failed: Unexpected Kokoro vocabulary format");
    EXPECT_EQ(failureOf("{}"), "Processing failed: Missing 'vocab' key in Kokoro vocabulary");
    EXPECT_EQ(failureOf(R"({"other": 1})"), "Processing failed: Missing 'vocab' key in Kokoro vocabulary");
    EXPECT_EQ(failureOf(R"({"vocab": [1]})"), "Processing failed: Missing 'vocab' key in Kokoro vocabulary");
    // An empty vocabulary object is valid; only a missing key or a value that is not an object is
    // refused.
    EXPECT_EQ(failureOf(R"({"vocab": {}})"), "");
}
