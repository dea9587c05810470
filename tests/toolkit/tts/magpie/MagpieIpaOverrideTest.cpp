/*
 * Checks how the parser splits text into plain segments and phoneme sections between vertical
 * bars, by comparing each input in a table with its exact segment list.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/magpie/MagpieIpaOverride.h"

using namespace sonexa;
using Segment = MagpieIpaOverride::Segment;

TEST(MagpieIpaOverrideTest, SplitsTextAndSections) {
    struct Case {
        std::string text;
        std::vector<Segment> expected;
    };
    // A blank section yields no segment but still splits the text, so a||b gives two plain ones. A
    // bar without a partner stays in the plain text, starting a new segment, as in abc|def.
    const Case cases[] = {
        {"", {}},
        {"hello", {Segment::plain("hello")}},
        {"Say |h \u0259 l o\u028A| now",
         {Segment::plain("Say "), Segment::ipa({"h", "\u0259", "l", "o\u028A"}), Segment::plain(" now")}},
        {"|a  b|", {Segment::ipa({"a", "b"})}},
        {"a||b", {Segment::plain("a"), Segment::plain("b")}},
        {"a| |b", {Segment::plain("a"), Segment::plain("b")}},
        {"abc|def", {Segment::plain("abc"), Segment::plain("|def")}},
        {"|x y", {Segment::plain("|x y")}},
        {"|x|", {Segment::ipa({"x"})}},
        {"x|y|", {Segment::plain("x"), Segment::ipa({"y"})}},
        {"|a\tb\nc|", {Segment::ipa({"a", "b", "c"})}},
    };
    for (const auto& c : cases) EXPECT_EQ(MagpieIpaOverride::parse(c.text), c.expected) << c.text;
}
