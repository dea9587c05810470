/*
 * Checks the cleanup of Chinese text before synthesis, from punctuation and blanks to digits and
 * unit signs, mostly with a table run through N::normalize. The helpers that detect Chinese,
 * recognise punctuation-only text and remove blanks are tested separately.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"

#include <gtest/gtest.h>

namespace sonexa {
namespace {

namespace N = CosyVoice3ChineseNormalizer;

TEST(CosyVoice3ChineseNormalizerTest, NormalizeTable) {
    struct Case { const char* in; const char* out; };
    // A run of trailing commas collapses into one full stop. Digits are read one by one, so "25"
    // becomes two characters without a place value, while full-width digits stay unchanged.
    const Case cases[] = {
        {"", ""},
        {"你好，", "你好。"},
        {"你好，，、", "你好。"},
        {"，", "。"},
        {"你好", "你好"},
        {"面积25m²", "面积二五m平方"},
        {"体积3m³", "体积三m立方"},
        {"我 爱 你", "我爱你"},
        {"hello world", "hello world"},
        {"hello  world", "helloworld"},
        {"你 hello", "你hello"},
        {"A - B", "A，B"},
        {"（注意）【重点】", "注意重点"},
        {"好——的", "好 的"},
        {"好—的", "好—的"},
        {"第1行\n第2行", "第一行第二行"},
        {"3.5", "三。五"},
        {"\u3000 你好 \t", "你好"},
        {"(a)`b`", "(a)b"},
        {"２０", "２０"},
    };
    for (const auto& c : cases) EXPECT_EQ(N::normalize(c.in), c.out) << c.in;
}

TEST(CosyVoice3ChineseNormalizerTest, ContainsChineseOnlyForTheUnifiedBlock) {
    EXPECT_TRUE(N::containsChinese("abc中"));
    EXPECT_FALSE(N::containsChinese("abc"));
    EXPECT_FALSE(N::containsChinese("。"));
    EXPECT_FALSE(N::containsChinese("ＡＢＣ"));
    EXPECT_FALSE(N::containsChinese(""));
}

TEST(CosyVoice3ChineseNormalizerTest, IsOnlyPunctuation) {
    EXPECT_TRUE(N::isOnlyPunctuation(""));
    EXPECT_TRUE(N::isOnlyPunctuation("，。！"));
    EXPECT_TRUE(N::isOnlyPunctuation(" . .\t"));
    EXPECT_TRUE(N::isOnlyPunctuation("+$"));
    EXPECT_FALSE(N::isOnlyPunctuation("a."));
    EXPECT_FALSE(N::isOnlyPunctuation("中"));
    // Blanks and tabs pass as punctuation, but a newline does not.
    EXPECT_FALSE(N::isOnlyPunctuation(".\n"));
}

TEST(CosyVoice3ChineseNormalizerTest, BlanksUseInputNeighbours) {
    // "a b c": both blanks sit between ASCII letters in the input.
    EXPECT_EQ(N::removeBlanks("a b c"), "a b c");
    EXPECT_EQ(N::removeBlanks(" a "), "a");
    EXPECT_EQ(N::removeBlanks("é b"), "éb");
}

} // namespace
} // namespace sonexa
